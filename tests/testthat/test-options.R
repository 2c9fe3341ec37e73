# Every option the package reads is checked where it is read: a bad value stops the call
# with an error (tavik_option_error) naming the option, its value and what it accepts.
# The memory estimate also honours the address-space limit of the process.

test_that("a bad value of any option the package reads is refused, naming the option, the value and what it accepts", {
  set.seed(22)
  z <- c(rnorm(90), rnorm(10, 4))
  cases <- list(
    list("tavik.memory_limit", NA, "not NA"),
    list("tavik.memory_limit", "a", "not the string \"a\""),
    list("tavik.memory_limit", c(1e9, 1), "not a vector of length 2"),
    list("tavik.memory_limit", -1, "not -1"),
    list("tavik.memory_limit", 0, "not 0"),
    list("tavik.threads", 0, "not 0"),
    list("tavik.threads", 1.5, "not 1.5"),
    list("tavik.threads", "2", "not the string \"2\""),
    list("tavik.threads", NA_real_, "not NA"),
    list("tavik.worker_hold", NA, "not NA"),
    list("tavik.worker_hold", "yes", "not the string \"yes\""),
    list("tavik.selection_keys", 3, "not 3"),
    list("tavik.selection_keys", NA_real_, "not NA"),
    list("tavik.selection_keys", "many", "not the string \"many\""),
    list("tavik.tail_pairs", 0, "not 0"),
    list("tavik.tail_pairs", 2.5, "not 2.5"),
    list("tavik.normal_form", "exact", "not the string \"exact\""),
    list("tavik.normal_form", TRUE, "not TRUE"),
    list("tavik.trace_rounds", NA, "not NA"),
    list("tavik.trace_rounds", "yes", "not the string \"yes\""))
  # The options that the R functions read on every call, besides the distributed mode's.
  read_by_every_call <- c("tavik.memory_limit", "tavik.threads")
  for (case in cases) {
    name <- case[[1]]
    label <- sprintf("%s = %s", name, deparse(case[[2]]))
    old <- options(stats::setNames(list(case[[2]]), name))
    e <- expect_error(tavik:::tavik_option(name), class = "tavik_option_error", label = label)
    expect_match(conditionMessage(e), sprintf("^option %s must be .*, %s$", name, case[[3]]),
                 label = label)
    expect_identical(e$option, name)
    expect_s3_class(e, "tavik_input_error")
    if (name %in% read_by_every_call) {
      expect_error(fdr_screen(z, progress = FALSE), class = "tavik_option_error", label = label)
    }
    options(old)
  }
  # What each accepts.
  good <- list(tavik.memory_limit = list(1e9, Inf), tavik.threads = list(1, 2L),
               tavik.worker_hold = list(TRUE, FALSE), tavik.selection_keys = list(16, 3e6),
               tavik.tail_pairs = list(1, 3000), tavik.trace_rounds = list(TRUE, FALSE),
               tavik.normal_form = list("direct", "chain"))
  for (name in names(good)) {
    for (value in good[[name]]) {
      old <- options(stats::setNames(list(value), name))
      expect_identical(tavik:::tavik_option(name), value)
      options(old)
    }
    expect_null(tavik:::tavik_option(name))
  }
})

test_that("under an address-space limit a call that cannot fit is refused before it starts", {
  skip_on_os(c("windows", "mac"))
  # The sanitizers reserve terabytes of address space: no limit can be set under them.
  skip_if(identical(Sys.getenv("TAVIK_SANITIZED"), "1"), "address-space limits under the sanitizers")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "library(tavik)",
    "cat('left:', tavik:::address_space_left() < 1.2e9, '\\n')",
    "cat('binding:', isTRUE(attr(tavik:::available_memory(), 'address_space')), '\\n')",
    "set.seed(1)",
    # 2e8 pairs: the psi scores alone (1.6 GB) pass the limit in every pair storage.
    "x <- matrix(rnorm(20 * 20000), 20, 20000)",
    "r <- tryCatch(psi_learn(x, progress = FALSE, keep_psi = TRUE), error = function(e) e)",
    "cat('class:', class(r)[1], '\\n')",
    "cat('message:', conditionMessage(r), '\\n')"), script)
  out <- system2("bash", c("-c", shQuote(sprintf("ulimit -v 1200000 && exec '%s' --vanilla '%s'",
                                                file.path(R.home("bin"), "Rscript"), script))),
                 stdout = TRUE, stderr = TRUE,
                 env = c("R_TESTS=", paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))))
  info <- paste(out, collapse = "\n")
  expect_true("left: TRUE " %in% out, info = info)
  expect_true("class: tavik_memory_error " %in% out, info = info)
  # The message names the limit when it is the binding one (MemAvailable may be lower
  # on a busy machine).
  expect_true(any(grepl(if ("binding: TRUE " %in% out) "^message: psi_learn at p = 20000 needs about .* \\(the process's address-space limit, ulimit -v\\)"
                        else "^message: psi_learn at p = 20000 needs about .* of memory, but only", out)),
              info = info)
})

# Every input check fires before any native call, with a condition that names the
# argument, says what is wrong and what to do: one table of cases, each with the class of
# condition it must give (an error unless stated) and a pattern of its message.

good <- local({
  set.seed(21)
  x <- matrix(rnorm(40 * 5), 40, 5, dimnames = list(NULL, letters[1:5]))
  list(x = x, counts = matrix(rpois(12, 3), 4, 3), scores = rnorm(50))
})

with_column <- function(x, j, value) {
  x[, j] <- value
  x
}

with_columns <- function(x, ...) cbind(x, ...)

# The first condition a call signals, without letting it run on: a warning given before
# a long run is caught before the run starts.
first_condition <- function(expr) {
  tryCatch({
    expr
    NULL
  }, error = function(e) e, warning = function(w) w)
}

test_that("every bad or unusual input gives its condition (error or warning) and message", {
  x <- good$x
  a_file <- tempfile("a-file-")
  writeLines("not a directory", a_file)
  # A directory no one may write into: a read-only one for an ordinary user; root writes
  # through permission bits, but not into /proc.
  locked <- tempfile("read-only-")
  dir.create(locked)
  Sys.chmod(locked, "0555")
  on.exit({
    Sys.chmod(locked, "0755")
    unlink(c(a_file, locked), recursive = TRUE)
  }, add = TRUE)
  read_only <- if (file.create(file.path(locked, "probe"), showWarnings = FALSE)) "/proc" else locked
  cases <- list(
    list(quote(psi_learn(letters)), "`x` must be a numeric matrix"),
    list(quote(psi_learn(matrix("a", 10, 3))), "not a character matrix"),
    list(quote(psi_learn(data.frame(a = 1:10, b = letters[1:10], c = 1:10))),
         "not numeric: 'b'"),
    list(quote(psi_learn(with_column(x, 2, NA))), "missing or non-finite.*'b'"),
    list(quote(psi_learn(with_column(x, 3, Inf))), "non-finite.*'c'"),
    list(quote(psi_learn(with_column(x, 1, NaN))), "non-finite.*'a'"),
    list(quote(psi_learn(x[, 1:2])), "at least 3 variables.*not 2"),
    list(quote(psi_learn(with_column(x, 4, 7))), "constant column.*'d'"),
    list(quote(psi_learn(x[1:13, ], max_neighbours = 10)),
         "n = 13 observations.*n > max_neighbours \\+ 3 = 13"),
    list(quote(psi_learn(x, max_neighbours = -1)), "`max_neighbours` must be a whole number at least 0"),
    list(quote(psi_learn(x, max_neighbours = 2.5)), "`max_neighbours` must be a whole number"),
    list(quote(psi_learn(x, alpha1 = 0)), "`alpha1` must be a single number strictly between 0 and 1, not 0"),
    list(quote(psi_learn(x, alpha1 = 1)), "`alpha1`.*strictly between 0 and 1"),
    list(quote(psi_learn(x, alpha2 = -0.1)), "`alpha2`.*strictly between 0 and 1"),
    list(quote(psi_learn(x, alpha2 = c(0.1, 0.2))), "`alpha2`.*a vector of length 2"),
    list(quote(psi_learn(x, alpha1 = NA_real_)), "`alpha1`.*strictly between"),
    list(quote(psi_learn(x, K_min = 0)), "`K_min` must be a whole number from 1 to 20"),
    list(quote(psi_learn(x, K_max = 1e9)), "`K_max` must be a whole number from 1 to 20.*not 1e\\+09"),
    list(quote(psi_learn(x, K_max = 21)), "`K_max` must be a whole number from 1 to 20.*reports at most 20"),
    list(quote(fdr_screen(good$scores, K_max = 5e7)), "`K_max` must be a whole number from 1 to 20"),
    list(quote(fdr_screen(good$scores, K_min = 1, K_max = 0)), "`K_max` must be a whole number from 1 to 20.*not 0"),
    list(quote(psi_learn(with_columns(x, copy = x[, 2]))),
         "copies of one another.*'b' and 'copy' \\(r = \\+1\\)"),
    list(quote(psi_learn(with_columns(x, neg = 2 - 3e5 * x[, 1]))),
         "copies of one another.*'a' and 'neg' \\(r = -1\\)"),
    list(quote(psi_learn(with_columns(x, x[, 3] * 1e-200)[, c(3, 6, 1, 2)])), "copies.*'c' and 2 \\(r = \\+1\\)"),
    list(quote(psi_learn(with_columns(x, near = x[, 4] + rnorm(40, sd = 0.02)))),
         "near-copies.*'d' and 'near' \\(r = 0\\.999", "warning"),
    list(quote(psi_learn(unname(with_columns(x, x[, 1] + rnorm(40, sd = 1e-3), -x[, 2])))),
         "copies of one another.*: 2 and 7 \\(r = -1\\)"),
    list(quote(psi_learn(unname(with_columns(x, x[, 1] + rnorm(40, sd = 1e-3), x[, 2] + rnorm(40, sd = 1e-3))))),
         "near-copies.*: 1 and 6 \\(r = 0\\.99.*\\); 2 and 7 \\(r = 0\\.99", "warning"),
    list(quote(psi_learn(with_column(x, 5, 1e300 + c(0, 1e284)))), "column\\(s\\) 'e' whose values differ only in the last digits"),
    list(quote(psi_learn(x, K_max = 2, K_min = 3)), "`K_min` \\(3\\) must not exceed `K_max` \\(2\\)"),
    list(quote(psi_learn(x, K_max = 3.5)), "`K_max` must be a whole number"),
    list(quote(fdr_screen(good$scores, K_min = 2.0000000001)), "`K_min` must be a whole number.*not 2.0000000001"),
    list(quote(fdr_screen(good$scores, K_max = "3")), "`K_max` must be a whole number.*not the string \"3\""),
    list(quote(psi_learn(x, sweeps = 0)), "`sweeps` must be a whole number at least 1"),
    list(quote(psi_learn(x, verbose = NA)), "`verbose` must be TRUE or FALSE"),
    list(quote(psi_learn(x, output_dir = 3)), "`output_dir` must be NULL or the name of one directory"),
    list(quote(psi_scores(x, alpha1 = 2)), "`alpha1`.*strictly between"),
    list(quote(psi_scores(x, sweeps = -3)), "`sweeps` must be a whole number at least 1"),
    list(quote(psi_scores(x[1:6, ], max_neighbours = 3)), "n = 6 observations.*max_neighbours = 3"),
    list(quote(fdr_screen("a")), "`scores` must be a numeric vector"),
    list(quote(fdr_screen(matrix(1:6, 2))), "`scores` must be a numeric vector"),
    list(quote(fdr_screen(c(1, 2))), "at least 3 scores.*not 2"),
    list(quote(fdr_screen(c(1, NA, 3, 4))), "non-finite.*position\\(s\\) 2"),
    list(quote(fdr_screen(rep(2, 10))), "all equal"),
    list(quote(fdr_screen(replace(good$scores, 7, -1e308))),
         "1 score\\(s\\) more than 50 spreads.*farthest -1e\\+308 at position 7.*cap them"),
    list(quote(fdr_screen(good$scores * 1e300)), "spread \\(median absolute deviation\\) of [0-9.]+e\\+[0-9]+.*z-statistics"),
    list(quote(fdr_screen(good$scores * 1e-6)), "spread.*outside the 0.05 to 20"),
    list(quote(fdr_screen(replace(good$scores, 3, 400))), "farthest 400 at position 3"),
    list(quote(fdr_screen(c(rep(0, 30), good$scores[1:20]))), "more than half of them equal 0"),
    list(quote(fdr_screen(good$scores, K_min = 4)), "`K_min` \\(4\\) must not exceed `K_max` \\(3\\)"),
    list(quote(fdr_screen(good$scores, sweeps = 0)), "`sweeps` must be a whole number at least 1"),
    list(quote(fdr_screen(good$scores, labels = 1:3)), "`labels` must be NULL, one label per score \\(50\\)"),
    list(quote(fdr_screen(good$scores, labels = matrix(1, 50, 3))), "2 columns and one row per score"),
    list(quote(continuize(1:10)), "`counts` must be a numeric matrix"),
    list(quote(continuize(matrix(c(1, -2, 3, 4), 2))), "non-negative counts.*column\\(s\\) 1"),
    list(quote(continuize(matrix(c(1, 2, 3.5, 4), 2))), "whole numbers.*column\\(s\\) 2"),
    list(quote(continuize(matrix(c(1, NA, 3, 4), 2))), "non-finite"),
    list(quote(continuize(matrix(3e9, 2, 2))), "must not exceed 2147483647"),
    list(quote(continuize(matrix(0, 0, 3))), "at least one row and one column, not 0 x 3"),
    list(quote(continuize(good$counts, sweeps = 9)), "`sweeps` must be a whole number from 10"),
    list(quote(continuize(good$counts, proposal_sd = 0)), "`proposal_sd` must be a single positive number"),
    list(quote(continuize(good$counts, proposal_sd = Inf)), "`proposal_sd` must be a single positive number"),
    list(quote(continuize(matrix(1e6, 20, 2))),
         "counts up to 1,000,000.*1000 sweeps will take about [0-9]+ minutes", "warning"),
    list(quote(continuize(matrix(4e6, 50, 10), sweeps = 20)), "20 sweeps will take about", "warning"),
    list(quote(psi_learn(x, output_dir = a_file)), "`output_dir` '.*' is an existing file, not a directory"),
    list(quote(psi_learn(x, output_dir = file.path(a_file, "sub"))), "does not exist and cannot be created"),
    list(quote(fdr_screen(good$scores, output_dir = read_only)), "`output_dir` '.*' is not writable"),
    list(quote(simulate_band(10, 5, weights = c(0.9, 0.9))), "positive definite"))
  for (case in cases) {
    label <- deparse(case[[1]], width.cutoff = 200L)[1]
    want <- if (length(case) > 2) case[[3]] else "error"
    set.seed(1)
    got <- first_condition(eval(case[[1]]))
    expect_true(inherits(got, want), info = sprintf("%s gives a%s %s", label,
                                                    if (want == "error") "n" else "", want))
    if (inherits(got, "condition")) {
      expect_match(conditionMessage(got), case[[2]], info = label)
      expect_null(conditionCall(got), info = label)
    }
  }
})

test_that("a failed check runs nothing and leaves the working directory alone", {
  expect_working_directory_untouched(
    expect_error(psi_learn(good$x, alpha1 = 1.5), "alpha1"))
  out <- tempfile("never-")
  expect_error(psi_learn(good$x, K_min = 5, output_dir = out), "K_min")
  expect_false(dir.exists(out))
})

# Runs `code` in a fresh R process with the library state it has at load (no spare
# normal deviate carried over from earlier tests) and returns its value.
in_fresh_session <- function(code) {
  script <- tempfile(fileext = ".R")
  result <- tempfile(fileext = ".rds")
  on.exit(unlink(c(script, result)))
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               "library(tavik)",
               sprintf("saveRDS(local(%s), %s)", paste(deparse(substitute(code)), collapse = "\n"),
                       deparse(result))),
             script)
  status <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                    stdout = FALSE, stderr = FALSE)
  if (status != 0) stop("the fresh R session failed")
  readRDS(result)
}

test_that("the graph does not depend on the units of the columns", {
  graphs <- in_fresh_session({
    set.seed(7)
    x <- simulate_band(100, 60)$x
    one_column <- x
    one_column[, 5] <- one_column[, 5] * 1e150
    lapply(list(x, x / 100, x * 1e-6, x * 1e78, one_column), function(data) {
      set.seed(1)
      psi_learn(data)$adjacency
    })
  })
  expect_gt(sum(graphs[[1]]), 0)
  for (k in 2:5) expect_identical(graphs[[k]], graphs[[1]], info = k)
  # The native input of a column and of a multiple of it differ at most in the last bits.
  set.seed(7)
  x <- simulate_band(100, 60)$x
  z <- tavik:::standardise_columns(x)
  expect_lte(max(abs(tavik:::standardise_columns(x * 1e78) - z)), 8 * .Machine$double.eps)
  expect_identical(tavik:::standardise_columns(x * 2^600), z)
})

test_that("the block screen for near-copies finds exactly the pairs that every correlation finds", {
  for (shape in list(c(n = 300, p = 700), c(n = 24, p = 450), c(n = 7, p = 600),
                     c(n = 1000, p = 420))) {
    set.seed(shape[["n"]])
    n <- shape[["n"]]
    p <- shape[["p"]]
    x <- matrix(rnorm(n * p), n)
    # Pairs planted on either side of |r| = 0.999, with both signs.
    for (k in 1:25) {
      pair <- sample(p, 2)
      x[, pair[2]] <- sample(c(-1, 1), 1) * x[, pair[1]] + rnorm(n, sd = runif(1, 0, 0.06))
    }
    z <- tavik:::standardise_columns(x)
    screened <- tavik:::near_copy_pairs(z, 0.999, screen = TRUE)
    full <- tavik:::near_copy_pairs(z, 0.999, screen = FALSE)
    expect_gt(nrow(full), 5)
    expect_identical(screened[c("i", "j")], full[c("i", "j")])
    expect_equal(screened$r, full$r, tolerance = 1e-12)
  }
})

test_that("the native near-copy screen finds every pair the full computation finds, for any thread count", {
  # Columns given directly (unit columns need not be centred for the screen's bound).
  plant <- function(z, pairs, sd, rows = integer()) {
    for (k in seq_len(nrow(pairs))) {
      a <- pairs[k, 1]
      b <- pairs[k, 2]
      # First coordinates of the blocks at or near 0: such columns enter with both signs.
      z[rows, a] <- c(0, 1e-12, -1e-9, 3e-4)[(seq_along(rows) + k) %% 4 + 1]
      z[, b] <- (if (k %% 2) -1 else 1) * z[, a] + rnorm(nrow(z), sd = sd[k])
    }
    z
  }
  set.seed(11)
  fixtures <- list(
    # Sign flips and block-leading coordinates near 0, on either side of 0.999.
    list(name = "signs and zero leads", threshold = 0.999, z = {
      z <- matrix(rnorm(300 * 900), 300)
      plant(z, matrix(sample(900, 80), 40), runif(40, 0, 0.06), rows = seq(1, 300, by = 12))
    }),
    # Fewer rows than a block (m = n), and rows left over after the last block.
    list(name = "short columns", threshold = 0.999, z = {
      z <- matrix(rnorm(9 * 500), 9)
      plant(z, matrix(sample(500, 60), 30), runif(30, 0, 0.004), rows = 1)
    }),
    list(name = "leftover rows", threshold = 0.999, z = {
      z <- matrix(rnorm(31 * 500), 31)
      plant(z, matrix(sample(500, 60), 30), runif(30, 0, 0.04), rows = c(1, 13))
    }),
    # A threshold so close to 1 that the cell tuple no longer fits 128 bits and is mixed.
    list(name = "cells mixed", threshold = 1 - 1e-8, z = {
      z <- matrix(rnorm(24 * 400), 24)
      plant(z, matrix(sample(400, 60), 30), runif(30, 0, 2e-4), rows = c(1, 13))
    }),
    # A wide threshold: many candidates, every one checked.
    list(name = "wide threshold", threshold = 0.9, z = matrix(rnorm(40 * 300), 40) +
           4 * rnorm(40)))
  for (f in fixtures) {
    full <- tavik:::near_copy_pairs(f$z, f$threshold, screen = FALSE)
    expect_gt(nrow(full), 3, label = f$name)
    for (threads in c(1L, 2L, 3L, 8L)) {
      screened <- with_threads(threads, tavik:::near_copy_pairs(f$z, f$threshold, screen = TRUE))
      expect_identical(screened[c("i", "j")], full[c("i", "j")], info = f$name)
      expect_equal(screened$r, full$r, tolerance = 1e-12, info = f$name)
    }
    u <- f$z / rep(sqrt(colSums(f$z^2)), each = nrow(f$z))
    m <- min(12L, nrow(u))
    expect_identical(with_threads(1L, tavik:::grid_candidates(u, f$threshold, m)),
                     with_threads(5L, tavik:::grid_candidates(u, f$threshold, m)), info = f$name)
  }

  # Tied values: columns of two ones among 60 zeros share the cell of every all-zero
  # block, more than 1e6 candidate pairs, so the screen gives way to every correlation.
  x <- matrix(0, 60, 1500)
  for (j in seq_len(ncol(x))) x[sample(60, 2), j] <- 1
  z <- tavik:::standardise_columns(x)
  u <- z / rep(sqrt(colSums(z^2)), each = 60)
  expect_null(with_threads(4L, tavik:::grid_candidates(u, 0.999, 12L)))
  full <- tavik:::near_copy_pairs(z, 0.999, screen = FALSE)
  expect_gt(nrow(full), 100)
  expect_identical(with_threads(4L, tavik:::near_copy_pairs(z, 0.999, screen = TRUE)), full)
})

test_that("a screening result and its subsets print their rows", {
  set.seed(3)
  screened <- fdr_screen(c(rnorm(180), rnorm(20, mean = 4)), sweeps = 3)
  shown <- capture.output(print(head(screened)))
  expect_match(shown[1], "Empirical-Bayes screening of 6 scores")
  expect_match(shown[3], "score +fdr +qvalue")
  expect_length(shown, 3 + 6)
  full <- capture.output(print(screened))
  expect_match(full[length(full)], "190 more rows")
  strong <- screened[screened$score > 5, ]
  expect_true(any(grepl(sprintf("^%d ", which(screened$score > 5)[1]),
                        capture.output(print(strong)))))
})

test_that("component counts run from 1 to 20, K_min = 1 being the null-only fit", {
  ok <- list(c(1, 1), c(1, 3), c(2, 20), c(20, 20))
  for (k in ok) {
    expect_identical(tavik:::check_components(k[1], k[2]),
                     list(K_min = as.integer(k[1]), K_max = as.integer(k[2])))
  }
})

test_that("every argument check runs before the memory estimate, and sizes are 64-bit", {
  # With a memory limit of one byte every estimate refuses its call: a bad argument must
  # still give its own error, so its check comes first. max_neighbours = 1e9 reached the
  # estimate's 32-bit product 4 M + 40 before its check (UBSan aborted R there).
  x <- good$x
  a_file <- tempfile("a-file-")
  writeLines("not a directory", a_file)
  on.exit(unlink(a_file), add = TRUE)
  old <- options(tavik.memory_limit = 1)
  on.exit(options(old), add = TRUE)
  cases <- list(
    list(quote(psi_learn(x, max_neighbours = 1e9, progress = FALSE)), "max_neighbours \\+ 3 = 1000000003"),
    list(quote(psi_learn(x, alpha1 = 2, progress = FALSE)), "`alpha1`"),
    list(quote(psi_learn(x, alpha2 = 0, progress = FALSE)), "`alpha2`"),
    list(quote(psi_learn(x, sweeps = 0, progress = FALSE)), "`sweeps`"),
    list(quote(psi_learn(x, K_max = 30, progress = FALSE)), "`K_max`"),
    list(quote(psi_learn(x, output_dir = a_file, progress = FALSE)), "`output_dir`"),
    list(quote(psi_learn(x[1:12, ], max_neighbours = 10, progress = FALSE)), "n = 12 observations"),
    list(quote(psi_scores(x, alpha1 = 1, progress = FALSE)), "`alpha1`"),
    list(quote(fdr_screen(good$scores, sweeps = 0, progress = FALSE)), "`sweeps`"),
    list(quote(fdr_screen(good$scores, output_dir = a_file, progress = FALSE)), "`output_dir`"),
    list(quote(continuize(good$counts, sweeps = 5)), "`sweeps`"),
    list(quote(continuize(good$counts, output_dir = a_file)), "`output_dir`"))
  for (case in cases) {
    e <- expect_error(eval(case[[1]]), class = "tavik_input_error", label = deparse(case[[1]]))
    expect_match(conditionMessage(e), case[[2]], label = deparse(case[[1]]))
  }
  expect_error(psi_learn(x, progress = FALSE), class = "tavik_memory_error")
  # The estimate itself at a huge neighbourhood bound: finite and positive.
  expect_true(is.finite(tavik:::graph_memory(100, 20, 1e9, TRUE)))
  expect_gt(tavik:::graph_memory(100, 20, .Machine$integer.max, TRUE), 0)
})

test_that("print(n =) takes a whole number of rows, and simulate_band says which bands it leaves out", {
  set.seed(24)
  f <- fdr_screen(c(rnorm(90), rnorm(10, 4)), progress = FALSE)
  for (n in list(-1, "a", NA, 1.5, c(1, 2))) {
    expect_error(print(f, n = n), class = "tavik_input_error", label = deparse(n))
  }
  expect_output(print(f, n = 0), "... 100 more rows", fixed = TRUE)
  expect_output(print(f, n = 3), "... 97 more rows", fixed = TRUE)
  out <- capture.output(print(f, n = Inf))
  expect_false(any(grepl("more rows", out)))
  w <- expect_warning(simulate_band(50, 5, weights = rep(0.1, 10)), class = "tavik_input_warning")
  expect_match(conditionMessage(w), "bands 5, 6, 7, 8, 9, 10 are not used", fixed = TRUE)
  # Trailing zero weights change nothing and say nothing.
  expect_silent(simulate_band(50, 3, weights = c(0.5, 0.25, 0, 0)))
})

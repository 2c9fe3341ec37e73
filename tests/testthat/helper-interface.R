# Shared by the tests: small band data, a scratch directory for the .C entries, the
# console lines of a call, the graph invariants and the check that nothing was written.

# Workers and batch jobs start fresh R processes inside a test's scratch directory and
# inherit R_LIBS: a library path relative to where the tests started must not reach them.
# .libPaths() holds them made absolute when R started.
if (nzchar(Sys.getenv("R_LIBS"))) Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))

# simulate_band() from a seed, with the truth as a dense 0/1 matrix for indexing.
band_data <- function(n = 60, p = 12, seed = 11) {
  set.seed(seed)
  sim <- simulate_band(n, p)
  sim$truth <- as.matrix(sim$truth) * 1L
  sim
}

# Columns of signs, each a copy of one of four sign patterns with 2 to flips + 1 rows flipped:
# correlations take few values, so that many scores tie exactly, and so do the sizes of
# the neighbourhoods (one per pattern group).
sign_data <- function(n, p, seed, flips = 3) {
  set.seed(seed)
  z <- matrix(sample(c(-1, 1), n * 4, TRUE), n, 4)
  x <- vapply(seq_len(p), function(j) {
    v <- z[, j %% 4 + 1]
    flip <- sample(n, 2 + j %% flips)
    v[flip] <- -v[flip]
    v
  }, numeric(n))
  colnames(x) <- sprintf("v%03d", seq_len(p))
  x
}

# Runs `code` in a fresh temporary working directory, removed afterwards: where the .C
# entries write their result files.
in_scratch_dir <- function(code) {
  dir <- tempfile("scratch-")
  dir.create(dir)
  old <- setwd(dir)
  on.exit({
    setwd(old)
    unlink(dir, recursive = TRUE)
  })
  force(code)
}

# The value of `code` with the library's thread count at k, the count before restored
# (the R functions set it at their top; this is for the internals below them).
with_threads <- function(k, code) {
  old <- tavik:::set_threads(k)
  on.exit(tavik:::set_threads(old))
  force(code)
}

# The console lines of `code`.
console_lines <- function(code) utils::capture.output(invisible(force(code)), type = "output")

pair_count <- function(p) p * (p - 1) / 2

expect_valid_graph <- function(graph) {
  p <- graph$p
  a <- graph$adjacency
  expect_s4_class(a, "symmetricMatrix")
  expect_equal(dim(a), c(p, p))
  dense <- as.matrix(graph)
  expect_true(is.integer(dense))
  expect_true(all(dense %in% c(0L, 1L)))
  expect_true(isSymmetric(unname(dense)))
  expect_true(all(diag(dense) == 0L))
  from_sparse <- as.matrix(a)
  storage.mode(from_sparse) <- "integer"
  expect_identical(unname(from_sparse), unname(dense))
  e <- graph$edges
  expect_true(all(e$i < e$j))
  expect_identical(nrow(e), as.integer(sum(dense) / 2))
  expect_identical(order(e$i, e$j), seq_len(nrow(e)))  # pair order
  expect_length(graph$psi, pair_count(p))
  k <- (e$i - 1) * p - e$i * (e$i - 1) / 2 + (e$j - e$i)
  expect_identical(e$psi, graph$psi[k])
  expect_true(all(is.na(e$qvalue) | (e$qvalue >= 0 & e$qvalue <= 1)))
}

# Runs `code` in a fresh working directory holding one file, and fails if anything is
# created there or in the session's temporary directory.
expect_no_files_written <- function(code) {
  dir <- tempfile("wd-")
  dir.create(dir)
  writeLines("keep me", file.path(dir, "sim0.mat"))
  before <- list.files(tempdir(), all.files = TRUE, no.. = TRUE, recursive = TRUE)
  old <- setwd(dir)
  on.exit({
    setwd(old)
    unlink(dir, recursive = TRUE)
  })
  value <- force(code)
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "sim0.mat")
  expect_identical(readLines(file.path(dir, "sim0.mat")), "keep me")
  after <- list.files(tempdir(), all.files = TRUE, no.. = TRUE, recursive = TRUE)
  expect_identical(setdiff(after, c(before, sub(paste0("^", tempdir(), "/?"), "", dir),
                                    file.path(basename(dir), "sim0.mat"))), character(0))
  invisible(value)
}

# Runs an R script in a fresh R session with this library path; returns its output lines.
run_script <- function(lines) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("library(tavik)", lines), script)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), stdout = TRUE,
          stderr = TRUE,
          env = c("R_TESTS=", paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))))
}

# Starts the script file `script` in a fresh R session with this library path, without
# waiting; its console goes to `output`. For tests that signal the session while it runs.
start_script <- function(script, output) {
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), wait = FALSE,
          stdout = output, stderr = output,
          env = c("R_TESTS=", paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))))
}

# TRUE as soon as ready() is, polled ten times a second; FALSE after `seconds`.
wait_for <- function(ready, seconds) {
  for (i in seq_len(seconds * 10)) if (ready()) return(TRUE) else Sys.sleep(0.1)
  FALSE
}

# Runs a fresh R session that attaches tavik, runs `setup`, writes its process id and runs
# `run`; once its pid is out (and, with `ready`, a line of its output matches that
# pattern) and `delay` seconds later, sends it SIGINT, then waits for its last line to
# finish. Expects each wait to succeed; returns the session's output lines.
interrupt_script <- function(setup, run, ready = NULL, delay = 0, timeout = 60) {
  dir <- tempfile("interrupted-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  marker <- file.path(dir, "pid")
  done <- file.path(dir, "done")
  script <- file.path(dir, "run.R")
  writeLines(c("library(tavik)", setup,
               sprintf("writeLines(as.character(Sys.getpid()), '%s')", marker),
               run, sprintf("file.create('%s')", done)), script)
  output <- file.path(dir, "output.txt")
  start_script(script, output)
  expect_true(wait_for(function() file.exists(marker), 60))
  if (!is.null(ready)) {
    expect_true(wait_for(function() {
      file.exists(output) && any(grepl(ready, readLines(output, warn = FALSE)))
    }, 60))
  }
  Sys.sleep(delay)
  pid <- as.integer(readLines(marker))
  tools::pskill(pid, tools::SIGINT)
  finished <- wait_for(function() file.exists(done), timeout)
  if (!finished) tools::pskill(pid)
  expect_true(finished)
  readLines(output, warn = FALSE)
}

# The name the input-check tests use.
expect_working_directory_untouched <- expect_no_files_written

# allR through .C: the arguments come back unchanged, the file has the input's shape, a
# run reproduces to the last printed digit an R transcription of the chain (so two calls
# from one seed differ exactly by the prior rate and the held normal deviate), and the
# values track the counts.

# Runs allR in a fresh temporary directory; returns the list .C gave back, the file's
# lines and the console text.
run_allR <- function(counts, sweeps, sd) {
  checks <- options(CBoundsCheck = TRUE)  # R reports any write outside an argument
  on.exit(options(checks))
  in_scratch_dir({
    args <- list(as.integer(counts), as.integer(nrow(counts)), as.integer(ncol(counts)),
                 as.integer(sweeps), as.double(sd))
    console <- capture.output(res <- do.call(.C, c(list("allR"), args, list(PACKAGE = "tavik"))))
    list(args = args, res = res, console = console,
         lines = if (file.exists("continuzed.dat")) readLines("continuzed.dat") else NULL)
  })
}

# The chain written out in R from its definition, one runif() per uniform in the order
# the library draws them. `prior` and `spare` are the library state at the start of the
# call; the state at the end is returned with the file's lines.
reference_allR <- function(counts, sweeps, sd, prior, spare = NULL) {
  lanczos <- c(76.18009173, -86.50532033, 24.01409822, -1.231739516, 0.00120858003,
               -5.36382e-6)
  gammln <- function(xx) {
    y <- xx - 1
    t <- y + 5.5
    t <- t - (y + 0.5) * log(t)
    s <- 1
    for (c in lanczos) {
      y <- y + 1
      s <- s + c / y
    }
    log(2.50662827465 * s) - t
  }
  normal <- function() {
    if (!is.null(spare)) {
      z <- spare
      spare <<- NULL
      return(z)
    }
    repeat {
      r1 <- 2 * runif(1) - 1
      r2 <- 2 * runif(1) - 1
      s <- r1 * r1 + r2 * r2
      if (s < 1 && s > 0) break
    }
    f <- sqrt(-2 * log(s) / s)
    spare <<- r1 * f
    r2 * f
  }
  rgamma1 <- function(a, b) {
    if (a < 1) {
      B <- (a + 2.718282) / 2.718282
      repeat {
        P <- B * runif(1)
        if (P <= 1) {
          Y <- exp(log(P) * (1 / a))
          if (exp(-Y) > runif(1)) return(Y / b)
        } else {
          Y <- -log((B - P) / a)
          if (exp((a - 1) * log(Y)) > runif(1)) return(Y / b)
        }
      }
    }
    repeat {
      Y <- -log(runif(1))
      if (exp((a - 1) * (log(Y) - (Y - 1))) > runif(1)) return(a * Y / b)
    }
  }
  m <- nrow(counts)
  n <- ncol(counts)
  x <- counts
  lambda <- (x + 1) / 2
  total <- 0 * lambda
  collected <- integer(n)
  log_alpha <- numeric(n)
  alpha <- rep(1, n)
  beta <- rep(1, n)
  for (i in seq_len(sweeps + 500)) {
    for (j in seq_len(n)) {
      t <- log_alpha[j]
      a <- exp(t)
      v <- t + normal() * sd
      a_new <- exp(v)
      sum_new <- 0
      sum_old <- 0
      lambda_sum <- 0
      for (k in seq_len(m)) {  # explicit loops: sum() accumulates in long double
        l <- log(lambda[k, j])
        sum_new <- sum_new + (x[k, j] + a_new - 1) * l
        sum_old <- sum_old + (x[k, j] + a - 1) * l
        lambda_sum <- lambda_sum + lambda[k, j]
      }
      d <- (m * (a_new * log(beta[j]) - gammln(a_new)) + sum_new + 0.001 * v - prior * a_new) -
        (m * (a * log(beta[j]) - gammln(a)) + sum_old + 0.001 * t - prior * a)
      if (isTRUE(d > 0) || isTRUE(exp(d) > runif(1))) {
        log_alpha[j] <- v
        alpha[j] <- a_new
      }
      beta[j] <- rgamma1(m * alpha[j] + 0.001, lambda_sum + prior)
      for (k in seq_len(m)) lambda[k, j] <- rgamma1(x[k, j] + alpha[j], beta[j] + 1)
      if (i > 500 && i %% 10 == 0) {
        collected[j] <- collected[j] + 1
        total[, j] <- total[, j] + lambda[, j]
      }
    }
    if (i == 1) prior <- prior + 1
  }
  lines <- vapply(seq_len(m), function(k) {
    paste0(sprintf(" %g", total[k, ] / collected), collapse = "")
  }, character(1))
  list(lines = lines, prior = prior, spare = spare)
}

test_that("the arguments come back unchanged and the file has the input's shape", {
  set.seed(11)
  counts <- matrix(rpois(15, 4), 5, 3)
  run <- run_allR(counts, 20, 0.5)
  expect_identical(run$res, run$args)
  expect_identical(run$console, character())
  values <- as.matrix(read.table(text = run$lines))
  expect_equal(dim(values), c(5L, 3L))
  expect_true(all(grepl("^( [^ ]+){3}$", run$lines)))
})

test_that("without a collected draw every value reads back as NaN", {
  for (sweeps in c(9L, -500L)) {
    run <- run_allR(matrix(1:6, 2, 3), sweeps, 0.5)
    values <- as.matrix(read.table(text = run$lines))
    expect_equal(dim(values), c(2L, 3L))
    expect_true(all(is.nan(values)), label = paste("sweeps =", sweeps))
  }
})

test_that("a negative count is refused with one line and no file", {
  run <- run_allR(matrix(c(1L, -2L, 3L, 4L), 2, 2), 10, 0.5)
  expect_identical(run$console,
                   "allR: the count in row 2, column 1 is negative (-2): nothing was written")
  expect_null(run$lines)
})

test_that("two calls from one seed differ exactly by the prior rate and the held deviate", {
  # A fresh process: the prior rate holds its load-time 1e8 and no deviate is held.
  # 3 columns x 511 sweeps take an odd number of normal deviates, so the first call
  # leaves one held for the second.
  counts <- matrix(c(0L, 3L, 7L, 1L, 12L, 2L), 2, 3)
  out <- tempfile("allR-out-")
  dir.create(out)
  on.exit(unlink(out, recursive = TRUE), add = TRUE)
  script <- file.path(out, "run.R")
  writeLines(c(
    "library(tavik)",
    sprintf("setwd(%s)", deparse(out)),
    sprintf("counts <- c(%s)", paste0(counts, "L", collapse = ", ")),
    "for (call in 1:2) {",
    "  set.seed(2024)",
    "  .C('allR', counts, 2L, 3L, 11L, 0.5, PACKAGE = 'tavik')",
    "  file.rename('continuzed.dat', sprintf('call%d.dat', call))",
    "}"), script)
  status <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                    env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)),
                    stdout = FALSE, stderr = FALSE)
  expect_equal(status, 0)
  first <- readLines(file.path(out, "call1.dat"))
  second <- readLines(file.path(out, "call2.dat"))

  set.seed(2024)
  want1 <- reference_allR(counts, 11, 0.5, prior = 1e8)
  expect_equal(want1$prior, 1e8 + 1)
  expect_false(is.null(want1$spare))
  set.seed(2024)
  want2 <- reference_allR(counts, 11, 0.5, prior = want1$prior, spare = want1$spare)
  expect_identical(first, want1$lines)
  expect_identical(second, want2$lines)
  expect_false(identical(first, second))
})

test_that("the values track the column means of Poisson counts", {
  # Every uniform sits in its own GetRNGstate/PutRNGstate bracket, several microseconds
  # each in R, so the chain is kept short here.
  set.seed(5)
  means <- c(0.5, 3, 20, 150)
  counts <- sapply(means, function(mu) rpois(50, mu))
  run <- run_allR(counts, 50, 0.5)
  values <- as.matrix(read.table(text = run$lines))
  # With the prior rate near 1e8 the shape settles near m/1e8 and beta near 0, so each
  # value averages 5 draws of about Gamma(x + alpha, 1): variance x/5 per value, and
  # mean/250 for a column mean over 50 rows. Five of those standard deviations:
  gap <- abs(colMeans(values) - colMeans(counts))
  expect_true(all(gap < 5 * sqrt(colMeans(counts) / 250)), label = paste(gap, collapse = " "))
  expect_true(all(values >= 0))
})

# continuize(): the shape and names of the input, values that follow the counts, and
# reproduction from the seed in a fresh session.

test_that("continuize keeps the shape and names and follows the counts", {
  set.seed(51)
  counts <- matrix(rpois(90, lambda = rep(c(1, 8, 50), each = 30)), 30, 3,
                   dimnames = list(paste0("obs", 1:30), c("low", "mid", "high")))
  out <- tempfile("count-files-")
  values <- continuize(counts, sweeps = 200, output_dir = out)
  expect_true(is.double(values))
  expect_identical(dimnames(values), dimnames(counts))
  expect_true(all(is.finite(values) & values >= 0))
  expect_equal(unname(as.matrix(read.table(file.path(out, "continuzed.dat")))), unname(values),
               tolerance = 1e-5)
  # The rate of a count x has the posterior Gamma(x + alpha, beta + 1), and the prior
  # rate of 1e8 keeps beta near 0: each value is the mean of 20 draws of about
  # Gamma(x, 1), within a few of its standard errors sqrt(x / 20) of x.
  expect_lt(max(abs(values - counts) / sqrt((counts + 1) / 20)), 5)

  frame <- continuize(as.data.frame(counts), sweeps = 10)
  expect_true(is.matrix(frame))
  expect_identical(dimnames(frame), dimnames(counts))
})

test_that("the same seed gives the same values in a fresh session", {
  script <- tempfile(fileext = ".R")
  writeLines(c("library(tavik)", "set.seed(52)",
               "counts <- matrix(rpois(40, 5), 10, 4)",
               "cat(format(continuize(counts, sweeps = 50), digits = 15), sep = '\\n')"),
             script)
  run <- function() {
    system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), stdout = TRUE,
            env = c("R_TESTS=", paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))))
  }
  first <- run()
  expect_length(first, 40)
  expect_identical(run(), first)
})

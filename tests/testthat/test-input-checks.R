# Every input check fires before any native call, with a message that names the
# argument and what is allowed.

good <- local({
  set.seed(21)
  x <- matrix(rnorm(40 * 5), 40, 5, dimnames = list(NULL, letters[1:5]))
  list(x = x, counts = matrix(rpois(12, 3), 4, 3), scores = rnorm(50))
})

with_column <- function(x, j, value) {
  x[, j] <- value
  x
}

test_that("bad inputs stop with a message naming the problem", {
  x <- good$x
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
    list(quote(psi_learn(x, K_min = 1)), "`K_min` must be a whole number at least 2"),
    list(quote(psi_learn(x, K_max = 2, K_min = 3)), "`K_min` \\(3\\) must not exceed `K_max` \\(2\\)"),
    list(quote(psi_learn(x, K_max = 3.5)), "`K_max` must be a whole number"),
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
    list(quote(simulate_band(10, 5, weights = c(0.9, 0.9))), "positive definite"))
  for (case in cases) {
    label <- deparse(case[[1]], width.cutoff = 200L)[1]
    expect_error(eval(case[[1]]), case[[2]], info = label)
  }
})

test_that("a failed check runs nothing and leaves the working directory alone", {
  expect_working_directory_untouched(
    expect_error(psi_learn(good$x, alpha1 = 1.5), "alpha1"))
  out <- tempfile("never-")
  expect_error(psi_learn(good$x, K_min = 5, output_dir = out), "K_min")
  expect_false(dir.exists(out))
})

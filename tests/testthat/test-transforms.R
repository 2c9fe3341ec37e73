# The transforms before graph learning: nonparanormal scores, counts to normal scores,
# removal of leading principal components.

test_that("nonparanormal gives the normal quantiles of the ranks, column by column", {
  x <- cbind(a = c(3, 1, 2, 10), b = c(5, 5, 1, 7))
  z <- nonparanormal(x)
  # Ranks (3, 1, 2, 4) and, with the tie averaged, (2.5, 2.5, 1, 4); n + 1 = 5.
  expect_equal(z[, "a"], qnorm(c(3, 1, 2, 4) / 5))
  expect_equal(z[, "b"], qnorm(c(2.5, 2.5, 1, 4) / 5))
  expect_identical(dimnames(z), dimnames(x))
})

test_that("nonparanormal depends on the ranks only and accepts data frames", {
  set.seed(11)
  x <- matrix(rnorm(300), 100, 3, dimnames = list(NULL, c("u", "v", "w")))
  monotone <- cbind(exp(x[, 1]), x[, 2]^3, 5 * x[, 3] - 2)
  expect_identical(nonparanormal(monotone), unname(nonparanormal(x)))
  expect_identical(nonparanormal(as.data.frame(x)), nonparanormal(x))
  # Every column holds the same set of quantiles, symmetric around 0.
  z <- nonparanormal(x)
  expect_equal(sort(z[, 1]), qnorm(seq_len(100) / 101))
  expect_equal(colMeans(z), c(u = 0, v = 0, w = 0))
})

test_that("nonparanormal keeps a constant column constant at 0", {
  z <- nonparanormal(cbind(1:5, rep(2, 5)))
  expect_equal(z[, 2], rep(0, 5))
})

test_that("the transforms reject what they cannot use", {
  cases <- list(
    list(quote(nonparanormal(cbind(c(1, NA, 3), 1:3))), "missing or non-finite"),
    list(quote(nonparanormal(letters)), "numeric matrix"),
    list(quote(nonparanormal(matrix(numeric(), 0, 2))), "at least one observation"),
    list(quote(remove_factors(matrix(rnorm(20), 5, 4), k = 4)), "from 0 to 3"),
    list(quote(remove_factors(matrix(rnorm(20), 5, 4), k = 1.5)), "whole number"),
    list(quote(remove_factors(cbind(1:5, rep(1, 5)), k = 1)), "constant column"),
    list(quote(remove_factors(matrix(rnorm(20), 5, 4), scale = NA)), "TRUE or FALSE"),
    list(quote(counts_to_normal(matrix(c(1, -1, 2, 3), 2))), "non-negative"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("remove_factors takes a common factor out and leaves the residuals orthogonal to it", {
  set.seed(12)
  n <- 200
  p <- 12
  factor <- rnorm(n)
  x <- matrix(rnorm(n * p), n, p) + 3 * factor
  colnames(x) <- paste0("g", seq_len(p))
  r <- remove_factors(x, k = 1)
  expect_identical(dimnames(r), dimnames(x))
  scores <- attr(r, "factors")
  expect_equal(dim(scores), c(n, 1L))
  expect_equal(abs(cor(scores[, 1], factor)), 1, tolerance = 0.01)
  # The residuals are orthogonal to the removed component and centred.
  expect_equal(max(abs(crossprod(scores, r))), 0, tolerance = 1e-8)
  expect_equal(unname(colMeans(r)), rep(0, p), tolerance = 1e-12)
  share <- attr(r, "share")
  expect_equal(sum(share), 1)
  expect_gt(share[1], 0.8)
  # Correlations through the factor (about 0.9 here) are gone.
  off <- upper.tri(diag(p))
  expect_gt(median(cor(x)[off]), 0.8)
  expect_lt(median(abs(cor(r)[off])), 0.2)
})

test_that("remove_factors with k = 0 only centres and scales", {
  x <- cbind(c(1, 2, 3, 4), c(2, 0, 4, 10))
  expect_equal(unclass(remove_factors(x, k = 0))[, ], scale(x)[, ], ignore_attr = TRUE)
  expect_equal(unclass(remove_factors(x, k = 0, scale = FALSE))[, ],
               sweep(x, 2, colMeans(x)), ignore_attr = TRUE)
})

test_that("counts_to_normal's rates route is continuize followed by nonparanormal", {
  counts <- matrix(c(0, 0, 1, 3, 7, 2, 0, 12, 5, 4, 9, 30), 6, 2,
                   dimnames = list(NULL, c("s1", "s2")))
  set.seed(13)
  direct <- counts_to_normal(counts, sweeps = 50, scores = "rates")
  set.seed(13)
  stepwise <- nonparanormal(continuize(counts, sweeps = 50))
  # The library's prior rate grows with every continuize call, so the two chains
  # differ slightly; their ranks agree on counts that are far apart.
  expect_identical(dimnames(direct), dimnames(counts))
  expect_equal(sort(direct[, 1]), qnorm(seq_len(6) / 7))
  expect_gt(cor(direct[, 2], counts[, 2], method = "spearman"), 0.9)
  expect_gt(cor(stepwise[, 2], direct[, 2], method = "spearman"), 0.9)
})

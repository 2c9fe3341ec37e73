# The fitted null density that plot.tavik_fdr draws, from the fit a screening returns.

test_that("the null density is the weighted sum of all components but the signal", {
  fit <- list(k = 2L, signal = 2L, null_share = 0.9, weight = c(0.9, 0.1),
              mean = c(0, 3), scale = c(sqrt(2), 1), shape = c(2, 1))
  comp <- tavik:::fit_components(fit)
  grid <- seq(-12, 15, by = 0.001)
  d <- tavik:::fitted_densities(comp, grid)
  # Shape 2 with scale sqrt(2) is N(0, 1); shape 1 with scale 1 is the Laplace law.
  expect_equal(d$null, 0.9 * dnorm(grid))
  expect_equal(d$mixture - d$null, 0.1 * 0.5 * exp(-abs(grid - 3)))
  expect_equal(sum(d$null) * 0.001, 0.9, tolerance = 1e-6)
  expect_equal(sum(d$mixture) * 0.001, 1, tolerance = 1e-6)
})

test_that("a null-only fit, a fit as a data frame and a missing fit are all handled", {
  one <- tavik:::fit_components(list(k = 1L, signal = 0L, null_share = 1, weight = 1,
                                     mean = 0.2, scale = 1.5, shape = 2))
  expect_identical(one$is_null, TRUE)
  expect_equal(tavik:::fitted_densities(one, 0.2)$null, 2 / (2 * 1.5 * gamma(0.5)))
  framed <- tavik:::fit_components(list(k = 3L, components = data.frame(
    weight = c(0.5, 0.45, 0.05), mean = c(-1, 0, 4), scale = 1, shape = 2)))
  expect_identical(framed$is_null, c(TRUE, TRUE, FALSE))
  expect_equal(framed$null_share, 0.95)
  for (bad in list(NULL, list(), list(weight = 1, mean = c(0, 1), scale = 1, shape = 2),
                   list(weight = 1, mean = NaN, scale = 1, shape = 2))) {
    expect_null(tavik:::fit_components(bad))
  }
})

test_that("the fit that fdr_screen attaches is read with its null column and null share", {
  set.seed(22)
  screened <- fdr_screen(c(rnorm(1800), rnorm(200, mean = 4)), sweeps = 3)
  frame <- attr(screened, "fit")
  skip_if(is.null(frame), "this fdr_screen attaches no fit")
  comp <- tavik:::fit_components(frame)
  expect_identical(comp$is_null, frame$null)
  expect_equal(comp$null_share, attr(frame, "null_share"))
  expect_equal(sum(comp$weight[comp$is_null]), comp$null_share, tolerance = 1e-12)
})

test_that("plot draws with and without a fit", {
  set.seed(21)
  screened <- fdr_screen(c(rnorm(900), rnorm(100, mean = 4)), sweeps = 3)
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(screened, threshold = 0.05), screened)
  bare <- screened
  attr(bare, "fit") <- NULL
  expect_identical(plot(bare, null = FALSE), bare)
  attr(bare, "fit") <- list(k = 2L, signal = 2L, null_share = 0.9, weight = c(0.9, 0.1),
                            mean = c(0, 4), scale = c(sqrt(2), sqrt(2)), shape = c(2, 2))
  expect_identical(plot(bare, threshold = 0.1), bare)
  expect_error(plot(bare, null = NA), "TRUE or FALSE")
})

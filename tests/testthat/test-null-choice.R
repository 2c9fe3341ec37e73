# The null a screen uses and the reason an empty graph gives: the theoretical null of
# small pair sets, the uniform null of p-values with point masses, shifts of the scores,
# scores that look like p-values, and the common-factor notice.

true_pairs <- function(truth) {
  a <- as.matrix(truth)
  which(a[upper.tri(a)] != 0)
}
found_pairs <- function(graph) which(as.matrix(graph)[upper.tri(as.matrix(graph))] != 0)
empty_reason <- function(expr) {
  reason <- NULL
  withCallingHandlers(expr, tavik_empty_graph_message = function(m) {
    reason <<- m$reason
    invokeRestart("muffleMessage")
  })
  reason
}

test_that("small p: the theoretical null finds the band's edges and draws nothing", {
  set.seed(11)
  sim <- simulate_band(n = 10000, p = 6)
  before <- .Random.seed
  graph <- psi_learn(sim$x, threads = 1)
  # No mixture was fitted, so R's stream did not move.
  expect_identical(.Random.seed, before)
  expect_identical(found_pairs(graph), true_pairs(sim$truth))
  expect_true(isTRUE(attr(graph$fits$psi, "theoretical_null")))
  expect_output(print(graph), "theoretical null")
  # The specified method fits mixtures to the 15 pairs, finds nothing, and says why.
  set.seed(11)
  expect_identical(empty_reason(exact <- psi_learn(sim$x, exact = TRUE, threads = 1)),
                   "too few pairs")
  expect_identical(nrow(exact$edges), 0L)
  # Independent data: nothing, and the reason is that no signal was found.
  set.seed(5)
  expect_identical(empty_reason(psi_learn(matrix(rnorm(50 * 5), 50, 5), threads = 1)),
                   "no signal")
  # Here a psi score passes alpha2 on its own, but the null alone fits the ten scores
  # better than with a signal component: no edge, as the null-only mixture would give.
  set.seed(2016)
  x <- matrix(rnorm(1000 * 5), 1000, 5)
  expect_identical(empty_reason(quiet <- psi_learn(x, threads = 1)), "no signal")
  expect_identical(quiet$outcome, "no significant psi score")
  criteria <- attr(quiet$fits$psi, "criteria")
  expect_gte(criteria[["signal"]], criteria[["null"]])
  expect_lt(min(p.adjust(2 * pnorm(-abs(quiet$psi)), "BH")), 0.05)
})

test_that("p-values: the uniform null keeps Benjamini-Hochberg's discoveries, with point masses at 1", {
  set.seed(2)
  strong <- pnorm(rnorm(100, 4), lower.tail = FALSE)
  for (ones in c(0, 400)) {
    p <- c(strong, runif(400), rep(1, ones))
    screened <- fdr_screen(p, p_values = TRUE)
    bh <- p.adjust(p, "BH")
    share <- attr(screened, "settings")$null_share
    expect_true(share <= 1)
    expect_true(all(screened$qvalue <= bh + 1e-15))
    if (ones == 400) {
      # So many ones put the null share at 1: the q-values are BH's, the ones get 1.
      expect_identical(share, 1)
      expect_equal(screened$qvalue, bh, tolerance = 1e-14)
      expect_identical(screened$qvalue[p == 1], rep(1, ones))
    }
  }
  # Tied p-values share their q-value.
  tied <- fdr_screen(c(rep(0.001, 5), runif(95)), p_values = TRUE)
  expect_identical(length(unique(tied$qvalue[1:5])), 1L)
  # The mixture fit leaves the ones out: they cannot pull a component of their own.
  set.seed(1)
  fitted <- fdr_screen(c(strong, runif(400), rep(1, 400)), p_values = TRUE,
                       theoretical_null = FALSE)
  expect_true(all(fitted$qvalue[501:900] == 1))
  expect_gte(sum(fitted$qvalue < 0.05), 50)
})

test_that("a shift of all scores leaves the discoveries; scores in [0, 1] get a warning", {
  set.seed(3)
  z <- c(rnorm(1800), rnorm(200, 3.5))
  set.seed(1)
  base <- fdr_screen(z)
  set.seed(1)
  shifted <- fdr_screen(z + 100)
  expect_gt(sum(base$qvalue < 0.05), 50)
  expect_identical(shifted$qvalue < 0.05, base$qvalue < 0.05)
  expect_equal(attr(shifted, "fit")$mean, attr(base, "fit")$mean + 100, tolerance = 1e-6)
  expect_warning(fdr_screen(runif(200)), class = "tavik_probability_warning")
  expect_no_warning(fdr_screen(runif(200), p_values = TRUE))
})

test_that("a common factor is measured and named; band data get no notice", {
  set.seed(4)
  band <- simulate_band(n = 200, p = 60)$x
  exact <- eigen(cor(band), symmetric = TRUE, only.values = TRUE)$values
  # Without a gap after the first eigenvalue a few iterations come near it from below;
  # with a factor (below) they meet it.
  estimate <- tavik:::leading_share(scale(band))[1]
  expect_lte(estimate, exact[1] / 60 + 1e-12)
  expect_equal(estimate, exact[1] / 60, tolerance = 0.05)
  graph <- psi_learn(band, threads = 1)
  expect_false(any(grepl("remove_factors", capture.output(print(graph)))))

  factor <- sqrt(0.6) * scale(band) + sqrt(0.4) * rnorm(200)
  share <- tavik:::leading_share(scale(factor))[1]
  expect_equal(share, eigen(cor(factor), symmetric = TRUE, only.values = TRUE)$values[1] / 60,
               tolerance = 1e-3)
  set.seed(4)
  reason <- empty_reason(graph <- psi_learn(factor, threads = 1))
  expect_output(print(graph), "remove_factors")
  if (nrow(graph$edges) == 0) expect_identical(reason, "common factor")
  set.seed(4)
  expect_message(psi_scores(factor, threads = 1), class = "tavik_factor_message")
})

test_that("a null-only win with a tail far above the central null: the default screens by that null, exact = TRUE finds nothing", {
  # K_max = 1: the null-only fit is the only one, as at large p where the fit's steps
  # rarely visit the few subsampled signals; the band's edges stand far above its centre.
  sim <- band_data(n = 200, p = 60, seed = 3)
  set.seed(4)
  graph <- psi_learn(sim$x, K_max = 1, threads = 1)
  expect_identical(graph$outcome, "edges")
  found <- found_pairs(graph$adjacency)
  expect_gt(mean(found %in% true_pairs(sim$truth)), 0.9)
  expect_gt(mean(true_pairs(sim$truth) %in% found), 0.6)
  for (stage in c("correlation", "psi")) {
    fit <- graph$fits[[stage]]
    expect_identical(nrow(fit), 1L, label = stage)
    expect_length(attr(fit, "empirical_null"), 2)
  }
  set.seed(4)
  expect_identical(empty_reason(exact <- psi_learn(sim$x, K_max = 1, exact = TRUE, threads = 1)),
                   "no signal")
  expect_identical(nrow(exact$edges), 0L)
  # Independent data: the tail holds nothing beyond the null, so the null-only fit stands.
  set.seed(5)
  expect_identical(empty_reason(none <- psi_learn(matrix(rnorm(200 * 60), 200, 60), K_max = 1,
                                                  threads = 1)), "no signal")
  expect_null(attr(none$fits$correlation, "empirical_null"))
})

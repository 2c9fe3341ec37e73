# fdr_screen(): q-values aligned with the input order, agreeing with the native file.

test_that("q-values come back in input order and single out the signals", {
  set.seed(41)
  z <- c(rnorm(450), rnorm(50, mean = 5))
  shuffle <- sample(500)
  z <- z[shuffle]
  signal <- shuffle > 450
  screened <- expect_no_files_written(
    fdr_screen(z, labels = paste0("s", 1:500), K_min = 2, sweeps = 5))
  expect_s3_class(screened, "tavik_fdr")
  expect_identical(names(screened), c("label", "score", "fdr", "qvalue"))
  expect_identical(screened$score, z)
  expect_identical(screened$label, paste0("s", 1:500))
  by_score <- order(z)
  expect_true(all(diff(screened$qvalue[by_score]) <= 0))
  expect_true(all(screened$qvalue <= screened$fdr))
  expect_true(all(screened$fdr >= 0 & screened$fdr <= 1))
  # A mean shift of 5 is found almost whole at q < 0.05, with few nulls.
  significant <- screened$qvalue < 0.05
  expect_gte(sum(significant & signal), 45)
  expect_lte(sum(significant & !signal), 5)

  fit <- attr(screened, "fit")
  expect_identical(attr(fit, "rows"), 500L)
  expect_equal(sum(fit$weight), 1, tolerance = 1e-12)
  # Files on request, in the native layout.
  out <- tempfile("fdr-files-")
  set.seed(1)
  again <- fdr_screen(z, K_min = 2, sweeps = 5, output_dir = out)
  lines <- read.table(file.path(out, "aaa.fdr"))
  expect_identical(lines[[1]], order(z))
  expect_equal(lines[[5]], again$qvalue[order(z)], tolerance = 1e-5)
})

test_that("tied scores and node-pair labels map back to their own rows", {
  set.seed(42)
  z <- c(rep(c(-1, 0, 1), each = 20), rnorm(40, mean = 4))
  pairs <- cbind(from = 1:100, to = 101:200)
  screened <- fdr_screen(z, labels = pairs, K_min = 2, sweeps = 3)
  expect_identical(screened$from, 1:100)
  expect_identical(screened$to, 101:200)
  expect_identical(screened$score, z)
  # The q-value never increases with the score, also across ties.
  by_score <- order(z)
  expect_true(all(diff(screened$qvalue[by_score]) <= 0))
})

test_that("set.seed reproduces a screening, and print and plot show it", {
  set.seed(43)
  z <- c(rnorm(300), rnorm(30, mean = 4))
  set.seed(1)
  a <- fdr_screen(z, K_min = 2, sweeps = 3)
  set.seed(1)
  b <- fdr_screen(z, K_min = 2, sweeps = 3)
  expect_identical(a, b)
  expect_output(print(a), "Empirical-Bayes screening of 330 scores (K = 2..3, 3 sweeps)", fixed = TRUE)
  expect_output(print(a[, c("score", "fdr")]), "score +fdr")
  png(tempfile(fileext = ".png"))
  on.exit(dev.off())
  expect_identical(plot(a, threshold = 0.05), a)
})

test_that("a subset keeps the summary only while it holds every score; other subsets print as rows of the screening", {
  set.seed(43)
  z <- c(rnorm(300), rnorm(30, mean = 4))
  set.seed(1)
  a <- fdr_screen(z, K_min = 2, sweeps = 3)
  passing <- sum(a$qvalue < 0.05)
  expect_gt(passing, 6)
  whole <- list(reordered = a[order(-a$score), ], all_rows = a[seq_len(nrow(a)), ],
                columns_kept = a[, c("qvalue", "score")])
  for (name in names(whole)) {
    expect_s3_class(whole[[name]], "tavik_fdr")
    expect_output(print(whole[[name]]), sprintf("0.05: %d,", passing), fixed = TRUE, info = name)
  }
  parts <- list(head = list(head(a), 6), filter = list(a[a$qvalue < 0.05, ], passing),
                subset = list(subset(a, score > 3), sum(a$score > 3)),
                repeated = list(a[c(1, 1:329), ], 330), no_qvalue = list(a[, c("score", "fdr")], 330),
                part_of_part = list(head(a)[1:2, ], 2))
  for (name in names(parts)) {
    part <- parts[[name]][[1]]
    expect_false(inherits(part, "tavik_fdr"), info = name)
    expect_s3_class(part, "data.frame")
    out <- capture.output(print(part))
    expect_identical(out[1], sprintf("%d rows of a screening of 330 scores", parts[[name]][[2]]),
                     info = name)
    expect_false(any(grepl("Empirical-Bayes|q-value below", out)), info = name)
    rows <- part
    attr(rows, "screened") <- NULL
    expect_identical(out[-1], capture.output(print(as.data.frame(rows))), info = name)
  }
  expect_identical(a[["qvalue"]], a$qvalue)
  expect_type(a[, "qvalue"], "double")
})

test_that("the null-only fit is the default: pure noise gives no discovery, signal still does", {
  set.seed(3)
  noise <- fdr_screen(rnorm(5000), progress = FALSE)
  fit <- attr(noise, "fit")
  expect_identical(nrow(fit), 1L)
  expect_true(all(fit$null))
  expect_true(all(noise$qvalue == 1))
  set.seed(3)
  signal <- fdr_screen(c(rnorm(4750), rnorm(250, mean = 4)), progress = FALSE)
  expect_gt(nrow(attr(signal, "fit")), 1L)
  expect_gt(sum(signal$qvalue <= 0.05), 100)
  # Independent variables: the correlation stage's null-only fit wins, no edge.
  set.seed(5)
  graph <- suppressMessages(psi_learn(matrix(rnorm(200 * 40), 200, 40), progress = FALSE))
  expect_identical(nrow(graph$edges), 0L)
  expect_identical(graph$outcome, "no significant correlation")
})

test_that("the central empirical null is the normal fitted to the window median +- 2 MAD", {
  set.seed(44)
  # Nulls N(0.3, 1.2^2) and 8 % signals near 5: the fdr takes the central null, the
  # old rule the mixture's components other than the top one.
  z <- c(rnorm(1840, 0.3, 1.2), rnorm(160, mean = 5))
  set.seed(2)
  central <- fdr_screen(z, K_min = 2, sweeps = 3)
  set.seed(2)
  mixture <- fdr_screen(z, K_min = 2, sweeps = 3, empirical_null = FALSE)
  fit <- attr(central, "fit")
  en <- attr(fit, "empirical_null")
  # The maximum-likelihood condition of a normal truncated to the window: its truncated
  # mean and variance are those of the scores inside (population variance).
  window <- median(z) + c(-2, 2) * mad(z)
  inside <- z[z >= window[1] & z <= window[2]]
  a <- (window - en[["mean"]]) / en[["sd"]]
  mass <- diff(pnorm(a))
  d <- -diff(dnorm(a)) / mass
  e <- -diff(a * dnorm(a)) / mass
  expect_equal(en[["mean"]] + en[["sd"]] * d, mean(inside), tolerance = 1e-10)
  expect_equal(en[["sd"]]^2 * (1 + e - d^2), mean(inside^2) - mean(inside)^2, tolerance = 1e-10)
  expect_equal(unname(en), c(0.3, 1.2), tolerance = 0.1)
  # fdr = min(1, N P(N(mean, sd^2) >= x) / (scores at or above x)); the mixture's fit and
  # null components are those of the old rule, which has no empirical null.
  N <- length(z)
  rank <- rank(z, ties.method = "first")
  want <- pmin(1, N * pnorm(z, en[["mean"]], en[["sd"]], lower.tail = FALSE) / (N - rank + 1))
  expect_equal(central$fdr, want, tolerance = 1e-12)
  expect_identical(fit[names(fit)], attr(mixture, "fit")[names(fit)])
  expect_null(attr(attr(mixture, "fit"), "empirical_null"))
  expect_identical(attr(central, "settings")$empirical_null, TRUE)
  expect_error(fdr_screen(z, empirical_null = NA), "`empirical_null` must be TRUE or FALSE")
})

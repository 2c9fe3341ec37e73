# The .Call entries behind the R functions against the .C entries' files (the same
# native computation: with exact = TRUE and the same seed, the same values), the reason
# codes as R conditions, the memory estimate, threads, large and p-value screens.

graph_c_args <- function(x, M, alpha1, alpha2, K_max = 3L, K_min = 2L, sweeps = 2L) {
  list(as.double(t(x)), as.integer(M), nrow(x), ncol(x), alpha1, alpha2, K_max, K_min,
       as.integer(sweeps))
}

# The data psi_learn() hands to the native code after its checks.
checked_data <- function(x, M) tavik:::check_graph_data(x, M)

# While the library holds a spare normal deviate (left by an odd number of normal draws,
# as allR can leave one), the chains of every screening fit take it and leave another,
# so R's stream, and every fit after the first of a call, depend on that state. The
# comparisons below run in a fresh session, where no spare is held and none is left.
in_fresh_session <- function(lines) {
  result <- tempfile(fileext = ".rds")
  on.exit(unlink(result))
  out <- run_script(c(lines, sprintf("saveRDS(result, %s)", deparse(result))))
  if (!file.exists(result)) stop(paste(out, collapse = "\n"))
  readRDS(result)
}

test_that("psi_learn and psi_scores give the values of tavik1's and tavik_sub's files", {
  runs <- in_fresh_session(c(
    "set.seed(2); x1 <- rnorm(40)",
    "three <- cbind(x1, x1 + 0.3 * rnorm(40), rnorm(40))",
    "band <- function(n, p, seed) { set.seed(seed); simulate_band(n, p)$x }",
    "cases <- list(list(x = band(80, 10, 61), M = 4L, alpha = 0.1, seed = 61),",
    "              list(x = band(200, 30, 62), M = 10L, alpha = 0.05, seed = 62),",
    "              list(x = three, M = 2L, alpha = 0.2, seed = 63))",
    "setwd(tempdir())",
    "result <- lapply(cases, function(case) {",
    "  data <- tavik:::check_graph_data(case$x, case$M)",
    "  args <- list(as.double(t(data)), case$M, nrow(data), ncol(data), case$alpha,",
    "               case$alpha, 3L, 2L, 2L)",
    "  set.seed(case$seed)",
    "  capture.output(do.call(.C, c(list('tavik1'), args, PACKAGE = 'tavik')))",
    "  after_c <- runif(1)",
    "  psi_text <- readLines('sim0.pcor.est.ini')",
    "  mat <- unname(as.matrix(read.table('sim0.mat')))",
    "  set.seed(case$seed)",
    "  graph <- psi_learn(case$x, alpha1 = case$alpha, alpha2 = case$alpha,",
    "                     max_neighbours = case$M, K_min = 2, sweeps = 2, exact = TRUE,",
    "                     empirical_null = FALSE)",
    "  after_call <- runif(1)",
    "  set.seed(case$seed)",
    "  capture.output(do.call(.C, c(list('tavik_sub'), args[-6], PACKAGE = 'tavik')))",
    "  sub_text <- readLines('sim0.pcor.est.ini')",
    "  set.seed(case$seed)",
    "  psi <- psi_scores(case$x, alpha1 = case$alpha, max_neighbours = case$M, K_min = 2, sweeps = 2,",
    "                    exact = TRUE, empirical_null = FALSE)",
    "  list(after_c = after_c, after_call = after_call, psi_text = psi_text, mat = mat,",
    "       graph = graph, sub_text = sub_text, psi = psi)",
    "})"))
  for (run in runs) {
    p <- run$graph$p
    info <- sprintf("p = %d", p)
    pairs <- tavik:::pair_index(p)
    # The .Call entry draws what the .C entry draws: R's stream ends in the same place.
    expect_identical(run$after_call, run$after_c, info = info)
    expect_identical(sprintf(" %d %d %g", pairs$i, pairs$j, run$graph$psi), run$psi_text,
                     info = info)
    expect_identical(unname(as.matrix(run$graph)), run$mat, info = info)
    expect_gt(nrow(run$graph$edges), 0)
    expect_identical(sprintf(" %d %d %g", run$psi$i, run$psi$j, run$psi$psi), run$sub_text,
                     info = info)
    expect_identical(run$sub_text, run$psi_text, info = info)
  }
})

test_that("fdr_screen gives the values of pcorsel1's file", {
  runs <- in_fresh_session(c(
    "setwd(tempdir())",
    "result <- lapply(64:65, function(seed) {",
    "  set.seed(seed)",
    "  z <- c(rnorm(400), rnorm(40, mean = 4), -2.5, 7)",
    "  N <- length(z)",
    "  set.seed(seed)",
    "  .C('pcorsel1', seq_len(N), seq_len(N), z, N, 3L, 2L, 3L, PACKAGE = 'tavik')",
    "  file <- read.table('aaa.fdr', colClasses = c('integer', 'NULL', 'NULL', 'character', 'character'))",
    "  set.seed(seed)",
    "  list(file = file, screened = fdr_screen(z, K_min = 2, sweeps = 3, exact = TRUE,",
    "                                          empirical_null = FALSE))",
    "})"))
  for (run in runs) {
    order <- run$file[[1]]
    expect_identical(sprintf("%g", run$screened$fdr[order]), run$file[[2]])
    expect_identical(sprintf("%g", run$screened$qvalue[order]), run$file[[3]])
  }
})

test_that("continuize gives the values of allR's file, each from a fresh session", {
  counts <- "matrix(c(0L, 3L, 7L, 1L, 12L, 2L, 40L, 5L), 4, 2)"
  via_c <- run_script(c(
    sprintf("counts <- %s", counts), "setwd(tempdir())", "set.seed(66)",
    "invisible(.C('allR', counts, 4L, 2L, 30L, 0.5, PACKAGE = 'tavik'))",
    "cat(readLines('continuzed.dat'), sep = '\\n')"))
  via_call <- run_script(c(
    sprintf("counts <- %s", counts), "set.seed(66)",
    "v <- continuize(counts, sweeps = 30)",
    "cat(apply(v, 1, function(r) paste0(' ', sprintf('%g', r), collapse = '')), sep = '\\n')"))
  expect_length(via_c, 4)
  expect_identical(via_call, via_c)
})

test_that("no R function writes a file anywhere", {
  sim <- band_data(80, 10, 67)
  expect_no_files_written({
    psi_learn(sim$x, K_min = 2, sweeps = 1, empirical_null = FALSE)
    psi_scores(sim$x, K_min = 2, sweeps = 1, empirical_null = FALSE)
    fdr_screen(rnorm(300), K_min = 2, sweeps = 1)
    continuize(matrix(1:6, 3, 2), sweeps = 10)
    simulate_band(10, 5)
  })
})

test_that("every reason reaches R as the right condition", {
  codes <- tavik:::kReasons
  expect_identical(codes[1:5], c("done", "too small", "too big", "no mixture", "refused"))
  # Arguments the R checks would stop reach the native layer as "refused", not a crash.
  sim <- band_data(60, 6, 68)
  run <- .Call("tavik_graph_call", sim$x, c(3L, 2L, 3L, 1L, 0L), c(0.05, 0.05),
               c(TRUE, FALSE, FALSE, TRUE, TRUE), PACKAGE = "tavik")
  expect_identical(tavik:::reason_name(run$reason), "refused")
  run <- .Call("tavik_screen_call", rnorm(2), c(3L, 2L, 1L), c(TRUE, FALSE, TRUE),
               PACKAGE = "tavik")
  expect_identical(tavik:::reason_name(run$reason), "refused")
  run <- .Call("tavik_continuize_call", matrix(-1L, 2, 2), 10L, 0.5, FALSE, PACKAGE = "tavik")
  expect_identical(tavik:::reason_name(run$reason), "refused")

  conditions <- list(
    list("interrupted", "interrupt", NULL),
    list("allocation failure", "error", "ran out of memory"),
    list("out of memory", "error", "ran out of memory"),
    list("refused", "error", "refused its arguments"),
    list("internal error", "error", "internal error"))
  for (case in conditions) {
    got <- tryCatch(tavik:::stop_for_reason(case[[1]], "psi_learn"),
                    interrupt = function(e) list("interrupt", NULL),
                    error = function(e) list("error", conditionMessage(e)))
    expect_identical(got[[1]], case[[2]], info = case[[1]])
    if (!is.null(case[[3]])) expect_match(got[[2]], case[[3]], info = case[[1]])
  }
  expect_null(tavik:::stop_for_reason("done", "psi_learn"))
  # A far outlier would leave no usable mixture: it is refused before the fit, by name.
  set.seed(69)
  expect_error(fdr_screen(c(rnorm(100), -1e308), K_min = 2, sweeps = 2), "more than 50 spreads.*-1e\\+308")
})

test_that("a failed allocation in the native storage is an R error, and R goes on", {
  skip_on_os("windows")
  # AddressSanitizer reserves terabytes of shadow address space, which ulimit -v forbids.
  skip_if(nzchar(Sys.getenv("TAVIK_SANITIZED")), "address-space limits and the sanitizer runtime do not mix")
  # The in-memory storage at p = 9000 (36 bytes a pair and the covariance) and the held
  # normal scores at p = 20,000 (1.6 GB), each past a limit of 1.4 GB.
  cases <- list(c("memory", "9000", "TRUE"), c("hold", "20000", "FALSE"))
  for (case in cases) {
    out <- system2("bash", c("-c", shQuote(paste(
      "ulimit -v 1400000;",
      shQuote(file.path(R.home("bin"), "Rscript")), "--vanilla -e",
      shQuote(paste(
        sprintf("library(tavik); options(tavik.memory_limit = Inf, tavik.pair_storage = '%s'); set.seed(1);", case[1]),
        sprintf("x <- matrix(rnorm(20 * %s), 20, %s);", case[2], case[2]),
        sprintf("r <- tryCatch(psi_learn(x, max_neighbours = 2, K_min = 2, sweeps = 1, threads = 1, keep_psi = %s), error = function(e) conditionMessage(e));", case[3]),
        "cat('result:', r, '\\n'); cat('still running:', sum(1:10), '\\n')"))))),
      stdout = TRUE, stderr = TRUE,
      env = c("R_TESTS=", paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))))
    expect_true(any(grepl("result: .*ran out of memory|result: .*cannot allocate", out)),
                info = paste(c(case[1], out), collapse = "\n"))
    expect_true(any(grepl("still running: 55", out)), info = paste(out, collapse = "\n"))
  }
})

test_that("the memory estimate refuses a call that cannot fit, naming the estimate", {
  # p = 100,000 with its psi scores kept needs about 40 GB for them alone, in every storage
  # (60 GB in memory); the refusal comes before any pair is formed.
  x <- matrix(rnorm(6 * 1e5), 6, 1e5)
  expect_error(psi_learn(x, max_neighbours = 1, keep_psi = TRUE), "psi_learn at p = 100000 needs about [0-9.]+ GB of memory, but only")
  sim <- band_data(60, 12, 70)
  old <- options(tavik.memory_limit = 5000)
  on.exit(options(old))
  expect_error(psi_learn(sim$x), "needs about [0-9]+ kB of memory, but only 5 kB is available")
  expect_error(psi_scores(sim$x), "psi_scores at p = 12 needs about")
  expect_error(fdr_screen(rnorm(1e4)), "fdr_screen of 10000 scores needs about")
  # Counts up to 10,000 also warn of the chain's time before the memory check refuses.
  expect_error(suppressWarnings(continuize(matrix(1:1e4, 100))),
               "continuize of a 100 x 100 matrix needs about")
  options(tavik.memory_limit = NULL)
  expect_lt(tavik:::graph_memory(300, 20000, 10, TRUE), 12 * 2^30)
})

test_that("results and R's random stream are the same for 1, 2, 3 and 8 threads", {
  runs <- in_fresh_session(c(
    "set.seed(71); x <- simulate_band(100, 40)$x",
    "z <- c(rnorm(2000), rnorm(100, 4)); big <- c(rnorm(230000), rnorm(5000, 4))",
    "before <- .Call('tavik_threads_call', NULL, PACKAGE = 'tavik')",
    "run <- function(threads) {",
    "  set.seed(72)",
    "  out <- list(graph = psi_learn(x, K_min = 2, sweeps = 2, threads = threads)[c('edges', 'psi', 'fits')],",
    "              psi = psi_scores(x, K_min = 2, sweeps = 2, threads = threads),",
    "              fdr = fdr_screen(z, K_min = 2, sweeps = 2, threads = threads),",
    "              big = fdr_screen(big, K_min = 2, sweeps = 1, threads = threads),",
    "              series = { set.seed(73); closed <- fdr_screen(z, K_min = 2, sweeps = 2, threads = threads)",
    "                         set.seed(73)",
    "                         list(closed = closed, exact = fdr_screen(z, K_min = 2, sweeps = 2, exact = TRUE, threads = threads)) },",
    "              after = runif(1))",
    "  out$restored <- identical(.Call('tavik_threads_call', NULL, PACKAGE = 'tavik'), before)",
    "  out",
    "}",
    "result <- lapply(list(1, 2, 3, 8), run)",
    "options(tavik.threads = 3)",
    "result[[5]] <- run(NULL)"))
  for (r in seq_along(runs)) {
    expect_true(runs[[r]]$restored)
    expect_identical(runs[[r]], runs[[1]], info = r)
  }
  # The closed form of the fit's series gives the fit of the term-by-term series to within
  # last bits (the graphs also differ by the tie rules: test-column-order.R, and
  # bench/closed_form.R for how far).
  closed <- runs[[1]]$series$closed
  exact <- runs[[1]]$series$exact
  expect_equal(attr(closed, "fit")[, 2:5], attr(exact, "fit")[, 2:5], tolerance = 1e-12)
  expect_equal(closed$qvalue, exact$qvalue, tolerance = 1e-10)
  sim <- band_data(20, 5, 1)
  expect_error(psi_learn(sim$x, threads = 0), "`threads` must be a whole number at least 1")
  expect_error(fdr_screen(rnorm(10), threads = 1.5), "`threads` must be a whole number")
})

# The upper tail of a generalized-normal component, from its definition with pgamma.
gnormal_upper <- function(x, mean, scale, shape) {
  g <- stats::pgamma((abs(x - mean) / scale)^shape, 1 / shape)
  ifelse(x >= mean, 0.5 - g / 2, 0.5 + g / 2)
}

# The fdr of every score under a fitted mixture (its null components' tail, or the
# central empirical null's normal tail when the fit used one), and its running minimum
# in rank order.
fdr_from_fit <- function(x, fit) {
  null <- fit[fit$null, ][order(fit$mean[fit$null]), ]
  en <- attr(fit, "empirical_null")
  s0 <- if (!is.null(en)) stats::pnorm(x, en[["mean"]], en[["sd"]], lower.tail = FALSE) else
    Reduce(`+`, lapply(seq_len(nrow(null)), function(c)
      null$weight[c] * gnormal_upper(x, null$mean[c], null$scale[c], null$shape[c])))
  N <- length(x)
  rank <- order(x)
  fdr <- numeric(N)
  fdr[rank] <- pmin(1, N * s0[rank] / (N - seq_len(N) + 1))
  q <- numeric(N)
  q[rank] <- cummin(fdr[rank])
  list(fdr = fdr, q = q)
}

test_that("more than 200,000 scores: a subsample is fitted and applied to every score", {
  set.seed(73)
  z <- c(rnorm(240000), rnorm(10000, mean = 4.5))
  screened <- fdr_screen(z, K_min = 2, sweeps = 1)
  fit <- attr(screened, "fit")
  expect_identical(attr(fit, "rows"), 83334L)  # one per block of ceiling(250000 / 1e5) = 3
  want <- fdr_from_fit(z, fit)
  # The library's incomplete gamma function carries about 1e-7 of relative error.
  expect_equal(screened$fdr, want$fdr, tolerance = 1e-6)
  expect_equal(screened$qvalue, want$q, tolerance = 1e-6)
  expect_gt(sum(screened$qvalue[240001:250000] < 0.05), 5000)
  expect_lt(mean(screened$qvalue[1:240000] < 0.05), 0.005)
  # When the null-only fit wins, every score is null there too, as below 200,000.
  set.seed(76)
  noise <- fdr_screen(rnorm(230000), sweeps = 1)
  expect_identical(nrow(attr(noise, "fit")), 1L)
  expect_true(all(noise$qvalue == 1 & noise$fdr == 1))
})

test_that("the graph's q-values apply the psi-stage mixture to every pair", {
  # p = 450: 101025 pairs, so both stages screen a subsample of every second rank.
  for (p in c(40, 450)) {
    set.seed(74)
    sim <- simulate_band(150, p)
    graph <- psi_learn(sim$x, max_neighbours = 3, K_min = 2, sweeps = 1)
    fit <- graph$fits$psi
    expect_identical(attr(fit, "rows"), if (p == 450) 50513L else as.integer(pair_count(p)))
    normal <- stats::qnorm(2 * stats::pnorm(-abs(graph$psi)), lower.tail = FALSE)
    want <- fdr_from_fit(normal, fit)
    k <- (graph$edges$i - 1) * p - graph$edges$i * (graph$edges$i - 1) / 2 +
      (graph$edges$j - graph$edges$i)
    expect_gt(length(k), p)
    expect_equal(graph$edges$qvalue, want$q[k], tolerance = 1e-6, info = p)
  }
})

test_that("p-values are screened as their normal scores, 0 and 1 included", {
  set.seed(75)
  z <- c(rnorm(900), rnorm(100, mean = 4))
  p <- stats::pnorm(z, lower.tail = FALSE)
  p[c(1, 2)] <- c(0, 1)
  # The fit path as specified (exact = TRUE): no centring, no p-values set aside.
  set.seed(1)
  from_p <- fdr_screen(p, p_values = TRUE, K_min = 2, sweeps = 2, exact = TRUE)
  scores <- stats::qnorm(p, lower.tail = FALSE)
  scores[1] <- stats::qnorm(4.9406564584124654e-324, lower.tail = FALSE)
  scores[2] <- -8.2095361516013856
  set.seed(1)
  from_scores <- fdr_screen(scores, K_min = 2, sweeps = 2, exact = TRUE)
  expect_identical(from_p$score, scores)
  expect_identical(from_p$qvalue, from_scores$qvalue)
  expect_identical(from_p$p_value, p)
  expect_lt(from_p$qvalue[1], from_p$qvalue[2])
  expect_error(fdr_screen(c(0.1, 0.5, 1.2), p_values = TRUE), "must lie in \\[0, 1\\]")
})

test_that("simulate_band's banded factor gives the dense construction's data and a sparse truth", {
  for (weights in list(c(0.5, 0.25), 0.4, c(0.3, 0, 0.2))) {
    set.seed(78)
    sim <- simulate_band(20, 9, weights)
    omega <- diag(9)
    for (k in seq_along(weights)) {
      band <- cbind(seq_len(9 - k), seq_len(9 - k) + k)
      omega[band] <- omega[band[, 2:1]] <- weights[k]
    }
    set.seed(78)
    dense <- t(backsolve(chol(omega), matrix(rnorm(20 * 9), 9, 20)))
    expect_equal(unname(sim$x), dense, tolerance = 1e-12)
    expect_s4_class(sim$truth, "symmetricMatrix")
    expect_identical(unname(as.matrix(sim$truth)) == 1, omega != 0 & row(omega) != col(omega))
    expect_equal(unname(as.matrix(sim$precision)), omega)
  }
  expect_error(simulate_band(10, 5, weights = c(0.9, 0.9)), "positive definite")
  # A size whose dense precision alone would take 20 GB.
  big <- simulate_band(2, 50000)
  expect_identical(dim(big$x), c(2L, 50000L))
  expect_identical(as.integer(Matrix::nnzero(big$truth)), 2L * (49999L + 49998L))
})

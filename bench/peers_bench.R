# psi_learn side by side with its peers, on the same AR(2)-band data in one R process:
#   shrinkage partial correlations (corpcor) screened by fdrtool at q <= 0.05, and
#   huge's neighbourhood-selection path (best F1 on the path, chosen with the truth);
#   psi_learn against crossprod(scale(x)) at p = 5000;
#   psi_learn's thread scaling at p = 1500 and 2000, with the bound its serial fits set;
#   the closed-form digamma series (the default) against the term-by-term series.
# Times are elapsed seconds: psi_learn's and crossprod's the median of
# TAVIK_BENCH_REPS runs (default 3), the peers' one run; the ratios are what to read,
# since the machine may be shared. Set TAVIK_BENCH_QUICK=1 for smaller sizes.
library(tavik)

quick <- nzchar(Sys.getenv("TAVIK_BENCH_QUICK"))
have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
cores <- .Call("tavik_available_cores_call", PACKAGE = "tavik")

# The band truth as pair keys (i - 1) * p + j with i < j.
band_keys <- function(p, width = 2) {
  i <- unlist(lapply(seq_len(width), function(k) seq_len(p - k)))
  j <- i + rep(seq_len(width), times = p - seq_len(width))
  (i - 1) * p + j
}

found_keys <- function(g, p) {
  if (!is.null(g$edges)) return((g$edges$i - 1) * p + g$edges$j)
  a <- as.matrix(g)
  w <- which(a != 0 & upper.tri(a), arr.ind = TRUE)
  (w[, 1] - 1) * p + w[, 2]
}

f1 <- function(found, truth) {
  tp <- sum(found %in% truth)
  if (length(found) == 0) return(0)
  2 * tp / (length(found) + length(truth))
}

timed <- function(expr) {
  t <- system.time(value <- force(expr))[["elapsed"]]
  list(value = value, time = t)
}

reps <- max(1L, as.integer(Sys.getenv("TAVIK_BENCH_REPS", if (quick) "1" else "3")))

# The median time of `reps` runs of psi_learn from the same seed (the same graph each
# time), with the value of the last.
timed_runs <- function(seed, ...) {
  times <- numeric(reps)
  for (r in seq_len(reps)) {
    set.seed(seed)
    run <- timed(psi_learn(...))
    times[r] <- run$time
  }
  list(value = run$value, time = stats::median(times))
}

shrinkage_keys <- function(x) {
  pc <- corpcor::pcor.shrink(x, verbose = FALSE)
  r <- pc[upper.tri(pc)]
  q <- fdrtool::fdrtool(r, statistic = "correlation", plot = FALSE, verbose = FALSE)$qval
  w <- which(upper.tri(pc), arr.ind = TRUE)[q <= 0.05, , drop = FALSE]
  (w[, 1] - 1) * ncol(x) + w[, 2]
}

huge_best <- function(x, truth) {
  p <- ncol(x)
  path <- huge::huge(x, method = "mb", nlambda = 10, verbose = FALSE)$path
  max(vapply(path, function(a) {
    w <- Matrix::which(a != 0 & upper.tri(a), arr.ind = TRUE)
    f1((w[, 1] - 1) * p + w[, 2], truth)
  }, numeric(1)))
}

cat(sprintf("psi_learn and its peers on AR(2)-band data (%d cores; psi_learn threads = all unless stated)\n",
            cores))
sizes <- if (quick) list(c(500, 200)) else list(c(1000, 200), c(2000, 300))
rows <- list()
for (size in sizes) {
  p <- size[1]
  n <- size[2]
  set.seed(1)
  x <- simulate_band(n, p)$x
  truth <- band_keys(p)
  ours <- timed_runs(2, x, progress = FALSE)
  ours_f1 <- f1(found_keys(ours$value, p), truth)
  one <- timed_runs(2, x, threads = 1, progress = FALSE)
  row <- data.frame(p = p, n = n, psi_learn = ours$time, psi_learn_1thread = one$time,
                    F1 = ours_f1)
  if (have("corpcor") && have("fdrtool")) {
    shrink <- timed(shrinkage_keys(x))
    row$shrinkage <- shrink$time
    row$shrinkage_F1 <- f1(shrink$value, truth)
    row$ratio_to_shrinkage <- ours$time / shrink$time
  }
  if (have("huge")) {
    hg <- timed(huge_best(x, truth))
    row$huge_mb <- hg$time
    row$huge_best_F1 <- hg$value
    row$ratio_to_huge <- ours$time / hg$time
  }
  rows[[length(rows) + 1]] <- row
}
print(do.call(rbind, rows), digits = 3, row.names = FALSE)

cat("\npsi_learn against crossprod(scale(x)), the cost of one dense correlation matrix\n")
big <- if (quick) c(2000, 300) else c(5000, 300)
set.seed(3)
sim <- simulate_band(big[2], big[1])
truth <- band_keys(big[1])
cp <- timed(crossprod(scale(sim$x)))
rm(cp)
cp_time <- stats::median(vapply(seq_len(reps), function(r)
  system.time(crossprod(scale(sim$x)))[["elapsed"]], numeric(1)))
ours <- timed_runs(4, sim$x, progress = FALSE)
cat(sprintf("  p = %d, n = %d: psi_learn %.2f s (F1 %.3f), crossprod(scale(x)) %.2f s, ratio %.2f\n",
            big[1], big[2], ours$time, f1(found_keys(ours$value, big[1]), truth), cp_time,
            ours$time / cp_time))
rm(ours)

cat("\nThread scaling of psi_learn (same seed, identical graphs are checked)\n")
counts <- unique(pmin(c(1, 2, 4, 8, cores), cores))
for (p in if (quick) 800 else c(1500, 2000)) {
  set.seed(5)
  x <- simulate_band(300, p)$x
  base <- NULL
  scaling <- list()
  for (t in counts) {
    r <- timed_runs(6, x, threads = t, progress = FALSE)
    keys <- sort(found_keys(r$value, p))
    if (is.null(base)) base <- list(time = r$time, keys = keys)
    scaling[[length(scaling) + 1]] <- data.frame(p = p, threads = t, seconds = r$time,
                                                 speedup = base$time / r$time,
                                                 same_graph = identical(keys, base$keys))
  }
  print(do.call(rbind, scaling), digits = 3, row.names = FALSE)
  # Each stage ends in the mixture fits of its subsample; they run concurrently, one fit
  # a thread, so the K = K_max fit is a serial part that no thread count shortens. Timed
  # alone on a subsample's worth of scores, twice it bounds the all-core time from below
  # (the quickest of five runs, so that a slow run on a shared machine cannot lower it).
  pairs <- p * (p - 1) / 2
  rows_fitted <- ceiling(pairs / ceiling(pairs / 100000))
  set.seed(7)
  s <- c(rnorm(rows_fitted - rows_fitted %/% 50), rnorm(rows_fitted %/% 50, 3))
  fit_time <- min(vapply(seq_len(5), function(r) {
    set.seed(8)
    system.time(fdr_screen(s, threads = cores, progress = FALSE))[["elapsed"]]
  }, numeric(1)))
  cat(sprintf(paste0("  p = %d: one stage's fits on %d scores take %.2f s on all cores, so the ",
                     "all-core speed-up is at most %.2f (1 thread %.2f s / (2 x %.2f s))\n"),
              p, rows_fitted, fit_time, base$time / (2 * fit_time), base$time, fit_time))
}

# exact = TRUE also keeps the .C entries' index-order tie rules; on the columns put in
# the order of the default's tie ranks those rules make the default's choices, so what is
# compared is the series alone (bench/closed_form.R has the whole difference).
cat("\nClosed-form digamma series (default) against the term-by-term series (exact = TRUE),",
    "columns in tie-rank order\n")
named <- function(g) {
  e <- g$edges
  q <- e$qvalue
  names(q) <- paste(pmin(e$from, e$to), pmax(e$from, e$to))
  q[order(names(q))]
}
p <- if (quick) 300 else 1000
cmp <- list()
for (seed in 1:(if (quick) 2 else 6)) {
  set.seed(100 + seed)
  x <- simulate_band(200, p)$x
  set.seed(seed)
  closed <- timed(psi_learn(x, progress = FALSE))
  o <- order(tavik:::native_column_ranks(
    tavik:::graph_settings(x, 0.05, NULL, 3, 1, NULL, TRUE, "psi_learn")$x))
  set.seed(seed)
  exact <- timed(psi_learn(x[, o], exact = TRUE, progress = FALSE))
  qa <- named(closed$value)
  qb <- named(exact$value)
  a <- names(qa)
  b <- names(qb)
  psi_exact <- psi_matrix(exact$value)[colnames(x), colnames(x)]
  psi_closed <- psi_matrix(closed$value)
  cmp[[seed]] <- data.frame(seed = seed, closed_s = closed$time, exact_s = exact$time,
                            edges_closed = length(a), edges_exact = length(b),
                            edges_differing = length(setdiff(a, b)) + length(setdiff(b, a)),
                            max_psi_diff = max(abs(psi_closed - psi_exact), na.rm = TRUE),
                            max_q_diff = if (length(a) == length(b) && all(a == b))
                                           max(abs(qa - qb), 0) else NA)
}
print(do.call(rbind, cmp), digits = 3, row.names = FALSE)

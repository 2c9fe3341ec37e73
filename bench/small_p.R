# Small p: below how many screened pairs the graph stages should take the theoretical null
# N(0, 1) of the normal scores instead of a mixture fit, and the targets of that path.
# Part A compares, on band data (simulate_band) and independent data, the mixture fit
# (the bound at 0) with the theoretical null (the bound above the pairs) at p = 5 to 64
# (10 to 2016 pairs), with the neighbourhoods cut at alpha1 and without the signal
# criterion as further variants: mean F1, false share and recall over the seeds, and the
# runs with an edge on independent data. Part B checks the targets with the package's
# default bound: simulate_band(n = 10000, p = 5, 6, 8) finds every true edge; n = 100, p = 10 over 20
# seeds: recall >= 0.7, false share <= 0.1; independent data at p = 5 to 20 and n = 50 to
# 10,000: at most 1 run in 20 with an edge. Figures only; it never fails a build.
# TAVIK_BENCH_QUICK=1 runs 5 seeds.
local({
  here <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(here)) dirname(here[1]) else "bench", "calibration_helpers.R"))
})
options(width = 160)
quick <- bench_quick()
seeds <- if (quick) 5 else 20

# The graph's edges (pair numbers) with the theoretical null taken below `bound` pairs;
# an empty set where a stage found nothing or nearly everything.
# cut_at_alpha1: the neighbourhoods cut at alpha1 under the theoretical null too, in place
# of every variable's max_neighbours strongest correlations. criterion: the psi stage of
# the theoretical null keeps its edges only where the signal criterion prefers a signal
# (as psi_learn does); FALSE shows the q-value cut alone.
edges_with_bound <- function(x, bound, cut_at_alpha1 = FALSE, criterion = TRUE) {
  old <- tavik:::set_threads(1L)
  on.exit(tavik:::set_threads(old))
  s <- tavik:::graph_settings(x, 0.05, NULL, 3, 1, NULL, TRUE, "psi_learn", TRUE, FALSE)
  s$theoretical_below <- as.integer(bound)
  s$neighbour_alpha <- if (cut_at_alpha1) 0.05 else tavik:::neighbour_threshold(0.05, ncol(x), bound)
  run <- tavik:::run_graph(s, 0.05, FALSE, FALSE, FALSE, TRUE)
  if (tavik:::reason_name(run$reason) != "done") return(integer())
  if (criterion && identical(as.integer(run$psi$fit$k), 0L)) {
    crit <- tavik:::signal_criteria(tavik:::normal_scores_of_psi(run$psi_scores))
    if (!(crit[["signal"]] < crit[["null"]])) return(integer())
  }
  p <- ncol(x)
  (run$edge_i - 1) * p - run$edge_i * (run$edge_i - 1) / 2 + (run$edge_j - run$edge_i)
}
true_pairs <- function(truth) {
  a <- as.matrix(truth)
  p <- nrow(a)
  i <- row(a)[upper.tri(a)]
  j <- col(a)[upper.tri(a)]
  keep <- a[upper.tri(a)] != 0
  (i[keep] - 1) * p - i[keep] * (i[keep] - 1) / 2 + (j[keep] - i[keep])
}
measure <- function(found, truth) {
  tp <- length(intersect(found, truth))
  c(edges = length(found), tp = tp, true = length(truth))
}
summarise_runs <- function(m) {
  tp <- m["tp", ]; e <- m["edges", ]; t <- m["true", ]
  precision <- ifelse(e > 0, tp / e, NA)
  recall <- tp / t
  f1 <- ifelse(tp > 0, 2 * precision * recall / (precision + recall), 0)
  c(F1 = mean(f1), recall = sum(tp) / sum(t), false_share = 1 - sum(tp) / max(1, sum(e)),
    empty = sum(e == 0))
}

cat("Part A: mixture fit (bound 0) against the theoretical null, band data (F1, recall, false share over",
    seeds, "seeds) and independent data (runs with an edge)\n")
grid <- expand.grid(p = c(5, 8, 10, 15, 20, 25, 28, 30, 45, 64), n = c(100, 1000),
                    stringsAsFactors = FALSE)
rows <- run_parallel(seq_len(nrow(grid)), function(g) {
  p <- grid$p[g]; n <- grid$n[g]
  out <- NULL
  for (path in c("mixture", "theoretical, cut at alpha1", "theoretical, no criterion",
                 "theoretical")) {
    bound <- if (path == "mixture") 0 else choose(p, 2) + 1
    cut <- path == "theoretical, cut at alpha1"
    criterion <- path != "theoretical, no criterion"
    band <- sapply(seq_len(seeds), function(s) {
      set.seed(s)
      sim <- simulate_band(n = n, p = p)
      measure(edges_with_bound(sim$x, bound, cut, criterion), true_pairs(sim$truth))
    })
    null_runs <- sum(sapply(seq_len(seeds), function(s) {
      set.seed(1000 + s)
      length(edges_with_bound(matrix(stats::rnorm(n * p), n, p), bound, cut, criterion)) > 0
    }))
    out <- rbind(out, data.frame(p = p, pairs = choose(p, 2), n = n, null = path,
                                 t(round(summarise_runs(band), 3)),
                                 independent_with_edge = null_runs))
  }
  out
})
print(do.call(rbind, rows), row.names = FALSE)

cat("\nPart B: targets at the default bound of", tavik:::kTheoreticalNullBelow, "pairs\n")
for (p in c(5, 6, 8)) {
  set.seed(1)
  sim <- simulate_band(n = 10000, p = p)
  m <- measure(edges_with_bound(sim$x, tavik:::kTheoreticalNullBelow), true_pairs(sim$truth))
  cat(sprintf("  simulate_band(n = 10000, p = %d), seed 1: %d of %d true edges found, %d false (target: all found)\n",
              p, m["tp"], m["true"], m["edges"] - m["tp"]))
}
band <- sapply(seq_len(20), function(s) {
  set.seed(s)
  sim <- simulate_band(n = 100, p = 10)
  measure(edges_with_bound(sim$x, tavik:::kTheoreticalNullBelow), true_pairs(sim$truth))
})
r <- summarise_runs(band)
cat(sprintf("  n = 100, p = 10, 20 seeds: recall %.3f (target >= 0.7), false share %.3f (target <= 0.1)\n",
            r["recall"], r["false_share"]))
cat("  independent data, runs with an edge out of 20 (target <= 1 in each):\n")
null_grid <- expand.grid(p = c(5, 10, 20), n = c(50, 200, 1000, 10000))
counts <- unlist(run_parallel(seq_len(nrow(null_grid)), function(g) {
  p <- null_grid$p[g]; n <- null_grid$n[g]
  sum(sapply(seq_len(20), function(s) {
    set.seed(2000 + s)
    length(edges_with_bound(matrix(stats::rnorm(n * p), n, p), tavik:::kTheoreticalNullBelow)) > 0
  }))
}))
print(cbind(null_grid, runs_with_edge = counts), row.names = FALSE)
cat(sprintf("  all %d runs: %d with an edge (%.3f)\n", 20 * nrow(null_grid), sum(counts),
            sum(counts) / (20 * nrow(null_grid))))

# The mixture's null (empirical_null = FALSE) against the central empirical null on
# large samples: band data (simulate_band, weights 0.5 and 0.25) at p = 30 and n from
# 1000 to 10000, seeds 1 to 3; edges found and false edges (not in the true graph).
# Figures only; it never fails a build. TAVIK_BENCH_QUICK=1: one seed, n = 10000 only.
library(tavik)
quick <- identical(Sys.getenv("TAVIK_BENCH_QUICK"), "1")
sizes <- if (quick) 10000 else c(1000, 3000, 10000)
seeds <- if (quick) 1 else 1:3
rows <- list()
for (n in sizes) {
  for (seed in seeds) {
    set.seed(seed)
    sim <- simulate_band(n, 30)
    truth <- as.matrix(sim$truth)
    for (empirical in c(TRUE, FALSE)) {
      set.seed(100 + seed)
      g <- psi_learn(sim$x, empirical_null = empirical, progress = FALSE)
      true_edge <- truth[cbind(g$edges$i, g$edges$j)] == 1
      rows[[length(rows) + 1]] <- data.frame(n = n, seed = seed, empirical_null = empirical,
                                             edges = nrow(g$edges), false_edges = sum(!true_edge),
                                             true_graph = sum(truth) / 2)
    }
  }
}
print(do.call(rbind, rows), row.names = FALSE)

# Accuracy and time of psi_learn() on simulated AR(2)-band data over the fit settings
# whose defaults it documents (max_neighbours, K_max, sweeps), and the time at the
# defaults for p = 500, n = 200. Figures only; it never fails a build.
library(tavik)

accuracy <- function(graph, truth) {
  upper <- upper.tri(truth)
  found <- as.matrix(graph)[upper] == 1L
  real <- as.matrix(truth)[upper] == 1
  c(edges = sum(found), precision = sum(found & real) / max(1, sum(found)),
    recall = sum(found & real) / sum(real))
}

trial <- function(n, p, seed, ...) {
  set.seed(seed)
  sim <- simulate_band(n, p)
  time <- system.time(graph <- suppressMessages(psi_learn(sim$x, ...)))[["elapsed"]]
  c(accuracy(graph, sim$truth), seconds = time)
}

settings <- rbind(
  data.frame(max_neighbours = 10, K_max = c(2, 3, 4), sweeps = 3),
  data.frame(max_neighbours = 10, K_max = 3, sweeps = c(1, 10)),
  data.frame(max_neighbours = c(2, 5, 20), K_max = 3, sweeps = 3))
cat("psi_learn on AR(2) band data, n = 100, p = 200, 397 true edges, seed 1\n")
rows <- lapply(seq_len(nrow(settings)), function(k) {
  s <- settings[k, ]
  trial(100, 200, 1, max_neighbours = s$max_neighbours, K_max = s$K_max, sweeps = s$sweeps)
})
print(cbind(settings, round(do.call(rbind, rows), 3)), row.names = FALSE)

cat("\nFew pairs (n = 100, p = 30): sweeps for 1300, 20000 and 50000 steps of the fit, seeds 1 to 4\n")
for (sweeps in c(3, 46, 115)) {
  rows <- sapply(1:4, function(seed) trial(100, 30, seed, sweeps = sweeps))
  cat(sprintf("sweeps %3d: precision %.3f, recall %.3f, %.2f s per run\n", sweeps,
              mean(rows["precision", ]), mean(rows["recall", ]), mean(rows["seconds", ])))
}

cat("\npsi_learn at its defaults, n = 100, p = 200\n")
print(round(trial(100, 200, 1), 3))
cat("\npsi_learn at its defaults, n = 200, p = 500\n")
print(round(trial(200, 500, 1), 3))

# Time of the graph-data checks of psi_learn() before its native call: standardising the
# columns and finding copies and near-copies (|r| > 0.999), at n = 300 and growing p,
# against computing every correlation (crossprod) where that is affordable.
library(tavik)
n <- 300
for (p in c(1000, 5000, 20000)) {
  set.seed(p)
  x <- matrix(rnorm(n * p), n)
  x[, 2] <- 3 * x[, 1] - 2
  standardise <- system.time(z <- tavik:::standardise_columns(x))[["elapsed"]]
  screen <- system.time(pairs <- tavik:::near_copy_pairs(z, 0.999, screen = TRUE))[["elapsed"]]
  u <- z / sqrt(n - 1)
  candidates <- length(tavik:::grid_candidates(u, 0.999, 12L)$i)
  full <- if (p <= 5000) system.time(tavik:::near_copy_pairs(z, 0.999, screen = FALSE))[["elapsed"]] else NA
  cat(sprintf("n = %d, p = %5d: standardise %.2f s, screen %.2f s (%d candidates, %d pairs found), every correlation %s\n",
              n, p, standardise, screen, candidates, nrow(pairs),
              if (is.na(full)) "not run" else sprintf("%.2f s", full)))
}

# Time of the graph-data checks of psi_learn() before its native call: standardising the
# columns and finding copies and near-copies (|r| > 0.999), at n = 300 and growing p,
# against computing every correlation (crossprod) where that is affordable. The
# candidate screen runs on one thread and on every core (the same candidates); "checks"
# is the whole of check_graph_data, as psi_learn runs it. Elapsed seconds, the median
# of three runs.
library(tavik)
n <- 300
cores <- .Call("tavik_available_cores_call", PACKAGE = "tavik")
median_time <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  stats::median(vapply(1:3, function(r) system.time(eval(expr, env))[["elapsed"]], 0))
}
for (p in c(1500, 5000, 20000)) {
  set.seed(p)
  x <- matrix(rnorm(n * p), n)
  x[, 2] <- x[, 1] + rnorm(n, sd = 0.01)
  standardise <- median_time(z <- tavik:::standardise_columns(x))
  u <- z / sqrt(n - 1)
  one <- median_time(c1 <- tavik:::grid_candidates(u, 0.999, 12L, 1L))
  all <- median_time(ca <- tavik:::grid_candidates(u, 0.999, 12L, cores))
  stopifnot(identical(c1, ca))
  pairs <- suppressWarnings(tavik:::near_copy_pairs(z, 0.999, screen = TRUE, threads = cores))
  checks1 <- median_time(suppressWarnings(tavik:::check_graph_data(x, 10L, 1L)))
  checks <- median_time(suppressWarnings(tavik:::check_graph_data(x, 10L, cores)))
  full <- if (p <= 5000) median_time(tavik:::near_copy_pairs(z, 0.999, screen = FALSE)) else NA
  cat(sprintf("n = %d, p = %5d: standardise %.3f s, candidate screen %.3f s (1 thread) %.3f s (%d threads), %d candidates, %d pairs found; checks %.3f s (1 thread) %.3f s (%d threads); every correlation %s\n",
              n, p, standardise, one, all, cores, length(c1$i), nrow(pairs), checks1, checks,
              cores, if (is.na(full)) "not run" else sprintf("%.2f s", full)))
}

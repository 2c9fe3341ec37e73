# Common factors: from which share of variance of the leading component a factor
# dominates the graph, so that psi_learn and psi_scores say so and point to
# remove_factors(). The share is the package's estimate (a few block power iterations on
# the standardised data, tavik:::leading_share) next to the exact one (eigen of the
# correlation matrix). Part A: band data (n = 300, p = 300) with a common factor of
# growing weight, x = sqrt(1 - w) band + sqrt(w) f: share, F1 of the graph against the
# band, and F1 once remove_factors(k = 1) took the factor out. Part B: real data, huge's
# stock returns after nonparanormal() and the ALL expression set (128 arrays, the 1000
# most variable probes), each as given and less its leading component(s): share, edges,
# edges with the factor removed; for the stocks the share of edges within a sector, for
# ALL how closely the leading component follows the B/T lineage. Part C: the notice on
# data without a dominating factor (independent and band data at small and large p).
# Figures only; it never fails a build. TAVIK_BENCH_QUICK=1: fewer weights, 1 seed.
local({
  here <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(here)) dirname(here[1]) else "bench", "calibration_helpers.R"))
})
options(width = 160)
quick <- bench_quick()

exact_share <- function(x) {
  values <- eigen(stats::cor(x), symmetric = TRUE, only.values = TRUE)$values
  values[1] / sum(values)
}
estimated_share <- function(x) tavik:::leading_share(scale(x))[1]
edge_set <- function(g) {
  e <- g$edges
  if (nrow(e) == 0) character() else paste(e$i, e$j)
}
f1_of <- function(g, truth) {
  a <- as.matrix(truth)
  t <- which(a[upper.tri(a)] != 0)
  e <- which(as.matrix(g$adjacency)[upper.tri(a)] != 0)
  tp <- length(intersect(t, e))
  if (tp == 0) 0 else 2 * tp / (length(t) + length(e))
}

cat(sprintf("The notice: leading share at least %.2f and its eigenvalue at least %g times the Marchenko-Pastur edge\n",
            tavik:::kFactorShare, tavik:::kFactorOverNoise))
cat("Part A: band data n = 300, p = 300 with a common factor of weight w\n")
weights <- if (quick) c(0, 0.1, 0.3) else c(0, 0.02, 0.05, 0.1, 0.15, 0.2, 0.3, 0.4)
seeds <- if (quick) 1 else 3
rows <- run_parallel(seq_along(weights), function(k) {
  w <- weights[k]
  out <- sapply(seq_len(seeds), function(s) {
    set.seed(s)
    sim <- simulate_band(n = 300, p = 300)
    x <- sqrt(1 - w) * scale(sim$x) + sqrt(w) * stats::rnorm(300)
    set.seed(s)
    g <- learn(x)
    set.seed(s)
    g0 <- learn(remove_factors(x, k = 1))
    c(exact = exact_share(x), estimated = estimated_share(x), edges = nrow(g$edges),
      F1 = f1_of(g, sim$truth), F1_removed = f1_of(g0, sim$truth),
      notice = tavik:::factor_dominates(g$factor_share, 300, 300))
  })
  data.frame(w = w, t(round(rowMeans(out), 3)))
})
print(do.call(rbind, rows), row.names = FALSE)

cat("\nPart B: real data\n")
stock_sets <- function() {
  r <- load_stock_returns()
  if (is.null(r)) return(list())
  env <- new.env()
  utils::data("stockdata", package = "huge", envir = env)
  sector <- env$stockdata$info[, 2]
  z <- nonparanormal(r)
  list(list(name = "stocks", x = z, group = sector),
       list(name = "stocks - 1 factor", x = remove_factors(z, k = 1), group = sector))
}
all_sets <- function() {
  x <- load_all_expression()
  if (is.null(x)) return(list())
  env <- new.env()
  utils::data("ALL", package = "ALL", envir = env)
  lineage <- substr(as.character(env$ALL$BT), 1, 1)
  list(list(name = "ALL", x = x, lineage = lineage),
       list(name = "ALL - 1 factor", x = remove_factors(x, k = 1), lineage = lineage),
       list(name = "ALL - 3 factors", x = remove_factors(x, k = 3), lineage = lineage),
       list(name = "ALL, B lineage only", x = scale(x[lineage == "B", ]), lineage = NULL))
}
sets <- c(stock_sets(), all_sets())
real <- lapply(sets, function(d) {
  set.seed(1)
  g <- learn(d$x)
  set.seed(1)
  g0 <- learn(remove_factors(d$x, k = 1))
  within <- if (!is.null(d$group) && nrow(g$edges) > 0)
    mean(d$group[g$edges$i] == d$group[g$edges$j]) else NA
  within0 <- if (!is.null(d$group) && nrow(g0$edges) > 0)
    mean(d$group[g0$edges$i] == d$group[g0$edges$j]) else NA
  # How closely the leading component follows the B/T lineage (|correlation|).
  tie <- if (!is.null(d$lineage)) {
    pc <- stats::prcomp(d$x, rank. = 1)$x[, 1]
    abs(stats::cor(pc, d$lineage == "B"))
  } else NA
  a <- edge_set(g); b <- edge_set(g0)
  data.frame(data = d$name, n = nrow(d$x), p = ncol(d$x),
             share = round(estimated_share(d$x), 3), exact = round(exact_share(d$x), 3),
             edges = nrow(g$edges), edges_factor_removed = nrow(g0$edges),
             jaccard = round(length(intersect(a, b)) / max(1, length(union(a, b))), 3),
             within_group = round(within, 3), within_group_removed = round(within0, 3),
             lineage_tie = round(tie, 3),
             notice = tavik:::factor_dominates(g$factor_share, nrow(d$x), ncol(d$x)))
})
print(do.call(rbind, real), row.names = FALSE)

cat("\nPart C: the notice on data without a common factor (runs with the notice, 10 seeds; target 0)\n")
grid <- expand.grid(kind = c("independent", "band"), p = c(5, 10, 30, 300), n = c(50, 1000),
                    stringsAsFactors = FALSE)
notices <- run_parallel(seq_len(nrow(grid)), function(k) {
  g <- grid[k, ]
  shares <- sapply(seq_len(10), function(s) {
    set.seed(s)
    x <- if (g$kind == "band") simulate_band(n = g$n, p = g$p)$x else
      matrix(stats::rnorm(g$n * g$p), g$n, g$p)
    share <- tavik:::leading_share(scale(x))
    c(share[1], tavik:::factor_dominates(share, g$n, g$p))
  })
  data.frame(g, mean_share = round(mean(shares[1, ]), 3), with_notice = sum(shares[2, ]))
})
print(do.call(rbind, notices), row.names = FALSE)

cat("\nCost of the estimate (seconds) at n = 300\n")
for (p in c(1000, 10000)) {
  x <- matrix(stats::rnorm(300 * p), 300, p)
  z <- scale(x)
  cat(sprintf("  p = %5d: %.2f s\n", p, system.time(tavik:::leading_share(z))[["elapsed"]]))
}

# Column order: psi_learn on real data in its own column order, reversed and under three
# random permutations, from the same seed. Edge sets are compared by node names (Jaccard
# against the original order), psi scores by node pair to the bit. Default rules (tie
# ranks of the columns) against exact = TRUE (index order, as the .C entries).
# Data: huge's stockdata (nonparanormal(), remove_factors(k = 1); 452 stocks) and ALL
# (128 arrays, the 1000 most variable probes, standardised), and sign data built with
# many tied scores and neighbourhood sizes. Figures only; it never fails a build.
# TAVIK_BENCH_QUICK=1: one permutation besides the reversal.
local({
  here <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(here)) dirname(here[1]) else "bench", "calibration_helpers.R"))
})
options(width = 160)
quick <- bench_quick()

# Columns of signs copied from four patterns with a few rows flipped: few distinct
# correlations, so scores and neighbourhood sizes tie often.
sign_data <- function(n, p, seed) {
  set.seed(seed)
  z <- matrix(sample(c(-1, 1), n * 4, TRUE), n, 4)
  x <- vapply(seq_len(p), function(j) {
    v <- z[, j %% 4 + 1]
    flip <- sample(n, 2 + j %% 3)
    v[flip] <- -v[flip]
    v
  }, numeric(n))
  colnames(x) <- sprintf("v%03d", seq_len(p))
  x
}

datasets <- list(
  stocks = function() {
    r <- load_stock_returns()
    if (is.null(r)) NULL else remove_factors(nonparanormal(r), k = 1)
  },
  ALL = load_all_expression,
  signs = function() sign_data(40, 60, 1))
data_cache <- lapply(datasets, function(f) f())
missing <- names(data_cache)[vapply(data_cache, is.null, logical(1))]
if (length(missing)) cat("left out (data package not installed):", missing, "\n")
data_cache <- data_cache[!vapply(data_cache, is.null, logical(1))]

orders <- function(p) {
  set.seed(2024)
  c(list(original = seq_len(p), reversed = rev(seq_len(p))),
    setNames(lapply(seq_len(if (quick) 1 else 3), function(k) sample(p)),
             paste("permutation", seq_len(if (quick) 1 else 3))))
}

tasks <- list()
for (name in names(data_cache)) for (exact in c(FALSE, TRUE))
  for (o in names(orders(ncol(data_cache[[name]]))))
    tasks[[length(tasks) + 1]] <- list(data = name, exact = exact, order = o)

started <- Sys.time()
results <- run_parallel(tasks, function(task) {
  x <- data_cache[[task$data]]
  o <- orders(ncol(x))[[task$order]]
  set.seed(1)
  g <- suppressWarnings(learn(x[, o], exact = task$exact))
  e <- g$edges
  m <- psi_matrix(g)[colnames(x), colnames(x)]
  list(edges = sort(paste(pmin(e$from, e$to), pmax(e$from, e$to))),
       psi = m[upper.tri(m)])
})

rows <- list()
for (name in names(data_cache)) for (exact in c(FALSE, TRUE)) {
  pick <- which(vapply(tasks, function(t) t$data == name && t$exact == exact, logical(1)))
  base <- results[[pick[1]]]
  for (k in pick[-1]) {
    r <- results[[k]]
    same <- r$psi == base$psi | (is.na(r$psi) & is.na(base$psi))
    rows[[length(rows) + 1]] <- data.frame(
      data = name, rules = if (exact) "exact = TRUE (index order)" else "default (tie ranks)",
      order = tasks[[k]]$order, edges = length(r$edges), edges_original = length(base$edges),
      jaccard = round(jaccard(base$edges, r$edges), 4),
      psi_identical = sum(same), psi_differ = sum(!same),
      psi_max_diff = signif(max(abs(r$psi - base$psi), na.rm = TRUE), 3))
  }
}
cat("\nEdge sets by node names against the original column order (seed 1 before every call)\n")
print(do.call(rbind, rows), row.names = FALSE)
cat(sprintf("\n%d runs in %.0f s\n", length(tasks),
            as.numeric(difftime(Sys.time(), started, units = "secs"))))

# Stability of psi_learn under the seed, and why the selection flips.
#
# Part A: edge sets of psi_learn from seeds 1..4 on the same data, pairwise Jaccard
# index, for band data (p = 1000, n = 200), a gene-expression matrix (ALL: 128 arrays,
# the 1000 most variable probes, standardised), and daily stock returns (huge's
# stockdata: 1257 days x 452 log returns, nonparanormal scores, with and without the
# leading principal component, the market factor), at the default sweeps and at 15, and
# with a psi stage whose null is the empirical null of the psi normal scores (Jin and
# Cai's estimators, bench/calibration_helpers.R), which given the psi scores is not random.
#
# Part B: the psi stage on fixed psi scores (first stage at seed 1), its normal scores and
# a fixed stratified subsample, fitted by an R twin of the screening fit (same starting
# slices, gain, clamps and criterion; R's permutations and the digamma series in closed
# form, compiled through Rcpp), K = 3 and K = 2 for several seeds: the two criteria, the selected K, the null
# share, the cut at q <= 0.05 and the edges it gives; next to the native fdr_screen on the
# same subsample and to a deterministic empirical-null rule (Jin and Cai's estimators of
# the null mean, sd and non-null share, then the same tail-area fdr and q-values).
# Figures only; it never fails a build. TAVIK_BENCH_QUICK=1: 2 seeds, band and ALL only.
local({
  here <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(here)) dirname(here[1]) else "bench", "calibration_helpers.R"))
})
options(width = 160)
quick <- bench_quick()

# ---- data sets --------------------------------------------------------------------

load_all_expression <- function(probes = 1000) {
  if (!requireNamespace("ALL", quietly = TRUE) || !requireNamespace("Biobase", quietly = TRUE))
    return(NULL)
  env <- new.env()
  utils::data("ALL", package = "ALL", envir = env)
  x <- t(Biobase::exprs(env$ALL))
  keep <- order(-apply(x, 2, stats::sd))[seq_len(probes)]
  scale(x[, keep])
}

load_stock_returns <- function() {
  if (!requireNamespace("huge", quietly = TRUE)) return(NULL)
  env <- new.env()
  utils::data("stockdata", package = "huge", envir = env)
  prices <- env$stockdata$data
  returns <- diff(log(prices))
  colnames(returns) <- env$stockdata$info[, 1]
  returns
}

datasets <- list(band = function() { set.seed(1); simulate_band(200, 1000)$x },
                 ALL = load_all_expression)
if (!quick) {
  # The scree of ALL falls from 15 %, 12 % and 7.5 % to 5 % at the fourth component.
  datasets$`ALL - 3 PCs` <- function() {
    x <- load_all_expression()
    if (is.null(x)) NULL else remove_factors(x, k = 3)
  }
  datasets$stocks <- function() { r <- load_stock_returns(); if (is.null(r)) NULL else nonparanormal(r) }
  datasets$`stocks - market` <- function() {
    r <- load_stock_returns()
    if (is.null(r)) NULL else remove_factors(nonparanormal(r), k = 1)
  }
}
data_cache <- lapply(datasets, function(f) f())
missing <- names(data_cache)[vapply(data_cache, is.null, logical(1))]
if (length(missing)) cat("left out (data package not installed):", missing, "\n")
data_cache <- data_cache[!vapply(data_cache, is.null, logical(1))]
for (name in names(data_cache)) cat(sprintf("%-16s n = %4d, p = %4d\n", name,
                                            nrow(data_cache[[name]]), ncol(data_cache[[name]])))

# ---- Part A: edge sets of several seeds ---------------------------------------------

seeds <- if (quick) 1:2 else 1:4
settings <- list(list(label = "default sweeps", K_min = 2, sweeps = NULL),
                 list(label = "15 sweeps", K_min = 2, sweeps = 15),
                 list(label = "empirical-null psi stage", K_min = 2, sweeps = NULL,
                      empirical = TRUE))
if (null_only_available()) {
  settings <- c(settings, list(list(label = "K_min 1", K_min = 1, sweeps = NULL),
                               list(label = "K_min 1, 15 sweeps", K_min = 1, sweeps = 15)))
}
tasks <- list()
for (name in names(data_cache)) for (s in seq_along(settings)) for (seed in seeds)
  tasks[[length(tasks) + 1]] <- list(data = name, setting = s, seed = seed)
started <- Sys.time()
edge_sets <- run_parallel(tasks, function(task) {
  v <- settings[[task$setting]]
  args <- list(K_min = v$K_min)
  if (!is.null(v$sweeps)) args$sweeps <- v$sweeps
  set.seed(task$seed)
  run <- if (isTRUE(v$empirical)) empirical_null_learn else learn
  g <- tryCatch(do.call(run, c(list(data_cache[[task$data]]), args)),
                error = function(e) NULL)
  if (is.null(g)) NA else edge_keys(g$adjacency)
})
rows <- list()
for (name in names(data_cache)) for (s in seq_along(settings)) {
  pick <- which(vapply(tasks, function(t) t$data == name && t$setting == s, logical(1)))
  sets <- edge_sets[pick]
  counts <- vapply(sets, function(e) if (length(e) == 1 && is.na(e[1])) NA_integer_
                                     else length(e), integer(1))
  pairs <- utils::combn(length(sets), 2)
  j <- apply(pairs, 2, function(k) jaccard(sets[[k[1]]], sets[[k[2]]]))
  rows[[length(rows) + 1]] <- data.frame(data = name, setting = settings[[s]]$label,
                                         `edges per seed` = paste(counts, collapse = " / "),
                                         `Jaccard mean` = mean(j), `Jaccard min` = min(j),
                                         check.names = FALSE)
}
cat(sprintf("\nA. psi_learn edge sets from seeds %s on the same data (alpha1 = alpha2 = 0.05)\n",
            paste(seeds, collapse = ", ")))
a <- do.call(rbind, rows)
a[4:5] <- lapply(a[4:5], round, 3)
print(a, row.names = FALSE)
cat(sprintf("(%.0f s wall)\n", as.numeric(difftime(Sys.time(), started, units = "secs"))))

# ---- Part B: why the selection flips --------------------------------------------------

diagnose <- function(name, x, fit_seeds, sweep_counts) {
  set.seed(1)
  psi <- psi_scores(x)$psi
  s <- normal_score(psi)
  set.seed(1)
  sub <- stratified(s, ceiling(length(s) / 100000))
  edges <- function(cut) sum(s > cut)
  tasks <- expand.grid(seed = fit_seeds, sweeps = sweep_counts)
  rows <- run_parallel(split(tasks, seq_len(nrow(tasks))), function(task) {
    set.seed(task$seed)
    f3 <- twin_fit(sub, 3, 3, task$sweeps)
    f2 <- twin_fit(sub, 2, 3, task$sweeps)
    chosen <- if (f2$criterion <= f3$criterion) f2 else f3
    c1 <- null_only_fit(sub)$criterion
    top <- which.max(chosen$mean)
    set.seed(task$seed)
    native <- screen(sub, sweeps = task$sweeps)
    native_cut <- if (any(native$qvalue <= 0.05)) min(native$score[native$qvalue <= 0.05]) else Inf
    data.frame(data = name, seed = task$seed, sweeps = task$sweeps,
               `C(K=2) - C(K=3)` = f2$criterion - f3$criterion,
               `C(K=1) - best` = c1 - chosen$criterion, K = length(chosen$mean),
               `null share` = 1 - chosen$weight[top],
               `signal mean/scale/shape` = sprintf("%.2f/%.2f/%.2f", chosen$mean[top],
                                                   chosen$scale[top], chosen$shape[top]),
               `cut K=2` = mixture_cut(sub, f2), `cut K=3` = mixture_cut(sub, f3),
               `edges K=2` = edges(mixture_cut(sub, f2)), `edges K=3` = edges(mixture_cut(sub, f3)),
               `native cut` = native_cut, `native edges` = edges(native_cut),
               check.names = FALSE)
  })
  en <- empirical_null_cut(sub)
  list(table = do.call(rbind, rows),
       empirical = data.frame(data = name, `null mean` = en$null[["mean"]],
                              `null sd` = en$null[["sd"]], `null share` = en$null[["share"]],
                              cut = en$cut, edges = edges(en$cut), scores = length(s),
                              subsample = length(sub), check.names = FALSE))
}

if (!twin_available()) {
  cat("\nB. left out: the twin of the fit needs Rcpp and a compiler\n")
  quit(save = "no")
}
started <- Sys.time()
fit_seeds <- if (quick) 1:3 else 1:6
sweep_counts <- if (quick) 3 else c(3, 15)
parts <- lapply(intersect(c("band", "ALL", "stocks"), names(data_cache)), function(name)
  diagnose(name, data_cache[[name]], fit_seeds, sweep_counts))
b <- do.call(rbind, lapply(parts, `[[`, "table"))
num <- vapply(b, is.numeric, logical(1))
b[num] <- lapply(b[num], function(v) signif(v, 4))
cat("\nB. The psi stage on fixed psi scores (seed 1) and a fixed subsample: R twin of the fit, K = 3 and K = 2 started as in a K_max = 3 run\n")
cat("   C(K=2) - C(K=3) > 0 selects K = 3; C(K=1) - best > 0: the null-only fit would lose; cuts at q <= 0.05 on the normal-score scale; edges = pairs above the cut\n")
print(b, row.names = FALSE)
cat("\n   Deterministic empirical-null rule on the same subsample (Jin-Cai null mean and sd, gamma = 0.1; null share 1 - EpsEst)\n")
e <- do.call(rbind, lapply(parts, `[[`, "empirical"))
num <- vapply(e, is.numeric, logical(1))
e[num] <- lapply(e[num], function(v) signif(v, 4))
print(e, row.names = FALSE)
cat(sprintf("(%.0f s wall)\n", as.numeric(difftime(Sys.time(), started, units = "secs"))))

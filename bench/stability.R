# Stability of psi_learn under the seed, and why the selection flipped.
#
# Part A: edge sets of psi_learn from seeds 1..4 on the same data, pairwise Jaccard
# index, for band data (p = 1000, n = 200; F1 against the truth), a gene-expression
# matrix (ALL: 128 arrays, the 1000 most variable probes, standardised), the same less
# its three leading principal components, and daily stock returns (huge's stockdata:
# 1257 days x 452 log returns, nonparanormal scores, with and without the leading
# principal component, the market factor): the default rule (empirical-null guard), the
# mixture's null alone (the rule before it), and a psi stage whose null is Jin and Cai's
# empirical null alone (R, bench/calibration_helpers.R).
#
# Part B: the psi stage's fit of every seed under both rules: the selected K, the
# criterion gain of K = 3 over K = 2, the fitted components (mean and weight, * = null),
# the empirical null and the null share. Under the old rule the null was every component
# but the top one, so the choice between K = 2 and K = 3 (a criterion difference within
# the fit's own noise on ALL) moved the cut by orders of magnitude.
# Figures only; it never fails a build. TAVIK_BENCH_QUICK=1: 2 seeds, band and ALL only.
local({
  here <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(here)) dirname(here[1]) else "bench", "calibration_helpers.R"))
})
options(width = 160)
quick <- bench_quick()

# ---- data sets (loaders in bench/calibration_helpers.R) ----------------------------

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
settings <- list(
  list(label = "default (central empirical null)", K_min = 1, empirical_null = TRUE),
  list(label = "mixture null (old rule)", K_min = 1, empirical_null = FALSE),
  list(label = "empirical null alone (R)", K_min = 1, empirical_null = FALSE, empirical = TRUE))
tasks <- list()
for (name in names(data_cache)) for (s in seq_along(settings)) for (seed in seeds)
  tasks[[length(tasks) + 1]] <- list(data = name, setting = s, seed = seed)
started <- Sys.time()
results <- run_parallel(tasks, function(task) {
  v <- settings[[task$setting]]
  args <- list(K_min = v$K_min, empirical_null = v$empirical_null)
  set.seed(task$seed)
  run <- if (isTRUE(v[["empirical"]])) empirical_null_learn else learn
  g <- tryCatch(do.call(run, c(list(data_cache[[task$data]]), args)),
                error = function(e) NULL)
  if (is.null(g)) return(list(edges = NA, fit = NULL))
  list(edges = edge_keys(g$adjacency), fit = if (is.null(g$fits)) NULL else g$fits$psi)
})
edge_sets <- lapply(results, `[[`, "edges")
truth_keys <- local({ set.seed(1); edge_keys(simulate_band(200, 1000)$truth) })
rows <- list()
for (name in names(data_cache)) for (s in seq_along(settings)) {
  pick <- which(vapply(tasks, function(t) t$data == name && t$setting == s, logical(1)))
  sets <- edge_sets[pick]
  counts <- vapply(sets, function(e) if (length(e) == 1 && is.na(e[1])) NA_integer_
                                     else length(e), integer(1))
  pairs <- utils::combn(length(sets), 2)
  j <- apply(pairs, 2, function(k) jaccard(sets[[k[1]]], sets[[k[2]]]))
  f1 <- if (name == "band") mean(vapply(sets, function(e)
    2 * sum(e %in% truth_keys) / (length(e) + length(truth_keys)), numeric(1))) else NA
  rows[[length(rows) + 1]] <- data.frame(data = name, setting = settings[[s]]$label,
                                         `edges per seed` = paste(counts, collapse = " / "),
                                         `Jaccard mean` = mean(j), `Jaccard min` = min(j),
                                         F1 = f1, check.names = FALSE)
}
cat(sprintf("\nA. psi_learn edge sets from seeds %s on the same data (alpha1 = alpha2 = 0.05)\n",
            paste(seeds, collapse = ", ")))
a <- do.call(rbind, rows)
a[4:6] <- lapply(a[4:6], round, 3)
print(a, row.names = FALSE)
cat(sprintf("(%.0f s wall)\n", as.numeric(difftime(Sys.time(), started, units = "secs"))))

# ---- Part B: the psi stage's fits --------------------------------------------------

rows <- list()
for (k in seq_along(tasks)) {
  fit <- results[[k]]$fit
  if (is.null(fit) || !nrow(fit)) next
  criteria <- attr(fit, "criteria")
  gain <- if (all(c("2", "3") %in% names(criteria))) criteria[["2"]] - criteria[["3"]] else NA
  en <- attr(fit, "empirical_null")
  rows[[length(rows) + 1]] <- data.frame(
    data = tasks[[k]]$data, rule = settings[[tasks[[k]]$setting]]$label, seed = tasks[[k]]$seed,
    K = nrow(fit), `C(2) - C(3)` = signif(gain, 3),
    `components mean:weight (* null)` = paste(sprintf("%.2f:%.3f%s", fit$mean, fit$weight,
                                                      ifelse(fit$null, "*", "")), collapse = " "),
    `empirical null` = if (is.null(en)) "-" else sprintf("%.2f, sd %.2f", en[["mean"]], en[["sd"]]),
    `null share` = round(attr(fit, "null_share"), 3),
    edges = length(results[[k]]$edges), check.names = FALSE)
}
cat("\nB. The psi stage's fit per seed: C(2) - C(3) > 0 selects K = 3; components in fit order\n")
print(do.call(rbind, rows), row.names = FALSE, right = FALSE)

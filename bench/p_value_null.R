# P-values: the default null of fdr_screen(p, p_values = TRUE), the uniform law with the
# null share estimated from the data, against Benjamini and Hochberg (p.adjust "BH"),
# fdrtool and the mixture fit with its central empirical null (theoretical_null = FALSE).
# Part A: simulated one-sided p-values of N = 10,000 normal scores, signals N(3, 1) in
# 1 %, 10 % and 35 % of them, 1000 seeds (20 for the mixture fits): mean false discovery proportion and power at
# q < 0.05 (target: FDR at most the level, power at least BH's). Part B: Welch t-tests of
# B against T lineage on every probe of the ALL expression set (Debian's r-bioc-all):
# discoveries at q < 0.05 (target: at least BH's). Part C: point masses, 100 strong
# signals among 400 uniform p-values plus k p-values of exactly 1 (target: what BH
# finds). Part D: a shift of all scores (the discoveries must not move) and scores in
# [0, 1] (a warning). Figures only; it never fails a build. TAVIK_BENCH_QUICK=1: 5 seeds.
local({
  here <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(here)) dirname(here[1]) else "bench", "calibration_helpers.R"))
})
options(width = 160)
quick <- bench_quick()
# The mixture fits take most of the time: 20 seeds for them, 1000 for the rest, whose
# mean false discovery proportion carries a standard error of about 0.0003 then (given).
seeds <- if (quick) 5 else 20
many_seeds <- if (quick) 5 else 1000
level <- 0.05
have_fdrtool <- requireNamespace("fdrtool", quietly = TRUE)

methods <- list(
  default = function(p) fdr_screen(p, p_values = TRUE, threads = 1L)$qvalue,
  `mixture, central null` = function(p) fdr_screen(p, p_values = TRUE, theoretical_null = FALSE,
                                                 threads = 1L)$qvalue,
  BH = function(p) stats::p.adjust(p, "BH"),
  fdrtool = function(p) {
    if (!have_fdrtool) return(rep(NA_real_, length(p)))
    fdrtool::fdrtool(p, statistic = "pvalue", plot = FALSE, verbose = FALSE)$qval
  })

cat("Part A: simulated p-values, N = 10000, signals N(3, 1), q <", level, "\n")
cases <- expand.grid(share = c(0.01, 0.10, 0.35), method = names(methods), stringsAsFactors = FALSE)
results <- run_parallel(seq_len(nrow(cases)), function(k) {
  share <- cases$share[k]
  fun <- methods[[cases$method[k]]]
  runs <- if (grepl("mixture", cases$method[k])) seeds else many_seeds
  out <- sapply(seq_len(runs), function(s) {
    set.seed(s)
    N <- 10000
    signal <- seq_len(N) <= round(share * N)
    z <- stats::rnorm(N, mean = ifelse(signal, 3, 0))
    p <- stats::pnorm(z, lower.tail = FALSE)
    set.seed(100 + s)
    found <- fun(p) < level
    c(fdp = if (any(found)) mean(!signal[found]) else 0, power = mean(found[signal]))
  })
  data.frame(signals = share, method = cases$method[k], seeds = runs,
             FDR = round(mean(out["fdp", ]), 4),
             FDR_se = round(stats::sd(out["fdp", ]) / sqrt(runs), 4),
             power = round(mean(out["power", ]), 4))
})
print(do.call(rbind, results), row.names = FALSE)
cat("  target: the default's FDR at most", level, "(within its standard error), its power at least BH's\n")

cat("\nPart B: ALL, Welch t-tests of B against T lineage on every probe, q <", level,
    "(target: the default finds at least BH's)\n")
if (requireNamespace("ALL", quietly = TRUE) && requireNamespace("Biobase", quietly = TRUE)) {
  env <- new.env()
  utils::data("ALL", package = "ALL", envir = env)
  e <- Biobase::exprs(env$ALL)
  lineage <- substr(as.character(env$ALL$BT), 1, 1)
  p <- apply(e, 1, function(v) stats::t.test(v[lineage == "B"], v[lineage == "T"])$p.value)
  cat(sprintf("  %d probes, %.0f %% with p < 0.05\n", length(p), 100 * mean(p < 0.05)))
  for (m in names(methods)) {
    set.seed(1)
    q <- methods[[m]](p)
    cat(sprintf("  %-22s %5d discoveries\n", m, sum(q < level)))
  }
  set.seed(1)
  cat(sprintf("  estimated null share: %.3f\n",
              attr(fdr_screen(p, p_values = TRUE), "settings")$null_share))
} else {
  cat("  the ALL package is not installed (Debian: r-bioc-all)\n")
}

cat("\nPart C: 100 strong signals (normal scores N(4, 1)) among 400 uniform p-values plus k p-values of 1",
    "(target: what BH finds)\n")
for (k in c(0, 100, 300, 400, 500)) {
  set.seed(7)
  p <- c(stats::pnorm(stats::rnorm(100, 4), lower.tail = FALSE), stats::runif(400), rep(1, k))
  found <- vapply(names(methods)[1:3], function(m) {
    set.seed(1)
    sum(methods[[m]](p) < level)
  }, numeric(1))
  cat(sprintf("  k = %3d: default %3d, mixture %3d, BH %3d\n", k, found[1], found[2], found[3]))
}

cat("\nPart D: shifts and scores in [0, 1] (targets: the same discoveries; a warning)\n")
set.seed(3)
z <- c(stats::rnorm(9000), stats::rnorm(1000, 3.5))
base <- NULL
for (shift in c(0, 5, 100, -1000)) {
  set.seed(1)
  found <- fdr_screen(z + shift, threads = 1L)$qvalue < level
  if (is.null(base)) base <- found
  cat(sprintf("  shift %6g: %d discoveries, the same set as unshifted: %s\n", shift, sum(found),
              identical(found, base)))
}
w <- tryCatch({ fdr_screen(stats::runif(1000), threads = 1L); "none" },
              warning = function(w) class(w)[1])
cat("  1000 uniform p-values passed as scores: warning", w, "\n")

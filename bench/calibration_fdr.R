# Calibration of fdr_screen: realised false discovery proportion and power at q <= 0.01,
# 0.05 and 0.1 over 20 seeds of N = 20,000 scores, next to fdrtool (empirical null, its
# q-values) and Benjamini-Hochberg on the theoretical N(0, 1) null, on pure null scores,
# 1 %, 2 % and 10 % signals at mean 3.5, and a shifted and a widened null with 2 %
# signals. tavik runs with its default rule (the null-only fit allowed, the empirical-null
# guard), with the mixture's null alone (the rule before the guard) and with K_min = 2;
# Jin and Cai's empirical null alone is shown beside them. Figures only; it never fails a
# build. TAVIK_BENCH_QUICK=1: 5 seeds.
local({
  here <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(here)) dirname(here[1]) else "bench", "calibration_helpers.R"))
})

N <- 20000
seeds <- if (bench_quick()) 1:5 else 1:20
levels <- c(0.01, 0.05, 0.1)

# Nulls and signals of a scenario: share of signals, null mean and sd, signal mean.
scenarios <- data.frame(
  name = c("pure null", "1% signal", "2% signal", "10% signal", "shifted null, 2%",
           "widened null, 2%"),
  share = c(0, 0.01, 0.02, 0.10, 0.02, 0.02),
  null_mean = c(0, 0, 0, 0, 0.5, 0),
  null_sd = c(1, 1, 1, 1, 1, 1.25),
  signal_mean = c(3.5, 3.5, 3.5, 3.5, 4.0, 3.5),
  stringsAsFactors = FALSE)

simulate_scores <- function(s, seed) {
  set.seed(seed)
  signal <- seq_len(N) <= round(s$share * N)
  z <- ifelse(signal, stats::rnorm(N, s$signal_mean), stats::rnorm(N, s$null_mean, s$null_sd))
  list(z = z, signal = signal)
}

# tavik variants: the component floor, the null rule (the empirical-null guard of the
# default, or the mixture's null alone as before) and the sweeps (NULL = the default).
variants <- list(
  list(label = "tavik default (K 1..3, central empirical null)", K_min = 1, empirical_null = TRUE),
  list(label = "tavik K 1..3, mixture null (old rule)", K_min = 1, empirical_null = FALSE),
  list(label = "tavik K 2..3, mixture null", K_min = 2, empirical_null = FALSE))
if (!accepts(fdr_screen, "empirical_null"))
  cat("fdr_screen has no empirical_null argument here: its variants give the same rule\n")

rates <- function(q, signal) {
  out <- lapply(seq_along(levels), function(k) {
    found <- q <= levels[k]
    v <- c(found = sum(found), false = sum(found & !signal),
           FDP = if (any(found)) sum(found & !signal) / sum(found) else 0,
           power = if (any(signal)) sum(found & signal) / sum(signal) else NA)
    setNames(v, paste0(names(v), k))
  })
  unlist(out)
}

one_task <- function(task) {
  s <- scenarios[task$scenario, ]
  d <- simulate_scores(s, task$seed)
  rows <- list()
  for (v in variants) {
    set.seed(1000 + task$seed)
    args <- list(K_min = v$K_min, K_max = 3, empirical_null = v$empirical_null)
    seconds <- system.time(r <- do.call(screen, c(list(d$z), args)))[["elapsed"]]
    fit <- screen_fit(r)
    rows[[v$label]] <- c(rates(r$qvalue, d$signal), K = fit_size(fit), seconds = seconds)
  }
  # Jin and Cai's empirical null alone (R, bench/calibration_helpers.R): its null mean,
  # sd and non-null share, then the engine's tail-area fdr and q-values with that null.
  seconds <- system.time(en <- empirical_null_cut(d$z, 0.05))[["elapsed"]]
  r <- rates(ifelse(d$z >= en$cut, 0.05, 1), d$signal)
  r[grepl("[13]$", names(r))] <- NA
  rows[["empirical null alone (Jin-Cai)"]] <- c(r, K = NA, seconds = seconds)
  ft <- fdrtool::fdrtool(d$z, statistic = "normal", plot = FALSE, verbose = FALSE)
  rows[["fdrtool"]] <- c(rates(ft$qval, d$signal), K = NA, seconds = NA)
  bh <- stats::p.adjust(stats::pnorm(d$z, lower.tail = FALSE), "BH")
  rows[["BH (N(0,1) null)"]] <- c(rates(bh, d$signal), K = NA, seconds = NA)
  data.frame(scenario = s$name, seed = task$seed, method = names(rows),
             do.call(rbind, rows), row.names = NULL, check.names = FALSE,
             stringsAsFactors = FALSE)
}

tasks <- unlist(lapply(seq_len(nrow(scenarios)), function(i)
  lapply(seeds, function(seed) list(scenario = i, seed = seed))), recursive = FALSE)
started <- Sys.time()
runs <- do.call(rbind, run_parallel(tasks, one_task))

# Names of the per-level columns as rates() builds them: found1, false1, FDP1, power1, ...
col <- function(what, level) paste0(what, match(level, levels))
summarise <- function(d) {
  out <- data.frame(runs = nrow(d))
  for (a in levels) {
    out[[sub("0.", "FDR@.", a, fixed = TRUE)]] <- mean(d[[col("FDP", a)]])
    out[[sub("0.", "pow@.", a, fixed = TRUE)]] <- mean(d[[col("power", a)]])
  }
  out[["false>0@.05"]] <- sum(d[[col("false", 0.05)]] > 0)
  out[["disc@.05"]] <- mean(d[[col("found", 0.05)]])
  out[["K=1/2/3"]] <- if (all(is.na(d$K))) "-" else
    paste(tabulate(d$K, 3), collapse = "/")
  out[["s/run"]] <- mean(d$seconds)
  out
}
keys <- unique(runs[c("scenario", "method")])
table <- do.call(rbind, lapply(seq_len(nrow(keys)), function(k) {
  d <- runs[runs$scenario == keys$scenario[k] & runs$method == keys$method[k], ]
  cbind(keys[k, ], summarise(d))
}))
table$scenario <- factor(table$scenario, levels = scenarios$name)
table <- table[order(table$scenario), ]

cat(sprintf("fdr_screen calibration: N = %d scores, %d seeds, signals N(3.5, 1) (shifted null: N(0.5, 1) nulls, N(4, 1) signals; widened null: N(0, 1.25^2) nulls)\n",
            N, length(seeds)))
options(width = 160)
cat("FDR@a = mean false discovery proportion at q <= a (0 when nothing is found), pow@a = mean power;\n")
cat("false>0@.05 = runs with at least one false discovery at q <= 0.05, disc@.05 = mean discoveries there\n")
numeric_cols <- vapply(table, is.numeric, logical(1))
table[numeric_cols] <- lapply(table[numeric_cols], function(v) round(v, 4))
print(table, row.names = FALSE, right = FALSE)
cat(sprintf("(%.0f s wall on %d workers)\n",
            as.numeric(difftime(Sys.time(), started, units = "secs")), bench_cores()))

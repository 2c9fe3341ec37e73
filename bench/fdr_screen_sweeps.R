# fdr_screen on 100,000 scores: how many sweeps its fits need, and where its time goes
# against fdrtool. Under the central null (the default) the fits decide only whether
# there are signals (the null-only fit, K = 1, discovers nothing; with K >= 2 the
# q-values come from the central null), so fewer sweeps can change a result only by
# flipping that decision. Per scenario (N = 100,000 normal scores, signals N(mu, 1)),
# seed and sweep count: discoveries at q <= 0.05, false discovery proportion, power,
# the selected K, and whether the discoveries are those of 15 sweeps (the default
# before); fdrtool on the same scores. Then, in the main process on every core, the time
# of fdr_screen per sweep count, of the native screen alone and of fdrtool (the quickest
# of five runs each). Figures only; it never fails a build. TAVIK_BENCH_QUICK=1: 3 seeds.
local({
  here <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(here)) dirname(here[1]) else "bench", "calibration_helpers.R"))
})
options(width = 160)
quick <- bench_quick()
suppressMessages(library(tavik))

N <- 100000
seeds <- if (quick) 1:3 else 1:10
sweep_counts <- c(1, 2, 3, 5, 15)
scenarios <- list(`pure null` = c(0, 0), `0.02 % at 5` = c(2e-4, 5), `0.1 % at 4` = c(1e-3, 4),
                  `1 % at 3.5` = c(0.01, 3.5), `2 % at 3.5` = c(0.02, 3.5),
                  `10 % at 3.5` = c(0.10, 3.5))
scores_of <- function(scenario, seed) {
  set.seed(seed)
  share <- scenarios[[scenario]][1]
  signal <- seq_len(N) <= round(share * N)
  list(z = ifelse(signal, stats::rnorm(N, scenarios[[scenario]][2]), stats::rnorm(N)),
       signal = signal)
}
measure <- function(q, signal) {
  found <- q <= 0.05
  c(found = sum(found), FDP = if (any(found)) sum(found & !signal) / sum(found) else 0,
    power = if (any(signal)) sum(found & signal) / sum(signal) else NA)
}

started <- Sys.time()
tasks <- expand.grid(scenario = names(scenarios), seed = seeds, stringsAsFactors = FALSE)
runs <- do.call(rbind, run_parallel(split(tasks, seq_len(nrow(tasks))), function(task) {
  d <- scores_of(task$scenario, task$seed)
  reference <- NULL
  rows <- lapply(rev(sweep_counts), function(sweeps) {
    set.seed(1000 + task$seed)
    r <- screen(d$z, sweeps = sweeps, progress = FALSE)
    found <- which(r$qvalue <= 0.05)
    if (is.null(reference)) reference <<- found
    data.frame(task, sweeps = sweeps, t(measure(r$qvalue, d$signal)),
               K = fit_size(screen_fit(r)), same_as_15 = identical(found, reference))
  })
  ft <- fdrtool::fdrtool(d$z, statistic = "normal", plot = FALSE, verbose = FALSE)
  do.call(rbind, c(rows, list(data.frame(task, sweeps = NA, t(measure(ft$qval, d$signal)),
                                         K = NA, same_as_15 = NA))))
}))

cat(sprintf("\nfdr_screen, N = %d, %d seeds per scenario: mean FDP / power at q <= 0.05, selected K = 1 / 2 / 3, runs whose discoveries equal those of 15 sweeps\n",
            N, length(seeds)))
summary_rows <- list()
for (s in names(scenarios)) for (sw in c(sweep_counts, NA)) {
  r <- runs[runs$scenario == s & (if (is.na(sw)) is.na(runs$sweeps) else runs$sweeps %in% sw), ]
  summary_rows[[length(summary_rows) + 1]] <- data.frame(
    scenario = s, sweeps = if (is.na(sw)) "fdrtool" else as.character(sw),
    runs_with_discoveries = sprintf("%d/%d", sum(r$found > 0), nrow(r)),
    FDP = sprintf("%.3f", mean(r$FDP)),
    power = if (all(is.na(r$power))) "-" else sprintf("%.3f", mean(r$power)),
    K_1_2_3 = if (is.na(sw)) "-" else paste(sum(r$K == 1), sum(r$K == 2), sum(r$K == 3), sep = "/"),
    same_as_15 = if (is.na(sw)) "-" else sprintf("%d/%d", sum(r$same_as_15), nrow(r)))
}
print(do.call(rbind, summary_rows), row.names = FALSE)
cat(sprintf("study runs in %.0f s\n", as.numeric(difftime(Sys.time(), started, units = "secs"))))

# ---- time, every core ---------------------------------------------------------------
d <- scores_of("2 % at 3.5", 7)
quickest <- function(f) min(vapply(seq_len(5), function(r) {
  set.seed(8)
  system.time(f())[["elapsed"]]
}, numeric(1)))
cores <- parallel::detectCores()
fdrtool_time <- quickest(function() fdrtool::fdrtool(d$z, statistic = "normal", plot = FALSE, verbose = FALSE))
timing <- list()
for (sw in c(sweep_counts, NA)) {
  t_all <- quickest(function() fdr_screen(d$z, sweeps = if (is.na(sw)) NULL else sw,
                                          threads = cores, progress = FALSE))
  # The native screen alone (the fits, the sort, the chains, the fdr of every score).
  t_native <- if (is.na(sw)) NA else quickest(function() tavik:::native_screen(
    d$z - stats::median(d$z), as.integer(c(3, 1, sw)), c(FALSE, FALSE, TRUE)))
  timing[[length(timing) + 1]] <- data.frame(
    sweeps = if (is.na(sw)) "default" else as.character(sw), fdr_screen_s = round(t_all, 3),
    native_screen_s = if (is.na(sw)) NA else round(t_native, 3),
    ratio_to_fdrtool = round(t_all / fdrtool_time, 2))
}
t_exact <- quickest(function() fdr_screen(d$z, exact = TRUE, threads = cores, progress = FALSE))
cat(sprintf("\nTime on %d threads, 2 %% signals, N = %d (fdrtool %.3f s; fdr_screen(exact = TRUE) %.3f s):\n",
            cores, N, fdrtool_time, t_exact))
print(do.call(rbind, timing), row.names = FALSE)

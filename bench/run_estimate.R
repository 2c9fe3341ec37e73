# The time model behind psi_learn's estimate before a large run (R/psi_learn.R,
# run_seconds): measured run times of psi_learn on band data (n = 300) beside the
# model's figure, on one thread and on every core. The model's constants are the
# one-thread seconds a pair of both pair stages (kPairSeconds), the gain of each further
# thread (kThreadGain) and the seconds of a fit step (kFitStepSeconds); re-measure them
# here when the pair stages change speed. Sizes above 10,000 behind
# TAVIK_BENCH_LARGE=1. Usage: R_LIBS=.rlib Rscript bench/run_estimate.R
suppressMessages(library(tavik))
sizes <- c(2000, 5000, 10000)
if (identical(Sys.getenv("TAVIK_BENCH_LARGE"), "1")) sizes <- c(sizes, 20000)
cores <- parallel::detectCores()
rows <- list()
for (p in sizes) {
  set.seed(1)
  x <- simulate_band(n = 300, p = p)$x
  for (threads in unique(c(1L, cores))) {
    if (threads == 1L && p > 5000) next
    set.seed(2)
    seconds <- system.time(psi_learn(x, threads = threads, progress = FALSE))[["elapsed"]]
    sweeps <- tavik:::default_sweeps(min(choose(p, 2), 100000))
    model <- tavik:::run_seconds(p, sweeps, TRUE, threads)
    rows[[length(rows) + 1]] <- data.frame(p = p, threads = threads, seconds = round(seconds, 1),
                                           model = round(model, 1),
                                           ratio = round(model / seconds, 2))
  }
}
print(do.call(rbind, rows), row.names = FALSE)

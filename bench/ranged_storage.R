# psi_learn's pair storage side by side on AR(2)-band data (n = 300): the in-memory path
# ("memory", the p x p covariance and 36 bytes a pair), the ranged stages holding one
# array of normal scores ("hold") and the ranged stages that recompute every pass
# ("recompute"). Each run is a fresh R process: wall time of psi_learn, peak resident
# memory (VmHWM, Linux) and a digest of the edges, q-values and fits (the same for every
# storage). keep_psi = FALSE, so that the psi vector R would keep is not in the figures.
# Settings: TAVIK_BENCH_P (default "1000 3000 20000"), TAVIK_BENCH_MODES (default
# "memory hold recompute"), TAVIK_BENCH_THREADS (default 8). Figures only.
library(tavik)

one_run <- function(p, storage, threads, n = 300) {
  script <- sprintf('
    library(tavik)
    hwm <- function() {
      s <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
      as.numeric(gsub("[^0-9]", "", s)) / 1024
    }
    set.seed(1)
    x <- simulate_band(%d, %d)$x
    options(tavik.pair_storage = "%s")
    before <- hwm()
    set.seed(2)
    t <- system.time(g <- psi_learn(x, progress = FALSE, keep_psi = FALSE, threads = %d))[["elapsed"]]
    digest <- sum(g$edges$i * 1e-3 + g$edges$j * 1e-7 + g$edges$qvalue) + sum(unlist(g$fits$psi))
    cat(sprintf("%%.2f %%.1f %%.1f %%d %%.17g\\n", t, hwm(), before, nrow(g$edges), digest))
  ', n, p, storage, threads)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                  c("--vanilla", "-e", shQuote(script)), stdout = TRUE, stderr = TRUE,
                                  env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
  last <- strsplit(tail(c("", out), 1), " ")[[1]]
  if (length(last) != 5 || is.na(suppressWarnings(as.numeric(last[1])))) {
    # A refused or failed run (the memory check, say): its first error line instead.
    return(c(NA, NA, NA, NA, sub("^Error[^:]*: ", "", grep("^Error", out, value = TRUE)[1])))
  }
  last
}

sizes <- as.integer(strsplit(Sys.getenv("TAVIK_BENCH_P", "1000 3000 20000"), " ")[[1]])
modes <- strsplit(Sys.getenv("TAVIK_BENCH_MODES", "memory hold recompute"), " ")[[1]]
threads <- as.integer(Sys.getenv("TAVIK_BENCH_THREADS", "8"))
cat(sprintf("psi_learn(keep_psi = FALSE) by pair storage, AR(2)-band data, n = 300, %d threads\n", threads))
for (p in sizes) for (storage in modes) {
  r <- one_run(p, storage, threads)
  if (is.na(r[1])) {
    cat(sprintf("  p = %6d %-9s not run: %s\n", p, storage, r[5]))
    next
  }
  cat(sprintf("  p = %6d %-9s %8.1f s  peak RSS %8.1f MB (%6.1f MB before)  %6s edges  digest %s\n",
              p, storage, as.numeric(r[1]), as.numeric(r[2]), as.numeric(r[3]), r[4], r[5]))
}

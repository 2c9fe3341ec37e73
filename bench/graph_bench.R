# tavik1 through .C at n = 200 and p = 1000, 3000 (K_max = 3, K_min = 2, sweeps = 10,
# M = 10) on AR(2)-band data: wall time of the whole call and the peak resident memory
# of a fresh R process that makes only that call (VmHWM, Linux). Stage times come from
# the native benchmark bench_graph. Figures only; it never fails a build.
library(tavik)

one_run <- function(p, n = 200) {
  script <- sprintf('
    library(tavik)
    hwm <- function() {
      s <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
      as.numeric(gsub("[^0-9]", "", s)) / 1024
    }
    set.seed(1)
    x <- simulate_band(%d, %d)$x
    data <- as.double(t(x))
    before <- hwm()
    setwd(tempdir())
    t <- system.time(invisible(capture.output(.C("tavik1", data, 10L, %dL, %dL, 0.05, 0.05,
                                                 3L, 2L, 10L, PACKAGE = "tavik"))))
    edges <- if (file.exists("sim0.mat")) sum(as.matrix(read.table("sim0.mat"))) / 2 else NA
    cat(sprintf("%%.2f %%.1f %%.1f %%s\\n", t[["elapsed"]], hwm(), before, edges))
  ', n, p, n, p)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", "-e", shQuote(script)),
                 stdout = TRUE, env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  as.numeric(strsplit(tail(out, 1), " ")[[1]])
}

cat("tavik1 on AR(2)-band data, n = 200, K_max = 3, K_min = 2, sweeps = 10, M = 10\n")
for (p in c(1000, 3000)) {
  r <- one_run(p)
  cat(sprintf("  p = %4d: %7.1f s, peak RSS %7.1f MB (%6.1f MB before the call), %s edges\n",
              p, r[1], r[2], r[3], format(r[4])))
}

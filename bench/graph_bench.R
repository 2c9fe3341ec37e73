# psi_learn through its .Call entry on AR(2)-band data (n = 300): the size of the graph
# object per pair at p = 3000, and at p = 5000 and p = 20,000 the wall time and peak
# resident memory of a fresh R process that learns one graph, against
# crossprod(scale(x)) on the same data in the same process, with the F1 score of the
# edges. Peak memory is VmHWM (Linux). p = 20,000 takes minutes; set
# TAVIK_BENCH_LARGEST to another p (or 0 to skip it). Figures only; it never fails a build.
library(tavik)

one_run <- function(p, n = 300) {
  script <- sprintf('
    library(tavik)
    hwm <- function() {
      s <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
      as.numeric(gsub("[^0-9]", "", s)) / 1024
    }
    set.seed(1)
    sim <- simulate_band(%d, %d)
    x <- sim$x
    before <- hwm()
    t_graph <- system.time(g <- psi_learn(x, progress = FALSE))[["elapsed"]]
    graph_peak <- hwm()
    per_pair <- as.numeric(object.size(g)) / (ncol(x) * (ncol(x) - 1) / 2)
    truth <- Matrix::summary(sim$truth)
    truth <- truth[truth$i < truth$j, ]
    hit <- sum(paste(g$edges$i, g$edges$j) %%in%% paste(truth$i, truth$j))
    precision <- hit / max(1, nrow(g$edges))
    recall <- hit / nrow(truth)
    f1 <- 2 * precision * recall / max(precision + recall, 1e-12)
    rm(g); invisible(gc())
    t_cross <- system.time(s <- crossprod(scale(x)))[["elapsed"]]
    cat(sprintf("%%.2f %%.2f %%.1f %%.1f %%.4f %%.3f %%.3f %%.3f %%d\\n", t_graph, t_cross, graph_peak,
                before, per_pair, f1, precision, recall, tavik:::resolve_threads(NULL)))
  ', n, p)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", "-e", shQuote(script)),
                 stdout = TRUE, env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  as.numeric(strsplit(tail(out, 1), " ")[[1]])
}

report <- function(p) {
  r <- one_run(p)
  cat(sprintf("  p = %5d: psi_learn %7.1f s, crossprod(scale(x)) %6.1f s (ratio %5.2f); peak RSS %7.1f MB (%6.1f MB before); object %.2f bytes per pair; F1 %.3f (precision %.3f, recall %.3f); %d threads\n",
              p, r[1], r[2], r[1] / r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9]))
}

cat("psi_learn (defaults) on AR(2)-band data, n = 300, against crossprod(scale(x)) in the same process\n")
largest <- as.integer(Sys.getenv("TAVIK_BENCH_LARGEST", "20000"))
for (p in c(3000, 5000, if (largest > 0) largest)) report(p)

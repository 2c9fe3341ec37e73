# psi_learn(distributed = TRUE) at p = 20000, n = 300 (band data from simulate_band) on
# three PSOCK workers, every process (the caller and each worker) under an address-space
# limit of 5 GB, against the single-process graph from the same seed, computed in a
# process of its own. The fair comparison: run it under taskset (say taskset -c 8-11),
# so that the single process runs with one thread per core it may use and the workers
# share those same cores (each with as many threads, the workers' default; their passes
# run at the same time). Prints wall times, the peak resident memory of every process,
# what crossed between the caller and the workers per stage, and whether the two graphs
# are the same to the bit. Reports figures; never fails a build.
#
# Run: Rscript bench/distributed_bench.R (make bench). TAVIK_BENCH_P sets p (default
# 20000), TAVIK_BENCH_WORKERS the workers (default 3), TAVIK_BENCH_THREADS the threads
# per worker (default: the cores this process may use), TAVIK_BENCH_LIMIT_GB the limit
# (default 5), and TAVIK_BENCH_SINGLE=0 leaves out the single-process run;
# TAVIK_BENCH_HOLD=0 (or 1) makes the workers recompute (or hold) their scores instead
# of the caller choosing per host; TAVIK_BENCH_TRACE=1 prints every selection pass (its
# round, the workers' own work, the merge).
args <- commandArgs(trailingOnly = TRUE)
p <- as.integer(Sys.getenv("TAVIK_BENCH_P", "20000"))
n <- 300L
workers <- as.integer(Sys.getenv("TAVIK_BENCH_WORKERS", "3"))
# The cores this process may use (taskset): the single process runs on all of them, the
# workers share them.
cores <- tavik:::resolve_threads(NULL)
threads <- as.integer(Sys.getenv("TAVIK_BENCH_THREADS", as.character(cores)))
limit_bytes <- as.double(Sys.getenv("TAVIK_BENCH_LIMIT_GB", "5")) * 2^30
single <- Sys.getenv("TAVIK_BENCH_SINGLE", "1") != "0"

peak_mb <- function(pid = "self") {
  status <- readLines(sprintf("/proc/%s/status", pid))
  as.double(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", status, value = TRUE))) / 1024
}

if (length(args) == 0) {
  # The orchestrator: data, then each run in a process of its own.
  if (!requireNamespace("future", quietly = TRUE) || !requireNamespace("parallelly", quietly = TRUE)) {
    cat("distributed_bench: future and parallelly are needed; skipped\n")
    quit(save = "no")
  }
  dir <- tempfile("distributed-bench-")
  dir.create(dir)
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  suppressPackageStartupMessages(library(tavik))
  set.seed(20261221)
  sim <- simulate_band(n = n, p = p)
  saveRDS(sim$x, file.path(dir, "x.rds"))
  rm(sim)
  run_child <- function(mode, limit) {
    cmd <- c(if (!is.null(limit)) c(sprintf("--as=%.0f", limit), "--"),
             file.path(R.home("bin"), "Rscript"), "--vanilla", script, mode, dir)
    env <- c("MALLOC_ARENA_MAX=2", sprintf("R_LIBS=%s", paste(.libPaths(), collapse = ":")))
    started <- proc.time()[["elapsed"]]
    status <- system2(if (is.null(limit)) cmd[1] else "prlimit", if (is.null(limit)) cmd[-1] else cmd,
                      env = env)
    cat(sprintf("distributed_bench: %s run ended with status %d after %.0f s\n", mode, status,
                proc.time()[["elapsed"]] - started))
    status
  }
  cat(sprintf("distributed_bench: p = %d, n = %d, %.3g pairs; %d workers of %d threads (limit %.1f GB each) against a single process of %d threads, both on the same %d cores\n",
              p, n, as.double(p) * (p - 1) / 2, workers, threads, limit_bytes / 2^30,
              cores, cores))
  cat(sprintf("distributed_bench: load average before: %s\n",
              paste(readLines("/proc/loadavg"), collapse = " ")))
  run_child("distributed", limit_bytes)
  if (single) run_child("single", NULL)
  d <- file.path(dir, "distributed.rds")
  s <- file.path(dir, "single.rds")
  if (file.exists(d) && file.exists(s)) {
    a <- readRDS(d)
    b <- readRDS(s)
    same <- c(edges = identical(a$graph$edges, b$graph$edges),
              fits = identical(a$graph$fits, b$graph$fits),
              adjacency = identical(a$graph$adjacency, b$graph$adjacency),
              random_stream = identical(a$seed, b$seed))
    cat("distributed_bench: distributed graph equals the single-process graph:",
        paste(names(same), same, sep = " = ", collapse = ", "), "\n")
    cat(sprintf("distributed_bench: %d edges; wall time distributed %.1f s, single process %.1f s, ratio %.3f\n",
                nrow(a$graph$edges), a$seconds, b$seconds, a$seconds / b$seconds))
    cat(sprintf("distributed_bench: peak memory single process %.0f MB\n", b$peak))
  }
  unlink(dir, recursive = TRUE)
  quit(save = "no")
}

mode <- args[1]
dir <- args[2]
suppressPackageStartupMessages(library(tavik))
x <- readRDS(file.path(dir, "x.rds"))

if (mode == "single") {
  started <- proc.time()[["elapsed"]]
  set.seed(7)
  graph <- tryCatch(psi_learn(x, keep_psi = FALSE, threads = cores, progress = FALSE),
                    error = function(e) {
                      cat("distributed_bench: the single-process run stopped:", conditionMessage(e), "\n")
                      NULL
                    })
  if (is.null(graph)) quit(save = "no", status = 1)
  saveRDS(list(graph = graph, seed = .Random.seed, seconds = proc.time()[["elapsed"]] - started,
               peak = peak_mb()), file.path(dir, "single.rds"))
  quit(save = "no")
}

# The distributed run: this process and its workers inherit the limit.
cl <- parallelly::makeClusterPSOCK(workers, rscript_libs = .libPaths(),
                                   rscript_envs = c(MALLOC_ARENA_MAX = "2"),
                                   rscript_startup = bquote(options(tavik.threads = .(threads))))
future::plan(future::cluster, workers = cl)
hold <- Sys.getenv("TAVIK_BENCH_HOLD", "")
if (nzchar(hold)) options(tavik.worker_hold = hold != "0")
if (Sys.getenv("TAVIK_BENCH_TRACE") == "1") options(tavik.trace_rounds = TRUE)
started <- proc.time()[["elapsed"]]
set.seed(7)
graph <- psi_learn(x, threads = threads, progress = FALSE, distributed = TRUE)
seconds <- proc.time()[["elapsed"]] - started
seed <- .Random.seed
peaks <- unlist(parallel::clusterEvalQ(cl, {
  status <- readLines("/proc/self/status")
  as.double(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", status, value = TRUE))) / 1024
}))
info <- attr(graph, "distributed")
cat(sprintf("distributed_bench: ranges (pairs): %s\n",
            paste(vapply(info$ranges, function(r) sprintf("%.0f..%.0f", r$first_pair, r$last_pair), ""),
                  collapse = ", ")))
cat(sprintf("distributed_bench: %d rounds, %d ranges sent again; the same worker process served a range in every round: %s\n",
            info$rounds, info$resubmitted,
            all(vapply(info$pids, function(x) identical(x, info$pids[[1]]), logical(1)))))
cat("distributed_bench: seconds by stage:\n")
print(round(info$seconds, 1))
cat(sprintf("distributed_bench: workers holding their range's scores: %s\n",
            paste(info$holds, collapse = ", ")))
cat(sprintf("distributed_bench: peak memory: caller %.0f MB; workers %s MB (limit %.0f MB each)\n",
            peak_mb(), paste(round(peaks), collapse = ", "), limit_bytes / 2^20))
traffic <- info$traffic
cat("distributed_bench: MB sent to the workers / received from them, by stage:\n")
print(round(traffic / 2^20, 1))
cat(sprintf("distributed_bench: %d edges; distributed wall time %.1f s\n", nrow(graph$edges), seconds))
saveRDS(list(graph = graph, seed = seed, seconds = seconds), file.path(dir, "distributed.rds"))
parallel::stopCluster(cl)

# The scale targets of psi_learn in one run, each beside its peer in the same process:
#   p = 1000, n = 200: psi_learn against shrinkage partial correlations (corpcor) screened
#     by fdrtool at q <= 0.05, with both F1 scores;
#   p = 5000, n = 300: psi_learn against crossprod(scale(x));
#   p = 20,000, n = 300: psi_learn on every core against crossprod(scale(x)), the peak
#     resident memory, one thread against every core, F1;
#   p = 20,000 on 3 local future workers against the single-process run (and whether the
#     edges are the same);
#   fdr_screen on 1e5 scores against fdrtool;
#   a fresh session's first psi_learn (p = 200) against a second call in that session.
# With TAVIK_BENCH_LARGE=1 also (an hour or more): p = 50,000 and p = 100,000, n = 300,
# on every core (time, peak resident memory, recall, false share = share of the
# reported edges not in the true graph), and p = 100,000 on 4 local workers, each under
# `prlimit --as=5368709120` (5 GiB of address space), against the single-process edges.
#
# Data: simulate_band (AR(2) band, 2p - 3 true edges), fixed seeds. Every case runs in a
# child Rscript of its own, so that its peak resident memory (VmHWM, Linux) is its own;
# the peak is read right after psi_learn, before the peer runs. Times are elapsed
# seconds: the median of TAVIK_BENCH_REPS runs (default 3) for p <= 5000, fdr_screen
# and the fresh session, one run for the larger cases. The ratio is tavik's time over
# the peer's; read it beside the load (the machine's 1-minute load average when the
# case started), since the machine may be shared. Threads: every core tavik sees.
#
# Run: make bench, or R_LIBS=.rlib Rscript --vanilla bench/scale_bench.R after
# make install. The table is printed and written to bench/figures/scale_bench.txt
# (TAVIK_BENCH_TABLE names another file); its target column gives the issue's figure
# for each row. The default run took 12 minutes on the shared 15-core machine, most of
# it p = 20,000 on one thread and its crossprod(scale(x)). Figures only; it never fails
# a build.
args <- commandArgs(trailingOnly = TRUE)
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
reps <- max(1L, as.integer(Sys.getenv("TAVIK_BENCH_REPS", "3")))
large <- identical(Sys.getenv("TAVIK_BENCH_LARGE"), "1")
# The sizes (p); TAVIK_BENCH_QUICK=1 shrinks them (and drops the targets), to try the
# script itself in a minute or two.
quick <- identical(Sys.getenv("TAVIK_BENCH_QUICK"), "1")
sizes <- if (quick) {
  c(fresh = 200, small = 300, medium = 1000, p20 = 2000, p50 = 3000, p100 = 4000)
} else {
  c(fresh = 200, small = 1000, medium = 5000, p20 = 20000, p50 = 50000, p100 = 100000)
}

peak_gb <- function(pid = "self") {
  status <- readLines(sprintf("/proc/%s/status", pid))
  as.double(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE))) / 2^20
}

load_average <- function() as.double(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])

elapsed <- function(expr) {
  started <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, time = proc.time()[["elapsed"]] - started)
}

# The median time of `reps` evaluations of `f()`, with the last value.
median_time <- function(f) {
  times <- numeric(reps)
  for (r in seq_len(reps)) {
    run <- elapsed(f())
    times[r] <- run$time
  }
  list(value = run$value, time = stats::median(times))
}

# The band truth of simulate_band's default weights as pair keys (i - 1) p + j, i < j
# (doubles: exact beyond 2^31).
band_keys <- function(p, width = 2) {
  i <- unlist(lapply(seq_len(width), function(k) seq_len(p - k)))
  j <- i + rep(seq_len(width), times = p - seq_len(width))
  (i - 1) * p + j
}

# A peer's run or a later run of a case that stops leaves what the case measured before
# it: `attempt` gives the error's message in place of the value.
attempt <- function(expr) {
  tryCatch(expr, error = function(e) structure(list(message = conditionMessage(e)), class = "stopped"))
}
stopped <- function(v) inherits(v, "stopped")
# The peer's time, or NULL with a note that says why there is none.
peer_time <- function(v) if (!stopped(v)) v$time
peer_note <- function(v, what = "the peer") if (stopped(v)) sprintf("%s stopped: %s", what, v$message)

edge_keys <- function(edges, p) (as.double(edges$i) - 1) * p + edges$j

quality <- function(found, truth) {
  hit <- sum(found %in% truth)
  list(f1 = if (length(found) == 0) 0 else 2 * hit / (length(found) + length(truth)),
       recall = hit / length(truth),
       false_share = if (length(found) == 0) 0 else 1 - hit / length(found),
       edges = length(found))
}

# ---- the cases, each run in a child process -----------------------------------------

data_file <- function(dir, p) file.path(dir, sprintf("x-%.0f.rds", p))

# psi_learn on every core from seed `seed`, with its time, the process's peak after it
# and its edges.
learn <- function(x, seed, threads, ...) {
  set.seed(seed)
  run <- elapsed(psi_learn(x, threads = threads, progress = FALSE, ...))
  list(time = run$time, peak = peak_gb(), edges = run$value$edges)
}

cases <- list(
  fresh = function(dir, cores, p) {
    lib <- elapsed(suppressPackageStartupMessages(library(tavik)))
    x <- readRDS(data_file(dir, p))
    first <- learn(x, 2, cores)
    second <- learn(x, 2, cores)
    list(tavik = first$time, peer = second$time, peak = second$peak, library = lib$time,
         same = identical(first$edges, second$edges))
  },
  fdr = function(dir, cores, p) {
    suppressPackageStartupMessages(library(tavik))
    set.seed(11)
    m <- 1e5
    s <- c(stats::rnorm(m - m / 50), stats::rnorm(m / 50, 3))
    ours <- median_time(function() {
      set.seed(12)
      fdr_screen(s, threads = cores, progress = FALSE)
    })
    peak <- peak_gb()
    if (!requireNamespace("fdrtool", quietly = TRUE)) {
      return(list(tavik = ours$time, peak = peak, note = "fdrtool not installed"))
    }
    theirs <- attempt(median_time(function()
      fdrtool::fdrtool(s, statistic = "normal", plot = FALSE, verbose = FALSE)))
    list(tavik = ours$time, peer = peer_time(theirs), peak = peak, note = peer_note(theirs),
         calls = sum(ours$value$qvalue <= 0.05),
         peer_calls = if (!stopped(theirs)) sum(theirs$value$qval <= 0.05) else NA)
  },
  small = function(dir, cores, p) {
    suppressPackageStartupMessages(library(tavik))
    x <- readRDS(data_file(dir, p))
    truth <- band_keys(ncol(x))
    ours <- median_time(function() learn(x, 2, cores))
    peak <- peak_gb()
    out <- list(tavik = ours$time, peak = peak,
                quality = quality(edge_keys(ours$value$edges, ncol(x)), truth))
    if (!requireNamespace("corpcor", quietly = TRUE) || !requireNamespace("fdrtool", quietly = TRUE)) {
      return(c(out, note = "corpcor or fdrtool not installed"))
    }
    theirs <- attempt(median_time(function() {
      pc <- corpcor::pcor.shrink(x, verbose = FALSE)
      up <- which(upper.tri(pc), arr.ind = TRUE)
      q <- fdrtool::fdrtool(pc[upper.tri(pc)], statistic = "correlation", plot = FALSE,
                            verbose = FALSE)$qval
      (up[q <= 0.05, 1] - 1) * ncol(x) + up[q <= 0.05, 2]
    }))
    c(out, list(peer = peer_time(theirs), note = peer_note(theirs),
                peer_quality = if (!stopped(theirs)) quality(theirs$value, truth)))
  },
  medium = function(dir, cores, p) {
    suppressPackageStartupMessages(library(tavik))
    x <- readRDS(data_file(dir, p))
    ours <- median_time(function() learn(x, 2, cores))
    peak <- peak_gb()
    theirs <- attempt(median_time(function() crossprod(scale(x))))
    list(tavik = ours$time, peer = peer_time(theirs), peak = peak, note = peer_note(theirs),
         quality = quality(edge_keys(ours$value$edges, ncol(x)), band_keys(ncol(x))))
  },
  scale = function(dir, cores, p) {
    suppressPackageStartupMessages(library(tavik))
    x <- readRDS(data_file(dir, p))
    all <- learn(x, 2, cores)
    saveRDS(all$edges, file.path(dir, sprintf("edges-%.0f.rds", p)))
    all$edges <- NULL
    invisible(gc())
    cross <- attempt(elapsed(crossprod(scale(x))))
    invisible(gc())
    one <- attempt(learn(x, 2, 1L))
    e <- readRDS(file.path(dir, sprintf("edges-%.0f.rds", p)))
    list(tavik = all$time, peer = peer_time(cross), peak = all$peak, note = peer_note(cross),
         one_thread = peer_time(one), one_note = peer_note(one, "the 1-thread run"),
         same_one = !stopped(one) && identical(one$edges, e),
         quality = quality(edge_keys(e, ncol(x)), band_keys(ncol(x))))
  },
  large = function(dir, cores, p) large_case(dir, cores, p),
  dist3 = function(dir, cores, p) distributed_case(dir, cores, p, 3L, NULL),
  dist4 = function(dir, cores, p) distributed_case(dir, cores, p, 4L, 5368709120)
)

large_case <- function(dir, cores, p) {
  suppressPackageStartupMessages(library(tavik))
  x <- readRDS(data_file(dir, p))
  all <- learn(x, 2, cores)
  saveRDS(all$edges, file.path(dir, sprintf("edges-%.0f.rds", p)))
  list(tavik = all$time, peak = all$peak,
       quality = quality(edge_keys(all$edges, p), band_keys(p)))
}

# psi_learn(distributed = TRUE) on `workers` local PSOCK workers (each under an
# address-space limit of `limit` bytes when given: prlimit wraps the workers' Rscript,
# parallelly's documented way to prefix the worker command), cores shared out among
# them; the caller runs with the workers' thread count. The cluster is started before
# the clock. The single-process edges come from that case's own child.
distributed_case <- function(dir, cores, p, workers, limit) {
  suppressPackageStartupMessages(library(tavik))
  if (!requireNamespace("future", quietly = TRUE) || !requireNamespace("parallelly", quietly = TRUE)) {
    return(list(note = "future and parallelly are needed"))
  }
  x <- readRDS(data_file(dir, p))
  threads <- max(1L, cores %/% workers)
  rscript <- if (is.null(limit)) NULL else c("prlimit", sprintf("--as=%.0f", limit), "--", "*")
  cl <- parallelly::makeClusterPSOCK(workers, rscript = rscript, rscript_libs = .libPaths(),
                                     rscript_envs = c(MALLOC_ARENA_MAX = "2"),
                                     rscript_startup = bquote(options(tavik.threads = .(threads))))
  on.exit(parallel::stopCluster(cl), add = TRUE)
  limits <- unlist(parallel::clusterEvalQ(cl, {
    l <- grep("^Max address space", readLines("/proc/self/limits"), value = TRUE)
    strsplit(trimws(sub("Max address space", "", l)), " +")[[1]][1]
  }))
  future::plan(future::cluster, workers = cl)
  # TAVIK_BENCH_WORKER_HOLD=0 (or 1): the workers recompute (or hold) their scores, as at
  # p = 100,000 under 5 GiB, where the caller's verdict per host is to recompute.
  hold <- Sys.getenv("TAVIK_BENCH_WORKER_HOLD", "")
  if (nzchar(hold)) options(tavik.worker_hold = hold != "0")
  set.seed(2)
  started <- proc.time()[["elapsed"]]
  graph <- psi_learn(x, threads = threads, progress = FALSE, distributed = TRUE)
  run <- list(time = proc.time()[["elapsed"]] - started, peak = peak_gb(), edges = graph$edges)
  info <- attr(graph, "distributed")
  holds <- info$holds
  rm(graph)
  worker_peaks <- unlist(parallel::clusterEvalQ(cl, {
    s <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
    as.double(gsub("[^0-9]", "", s)) / 2^20
  }))
  single <- file.path(dir, sprintf("edges-%.0f.rds", p))
  same <- if (file.exists(single)) {
    e <- readRDS(single)
    c(edges = identical(run$edges, e), pairs = identical(edge_keys(run$edges, p), edge_keys(e, p)))
  }
  list(tavik = run$time, peak = run$peak, worker_peaks = worker_peaks, limits = limits,
       threads = threads, same = same, edges = nrow(run$edges), holds = holds,
       rounds = info$rounds, tails = info$tails)
}

# ---- child: run one case, save its result ------------------------------------------

if (length(args) == 4) {
  case <- args[1]
  dir <- args[2]
  cores <- as.integer(args[3])
  p <- as.double(args[4])
  out <- tryCatch(cases[[case]](dir, cores, p),
                  error = function(e) list(error = conditionMessage(e)))
  saveRDS(out, file.path(dir, sprintf("%s.rds", case)))
  quit(save = "no")
}

# ---- orchestrator ---------------------------------------------------------------------


suppressPackageStartupMessages(library(tavik))
cores <- .Call("tavik_available_cores_call", PACKAGE = "tavik")
dir <- tempfile("scale-bench-")
dir.create(dir)

seeds <- c(fresh = 1, small = 1, medium = 3, p20 = 4, p50 = 6, p100 = 7)
observations <- c(fresh = 200, small = 200, medium = 300, p20 = 300, p50 = 300, p100 = 300)
for (s in names(sizes)[seq_len(if (large) 6 else 4)]) {
  set.seed(seeds[[s]])
  saveRDS(simulate_band(n = observations[[s]], p = sizes[[s]])$x, data_file(dir, sizes[[s]]))
}

# One child per run; a case that fails or is killed gives a row that says so.
run_case <- function(case, p) {
  load <- load_average()
  cat(sprintf("scale_bench: %s%s (%s, load %.1f)\n", case, if (p > 0) sprintf(", p = %.0f", p) else "",
              format(Sys.time(), "%H:%M:%S"), load))
  result <- file.path(dir, sprintf("%s.rds", case))
  unlink(result)
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("--vanilla", shQuote(script), case, shQuote(dir), cores, sprintf("%.0f", p)),
                    env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  out <- if (file.exists(result)) readRDS(result) else
    list(error = sprintf("the child ended with status %d", status))
  out$load <- load
  out
}

fmt <- function(v, digits = 2) {
  if (is.null(v) || length(v) != 1 || !is.finite(v)) "-" else formatC(v, format = "f", digits = digits)
}
big <- function(p) formatC(p, format = "d", big.mark = ",")
qual <- function(q) {
  if (is.null(q)) return("")
  sprintf("F1 %.3f (recall %.3f, false share %.3f, %d edges)", q$f1, q$recall, q$false_share, q$edges)
}
rows <- list()
# `target`: what the issue of these sizes asks of the row, to read the row against.
add_row <- function(case, out, tavik = out$tavik, peer = out$peer, peak = out$peak, quality = "",
                    target = "") {
  if (!is.null(out$error)) quality <- paste("failed:", out$error)
  if (!is.null(out$note)) quality <- trimws(paste(quality, out$note))
  if (quick) target <- ""  # the targets are those of the full sizes
  rows[[length(rows) + 1]] <<- data.frame(
    case = case, tavik_s = fmt(tavik), peer_s = fmt(peer),
    ratio = if (is.null(tavik) || is.null(peer)) "-" else fmt(tavik / peer, 3),
    peak_GB = fmt(peak), load = fmt(out$load, 1), target = target, quality = quality)
}

fresh <- lapply(seq_len(reps), function(r) run_case("fresh", sizes[["fresh"]]))
ok <- Filter(function(f) is.null(f$error), fresh)
fresh_case <- sprintf("fresh session: first psi_learn (p = %s, n = 200) / second call", big(sizes[["fresh"]]))
if (length(ok)) {
  med <- function(name) stats::median(vapply(ok, function(f) f[[name]], numeric(1)))
  add_row(fresh_case, ok[[1]], tavik = med("tavik"), peer = med("peer"), peak = med("peak"),
          quality = sprintf("library(tavik) %.2f s; same graph %s", med("library"),
                            all(vapply(ok, function(f) f$same, logical(1)))),
          target = "ratio near 1")
} else add_row(fresh_case, fresh[[1]], target = "ratio near 1")

out <- run_case("fdr", 0)
add_row("fdr_screen, 1e5 scores / fdrtool", out,
        quality = if (is.null(out$calls)) "" else
          sprintf("q <= 0.05: %d scores (fdrtool %d)", out$calls, out$peer_calls),
        target = "ratio <= 1")

out <- run_case("small", sizes[["small"]])
add_row(sprintf("p = %s, n = 200 / pcor.shrink + fdrtool", big(sizes[["small"]])), out,
        quality = paste0(qual(out$quality),
                         if (!is.null(out$peer_quality)) sprintf("; peer F1 %.3f", out$peer_quality$f1)),
        target = "ratio <= 0.333, F1 >= 0.86")

out <- run_case("medium", sizes[["medium"]])
add_row(sprintf("p = %s, n = 300 / crossprod(scale(x))", big(sizes[["medium"]])), out,
        quality = qual(out$quality), target = "ratio <= 1")

p20 <- run_case("scale", sizes[["p20"]])
add_row(sprintf("p = %s, n = 300, %d threads / crossprod(scale(x))", big(sizes[["p20"]]), cores), p20,
        quality = qual(p20$quality), target = "<= 10 s, ratio <= 0.15, <= 2 GB, F1 >= 0.913")
if (is.null(p20$error)) {
  add_row(sprintf("p = %s: %d threads / 1 thread", big(sizes[["p20"]]), cores),
          modifyList(p20, list(note = p20$one_note)), peer = p20$one_thread, peak = NULL,
          quality = if (is.null(p20$one_thread)) "" else
            sprintf("speed-up %.2f; same graph %s", p20$one_thread / p20$tavik, p20$same_one),
          target = "speed-up >= 8")
}

distributed_row <- function(case, out, single, workers, target) {
  add_row(case, out, peer = single$tavik, target = target,
          quality = if (is.null(out$tavik)) "" else
            sprintf("%s; %d workers x %d threads (%d holding their scores), peaks %s GB, address-space limit %s; %d edges; %d rounds, pairs above the cuts from kept tails: %s",
                    if (is.null(out$same)) "no single-process edges to compare" else
                      sprintf("identical edges %s (pairs %s)", out$same[["edges"]], out$same[["pairs"]]),
                    workers, out$threads, sum(out$holds),
                    paste(vapply(out$worker_peaks, fmt, ""), collapse = "/"),
                    paste(unique(out$limits), collapse = "/"), out$edges, out$rounds,
                    paste(names(out$tails), out$tails, collapse = ", ")))
}

distributed_row(sprintf("p = %s on 3 local workers / single process", big(sizes[["p20"]])),
                run_case("dist3", sizes[["p20"]]), p20, 3L, "ratio <= 1.3, identical edges")

if (large) {
  out <- run_case("large", sizes[["p50"]])
  add_row(sprintf("p = %s, n = 300, %d threads", big(sizes[["p50"]]), cores), out,
          quality = qual(out$quality), target = "<= 600 s, <= 12 GB")
  p100 <- run_case("large", sizes[["p100"]])
  add_row(sprintf("p = %s, n = 300, %d threads", big(sizes[["p100"]]), cores), p100,
          quality = qual(p100$quality),
          target = "<= 1800 s, <= 16 GB, recall >= 0.85, false share <= 0.1")
  distributed_row(sprintf("p = %s on 4 local workers (5 GiB each) / single process", big(sizes[["p100"]])),
                  run_case("dist4", sizes[["p100"]]), p100, 4L, "identical edges, each worker within 5 GiB")
}
unlink(dir, recursive = TRUE)

table <- do.call(rbind, rows)
commit <- tryCatch(suppressWarnings(system2("git", c("-C", shQuote(dirname(script)), "rev-parse", "--short", "HEAD"),
                                            stdout = TRUE, stderr = FALSE)),
                   error = function(e) character(0))
memory <- as.double(gsub("[^0-9]", "", grep("^MemTotal", readLines("/proc/meminfo"), value = TRUE))) / 2^20
header <- c(sprintf("scale_bench: %s, %d cores, %.0f GB memory, tavik %s%s; %s",
                    format(Sys.time(), "%Y-%m-%d %H:%M %Z"), cores, memory,
                    as.character(utils::packageVersion("tavik")),
                    if (length(commit) == 1 && nzchar(commit)) paste0(" (script from checkout ", commit, ")") else "",
                    if (large) "large cases run" else "large cases not run (TAVIK_BENCH_LARGE=1 runs them)"),
            "ratio = tavik s / peer s; peak = the child process's VmHWM after psi_learn (distributed: the caller's); load = 1-minute load average at the case's start")
# A pipe table (it pastes into bench/README.md as it is), columns padded to their widths.
cells <- rbind(c("case", "tavik s", "peer s", "ratio", "peak GB", "load", "target", "quality"),
               as.matrix(table))
widths <- apply(nchar(cells), 2, max)
padded <- vapply(seq_len(ncol(cells)), function(k) formatC(cells[, k], width = -widths[k]),
                 character(nrow(cells)))
rule <- vapply(widths, function(w) strrep("-", w), "")
body <- apply(rbind(padded[1, ], rule, padded[-1, , drop = FALSE]), 1,
              function(r) paste0("| ", paste(r, collapse = " | "), " |"))
lines <- c(header, "", body)
cat(lines, sep = "\n")
out_file <- Sys.getenv("TAVIK_BENCH_TABLE", file.path(dirname(script), "figures", "scale_bench.txt"))
dir.create(dirname(out_file), showWarnings = FALSE, recursive = TRUE)
writeLines(lines, out_file)
cat(sprintf("scale_bench: table written to %s\n", out_file))

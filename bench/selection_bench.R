# The exact selection of the screening subsample's ranks on W PSOCK workers: rounds and
# bytes per round of the two methods of the distributed run ("thinned": every range
# returns thinned keys of each bracket, at least 4 W of them; "counted": a few keys per
# range and bracket, then exact counts below chosen splitters), checked against the keys
# of a full sort. The targets and the key budget keep the proportions of p = 50,000
# (1e5 targets, 12,500 ranks apart, a budget of 3e6 keys for 1.25e9 keys): G = N /
# 12500 targets, a budget of N / 417 keys, so that every figure scales by 1e5 / G to
# p = 50,000 (bytes without each round's fixed message overhead). A second line per run uses the run's own defaults (budget 3e6, the
# subsample's own ranks). Reports figures; never fails a build.
#
# Run: Rscript bench/selection_bench.R [W ...] (default 2 3 4 8); TAVIK_BENCH_P sets p
# (default 3000).
suppressPackageStartupMessages(library(tavik))
if (!requireNamespace("future", quietly = TRUE) || !requireNamespace("parallelly", quietly = TRUE)) {
  cat("selection_bench: future and parallelly are needed; skipped\n")
  quit(save = "no")
}
args <- commandArgs(trailingOnly = TRUE)
workers <- if (length(args)) as.integer(args) else c(2L, 3L, 4L, 8L)
p <- as.integer(Sys.getenv("TAVIK_BENCH_P", "3000"))
set.seed(20261221)
x <- simulate_band(n = 60, p = p)$x
N <- p * (p - 1) / 2
scaled_targets <- round(seq(0, N - 1, length.out = round(N / 12500)))
cat(sprintf("selection_bench: p = %d, N = %.3g keys; scaled case: %d targets, budget %.0f keys (x %.0f to p = 50000)\n",
            p, N, length(scaled_targets), N / 417, 1e5 / length(scaled_targets)))

run_one <- function(ctx, targets, method, budget, truth, overhead) {
  old <- options(tavik.selection = method, tavik.selection_keys = budget)
  on.exit(options(old))
  first <- ctx$round + 1L
  started <- proc.time()[["elapsed"]]
  got <- tavik:::select_keys(ctx, targets, 1L, method)
  seconds <- proc.time()[["elapsed"]] - started
  rt <- ctx$round_traffic[ctx$round_traffic$stage == method, ]
  ctx$round_traffic <- ctx$round_traffic[ctx$round_traffic$stage != method, ]
  exact <- identical(got$value, truth$value[targets + 1]) && identical(got$index, truth$index[targets + 1])
  list(rounds = nrow(rt), to = rt$to_workers - overhead[1], from = rt$from_workers - overhead[2],
       exact = exact, seconds = seconds)
}

show <- function(w, case, method, r, scale) {
  mb <- function(v) paste(sprintf("%.2f", v * scale / 2^20), collapse = " ")
  cat(sprintf("W = %2d %-8s %-8s exact %s, %d rounds, %.1f s; MB to workers per round: %s; back: %s; total %.1f MB\n",
              w, case, method, r$exact, r$rounds, r$seconds, mb(r$to), mb(r$from),
              sum(r$to + r$from) * scale / 2^20))
}

for (w in workers) {
  cl <- parallelly::makeClusterPSOCK(w, rscript_libs = .libPaths(), verbose = FALSE,
                                     rscript_startup = quote(options(tavik.threads = 1L)))
  old_plan <- future::plan(future::cluster, workers = cl)
  ctx <- tavik:::distributed_context(x, "selection_bench")
  tavik:::distributed_round(ctx, "scores", 1L, function(k) list(list(op = "state")), with_data = TRUE)
  # The bytes of a round that carries nothing (token, range, answer fields) are left out
  # of the figures, which count what the selection itself moves.
  tavik:::distributed_round(ctx, "empty", 1L, function(k) list(list(op = "state")))
  overhead <- unlist(ctx$round_traffic[ctx$round_traffic$stage == "empty", 2:3])
  all <- unlist(lapply(tavik:::distributed_round(ctx, "scores", 1L,
                                                 function(k) list(list(op = "scores"))),
                       function(r) r[[1]]$score))
  ord <- order(all, seq_along(all))
  truth <- list(value = all[ord], index = ord)
  ranks <- .Call("tavik_subsample_ranks_call", N, PACKAGE = "tavik") - 1
  for (method in c("thinned", "counted")) {
    show(w, "scaled", method, run_one(ctx, scaled_targets, method, N / 417, truth, overhead), 1e5 / length(scaled_targets))
    show(w, "default", method, run_one(ctx, ranks, method, NULL, truth, overhead), 1)
  }
  tavik:::distributed_round(ctx, "release", 0L, function(k) list(), release = TRUE)
  future::plan(old_plan)
  parallel::stopCluster(cl)
}

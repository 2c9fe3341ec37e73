# Whether the screening still sees a sparse signal: psi_learn's recall and false share on
# band (AR(2), about 2 edges per variable) and random graphs (Erdos-Renyi blocks of 1000
# variables, edge probability 3/1000: about 1.5 edges per variable), n = 300, at the
# signal shares of p = 20,000, 50,000 and 100,000, for the sweeps floors 3, 5 and 15
# (at 100,000 or more screened pairs the floor is the sweep count).
#   A. p = 20,000 directly, one data seed per graph, one run at a time;
#   B. the same signal shares at p = 10,000: the graph on only m = p_small^2 / p_target of
#      the variables, the rest independent, so that the share of true edges among all
#      pairs (and so among the screened subsample) is that of the full graph at p_target;
#      the subsample's size is the one the default takes at p_target, so the subsample
#      holds as many true edges as it would there. Two data seeds per size (one at the
#      share of p = 20,000, which A runs directly);
#   C. independent data at p = 10,000 with the subsample of p = 100,000 (3 seeds): runs
#      with an edge;
#   D. stability under the fit's seed: band data at the share of p = 100,000 (data seed
#      1), fit seeds 7, 8 and 9: the pairwise Jaccard index of the edge sets.
# Band data must reach recall >= 0.85 with a false share <= 0.1 at every size. Figures
# only; it never fails a build. Each psi_learn runs on TAVIK_BENCH_THREADS native threads
# (6 by default); part A one run at a time (p = 20,000 holds 7.5 GB).
# TAVIK_BENCH_QUICK=1: parts B to D only, p_small = 5000, one data seed, floors 3 and 15.
local({
  here <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(here)) dirname(here[1]) else "bench", "calibration_helpers.R"))
})
options(width = 160)
quick <- bench_quick()
threads <- suppressWarnings(as.integer(Sys.getenv("TAVIK_BENCH_THREADS", "6")))
if (is.na(threads) || threads < 1) threads <- 6L
n <- 300
floors <- if (quick) c(3L, 15L) else c(3L, 5L, 15L)
p_small <- if (quick) 5000 else 10000
targets <- c(20000, 50000, 100000)
data_seeds <- if (quick) 1L else 1:2
block <- 1000  # variables per Erdos-Renyi block

# ---- data ------------------------------------------------------------------------------

# p variables, the graph on the first m of them (the rest independent N(0, 1)); the truth
# as a sparse symmetric 0/1 matrix.
sparse_truth <- function(i, j, p) {
  Matrix::sparseMatrix(i = pmin(i, j), j = pmax(i, j), x = rep(1, length(i)), dims = c(p, p),
                       symmetric = TRUE)
}
simulate_part <- function(kind, n, p, m) {
  x <- matrix(stats::rnorm(n * p), n, p)
  if (kind == "band") {
    sim <- simulate_band(n, m)
    x[, seq_len(m)] <- sim$x
    e <- Matrix::summary(methods::as(sim$truth, "generalMatrix"))
    e <- e[e$i < e$j, ]
    truth <- sparse_truth(e$i, e$j, p)
  } else {
    edges <- list()
    for (start in seq(1, m, by = block)) {
      size <- min(block, m - start + 1)
      sim <- simulate_from_adjacency(n, random_graph(size))
      x[, start - 1 + seq_len(size)] <- sim$x
      w <- which(upper.tri(sim$truth) & sim$truth == 1L, arr.ind = TRUE)
      edges[[length(edges) + 1]] <- start - 1 + w
    }
    w <- do.call(rbind, edges)
    truth <- sparse_truth(w[, 1], w[, 2], p)
  }
  colnames(x) <- paste0("V", seq_len(p))
  list(x = x, truth = truth, true_edges = Matrix::nnzero(truth) / 2)
}

# Variables carrying the graph at p_small for the share of a full graph at p_target: the
# true edges are about proportional to the graph's variables (2 m for the band, 1.5 m for
# the random blocks), so m / choose(p_small, 2) = p_target / choose(p_target, 2).
signal_variables <- function(p_target) round(p_target * choose(p_small, 2) / choose(p_target, 2))

# ---- runs ------------------------------------------------------------------------------

# The subsample size that the default takes at p_target, when the installed tavik has a
# size rule (default_subsample_rows); today's fixed 100,000 otherwise.
rule <- get0("default_subsample_rows", envir = asNamespace("tavik"), inherits = FALSE)
subsample_at <- function(p) if (is.null(rule)) min(choose(p, 2), 1e5) else rule(p, FALSE)

learn_at <- function(x, p_target, sweeps, seed = 7) {
  if (!is.null(rule)) {
    # psi_learn's own size rule, evaluated at the target's p.
    utils::assignInNamespace("default_subsample_rows", function(p, exact) rule(p_target, exact),
                             "tavik")
    on.exit(utils::assignInNamespace("default_subsample_rows", rule, "tavik"))
  }
  set.seed(seed)
  suppressMessages(psi_learn(x, sweeps = sweeps, threads = threads, progress = FALSE,
                             keep_psi = FALSE))
}

measure <- function(g, sim) {
  hits <- if (nrow(g$edges)) sum(sim$truth[cbind(g$edges$i, g$edges$j)] == 1) else 0
  k <- function(fit) if (is.data.frame(fit)) nrow(fit) else NA
  data.frame(edges = nrow(g$edges), recall = hits / sim$true_edges,
             false = if (nrow(g$edges)) 1 - hits / nrow(g$edges) else 0,
             K1 = k(g$fits$correlation), K2 = k(g$fits$psi))
}

started <- Sys.time()
run_design <- function(task) {
  set.seed(task$seed)
  sim <- simulate_part(task$kind, n, task$p,
                       if (task$p == task$p_target) task$p else signal_variables(task$p_target))
  share <- sim$true_edges / choose(task$p, 2)
  rows <- lapply(floors, function(sweeps) {
    seconds <- system.time(g <- learn_at(sim$x, task$p_target, sweeps))[["elapsed"]]
    data.frame(kind = task$kind, p = task$p, p_target = task$p_target, seed = task$seed,
               sweeps = sweeps, true_edges = sim$true_edges, share = share,
               in_subsample = share * subsample_at(task$p_target), measure(g, sim),
               seconds = seconds)
  })
  do.call(rbind, rows)
}
# A: one run at a time (several GB each); TAVIK_SPARSE_DIRECT names the graphs run
# directly ("band,random" by default, "" for none).
direct <- strsplit(Sys.getenv("TAVIK_SPARSE_DIRECT", "band,random"), ",")[[1]]
runs <- lapply(if (quick) character() else direct, function(kind)
  run_design(list(kind = kind, p = 20000, p_target = 20000, seed = 1L)))
# B: the share of p = 20,000 once (A runs it directly), the larger ones on every seed, on
# TAVIK_BENCH_CORES forked workers (about 2 GB each at p = 10,000).
tasks <- list()
for (p_target in targets) for (kind in c("band", "random"))
  for (seed in if (p_target == min(targets)) 1L else data_seeds)
    tasks[[length(tasks) + 1]] <- list(kind = kind, p = p_small, p_target = p_target, seed = seed)
runs <- do.call(rbind, c(runs, run_parallel(tasks, run_design)))
print(runs, row.names = FALSE)

# C. independent data with the subsample of the largest target.
null_runs <- list()
for (seed in if (quick) 1:2 else 1:3) {
  set.seed(100 + seed)
  x <- matrix(stats::rnorm(n * p_small), n, p_small)
  for (sweeps in range(floors)) {
    g <- learn_at(x, max(targets), sweeps)
    null_runs[[length(null_runs) + 1]] <- data.frame(seed = seed, sweeps = sweeps, edges = nrow(g$edges))
  }
}
null_runs <- do.call(rbind, null_runs)
rm(x)

# D. the edge sets of three fit seeds.
set.seed(1)
sim <- simulate_part("band", n, p_small, signal_variables(max(targets)))
stability <- do.call(rbind, lapply(floors, function(sweeps) {
  sets <- lapply(7:9, function(seed) {
    g <- learn_at(sim$x, max(targets), sweeps, seed)
    (g$edges$i - 1) * p_small + g$edges$j
  })
  j <- combn(3, 2, function(k) jaccard(sets[[k[1]]], sets[[k[2]]]))
  data.frame(sweeps = sweeps, jaccard_mean = mean(j), jaccard_min = min(j),
             edges = paste(range(lengths(sets)), collapse = "-"))
}))
rm(sim)

# ---- the table -------------------------------------------------------------------------

cat(sprintf("\nn = %d; recall / false share (edges) per sweeps floor; m = variables carrying the graph; 'in subsample' = true edges expected among the screened pairs\n", n))
keys <- unique(runs[c("kind", "p", "p_target")])
table <- do.call(rbind, lapply(seq_len(nrow(keys)), function(k) {
  r <- merge(keys[k, ], runs)
  out <- data.frame(graph = keys$kind[k],
                    design = if (keys$p[k] == keys$p_target[k]) sprintf("p = %d", keys$p[k]) else
                      sprintf("p = %d, m = %d", keys$p[k], signal_variables(keys$p_target[k])),
                    `share of p` = keys$p_target[k], seeds = length(unique(r$seed)),
                    `true edges` = round(mean(r$true_edges)),
                    `in subsample` = round(mean(r$in_subsample), 1), check.names = FALSE)
  for (sweeps in floors) {
    v <- r[r$sweeps == sweeps, ]
    out[[sprintf("floor %d", sweeps)]] <- sprintf("%.3f/%.3f (K %s)", mean(v$recall), mean(v$false),
                                                 paste(unique(paste0(v$K1, ",", v$K2)), collapse = " "))
  }
  out[["s/run 3..15"]] <- paste(round(tapply(r$seconds, r$sweeps, mean), 1), collapse = "/")
  out
}))
print(table, row.names = FALSE, right = FALSE)
cat("(K a,b: components selected in the correlation and psi stages; K 1 with edges: the tail check found the signal)\n")
cat(sprintf("\nIndependent data, p = %d, n = %d, the subsample of p = %d: runs with an edge %s\n",
            p_small, n, max(targets),
            paste(sprintf("%d/%d at floor %d", tapply(null_runs$edges > 0, null_runs$sweeps, sum),
                          tapply(null_runs$edges, null_runs$sweeps, length), sort(unique(null_runs$sweeps))),
                  collapse = ", ")))
cat(sprintf("Band data at the share of p = %d, fit seeds 7..9: Jaccard mean/min\n", max(targets)))
print(stability, row.names = FALSE)
cat(sprintf("(%.0f s wall, %d threads)\n", as.numeric(difftime(Sys.time(), started, units = "secs")), threads))

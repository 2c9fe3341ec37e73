# The default number of sweeps of the mixture fits, max(floor, ceiling(50000 / S)) for S
# screened scores (pairs), for several floors, with the default null rule (K_min = 1,
# central empirical null) on every target the default must meet:
#   A. fdr_screen, N = 20,000 scores (S = N, so the floor decides), 20 seeds: runs with a
#      discovery on pure null scores; mean false discovery proportion and power at
#      q <= 0.05 with 1 %, 2 % and 10 % signals N(3.5, 1), next to fdrtool; the selected
#      number of components (K = 1, the null-only fit, discovers nothing);
#   B. psi_learn on independent data, n = 200, 20 seeds: runs with an edge at p = 100
#      (S = 4950, where the 50,000-step rule gives 11 sweeps) and p = 500 (S = 100,000,
#      where the floor decides);
#   C. seed-to-seed stability (pairwise Jaccard index of the edge sets of seeds 1..4) on
#      band data (p = 1000 and 200 at n = 200, p = 500 at n = 100; F1 against the truth,
#      at p = 1000 also on two more data seeds), ALL (the 1000 most variable probes) and
#      daily stock returns less the market factor (nonparanormal scores, one principal
#      component removed);
#   D. the Jaccard index of C on band p = 1000 and the stock data with the mixture's null
#      (empirical_null = FALSE);
#   E. the time of psi_learn on band data, n = 300, p = 1000 and 5000, one run each on 1
#      and on 4 threads, with nothing else of the study running.
# Each distinct sweep count is run once; floors whose rule gives the same count share its
# runs (every floor gives 11 sweeps at p = 100). Figures only; it never fails a build.
# Large p, where the subsample holds few true edges, is bench/sparse_signal.R.
# TAVIK_BENCH_QUICK=1: 5 seeds in A and B, 2 in C and D, p = 1000 in E.
local({
  here <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(here)) dirname(here[1]) else "bench", "calibration_helpers.R"))
})
options(width = 160)
quick <- bench_quick()

floors <- c(3, 5, 8, 15)
sweeps_of <- function(floor, S) as.integer(max(floor, ceiling(50000 / min(S, 100000))))
started <- Sys.time()

# Each task is run once per distinct sweep count among the floors; the rows of the floors
# are then filled from those runs.
distinct_sweeps <- function(S) sort(unique(vapply(floors, sweeps_of, integer(1), S = S)))

# ---- A. fdr_screen --------------------------------------------------------------------

N <- 20000
seeds <- if (quick) 1:5 else 1:20
scenarios <- c(`pure null` = 0, `1% signal` = 0.01, `2% signal` = 0.02, `10% signal` = 0.10)
screen_tasks <- expand.grid(scenario = names(scenarios), seed = seeds, stringsAsFactors = FALSE)
screen_runs <- do.call(rbind, run_parallel(split(screen_tasks, seq_len(nrow(screen_tasks))), function(task) {
  set.seed(task$seed)
  signal <- seq_len(N) <= round(scenarios[[task$scenario]] * N)
  z <- ifelse(signal, stats::rnorm(N, 3.5), stats::rnorm(N))
  measure <- function(q) {
    found <- q <= 0.05
    c(found = sum(found), FDP = if (any(found)) sum(found & !signal) / sum(found) else 0,
      power = if (any(signal)) sum(found & signal) / sum(signal) else NA)
  }
  rows <- lapply(distinct_sweeps(N), function(sweeps) {
    set.seed(1000 + task$seed)
    r <- screen(z, sweeps = sweeps)
    data.frame(task, sweeps = sweeps, t(measure(r$qvalue)), K = fit_size(screen_fit(r)))
  })
  ft <- fdrtool::fdrtool(z, statistic = "normal", plot = FALSE, verbose = FALSE)
  do.call(rbind, c(rows, list(data.frame(task, sweeps = NA, t(measure(ft$qval)), K = NA))))
}))

# ---- B. independent data ----------------------------------------------------------------

independent_p <- c(100, 500)
null_tasks <- expand.grid(p = independent_p, seed = seeds)
null_runs <- do.call(rbind, run_parallel(split(null_tasks, seq_len(nrow(null_tasks))), function(task) {
  set.seed(task$seed)
  x <- simulate_graph("independent", 200, task$p)$x
  do.call(rbind, lapply(distinct_sweeps(choose(task$p, 2)), function(sweeps) {
    set.seed(100 + task$seed)
    g <- learn(x, sweeps = sweeps, progress = FALSE)
    data.frame(task, sweeps = sweeps, edges = nrow(g$edges))
  }))
}))

# ---- C. stability and band F1 ---------------------------------------------------------------

band_data <- function(p, seed, n = 200) { set.seed(seed); simulate_band(n, p) }
stocks_less_market <- function() {
  r <- load_stock_returns()
  if (is.null(r)) NULL else remove_factors(nonparanormal(r), k = 1)
}
data_sets <- list(`band p = 1000` = band_data(1000, 1), `band p = 200` = band_data(200, 1),
                  `band n = 100, p = 500` = band_data(500, 1, n = 100),
                  ALL = load_all_expression(), `stocks - market` = stocks_less_market())
missing <- names(data_sets)[vapply(data_sets, is.null, logical(1))]
if (length(missing)) cat("left out (data package not installed):", missing, "\n")
data_sets <- data_sets[!vapply(data_sets, is.null, logical(1))]
matrix_of <- function(d) if (is.list(d)) d$x else d
# Extra band data seeds for F1 (one fit each, seed 1).
f1_data <- if (quick) list() else list(`band p = 1000` = lapply(2:3, function(s) band_data(1000, s)))

stability_seeds <- if (quick) 1:2 else 1:4
stab_tasks <- list()
for (name in names(data_sets)) {
  S <- choose(ncol(matrix_of(data_sets[[name]])), 2)
  for (sweeps in distinct_sweeps(S)) {
    for (seed in stability_seeds)
      stab_tasks[[length(stab_tasks) + 1]] <- list(data = name, data_seed = 1, sweeps = sweeps, seed = seed)
    for (k in seq_along(f1_data[[name]]))
      stab_tasks[[length(stab_tasks) + 1]] <- list(data = name, data_seed = k + 1, sweeps = sweeps, seed = 1)
  }
}
stab_runs <- run_parallel(stab_tasks, function(task) {
  d <- if (task$data_seed == 1) data_sets[[task$data]] else f1_data[[task$data]][[task$data_seed - 1]]
  set.seed(task$seed)
  g <- learn(matrix_of(d), sweeps = task$sweeps, progress = FALSE)
  list(edges = edge_keys(g$adjacency),
       F1 = if (is.list(d)) graph_accuracy(g$adjacency, d$truth)[["F1"]] else NA)
})

# ---- D. the same stability under the mixture's null ----------------------------------------

# empirical_null = FALSE: the null is every component but the top one, so the fit decides
# the cut itself; the floor of 15 was chosen under that rule.
mixture_data <- intersect(c("band p = 1000", "stocks - market"), names(data_sets))
mix_tasks <- list()
for (name in mixture_data) for (sweeps in distinct_sweeps(choose(ncol(matrix_of(data_sets[[name]])), 2)))
  for (seed in stability_seeds) mix_tasks[[length(mix_tasks) + 1]] <- list(data = name, sweeps = sweeps, seed = seed)
mix_runs <- run_parallel(mix_tasks, function(task) {
  set.seed(task$seed)
  g <- learn(matrix_of(data_sets[[task$data]]), sweeps = task$sweeps, empirical_null = FALSE,
             progress = FALSE)
  edge_keys(g$adjacency)
})

# ---- E. time ------------------------------------------------------------------------------

time_p <- if (quick) 1000 else c(1000, 5000)
time_runs <- list()
for (p in time_p) {
  x <- { set.seed(1); simulate_band(300, p)$x }
  for (sweeps in distinct_sweeps(choose(p, 2))) for (threads in c(1L, 4L)) {
    set.seed(1)
    seconds <- system.time(suppressMessages(
      psi_learn(x, sweeps = sweeps, threads = threads, progress = FALSE)))[["elapsed"]]
    time_runs[[length(time_runs) + 1]] <- data.frame(p = p, sweeps = sweeps, threads = threads,
                                                     seconds = seconds)
  }
}
time_runs <- do.call(rbind, time_runs)

# ---- the table ------------------------------------------------------------------------------

rows <- lapply(floors, function(floor) {
  out <- data.frame(floor = floor)
  s <- screen_runs[!is.na(screen_runs$sweeps) & screen_runs$sweeps == sweeps_of(floor, N), ]
  out$`null runs with disc.` <- sprintf("%d/%d", sum(s$found[s$scenario == "pure null"] > 0),
                                       sum(s$scenario == "pure null"))
  for (sc in names(scenarios)) {
    v <- s[s$scenario == sc, ]
    if (sc != "pure null")
      out[[paste("FDR/power", sub(" signal", "", sc))]] <- sprintf("%.3f/%.3f", mean(v$FDP), mean(v$power))
    out[[paste("K=1/2/3", sub(" signal", "", sc))]] <- paste(tabulate(v$K, 3), collapse = "/")
  }
  for (p in independent_p) {
    v <- null_runs[null_runs$p == p & null_runs$sweeps == sweeps_of(floor, choose(p, 2)), ]
    out[[sprintf("indep. p=%d edges (sweeps)", p)]] <- sprintf("%d/%d (%d)", sum(v$edges > 0), nrow(v),
                                                               sweeps_of(floor, choose(p, 2)))
  }
  for (name in names(data_sets)) {
    sweeps <- sweeps_of(floor, choose(ncol(matrix_of(data_sets[[name]])), 2))
    pick <- vapply(stab_tasks, function(t) t$data == name && t$sweeps == sweeps, logical(1))
    main <- pick & vapply(stab_tasks, function(t) t$data_seed == 1, logical(1))
    sets <- lapply(stab_runs[main], `[[`, "edges")
    pairs <- utils::combn(length(sets), 2)
    j <- apply(pairs, 2, function(k) jaccard(sets[[k[1]]], sets[[k[2]]]))
    out[[paste("J", name)]] <- sprintf("%.3f/%.3f", mean(j), min(j))
    out[[paste("edges", name)]] <- paste(range(lengths(sets)), collapse = "-")
    if (grepl("^band", name)) {
      f1 <- vapply(stab_runs[pick], `[[`, numeric(1), "F1")
      out[[paste("F1", name)]] <- sprintf("%.3f/%.3f", mean(f1), min(f1))
    }
  }
  for (name in mixture_data) {
    sweeps <- sweeps_of(floor, choose(ncol(matrix_of(data_sets[[name]])), 2))
    sets <- mix_runs[vapply(mix_tasks, function(t) t$data == name && t$sweeps == sweeps, logical(1))]
    pairs <- utils::combn(length(sets), 2)
    j <- apply(pairs, 2, function(k) jaccard(sets[[k[1]]], sets[[k[2]]]))
    out[[paste("J", name, "(mixture null)")]] <- sprintf("%.3f/%.3f", mean(j), min(j))
  }
  for (p in time_p) for (threads in c(1L, 4L)) {
    v <- time_runs[time_runs$p == p & time_runs$threads == threads &
                     time_runs$sweeps == sweeps_of(floor, choose(p, 2)), ]
    out[[sprintf("s p=%d %dthr", p, threads)]] <- round(v$seconds, 2)
  }
  out
})
table <- do.call(rbind, rows)
ft <- screen_runs[is.na(screen_runs$sweeps), ]
fdrtool_of <- function(sc) with(ft[ft$scenario == sc, ], sprintf("%.3f/%.3f", mean(FDP), mean(power)))
cat(sprintf("fdrtool at q <= 0.05: pure null %d/%d runs with a discovery; FDR/power %s at 1 %%, %s at 2 %%, %s at 10 %%\n",
            sum(ft$found[ft$scenario == "pure null"] > 0), sum(ft$scenario == "pure null"),
            fdrtool_of("1% signal"), fdrtool_of("2% signal"), fdrtool_of("10% signal")))
cat("Per floor of max(floor, ceiling(50000 / S)); J = pairwise Jaccard mean/min over fit seeds",
    paste(stability_seeds, collapse = ", "), "; F1 mean/min; s = seconds of psi_learn, n = 300\n")
print(t(table), quote = FALSE)
cat(sprintf("(%.0f s wall on %d workers)\n",
            as.numeric(difftime(Sys.time(), started, units = "secs")), bench_cores()))

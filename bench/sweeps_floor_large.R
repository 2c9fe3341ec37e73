# The sweeps floor where the graph is large: psi_learn's F1, recall and false share on
# band data (simulate_band, n = 300) at p = 20,000 for several floors, and what the fits
# cost at p = 1000 and 5000. At 100,000 or more screened pairs (p >= 448) the default
# sweep count is the floor, so `sweeps = floor` runs that floor.
#   A. p = 20,000, data seeds 1..8 (TAVIK_FLOOR_SEEDS, e.g. "1:12"), floors 5, 8 and 15
#      (TAVIK_FLOORS, e.g. "5,15"). Each data seed runs every floor from the same fit
#      seed (the data seed), so the floors are compared within a data set; floor 5 runs
#      once more from fit seed 100 + the data seed: the spread the fit's random stream
#      alone gives, against which a floor's difference is read. The default storage.
#   B. p = 1000 (n = 200) and 5000 (n = 300), data seeds 1 and 3 as in scale_bench.R:
#      psi_learn's seconds at 1 sweep and at each floor (median of 3 runs at p = 1000),
#      the fits' seconds per sweep from the line through them (the rest of a run does
#      not depend on the sweeps), and at p = 1000 corpcor::pcor.shrink + fdrtool on the
#      same data (median of 3), with the ratio of each floor's run to it.
# Runs of part A go on TAVIK_BENCH_CORES forked workers (1 by default) at
# TAVIK_BENCH_THREADS native threads each (6 by default); part B runs one call at a time
# on TAVIK_BENCH_THREADS threads after A. A run at p = 20,000 holds about 2.1 GB.
# TAVIK_FLOOR_OUT names a directory that keeps each data seed's rows: a second run with
# the same directory reuses them (so a stopped study resumes). TAVIK_FLOOR_PARTS = "A",
# "B" or "AB" (default). Figures only; it never fails a build.
local({
  here <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(here)) dirname(here[1]) else "bench", "calibration_helpers.R"))
})
options(width = 160)

env_int <- function(name, default) {
  v <- suppressWarnings(as.integer(Sys.getenv(name, as.character(default))))
  if (is.na(v) || v < 1) as.integer(default) else v
}
threads <- env_int("TAVIK_BENCH_THREADS", 6)
seeds <- eval(parse(text = Sys.getenv("TAVIK_FLOOR_SEEDS", "1:8")))
floors <- as.integer(strsplit(Sys.getenv("TAVIK_FLOORS", "5,8,15"), ",")[[1]])
parts <- Sys.getenv("TAVIK_FLOOR_PARTS", "AB")
out_dir <- Sys.getenv("TAVIK_FLOOR_OUT", tempfile("sweeps-floor-"))
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
started <- Sys.time()

# Edges as keys i * p + j (i < j), so that found and true edges compare as numbers.
band_truth_keys <- function(truth) {
  e <- Matrix::summary(methods::as(truth, "generalMatrix"))
  e <- e[e$i < e$j, ]
  as.double(e$i) * nrow(truth) + e$j
}
measure <- function(g, truth_keys, p) {
  found <- as.double(g$edges$i) * p + g$edges$j
  hit <- sum(found %in% truth_keys)
  c(edges = length(found),
    F1 = if (length(found)) 2 * hit / (length(found) + length(truth_keys)) else 0,
    recall = hit / length(truth_keys),
    false_share = if (length(found)) 1 - hit / length(found) else 0,
    K_cor = nrow(g$fits$correlation), K_psi = nrow(g$fits$psi))
}
elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, seconds = proc.time()[["elapsed"]] - t0)
}

# ---- A. p = 20,000 ------------------------------------------------------------------------

p_large <- as.double(Sys.getenv("TAVIK_FLOOR_P", "20000"))  # smaller for a trial of the script
run_seed <- function(seed) {
  file <- file.path(out_dir, sprintf("large-%d.rds", seed))
  if (file.exists(file)) return(readRDS(file))
  set.seed(seed)
  sim <- simulate_band(300, p_large)
  truth <- band_truth_keys(sim$truth)
  runs <- rbind(data.frame(floor = floors, fit_seed = seed),
                data.frame(floor = min(floors), fit_seed = 100 + seed))
  rows <- lapply(seq_len(nrow(runs)), function(r) {
    set.seed(runs$fit_seed[r])
    run <- elapsed(psi_learn(sim$x, sweeps = runs$floor[r], threads = threads, progress = FALSE))
    data.frame(seed = seed, runs[r, ], t(measure(run$value, truth, p_large)),
               seconds = run$seconds)
  })
  rows <- do.call(rbind, rows)
  saveRDS(rows, file)
  rows
}

if (grepl("A", parts)) {
  large <- do.call(rbind, run_parallel(as.list(seeds), run_seed))
  cat(sprintf("\nA. band data, n = 300, p = %.0f, %d threads a run: every run\n", p_large, threads))
  print(large[order(large$seed, large$fit_seed, large$floor), ], row.names = FALSE, digits = 4)

  main <- large[large$fit_seed == large$seed, ]
  summary_row <- function(d) {
    data.frame(runs = nrow(d), F1_mean = mean(d$F1), F1_min = min(d$F1), F1_sd = stats::sd(d$F1),
               recall = mean(d$recall), false_share = mean(d$false_share),
               edges = mean(d$edges), seconds = mean(d$seconds))
  }
  by_floor <- do.call(rbind, lapply(floors, function(f) data.frame(floor = f, summary_row(main[main$floor == f, ]))))
  cat("\nA. means over the data seeds (fit seed = data seed)\n")
  print(by_floor, row.names = FALSE, digits = 4)

  # Within a data seed: each floor against the lowest, and the lowest against itself
  # from the other fit seed (the noise of the random stream alone).
  base <- main[main$floor == min(floors), c("seed", "F1")]
  paired <- lapply(setdiff(floors, min(floors)), function(f) {
    d <- merge(main[main$floor == f, c("seed", "F1")], base, by = "seed")
    data.frame(against = sprintf("floor %d - floor %d", f, min(floors)), seeds = nrow(d),
               mean = mean(d$F1.x - d$F1.y), se = stats::sd(d$F1.x - d$F1.y) / sqrt(nrow(d)),
               min = min(d$F1.x - d$F1.y), max = max(d$F1.x - d$F1.y))
  })
  other <- large[large$fit_seed == 100 + large$seed, c("seed", "F1")]
  d <- merge(other, base, by = "seed")
  paired[[length(paired) + 1]] <- data.frame(
    against = sprintf("floor %d, fit seed 100 + s - fit seed s", min(floors)), seeds = nrow(d),
    mean = mean(d$F1.x - d$F1.y), se = stats::sd(d$F1.x - d$F1.y) / sqrt(nrow(d)),
    min = min(d$F1.x - d$F1.y), max = max(d$F1.x - d$F1.y))
  cat("\nA. F1 differences within a data seed\n")
  print(do.call(rbind, paired), row.names = FALSE, digits = 3)
  both <- rbind(main[main$floor == min(floors), ], large[large$fit_seed == 100 + large$seed, ])
  cat(sprintf("\nA. floor %d over both fit seeds: F1 mean %.4f over %d runs\n", min(floors),
              mean(both$F1), nrow(both)))
}

# ---- B. the fits' cost at p = 1000 and 5000 ---------------------------------------------

median_seconds <- function(times, f) {
  runs <- lapply(seq_len(times), function(i) elapsed(f()))
  list(seconds = stats::median(vapply(runs, `[[`, double(1), "seconds")), value = runs[[1]]$value)
}
if (grepl("B", parts)) {
  cost <- list()
  peer <- NULL
  for (size in list(c(p = 1000, n = 200, seed = 1, times = 3), c(p = 5000, n = 300, seed = 3, times = 1))) {
    set.seed(size[["seed"]])
    sim <- simulate_band(size[["n"]], size[["p"]])
    truth <- band_truth_keys(sim$truth)
    for (s in sort(unique(c(1L, floors)))) {
      r <- median_seconds(size[["times"]], function() {
        set.seed(2)
        psi_learn(sim$x, sweeps = s, threads = threads, progress = FALSE)
      })
      cost[[length(cost) + 1]] <- data.frame(p = size[["p"]], sweeps = s, seconds = r$seconds,
                                             t(measure(r$value, truth, size[["p"]])))
    }
    if (size[["p"]] == 1000 && requireNamespace("corpcor", quietly = TRUE) &&
        requireNamespace("fdrtool", quietly = TRUE)) {
      peer <- median_seconds(3, function() {
        pc <- corpcor::pcor.shrink(sim$x, verbose = FALSE)
        fdrtool::fdrtool(pc[upper.tri(pc)], statistic = "correlation", plot = FALSE,
                         verbose = FALSE)$qval
      })$seconds
    }
  }
  cost <- do.call(rbind, cost)
  per_sweep <- vapply(split(cost, cost$p), function(d) unname(stats::coef(stats::lm(seconds ~ sweeps, d))[2]),
                      double(1))
  cost$fit_seconds <- per_sweep[as.character(cost$p)] * cost$sweeps
  cost$fit_share <- cost$fit_seconds / cost$seconds
  if (!is.null(peer)) cost$against_peers <- ifelse(cost$p == 1000, cost$seconds / peer, NA)
  cat(sprintf("\nB. psi_learn on %d threads (seed 2 after the data's seed); fits %s s a sweep at p = %s\n",
              threads, paste(sprintf("%.3f", per_sweep), collapse = " / "),
              paste(names(per_sweep), collapse = " / ")))
  if (!is.null(peer)) cat(sprintf("   corpcor::pcor.shrink + fdrtool at p = 1000: %.3f s\n", peer))
  print(cost, row.names = FALSE, digits = 3)
}
cat(sprintf("\nsweeps_floor_large.R: %.0f s\n", as.double(difftime(Sys.time(), started, units = "secs"))))

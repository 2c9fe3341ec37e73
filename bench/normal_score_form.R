# The defaults' normal scores: the direct form (erf or erfc of |z|/sqrt 2, Acklam's
# quantile and one Halley step, within 2e-14 of the exact score) against the chain of
# log-probabilities that exact = TRUE and the .C entries take (within about 1e-9). Band
# data (simulate_band) and random graphs (about 3 neighbours a node), n = 300, several
# p, seeds 1..S; set.seed(seed) before the data and before every call, one thread per run.
# Per seed:
#   form:  psi_learn(x) against psi_learn(x) under the test-only option
#          tavik.normal_form = "chain" (the defaults with the chain's normal scores): the
#          edges that differ, each run's F1 against the truth, and whether R's random
#          stream after the call agrees;
#   seed:  the chain's run against the chain from fit seed 1000 + seed on the same data:
#          what a change of seed alone moves.
# TAVIK_NORMAL_LARGE=1 adds p = 20,000 band runs of each form (seed 1, n = 300) on
# TAVIK_BENCH_THREADS threads (4 by default), twice each, back to back, with their wall
# and CPU seconds (the process's, all threads): run it under taskset.
# Figures only; it never fails a build. TAVIK_BENCH_QUICK=1: 3 seeds, p = 200 and 500.
local({
  here <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(here)) dirname(here[1]) else "bench", "calibration_helpers.R"))
})
options(width = 160)
quick <- bench_quick()
sizes <- if (quick) c(200, 500) else c(200, 500, 1000, 2000)
seeds <- if (quick) 1:3 else 1:10
kinds <- c("band", "random")
n <- 300

run_form <- function(x, form, seed, threads = 1L) {
  old <- options(tavik.normal_form = form)
  on.exit(options(old))
  set.seed(seed)
  started <- proc.time()
  g <- suppressMessages(psi_learn(x, threads = threads, progress = FALSE))
  spent <- proc.time() - started
  list(graph = g, seconds = spent[["elapsed"]],
       cpu = spent[["user.self"]] + spent[["sys.self"]], stream = .Random.seed)
}

differing <- function(a, b) length(setdiff(union(a, b), intersect(a, b)))

one <- function(task) {
  set.seed(task$seed)
  d <- simulate_graph(task$kind, n, task$p)
  direct <- run_form(d$x, "direct", task$seed)
  chain <- run_form(d$x, "chain", task$seed)
  other <- run_form(d$x, "chain", 1000 + task$seed)
  e <- lapply(list(direct, chain, other), function(r) edge_keys(r$graph$adjacency))
  data.frame(kind = task$kind, p = task$p, seed = task$seed,
             edges_direct = length(e[[1]]), edges_chain = length(e[[2]]),
             form_differ = differing(e[[1]], e[[2]]), seed_differ = differing(e[[2]], e[[3]]),
             f1_direct = graph_accuracy(direct$graph$adjacency, d$truth)[["F1"]],
             f1_chain = graph_accuracy(chain$graph$adjacency, d$truth)[["F1"]],
             same_stream = identical(direct$stream, chain$stream))
}

tasks <- list()
for (kind in kinds) for (p in sizes) for (seed in seeds) tasks[[length(tasks) + 1]] <- list(kind = kind, p = p, seed = seed)
started <- Sys.time()
rows <- do.call(rbind, run_parallel(tasks, one))
cat("Per run:\n")
print(rows, row.names = FALSE)
cat("\nSummary (edges differing: sum over seeds, and the share of the chain's edges):\n")
for (kind in kinds) for (p in sizes) {
  r <- rows[rows$kind == kind & rows$p == p, ]
  cat(sprintf("%-7s p = %5d: form: %2d of %2d seeds differ, %4d edges (%.3f %%), most %3d | seed: %4d edges (%.2f %%) | F1 direct %.4f, chain %.4f | same stream %d of %d\n",
              kind, p, sum(r$form_differ > 0), nrow(r), sum(r$form_differ),
              100 * sum(r$form_differ) / sum(r$edges_chain), max(r$form_differ),
              sum(r$seed_differ), 100 * sum(r$seed_differ) / sum(r$edges_chain),
              mean(r$f1_direct), mean(r$f1_chain), sum(r$same_stream), nrow(r)))
}
cat(sprintf("\n%.0f s\n", as.numeric(difftime(Sys.time(), started, units = "secs"))))

if (identical(Sys.getenv("TAVIK_NORMAL_LARGE"), "1")) {
  # The band's true edges join variables 1 or 2 apart; edges keyed as (i - 1) p + j.
  threads <- as.integer(Sys.getenv("TAVIK_BENCH_THREADS", "4"))
  p <- 20000
  set.seed(1)
  x <- simulate_band(n, p)$x
  keys <- function(g) (as.double(g$edges$i) - 1) * p + g$edges$j
  f1 <- function(g) 2 * sum(abs(g$edges$i - g$edges$j) <= 2) / (nrow(g$edges) + 2 * p - 3)
  cat(sprintf("\np = 20,000, band, seed 1, %d threads, the forms back to back twice:\n", threads))
  runs <- list()
  for (form in c("chain", "direct", "chain", "direct")) {
    r <- run_form(x, form, 1, threads)
    runs[[form]] <- r
    cat(sprintf("  %-6s %6.2f s (CPU %6.1f s), %d edges, F1 %.4f\n", form, r$seconds, r$cpu,
                nrow(r$graph$edges), f1(r$graph)))
  }
  cat(sprintf("  edges differing between the forms: %d; same stream: %s\n",
              differing(keys(runs$direct$graph), keys(runs$chain$graph)),
              identical(runs$direct$stream, runs$chain$stream)))
}

# How far the R functions' default and exact = TRUE (the .C entries' arithmetic and
# rules) can differ, and where a last-bit difference of the closed-form digamma series
# grows into different edges. Band data (simulate_band, n = 300) at several p, many
# seeds, set.seed(seed) before every call. Per seed:
#   total:  default(x) against exact = TRUE on x, what a user sees (the series and the
#           tie rules differ);
#   series: default(x) against exact = TRUE on the columns put in the order of their tie
#           ranks, so that index order gives the default's tie choices: what is left is
#           the series (and, below the subsample threshold, the order of the working set).
# It also records whether R's random stream after the call agrees (the Metropolis chain
# after each fit takes a number of uniforms that depends on its acceptances, the one draw
# count that depends on values) and how far the fitted mixtures' parameters are apart.
# Figures only; it never fails a build. TAVIK_BENCH_QUICK=1: 4 seeds, p = 500 and 1000.
local({
  here <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(here)) dirname(here[1]) else "bench", "calibration_helpers.R"))
})
options(width = 160)
quick <- bench_quick()
sizes <- if (quick) c(500, 1000) else c(300, 1000, 2000)
seeds <- if (quick) 1:4 else 1:20

named_edges <- function(g) {
  e <- g$edges
  sort(paste(pmin(e$from, e$to), pmax(e$from, e$to)))
}

# The columns in ascending tie rank, from the data the native call receives.
rank_order <- function(x) {
  s <- tavik:::graph_settings(x, 0.05, NULL, 3, 1, NULL, TRUE, "psi_learn")
  order(tavik:::native_column_ranks(s$x))
}

one_run <- function(x, seed, exact) {
  set.seed(seed)
  g <- suppressWarnings(learn(x, exact = exact))
  list(edges = named_edges(g), fits = g$fits, stream = .Random.seed)
}

fit_gap <- function(a, b) {
  if (is.null(a) || is.null(b) || nrow(a) != nrow(b)) return(NA_real_)
  max(abs(unlist(a[c("weight", "mean", "scale", "shape")]) -
          unlist(b[c("weight", "mean", "scale", "shape")])))
}

tasks <- list()
for (p in sizes) for (seed in seeds) tasks[[length(tasks) + 1]] <- list(p = p, seed = seed)
started <- Sys.time()
results <- run_parallel(tasks, function(task) {
  set.seed(task$seed)
  x <- simulate_band(300, task$p)$x
  o <- rank_order(x)
  default <- one_run(x, task$seed, FALSE)
  exact <- one_run(x, task$seed, TRUE)
  aligned <- one_run(x[, o], task$seed, TRUE)
  record <- function(a, b) c(
    differ = length(setdiff(a$edges, b$edges)) + length(setdiff(b$edges, a$edges)),
    edges = length(a$edges),
    correlation_gap = fit_gap(a$fits$correlation, b$fits$correlation),
    psi_gap = fit_gap(a$fits$psi, b$fits$psi),
    same_stream = identical(a$stream, b$stream))
  list(total = record(default, exact), series = record(default, aligned))
})

summarise <- function(part) {
  rows <- list()
  for (p in sizes) {
    pick <- which(vapply(tasks, function(t) t$p == p, logical(1)))
    m <- do.call(rbind, lapply(results[pick], `[[`, part))
    rows[[length(rows) + 1]] <- data.frame(
      p = p, seeds = nrow(m), seeds_differ = sum(m[, "differ"] > 0),
      edges_differ = sum(m[, "differ"]), most_in_one_seed = max(m[, "differ"]),
      share = sprintf("%.3f %%", 100 * sum(m[, "differ"]) / sum(m[, "edges"])),
      same_stream = sum(m[, "same_stream"]),
      correlation_fit_gap = signif(max(m[, "correlation_gap"], na.rm = TRUE), 2),
      psi_fit_gap = signif(max(m[, "psi_gap"], na.rm = TRUE), 2))
  }
  do.call(rbind, rows)
}
cat("\nDefault against exact = TRUE on the same data (series and tie rules differ)\n")
print(summarise("total"), row.names = FALSE)
cat("\nDefault against exact = TRUE with the columns in tie-rank order (the series alone)\n")
print(summarise("series"), row.names = FALSE)
cat("same_stream: seeds whose random stream after the call is the same in both; *_fit_gap: the\n",
    "largest difference of a fitted mixture parameter (NA where K differs)\n", sep = "")
cat(sprintf("%d seeds x sizes in %.0f s\n", length(tasks),
            as.numeric(difftime(Sys.time(), started, units = "secs"))))

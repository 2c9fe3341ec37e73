# Time of the R side of psi_learn() and psi_scores() around their native call, at n = 300
# and growing p: each data check and step as the former R expression computed it, against
# the native pass that replaced it (the same values: every pair is checked identical()),
# then the whole of check_graph_data as psi_learn runs it, and psi_scores' pair frame.
# The near-copy candidate screen runs on one thread and on every core (the same
# candidates). Elapsed seconds, the median of five runs; the garbage collections that a
# step's temporaries cause are left to R's own timing (see reserve_heap in R/native.R).
library(tavik)
n <- 300
cores <- .Call("tavik_available_cores_call", PACKAGE = "tavik")
median_time <- function(expr, runs = 5) {
  expr <- substitute(expr)
  env <- parent.frame()
  stats::median(vapply(seq_len(runs), function(r) system.time(eval(expr, env))[["elapsed"]], 0))
}
ns <- asNamespace("tavik")

# The former R computations: the checks and the standardisation as the tests have them.
local({
  here <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  bench <- if (length(here)) dirname(here[1]) else "bench"
  source(file.path(bench, "..", "tests", "testthat", "helper-former-checks.R"), local = globalenv())
})
former_units <- function(z) z / rep(sqrt(colSums(z * z)), each = nrow(z))
former_frame <- function(p, labels) {
  counts <- (p - 1):1
  i <- rep.int(seq_len(p - 1), counts)
  j <- sequence(counts, from = 2:p)
  frame <- data.frame(i = i, j = j)
  frame$from <- labels[i]
  frame$to <- labels[j]
  frame
}
# The value of `code` on k threads, the library's count restored after.
on_threads <- function(k, code) {
  old <- ns$set_threads(k)
  on.exit(ns$set_threads(old))
  force(code)
}

frame_now <- function(p, labels, threads) {
  old <- ns$set_threads(threads)
  on.exit(ns$set_threads(old))
  pairs <- ns$pair_index(p)
  frame <- data.frame(i = pairs$i, j = pairs$j)
  frame$from <- labels[pairs$i]
  frame$to <- labels[pairs$j]
  frame
}

rows <- list()
for (p in c(1500, 5000, 20000)) {
  set.seed(p)
  x <- simulate_band(n, p)$x
  x[, 2] <- x[, 1] + rnorm(n, sd = 0.01)
  ns$set_threads(cores)
  flags <- ns$column_flags(x)
  stopifnot(identical(flags$nonfinite, unname(former_flags(x)$nonfinite)),
            identical(flags$constant, unname(former_flags(x)$constant)))
  zu <- ns$standardise_columns(x, units = TRUE)
  z <- former_standardise(x)
  stopifnot(identical(zu$z, z), identical(zu$u, former_units(z)))
  ns$set_threads(1L)
  c1 <- ns$grid_candidates(zu$u, 0.999, 12L)
  ns$set_threads(cores)
  stopifnot(identical(c1, ns$grid_candidates(zu$u, 0.999, 12L)))
  found <- suppressWarnings(ns$near_copy_pairs(z, 0.999, screen = TRUE))
  step <- function(what, before, now) {
    rows[[length(rows) + 1]] <<- data.frame(p = p, step = what, former = before, now = now,
                                            ratio = before / now)
  }
  step("non-finite and constant columns", median_time(former_flags(x)),
       median_time(ns$column_flags(x)))
  step("standardise + unit columns", median_time(former_units(former_standardise(x))),
       median_time(ns$standardise_columns(x, units = TRUE)))
  step("candidate screen (1 thread / all)", median_time(on_threads(1L, ns$grid_candidates(zu$u, 0.999, 12L))),
       median_time(ns$grid_candidates(zu$u, 0.999, 12L)))
  step("check_graph_data (1 thread / all)",
       median_time(on_threads(1L, suppressWarnings(ns$check_graph_data(x, 10L)))),
       median_time(suppressWarnings(ns$check_graph_data(x, 10L))))
  if (p <= 5000) {
    labels <- colnames(x)
    stopifnot(identical(frame_now(p, labels, cores), former_frame(p, labels)))
    step("psi_scores pair frame", median_time(former_frame(p, labels), 3),
         median_time(frame_now(p, labels, cores), 3))
  }
  cat(sprintf("n = %d, p = %5d: %d candidate pairs, %d near-copy pairs found\n",
              n, p, length(c1$i), nrow(found)))
}
table <- do.call(rbind, rows)
table$former <- round(table$former, 3)
table$now <- round(table$now, 3)
table$ratio <- round(table$ratio, 1)
cat(sprintf("Data checks before the native call (seconds, median of 5; %d cores):\n", cores))
print(table, row.names = FALSE)

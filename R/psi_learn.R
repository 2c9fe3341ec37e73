# Graph learning by psi-learning: psi_learn() runs both screened stages (tavik1),
# psi_scores() the first stage alone (tavik_sub).

# The defaults of the three fit settings, chosen from trials on simulated band data
# (bench/defaults.R; the figures are in bench/README.md).
default_max_neighbours <- function(n) as.integer(max(0, min(10, n - 4)))

# The gain of the mixture fit is set per step (0.01 for the first 10000 steps, then
# 100/t), so a fit converges after a number of steps, not of sweeps: enough sweeps for
# about 50000 steps, and at least a floor. Under the central empirical null the fit only
# decides whether there are signals (the q-values come from that null), and where its
# null-only fit wins on a tail far above the null the tail check overrules it, so the
# floor is 5: every target of bench/sweeps_choice.R held at 3 as at 15, and in
# bench/sparse_signal.R (band graphs at the signal shares of p = 20,000 to 100,000) 5 is
# the smallest floor whose mean recall reached 0.85 at every share (0.856 at 100,000;
# 0.842 at 3, within the seeds' noise) and kept the edge sets there as stable under the
# fit's seed as 15 (Jaccard 0.99; 0.97 at 3), at a third of the fits' time of 15. The
# same floor at every size: at p = 20,000 (bench/sweeps_floor_large.R, 12 data seeds) F1
# was 0.9131 at 5 and 0.9124 at 15 (0.9125 at 8 and at 5 on 8 of them), the floors'
# paired differences within the spread that a second fit seed alone gives (F1 follows
# the psi stage's edge count, which moves with the random stream), while at p = 1000
# each sweep above 5 adds about 0.1 s to a run of 0.66 s against the peers' 2.2 s. With
# the mixture's null (empirical_null = FALSE) the fit sets the cut, and below 15 sweeps
# the edge sets of stock data moved with the seed (Jaccard 0.80 to 0.85 at 3 and 5, 0.96
# at 15, worst pair); exact = TRUE keeps 15 as well.
default_sweeps <- function(scores, floor = 15) as.integer(max(floor, ceiling(50000 / scores)))
sweeps_floor <- function(empirical_null, exact) if (empirical_null && !exact) 5 else 15

# The most pairs a stage's subsample holds: the fixed 100,000 up to p = 20,000 and
# under exact = TRUE; beyond, 5 p, so that the subsample keeps the share of true edges
# it has at p = 20,000 (about 20 of a band graph's 2 p): at p = 50,000 and 100,000 the
# 100,000 pairs held 8 and 4, and the null-only fit won (bench/sparse_signal.R).
default_subsample_rows <- function(p, exact) {
  if (exact) 100000L else as.integer(min(2e6, max(100000, 5 * p)))
}

graph_settings <- function(x, alpha1, max_neighbours, K_max, K_min, sweeps, both_stages,
                           what, empirical_null = TRUE, distributed = FALSE,
                           output_dir = NULL, exact = FALSE, keep_psi = TRUE,
                           progress = FALSE) {
  empirical_null <- check_flag(empirical_null, "empirical_null")
  x <- unique_column_names(check_numeric_table(x, "x"), "x")
  n <- nrow(x)
  if (is.null(max_neighbours)) max_neighbours <- default_max_neighbours(n)
  max_neighbours <- check_whole(max_neighbours, "max_neighbours", 0L,
                                what = " (neighbours kept per variable)")
  components <- check_components(K_min, K_max)
  alpha1 <- check_probability(alpha1, "alpha1")
  subsample_rows <- default_subsample_rows(ncol(x), exact)
  if (is.null(sweeps)) {
    sweeps <- default_sweeps(min(choose(ncol(x), 2), subsample_rows), sweeps_floor(empirical_null, exact))
  }
  sweeps <- check_whole(sweeps, "sweeps", 1L, what = " (passes of each mixture fit)")
  flags <- check_graph_shape(x, max_neighbours)
  output_dir <- check_output_dir(output_dir)
  # keep_psi NULL: every psi score is kept where they fit comfortably (always for files,
  # never when distributed).
  if (is.null(keep_psi)) {
    keep_psi <- !is.null(output_dir) ||
      (!distributed && psi_fit_comfortably(n, ncol(x), max_neighbours))
  }
  # After every check of the arguments and the one-pass checks of the data, and before
  # the standardisation and the copy check, which looks at pairs of columns: a call that
  # cannot fit is refused before anything of p^2 size is formed.
  theoretical_below <- if (exact) 0L else kTheoreticalNullBelow
  # A theoretical-null psi stage needs its few psi scores for the signal criterion.
  keep_native <- keep_psi || choose(ncol(x), 2) < theoretical_below
  storage <- NULL
  if (!distributed) {
    storage <- choose_pair_storage(n, ncol(x), max_neighbours, both_stages, keep_native,
                                   subsample_rows)
    check_memory(storage$bytes, sprintf("%s at p = %d", what, ncol(x)))
    if (progress) announce_run(what, n, ncol(x), storage$bytes, sweeps, both_stages, keep_psi,
                              subsample_rows, storage$storage)
    # With room to spare: a heap grown to just the need shrinks again at the first
    # collection that finds it mostly free.
    reserve_heap(1.5 * graph_r_bytes(n, ncol(x), both_stages, !is.null(colnames(x)),
                                     storage$storage, keep_native))
  }
  inform_raw_counts(x)
  x <- check_graph_data(x, max_neighbours, flags)
  list(x = x, storage = storage$storage, alpha1 = alpha1,
       neighbour_alpha = neighbour_threshold(alpha1, ncol(x), theoretical_below),
       max_neighbours = max_neighbours,
       K_max = components$K_max, K_min = components$K_min, sweeps = sweeps,
       empirical_null = empirical_null, output_dir = output_dir, subsample_rows = subsample_rows,
       theoretical_below = theoretical_below, factor_share = leading_share(x),
       keep_psi = keep_psi, keep_native = keep_native)
}

# What a large graph call will take, said before it starts (when progress is on): the
# memory of the estimate the memory check uses, and the time of a simple model of the
# run. The pair passes (the correlation and psi scores, their normal scores and orders)
# take kPairSeconds a pair on one thread, and each further thread adds kThreadGain of
# one; the correlation stage alone is kFirstStageShare of them. The fits take
# kFitStepSeconds for each of their dependent steps (sweeps times the screened pairs,
# at most the subsample's rows, per stage). Measured on a 15-core machine at n = 300 on
# band data: the pair rate from p = 20,000 on 15 threads with the scores held (10.9 s),
# the recomputing passes from p = 100,000 on 13 threads (842 s); bench/run_estimate.R and
# bench/README.md. Calls estimated below kAnnounceSeconds say nothing.
kPairSeconds <- 5e-7
kThreadGain <- 0.6
kFirstStageShare <- 0.7
kFitStepSeconds <- 5e-7
kAnnounceSeconds <- 5
# Where nothing per pair is held (storage "recompute") each stage forms its scores again
# for every counting pass of its subsample (three; the pairs above the cut are kept by
# the last of them): three times the pair work of a stage whose scores are held (at
# p = 100,000, 5e9 pairs on 13 threads, a correlation pass took about 125 s, a psi pass
# about 155 s).
kRecomputePasses <- 3

run_seconds <- function(p, sweeps, both_stages, threads, rows = 100000, storage = "hold") {
  pairs <- choose(p, 2)
  stages <- if (both_stages) 2 else 1
  passes <- pairs * kPairSeconds * (if (both_stages) 1 else kFirstStageShare) /
    (1 + kThreadGain * (threads - 1)) * (if (identical(storage, "recompute")) kRecomputePasses else 1)
  passes + stages * sweeps * min(pairs, rows) * kFitStepSeconds
}

announce_run <- function(what, n, p, bytes, sweeps, both_stages, keep_psi, rows = 100000,
                         storage = "hold") {
  threads <- .Call(C_tavik_threads_call, NULL)
  seconds <- run_seconds(p, sweeps, both_stages, threads, rows, storage)
  if (seconds < kAnnounceSeconds) return(invisible())
  pairs <- choose(p, 2)
  tavik_inform(sprintf("%s: %d variables, %.3g pairs: about %s of memory and %s on %d thread%s%s",
                       what, p, pairs, format_bytes(bytes), format_seconds(seconds), threads,
                       if (threads == 1) "" else "s",
                       if (keep_psi) "" else sprintf("; the psi scores (%s) will not be kept, pair_psi() gives any pair's",
                                                     format_bytes(8 * pairs))),
               c("tavik_estimate_message", "tavik_progress_message"),
               data = list(bytes = bytes, seconds = seconds, threads = threads))
}

format_seconds <- function(seconds) {
  if (seconds < 90) sprintf("%.0f s", seconds)
  else if (seconds < 5400) sprintf("%.0f min", seconds / 60)
  else sprintf("%.1f h", seconds / 3600)
}

# Runs both stages (or the correlation stage alone) through the .Call entry, on the
# thread count the calling function set.
run_graph <- function(s, alpha2, exact, progress, verbose, both_stages) {
  clear_spares()
  ints <- as.integer(c(s$max_neighbours, s$K_max, s$K_min, s$sweeps, s$theoretical_below,
                       s$subsample_rows))
  reals <- as.double(c(s$neighbour_alpha, alpha2))
  flags <- c(exact, verbose, progress, both_stages, s$empirical_null)
  if (s$storage == "memory") native_graph(s$x, ints, reals, flags)
  else native_ranged_graph(s$x, ints, reals, flags, s$storage, s$keep_native)
}

# A stage that ended without a result: "too small" means nothing is significant and is
# handled by the caller; "too big" (the q-value scan reached the smallest score) and the
# failures stop.
stage_failure <- function(reason, stage, alpha, what) {
  name <- if (stage == "correlation") "alpha1" else "alpha2"
  stop_for_reason(reason, what, switch(reason,
    "too big" = sprintf("at %s = %g nearly every pair of the %s stage is significant (the q-value scan reached the smallest score): choose a smaller %s",
                        name, alpha, stage, name),
    "no mixture" = sprintf("the %s stage of %s selected no mixture (every fit's criterion was NaN or above 1e100): the scores may hold a far outlier, or columns may be copies of each other",
                           stage, what)))
}

# Help page: man/psi_learn.Rd (hand-written).
psi_learn <- function(x, alpha1 = 0.05, alpha2 = 0.05, max_neighbours = NULL,
                      K_max = 3, K_min = 1, sweeps = NULL, empirical_null = TRUE,
                      exact = FALSE,
                      threads = getOption("tavik.threads"), progress = interactive(),
                      verbose = FALSE, output_dir = NULL, distributed = FALSE,
                      keep_psi = NULL, assay = NULL) {
  started <- Sys.time()
  local_threads(threads)
  call <- match.call()
  container <- container_data(x, assay)
  if (!is.null(container)) x <- container$x
  alpha2 <- check_probability(alpha2, "alpha2")
  exact <- check_exact(exact)
  progress <- check_flag(progress, "progress")
  verbose <- check_flag(verbose, "verbose")
  distributed <- check_flag(distributed, "distributed")
  if (!is.null(keep_psi)) keep_psi <- check_flag(keep_psi, "keep_psi")
  if (!is.null(output_dir) && isFALSE(keep_psi)) {
    arg_error("`output_dir` writes every psi score: it needs keep_psi = TRUE")
  }
  s <- graph_settings(x, alpha1, max_neighbours, K_max, K_min, sweeps, TRUE, "psi_learn",
                      empirical_null, distributed, output_dir, exact, keep_psi, progress)
  keep_psi <- s$keep_psi
  output_dir <- s$output_dir
  files <- open_result_files(output_dir, c("sim0.pcor.est.ini", "sim0.mat"))
  # Files left unwritten (no result, or none of that kind) were only emptied.
  on.exit(close_result_files(files, remove = TRUE), add = TRUE)
  n <- nrow(s$x)
  p <- ncol(s$x)
  labels <- colnames(s$x)

  run <- if (distributed) {
    # A theoretical-null stage needs its few psi scores for the signal criterion.
    run_distributed(s, alpha2, exact, verbose, both_stages = TRUE,
                    keep_psi = keep_psi || choose(p, 2) < s$theoretical_below,
                    what = "psi_learn", progress = progress)
  } else {
    run_graph(s, alpha2, exact, progress, verbose, both_stages = TRUE)
  }
  reason <- reason_name(run$reason)
  first <- reason_name(run$correlation$reason)
  outcome <- "edges"
  if (reason != "done") {
    stage <- if (identical(first, "done")) "psi" else "correlation"
    stage_failure(reason, stage, if (stage == "correlation") s$alpha1 else alpha2, "psi_learn")
    if (stage == "correlation") {
      run$psi_scores <- if (keep_psi) rep(NA_real_, p * (p - 1) / 2)
      outcome <- "no significant correlation"
      inform_empty(empty_reason(s, run$correlation, stage, s$alpha1))
    } else {
      outcome <- "no significant psi score"
      inform_empty(empty_reason(s, run$psi, stage, alpha2))
    }
    run$edge_i <- run$edge_j <- integer()
    run$edge_q <- run$edge_psi <- numeric()
  }
  # A theoretical-null psi stage keeps its edges only where the psi scores hold a signal.
  criteria <- NULL
  if (outcome == "edges" && identical(as.integer(run$psi$fit$k), 0L) && !is.null(run$psi_scores)) {
    criteria <- signal_criteria(normal_scores_of_psi(run$psi_scores))
    if (!(criteria[["signal"]] < criteria[["null"]])) {
      outcome <- "no significant psi score"
      why <- list(reason = "no signal",
                  text = sprintf("No signal found: the %d psi scores, screened against the theoretical null N(0, 1), are fitted better by that null alone than with a signal component (%d would pass alpha2 = %g alone)",
                                 length(run$psi_scores), length(run$edge_i), alpha2))
      if (factor_dominates(s$factor_share, n, p)) {
        why <- list(reason = "common factor",
                    text = paste0(why$text, "; ", factor_sentence(s$factor_share)))
      }
      inform_empty(why)
      run$edge_i <- run$edge_j <- integer()
      run$edge_q <- run$edge_psi <- numeric()
    }
  }
  if (is.null(run$edge_psi)) {
    run$edge_psi <- run$psi_scores[(run$edge_i - 1) * p - run$edge_i * (run$edge_i - 1) / 2 +
                                     (run$edge_j - run$edge_i)]
  }
  graph <- new_graph(p, n, labels, if (keep_psi) run$psi_scores, run$edge_i, run$edge_j,
                     run$edge_q, run$edge_psi,
                     lists = if (identical(first, "done") && !is.null(run$list_count))
                       list(count = run$list_count, node = run$list_node),
                     data_key = data_key(s$x),
                     fits = list(correlation = mixture_frame(run$correlation$fit,
                                                             run$correlation$rows),
                                 psi = mixture_frame(run$psi$fit, run$psi$rows)),
                     settings = list(alpha1 = s$alpha1, alpha2 = alpha2,
                                     max_neighbours = s$max_neighbours, K_max = s$K_max,
                                     K_min = s$K_min, sweeps = s$sweeps,
                                     empirical_null = s$empirical_null, exact = exact),
                     outcome = outcome, call = call)
  graph$factor_share <- s$factor_share
  if (!is.null(criteria)) attr(graph$fits$psi, "criteria") <- criteria
  graph$node_table <- node_table(labels, p, container$features)
  graph$data <- data_source(n, p, container)
  if (distributed) attr(graph, "distributed") <- attr(run, "distributed")
  if (!is.null(files)) {
    if (outcome != "no significant correlation") {
      files <- write_result_file(files, "sim0.pcor.est.ini", psi_lines(graph))
    }
    if (outcome == "edges") files <- write_result_file(files, "sim0.mat", adjacency_lines(graph))
  }
  if (!distributed) progress_done(progress, started, "psi_learn", sprintf(", %d edges", nrow(graph$edges)))
  graph
}

# A "tavik_graph": the edges (pair order) with their psi scores and q-values, every
# pair's psi score in pair order where they were kept, the correlation stage's
# neighbourhood lists (what pair_psi forms any pair's psi score from) with a key of the
# data, and the fitted mixtures. The sparse adjacency is formed when it is read
# (graph$adjacency, `$.tavik_graph`), so that the Matrix package is loaded only then.
new_graph <- function(p, n, labels, psi, i, j, q, edge_psi, fits, settings, outcome, call,
                      lists = NULL, data_key = NULL) {
  edges <- data.frame(i = i, j = j)
  if (!is.null(labels)) {
    edges$from <- labels[i]
    edges$to <- labels[j]
  }
  edges$psi <- edge_psi
  edges$qvalue <- q
  structure(list(edges = edges, adjacency = NULL, psi = psi, fits = fits,
                 nodes = labels, n = n, p = p, settings = settings, outcome = outcome,
                 call = call, lists = lists, data_key = data_key),
            class = "tavik_graph")
}

# The sparse symmetric adjacency of a graph's edges (a Matrix "dsCMatrix").
graph_adjacency <- function(graph) {
  edges <- .subset2(graph, "edges")
  labels <- .subset2(graph, "nodes")
  p <- .subset2(graph, "p")
  Matrix::sparseMatrix(i = edges$i, j = edges$j, x = rep(1, nrow(edges)), dims = c(p, p),
                       symmetric = TRUE,
                       dimnames = if (is.null(labels)) NULL else list(labels, labels))
}

# A graph's fields as a list's; its adjacency is formed on reading (a graph saved before
# it was formed on reading holds its own).
#' @export
`$.tavik_graph` <- function(x, name) {
  value <- .subset2(x, name, exact = FALSE)
  if (is.null(value) && identical(name, "adjacency")) graph_adjacency(x) else value
}

#' @export
`[[.tavik_graph` <- function(x, i, ...) {
  value <- .subset2(x, i, ...)
  if (is.null(value) && identical(i, "adjacency")) graph_adjacency(x) else value
}

# A key of the standardised data, by which pair_psi() knows it is given the same data
# again: each column's products with fixed weights (p doubles).
data_key <- function(z) {
  # drop(crossprod(cos(seq_len(nrow(z))), z)), to the bit and with its names, on the
  # library's threads.
  key <- drop(leading_products(z, matrix(cos(seq_len(nrow(z)))), "second"))
  names(key) <- colnames(z)
  key
}

# The default of keep_psi: every pair's psi score (8 bytes a pair) is kept when it takes
# at most a quarter of the memory left once the run itself has what it needs (the
# estimate the memory check uses), so that a kept graph leaves room for the session's
# other work. The run's own need is that of the single-process path.
kKeepPsiShare <- 0.25
# Beyond 1 GiB of psi scores (p of about 16,000) a graph kept in memory, saved and
# loaded again is dominated by scores that pair_psi() forms on demand for the pairs
# asked about; below it the whole vector is cheap to keep.
kKeepPsiMost <- 2^30

psi_fit_comfortably <- function(n, p, max_neighbours) {
  left <- as.double(available_memory()) - ranged_memory(n, p, max_neighbours, "hold", FALSE)
  8 * choose(p, 2) <= min(kKeepPsiShare * left, kKeepPsiMost)
}

# Help page: man/psi_scores.Rd (hand-written).
psi_scores <- function(x, alpha1 = 0.05, max_neighbours = NULL, K_max = 3,
                       K_min = 1, sweeps = NULL, empirical_null = TRUE,
                       exact = FALSE,
                       threads = getOption("tavik.threads"), progress = interactive(),
                       verbose = FALSE, output_dir = NULL, distributed = FALSE,
                       assay = NULL) {
  started <- Sys.time()
  local_threads(threads)
  container <- container_data(x, assay)
  if (!is.null(container)) x <- container$x
  exact <- check_exact(exact)
  progress <- check_flag(progress, "progress")
  verbose <- check_flag(verbose, "verbose")
  distributed <- check_flag(distributed, "distributed")
  s <- graph_settings(x, alpha1, max_neighbours, K_max, K_min, sweeps, FALSE, "psi_scores",
                      empirical_null, distributed, output_dir, exact, TRUE, progress)
  output_dir <- s$output_dir
  files <- open_result_files(output_dir, "sim0.pcor.est.ini")
  on.exit(close_result_files(files, remove = TRUE), add = TRUE)
  p <- ncol(s$x)
  run <- if (distributed) {
    run_distributed(s, 0.5, exact, verbose, both_stages = FALSE, keep_psi = TRUE,
                    what = "psi_scores", progress = progress)
  } else {
    run_graph(s, 0.5, exact, progress, verbose, both_stages = FALSE)
  }
  reason <- reason_name(run$reason)
  if (reason != "done") {
    stage_failure(reason, "correlation", s$alpha1, "psi_scores")
    tavik_abort(sprintf("no correlation is significant at alpha1 = %g, so no variable has a neighbourhood to condition on: choose a larger alpha1",
                        s$alpha1), "tavik_threshold_error")
  }
  pairs <- pair_index(p)
  scores <- data.frame(i = pairs$i, j = pairs$j)
  labels <- colnames(s$x)
  if (!is.null(labels)) {
    scores$from <- labels[pairs$i]
    scores$to <- labels[pairs$j]
  }
  scores$psi <- run$psi_scores
  attr(scores, "settings") <- c(s[c("alpha1", "max_neighbours", "K_max", "K_min", "sweeps",
                                    "empirical_null")],
                                list(exact = exact))
  attr(scores, "fit") <- mixture_frame(run$correlation$fit, run$correlation$rows)
  attr(scores, "factor_share") <- s$factor_share
  if (factor_dominates(s$factor_share, nrow(s$x), p)) {
    tavik_inform(paste0("psi_scores: ", factor_sentence(s$factor_share)), "tavik_factor_message",
                 data = list(share = s$factor_share[1]))
  }
  if (!is.null(container)) attr(scores, "nodes") <- node_table(labels, p, container$features)
  if (!is.null(files)) {
    files <- write_result_file(files, "sim0.pcor.est.ini",
                               pair_lines(pairs$i, pairs$j, run$psi_scores))
  }
  if (!distributed) progress_done(progress, started, "psi_scores", "")
  scores
}

# The native result files, when the user asks for them, formed from the values in the
# entries' own formats (" %d %d %g" per pair; p lines of " %d").
pair_lines <- function(i, j, psi) sprintf(" %d %d %g", i, j, psi)

psi_lines <- function(graph) {
  pairs <- pair_index(graph$p)
  pair_lines(pairs$i, pairs$j, graph$psi)
}

adjacency_lines <- function(graph) {
  apply(as.matrix(graph), 1, function(row) paste0(" ", row, collapse = ""))
}

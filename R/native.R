# The front door to the native library: every routine the R functions call, through its
# registered symbol (useDynLib(tavik, .registration = TRUE), .Call(C_...)), the thread
# count of a call, and the one table from a reason to a classed condition. Every native
# result arrives as R values with a reason code; no file is written or read and no
# console text is searched.

# The reason codes of the native pipelines, in the order the library numbers them.
kReasons <- c("done", "too small", "too big", "no mixture", "refused", "allocation failure",
              "out of memory", "interrupted", "write failed", "internal error")

reason_name <- function(code) {
  if (is.na(code)) NA_character_ else kReasons[code + 1L]
}

# What R itself does on Ctrl-C: handlers of class "interrupt" run first (tryCatch and
# withCallingHandlers see it), then control returns to the top level. The native call
# has already released its storage. The condition is of class tavik_interrupt as well;
# `data` adds fields (what the distributed mode did about its futures).
user_interrupted <- function(message = "interrupted by the user", data = list()) {
  signalCondition(structure(class = c("tavik_interrupt", "interrupt", "condition"),
                            c(list(message = message, call = NULL), data)))
  invokeRestart("abort")
}

# The value of a native call; an interrupt that R takes itself inside it (a print or the
# close of a draw bracket checks for one) reaches the caller as a tavik_interrupt too.
classed_interrupts <- function(expr) {
  withCallingHandlers(expr, interrupt = function(c) {
    if (!inherits(c, "tavik_interrupt")) user_interrupted()
  })
}

# The one table from a reason that ends a call without its result to the class of the
# condition raised and its message (`%s`: the routine). "done" is a result and "too
# small" (nothing significant) an answer the caller words; "too big" and "no mixture"
# name a threshold or the scores, so their callers give the text (the class stays).
kReasonConditions <- list(
  "too big" = c("tavik_threshold_error", "%s: nearly every score is significant"),
  "no mixture" = c("tavik_fit_error", "%s selected no mixture (every fit's criterion was NaN or above 1e100)"),
  "refused" = c("tavik_internal_error", "%s refused its arguments (they passed the R checks, so this is a fault; please report it)"),
  "allocation failure" = c("tavik_memory_error", "%s ran out of memory: the native storage could not be allocated; nothing was returned"),
  "out of memory" = c("tavik_memory_error", "%s ran out of memory: the native storage could not be allocated; nothing was returned"),
  "interrupted" = c("tavik_interrupt", ""),
  "write failed" = c("tavik_write_error", "%s could not write its result; nothing was returned"),
  "internal error" = c("tavik_internal_error", "%s stopped on an internal error; nothing was returned"))

# Raises the condition of `reason` (from the table) unless it is "done" or "too small";
# `message` replaces the table's text.
stop_for_reason <- function(reason, what, message = NULL) {
  entry <- kReasonConditions[[reason]]
  if (is.null(entry)) {
    if (reason %in% c("done", "too small")) return(invisible(NULL))
    tavik_abort(sprintf("%s stopped: %s", what, reason), "tavik_internal_error")
  }
  if (entry[[1]] == "tavik_interrupt") user_interrupted()
  tavik_abort(if (is.null(message)) sprintf(entry[[2]], what) else message, entry[[1]],
              data = list(reason = reason))
}

# The library-wide thread count for the length of one call: `threads` is checked, set,
# and the previous count is restored when the calling function exits. Every R function
# with a `threads` argument calls this first, before any check or estimate (the memory
# estimate depends on the count); nothing below it takes a thread count.
local_threads <- function(threads, envir = parent.frame()) {
  old <- set_threads(resolve_threads(threads))
  do.call(on.exit, list(call("set_threads", old), add = TRUE), envir = envir)
  invisible(old)
}

resolve_threads <- function(threads) {
  # The default argument reads the option: a bad option is named as such.
  if (!is.null(threads) && identical(threads, getOption("tavik.threads"))) {
    threads <- tavik_option("tavik.threads")
  }
  if (is.null(threads)) threads <- .Call(C_tavik_available_cores_call)
  if (!is.numeric(threads) || length(threads) != 1 || !is.finite(threads) ||
      threads != round(threads) || threads < 1) {
    arg_error("`threads` must be a whole number at least 1 (or NULL for every available core), not %s",
              show_value(threads))
  }
  as.integer(min(threads, 256))
}

# The native library carries a spare normal deviate from one call to the next; its value
# steers every chain of the call (and how many acceptance uniforms they draw), so the R
# functions empty it first and set.seed alone then reproduces their results.
clear_spares <- function() invisible(.Call(C_tavik_clear_spares_call))

set_threads <- function(threads) {
  invisible(.Call(C_tavik_threads_call, as.integer(threads)))
}

# `exact` and `progress` as flags.
check_exact <- function(exact) check_flag(exact, "exact")

# The memory a call may take: the option "tavik.memory_limit" (bytes) when set, else
# what the system reports as available (Linux: MemAvailable, lowered to a cgroup limit),
# else Inf, and never more than the address space the process may still map; the option,
# when set, stands as given (Inf turns the check off).
available_memory <- function() {
  limit <- tavik_option("tavik.memory_limit")
  if (!is.null(limit)) return(as.double(limit))
  available <- Inf
  if (file.exists("/proc/meminfo")) {
    lines <- readLines("/proc/meminfo", warn = FALSE)
    hit <- grep("^MemAvailable:", lines, value = TRUE)
    if (length(hit) == 1) available <- as.double(gsub("[^0-9]", "", hit)) * 1024
  }
  for (f in c("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes")) {
    if (file.exists(f)) {
      v <- suppressWarnings(as.double(readLines(f, n = 1, warn = FALSE)))
      if (length(v) == 1 && is.finite(v) && v > 0 && v < available) available <- v
    }
  }
  left <- address_space_left()
  # Which bound it was, for the message.
  if (left < available) structure(left, address_space = TRUE) else available
}

format_bytes <- function(bytes) {
  if (bytes >= 2^30) sprintf("%.1f GB", bytes / 2^30)
  else if (bytes >= 2^20) sprintf("%.0f MB", bytes / 2^20)
  else sprintf("%.0f kB", bytes / 2^10)
}

# Refuses, with one error naming the estimate, a call whose storage cannot fit.
check_memory <- function(bytes, what) {
  available <- available_memory()
  if (bytes > available) {
    by_limit <- isTRUE(attr(available, "address_space"))
    tavik_abort(sprintf("%s needs about %s of memory, but only %s is available%s; reduce the problem (fewer variables or scores) or free memory",
                        what, format_bytes(bytes), format_bytes(available),
                        if (by_limit) " (the process's address-space limit, ulimit -v)" else ""),
                "tavik_memory_error", data = list(bytes = bytes, available = available))
  }
  invisible(bytes)
}

# Bytes a graph call takes: the native storage, the psi scores and the normal-score
# scratch that R lends it (8 bytes per pair each), the data as a double matrix, and the
# returned object (8 bytes per pair plus the edges).
graph_memory <- function(n, p, max_neighbours, both_stages, subsample_rows = 100000) {
  pairs <- p * (p - 1) / 2
  native <- .Call(C_tavik_graph_bytes_call, as.integer(n), as.integer(p),
                  as.integer(max_neighbours))
  # A subsample beyond 100,000 pairs: 56 bytes a further row (working set and table).
  extra_rows <- max(0, min(pairs, subsample_rows) - 100000)
  native + pairs * 8 * (if (both_stages) 2 else 1) + 8 * n * p + 56 * extra_rows
}

# The pair storage of the graph stages: "memory" forms the p x p covariance and holds
# every per-pair array (36 bytes a pair; at most 2^31 - 1 pairs); "hold" keeps one array
# of normal scores (8 bytes a pair) and forms the scores range by range from the data;
# "recompute" keeps nothing per pair and forms a stage's scores again in each pass over
# them. All three give the same bits.
kPairStorage <- c(hold = 0L, recompute = 1L)

# Bytes a ranged graph call takes: the native storage, the psi scores when kept, and the
# data as a double matrix.
ranged_memory <- function(n, p, max_neighbours, storage, keep_psi, subsample_rows = 100000) {
  pairs <- p * (p - 1) / 2
  native <- .Call(C_tavik_ranged_bytes_call, as.integer(n), as.integer(p),
                  as.integer(max_neighbours), kPairStorage[[storage]], as.integer(subsample_rows))
  # A subsample beyond 100,000 pairs: 72 bytes a further row (working set, table, rank).
  extra_rows <- max(0, min(pairs, subsample_rows) - 100000)
  native + (if (keep_psi) pairs * 8 else 0) + 8 * n * p + 72 * extra_rows
}

# The storage of a graph call and its estimate: the option tavik.pair_storage when set
# (tests force a path with it), else hold where its estimate takes at most half of the
# available memory and recompute where it does not. The in-memory path is not the
# default anywhere: at small p it measured no faster, and where it is faster it needs 3.5
# times the memory (bench/ranged_storage.R; the figures are in bench/README.md).
choose_pair_storage <- function(n, p, max_neighbours, both_stages, keep_psi,
                                subsample_rows = 100000) {
  storage <- tavik_option("tavik.pair_storage")
  if (is.null(storage) || storage == "auto") {
    hold <- ranged_memory(n, p, max_neighbours, "hold", keep_psi, subsample_rows)
    storage <- if (hold <= available_memory() / 2) "hold" else "recompute"
  }
  if (storage == "memory" && p * (p - 1) / 2 > kIntMax) {
    tavik_abort(sprintf("option tavik.pair_storage = \"memory\" holds at most %d pairs; p = %d gives %.0f",
                        kIntMax, p, p * (p - 1) / 2),
                c("tavik_option_error", "tavik_input_error"))
  }
  bytes <- if (storage == "memory") graph_memory(n, p, max_neighbours, both_stages, subsample_rows)
           else ranged_memory(n, p, max_neighbours, storage, keep_psi, subsample_rows)
  list(storage = storage, bytes = bytes)
}

# R runs a garbage collection whenever one allocation does not fit the free part of its
# vector heap; when that frees too little it goes on through the older generations to a
# full collection, and only then grows the heap. A full collection costs about 0.2 s in a
# session with the Matrix package loaded (a million and a half objects to mark), and a
# graph call at large p makes several allocations of tens to hundreds of MB (the
# standardised data, the psi scores, the normal-score scratch, the pair frame): at
# p = 5000 two to three full collections, 0.4 to 0.6 s of a 4 s run. One allocation of
# the call's whole need, dropped at once, grows the heap in one step; the call's own
# allocations then fit, or need only a collection of the youngest generation, which
# frees the dropped block. Nothing is written to the block, so it takes no physical
# memory; a failure is ignored (the call's own allocations then fail or not, as they
# would have). Below 64 MB there is nothing to gain.
reserve_heap <- function(bytes) {
  if (!is.finite(bytes) || bytes < 64 * 2^20) return(invisible())
  tryCatch(.Call(C_tavik_reserve_call, ceiling(bytes / 8)),
           error = function(e) NULL)
  invisible()
}

# The bytes a graph call allocates through R: three copies of the data (the
# standardised columns, the unit columns of the copy check and a column pass's result),
# the copy screen's candidate codes, the psi scores and the normal-score scratch, and for
# psi_scores the pair frame (pair numbers, and labels when the columns are named).
graph_r_bytes <- function(n, p, both_stages, labelled, storage = "memory", keep_psi = TRUE) {
  pairs <- p * (p - 1) / 2
  # The ranged stages borrow no normal-score scratch from R.
  lent <- if (storage == "memory") (if (both_stages) 2 else 1) else as.numeric(keep_psi)
  frame <- if (both_stages) 0 else 8 + if (labelled) 16 else 0
  24 * as.double(n) * p + 8 * max(1e6, 50 * p) + pairs * (8 * lent + frame)
}

# The pairs i < j of p nodes in row-major upper-triangle order, (1,2), (1,3), ...,
# (p-1,p): the order of every per-pair result of the graph-learning routines. Filled
# natively on the library's threads; the values are those of
# rep.int(seq_len(p - 1), (p - 1):1) and sequence((p - 1):1, from = 2:p).
pair_index <- function(p) {
  if (p < 2) {
    counts <- (p - 1):1
    return(list(i = rep.int(seq_len(p - 1), counts), j = sequence(counts, from = 2:p)))
  }
  run <- .Call(C_tavik_pair_index_call, as.integer(p))
  stop_for_reason(reason_name(run$reason), "the numbering of the pairs")
  run[c("i", "j")]
}

# A fitted mixture from the native list: a data frame of its components (in fit order)
# with the null share, the criterion and the number of screened scores as attributes.
mixture_frame <- function(fit, rows) {
  if (is.null(fit)) return(NULL)
  k <- fit$k
  frame <- data.frame(component = seq_len(k), weight = fit$weight, mean = fit$mean,
                      scale = fit$scale, shape = fit$shape,
                      null = if (is.null(fit$null)) seq_len(k) != fit$signal else fit$null)
  attr(frame, "null_share") <- fit$null_share
  attr(frame, "criterion") <- fit$criterion
  # The criterion of every K fitted, named by K.
  fitted <- which(!is.na(fit$criteria))
  attr(frame, "criteria") <- stats::setNames(fit$criteria[fitted], fitted)
  attr(frame, "empirical_null") <- if (is.na(fit$null_mean)) NULL else
    c(mean = fit$null_mean, sd = fit$null_sd)
  attr(frame, "rows") <- rows
  # No component: the pairs were too few for a fit, and the theoretical null was used.
  if (k == 0) attr(frame, "theoretical_null") <- TRUE
  frame
}

# The checks before a graph call leave copies of the data behind as garbage (the
# standardised columns, the unit columns of the copy check, a column pass's result). R
# frees them only at its next collection, and a ranged call allocates nothing through R
# until it ends, so without one they stay resident beside the stages' storage for the
# whole call (about 190 MB at n = 300, p = 20,000, where the held normal scores are
# 1.5 GB). A full collection here gives their pages back; below 64 MB of copies it is
# not worth its time.
release_data_copies <- function(n, p) {
  if (3 * 8 * as.double(n) * p >= 64 * 2^20) invisible(gc(verbose = FALSE))
  invisible()
}

# The routines, one R function each (the arguments are described at their entries in
# src/entries/). The long-running ones re-signal an interrupt R takes inside them as a
# tavik_interrupt.
native_graph <- function(x, ints, reals, flags) {
  classed_interrupts(.Call(C_tavik_graph_call, x, ints, reals, c(flags, normal_chain())))
}

# The test option tavik.normal_form = "chain" gives the defaults the exact path's normal
# scores (the chain of log-probabilities) in place of the direct form; exact = TRUE always
# has the chain.
normal_chain <- function() identical(tavik_option("tavik.normal_form"), "chain")
# The normal form as the range entries take it: 1 direct, 0 the chain.
normal_form_code <- function(exact) if (exact || normal_chain()) 0L else 1L

# The ranged stages; the options tavik.pair_rows, tavik.selection_keys and
# tavik.tail_pairs (tests) set the rows per range, the keys a selection pass may collect
# and the pairs a pass keeps above its bound for the cut that follows.
native_ranged_graph <- function(x, ints, reals, flags, storage, keep_psi) {
  rows <- tavik_option("tavik.pair_rows")
  keys <- tavik_option("tavik.selection_keys")
  tail <- tavik_option("tavik.tail_pairs")
  plan <- c(kPairStorage[[storage]], if (is.null(rows)) 0L else as.integer(rows),
            as.integer(keep_psi), if (is.null(keys)) 0L else as.integer(min(keys, kIntMax)),
            if (is.null(tail)) 0L else as.integer(tail))
  release_data_copies(nrow(x), ncol(x))
  classed_interrupts(.Call(C_tavik_ranged_graph_call, x, ints, reals, c(flags, normal_chain()),
                           plan))
}
native_screen <- function(scores, ints, flags) {
  classed_interrupts(.Call(C_tavik_screen_call, scores, ints, flags))
}
native_continuize <- function(counts, sweeps, proposal_sd, verbose) {
  classed_interrupts(.Call(C_tavik_continuize_call, counts, sweeps, proposal_sd, verbose))
}
native_count_scores <- function(counts, sweeps, proposal_sd, verbose, rank_scores, every) {
  classed_interrupts(.Call(C_tavik_count_scores_call, counts, sweeps, proposal_sd, verbose,
                           rank_scores, every))
}
native_column_flags <- function(x) .Call(C_tavik_column_flags_call, x)
native_standardise <- function(x, step) .Call(C_tavik_standardise_call, x, step)
native_column_arith <- function(x, v, op) .Call(C_tavik_column_arith_call, x, v, op)
native_leading_products <- function(z, v, what) .Call(C_tavik_leading_products_call, z, v, what)
native_column_products <- function(x, i, j) .Call(C_tavik_column_products_call, x, i, j)
native_copy_screen <- function(u, threshold, rows) .Call(C_tavik_copy_screen_call, u, threshold, rows)

# The stages of the distributed driver (R/distributed.R): a worker's range, and the
# calling process's steps between rounds.
# stage 1 or 2 (lists: list(count, node, rank)); keep = c(scores, raw); form: the normal
# form's code (normal_form_code).
native_range_scores <- function(x, rows, stage, lists, keep, form) {
  .Call(C_tavik_range_scores_call, x, rows, as.integer(stage), lists, keep, as.integer(form))
}
# A pass over a range's keys (held: its normal scores, or NULL to recompute them): what =
# "tally" into a tally of the plan `arg` (bytes, as native_selection_plan gives it),
# "above" the cut `arg`, or "both" (arg = list(plan, cut)) in one sweep.
native_range_pass <- function(x, rows, stage, lists, held, what, arg, form) {
  .Call(C_tavik_range_pass_call, x, rows, as.integer(stage), lists, held, what,
        if (is.raw(arg) || is.list(arg)) arg else as.double(arg), as.integer(form))
}
# Selections of the calling process over the workers' keys, as external pointers.
native_rank_selection <- function(keys, ranks, budget) {
  .Call(C_tavik_rank_selection_call, as.double(keys), as.double(ranks), as.double(budget))
}
native_rank_minimum <- function(fit, keys, upper, budget, from = NULL) {
  .Call(C_tavik_rank_minimum_call, fit, as.double(keys), as.double(upper), as.double(budget), from)
}
native_selection_plan <- function(selection) .Call(C_tavik_selection_plan_call, selection)
native_selection_absorb <- function(selection, tallies) {
  .Call(C_tavik_selection_absorb_call, selection, tallies)
}
native_selection_result <- function(selection) .Call(C_tavik_selection_result_call, selection)
# pairs: pair indices (doubles, exact to 2^53).
native_pairs_psi <- function(x, count, node, rank, pairs) {
  .Call(C_tavik_pairs_psi_call, x, count, node, rank, as.double(pairs))
}
native_subsample_ranks <- function(pairs, rows) {
  .Call(C_tavik_subsample_ranks_call, pairs, as.integer(rows))
}
native_screen_rows <- function(first, second, score, ints, alpha, flags) {
  .Call(C_tavik_screen_rows_call, first, second, score, ints, alpha, flags)
}
# rank: the columns' tie ranks (native_column_ranks), or NULL for index order.
native_neighbour_lists <- function(p, max_neighbours, index, score, rank) {
  .Call(C_tavik_neighbour_lists_call, p, max_neighbours, index, score, rank)
}
native_column_ranks <- function(x) .Call(C_tavik_column_ranks_call, x)
native_edge_qvalues <- function(fit, pairs, normal, non_edge_min) {
  .Call(C_tavik_edge_qvalues_call, fit, pairs, normal, non_edge_min)
}
# SIGINT held on the calling thread (TRUE) or let through (FALSE); the value is whether it
# was held before (R/distributed.R's future_step).
native_hold_interrupts <- function(hold) .Call(C_tavik_hold_interrupts_call, hold)
# The force layout's steps from start positions `pos` (v x 2) along the edges from-to
# (R/layout.R gives the settings).
native_layout <- function(pos, from, to, settings) {
  .Call(C_tavik_layout_call, pos, as.integer(from), as.integer(to), as.double(settings))
}

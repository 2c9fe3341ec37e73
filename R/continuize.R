# Count data turned into continuous values by a gamma-Poisson chain (allR).

# Help page: man/continuize.Rd (hand-written).
continuize <- function(counts, sweeps = 1000, proposal_sd = 0.5, verbose = FALSE,
                       output_dir = NULL) {
  x <- check_counts(counts)
  sweeps <- check_whole(sweeps, "sweeps", 10L, kIntMax - 500L,
                        what = " (draws are collected every 10th sweep)")
  if (!is.numeric(proposal_sd) || length(proposal_sd) != 1 || !is.finite(proposal_sd) ||
      proposal_sd <= 0) {
    arg_error("`proposal_sd` must be a single positive number, not %s", show_value(proposal_sd))
  }
  verbose <- check_flag(verbose, "verbose")
  output_dir <- check_output_dir(output_dir)
  # The counts as integers, the chain's four m x n arrays and the result.
  check_memory(44 * as.double(length(x)), sprintf("continuize of a %d x %d matrix", nrow(x), ncol(x)))
  counts_int <- matrix(as.integer(x), nrow(x), ncol(x))
  clear_spares()
  run <- native_continuize(counts_int, sweeps, as.double(proposal_sd), verbose)
  reason <- reason_name(run$reason)
  stop_for_reason(reason, "continuize")
  if (reason != "done") tavik_abort(sprintf("continuize stopped: %s", reason), "tavik_internal_error")
  values <- run$values
  dimnames(values) <- dimnames(x)
  if (!is.null(output_dir)) {
    writeLines(apply(values, 1, function(row) paste0(" ", sprintf("%g", row), collapse = "")),
               file.path(output_dir, "continuzed.dat"))
  }
  values
}

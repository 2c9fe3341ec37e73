# Count data turned into continuous values by a gamma-Poisson chain (allR).

# Help page: man/continuize.Rd (hand-written).
continuize <- function(counts, sweeps = 1000, proposal_sd = 0.5, verbose = FALSE,
                       output_dir = NULL) {
  chain <- check_chain_settings(counts, sweeps, proposal_sd, verbose)
  x <- chain$counts
  sweeps <- chain$sweeps
  verbose <- chain$verbose
  output_dir <- check_output_dir(output_dir)
  warn_long_chain(x, sweeps)
  # The counts as integers, the chain's four m x n arrays and the result.
  check_memory(44 * as.double(length(x)), sprintf("continuize of a %d x %d matrix", nrow(x), ncol(x)))
  out <- open_replacement(output_dir, "continuzed.dat")
  on.exit(close_result_files(out$files, remove = TRUE), add = TRUE)
  counts_int <- matrix(as.integer(x), nrow(x), ncol(x))
  clear_spares()
  run <- native_continuize(counts_int, sweeps, as.double(proposal_sd), verbose)
  reason <- reason_name(run$reason)
  stop_for_reason(reason, "continuize")
  if (reason != "done") tavik_abort(sprintf("continuize stopped: %s", reason), "tavik_internal_error")
  values <- run$values
  dimnames(values) <- dimnames(x)
  if (!is.null(out)) {
    problem <- write_and_close(out$files[[1]], apply(values, 1, function(row) {
      paste0(" ", sprintf("%g", row), collapse = "")
    }))
    if (is.null(problem) && !suppressWarnings(file.rename(out$temp, out$target))) problem <- "the rename failed"
    if (!is.null(problem)) {
      unlink(out$temp)
      out$files <- NULL
      tavik_abort(sprintf("the result file '%s' could not be written (%s): it was left as it was; the values are the field `value` of this condition",
                          out$target, problem), "tavik_output_error",
                  data = list(file = out$target, value = values))
    }
    out$files <- NULL
  }
  values
}

# A result file written under a temporary name in its directory and renamed over `name`
# once complete, so that a failed write leaves no half-written file. The name itself is
# checked first: a directory there would fail the rename after the whole run (a link is
# replaced by the file). The temporary name carries the process id.
open_replacement <- function(dir, name) {
  if (is.null(dir)) return(NULL)
  target <- file.path(dir, name)
  if (dir.exists(target)) {
    tavik_abort(sprintf("the result file '%s' cannot be written (a directory has that name): nothing was computed; remove what stands at that name or give another output_dir",
                        target),
                c("tavik_output_error", "tavik_input_error"), data = list(file = target))
  }
  temp <- sprintf(".%s.%d.tmp", name, Sys.getpid())
  files <- open_result_files(dir, temp)
  list(files = files, temp = attr(files, "paths")[[1]], target = target)
}

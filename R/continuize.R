# Count data turned into continuous values by a gamma-Poisson chain (allR).

#' Turn count data into continuous values
#'
#' Replaces every count by a Monte Carlo estimate of the posterior mean of its
#' Poisson rate under a hierarchical gamma-Poisson model with one shape and
#' one rate per variable (column): \eqn{x_{jk} \sim}{x ~} Poisson(\eqn{\lambda}),
#' \eqn{\lambda \sim}{lambda ~} Gamma(\eqn{\alpha_j, \beta_j}), with vague
#' gamma priors on \eqn{\alpha_j} and \eqn{\beta_j}.  The chain is a
#' Metropolis-within-Gibbs sampler, one chain per column: a random-walk step on
#' \eqn{\log \alpha_j}{log alpha_j}, then exact gamma draws of \eqn{\beta_j} and
#' of every rate.  It runs \code{sweeps + 500} sweeps, the first 500 as
#' burn-in, and averages the rates of every 10th sweep after it.  The values
#' come back at full precision (the native result file holds 6 significant
#' digits).  The continuous values can then go to \code{\link{psi_learn}}.
#'
#' @param counts a matrix or data frame of non-negative whole numbers
#'   (at most \code{.Machine$integer.max}), observations in rows and variables
#'   in columns, at least one of each.
#' @param sweeps the number of sweeps after the burn-in, at least 10 (the
#'   draws are collected every 10th sweep).
#' @param proposal_sd the standard deviation of the random-walk proposal on the
#'   log shape, a positive number.  The default 0.5 is a moderate step on the
#'   log scale; it was not tuned by measurement.  The chain starts at shape 1,
#'   and the 500 burn-in sweeps leave it room to travel from there.
#' @param verbose show the console lines of the native routine.
#' @param output_dir \code{NULL}, or a directory into which the native result
#'   file \file{continuzed.dat} is written from the values (6 significant
#'   digits, as the native routine writes it).  Nothing is written otherwise.
#' @return A numeric matrix of the shape and dimnames of \code{counts}.
#' @section Reproducibility:
#'   The native library keeps the rate of the two gamma priors between calls:
#'   it starts at 1e8 when the package is loaded and grows by 1 with every call.
#'   (The spare normal deviate that the library also carries is emptied first.)
#'   A call therefore reproduces under \code{set.seed} when it is made at the same
#'   point of a session's sequence of calls (for instance as the first call in
#'   a fresh session), not when it is simply repeated.
#' @examples
#' set.seed(4)
#' counts <- matrix(rpois(60, lambda = rep(c(2, 10, 40), each = 20)), 20, 3,
#'                  dimnames = list(NULL, c("low", "mid", "high")))
#' smooth <- continuize(counts, sweeps = 200)
#' head(cbind(counts, round(smooth, 2)))
#' @export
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

# Empirical-Bayes screening of any set of scores (pcorsel1): false discovery rates and
# q-values, returned in the order of the input.

#' False discovery rates and q-values for a set of scores
#'
#' Fits mixtures of generalized normal distributions to the scores by
#' stochastic approximation, once for every number of components from
#' \code{K_max} down to \code{K_min}, and keeps the one with the best penalised
#' likelihood (a BIC).  When the single null component wins, nothing is
#' discovered.  Otherwise the null is, by default, the central empirical null
#' of the scores: the normal law fitted by maximum likelihood to the scores
#' within the median plus or minus two MADs (as a normal truncated to that
#' window), taken with a null share of 1; with \code{empirical_null = FALSE}
#' it is the mixture's own null, all components but the one with the largest
#' mean.  For every score the false discovery rate of rejecting all scores at
#' least as large is estimated from that null.  The q-value of a score is the
#' smallest such estimate over all thresholds at or below it, so q-values never
#' increase with the score.  Large scores are the signals: screen two-sided
#' statistics on a scale where evidence grows upward (for example
#' \code{-qnorm(p_value)}).
#'
#' @param scores a numeric vector of at least 3 finite scores, not all equal
#'   (or p-values, with \code{p_values = TRUE}).  Up to 200,000 scores are
#'   screened whole; beyond, one score from every block of
#'   \code{ceiling(N / 100000)} consecutive ranks is drawn (as the graph stages
#'   subsample their pairs), the mixtures are fitted to that subsample, and the
#'   fitted mixture gives the fdr and q-value of every score.
#' @param labels \code{NULL}, or labels kept beside the scores in the result: a
#'   vector with one label per score, or a matrix or data frame of two columns
#'   (the node pair of each score).
#' @param K_max,K_min the largest and the smallest number of mixture
#'   components, \code{1 <= K_min <= K_max <= 20}.  One component is the
#'   null-only fit: when it wins the criterion every q-value is 1.  With the
#'   default \code{K_min = 1}, pure-null scores (N = 20,000, 20 seeds) gave no
#'   discovery at q <= 0.05 in any run, against 12 of 20 runs with false
#'   discoveries for \code{K_min = 2} (\file{bench/calibration_fdr.R}).
#' @param sweeps the number of passes of the stochastic approximation of every
#'   fit, at least 1; by default \code{max(15, ceiling(50000 / N))} for N
#'   scores (N at most 100000 for a subsampled set; see \code{\link{psi_learn}}).
#' @param p_values \code{TRUE} when \code{scores} are p-values in [0, 1]: they
#'   are screened as the normal scores \code{qnorm(p, lower.tail = FALSE)}, a
#'   p-value of 1 at the graph stages' floor (-8.21, the normal score of
#'   \eqn{1 - 2^{-53}}) and a p-value of 0 at the largest finite normal score
#'   (38.5, that of the smallest positive double).  The result then has a
#'   \code{p_value} column beside \code{score}.
#' @param empirical_null \code{TRUE} (the default) takes the central empirical
#'   null of the scores once the fit finds signals; \code{FALSE} the mixture's
#'   null, as the native \code{pcorsel1} entry does.  With N = 20,000 scores,
#'   20 seeds and signals N(3.5, 1) (\file{bench/calibration_fdr.R}), the mean
#'   false discovery proportion at q <= 0.05 was 0.048, 0.044 and 0.028 with
#'   1 \%, 2 \% and 10 \% signals (power 0.50, 0.59, 0.76; fdrtool 0.42, 0.47,
#'   0.53), 0.044 with the null shifted to N(0.5, 1) and 0.042 with it widened
#'   to N(0, 1.25^2); with the mixture's null it was 0.133, 0.098, 0.019, 0.098
#'   and 0.556.  At q <= 0.01 and 0.1 it stayed within 0.012 and 0.09.  A
#'   large share of signals near the centre widens the central null and costs
#'   power.
#' @inheritParams psi_learn
#' @param verbose show the console lines of the native routine.
#' @param output_dir \code{NULL}, or a directory into which the native result
#'   file \file{aaa.fdr} is written from the values.  That file lists the scores in ascending
#'   order; both of its node fields hold the position of the score in
#'   \code{scores}.
#' @return A data frame of class \code{"tavik_fdr"} with one row per score, in
#'   the order of \code{scores} (as \code{\link{p.adjust}} returns its values):
#'   the label column(s) when given, \code{score}, \code{fdr} (the estimate
#'   before monotonisation) and \code{qvalue}.  Its attribute
#'   \code{"settings"} holds the fit settings.  \code{plot} shows the scores
#'   with the q-value curve.
#' @section Reproducibility:
#'   \code{set.seed} before the call reproduces the result; see
#'   \code{\link{psi_learn}} for the state the native library carries.
#' @examples
#' set.seed(3)
#' z <- c(rnorm(900), rnorm(100, mean = 4))
#' screened <- fdr_screen(z)
#' screened
#' sum(screened$qvalue < 0.05)
#' plot(screened, threshold = 0.05)
#' @export
fdr_screen <- function(scores, labels = NULL, K_max = 3, K_min = 1, sweeps = NULL,
                       p_values = FALSE, empirical_null = TRUE, exact = FALSE,
                       threads = getOption("tavik.threads"),
                       progress = interactive(), verbose = FALSE, output_dir = NULL) {
  local_threads(threads)
  p_values <- check_flag(p_values, "p_values")
  empirical_null <- check_flag(empirical_null, "empirical_null")
  given <- scores
  if (p_values) scores <- normal_scores_of_p_values(scores)
  scores <- check_scores(scores, limit = kIntMax)
  N <- length(scores)
  label_frame <- check_labels(labels, N)
  components <- check_components(K_min, K_max)
  if (is.null(sweeps)) sweeps <- default_sweeps(min(N, 100000))
  sweeps <- check_whole(sweeps, "sweeps", 1L, what = " (passes of each mixture fit)")
  exact <- check_exact(exact)
  progress <- check_flag(progress, "progress")
  verbose <- check_flag(verbose, "verbose")
  output_dir <- check_output_dir(output_dir)
  # The scores, their copy in the fit, the sort index, fdr and q-values, and the result.
  check_memory(48 * N, sprintf("fdr_screen of %d scores", N))
  files <- open_result_files(output_dir, "aaa.fdr")
  on.exit(close_result_files(files, remove = TRUE), add = TRUE)

  if (progress && N > kScreenLimit) {
    tavik_inform(sprintf("fdr_screen: fitting a subsample of %d scores, then every score", N))
  }
  clear_spares()
  run <- native_screen(scores, as.integer(c(components$K_max, components$K_min, sweeps)),
                       c(exact, verbose, empirical_null))
  reason <- reason_name(run$reason)
  stop_for_reason(reason, "fdr_screen", if (reason == "no mixture")
    "fdr_screen selected no mixture (every fit's criterion was NaN or above 1e100): a far outlier or scores on a huge scale can cause this; look at range(scores), remove or rescale outliers, or screen normal scores such as -qnorm(p_value)")
  if (reason != "done") tavik_abort(sprintf("fdr_screen stopped: %s", reason), "tavik_internal_error")

  result <- data.frame(score = scores, fdr = run$fdr, qvalue = run$qvalue)
  if (p_values) result <- data.frame(p_value = as.double(given), result)
  if (!is.null(label_frame)) result <- cbind(label_frame, result)
  attr(result, "settings") <- list(K_max = components$K_max, K_min = components$K_min,
                                   sweeps = sweeps, empirical_null = empirical_null,
                                   exact = exact)
  attr(result, "fit") <- mixture_frame(run$fit, run$rows)
  class(result) <- c("tavik_fdr", "data.frame")
  if (!is.null(files)) {
    by_score <- order(scores)
    files <- write_result_file(files, "aaa.fdr",
                               c(sprintf(" %5d %5d %g %g %g", by_score, by_score, scores[by_score],
                                         run$fdr[by_score], run$qvalue[by_score]), ""))
  }
  result
}

# p-values to normal scores qnorm(p, lower.tail = FALSE), the scale of the graph stages:
# a p-value of 1 gets their floor (the normal score of 1 - 2^-53, finite and below every
# other score) and a p-value of 0 the largest finite normal score (that of the smallest
# positive double), so that every score can enter the fit.
kNormalScoreFloor <- -8.2095361516013856
normal_scores_of_p_values <- function(p) {
  if (!is.numeric(p) || sum(dim(p) > 1) > 1) {
    arg_error("`scores` as p-values must be a numeric vector, not %s", show_value(p))
  }
  bad <- which(!is.finite(p) | p < 0 | p > 1)
  if (length(bad) > 0) {
    arg_error("`scores` as p-values must lie in [0, 1]; not at position(s) %s",
              paste(head(bad, 5), collapse = ", "))
  }
  s <- stats::qnorm(as.double(p), lower.tail = FALSE)
  s[p >= 1 | s < kNormalScoreFloor] <- kNormalScoreFloor
  s[p == 0] <- stats::qnorm(4.9406564584124654e-324, lower.tail = FALSE)
  s
}

check_labels <- function(labels, N) {
  if (is.null(labels)) return(NULL)
  if (is.matrix(labels) || is.data.frame(labels)) {
    if (ncol(labels) != 2 || nrow(labels) != N) {
      arg_error("`labels` as a matrix or data frame must have 2 columns and one row per score (%d), not %d x %d",
                N, nrow(labels), ncol(labels))
    }
    frame <- as.data.frame(labels, stringsAsFactors = FALSE)
    names(frame) <- c("from", "to")
    rownames(frame) <- NULL
    return(frame)
  }
  if (!is.atomic(labels) || length(labels) != N) {
    arg_error("`labels` must be NULL, one label per score (%d) or a two-column node pair per score, not %s",
              N, show_value(labels))
  }
  data.frame(label = labels, stringsAsFactors = FALSE)
}


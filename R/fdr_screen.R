# Empirical-Bayes screening of any set of scores (pcorsel1): false discovery rates and
# q-values, returned in the order of the input.

#' False discovery rates and q-values for a set of scores
#'
#' Fits mixtures of generalized normal distributions to the scores by
#' stochastic approximation, once for every number of components from
#' \code{K_max} down to \code{K_min}, keeps the one with the best penalised
#' likelihood (a BIC), takes all components but the one with the largest mean
#' as the null, and estimates for every score the false discovery rate of
#' rejecting all scores at least as large.  The q-value of a score is the
#' smallest such estimate over all thresholds at or below it, so q-values never
#' increase with the score.  Large scores are the signals: screen two-sided
#' statistics on a scale where evidence grows upward (for example
#' \code{-qnorm(p_value)}).
#'
#' @param scores a numeric vector of 3 to 200,000 finite scores, not all equal.
#' @param labels \code{NULL}, or labels kept beside the scores in the result: a
#'   vector with one label per score, or a matrix or data frame of two columns
#'   (the node pair of each score).
#' @param K_max,K_min the largest and the smallest number of mixture
#'   components, \code{2 <= K_min <= K_max}.
#' @param sweeps the number of passes of the stochastic approximation of every
#'   fit, at least 1; by default \code{max(3, ceiling(50000 / N))} for N scores,
#'   about 50000 steps of the fit (see \code{\link{psi_learn}}).
#' @param verbose show the console lines of the native routine.
#' @param output_dir \code{NULL}, or a directory into which the native result
#'   file \file{aaa.fdr} is copied.  That file lists the scores in ascending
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
#' screened <- fdr_screen(z, sweeps = 5)
#' screened
#' sum(screened$qvalue < 0.05)
#' plot(screened, threshold = 0.05)
#' @export
fdr_screen <- function(scores, labels = NULL, K_max = 3, K_min = 2, sweeps = NULL,
                       verbose = FALSE, output_dir = NULL) {
  scores <- check_scores(scores)
  N <- length(scores)
  label_frame <- check_labels(labels, N)
  components <- check_components(K_min, K_max)
  if (is.null(sweeps)) sweeps <- default_sweeps(N)
  sweeps <- check_whole(sweeps, "sweeps", 1L, what = " (passes of each mixture fit)")
  verbose <- check_flag(verbose, "verbose")
  output_dir <- check_output_dir(output_dir)

  # The node fields carry each score's position, so every line of the result maps back
  # to its input whatever the order of tied scores.
  index <- seq_len(N)
  run <- run_native("pcorsel1",
                    list(index, index, scores, N, components$K_max, components$K_min, sweeps),
                    list("aaa.fdr" = read_fdr_file), verbose, output_dir)
  lines <- run$values[["aaa.fdr"]]
  if (is.null(lines)) native_failure("pcorsel1", run$console)
  if (length(lines$index) != N || !setequal(lines$index, index)) {
    stop(sprintf("the screening result lists %d scores, not the %d given",
                 length(lines$index), N), call. = FALSE)
  }
  fdr <- qvalue <- numeric(N)
  fdr[lines$index] <- lines$fdr
  qvalue[lines$index] <- lines$qvalue
  result <- data.frame(score = scores, fdr = fdr, qvalue = qvalue)
  if (!is.null(label_frame)) result <- cbind(label_frame, result)
  attr(result, "settings") <- list(K_max = components$K_max, K_min = components$K_min,
                                   sweeps = sweeps)
  class(result) <- c("tavik_fdr", "data.frame")
  result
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

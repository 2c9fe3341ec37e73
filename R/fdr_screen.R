# Empirical-Bayes screening of any set of scores (pcorsel1): false discovery rates and
# q-values, returned in the order of the input.

# Help page: man/fdr_screen.Rd (hand-written).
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


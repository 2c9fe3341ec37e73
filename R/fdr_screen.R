# Empirical-Bayes screening of any set of scores (pcorsel1): false discovery rates and
# q-values, returned in the order of the input.

# Help page: man/fdr_screen.Rd (hand-written).
fdr_screen <- function(scores, labels = NULL, K_max = 3, K_min = 1, sweeps = NULL,
                       p_values = FALSE, empirical_null = TRUE,
                       theoretical_null = p_values && !exact, exact = FALSE,
                       threads = getOption("tavik.threads"),
                       progress = interactive(), verbose = FALSE, output_dir = NULL) {
  local_threads(threads)
  p_values <- check_flag(p_values, "p_values")
  empirical_null <- check_flag(empirical_null, "empirical_null")
  exact <- check_exact(exact)
  theoretical_null <- check_flag(theoretical_null, "theoretical_null")
  given <- scores
  if (p_values) scores <- normal_scores_of_p_values(scores)
  scores <- check_scores(scores, limit = kIntMax)
  if (!p_values) warn_if_probabilities(scores)
  N <- length(scores)
  label_frame <- check_labels(labels, N)
  components <- check_components(K_min, K_max)
  if (is.null(sweeps)) sweeps <- default_sweeps(min(N, 100000), sweeps_floor(empirical_null, exact))
  sweeps <- check_whole(sweeps, "sweeps", 1L, what = " (passes of each mixture fit)")
  progress <- check_flag(progress, "progress")
  verbose <- check_flag(verbose, "verbose")
  output_dir <- check_output_dir(output_dir)
  # The scores, their copy in the fit, the sort index, fdr and q-values, and the result.
  check_memory(48 * N, sprintf("fdr_screen of %d scores", N))
  files <- open_result_files(output_dir, "aaa.fdr")
  on.exit(close_result_files(files, remove = TRUE), add = TRUE)

  settings <- list(K_max = components$K_max, K_min = components$K_min, sweeps = sweeps,
                   empirical_null = empirical_null, theoretical_null = theoretical_null,
                   exact = exact)
  if (theoretical_null) {
    run <- theoretical_screen(if (p_values) as.double(given) else
                                stats::pnorm(scores, lower.tail = FALSE))
    fit <- NULL
    settings$null_share <- run$null_share
  } else {
    run <- fitted_screen(scores, p_values && !exact, components, sweeps, empirical_null,
                         exact, progress, verbose)
    fit <- run$fit
  }

  result <- data.frame(score = scores, fdr = run$fdr, qvalue = run$qvalue)
  if (p_values) result <- data.frame(p_value = as.double(given), result)
  if (!is.null(label_frame)) result <- cbind(label_frame, result)
  attr(result, "settings") <- settings
  attr(result, "fit") <- fit
  class(result) <- c("tavik_fdr", "data.frame")
  if (!is.null(files)) {
    by_score <- order(scores)
    files <- write_result_file(files, "aaa.fdr",
                               c(sprintf(" %5d %5d %g %g %g", by_score, by_score, scores[by_score],
                                         run$fdr[by_score], run$qvalue[by_score]), ""))
  }
  result
}

# The theoretical null of p-values: uniform, with the null share pi0 estimated by Storey's
# rule at lambda = 1/2 with the +1 of Storey, Taylor and Siegmund (2004, JRSS B), under
# which the step-up rule keeps its level in finite samples for independent p-values:
# pi0 = min(1, (#{p > 1/2} + 1) / (N / 2)). The fdr of a p-value is pi0 N p / #{p' <= p}
# (ties share their largest rank), the q-value its smallest value over the p-values at
# or above it: Benjamini and Hochberg's adjusted values times pi0 <= 1, so never fewer
# discoveries than theirs. Point masses (p-values of exactly 1 from discrete or
# permutation tests) are counts like any other and enter pi0 as the null they are.
# Draws nothing.
kNullShareLambda <- 0.5
theoretical_screen <- function(p) {
  N <- length(p)
  pi0 <- min(1, (sum(p > kNullShareLambda) + 1) / (N * (1 - kNullShareLambda)))
  below <- rank(p, ties.method = "max")
  fdr <- pmin(1, pi0 * N * p / below)
  by_p <- order(p, decreasing = TRUE)
  q <- numeric(N)
  q[by_p] <- cummin(fdr[by_p])
  list(fdr = fdr, qvalue = q, null_share = pi0)
}

# The mixture fit of the scores, centred on their median so that the discoveries do not
# move with a shift of all scores (the fit's stochastic approximation loses its way when
# the scores sit far from 0: all of z + 100 went null where z found hundreds); the
# fitted means and the central null are moved back. With set_aside, the p-values of
# exactly 1 (scores at the floor) are left out of the fit and get fdr and q-value 1: a
# p-value of 1 never exceeds any threshold, so the null scores expected above a
# threshold are those of the other scores, while the mass at one floor value would
# otherwise draw a component of its own. exact = TRUE screens the scores as given.
fitted_screen <- function(scores, set_aside, components, sweeps, empirical_null, exact,
                          progress, verbose) {
  N <- length(scores)
  # Without scores set aside the fit takes them all, with no index vector or copy.
  kept <- if (set_aside) which(scores > kNormalScoreFloor) else NULL
  fitted <- if (set_aside) scores[kept] else scores
  if (length(fitted) < 3) return(list(fdr = rep(1, N), qvalue = rep(1, N), fit = NULL))
  centre <- if (exact) 0 else stats::median(fitted)
  if (progress && length(fitted) > kScreenLimit) {
    tavik_inform(sprintf("fdr_screen: fitting a subsample of %d scores, then every score",
                         length(fitted)))
  }
  clear_spares()
  run <- native_screen(fitted - centre,
                       as.integer(c(components$K_max, components$K_min, sweeps)),
                       c(exact, verbose, empirical_null))
  reason <- reason_name(run$reason)
  stop_for_reason(reason, "fdr_screen", if (reason == "no mixture")
    "fdr_screen selected no mixture (every fit's criterion was NaN or above 1e100): a far outlier or scores on a huge scale can cause this; look at range(scores), remove or rescale outliers, or screen normal scores such as -qnorm(p_value)")
  if (reason != "done") tavik_abort(sprintf("fdr_screen stopped: %s", reason), "tavik_internal_error")
  if (set_aside) {
    fdr <- q <- rep(1, N)
    fdr[kept] <- run$fdr
    q[kept] <- run$qvalue
  } else {
    fdr <- run$fdr
    q <- run$qvalue
  }
  fit <- run$fit
  if (!is.null(fit) && centre != 0) {
    fit$mean <- fit$mean + centre
    if (!is.na(fit$null_mean)) fit$null_mean <- fit$null_mean + centre
  }
  list(fdr = fdr, qvalue = q, fit = mixture_frame(fit, run$rows))
}

# Scores that all lie in [0, 1] look like p-values: screened as scores, the largest
# p-values would be the discoveries.
warn_if_probabilities <- function(scores) {
  if (length(scores) >= 3 && min(scores) >= 0 && max(scores) <= 1) {
    tavik_warn("every score lies in [0, 1]: if they are p-values, call fdr_screen(p, p_values = TRUE); as scores the largest values (the p-values near 1) would be the discoveries",
               c("tavik_probability_warning", "tavik_data_warning"))
  }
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


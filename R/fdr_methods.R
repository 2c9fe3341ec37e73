# Methods for the screening result of fdr_screen(): print and plot.

# The fit's settings, the counts of scores below the usual q-value levels, then the rows
# themselves, as for any data frame: the first `n`, and all of a subset made by head()
# or `[` (which keeps the class and the settings).
#' @export
print.tavik_fdr <- function(x, n = 10L, ...) {
  if (!is.numeric(n) || length(n) != 1 || is.na(n) || n < 0 || (is.finite(n) && n != round(n))) {
    arg_error("`n` (rows to print) must be a whole number at least 0 (Inf for every row), not %s",
              show_value(n))
  }
  s <- attr(x, "settings")
  rows <- x
  class(rows) <- "data.frame"
  attr(rows, "settings") <- NULL
  if (is.null(s) || !all(c("score", "qvalue") %in% names(x))) {
    print(rows, ...)
    return(invisible(x))
  }
  cat(sprintf("Empirical-Bayes screening of %d scores (K = %d..%d, %d sweeps)\n",
              nrow(x), s$K_min, s$K_max, s$sweeps))
  levels <- c(0.01, 0.05, 0.1, 0.2)
  counts <- vapply(levels, function(a) sum(x$qvalue < a), numeric(1))
  cat("Scores with q-value below", paste(sprintf("%g: %d", levels, counts), collapse = ", "),
      "\n")
  shown <- min(nrow(rows), n)
  if (shown > 0) print(rows[seq_len(shown), , drop = FALSE], ...)
  if (nrow(rows) > shown) {
    cat(sprintf("... %d more rows (head(), subset() or as.data.frame() show others)\n",
                nrow(rows) - shown))
  }
  invisible(x)
}

#' Plot screening results
#'
#' Shows the histogram of the scores with the q-value curve over it (right
#' axis): the q-value of every score against the score.  When the result
#' carries its fitted mixture (attribute \code{"fit"}), the null density
#' that the false discovery rates used -- the central empirical null, or the
#' weighted sum of the mixture's null components -- is drawn over the
#' histogram on the scale of its counts, with the whole mixture dashed: where
#' the histogram rises above the null curve lie the scores the screening calls
#' signal.  A null-only fit (one component) draws the single null curve.
#'
#' @param x a \code{"tavik_fdr"} from \code{\link{fdr_screen}}.
#' @param threshold \code{NULL}, or a q-value threshold marked on the curve,
#'   with the smallest score whose q-value is below it.
#' @param breaks passed to \code{\link{hist}}.
#' @param main the title.
#' @param null whether to draw the fitted null density (when the fit is there).
#' @param ... further graphical parameters for the curve (\code{\link{lines}}).
#' @return \code{x}, invisibly.
#' @examples
#' set.seed(3)
#' screened <- fdr_screen(c(rnorm(900), rnorm(100, mean = 4)))
#' plot(screened, threshold = 0.1)
#' @export
plot.tavik_fdr <- function(x, threshold = NULL, breaks = 50, main = "Scores and q-values",
                           null = TRUE, ...) {
  null <- check_flag(null, "null")
  old <- par(mar = c(5, 4, 4, 4) + 0.1)
  on.exit(par(old))
  fit <- fit_components(attr(x, "fit"))
  h <- hist(x$score, breaks = breaks, plot = FALSE)
  grid <- seq(min(h$breaks), max(h$breaks), length.out = 512)
  # Counts expected in a bin of width b: N * b * density.
  per_count <- length(x$score) * diff(h$breaks[1:2])
  curves <- if (null && !is.null(fit)) fitted_densities(fit, grid) else NULL
  # The null the fdr used: the central empirical null (share 1) when the fit has one.
  central <- attr(attr(x, "fit"), "empirical_null")
  if (!is.null(curves) && !is.null(central))
    curves$null <- stats::dnorm(grid, central[["mean"]], central[["sd"]])
  top_y <- max(h$counts, if (!is.null(curves)) per_count * curves$mixture)
  plot(h, col = "grey85", border = "grey60", main = main, xlab = "score",
       ylim = c(0, top_y))
  if (!is.null(curves)) {
    lines(grid, per_count * curves$mixture, lty = 2, col = "grey20")
    lines(grid, per_count * curves$null, lwd = 2, col = "steelblue")
  }
  order_by_score <- order(x$score)
  top <- max(h$counts)
  curve_args <- utils::modifyList(list(col = "firebrick", lwd = 2), list(...))
  do.call(lines, c(list(x$score[order_by_score], x$qvalue[order_by_score] * top),
                   curve_args))
  axis(4, at = seq(0, 1, 0.25) * top, labels = seq(0, 1, 0.25), col.axis = "firebrick")
  mtext("q-value", side = 4, line = 2.5, col = "firebrick")
  notes <- character()
  if (!is.null(curves)) {
    notes <- if (is.null(central)) {
      sprintf("fitted null: K = %d, null share %.3g", fit$k, fit$null_share)
    } else {
      sprintf("central null: mean %.3g, sd %.3g (K = %d)", central[["mean"]], central[["sd"]],
              fit$k)
    }
  }
  if (!is.null(threshold)) {
    threshold <- check_probability(threshold, "threshold")
    abline(h = threshold * top, lty = 2, col = "firebrick")
    significant <- x$qvalue < threshold
    if (any(significant)) {
      cut <- min(x$score[significant])
      abline(v = cut, lty = 3)
      notes <- c(notes, sprintf("%d scores with q < %g (score >= %.3g)", sum(significant),
                                threshold, cut))
    }
  }
  if (length(notes)) legend("topleft", bty = "n", legend = notes)
  invisible(x)
}

# The fitted mixture of a screening result as parallel vectors over its k components,
# or NULL when the result carries none (an older result, or a subset made with `[`).
# Accepts the data frame fdr_screen attaches (one row per component, a logical `null`
# column, the null share as an attribute), or the components as vectors in a list.
fit_components <- function(fit) {
  if (!is.list(fit)) return(NULL)
  if (is.data.frame(fit)) {
    frame <- fit
    fit <- list(null_share = attr(frame, "null_share"),
                signal = if (is.logical(frame$null) && length(frame$null) == nrow(frame))
                  { s <- which(!frame$null); if (length(s) == 1) s else if (!length(s)) 0L else NA }
                else NULL)
    parts <- frame
  } else {
    parts <- if (is.data.frame(fit$components)) fit$components else fit
  }
  fields <- c("weight", "mean", "scale", "shape")
  if (!all(fields %in% names(parts))) return(NULL)
  comp <- lapply(parts[fields], as.double)
  k <- length(comp$mean)
  if (k < 1 || any(lengths(comp) != k) || !all(is.finite(unlist(comp)))) return(NULL)
  signal <- if (is.numeric(fit$signal) && length(fit$signal) == 1) as.integer(fit$signal)
            else if (k > 1) which.max(comp$mean) else 0L
  if (is.na(signal) || signal < 0 || signal > k) return(NULL)
  is_null <- seq_len(k) != signal
  c(comp, list(k = k, signal = signal, is_null = is_null,
               null_share = if (is.numeric(fit$null_share) && length(fit$null_share) == 1)
                 fit$null_share else sum(comp$weight[is_null])))
}

# Generalized normal density beta / (2 sigma Gamma(1/beta)) exp(-(|x - mu|/sigma)^beta),
# and the null (all but the signal component) and whole mixture densities on a grid.
gnormal_density <- function(x, mean, scale, shape) {
  shape / (2 * scale * gamma(1 / shape)) * exp(-(abs(x - mean) / scale)^shape)
}
fitted_densities <- function(fit, x) {
  each <- vapply(seq_len(fit$k), function(c)
    fit$weight[c] * gnormal_density(x, fit$mean[c], fit$scale[c], fit$shape[c]),
    numeric(length(x)))
  each <- matrix(each, length(x), fit$k)
  list(null = rowSums(each[, fit$is_null, drop = FALSE]), mixture = rowSums(each))
}

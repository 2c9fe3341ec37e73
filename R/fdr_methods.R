# Methods for the screening result of fdr_screen(): print and plot.

# The fit's settings, the counts of scores below the usual q-value levels, then the rows
# themselves, as for any data frame: the first `n`.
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
  if (isTRUE(s$theoretical_null)) {
    cat(sprintf("Screening of %d %s against the theoretical null (uniform p-values), null share %.3g\n",
                nrow(x), if ("p_value" %in% names(x)) "p-values" else "scores", s$null_share))
  } else {
    cat(sprintf("Empirical-Bayes screening of %d scores (K = %d..%d, %d sweeps)\n",
                nrow(x), s$K_min, s$K_max, s$sweeps))
  }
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
#' signal.  A null-only fit (one component) draws the single null curve.  A
#' legend above the plot names the curves; the null's figures and the count of
#' scores below \code{threshold} are written under the axis, to three
#' significant digits, where they cover nothing.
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
  if (!is.null(threshold)) threshold <- check_probability(threshold, "threshold")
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
  # The theoretical null: N(0, 1) on the normal-score scale, times its share.
  share <- attr(x, "settings")$null_share
  theoretical <- null && isTRUE(attr(x, "settings")$theoretical_null) && is.numeric(share)

  # The figures go under the axis and the legend above the plot, so that neither covers
  # a curve or a bar.
  notes <- character()
  if (!is.null(curves)) {
    notes <- if (is.null(central)) {
      sprintf("fitted null: K = %d, null share %s", fit$k, signif3(fit$null_share))
    } else {
      sprintf("central null: mean %s, sd %s (K = %d)", signif3(central[["mean"]]),
              signif3(central[["sd"]]), fit$k)
    }
  }
  if (theoretical) notes <- sprintf("theoretical null N(0, 1), null share %s", signif3(share))
  significant <- if (is.null(threshold)) logical() else x$qvalue < threshold
  cut <- if (any(significant)) min(x$score[significant]) else NA
  if (!is.null(threshold)) {
    notes <- c(notes, if (is.na(cut)) sprintf("no score with q < %s", signif3(threshold))
               else sprintf("%d scores with q < %s (score >= %s)", sum(significant),
                            signif3(threshold), signif3(cut)))
  }
  old <- par(mar = c(3.6 + length(notes), 4, 5.2, 4) + 0.1)
  on.exit(par(old))
  top_y <- max(h$counts, if (!is.null(curves)) per_count * curves$mixture)
  plot(h, col = "grey85", border = "grey60", main = "", xlab = "", ylim = c(0, top_y))
  title(main, line = 4)
  mtext("score", side = 1, line = 2.2)
  if (length(notes)) mtext(notes, side = 1, line = 2.2 + seq_along(notes), cex = 0.85,
                           col = "grey20")
  if (!is.null(curves)) {
    lines(grid, per_count * curves$mixture, lty = 2, col = "grey20")
    lines(grid, per_count * curves$null, lwd = 2, col = "steelblue")
  }
  if (theoretical) lines(grid, per_count * share * stats::dnorm(grid), lwd = 2, col = "steelblue")
  order_by_score <- order(x$score)
  top <- max(h$counts)
  curve_args <- utils::modifyList(list(col = "firebrick", lwd = 2), list(...))
  do.call(lines, c(list(x$score[order_by_score], x$qvalue[order_by_score] * top),
                   curve_args))
  axis(4, at = seq(0, 1, 0.25) * top, labels = seq(0, 1, 0.25), col.axis = "firebrick")
  mtext("q-value", side = 4, line = 2.5, col = "firebrick")
  if (!is.null(threshold)) {
    abline(h = threshold * top, lty = 2, col = "firebrick")
    if (!is.na(cut)) abline(v = cut, lty = 3)
  }
  keys <- list(text = "scores", fill = "grey85", border = "grey60", lty = NA, lwd = NA,
               col = NA)
  add_key <- function(keys, text, lty, lwd, col) {
    keys$text <- c(keys$text, text)
    keys$fill <- c(keys$fill, NA)
    keys$border <- c(keys$border, NA)
    keys$lty <- c(keys$lty, lty)
    keys$lwd <- c(keys$lwd, lwd)
    keys$col <- c(keys$col, col)
    keys
  }
  if (!is.null(curves)) {
    keys <- add_key(keys, if (is.null(central)) "null density" else "central null", 1, 2,
                    "steelblue")
    keys <- add_key(keys, "fitted mixture", 2, 1, "grey20")
  }
  if (theoretical) keys <- add_key(keys, "theoretical null", 1, 2, "steelblue")
  keys <- add_key(keys, "q-value (right axis)", curve_args$lty %||% 1, curve_args$lwd,
                  curve_args$col)
  if (!is.null(threshold)) {
    keys <- add_key(keys, sprintf("q = %s", signif3(threshold)), 2, 1, "firebrick")
    if (!is.na(cut)) keys <- add_key(keys, "smallest score below it", 3, 1, "black")
  }
  legend(x = grconvertX(0.5, "npc", "user"), y = grconvertY(1, "npc", "user"), xjust = 0.5,
         yjust = 0, legend = keys$text, fill = keys$fill, border = keys$border,
         lty = keys$lty, lwd = keys$lwd, col = keys$col, ncol = 3, bty = "n", cex = 0.8,
         xpd = NA, x.intersp = 0.6, seg.len = 1.6)
  invisible(x)
}

# A subset of a screening keeps the class, and so the summary print, only while it holds
# every score once (a reordering, a choice of columns that keeps score and qvalue): the
# counts below the q-value levels are then still those of the screening. Any other
# subset (head(), a filter) is the rows of a "tavik_fdr_part", printed as the data
# frame it is under one line that says of how many scores it is a part.
#' @export
`[.tavik_fdr` <- function(x, ...) {
  whole <- nrow(x)
  names_before <- row.names(x)
  rows <- NextMethod()
  if (!is.data.frame(rows)) return(rows)
  kept <- row.names(rows)
  if (nrow(rows) == whole && all(c("score", "qvalue") %in% names(rows)) &&
      !anyDuplicated(kept) && setequal(kept, names_before)) {
    # A choice of columns drops the attributes; the screening's stay with it.
    attr(rows, "settings") <- attr(x, "settings")
    attr(rows, "fit") <- attr(x, "fit")
    class(rows) <- class(x)
    return(rows)
  }
  attr(rows, "settings") <- NULL
  attr(rows, "fit") <- NULL
  attr(rows, "screened") <- whole
  class(rows) <- c("tavik_fdr_part", "data.frame")
  rows
}

#' @export
print.tavik_fdr_part <- function(x, ...) {
  whole <- attr(x, "screened")
  rows <- x
  class(rows) <- "data.frame"
  attr(rows, "screened") <- NULL
  if (is.numeric(whole) && length(whole) == 1) {
    cat(sprintf("%d %s of a screening of %d scores\n", nrow(rows),
                if (nrow(rows) == 1) "row" else "rows", as.integer(whole)))
  }
  print(rows, ...)
  invisible(x)
}

# A number to three significant digits, without a trailing exponent for ordinary sizes.
signif3 <- function(value) format(signif(value, 3), digits = 3, scientific = 6)

`%||%` <- function(a, b) if (is.null(a)) b else a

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

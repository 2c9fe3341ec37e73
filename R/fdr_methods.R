# Methods for the screening result of fdr_screen(): print and plot.

# The fit's settings, the counts of scores below the usual q-value levels, then the rows
# themselves, as for any data frame: the first `n`, and all of a subset made by head()
# or `[` (which keeps the class and the settings).
#' @export
print.tavik_fdr <- function(x, n = 10L, ...) {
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
#' axis): the q-value of every score against the score.
#'
#' @param x a \code{"tavik_fdr"} from \code{\link{fdr_screen}}.
#' @param threshold \code{NULL}, or a q-value threshold marked on the curve,
#'   with the smallest score whose q-value is below it.
#' @param breaks passed to \code{\link{hist}}.
#' @param main the title.
#' @param ... further graphical parameters for the curve (\code{\link{lines}}).
#' @return \code{x}, invisibly.
#' @examples
#' set.seed(3)
#' screened <- fdr_screen(c(rnorm(900), rnorm(100, mean = 4)), sweeps = 5)
#' plot(screened, threshold = 0.1)
#' @export
plot.tavik_fdr <- function(x, threshold = NULL, breaks = 50, main = "Scores and q-values",
                           ...) {
  old <- par(mar = c(5, 4, 4, 4) + 0.1)
  on.exit(par(old))
  h <- hist(x$score, breaks = breaks, col = "grey85", border = "grey60", main = main,
            xlab = "score")
  order_by_score <- order(x$score)
  top <- max(h$counts)
  curve_args <- utils::modifyList(list(col = "firebrick", lwd = 2), list(...))
  do.call(lines, c(list(x$score[order_by_score], x$qvalue[order_by_score] * top),
                   curve_args))
  axis(4, at = seq(0, 1, 0.25) * top, labels = seq(0, 1, 0.25), col.axis = "firebrick")
  mtext("q-value", side = 4, line = 2.5, col = "firebrick")
  if (!is.null(threshold)) {
    threshold <- check_probability(threshold, "threshold")
    abline(h = threshold * top, lty = 2, col = "firebrick")
    significant <- x$qvalue < threshold
    if (any(significant)) {
      cut <- min(x$score[significant])
      abline(v = cut, lty = 3)
      legend("topleft", bty = "n",
             legend = sprintf("%d scores with q < %g (score >= %.3g)", sum(significant),
                              threshold, cut))
    }
  }
  invisible(x)
}

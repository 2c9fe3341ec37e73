# Graph learning by psi-learning: psi_learn() runs both screened stages (tavik1),
# psi_scores() the first stage alone (tavik_sub).

# The defaults of the three fit settings, chosen from trials on simulated band data
# (bench/defaults.R; the figures are in bench/README.md).
default_max_neighbours <- function(n) as.integer(max(0, min(10, n - 4)))
kDefaultKMax <- 3L

# The gain of the mixture fit is set per step (0.01 for the first 10000 steps, then
# 100/t), so a fit converges after a number of steps, not of sweeps: enough sweeps for
# about 50000 steps, and at least 3. A graph-learning stage screens at most 100000 pairs.
default_sweeps <- function(scores) as.integer(max(3, ceiling(50000 / scores)))

graph_settings <- function(x, alpha1, max_neighbours, K_max, K_min, sweeps) {
  x <- check_numeric_table(x, "x")
  n <- nrow(x)
  if (is.null(max_neighbours)) max_neighbours <- default_max_neighbours(n)
  max_neighbours <- check_whole(max_neighbours, "max_neighbours", 0L,
                                what = " (neighbours kept per variable)")
  components <- check_components(K_min, K_max)
  x <- check_graph_data(x, max_neighbours)
  if (is.null(sweeps)) sweeps <- default_sweeps(min(choose(ncol(x), 2), 100000))
  list(x = x,
       alpha1 = check_probability(alpha1, "alpha1"),
       max_neighbours = max_neighbours,
       K_max = components$K_max, K_min = components$K_min,
       sweeps = check_whole(sweeps, "sweeps", 1L, what = " (passes of each mixture fit)"))
}

#' Learn a Gaussian graphical model by psi-learning
#'
#' Learns the edge set of a Gaussian graphical model from data with
#' observations in rows, in two screened stages.  Every pair of variables gets
#' a Fisher-transformed correlation score; the scores are screened by an
#' empirical-Bayes fit of generalized-normal mixtures at the q-value threshold
#' \code{alpha1}, which gives every variable a neighbourhood of at most
#' \code{max_neighbours} variables.  Every pair then gets a psi score, the
#' Fisher-transformed partial correlation of the two variables given the
#' smaller of their two neighbourhoods, and the psi scores are screened the
#' same way at \code{alpha2}: the pairs above that cut are the edges.
#'
#' @section Defaults:
#' The columns of \code{x} are standardised (centred, divided by their
#' standard deviation) before the native call, so the graph does not depend on
#' the units of the variables; columns that are copies of one another up to a
#' change of units are refused, and near-copies (|correlation| > 0.999) named
#' in a warning.  The fit settings were chosen from trials on data simulated by
#' \code{\link{simulate_band}}; \file{bench/defaults.R} repeats them, and
#' \file{bench/README.md} keeps the figures they gave.
#' \describe{
#'   \item{\code{K_max = 3}}{Three components keep the share of false edges
#'     near the nominal level while finding more edges than two; four let it
#'     grow.  Each extra component adds a whole mixture fit.}
#'   \item{\code{max_neighbours = min(10, n - 4)}}{A true AR(2)
#'     neighbourhood has 4 members, and larger bounds changed the graphs
#'     little.  The psi stage costs the cube of the neighbourhood size per
#'     pair, so the bound stops at 10; \code{n - 4} is the largest the data
#'     allow.}
#'   \item{\code{sweeps = max(3, ceiling(50000 / S))}}{with S the number of
#'     screened pairs, \code{min(p(p - 1)/2, 100000)}.  The gain of the fit is
#'     set per step, so a fit converges after a number of steps (about 50000)
#'     rather than of sweeps; the time grows linearly with the sweeps.}
#' }
#'
#' @section Reproducibility:
#' Every random number comes from R's generator, so \code{set.seed} before the
#' call reproduces the graph.  The native library also carries a spare normal
#' deviate from one call to the next; the graph-learning and screening
#' routines leave it as they found it, while \code{\link{continuize}} with an
#' odd product of \code{sweeps + 500} and the number of columns changes it,
#' and with it the random numbers that the next call receives.
#'
#' @param x a numeric matrix or a data frame of numeric columns, observations in
#'   rows and variables in columns: at least 3 variables, no missing or
#'   non-finite value, no constant column, and more than
#'   \code{max_neighbours + 3} observations.  Column names become node names.
#' @param alpha1,alpha2 the q-value thresholds of the correlation stage and of
#'   the psi stage, strictly between 0 and 1.
#' @param max_neighbours the largest number of neighbours kept per variable in
#'   the psi stage, a whole number from 0 to \code{nrow(x) - 4}; by default
#'   \code{min(10, nrow(x) - 4)}.
#' @param K_max,K_min the largest and the smallest number of mixture components
#'   fitted by each screening stage, \code{2 <= K_min <= K_max}; the number is
#'   chosen by a penalised likelihood, and all components but the one with the
#'   largest mean form the null.
#' @param sweeps the number of passes of the stochastic approximation of every
#'   mixture fit over the screened pairs, at least 1; by default
#'   \code{max(3, ceiling(50000 / S))} with \code{S = min(p(p - 1)/2, 100000)}.
#' @param verbose show the console lines of the native routines.
#' @param output_dir \code{NULL}, or a directory into which the native result
#'   files are copied: \file{sim0.pcor.est.ini} (the psi score of every pair)
#'   and \file{sim0.mat} (the adjacency matrix).  It is created when missing;
#'   files of the same names there are replaced.
#'
#' @return An object of class \code{"tavik_graph"}, a list with
#' \item{adjacency}{the symmetric 0/1 integer adjacency matrix, zero diagonal,
#'   dimnames from the column names of \code{x};}
#' \item{scores}{a data frame with one row per pair \code{i < j} in the order
#'   (1,2), (1,3), ..., (p-1,p): the node numbers \code{i} and \code{j}, the
#'   node names \code{from} and \code{to} when \code{x} has column names, the
#'   psi score \code{psi} (\code{NA} when the correlation stage found nothing
#'   significant) and \code{edge};}
#' \item{settings}{the thresholds and fit settings used;}
#' \item{n, p}{the data's dimensions;}
#' \item{outcome}{\code{"edges"}, \code{"no significant correlation"} or
#'   \code{"no significant psi score"}.}
#' When nothing is significant at a threshold the graph is empty and a message
#' says so.  When nearly every pair is significant (the q-value scan reaches
#' the smallest score), the call stops with an error that asks for a smaller
#' threshold.
#'
#' @seealso \code{\link{psi_scores}} for the first stage alone,
#'   \code{\link{fdr_screen}} for the screening itself,
#'   \code{\link{as_igraph}} and \code{\link{plot.tavik_graph}}.
#' @examples
#' set.seed(1)
#' sim <- simulate_band(n = 60, p = 20)
#' graph <- psi_learn(sim$x, sweeps = 2)
#' graph
#' summary(graph)
#' plot(graph)
#' # precision and recall against the truth
#' found <- graph$adjacency[upper.tri(graph$adjacency)] == 1
#' truth <- sim$truth[upper.tri(sim$truth)] == 1
#' c(precision = sum(found & truth) / max(1, sum(found)),
#'   recall = sum(found & truth) / sum(truth))
#' @export
psi_learn <- function(x, alpha1 = 0.05, alpha2 = 0.05, max_neighbours = NULL,
                      K_max = kDefaultKMax, K_min = 2, sweeps = NULL,
                      verbose = FALSE, output_dir = NULL) {
  call <- match.call()
  s <- graph_settings(x, alpha1, max_neighbours, K_max, K_min, sweeps)
  alpha2 <- check_probability(alpha2, "alpha2")
  verbose <- check_flag(verbose, "verbose")
  output_dir <- check_output_dir(output_dir)
  n <- nrow(s$x)
  p <- ncol(s$x)

  run <- run_native("tavik1",
                    list(as.double(t(s$x)), s$max_neighbours, n, p, s$alpha1, alpha2,
                         s$K_max, s$K_min, s$sweeps),
                    list("sim0.pcor.est.ini" = read_psi_file,
                         "sim0.mat" = function(f) read_adjacency_file(f, p)),
                    verbose, output_dir)
  psi <- run$values[["sim0.pcor.est.ini"]]
  adjacency <- run$values[["sim0.mat"]]
  stage <- if (is.null(psi)) "correlation" else "psi"
  if (is.null(adjacency)) {
    no_cut(run, stage, if (stage == "correlation") s$alpha1 else alpha2, "tavik1")
    adjacency <- matrix(0L, p, p)
    if (stage == "correlation") message(sprintf(
      "No correlation is significant at alpha1 = %g: the graph has no edges", s$alpha1))
    else message(sprintf(
      "No psi score is significant at alpha2 = %g: the graph has no edges", alpha2))
  }
  labels <- colnames(s$x)
  if (!is.null(labels)) dimnames(adjacency) <- list(labels, labels)

  scores <- pair_frame(p, labels)
  scores$psi <- if (is.null(psi)) rep(NA_real_, nrow(scores)) else psi
  scores$edge <- adjacency[cbind(scores$i, scores$j)] == 1L
  structure(list(adjacency = adjacency, scores = scores,
                 settings = list(alpha1 = s$alpha1, alpha2 = alpha2,
                                 max_neighbours = s$max_neighbours, K_max = s$K_max,
                                 K_min = s$K_min, sweeps = s$sweeps),
                 n = n, p = p,
                 outcome = if (!is.null(run$values[["sim0.mat"]])) "edges"
                           else if (stage == "correlation") "no significant correlation"
                           else "no significant psi score",
                 call = call),
            class = "tavik_graph")
}

# A missing result after a threshold message: "too small" means nothing is
# significant and returns to the caller; "too big" means the scan reached the first
# row, nearly every pair being significant, and stops. Anything else is a failure.
no_cut <- function(run, stage, alpha, entry) {
  name <- if (stage == "correlation") "alpha1" else "alpha2"
  if (run$outcome == "too big") {
    stop(sprintf("at %s = %g nearly every pair of the %s stage is significant (the q-value scan reached the smallest score): choose a smaller %s",
                 name, alpha, stage, name), call. = FALSE)
  }
  if (run$outcome != "too small") native_failure(entry, run$console)
}

pair_frame <- function(p, labels) {
  pairs <- pair_index(p)
  frame <- data.frame(i = pairs$i, j = pairs$j)
  if (!is.null(labels)) {
    frame$from <- labels[pairs$i]
    frame$to <- labels[pairs$j]
  }
  frame
}

#' Psi scores of every pair of variables
#'
#' Runs the first stage of \code{\link{psi_learn}} alone: the correlation
#' scores are screened at \code{alpha1}, every variable gets a neighbourhood of
#' at most \code{max_neighbours} variables, and every pair gets its psi score,
#' the Fisher-transformed partial correlation of the two variables given the
#' smaller of their two neighbourhoods,
#' \eqn{0.5 \log((1 + r)/(1 - r)) \sqrt{n - |S| - 1}}{0.5 log((1 + r)/(1 - r)) sqrt(n - |S| - 1)}
#' with \eqn{|S|} the size of the conditioning set including the pair.  Under
#' the null of no edge a psi score is about standard normal.
#'
#' The arguments, their checks and their defaults are those of
#' \code{\link{psi_learn}}; from the same seed both compute the same psi
#' scores.
#'
#' @inheritParams psi_learn
#' @param alpha1 the q-value threshold of the correlation stage, strictly
#'   between 0 and 1.
#' @param output_dir \code{NULL}, or a directory into which the native result
#'   file \file{sim0.pcor.est.ini} is copied.
#' @return A data frame with one row per pair \code{i < j} in the order (1,2),
#'   (1,3), ..., (p-1,p): the node numbers \code{i} and \code{j}, the node names
#'   \code{from} and \code{to} when \code{x} has column names, and the psi score
#'   \code{psi}.  The settings are kept in its attribute \code{"settings"}.
#'   When no correlation is significant at \code{alpha1}, or nearly all are,
#'   there is no neighbourhood to condition on and the call stops with an error
#'   that suggests another threshold.
#' @examples
#' set.seed(2)
#' sim <- simulate_band(n = 60, p = 20)
#' psi <- psi_scores(sim$x, sweeps = 2)
#' head(psi[order(-abs(psi$psi)), ])
#' @export
psi_scores <- function(x, alpha1 = 0.05, max_neighbours = NULL, K_max = kDefaultKMax,
                       K_min = 2, sweeps = NULL, verbose = FALSE,
                       output_dir = NULL) {
  s <- graph_settings(x, alpha1, max_neighbours, K_max, K_min, sweeps)
  verbose <- check_flag(verbose, "verbose")
  output_dir <- check_output_dir(output_dir)
  n <- nrow(s$x)
  p <- ncol(s$x)
  run <- run_native("tavik_sub",
                    list(as.double(t(s$x)), s$max_neighbours, n, p, s$alpha1,
                         s$K_max, s$K_min, s$sweeps),
                    list("sim0.pcor.est.ini" = read_psi_file), verbose, output_dir)
  psi <- run$values[["sim0.pcor.est.ini"]]
  if (is.null(psi)) {
    no_cut(run, "correlation", s$alpha1, "tavik_sub")
    stop(sprintf("no correlation is significant at alpha1 = %g, so no variable has a neighbourhood to condition on: choose a larger alpha1",
                 s$alpha1), call. = FALSE)
  }
  scores <- pair_frame(p, colnames(s$x))
  scores$psi <- psi
  attr(scores, "settings") <- s[c("alpha1", "max_neighbours", "K_max", "K_min", "sweeps")]
  scores
}

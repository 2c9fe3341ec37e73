# Transforms that bring real data closer to a Gaussian graphical model before
# psi_learn(): the rank-based nonparanormal transform, counts to normal scores
# (continuize, then the nonparanormal transform), and the removal of leading principal
# components for data that share a common factor.

#' Rank-based (nonparanormal) transform of every column
#'
#' Replaces every value by the normal quantile of its rank within its column,
#' \eqn{\Phi^{-1}(r/(n + 1))}{qnorm(r / (n + 1))} with \eqn{r} the rank (ties
#' get their average rank) and \eqn{n} the number of observations.  If the data
#' follow a nonparanormal (Gaussian copula) model, monotone transforms of the
#' variables of a Gaussian graphical model, the transformed columns follow that
#' Gaussian model up to the ranks' own noise, and the graph is the same: the
#' transform removes skewness, heavy tails and outliers (a few extreme values,
#' such as unadjusted stock splits in price returns, otherwise dominate the
#' correlations) without changing which variables are conditionally dependent.
#' The result depends on the data only through the ranks of each column, so
#' it is unchanged by any increasing transform of a column.
#'
#' @param x a numeric matrix or a data frame of numeric columns, observations
#'   in rows, no missing or non-finite value; or an \code{ExpressionSet} or a
#'   \code{SummarizedExperiment}, whose samples are the observations and
#'   features the variables.
#' @param assay for a container: the name or the position of the assay to
#'   transform; by default the \code{exprs} of an ExpressionSet and the first
#'   assay of a SummarizedExperiment.
#' @return A numeric matrix of the shape and dimnames of \code{x}.  A constant
#'   column stays constant (at 0), and \code{\link{psi_learn}} refuses it.
#'   For a container, the container itself: an ExpressionSet with the result as its
#'   \code{exprs} (features in rows again), a SummarizedExperiment with the
#'   result as a new first assay \code{"nonparanormal"} (replacing one of that name), its
#'   other assays after it, so that \code{\link{psi_learn}} takes it by default;
#'   the feature and sample annotation are kept.
#' @references Liu, H., Lafferty, J. and Wasserman, L. (2009) The nonparanormal:
#'   semiparametric estimation of high dimensional undirected graphs.
#'   \emph{Journal of Machine Learning Research} 10, 2295--2328.
#' @seealso \code{\link{counts_to_normal}}, \code{\link{remove_factors}}.
#' @examples
#' set.seed(6)
#' sim <- simulate_band(n = 100, p = 20)
#' skewed <- exp(sim$x)                      # log-normal margins, same graph
#' z <- nonparanormal(skewed)
#' all.equal(z, nonparanormal(sim$x))        # ranks only: identical
#' graph <- psi_learn(z)
#' @export
nonparanormal <- function(x, assay = NULL) {
  container <- container_data(x, assay)
  if (!is.null(container)) {
    return(into_container(x, container, nonparanormal(container$x), "nonparanormal"))
  }
  x <- check_numeric_table(x, "x")
  check_finite_columns(x, "x")
  n <- nrow(x)
  if (n < 1) arg_error("`x` must have at least one observation (row)")
  z <- apply(x, 2, function(column) stats::qnorm(rank(column) / (n + 1)))
  z <- matrix(z, n, ncol(x), dimnames = dimnames(x))
  # The average rank of a constant column is (n + 1)/2, whose quantile is 0 exactly.
  z
}

#' Counts to values for graph learning: latent normal scores from the count chain
#'
#' The counts-to-graph step.  Under the gamma-Poisson model of \code{\link{continuize}}
#' every count has a Poisson rate, and the rates of a column stand for latent values whose
#' normal scores go to \code{\link{psi_learn}}.  The chain of \code{\link{continuize}} is
#' run once; what is returned depends on \code{scores}:
#' \describe{
#'   \item{\code{"expected"}}{the normal score
#'     \eqn{\Phi^{-1}(\bar r/(n + 1))}{qnorm(r / (n + 1))} of every count's posterior
#'     expected rank \eqn{\bar r}{r} within its column.  Given the column's gamma shape
#'     \eqn{\alpha} the rates are independent, and the rate of a count \eqn{x_l} lies below
#'     that of \eqn{x_k} with the probability that a Beta(\eqn{x_l + \alpha},
#'     \eqn{x_k + \alpha}) variable lies below 1/2; the expected rank adds these
#'     probabilities, with \eqn{\alpha} the chain's posterior mean.  Equal counts get
#'     their mid-rank, as in \code{\link{nonparanormal}}, and small counts that the
#'     Poisson noise cannot tell apart share part of their ranks.  Only the chain's
#'     estimate of \eqn{\alpha} is random, so the graph learnt from the result barely
#'     moves with the seed.}
#'   \item{\code{"posterior"}}{the posterior mean of every count's latent normal score: on
#'     each kept sweep (every 10th after the burn-in) the rates of a column are ranked,
#'     each gets the normal score of its rank (rates that tie share their block's mean
#'     score), and the scores are averaged over the sweeps and over the rows of the
#'     column that hold the same count (under the model they share one posterior mean).
#'     Its Monte Carlo noise still moves a few edges at the cut from seed to seed.}
#'   \item{\code{"rates"}}{the normal scores of the posterior-mean rates,
#'     \code{nonparanormal(continuize(counts))}: equal counts, zeros above all, are
#'     ranked by the chain's noise, so the graph moves with the seed.}
#' }
#' \code{\link{psi_learn_counts}} runs this and \code{\link{psi_learn}} in one call.
#'
#' @param counts a matrix or data frame of non-negative whole numbers,
#'   observations in rows and variables in columns (see
#'   \code{\link{continuize}}); or an \code{ExpressionSet} or a
#'   \code{SummarizedExperiment} of counts, features in rows.
#' @param sweeps,proposal_sd,verbose passed to \code{\link{continuize}}.
#' @param scores which scores to return, as described above; keep the default
#'   \code{"expected"}, the most stable under the seed and at least as true to known
#'   groups of taxa as the others in the package's study.
#' @param assay for a container: the name or the position of the assay to
#'   transform; by default the \code{exprs} of an ExpressionSet and the first
#'   assay of a SummarizedExperiment.
#' @return A numeric matrix of the shape and dimnames of \code{counts}.  Columns that
#'   hold a single count value carry no information about dependence (they come back
#'   constant); drop them before the call.
#'   For a container, the container itself: an ExpressionSet with the result as its
#'   \code{exprs} (features in rows again), a SummarizedExperiment with the
#'   result as a new first assay \code{"normal_scores"} (replacing one of that name), its
#'   other assays after it, so that \code{\link{psi_learn}} takes it by default;
#'   the feature and sample annotation are kept.
#' @section Reproducibility:
#'   As for \code{\link{continuize}}.
#' @seealso \code{\link{psi_learn_counts}}, \code{\link{continuize}},
#'   \code{\link{nonparanormal}}.
#' @examples
#' set.seed(7)
#' counts <- matrix(rpois(400, lambda = rep(c(1, 5, 20, 50), each = 100)), 100, 4)
#' z <- counts_to_normal(counts, sweeps = 100)
#' round(cor(z, method = "spearman"), 2)
#' tapply(z[, 1], counts[, 1], unique)          # one score per count of a column
#' @export
counts_to_normal <- function(counts, sweeps = 1000, proposal_sd = 0.5, verbose = FALSE,
                             scores = c("expected", "posterior", "rates"), assay = NULL) {
  container <- container_data(counts, assay, "counts")
  if (!is.null(container)) {
    z <- counts_to_normal(container$x, sweeps = sweeps, proposal_sd = proposal_sd,
                          verbose = verbose, scores = scores)
    return(into_container(counts, container, z, "normal_scores"))
  }
  choices <- c("expected", "posterior", "rates")
  if (identical(scores, choices)) scores <- "expected"
  if (!is.character(scores) || length(scores) != 1 || !scores %in% choices) {
    arg_error("`scores` must be one of \"expected\", \"posterior\" or \"rates\", not %s",
              show_value(scores))
  }
  if (scores == "rates") {
    return(nonparanormal(continuize(counts, sweeps = sweeps, proposal_sd = proposal_sd,
                                    verbose = verbose)))
  }
  settings <- check_chain_settings(counts, sweeps, proposal_sd, verbose)
  x <- settings$counts
  warn_long_chain(x, settings$sweeps)
  chain <- run_count_chain(x, settings$sweeps, proposal_sd, settings$verbose)
  if (scores == "posterior") chain$scores else expected_rank_scores(x, chain$shapes)
}

#' Remove leading principal components (a common factor)
#'
#' When all variables share one or a few common factors (a market factor in
#' stock returns, a batch or array effect in gene expression), every pair of
#' variables is correlated through them: the correlation scores of all pairs
#' shift upward, the screening's null no longer fits the bulk of the pairs,
#' and the graph tells about the factor rather than about direct dependence.
#' Removing the leading \code{k} principal components of the centred columns
#' leaves the residuals, whose conditional dependence is what the graph should
#' show.  Choose \code{k} from the scree of \code{attr(result, "share")} or
#' from the knowledge of the data; \code{k = 1} removes a single common factor.
#'
#' @param x a numeric matrix or a data frame of numeric columns, observations
#'   in rows, no missing or non-finite value; or an \code{ExpressionSet} or a
#'   \code{SummarizedExperiment}, whose samples are the observations and
#'   features the variables.
#' @param k the number of leading principal components to remove, a whole
#'   number from 0 to \code{min(nrow(x), ncol(x)) - 1}.
#' @param scale whether to standardise the columns before the decomposition
#'   (recommended when the variables have different units).
#' @param assay for a container: the name or the position of the assay to
#'   transform; by default the \code{exprs} of an ExpressionSet and the first
#'   assay of a SummarizedExperiment.
#' @return The residual matrix, \code{x} centred (and scaled) with its first
#'   \code{k} principal components subtracted, of the shape and dimnames of
#'   \code{x}.  Attributes: \code{"factors"}, the n x k component scores, and
#'   \code{"share"}, the share of the total variance of every principal
#'   component (all of them, so the scree can be read).
#'   For a container, the container itself: an ExpressionSet with the result as its
#'   \code{exprs} (features in rows again), a SummarizedExperiment with the
#'   result as a new first assay \code{"residuals"} (replacing one of that name), its
#'   other assays after it, so that \code{\link{psi_learn}} takes it by default;
#'   the feature and sample annotation are kept.  The container carries the
#'   same two attributes.
#' @seealso \code{\link{nonparanormal}}; \code{\link{prcomp}}.
#' @examples
#' set.seed(8)
#' sim <- simulate_band(n = 200, p = 30)
#' market <- rnorm(200)
#' x <- sim$x + 2 * market                  # every variable loads on the factor
#' round(attr(remove_factors(x, 1), "share")[1:3], 2)
#' median(abs(cor(x)[upper.tri(diag(30))]))
#' median(abs(cor(remove_factors(x, 1))[upper.tri(diag(30))]))
#' @export
remove_factors <- function(x, k = 1, scale = TRUE, assay = NULL) {
  container <- container_data(x, assay)
  if (!is.null(container)) {
    residual <- remove_factors(container$x, k = k, scale = scale)
    result <- into_container(x, container, residual, "residuals")
    attr(result, "factors") <- attr(residual, "factors")
    attr(result, "share") <- attr(residual, "share")
    return(result)
  }
  x <- check_numeric_table(x, "x")
  check_finite_columns(x, "x")
  scale <- check_flag(scale, "scale")
  rank_limit <- min(nrow(x), ncol(x)) - 1L
  if (rank_limit < 0) arg_error("`x` must have at least one row and one column")
  k <- check_whole(k, "k", 0L, max(0L, rank_limit), what = " (components to remove)")
  centred <- sweep(x, 2, colMeans(x))
  if (scale) {
    sds <- sqrt(colSums(centred^2) / max(1, nrow(x) - 1))
    constant <- which(sds == 0)
    if (length(constant) > 0) {
      arg_error("`x` has constant column(s) %s: they cannot be scaled; remove them",
                column_labels(x, constant))
    }
    centred <- sweep(centred, 2, sds, "/")
  }
  s <- svd(centred, nu = k, nv = k)
  residual <- centred
  factors <- matrix(0, nrow(x), 0)
  if (k > 0) {
    factors <- s$u[, seq_len(k), drop = FALSE] %*% diag(s$d[seq_len(k)], k, k)
    residual <- centred - factors %*% t(s$v[, seq_len(k), drop = FALSE])
  }
  dimnames(residual) <- dimnames(x)
  attr(residual, "factors") <- factors
  attr(residual, "share") <- s$d^2 / sum(s$d^2)
  residual
}

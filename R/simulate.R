# Data from a Gaussian graphical model with a band precision matrix, for examples,
# tests and trials.

#' Simulate data from a band Gaussian graphical model
#'
#' Draws \code{n} observations from a multivariate normal distribution whose
#' precision matrix is banded: \eqn{\Omega_{ii} = 1} and
#' \eqn{\Omega_{i,i \pm k} = }{Omega[i, i +- k] = }\code{weights[k]}, the
#' precision matrix of an autoregressive process.  With the default weights
#' (0.5, 0.25) this is the AR(2) model of the psi-learning literature; every
#' variable then has at most 4 neighbours.
#'
#' @param n the number of observations.
#' @param p the number of variables.
#' @param weights the off-diagonal entries of the precision matrix, band by band.
#' @return A list: \code{x}, the n x p data matrix with columns \code{V1} ...;
#'   \code{truth}, the p x p 0/1 adjacency matrix of the true graph;
#'   \code{precision}, the precision matrix.
#' @examples
#' set.seed(5)
#' sim <- simulate_band(n = 50, p = 10)
#' dim(sim$x)
#' sum(sim$truth) / 2  # edges: (p - 1) + (p - 2)
#' @export
simulate_band <- function(n, p, weights = c(0.5, 0.25)) {
  n <- check_whole(n, "n", 1L)
  p <- check_whole(p, "p", 2L)
  if (!is.numeric(weights) || length(weights) < 1 || !all(is.finite(weights))) {
    arg_error("`weights` must be a numeric vector of finite band weights")
  }
  omega <- diag(p)
  for (k in seq_along(weights)) {
    if (k < p) {
      band <- cbind(seq_len(p - k), seq_len(p - k) + k)
      omega[band] <- weights[k]
      omega[band[, 2:1, drop = FALSE]] <- weights[k]
    }
  }
  upper <- tryCatch(chol(omega), error = function(e) {
    arg_error("`weights` do not give a positive definite precision matrix")
  })
  # With omega = U'U, x = U^-1 z has covariance U^-1 U^-T = omega^-1.
  z <- matrix(stats::rnorm(n * p), p, n)
  x <- t(backsolve(upper, z))
  colnames(x) <- paste0("V", seq_len(p))
  truth <- (omega != 0) * 1L
  diag(truth) <- 0L
  dimnames(truth) <- list(colnames(x), colnames(x))
  list(x = x, truth = truth, precision = omega)
}

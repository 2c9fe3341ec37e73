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
#' The precision matrix is factorised as a band (its Cholesky factor has the
#' same band), so time and memory grow as n p, not p^2 or p^3.
#'
#' @param n the number of observations.
#' @param p the number of variables.
#' @param weights the off-diagonal entries of the precision matrix, band by band.
#' @return A list: \code{x}, the n x p data matrix with columns \code{V1} ...;
#'   \code{truth}, the p x p 0/1 adjacency matrix of the true graph and
#'   \code{precision}, the precision matrix, both sparse symmetric matrices of
#'   the Matrix package (\code{as.matrix} gives the dense ones).
#' @examples
#' set.seed(5)
#' sim <- simulate_band(n = 50, p = 10)
#' dim(sim$x)
#' Matrix::nnzero(sim$truth) / 2  # edges: (p - 1) + (p - 2)
#' @export
simulate_band <- function(n, p, weights = c(0.5, 0.25)) {
  n <- check_whole(n, "n", 1L)
  p <- check_whole(p, "p", 2L)
  if (!is.numeric(weights) || length(weights) < 1 || !all(is.finite(weights))) {
    arg_error("`weights` must be a numeric vector of finite band weights")
  }
  b <- min(length(weights), p - 1)
  dropped <- which(weights != 0 & seq_along(weights) > b)
  if (length(dropped)) {
    tavik_warn(sprintf("`weights` gives %d bands, but %d variables have only %d: the weights of bands %s are not used",
                       length(weights), p, p - 1, paste(dropped, collapse = ", ")),
               "tavik_input_warning")
  }
  w <- as.double(weights[seq_len(b)])
  # Banded Cholesky omega = U'U: u[i, m + 1] = U[i, i + m], m = 0..b. Row i needs only the
  # b rows above it, so time and memory are O(p b^2).
  u <- matrix(0, p, b + 1)
  for (i in seq_len(p)) {
    for (m in 0:b) {
      if (i + m > p) break
      value <- if (m == 0) 1 else w[m]
      for (t in seq_len(min(b, i - 1))) {
        # U[i - t, i] U[i - t, i + m], both inside the band of row i - t.
        if (t + m <= b) value <- value - u[i - t, t + 1] * u[i - t, t + m + 1]
      }
      if (m == 0) {
        if (!(value > 0)) arg_error("`weights` do not give a positive definite precision matrix")
        u[i, 1] <- sqrt(value)
      } else {
        u[i, m + 1] <- value / u[i, 1]
      }
    }
  }
  # With omega = U'U, x = U^-1 z has covariance U^-1 U^-T = omega^-1: back substitution
  # over the band, all observations at once (the normals drawn as before, observation
  # after observation).
  z <- t(matrix(stats::rnorm(n * p), p, n))
  x <- matrix(0, n, p)
  for (i in p:1) {
    v <- z[, i]
    for (m in seq_len(min(b, p - i))) v <- v - u[i, m + 1] * x[, i + m]
    x[, i] <- v / u[i, 1]
  }
  names <- paste0("V", seq_len(p))
  colnames(x) <- names
  band_i <- unlist(lapply(seq_len(b), function(k) seq_len(p - k)))
  band_k <- rep(seq_len(b), p - seq_len(b))
  nonzero <- w[band_k] != 0
  truth <- Matrix::sparseMatrix(i = band_i[nonzero], j = (band_i + band_k)[nonzero],
                                x = rep(1, sum(nonzero)), dims = c(p, p), symmetric = TRUE,
                                dimnames = list(names, names))
  precision <- Matrix::sparseMatrix(i = c(seq_len(p), band_i), j = c(seq_len(p), band_i + band_k),
                                    x = c(rep(1, p), w[band_k]), dims = c(p, p),
                                    symmetric = TRUE, dimnames = list(names, names))
  list(x = x, truth = truth, precision = precision)
}

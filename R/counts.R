# Counts to a graph that does not hinge on one Monte Carlo draw: the posterior mean of
# every count's latent normal score from the gamma-Poisson chain, psi_learn_counts() as
# the one-call route, and the message that points raw counts to it.

# Sweeps after the burn-in whose rates are scored: every 10th, the sweeps whose rates
# continuize() keeps (bench/count_route.R compares scoring every sweep).
kScoreEvery <- 10L

# The chain of continuize() with, for every value, the mean over the scored sweeps of the
# normal score of its rate's rank within its column (ties share their block's mean
# score), pooled over the rows of a column that hold the same count. Under the model such
# rows are exchangeable, so their posterior means are one value; the pooled mean estimates
# it from all of them, and equal counts (zeros above all) are no longer told apart by
# Monte Carlo noise.
count_latent_scores <- function(x, sweeps, proposal_sd, verbose) {
  m <- nrow(x)
  check_memory(60 * as.double(length(x)), sprintf("counts_to_normal of a %d x %d matrix", m, ncol(x)))
  counts_int <- matrix(as.integer(x), m, ncol(x))
  clear_spares()
  run <- .Call("tavik_count_scores_call", counts_int, sweeps, as.double(proposal_sd), verbose,
               stats::qnorm(seq_len(m) / (m + 1)), kScoreEvery, PACKAGE = "tavik")
  reason <- reason_name(run$reason)
  stop_for_reason(reason, "counts_to_normal")
  if (reason != "done") {
    tavik_abort(sprintf("counts_to_normal stopped: %s", reason), "tavik_native_error")
  }
  scores <- run$scores
  for (j in seq_len(ncol(x))) scores[, j] <- stats::ave(scores[, j], counts_int[, j])
  dimnames(scores) <- dimnames(x)
  scores
}

#' Learn a graph from counts in one call
#'
#' \code{\link{counts_to_normal}}, then \code{\link{psi_learn}}: the latent normal scores of
#' the counts under the gamma-Poisson model of \code{\link{continuize}}, averaged over the
#' chain, and the graph of those scores.  Because the scores are posterior means over the
#' chain, the graph barely moves with the seed of the chain.
#'
#' @param counts a matrix or data frame of non-negative whole numbers, observations in
#'   rows and variables in columns.  A column that holds one count value only carries no
#'   information about dependence; drop it before the call.
#' @param sweeps,proposal_sd passed to \code{\link{counts_to_normal}}.
#' @param ... further arguments of \code{\link{psi_learn}} (\code{alpha2},
#'   \code{threads}, \code{progress}, ...).
#' @return The graph, as \code{\link{psi_learn}} returns it.
#' @section Reproducibility:
#'   As for \code{\link{continuize}}: the chain draws from R's generator, so
#'   \code{set.seed} before the call fixes the scores up to the prior rate the library
#'   carries between chain runs.
#' @seealso \code{\link{counts_to_normal}}, \code{\link{psi_learn}}.
#' @examples
#' set.seed(9)
#' latent <- simulate_band(n = 200, p = 12)$x
#' counts <- matrix(rpois(length(latent), exp(1 + latent)), nrow(latent),
#'                  dimnames = list(NULL, paste0("taxon", 1:12)))
#' graph <- psi_learn_counts(counts, sweeps = 200)
#' graph
#' @export
psi_learn_counts <- function(counts, sweeps = 1000, proposal_sd = 0.5, ...) {
  call <- match.call()
  z <- counts_to_normal(counts, sweeps = sweeps, proposal_sd = proposal_sd)
  graph <- psi_learn(z, ...)
  graph$call <- call
  graph
}

# Counts handed to psi_learn() as they are: every value a non-negative whole number.
# Columns are looked at one by one, so real-valued data stop at their first column; data
# that the checks will refuse (missing or infinite values) are left to them.
inform_raw_counts <- function(x) {
  if (ncol(x) < 1 || nrow(x) < 1) return(invisible(FALSE))
  for (j in seq_len(ncol(x))) {
    column <- x[, j]
    if (!all(is.finite(column)) || any(column < 0) || any(column != floor(column))) {
      return(invisible(FALSE))
    }
  }
  tavik_inform("`x` holds only non-negative whole numbers. If these are counts, their ties and skew (zeros above all) distort the correlations: learn the graph with psi_learn_counts(counts), or psi_learn(counts_to_normal(counts))",
               "tavik_counts_message")
  invisible(TRUE)
}

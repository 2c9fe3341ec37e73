# Counts to a graph that does not hinge on one Monte Carlo draw: latent normal scores of
# the counts from the gamma-Poisson chain (the normal score of every count's posterior
# expected rank, or the posterior mean of its normal score), psi_learn_counts() as the
# one-call route, and the message that points raw counts to it.

# Sweeps after the burn-in whose rates are scored: every 10th, the sweeps whose rates
# continuize() keeps (bench/count_route.R compares scoring every sweep).
kScoreEvery <- 10L

# The pairwise probabilities of a column's levels are formed a block of rows at a time,
# at most this many at once (8 MB of doubles).
kLevelCells <- 2^20

# The count chain of continuize() run once for the count routes: list(scores, shapes).
# scores: for every value, the mean over the scored sweeps of the normal score of its
# rate's rank within its column (ties share their block's mean score), pooled over the
# rows of a column that hold the same count. Under the model such rows are exchangeable,
# so their posterior means are one value; the pooled mean estimates it from all of them.
# shapes: every column's mean gamma shape over the same sweeps.
run_count_chain <- function(x, sweeps, proposal_sd, verbose) {
  m <- nrow(x)
  check_memory(60 * as.double(length(x)), sprintf("counts_to_normal of a %d x %d matrix", m, ncol(x)))
  counts_int <- matrix(as.integer(x), m, ncol(x))
  clear_spares()
  run <- native_count_scores(counts_int, sweeps, as.double(proposal_sd), verbose,
                             stats::qnorm(seq_len(m) / (m + 1)), kScoreEvery)
  reason <- reason_name(run$reason)
  stop_for_reason(reason, "counts_to_normal")
  if (reason != "done") {
    tavik_abort(sprintf("counts_to_normal stopped: %s", reason), "tavik_internal_error")
  }
  scores <- run$scores
  for (j in seq_len(ncol(x))) scores[, j] <- stats::ave(scores[, j], counts_int[, j])
  dimnames(scores) <- dimnames(x)
  list(scores = scores, shapes = run$shapes)
}

# The normal score of every count's posterior expected rank within its column. Given the
# column's shape alpha (and rate beta), the rates are independent Gamma(x_k + alpha,
# beta + 1), so P(rate_l < rate_k) = P(B < 1/2) for B ~ Beta(x_l + alpha, x_k + alpha):
# beta cancels, and the expected rank of row k is 1 + sum over l != k of that probability.
# Equal counts get their mid-rank, as nonparanormal()'s average ranks give them; counts
# the Poisson noise cannot tell apart share part of their ranks. With alpha the chain's
# posterior mean the result has no Monte Carlo noise of the ranks at all, only alpha's,
# whose effect on the scores bench/count_route.R measures.
expected_rank_scores <- function(x, shapes) {
  m <- nrow(x)
  z <- matrix(0, m, ncol(x), dimnames = dimnames(x))
  for (j in seq_len(ncol(x))) {
    levels <- sort(unique(x[, j]))
    at <- match(x[, j], levels)
    weight <- tabulate(at, length(levels))
    a <- levels + shapes[j]
    rank <- numeric(length(levels))
    block <- max(1L, as.integer(kLevelCells %/% length(levels)))
    for (first in seq(1L, length(levels), by = block)) {
      rows <- first:min(length(levels), first + block - 1L)
      # below[r, l]: P(rate of level l < rate of level rows[r]).
      below <- outer(a[rows], a, function(ak, al) stats::pbeta(0.5, al, ak))
      self <- below[cbind(seq_along(rows), rows)]
      rank[rows] <- 1 + as.vector(below %*% weight) - self
    }
    z[, j] <- stats::qnorm(rank / (m + 1))[at]
  }
  z
}

#' Learn a graph from counts in one call
#'
#' \code{\link{counts_to_normal}}, then \code{\link{psi_learn}}: the normal scores of the
#' counts' posterior expected ranks under the gamma-Poisson model of
#' \code{\link{continuize}}, and the graph of those scores.  Only the chain's estimate of
#' each column's gamma shape is random, so the graph barely moves with its seed.
#'
#' @param counts a matrix or data frame of non-negative whole numbers, observations in
#'   rows and variables in columns.  A column that holds one count value only carries no
#'   information about dependence; drop it before the call.
#' @param sweeps,proposal_sd passed to \code{\link{counts_to_normal}}, whose default
#'   \code{scores = "expected"} this route takes.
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
#' # 20 taxa in 10 pairs whose latent log abundances correlate 0.85; about 45 % zeros
#' shared <- matrix(rnorm(150 * 10), 150)[, rep(1:10, each = 2)]
#' latent <- 0.85 * shared + sqrt(1 - 0.85^2) * matrix(rnorm(150 * 20), 150)
#' counts <- matrix(rpois(150 * 20, exp(-0.3 + latent)), 150,
#'                  dimnames = list(NULL, paste0("taxon", 1:20)))
#' graph <- psi_learn_counts(counts, sweeps = 100)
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

#' tavik: learning Gaussian graphical models by psi-learning
#'
#' The package learns the edge set of a Gaussian graphical model from
#' high-dimensional data in two screened stages: every pair of variables gets a
#' Fisher-transformed correlation score, the scores are screened by an
#' empirical-Bayes mixture fit, every pair then gets a psi score (its partial
#' correlation given the smaller of the two screened neighbourhoods), and the
#' psi scores are screened the same way.
#'
#' The functions users call:
#' \itemize{
#'   \item \code{\link{psi_learn}}: a data matrix in, a \code{"tavik_graph"} out,
#'     with \code{print}, \code{summary}, \code{plot}, \code{as.matrix} and
#'     \code{\link{as_igraph}} methods;
#'   \item \code{\link{psi_scores}}: the first stage alone, the psi score of
#'     every pair;
#'   \item \code{\link{fdr_screen}}: false discovery rates and q-values for any
#'     set of scores;
#'   \item \code{\link{continuize}}: count data turned into continuous values;
#'   \item \code{\link{nonparanormal}}, \code{\link{remove_factors}} and
#'     \code{\link{counts_to_normal}}: real data, common factors and counts
#'     made ready for graph learning;
#'   \item \code{\link{simulate_band}}: data from a band (autoregressive)
#'     precision matrix with its true graph, for trials.
#' }
#'
#' These functions call the native library through \code{.Call}: results come
#' back as R values (no file is written unless asked for with
#' \code{output_dir}), the memory a call needs is checked before it starts, and
#' the number of threads is set per call (\code{threads}, by default
#' \code{getOption("tavik.threads")} or every available core).  Every routine draws its random numbers from R's
#' generator, so \code{set.seed} reproduces a run (see the pages of each
#' function for the state the native library carries between calls).
#'
#' \code{vignette("getting-started", package = "tavik")} walks through the four
#' tasks on simulated and real data.
#'
#' @section Threads:
#' The pair stages (covariance and correlation scores, normal scores, the
#' subsample's sort, psi scores, the result files' formatting) and the
#' mixture fits of the different numbers of components run on native threads
#' (free threads turn the fits' drawn permutation codes into permutations), and
#' so do the checks of the graph data (non-finite and constant columns, the
#' element-wise steps of the standardisation, the search for near-copied
#' columns).
#' \code{threads} sets their number for one call, by default
#' \code{getOption("tavik.threads")} and otherwise every core the process may
#' use (its CPU affinity, lowered to \code{OMP_THREAD_LIMIT} when set).  Work
#' is split into fixed chunks and every draw of a random number stays on the
#' calling thread, so the results, and R's random stream after the call, are
#' the same for every number of threads.  Each fit is one chain of steps on
#' one thread, so the fit with the most components (about half a second a
#' stage at the default sweeps) is the part that more threads do not shorten:
#' up to p of a few thousand it bounds the gain of more than a few threads.
#' The native code calls no BLAS, so a
#' threaded BLAS in R and these threads never run at once.  Native callers set
#' the count with \code{tavik_set_threads()} of \file{tavik.h}.
#'
#' @keywords internal
#' @useDynLib tavik, .registration = TRUE, .fixes = "C_"
#' @importFrom graphics abline axis hist legend lines mtext par plot.new plot.window points segments text title
#' @importFrom stats setNames
#' @importFrom utils head
"_PACKAGE"

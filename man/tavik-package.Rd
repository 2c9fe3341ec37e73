% Hand-written help page (no roxygen source).
\docType{package}
\name{tavik-package}
\alias{tavik}
\alias{tavik-package}
\title{tavik: learning Gaussian graphical models by psi-learning}
\description{
Learns the edge set of a Gaussian graphical model from high-dimensional data in
two screened stages: every pair of variables gets a correlation score, the
scores are screened by an empirical-Bayes mixture fit, every pair then gets a
psi score (its partial correlation given the smaller of the two screened
neighbourhoods), and the psi scores are screened the same way.
}
\details{
The functions:
\itemize{
  \item \code{\link{psi_learn}}: a data matrix in, a graph out, with
    \code{print}, \code{summary}, \code{plot}, \code{as.matrix} and
    \code{\link{as_igraph}} methods;
  \item \code{\link{psi_scores}}: the first stage alone, the psi score of
    every pair;
  \item \code{\link{fdr_screen}}: false discovery rates and q-values for any
    set of scores;
  \item \code{\link{continuize}}: count data turned into continuous values;
  \item \code{\link{psi_learn_counts}}: counts in, a graph out (\code{\link{counts_to_normal}},
    then \code{\link{psi_learn}});
  \item \code{\link{nonparanormal}}, \code{\link{remove_factors}} and
    \code{\link{counts_to_normal}}: real data, common factors and counts made
    ready for graph learning;
  \item \code{\link{simulate_band}}: data with a known band graph, for trials.
}
\code{vignette("getting-started", package = "tavik")} walks through these
tasks on simulated and real data.
}
\section{Threads, memory and reproducibility}{
The pair stages run on native threads, by default every core the process may
use (\code{threads}, or \code{options(tavik.threads = )}); the results are the
same for any number of threads.  The memory a call needs is estimated before
it starts, and a call that cannot fit is refused with the amount it needs.
\code{set.seed()} before a call reproduces it.
}
\section{Departures from the published algorithm}{
The defaults of the R functions depart from the published algorithm (the
package's \code{.C} entries) where studies found better answers:
\itemize{
  \item the digamma series and the log-gamma of the mixture fits' steps are
    evaluated in closed form;
  \item the normal score of a pair's score comes from its two-sided p-value
    directly (erf or erfc, and the normal quantile with one refinement step),
    within 2e-14 of the exact value, where the published chain through the
    log-probability is within about 1e-9; beyond scores of 37.5 the chain
    itself is used;
  \item ties of the neighbourhood rule and of its bound go by a rank each
    column takes from its own values, so that no answer depends on the order
    of the columns;
  \item below 400 screened pairs no mixture is fitted: the theoretical null
    N(0, 1), every variable conditioned on its strongest correlations;
  \item \code{fdr_screen} of p-values uses the uniform null with an
    estimated null share, and fits scores centred on their median;
  \item a dominating common factor is named (this changes no result);
  \item \code{empirical_null = TRUE}, the central empirical null once a fit
    finds signals, and \code{K_min = 1}, the null-only fit;
  \item where the null-only fit wins but at least 8 screened scores lie above
    the point where the central null expects one, the stage screens by that
    null: with a few signals among 100,000 scores the fit's steps rarely visit
    them;
  \item beyond p = 20,000 a stage screens a subsample of 5 p pairs, not
    100,000, so that it holds as many true edges as at p = 20,000.
}
\code{exact = TRUE} gives the published arithmetic, tie rules and nulls; with
\code{empirical_null = FALSE} and \code{K_min = 2} as well, its results bit
for bit from the same seed.
}
\author{
tavik developers \email{tavik@example.org}
}
\keyword{package}

% Hand-written help page (no roxygen source).
\name{psi_scores}
\alias{psi_scores}
\title{Psi scores of every pair of variables}
\description{
Runs the first stage of \code{\link{psi_learn}} alone: the correlation scores
are screened at \code{alpha1}, every variable gets a neighbourhood of at most
\code{max_neighbours} variables, and every pair gets its psi score, the
Fisher-transformed partial correlation of the two variables given the smaller
of their two neighbourhoods,
\eqn{0.5 \log((1 + r)/(1 - r)) \sqrt{n - |S| - 1}}{0.5 log((1 + r)/(1 - r)) sqrt(n - |S| - 1)}
with \eqn{|S|} the size of the conditioning set including the pair.  Under
the null of no edge a psi score is about standard normal, so the scores can
be screened with \code{\link{fdr_screen}} or ranked.
}
\usage{
psi_scores(x, alpha1 = 0.05, max_neighbours = NULL, K_max = 3, K_min = 1,
           sweeps = NULL, empirical_null = TRUE, exact = FALSE,
           threads = getOption("tavik.threads"), progress = interactive(),
           verbose = FALSE, output_dir = NULL, distributed = FALSE, assay = NULL)
}
\arguments{
  \item{x, alpha1, max_neighbours, K_max, K_min, sweeps, empirical_null, exact, threads, progress, verbose, distributed, assay}{as
    in \code{\link{psi_learn}}, with the same defaults for the same reasons;
    from the same seed both give the same psi scores.}
  \item{output_dir}{\code{NULL}, or a directory into which the psi scores are
    written as text (\file{sim0.pcor.est.ini}).}
}
\value{
A data frame with one row per pair \code{i < j} in the order (1,2), (1,3),
..., (p-1,p): the node numbers \code{i} and \code{j}, the node names
\code{from} and \code{to} when \code{x} has column names, and the psi score
\code{psi}.  Its attributes \code{"settings"} and \code{"fit"} hold the
settings and the fitted mixture of the correlation stage.  When no
correlation is significant at \code{alpha1}, or nearly all are, the call
stops with an error that suggests another threshold.
}
\seealso{
\code{\link{psi_learn}}, \code{\link{psi_matrix}}.
}
\examples{
set.seed(2)
sim <- simulate_band(n = 100, p = 20)
psi <- psi_scores(sim$x)
head(psi[order(-abs(psi$psi)), ])
}

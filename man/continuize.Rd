% Hand-written help page (no roxygen source).
\name{continuize}
\alias{continuize}
\title{Turn count data into continuous values}
\description{
Replaces every count by an estimate of its Poisson rate: the posterior mean
under a gamma-Poisson model with one shape and one rate per variable
(column), \eqn{x \sim}{x ~} Poisson(\eqn{\lambda}), \eqn{\lambda \sim}{lambda ~}
Gamma(\eqn{\alpha_j, \beta_j}), with vague gamma priors on \eqn{\alpha_j} and
\eqn{\beta_j}.  The values stay close to the counts and spread ties apart, so
that they can go on to \code{\link{counts_to_normal}} and
\code{\link{psi_learn}}.  The estimate comes from a Metropolis-within-Gibbs
chain per column, run for 500 burn-in sweeps and then \code{sweeps} more,
averaging every 10th.
}
\usage{
continuize(counts, sweeps = 1000, proposal_sd = 0.5, verbose = FALSE,
           output_dir = NULL)
}
\arguments{
  \item{counts}{a matrix or data frame of non-negative whole numbers,
    observations in rows and variables in columns.}
  \item{sweeps}{sweeps after the burn-in, at least 10; the default 1000 gives
    100 draws per value, enough for a stable mean.}
  \item{proposal_sd}{the step of the random walk on each column's log shape;
    the default 0.5 is a moderate step on the log scale (not tuned).}
  \item{verbose}{show the native routine's own console lines.}
  \item{output_dir}{\code{NULL}, or a directory into which the values are
    written as text (\file{continuzed.dat}, 6 significant digits).}
}
\details{
A run takes time growing with the number of values, the sweeps and the square
root of the counts.  When it is expected to pass 30 seconds, a warning of
class \code{"tavik_duration_warning"} says so before it starts and names the
cause (large counts, many sweeps or a large matrix); Ctrl-C stops it.

\code{set.seed()} before a call reproduces it at the same point of a session.
The model's prior rate grows slightly with every call (from 1e8, by 1), so a
call repeated later in the session gives the same values up to about 1e-13,
not always the same bits.
}
\value{
A numeric matrix of the shape and dimnames of \code{counts}.
}
\seealso{
\code{\link{counts_to_normal}}, which also turns the values into normal
scores for \code{\link{psi_learn}}.
}
\examples{
set.seed(4)
counts <- matrix(rpois(60, lambda = rep(c(2, 10, 40), each = 20)), 20, 3,
                 dimnames = list(NULL, c("low", "mid", "high")))
smooth <- continuize(counts, sweeps = 200)
head(cbind(counts, round(smooth, 2)))
}

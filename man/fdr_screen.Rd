% Hand-written help page (no roxygen source).
\name{fdr_screen}
\alias{fdr_screen}
\alias{print.tavik_fdr}
\title{False discovery rates and q-values for a set of scores}
\description{
Decides which of many scores are signals.  Mixtures of generalized normal
distributions are fitted to the scores, with every number of components from
\code{K_max} down to \code{K_min}, and the best by a penalised likelihood (a
BIC) is kept.  When the single null component wins, nothing is discovered.
Otherwise every score gets an estimated false discovery rate under the null,
by default the normal law fitted to the centre of the scores (the median plus
or minus two MADs), and a q-value: the smallest false discovery rate at which
it would be discovered.  Large scores are the signals: screen two-sided
statistics on a scale where evidence grows upward, such as
\code{-qnorm(p_value)}, or pass p-values with \code{p_values = TRUE}.
}
\usage{
fdr_screen(scores, labels = NULL, K_max = 3, K_min = 1, sweeps = NULL,
           p_values = FALSE, empirical_null = TRUE,
           theoretical_null = p_values && !exact, exact = FALSE,
           threads = getOption("tavik.threads"), progress = interactive(),
           verbose = FALSE, output_dir = NULL)

\method{print}{tavik_fdr}(x, n = 10L, ...)
}
\arguments{
  \item{scores}{a numeric vector of at least 3 finite scores, not all equal.
    Beyond 200,000 scores the mixtures are fitted to an evenly spread
    subsample of 100,000 and applied to every score.}
  \item{labels}{\code{NULL}, or what identifies each score in the result: a
    vector with one label per score, or a two-column matrix or data frame
    (the pair of nodes of each score).}
  \item{K_max, K_min}{the largest and smallest number of mixture components
    (\code{1 <= K_min <= K_max <= 20}).  \code{K_max = 3} leaves room for a
    signal component besides a null of two; \code{K_min = 1} lets pure noise
    give no discovery.}
  \item{sweeps}{passes of each fit over the scores; by default
    \code{max(5, ceiling(50000 / N))} for N scores (at most 100,000), enough
    steps for the fit to settle; the floor is 15 with
    \code{empirical_null = FALSE} (where the fit sets the cut) and under
    \code{exact = TRUE}.}
  \item{p_values}{\code{TRUE} when \code{scores} are p-values in [0, 1]; the
    result then has a \code{p_value} column beside \code{score}, the normal
    score \code{qnorm(p, lower.tail = FALSE)}.}
  \item{empirical_null}{\code{TRUE}: the null is the normal law fitted to the
    centre of the scores, which holds the false discovery rate near its level
    also when the null is shifted or wider than N(0, 1); \code{FALSE}: the
    fitted mixture's null components.}
  \item{theoretical_null}{\code{TRUE} screens against the theoretical null
    (uniform p-values) with an estimated null share and fits no mixture: the
    default for p-values, since it holds the false discovery rate with at
    least Benjamini and Hochberg's power.  \code{FALSE} fits the mixtures.}
  \item{exact}{\code{TRUE} sums the fit's digamma series term by term, for
    the published algorithm's bits; the default \code{FALSE} evaluates it and
    the log-gamma of each step in closed form, faster, and the fitted mixtures
    differ by less than 1e-13.
    \code{TRUE} also turns off the theoretical null of p-values and the
    centring of the scores.}
  \item{threads}{number of threads, as in \code{\link{psi_learn}}.}
  \item{progress}{say so when a large set is subsampled; by default in
    interactive sessions.}
  \item{verbose}{show the native routine's own console lines.}
  \item{output_dir}{\code{NULL}, or a directory into which the scores, fdr
    and q-values are written, in ascending order of score, as \file{aaa.fdr}.}
  \item{x}{a result of \code{fdr_screen}.}
  \item{n}{the number of rows printed.}
  \item{...}{passed to \code{print.data.frame}.}
}
\details{
The fit sees the scores centred on their median, so a shift of all scores
leaves the discoveries as they are; scores that all lie in [0, 1] get a
warning, since p-values passed without \code{p_values = TRUE} would be
screened with the largest as signals.  P-values are screened by default
against the uniform law with the null share \eqn{\pi_0} estimated by
Storey's method: the q-values are Benjamini and Hochberg's adjusted p-values
times \eqn{\pi_0 \le 1}.
\code{set.seed()} before the call reproduces the result.  The q-values never
increase with the score.  A subset that keeps every score once (a reordering,
a choice of columns) stays a screening result; any other subset, such as
\code{head(screened)} or \code{screened[screened$qvalue < 0.05, ]}, is a data
frame of the rows, printed under a line that says how many scores were
screened, since the counts of the summary belong to the whole screening.
}
\value{
A data frame of class \code{"tavik_fdr"}, one row per score in the order of
\code{scores}: the label column(s) when given, \code{p_value} with
\code{p_values = TRUE}, \code{score}, \code{fdr} and \code{qvalue}.  Printing
it shows the fit and how many scores pass at the usual q-value levels; its
attribute \code{"fit"} holds the fitted mixture, which
\code{\link{plot.tavik_fdr}} draws.
}
\seealso{
\code{\link{plot.tavik_fdr}}; \code{\link{psi_learn}}, whose two stages
screen their scores this way.
}
\examples{
set.seed(3)
z <- c(rnorm(900), rnorm(100, mean = 4))
screened <- fdr_screen(z)
screened
sum(screened$qvalue < 0.05)
head(screened[order(screened$qvalue), ])
plot(screened, threshold = 0.05)
}

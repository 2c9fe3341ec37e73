% Hand-written help page (no roxygen source).
\name{pair_psi}
\alias{pair_psi}
\title{Psi scores of chosen pairs of a learned graph}
\description{
Forms again the psi scores of the pairs \code{(i[k], j[k])} of a graph from
\code{\link{psi_learn}}: each is the Fisher-transformed partial correlation
of the two variables given the smaller of their two neighbourhoods (see
\code{\link{psi_scores}}), computed from the data and the neighbourhood
lists the graph keeps (a few numbers per variable).  The
values are those \code{psi_learn} computed, to the bit, whether or not the
graph kept every pair's psi score (\code{keep_psi}).
}
\usage{
pair_psi(graph, x, i, j, assay = NULL)
}
\arguments{
  \item{graph}{a \code{"tavik_graph"} from \code{\link{psi_learn}}.}
  \item{x}{the data the graph was learned from, as given to \code{psi_learn}
    (for \code{\link{psi_learn_counts}}, its normal scores); other data are
    refused (an error of class \code{tavik_data_mismatch_error}).}
  \item{i, j}{the pairs' nodes, as node numbers or node names, one pair per
    position; the order within a pair does not matter.}
  \item{assay}{for a container, the assay given to \code{psi_learn}.}
}
\details{
Keep every psi score (\code{keep_psi = TRUE}) when you will read most of
them; ask \code{pair_psi} for the few you need when the graph is large.  A
graph whose correlation stage found no significant correlation has no psi
scores: every value is \code{NA}.
}
\value{
A numeric vector of the pairs' psi scores, one per position of \code{i}.
}
\seealso{
\code{\link{psi_learn}}, \code{\link{psi_matrix}}.
}
\examples{
set.seed(1)
x <- simulate_band(n = 100, p = 20)$x
graph <- psi_learn(x, keep_psi = FALSE)
pair_psi(graph, x, c(1, 1, 5), c(2, 3, 20))
identical(pair_psi(graph, x, graph$edges$i, graph$edges$j), graph$edges$psi)
}

% Hand-written help page (no roxygen source).
\name{psi_learn}
\alias{psi_learn}
\title{Learn a Gaussian graphical model by psi-learning}
\description{
Learns which pairs of variables are directly dependent (the edges of a
Gaussian graphical model) from data with observations in rows and variables
in columns (an expression matrix with genes in rows goes in as
\code{psi_learn(t(expr))}; an \code{ExpressionSet} or
\code{SummarizedExperiment} goes in as it is).  Every pair
gets a correlation score; the scores are screened by an empirical-Bayes
mixture fit at the q-value threshold \code{alpha1}, which gives every variable
a small neighbourhood.  Every pair then gets a psi score, its partial
correlation given the smaller of the two neighbourhoods, and the psi scores
are screened the same way at \code{alpha2}: the pairs that pass are the edges.
}
\usage{
psi_learn(x, alpha1 = 0.05, alpha2 = 0.05, max_neighbours = NULL,
          K_max = 3, K_min = 1, sweeps = NULL, empirical_null = TRUE,
          exact = FALSE, threads = getOption("tavik.threads"),
          progress = interactive(), verbose = FALSE, output_dir = NULL,
          distributed = FALSE, keep_psi = NULL, assay = NULL)
}
\arguments{
  \item{x}{a numeric matrix or data frame, observations in rows and variables
    in columns (at least 3), with no missing value and no constant column; or an
    \code{ExpressionSet} or \code{SummarizedExperiment}, whose features are
    the variables.  Units do not matter; column names become node names
    (missing or repeated ones made unique, with a warning).}
  \item{alpha1, alpha2}{q-value thresholds of the correlation and the psi
    stage.  The default 0.05 is the usual false discovery rate; raise
    \code{alpha1} when few variables get neighbours.}
  \item{max_neighbours}{the most neighbours kept per variable; by default
    \code{min(10, nrow(x) - 4)}: a larger neighbourhood changed graphs little
    and the cost grows with its cube.}
  \item{K_max, K_min}{the largest and smallest number of mixture components
    fitted in each stage (\code{1 <= K_min <= K_max <= 20}).  \code{K_max = 3}
    finds more edges than 2 without more false ones; \code{K_min = 1} lets the
    null-only fit win on data without signal, so that noise gives no edge.}
  \item{sweeps}{passes of each mixture fit over the screened pairs; by default
    \code{max(5, ceiling(50000 / S))} for S screened pairs (at most 100,000,
    or 5 p beyond p = 20,000), enough steps for the fit to settle; the floor is
    15 with \code{empirical_null = FALSE} (where the fit sets the cut) and
    under \code{exact = TRUE}.}
  \item{empirical_null}{\code{TRUE}: once a stage finds signals, its null is
    the normal law fitted to the centre of its scores, which makes the graph
    stable across seeds and keeps false edges few on very large samples; set
    \code{FALSE} (the fitted mixture's null) with very few variables, where
    most pairs are correlated.}
  \item{exact}{\code{TRUE} gives the published algorithm's arithmetic and
    its index-order tie rules, to reproduce its results (see
    \code{\link{tavik-package}}); the default \code{FALSE} is faster and
    breaks ties (equally large neighbourhoods, equal scores at the bound) by a
    rank each column takes from its values, so that the graph does not depend
    on the order of the columns.}
  \item{threads}{number of threads, by default
    \code{getOption("tavik.threads")} or every core the process may use.  The
    result is the same for any number.}
  \item{progress}{show on the console, before a large run, the memory and
    time it will take (a message of class \code{tavik_estimate_message}), then
    the stage, its progress and the time to go; by default in interactive
    sessions.}
  \item{verbose}{show the native routines' own console lines.}
  \item{output_dir}{\code{NULL}, or a directory into which the psi scores
    (\file{sim0.pcor.est.ini}) and the adjacency matrix (\file{sim0.mat}) are
    written as text; needs \code{keep_psi = TRUE}.}
  \item{distributed}{run the stages over all pairs on the workers of the
    current \code{future::plan()}; see \sQuote{Several machines}.}
  \item{keep_psi}{keep the psi score of every pair in the result (8 bytes a
    pair).  By default they are kept when they take at most a quarter of the
    memory left once the run has what it needs and at most 1 GiB (up to
    about 16,000 variables; always with
    \code{output_dir}, never with \code{distributed}); \code{\link{pair_psi}}
    gives any pair's psi score from the graph and the data.}
  \item{assay}{for a container: the name or position of the assay; by default
    \code{exprs} or the first assay.  Its feature annotation becomes the node
    table.}
}
\details{
Below 400 pairs (p up to 28) so few scores cannot tell signal from null, so
no mixture is fitted: the scores are screened against N(0, 1), and every
variable conditions on its \code{max_neighbours} strongest correlations.  A
graph with no edge comes with a message of class
\code{tavik_empty_graph_message} whose field \code{reason} says why:
\code{"too few pairs"}, \code{"no signal"} or \code{"common factor"} (the
leading component carries 10 \% of the variance or more; see
\code{\link{remove_factors}}).  Nothing of size p x p is formed: the stages
work over ranges of pairs and hold one score a pair (8 bytes) where that takes at
most half the available memory; otherwise they form the scores again for each of
a stage's passes (about four), in memory of order n p at several times the time.
A call that would not fit in memory is refused before it starts;
\code{set.seed()} before a call reproduces it.
}
\section{Several machines}{
With \code{distributed = TRUE} the pair stages run as futures on the workers
of the plan you set (\code{multisession}, \code{cluster} over SSH, or a
batch scheduler through \pkg{future.batchtools}), and the graph is the same,
to the bit, as without it.
}
\value{
A \code{"tavik_graph"}: a list with
\item{edges}{a data frame of the edges: node numbers \code{i < j}, node
  names \code{from} and \code{to} (when \code{x} has column names), the psi
  score \code{psi} and the \code{qvalue};}
\item{adjacency}{the sparse symmetric adjacency matrix (Matrix package),
  formed when \code{graph$adjacency} is read; \code{as.matrix(graph)} gives
  it dense;}
\item{psi}{the psi score of every pair (1,2), (1,3), ..., (p-1,p), or
  \code{NULL} when they were not kept (\code{keep_psi}); \code{\link{psi_matrix}}
  arranges it as a matrix;}
\item{lists, data_key}{the correlation stage's neighbourhood lists
  (\code{count} per variable, then every list's \code{node}s in turn) and a
  key of the data, from which \code{\link{pair_psi}} forms psi scores again;}
\item{fits}{the fitted mixtures of the two stages (one row per component);}
\item{node_table, data}{the nodes (\code{name}, then a container's feature
  annotation) and where the data came from (\code{kind}, \code{assay},
  \code{n}, \code{p});}
\item{nodes, n, p, settings, outcome, factor_share}{node names, the data's
  dimensions, the settings, \code{"edges"} or the stage that found nothing,
  and the leading components' shares of variance.}
\code{print}, \code{summary}, \code{plot}, \code{as.matrix} and
\code{\link{as_igraph}} work on it.
}
\seealso{
\code{\link{psi_scores}} for the first stage alone, \code{\link{fdr_screen}}
for the screening, \code{\link{nonparanormal}} and
\code{\link{remove_factors}} for real data, \code{\link{counts_to_normal}}
for counts.
}
\examples{
set.seed(1)
sim <- simulate_band(n = 100, p = 20)
graph <- psi_learn(sim$x)
graph
head(graph$edges)
plot(graph)
# precision and recall against the true graph
true_edge <- sim$truth[cbind(graph$edges$i, graph$edges$j)] == 1
c(precision = mean(true_edge), recall = sum(true_edge) / (Matrix::nnzero(sim$truth) / 2))
\dontrun{
# the pair stages on three machines over SSH
future::plan(future::cluster, workers = c("node1", "node2", "node3"))
graph <- psi_learn(x, distributed = TRUE)
future::plan(future::sequential)
}
}

# Graph learning by psi-learning: psi_learn() runs both screened stages (tavik1),
# psi_scores() the first stage alone (tavik_sub).

# The defaults of the three fit settings, chosen from trials on simulated band data
# (bench/defaults.R; the figures are in bench/README.md).
default_max_neighbours <- function(n) as.integer(max(0, min(10, n - 4)))

# The gain of the mixture fit is set per step (0.01 for the first 10000 steps, then
# 100/t), so a fit converges after a number of steps, not of sweeps: enough sweeps for
# about 50000 steps, and at least 15. With the central empirical null the fit decides
# whether there are signals at all, and bench/sweeps_choice.R found 3 sweeps as good as
# 15 up to p = 5000; but at p = 30000 only about a dozen of the 100000 subsampled pairs
# are edges, and after 3 sweeps the null-only fit won the criterion on every data seed tried
# (no edges), where 8 and 15 sweeps found the graph (bench/sweeps_choice.R, part B). With
# the mixture's null the edge sets of stock data moved with the seed below 15 sweeps
# (Jaccard 0.91 at 3, 0.93 at 8, 0.97 at 15). A graph-learning stage screens at most
# 100000 pairs.
default_sweeps <- function(scores) as.integer(max(15, ceiling(50000 / scores)))

graph_settings <- function(x, alpha1, max_neighbours, K_max, K_min, sweeps, both_stages,
                           what, empirical_null = TRUE, distributed = FALSE,
                           output_dir = NULL, exact = FALSE) {
  empirical_null <- check_flag(empirical_null, "empirical_null")
  x <- unique_column_names(check_numeric_table(x, "x"), "x")
  n <- nrow(x)
  if (is.null(max_neighbours)) max_neighbours <- default_max_neighbours(n)
  max_neighbours <- check_whole(max_neighbours, "max_neighbours", 0L,
                                what = " (neighbours kept per variable)")
  components <- check_components(K_min, K_max)
  alpha1 <- check_probability(alpha1, "alpha1")
  if (is.null(sweeps)) sweeps <- default_sweeps(min(choose(ncol(x), 2), 100000))
  sweeps <- check_whole(sweeps, "sweeps", 1L, what = " (passes of each mixture fit)")
  flags <- check_graph_shape(x, max_neighbours)
  output_dir <- check_output_dir(output_dir)
  # After every check of the arguments and the one-pass checks of the data, and before
  # the standardisation and the copy check, which looks at pairs of columns: a call that
  # cannot fit is refused before anything of p^2 size is formed.
  if (!distributed) {
    check_memory(graph_memory(n, ncol(x), max_neighbours, both_stages),
                 sprintf("%s at p = %d", what, ncol(x)))
    # With room to spare: a heap grown to just the need shrinks again at the first
    # collection that finds it mostly free.
    reserve_heap(1.5 * graph_r_bytes(n, ncol(x), both_stages, !is.null(colnames(x))))
  }
  inform_raw_counts(x)
  x <- check_graph_data(x, max_neighbours, flags)
  theoretical_below <- if (exact) 0L else kTheoreticalNullBelow
  list(x = x, alpha1 = alpha1,
       neighbour_alpha = neighbour_threshold(alpha1, ncol(x), theoretical_below),
       max_neighbours = max_neighbours,
       K_max = components$K_max, K_min = components$K_min, sweeps = sweeps,
       empirical_null = empirical_null, output_dir = output_dir,
       theoretical_below = theoretical_below, factor_share = leading_share(x))
}

# Runs both stages (or the correlation stage alone) through the .Call entry, on the
# thread count the calling function set.
run_graph <- function(s, alpha2, exact, progress, verbose, both_stages) {
  clear_spares()
  native_graph(s$x, as.integer(c(s$max_neighbours, s$K_max, s$K_min, s$sweeps,
                                 s$theoretical_below)),
               as.double(c(s$neighbour_alpha, alpha2)),
               c(exact, verbose, progress, both_stages, s$empirical_null))
}

# A stage that ended without a result: "too small" means nothing is significant and is
# handled by the caller; "too big" (the q-value scan reached the smallest score) and the
# failures stop.
stage_failure <- function(reason, stage, alpha, what) {
  name <- if (stage == "correlation") "alpha1" else "alpha2"
  stop_for_reason(reason, what, switch(reason,
    "too big" = sprintf("at %s = %g nearly every pair of the %s stage is significant (the q-value scan reached the smallest score): choose a smaller %s",
                        name, alpha, stage, name),
    "no mixture" = sprintf("the %s stage of %s selected no mixture (every fit's criterion was NaN or above 1e100): the scores may hold a far outlier, or columns may be copies of each other",
                           stage, what)))
}

#' Learn a Gaussian graphical model by psi-learning
#'
#' Learns the edge set of a Gaussian graphical model from data with
#' observations (samples) in rows and variables in columns, in two screened
#' stages; an expression matrix with genes in rows goes in as
#' \code{psi_learn(t(expr))}, an \code{ExpressionSet} or a
#' \code{SummarizedExperiment} as it is (its features become the nodes, its
#' feature annotation the node table).  A plain matrix is taken as given, never
#' transposed: the printed graph says how many observations and variables it
#' used.  Every pair of variables gets
#' a Fisher-transformed correlation score; the scores are screened by an
#' empirical-Bayes fit of generalized-normal mixtures at the q-value threshold
#' \code{alpha1}, which gives every variable a neighbourhood of at most
#' \code{max_neighbours} variables.  Every pair then gets a psi score, the
#' Fisher-transformed partial correlation of the two variables given the
#' smaller of their two neighbourhoods, and the psi scores are screened the
#' same way at \code{alpha2}: the pairs above that cut are the edges.
#' Where the two neighbourhoods are equally large, and where the bound
#' \code{max_neighbours} meets equal scores, the tie goes by a rank that each
#' column takes from the order of its own values, so the graph, the psi scores
#' and the q-values do not depend on the order of the columns.
#'
#' @section Defaults:
#' The columns of \code{x} are standardised (centred, divided by their
#' standard deviation) before the native call, so the graph does not depend on
#' the units of the variables; columns that are copies of one another up to a
#' change of units are refused, and near-copies (|correlation| > 0.999) named
#' in a warning.  The fit settings were chosen from trials on data simulated by
#' \code{\link{simulate_band}}; \file{bench/defaults.R} repeats them, and
#' \file{bench/README.md} keeps the figures they gave.
#' \describe{
#'   \item{\code{K_max = 3}}{Three components keep the share of false edges
#'     near the nominal level while finding more edges than two; four let it
#'     grow.  Each extra component adds a whole mixture fit.}
#'   \item{\code{max_neighbours = min(10, n - 4)}}{A true AR(2)
#'     neighbourhood has 4 members, and larger bounds changed the graphs
#'     little.  The psi stage costs the cube of the neighbourhood size per
#'     pair, so the bound stops at 10; \code{n - 4} is the largest the data
#'     allow.}
#'   \item{\code{sweeps = max(15, ceiling(50000 / S))}}{with S the number of
#'     screened pairs, \code{min(p(p - 1)/2, 100000)}.  The gain of
#'     the fit is set per step, so a fit converges after a number of steps
#'     (about 50000) rather than of sweeps.  With the central empirical null
#'     the fit decides whether there are signals at all: 3 sweeps gave the
#'     same results as 15 up to p = 5000 (\file{bench/sweeps_choice.R}), but
#'     at p = 30000, where only about a dozen of the 100000 screened pairs
#'     are edges, the null-only fit won after 3 sweeps and no edge was found,
#'     while 8 and 15 sweeps found the graph.  With the mixture's null, below
#'     15 sweeps the edge sets of stock returns moved with the seed (Jaccard
#'     0.91 at 3 sweeps, 0.97 at 15).  The time of the fits grows linearly
#'     with the sweeps.}
#'   \item{\code{K_min = 1}}{The fits include a single null component, which
#'     wins the criterion when the scores hold no signal, and then nothing is
#'     discovered: on independent data (n = 200, p = 100, 20 seeds) no run gave
#'     an edge, against 9 of 20 with \code{K_min = 2}, while the graphs of band
#'     data were the same (\file{bench/calibration_graph.R}).  Below 400 pairs no mixture is fitted (see Small p).}
#'   \item{\code{empirical_null = TRUE}}{Once a stage's fit finds signals,
#'     its null is the central empirical null of its scores (see
#'     \code{\link{fdr_screen}}), which does not depend on the seed.  On the ALL
#'     gene-expression data (128 arrays, the 1000 most variable probes) four
#'     seeds gave the same 2025 edges (Jaccard index 1), against 88 to 90,023
#'     edges (Jaccard 0.25) with the mixture's null, whose cut moved with the
#'     choice between two and three components; on band data at p = 1000 the
#'     F1 rose from 0.862 to 0.870 with Jaccard 0.996 (\file{bench/stability.R}).
#'     The edges' false share was 0.08 to 0.09 on band data at p = 200 to
#'     2000, against 0.10 to 0.13, and 0.05 to 0.06 on random graphs, against
#'     0.12 to 0.19, where recall fell from 0.48-0.74 to 0.35-0.58
#'     (\file{bench/calibration_graph.R}).  A common factor that shifts every
#'     score is absorbed into the null: daily stock returns give no edge until
#'     the market factor is removed (\code{\link{remove_factors}}).  \code{psi_learn} says so (see Common factors).}
#' \item{Small p}{Below 400 screened pairs (p up to 28) neither stage fits a
#'   mixture, which cannot tell signal from null from so few scores: the pairs
#'   are screened against the theoretical null N(0, 1) of their normal scores
#'   with the same q-value rule (with its null share of 1, Benjamini and
#'   Hochberg's), and every variable conditions on its \code{max_neighbours}
#'   strongest correlations, so \code{alpha1} takes no part.  As the null-only
#'   fit of larger sets does, a criterion (BIC of N(0, 1) alone against N(0, 1)
#'   with a signal component) first decides whether the psi scores hold a
#'   signal at all (\file{bench/small_p.R}).}
#' \item{Common factors}{\code{psi_learn} and \code{psi_scores} estimate the
#'   share of variance of the leading component of the standardised data by a
#'   few power iterations; from 10 \% on, and well above what independent data
#'   give, the printed graph and the message of an empty graph say that a
#'   common factor may dominate the graph and point to
#'   \code{\link{remove_factors}} (\file{bench/common_factor.R}).}
#' }
#'
#' @section Reproducibility:
#' Every random number comes from R's generator, so \code{set.seed} before the
#' call reproduces the graph, whatever was called before: the native library
#' carries a spare normal deviate from one call to the next, and the R
#' functions empty it before they start.  The \code{.C} entries keep it, as
#' their callers expect.
#'
#' @section Running at scale:
#' With \code{distributed = TRUE} the stages whose cost grows with the p(p - 1)/2
#' pairs run on the workers of the current \code{future::plan()} (packages
#' \pkg{future} and \pkg{parallelly}): \code{multisession} on one machine,
#' \code{cluster} over SSH, or a batch scheduler through \pkg{future.batchtools}.
#' The package never sets or changes the plan.  With W workers the pairs are cut
#' into W ranges of whole rows of the upper triangle with about equal numbers of
#' pairs; each round of the run is one future per range.  The first round
#' carries the standardised data; a worker keeps its range's normal scores (12
#' bytes a pair) between rounds, and a worker that no longer holds them (a batch
#' job, a restarted worker) is sent the data again, so every backend gives the
#' same result.  The calling process draws every random number, finds the
#' subsample's pairs by their ranks without gathering all scores, runs both
#' screening fits and builds the neighbourhoods: graph, fitted mixtures and R's
#' random stream afterwards are the same, to the bit, as
#' \code{distributed = FALSE} gives from the same seed.  The psi scores of
#' every pair are returned only with \code{keep_psi = TRUE}, since they take 8
#' bytes a pair in the calling process.  A score that is not a number stops a
#' distributed run (use \code{distributed = FALSE}); a worker that fails or
#' dies stops it with an error naming its range and the stage, and nothing is
#' returned.  An interrupt (Ctrl-C) waits for the futures of the running round
#' (a second interrupt stops the wait and leaves them to finish on the
#' workers), has the workers drop the run's state, says so in a message and
#' reaches the caller as an interrupt; the plan is left as it was.
#'
#' The subsample's ranks are found in a few rounds.  With up to 4 workers every
#' worker returns a thinned set of its scores in each bracket of ranks, at
#' least 4 W per bracket, so a round moves some 64 W^2 bytes per bracket;
#' with more workers each worker returns a few scores per bracket and then
#' its exact count below a few chosen ones, about 100 bytes per subsample pair
#' and worker a round.  At p = 50,000 on 16 workers (scaled from
#' \file{bench/selection_bench.R}) a selection takes 6 rounds and 0.66 GB in
#' all, at most 0.19 GB a round; the thinned rounds alone would take 1.8 GB,
#' 1.5 GB of it in one round.
#'
#' Memory of each worker, with n = 300 and the default neighbourhood bound:
#' about 14 bytes per pair of its range (scores, their order, and the sort's
#' buffers) plus twice the data (8 n p bytes) plus R itself (about 150 MB).
#' The calling process holds the data, the screened subsample and the edges
#' (under 1.7 GB at p = 30000, where the workers measured 2.1 GB each).
#' \tabular{rrrrr}{
#'   p \tab pairs \tab 3 workers \tab 8 workers \tab 16 workers \cr
#'   10,000 \tab 5.0e7 \tab 0.4 GB \tab 0.3 GB \tab 0.2 GB \cr
#'   30,000 \tab 4.5e8 \tab 2.4 GB \tab 1.1 GB \tab 0.7 GB \cr
#'   50,000 \tab 1.25e9 \tab 6.2 GB \tab 2.6 GB \tab 1.5 GB \cr
#'   65,536 \tab 2.1e9 \tab 10.5 GB \tab 4.2 GB \tab 2.3 GB \cr
#' }
#' Pairs are numbered in 32 bits, so p stays at or below 65,536.
#' \file{bench/distributed_bench.R} runs p = 30000 on three workers of 4 GB each
#' against the single-process graph.  The examples show a \code{cluster} plan
#' and a Slurm plan.
#'
#' @param x a numeric matrix or a data frame of numeric columns, observations in
#'   rows and variables in columns; or an \code{ExpressionSet} (Biobase) or a
#'   \code{SummarizedExperiment}, whose features (rows) are the variables and
#'   samples (columns) the observations.  At least 3 variables, no missing or
#'   non-finite value, no constant column, and more than
#'   \code{max_neighbours + 3} observations.  Column names (a container's
#'   feature names) become node names; missing or repeated ones are made
#'   unique (\code{make.unique}) with a warning.
#' @param alpha1,alpha2 the q-value thresholds of the correlation stage and of
#'   the psi stage, strictly between 0 and 1.
#' @param max_neighbours the largest number of neighbours kept per variable in
#'   the psi stage, a whole number from 0 to \code{nrow(x) - 4}; by default
#'   \code{min(10, nrow(x) - 4)}.
#' @param K_max,K_min the largest and the smallest number of mixture components
#'   fitted by each screening stage, \code{1 <= K_min <= K_max <= 20}; the
#'   number is chosen by a penalised likelihood, and all components but the one
#'   with the largest mean form the null.  One component is the null-only fit
#'   (weight 1, the mean and scale of all scores, shape 2): when it is chosen
#'   nothing is significant.
#' @param sweeps the number of passes of the stochastic approximation of every
#'   mixture fit over the screened pairs, at least 1; by default
#'   \code{max(15, ceiling(50000 / S))} with \code{S = min(p(p - 1)/2, 100000)}.
#' @param empirical_null \code{TRUE} (the default): each stage takes the
#'   central empirical null of its scores once its fit finds signals;
#'   \code{FALSE}: the mixture's null (every component but the one with the
#'   largest mean), as the native \code{.C} entries do.  On very large samples
#'   (ten thousand observations) \code{FALSE} can select many false edges
#'   (\file{bench/empirical_null_large_n.R}); keep \code{TRUE} there.
#' @param exact \code{FALSE} (the default) departs from the native \code{.C}
#'   entries as the package help lists: the digamma series of the screening
#'   fits in closed form, and tie rules that follow the data instead of the
#'   column order.  \code{TRUE} gives their arithmetic and index-order ties,
#'   for the same bits as they give from the same seed.  The closed form alone
#'   moved no edge in 60 runs on band data; the tie rules pick other lists where
#'   the entries' pick follows the column order, so the two edge sets differ as
#'   those of \code{exact = TRUE} differ between two orders of the columns
#'   (2.5 to 3.1 \% of the edges on band data, Jaccard 0.86 to 0.89 on stock and
#'   expression data).  Use it to reproduce the entries' results;
#'   it also turns off the theoretical null of small pair sets.
#' @param threads the number of threads of the native pair stages: by default
#'   \code{getOption("tavik.threads")}, and when that is not set every core the
#'   process may use (its CPU affinity, lowered to \env{OMP_THREAD_LIMIT}).  It
#'   is set for this call only.  Results, and R's random numbers after the
#'   call, are the same for every number of threads.
#' @param progress show the stages and a progress bar on the console
#'   (standard error) when a run takes more than a couple of seconds.
#' @param verbose show the console lines of the native routines.
#' @param output_dir \code{NULL}, or a directory into which the result files
#'   of the native routine are written from the values:
#'   \file{sim0.pcor.est.ini} (the psi score of every pair) and \file{sim0.mat}
#'   (the adjacency matrix).  It is created when missing; files of the same
#'   names there are replaced.  Nothing is written otherwise; it needs
#'   \code{keep_psi = TRUE}.
#' @param distributed run the pair stages on the workers of the current
#'   \code{future::plan()}: see \sQuote{Running at scale}.
#' @param keep_psi keep the psi score of every pair in the result (8 bytes a
#'   pair in the calling process); by default unless \code{distributed}.
#'   Without it the graph's \code{psi} is \code{NULL} and the edges still
#'   carry theirs.
#'
#' @param assay for an \code{ExpressionSet} or a \code{SummarizedExperiment}:
#'   the name or the position of the assay to learn from; by default the
#'   \code{exprs} of an ExpressionSet and the first assay of a
#'   SummarizedExperiment.  Its feature annotation (\code{fData} or
#'   \code{rowData}) becomes the node table.  The packages Biobase and
#'   SummarizedExperiment are needed for their containers only.
#'
#' @return An object of class \code{"tavik_graph"}, a list whose size grows
#' with the pairs by 8 bytes each (the psi scores) and otherwise with the edges:
#' \item{edges}{a data frame with one row per edge, in pair order: the node
#'   numbers \code{i < j}, the node names \code{from} and \code{to} when
#'   \code{x} has column names, the psi score \code{psi} and the
#'   \code{qvalue} of the edge under the fitted psi-stage mixture applied to
#'   every pair;}
#' \item{adjacency}{the sparse symmetric adjacency matrix (a
#'   \code{dsCMatrix} of the Matrix package, dimnames from the column names
#'   of \code{x}); \code{as.matrix(graph)} gives the dense 0/1 matrix;}
#' \item{psi}{the psi score of every pair \code{i < j} in the order (1,2),
#'   (1,3), ..., (p-1,p) (\code{NA} when the correlation stage found nothing
#'   significant); \code{\link{psi_matrix}} gives them as a p x p matrix;}
#' \item{fits}{the fitted mixtures of the \code{correlation} and the
#'   \code{psi} stage: data frames of the components (weight, mean, scale,
#'   shape, and whether it belongs to the mixture's null) with the attributes
#'   \code{null_share}, \code{criterion}, \code{criteria} (of every K
#'   fitted), \code{empirical_null} (mean and sd of the null the stage used,
#'   when it used the central empirical null) and \code{rows} (the scores
#'   screened);}
#' \item{nodes}{the node names, or \code{NULL};}
#' \item{node_table}{a data frame of one row per node in node order:
#'   \code{name} first (the node names, or the node numbers), then the columns
#'   of a container's feature annotation (see
#'   \code{\link{as.data.frame.tavik_graph}});}
#' \item{data}{where the data came from: \code{kind} (\code{"matrix"},
#'   \code{"ExpressionSet"} or \code{"SummarizedExperiment"}), the
#'   \code{assay} used, and the numbers of observations \code{n} and of
#'   variables \code{p}, which the printed graph shows;}
#' \item{settings}{the thresholds and fit settings used;}
#' \item{n, p}{the data's dimensions;}
#' \item{factor_share}{the estimated shares of variance of the leading
#'   components of the standardised data;}
#' \item{outcome}{\code{"edges"}, \code{"no significant correlation"} or
#'   \code{"no significant psi score"}.}
#' With \code{distributed = TRUE} the attribute \code{"distributed"} records
#' the ranges of pairs, the rounds of futures, how many ranges were sent
#' again, the worker process of every range in every round, the bytes that
#' crossed per stage (and per round, \code{round_traffic}) and the seconds per
#' stage.
#' When nothing is significant at a threshold the graph is empty and a message
#' (class \code{tavik_empty_graph_message}) says why in its field \code{reason}:
#' \code{"common factor"}, \code{"too few pairs"} (with \code{exact = TRUE})
#' or \code{"no signal"}.  When nearly every pair is significant (the q-value scan reaches
#' the smallest score), the call stops with an error that asks for a smaller
#' threshold.
#'
#' @seealso \code{\link{psi_scores}} for the first stage alone,
#'   \code{\link{fdr_screen}} for the screening itself,
#'   \code{\link{as_igraph}}, \code{\link{write_graph}} and
#'   \code{\link{plot.tavik_graph}}.
#' @examples
#' set.seed(1)
#' sim <- simulate_band(n = 100, p = 20)
#' graph <- psi_learn(sim$x)
#' graph
#' summary(graph)
#' plot(graph)
#' head(graph$edges)
#' # precision and recall against the truth
#' true_edge <- sim$truth[cbind(graph$edges$i, graph$edges$j)] == 1
#' c(precision = mean(true_edge), recall = sum(true_edge) / (Matrix::nnzero(sim$truth) / 2))
#' \dontrun{
#' # Workers on this machine, or on other hosts over SSH:
#' future::plan(future::cluster, workers = c("node1", "node2", "node3"))
#' graph <- psi_learn(x, distributed = TRUE)
#' future::plan(future::sequential)
#' 
#' # A Slurm cluster through future.batchtools (each future a job that gets
#' # the data; set the jobs' memory in the template's resources):
#' future::plan(future.batchtools::batchtools_slurm, workers = 16,
#'              resources = list(memory = "4G", ncpus = 4))
#' graph <- psi_learn(x, distributed = TRUE)
#' }
#' @export
psi_learn <- function(x, alpha1 = 0.05, alpha2 = 0.05, max_neighbours = NULL,
                      K_max = 3, K_min = 1, sweeps = NULL, empirical_null = TRUE,
                      exact = FALSE,
                      threads = getOption("tavik.threads"), progress = interactive(),
                      verbose = FALSE, output_dir = NULL, distributed = FALSE,
                      keep_psi = !distributed, assay = NULL) {
  local_threads(threads)
  call <- match.call()
  container <- container_data(x, assay)
  if (!is.null(container)) x <- container$x
  alpha2 <- check_probability(alpha2, "alpha2")
  exact <- check_exact(exact)
  progress <- check_flag(progress, "progress")
  verbose <- check_flag(verbose, "verbose")
  distributed <- check_flag(distributed, "distributed")
  keep_psi <- check_flag(keep_psi, "keep_psi")
  if (!is.null(output_dir) && !keep_psi) {
    arg_error("`output_dir` writes every psi score: it needs keep_psi = TRUE")
  }
  s <- graph_settings(x, alpha1, max_neighbours, K_max, K_min, sweeps, TRUE, "psi_learn",
                      empirical_null, distributed, output_dir, exact)
  output_dir <- s$output_dir
  files <- open_result_files(output_dir, c("sim0.pcor.est.ini", "sim0.mat"))
  # Files left unwritten (no result, or none of that kind) were only emptied.
  on.exit(close_result_files(files, remove = TRUE), add = TRUE)
  n <- nrow(s$x)
  p <- ncol(s$x)
  labels <- colnames(s$x)

  run <- if (distributed) {
    # A theoretical-null stage needs its few psi scores for the signal criterion.
    run_distributed(s, alpha2, exact, verbose, both_stages = TRUE,
                    keep_psi = keep_psi || choose(p, 2) < s$theoretical_below,
                    what = "psi_learn", progress = progress)
  } else {
    run_graph(s, alpha2, exact, progress, verbose, both_stages = TRUE)
  }
  reason <- reason_name(run$reason)
  first <- reason_name(run$correlation$reason)
  outcome <- "edges"
  if (reason != "done") {
    stage <- if (identical(first, "done")) "psi" else "correlation"
    stage_failure(reason, stage, if (stage == "correlation") s$alpha1 else alpha2, "psi_learn")
    if (stage == "correlation") {
      run$psi_scores <- if (keep_psi) rep(NA_real_, p * (p - 1) / 2)
      outcome <- "no significant correlation"
      inform_empty(empty_reason(s, run$correlation, stage, s$alpha1))
    } else {
      outcome <- "no significant psi score"
      inform_empty(empty_reason(s, run$psi, stage, alpha2))
    }
    run$edge_i <- run$edge_j <- integer()
    run$edge_q <- run$edge_psi <- numeric()
  }
  # A theoretical-null psi stage keeps its edges only where the psi scores hold a signal.
  criteria <- NULL
  if (outcome == "edges" && identical(as.integer(run$psi$fit$k), 0L) && !is.null(run$psi_scores)) {
    criteria <- signal_criteria(normal_scores_of_psi(run$psi_scores))
    if (!(criteria[["signal"]] < criteria[["null"]])) {
      outcome <- "no significant psi score"
      why <- list(reason = "no signal",
                  text = sprintf("No signal found: the %d psi scores, screened against the theoretical null N(0, 1), are fitted better by that null alone than with a signal component (%d would pass alpha2 = %g alone)",
                                 length(run$psi_scores), length(run$edge_i), alpha2))
      if (factor_dominates(s$factor_share, n, p)) {
        why <- list(reason = "common factor",
                    text = paste0(why$text, "; ", factor_sentence(s$factor_share)))
      }
      inform_empty(why)
      run$edge_i <- run$edge_j <- integer()
      run$edge_q <- run$edge_psi <- numeric()
    }
  }
  if (is.null(run$edge_psi)) {
    run$edge_psi <- run$psi_scores[(run$edge_i - 1) * p - run$edge_i * (run$edge_i - 1) / 2 +
                                     (run$edge_j - run$edge_i)]
  }
  graph <- new_graph(p, n, labels, if (keep_psi) run$psi_scores, run$edge_i, run$edge_j,
                     run$edge_q, run$edge_psi,
                     fits = list(correlation = mixture_frame(run$correlation$fit,
                                                             run$correlation$rows),
                                 psi = mixture_frame(run$psi$fit, run$psi$rows)),
                     settings = list(alpha1 = s$alpha1, alpha2 = alpha2,
                                     max_neighbours = s$max_neighbours, K_max = s$K_max,
                                     K_min = s$K_min, sweeps = s$sweeps,
                                     empirical_null = s$empirical_null, exact = exact),
                     outcome = outcome, call = call)
  graph$factor_share <- s$factor_share
  if (!is.null(criteria)) attr(graph$fits$psi, "criteria") <- criteria
  graph$node_table <- node_table(labels, p, container$features)
  graph$data <- data_source(n, p, container)
  if (distributed) attr(graph, "distributed") <- attr(run, "distributed")
  if (!is.null(files)) {
    if (outcome != "no significant correlation") {
      files <- write_result_file(files, "sim0.pcor.est.ini", psi_lines(graph))
    }
    if (outcome == "edges") files <- write_result_file(files, "sim0.mat", adjacency_lines(graph))
  }
  graph
}

# A "tavik_graph": the edges (pair order) with their psi scores and q-values, the
# sparse symmetric adjacency, every pair's psi score in pair order and the fitted mixtures.
new_graph <- function(p, n, labels, psi, i, j, q, edge_psi, fits, settings, outcome, call) {
  edges <- data.frame(i = i, j = j)
  if (!is.null(labels)) {
    edges$from <- labels[i]
    edges$to <- labels[j]
  }
  edges$psi <- edge_psi
  edges$qvalue <- q
  adjacency <- Matrix::sparseMatrix(i = i, j = j, x = rep(1, length(i)), dims = c(p, p),
                                    symmetric = TRUE,
                                    dimnames = if (is.null(labels)) NULL else list(labels, labels))
  structure(list(edges = edges, adjacency = adjacency, psi = psi, fits = fits,
                 nodes = labels, n = n, p = p, settings = settings, outcome = outcome,
                 call = call),
            class = "tavik_graph")
}

#' Psi scores of every pair of variables
#'
#' Runs the first stage of \code{\link{psi_learn}} alone: the correlation
#' scores are screened at \code{alpha1}, every variable gets a neighbourhood of
#' at most \code{max_neighbours} variables, and every pair gets its psi score,
#' the Fisher-transformed partial correlation of the two variables given the
#' smaller of their two neighbourhoods,
#' \eqn{0.5 \log((1 + r)/(1 - r)) \sqrt{n - |S| - 1}}{0.5 log((1 + r)/(1 - r)) sqrt(n - |S| - 1)}
#' with \eqn{|S|} the size of the conditioning set including the pair.  Under
#' the null of no edge a psi score is about standard normal.
#'
#' The arguments, their checks and their defaults are those of
#' \code{\link{psi_learn}}; from the same seed both compute the same psi
#' scores.
#'
#' @inheritParams psi_learn
#' @param alpha1 the q-value threshold of the correlation stage, strictly
#'   between 0 and 1.
#' @param output_dir \code{NULL}, or a directory into which the native result
#'   file \file{sim0.pcor.est.ini} is written from the values.
#' @param distributed run the pair stages on the workers of the current
#'   \code{future::plan()}, as \code{\link{psi_learn}} does (see its section
#'   \sQuote{Running at scale}); the psi scores of every pair come back to the
#'   calling process.
#' @return A data frame with one row per pair \code{i < j} in the order (1,2),
#'   (1,3), ..., (p-1,p): the node numbers \code{i} and \code{j}, the node names
#'   \code{from} and \code{to} when \code{x} has column names, and the psi score
#'   \code{psi}.  The settings are kept in its attribute \code{"settings"},
#'   the fitted mixture of the correlation stage in \code{"fit"}, and, for a
#'   container, the node table (as \code{graph$node_table} of
#'   \code{\link{psi_learn}}) in \code{"nodes"}.
#'   When no correlation is significant at \code{alpha1}, or nearly all are,
#'   there is no neighbourhood to condition on and the call stops with an error
#'   that suggests another threshold.
#' @examples
#' set.seed(2)
#' sim <- simulate_band(n = 100, p = 20)
#' psi <- psi_scores(sim$x)
#' head(psi[order(-abs(psi$psi)), ])
#' @export
psi_scores <- function(x, alpha1 = 0.05, max_neighbours = NULL, K_max = 3,
                       K_min = 1, sweeps = NULL, empirical_null = TRUE,
                       exact = FALSE,
                       threads = getOption("tavik.threads"), progress = interactive(),
                       verbose = FALSE, output_dir = NULL, distributed = FALSE,
                       assay = NULL) {
  local_threads(threads)
  container <- container_data(x, assay)
  if (!is.null(container)) x <- container$x
  exact <- check_exact(exact)
  progress <- check_flag(progress, "progress")
  verbose <- check_flag(verbose, "verbose")
  distributed <- check_flag(distributed, "distributed")
  s <- graph_settings(x, alpha1, max_neighbours, K_max, K_min, sweeps, FALSE, "psi_scores",
                      empirical_null, distributed, output_dir, exact)
  output_dir <- s$output_dir
  files <- open_result_files(output_dir, "sim0.pcor.est.ini")
  on.exit(close_result_files(files, remove = TRUE), add = TRUE)
  p <- ncol(s$x)
  run <- if (distributed) {
    run_distributed(s, 0.5, exact, verbose, both_stages = FALSE, keep_psi = TRUE,
                    what = "psi_scores", progress = progress)
  } else {
    run_graph(s, 0.5, exact, progress, verbose, both_stages = FALSE)
  }
  reason <- reason_name(run$reason)
  if (reason != "done") {
    stage_failure(reason, "correlation", s$alpha1, "psi_scores")
    tavik_abort(sprintf("no correlation is significant at alpha1 = %g, so no variable has a neighbourhood to condition on: choose a larger alpha1",
                        s$alpha1), "tavik_threshold_error")
  }
  pairs <- pair_index(p)
  scores <- data.frame(i = pairs$i, j = pairs$j)
  labels <- colnames(s$x)
  if (!is.null(labels)) {
    scores$from <- labels[pairs$i]
    scores$to <- labels[pairs$j]
  }
  scores$psi <- run$psi_scores
  attr(scores, "settings") <- c(s[c("alpha1", "max_neighbours", "K_max", "K_min", "sweeps",
                                    "empirical_null")],
                                list(exact = exact))
  attr(scores, "fit") <- mixture_frame(run$correlation$fit, run$correlation$rows)
  attr(scores, "factor_share") <- s$factor_share
  if (factor_dominates(s$factor_share, nrow(s$x), p)) {
    tavik_inform(paste0("psi_scores: ", factor_sentence(s$factor_share)), "tavik_factor_message",
                 data = list(share = s$factor_share[1]))
  }
  if (!is.null(container)) attr(scores, "nodes") <- node_table(labels, p, container$features)
  if (!is.null(files)) {
    files <- write_result_file(files, "sim0.pcor.est.ini",
                               pair_lines(pairs$i, pairs$j, run$psi_scores))
  }
  scores
}

# The native result files, when the user asks for them, formed from the values in the
# entries' own formats (" %d %d %g" per pair; p lines of " %d").
pair_lines <- function(i, j, psi) sprintf(" %d %d %g", i, j, psi)

psi_lines <- function(graph) {
  pairs <- pair_index(graph$p)
  pair_lines(pairs$i, pairs$j, graph$psi)
}

adjacency_lines <- function(graph) {
  apply(as.matrix(graph), 1, function(row) paste0(" ", row, collapse = ""))
}

# Helpers shared by the calibration and stability studies (bench/calibration_*.R,
# bench/stability.R): settings of a run (quick mode, cores), calls that pass only the
# arguments the installed tavik knows, graph generators and edge-set measures. Run alone
# it prints what the installed tavik offers; the studies source it.
suppressPackageStartupMessages(library(tavik))

# TAVIK_BENCH_QUICK=1 runs fewer seeds and sizes; TAVIK_BENCH_CORES bounds the forked
# workers (the machine is shared, so 6 by default).
bench_quick <- function() nzchar(Sys.getenv("TAVIK_BENCH_QUICK")) &&
  Sys.getenv("TAVIK_BENCH_QUICK") != "0"
bench_cores <- function() {
  cores <- suppressWarnings(as.integer(Sys.getenv("TAVIK_BENCH_CORES", "6")))
  if (is.na(cores) || cores < 1) cores <- 1L
  min(cores, parallel::detectCores())
}
run_parallel <- function(tasks, fun) {
  parallel::mclapply(tasks, fun, mc.cores = bench_cores(), mc.preschedule = FALSE)
}

# Calls fun with only those arguments its formals accept, so that the studies run on
# today's functions and pick up new arguments (threads, exact, transform) once present.
# Each forked worker runs with one native thread.
call_known <- function(fun, args) {
  known <- names(formals(fun))
  if ("threads" %in% known) args$threads <- 1L
  do.call(fun, args[names(args) %in% known | !nzchar(names(args))])
}
accepts <- function(fun, arg) arg %in% names(formals(fun))

# Whether the R functions accept K_min = 1 (the null-only fit).
null_only_available <- function() {
  ok <- tryCatch({
    suppressMessages(fdr_screen(stats::rnorm(50), K_min = 1, sweeps = 1))
    TRUE
  }, error = function(e) FALSE)
  ok
}

screen <- function(z, ...) call_known(fdr_screen, c(list(scores = z), list(...)))
learn <- function(x, ...) suppressMessages(call_known(psi_learn, c(list(x = x), list(...))))

# The fitted mixture that fdr_screen returns (NULL when the installed version has none).
screen_fit <- function(result) attr(result, "fit")
# Its number of components: rows of the data frame fdr_screen attaches, NA without one.
fit_size <- function(fit) {
  if (is.data.frame(fit)) nrow(fit) else if (is.list(fit) && length(fit$k) == 1) fit$k else NA
}

# ---- graphs -------------------------------------------------------------------------

# Data of a Gaussian graphical model from its 0/1 adjacency: precision = 0.3 A on the
# off-diagonal, diagonal |lambda_min| + 0.2 so that it is positive definite with a
# condition that does not grow with p (the construction of huge.generator).
simulate_from_adjacency <- function(n, adjacency) {
  p <- nrow(adjacency)
  omega <- 0.3 * adjacency
  diag(omega) <- 0
  lambda_min <- min(eigen(omega, symmetric = TRUE, only.values = TRUE)$values)
  diag(omega) <- abs(lambda_min) + 0.2
  upper <- chol(omega)
  z <- matrix(stats::rnorm(n * p), p, n)
  x <- t(backsolve(upper, z))
  colnames(x) <- paste0("V", seq_len(p))
  list(x = x, truth = adjacency)
}

# Erdos-Renyi graph with edge probability 3/p (about 3 neighbours per node).
random_graph <- function(p) {
  a <- matrix(0L, p, p)
  upper <- which(upper.tri(a))
  a[upper[stats::runif(length(upper)) < 3 / p]] <- 1L
  a + t(a)
}

# Preferential attachment (Barabasi-Albert), one edge per new node: a tree with hubs.
scale_free_graph <- function(p) {
  a <- matrix(0L, p, p)
  a[1, 2] <- a[2, 1] <- 1L
  degree <- c(1, 1, numeric(p - 2))
  for (v in 3:p) {
    u <- sample.int(v - 1, 1, prob = degree[seq_len(v - 1)])
    a[u, v] <- a[v, u] <- 1L
    degree[u] <- degree[u] + 1
    degree[v] <- 1
  }
  a
}

simulate_graph <- function(kind, n, p) {
  switch(kind,
         band = simulate_band(n, p),
         random = simulate_from_adjacency(n, random_graph(p)),
         "scale-free" = simulate_from_adjacency(n, scale_free_graph(p)),
         independent = list(x = matrix(stats::rnorm(n * p), n, p,
                                       dimnames = list(NULL, paste0("V", seq_len(p)))),
                            truth = matrix(0L, p, p)),
         stop("unknown graph kind ", kind))
}

# ---- real data ------------------------------------------------------------------------

# ALL (r-bioc-all): 128 arrays, the `probes` most variable probes, standardised; NULL
# without the data package.
load_all_expression <- function(probes = 1000) {
  if (!requireNamespace("ALL", quietly = TRUE) || !requireNamespace("Biobase", quietly = TRUE))
    return(NULL)
  env <- new.env()
  utils::data("ALL", package = "ALL", envir = env)
  x <- t(Biobase::exprs(env$ALL))
  keep <- order(-apply(x, 2, stats::sd))[seq_len(probes)]
  scale(x[, keep])
}

# huge's stockdata: daily log returns of 452 stocks over 1258 days (NULL without huge).
load_stock_returns <- function() {
  if (!requireNamespace("huge", quietly = TRUE)) return(NULL)
  env <- new.env()
  utils::data("stockdata", package = "huge", envir = env)
  prices <- env$stockdata$data
  returns <- diff(log(prices))
  colnames(returns) <- env$stockdata$info[, 1]
  returns
}

# ---- measures -------------------------------------------------------------------------

# The adjacency may be a sparse Matrix (the graph object) or a base matrix.
edge_keys <- function(adjacency) {
  adjacency <- as.matrix(adjacency)
  which(adjacency[upper.tri(adjacency)] == 1L)
}

graph_accuracy <- function(adjacency, truth) {
  adjacency <- as.matrix(adjacency)
  truth <- as.matrix(truth)
  found <- adjacency[upper.tri(adjacency)] == 1L
  real <- truth[upper.tri(truth)] == 1L
  tp <- sum(found & real)
  precision <- if (sum(found)) tp / sum(found) else NA
  recall <- if (sum(real)) tp / sum(real) else NA
  c(edges = sum(found), FDP = if (sum(found)) 1 - precision else 0, recall = recall,
    F1 = if (sum(found) && sum(real)) 2 * tp / (sum(found) + sum(real)) else NA)
}

jaccard <- function(a, b) {
  if (length(a) == 0 && length(b) == 0) return(1)
  length(intersect(a, b)) / length(union(a, b))
}


# ---- Jin and Cai's empirical null, for comparison --------------------------------------

# -qnorm(2 pnorm(-|z|)) on the log scale, the normal score of the graph stages.
normal_score <- function(z) -stats::qnorm(log(2) + stats::pnorm(-abs(z), log.p = TRUE),
                                          log.p = TRUE)

# One score drawn from each block of `width` consecutive ranks, as the graph stages
# subsample beyond 100000 pairs.
stratified <- function(s, width) {
  if (width <= 1) return(s)
  o <- order(s)
  blocks <- floor(length(s) / width)
  picks <- (seq_len(blocks) - 1) * width + sample.int(width, blocks, replace = TRUE)
  s[o[picks]]
}

# Tail-area fdr and q-values of the engine from a null tail S0, and the cut at alpha:
# the smallest score whose q-value is at or below alpha.
cut_from_null <- function(x, null_tail, alpha = 0.05) {
  sorted <- sort(x)
  N <- length(sorted)
  fdr <- pmin(1, N * null_tail(sorted) / (N - seq_len(N) + 1))
  q <- cummin(fdr)
  if (!any(q <= alpha)) Inf else sorted[which(q <= alpha)[1]]
}
# Jin and Cai's estimators from the empirical characteristic function: the null mean and
# sd at the first frequency t = i/200 where the modulus falls to N^-gamma, the non-null
# share from the weighted cosine sums over tau = 0.1 j, j <= sqrt(ln N)/0.1.
est_null <- function(x, gamma = 0.1) {
  threshold <- length(x)^(-gamma)
  for (i in 1:1000) {
    t <- i / 200
    ct <- cos(t * x); st <- sin(t * x)
    A <- mean(ct); B <- mean(st); A1 <- -mean(x * st); B1 <- mean(x * ct)
    phi <- sqrt(A^2 + B^2)
    if (phi <= threshold || i == 1000) break
  }
  c(mean = -(B * A1 - A * B1) / phi^2, sd = sqrt(-(A * A1 + B * B1) / (t * phi^2)))
}
eps_est <- function(x, u, s) {
  z <- (x - u) / s
  xi <- (0:100) / 100
  w <- 1 - abs(xi)
  best <- 0
  for (tau in 0.1 * (0:floor(sqrt(log(length(x))) / 0.1))) {
    f <- exp((tau * xi)^2 * 0.5)
    cs <- vapply(xi, function(a) mean(cos(tau * a * z)), numeric(1))
    best <- max(best, 1 - sum(f * w * cs) / sum(w))
  }
  best
}
empirical_null_cut <- function(x, alpha = 0.05) {
  null <- est_null(x)
  share <- 1 - eps_est(x, null[["mean"]], null[["sd"]])
  list(null = c(null, share = share),
       cut = cut_from_null(x, function(s) share * stats::pnorm(s, null[["mean"]], null[["sd"]],
                                                             lower.tail = FALSE), alpha))
}

# psi_learn's first stage as it is (psi_scores), then a psi stage whose null is the
# empirical null of the psi normal scores (on the same kind of stratified subsample):
# given the psi scores nothing in it is random but the subsample.
empirical_null_learn <- function(x, alpha = 0.05, ...) {
  p <- ncol(x)
  adjacency <- matrix(0L, p, p)
  # No significant correlation: no neighbourhoods, no psi scores, no edges.
  psi <- tryCatch(call_known(psi_scores, c(list(x = x), list(...)))$psi,
                  error = function(e) NULL)
  if (is.null(psi) || all(is.na(psi))) return(list(adjacency = adjacency, cut = Inf))
  s <- normal_score(psi)
  sub <- stratified(s, ceiling(length(s) / 100000))
  en <- empirical_null_cut(sub, alpha)
  pairs <- tavik:::pair_index(p)
  hit <- which(s > en$cut)
  adjacency[cbind(pairs$i[hit], pairs$j[hit])] <- 1L
  adjacency[cbind(pairs$j[hit], pairs$i[hit])] <- 1L
  list(adjacency = adjacency, cut = en$cut, null = en$null)
}

if (sys.nframe() == 0L) {
  cat(sprintf("tavik %s: fdr_screen arguments %s; K_min = 1 %s\n",
              utils::packageVersion("tavik"), paste(names(formals(fdr_screen)), collapse = ", "),
              if (null_only_available()) "accepted" else "not accepted"))
}

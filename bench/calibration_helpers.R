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


# ---- an R twin of the screening fit ----------------------------------------------

log_gnormal <- function(x, mu, scale, shape) {
  d <- abs(x - mu)
  power <- ifelse(d >= 1e-10, exp(shape * log(d / scale)), 0)
  log(shape) - log(2 * scale) - lgamma(1 / shape) - power
}

gnormal_upper <- function(x, mu, scale, shape) {
  y <- exp(shape * log(abs(x - mu) / scale))
  p <- stats::pgamma(y, 1 / shape)
  ifelse(x < mu, 0.5 + 0.5 * p, ifelse(x > mu, 0.5 - 0.5 * p, 0.5))
}

criterion <- function(x, m) {
  L <- sapply(seq_along(m$mean), function(c) log(m$weight[c]) +
                log_gnormal(x, m$mean[c], m$scale[c], m$shape[c]))
  L <- matrix(L, length(x))
  top <- pmax(apply(L, 1, max), -1e100)
  N <- length(x)
  -sum(top + log(rowSums(exp(L - top)))) / N + (4 * length(m$mean) - 1) * 0.5 * log(N) / N
}

# Starting slices of a K-component fit in a run whose largest K is k_max.
starting_mixture <- function(sorted, k, k_max) {
  N <- length(sorted)
  w0 <- if (k_max <= 2) 0.99 else 0.45
  bounds <- if (k_max == 3) c(w0, 0.95, 1.0) else c(w0, w0 + (1 - w0) / (k - 1) * seq_len(k - 1))
  lo <- c(1, floor(N * bounds[-length(bounds)]))
  hi <- floor(N * bounds)
  weight <- c(w0, diff(bounds))[seq_len(k)]
  slice <- lapply(seq_len(k), function(c) sorted[lo[c]:hi[c]])
  v <- vapply(slice, function(s) mean(s^2) - mean(s)^2, numeric(1))
  list(mean = vapply(slice, mean, numeric(1)), scale = ifelse(v > 0, sqrt(v) * sqrt(2), 0.1),
       shape = rep(2, k), logit = log(weight) - log(weight[k]))
}

# The stochastic approximation itself, compiled: one step per visited score, gain 0.01
# up to step 10000 and 100/t after, every component's gradients from its values before
# the step, the clamps of the fit. Permutations come from R (sample.int).
twin_source <- "
#include <Rcpp.h>
#include <Rmath.h>
using namespace Rcpp;
static double series_digamma(double z) {
  double m = std::ceil((-z + std::sqrt(z * z + 4.0 * z / 3e-7)) / 2.0);
  while (m > 1 && z / ((m - 1) * (m - 1 + z)) <= 3e-7) m -= 1;
  while (z / (m * (m + z)) > 3e-7) m += 1;
  return R::digamma(z) + R::digamma(m + 1) - R::digamma(m + 1 + z) +
         (-R::digamma(1.0) - 0.5772156649);
}
// [[Rcpp::export]]
List twin_steps(NumericVector x, NumericVector mean, NumericVector scale,
                NumericVector shape, NumericVector logit, IntegerMatrix perms) {
  int k = mean.size(), n = x.size();
  NumericVector mu = clone(mean), sc = clone(scale), sh = clone(shape), th = clone(logit);
  std::vector<double> w(k), L(k), pw(k), lnu(k);
  long long t = 0;
  for (int s = 0; s < perms.ncol(); ++s) {
    for (int e = 0; e < n; ++e) {
      ++t;
      double gain = t <= 10000 ? 0.01 : 0.01 * std::exp(-std::log(t / 10000.0));
      double total = 0;
      for (int c = 0; c < k; ++c) total += std::exp(th[c]);
      double xi = x[perms(e, s) - 1], top = -1e100;
      for (int c = 0; c < k; ++c) {
        w[c] = std::exp(th[c]) / total;
        double d = std::fabs(xi - mu[c]);
        lnu[c] = std::log(d / sc[c]);
        pw[c] = std::exp(sh[c] * lnu[c]);
        L[c] = std::log(w[c]) + std::log(sh[c]) - std::log(sc[c] + sc[c]) -
               R::lgammafn(1.0 / sh[c]) - (d >= 1e-10 ? pw[c] : 0.0);
        if (L[c] > top) top = L[c];
      }
      double sum = 0;
      for (int c = 0; c < k; ++c) sum += std::exp(L[c] - top);
      for (int c = 0; c < k; ++c) {
        double p = std::exp(L[c] - top) / sum, h = gain * p;
        double gm = (sh[c] / sc[c]) * std::exp((sh[c] - 1) * lnu[c]);
        if (xi <= mu[c]) gm = -gm;
        double gs = -1 / sc[c] + (sh[c] / sc[c]) * pw[c];
        double gb = 1 / sh[c] + series_digamma(1 / sh[c]) / (sh[c] * sh[c]) - pw[c] * lnu[c];
        mu[c] = std::min(std::max(mu[c] + h * gm, -20.0), 40.0);
        sc[c] = std::min(std::max(sc[c] + h * gs, 0.1), 10.0);
        sh[c] = std::min(std::max(sh[c] + h * gb, 0.1), 10.0);
        th[c] += gain * (p - w[c]);
      }
    }
  }
  return List::create(_[\"mean\"] = mu, _[\"scale\"] = sc, _[\"shape\"] = sh, _[\"logit\"] = th);
}
"
# Compiled on first use (about 10 s), before the workers fork.
twin_available <- local({
  ready <- NULL
  function() {
    if (is.null(ready)) {
      ready <<- requireNamespace("Rcpp", quietly = TRUE) &&
        tryCatch({ Rcpp::sourceCpp(code = twin_source, env = globalenv()); TRUE },
                 error = function(e) FALSE)
    }
    ready
  }
})

twin_fit <- function(x, k, k_max, sweeps) {
  m <- starting_mixture(sort(x), k, k_max)
  perms <- vapply(seq_len(sweeps), function(s) sample.int(length(x)), integer(length(x)))
  f <- twin_steps(x, m$mean, m$scale, m$shape, m$logit, matrix(perms, length(x)))
  fit <- list(mean = f$mean, scale = f$scale, shape = f$shape,
              weight = exp(f$logit) / sum(exp(f$logit)))
  fit$criterion <- criterion(x, fit)
  fit
}

mixture_cut <- function(x, fit, alpha = 0.05) {
  null <- order(fit$mean)[-length(fit$mean)]
  cut_from_null(x, function(s) Reduce(`+`, lapply(null, function(c)
    fit$weight[c] * gnormal_upper(s, fit$mean[c], fit$scale[c], fit$shape[c]))), alpha)
}

# The null-only fit: one component from the whole sample (weight 1, its mean, scale
# sd * sqrt(2), shape 2), which discovers nothing when it wins the criterion.
null_only_fit <- function(x) {
  v <- mean(x^2) - mean(x)^2
  fit <- list(mean = mean(x), scale = sqrt(v) * sqrt(2), shape = 2, weight = 1)
  fit$criterion <- criterion(x, fit)
  fit
}

# The twin's screening of a score set: fits for K = k_max down to k_min (2..3 or 1..3),
# the smallest criterion (a tie to the smaller K), and the cut at alpha on the scores
# (Inf for the null-only fit).
twin_screen <- function(x, k_min = 2, k_max = 3, sweeps = 3, alpha = 0.05) {
  fits <- list()
  for (k in k_max:max(2, k_min)) fits[[as.character(k)]] <- twin_fit(x, k, k_max, sweeps)
  if (k_min <= 1) fits[["1"]] <- null_only_fit(x)
  crit <- vapply(fits, `[[`, numeric(1), "criterion")
  best <- names(fits)[max(which(crit == min(crit)))]
  fit <- fits[[best]]
  list(k = length(fit$mean), fit = fit, criteria = crit,
       cut = if (length(fit$mean) == 1) Inf else mixture_cut(x, fit, alpha))
}


# ---- a deterministic psi-stage rule: the empirical null -------------------------------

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

# Which null a screen uses, and why an answer is empty: the theoretical null of small
# pair sets, the share of variance of a common factor, and the reasons given with an
# empty graph.

# Below this many screened pairs the graph stages take the theoretical null N(0, 1) of
# the normal scores instead of a mixture fit (bench/small_p.R; figures in
# bench/README.md).
kTheoreticalNullBelow <- 400L

# The q-value threshold the correlation stage screens at. Under the theoretical null
# every pair is taken as significant there (a threshold above every q-value), so that
# each variable conditions on its max_neighbours strongest correlations: with so few
# pairs the screen saves nothing, and a neighbourhood cut at alpha1 misses weak true
# neighbours, which leaves non-edges correlated given too small a set (bench/small_p.R:
# band data at n = 100, p = 10 to 25, false share 0.10 to 0.12 with the cut, 0.02 to
# 0.04 without).
neighbour_threshold <- function(alpha1, p, theoretical_below) {
  if (choose(p, 2) < theoretical_below) 2 else alpha1
}

# Whether the psi scores of a theoretical-null stage hold a signal at all, by the rule
# the mixture path has in its null-only fit: the Bayesian information criterion of "all
# normal scores N(0, 1)" against "a share w of them N(mu, 1), mu >= 0" (two parameters
# more, fitted by EM from fixed starts). A q-value cut at alpha alone finds an edge on
# about a share alpha of independent data sets; with the criterion first, 3 of 240 small
# independent sets had an edge against 11, and no band graph was lost
# (bench/small_p.R). Returns the two criteria (smaller is better).
signal_criteria <- function(z) {
  N <- length(z)
  null <- -2 * sum(stats::dnorm(z, log = TRUE))
  best <- Inf
  for (mu in unique(c(2, 3, 5, max(z)))) {
    w <- 0.1
    for (step in seq_len(500)) {
      a <- (1 - w) * stats::dnorm(z)
      b <- w * stats::dnorm(z, mu)
      r <- b / (a + b)
      r[!is.finite(r)] <- 0
      next_w <- mean(r)
      next_mu <- if (sum(r) > 0) max(0, sum(r * z) / sum(r)) else mu
      settled <- abs(next_w - w) < 1e-10 && abs(next_mu - mu) < 1e-10
      w <- next_w
      mu <- next_mu
      if (settled) break
    }
    fit <- -2 * sum(log((1 - w) * stats::dnorm(z) + w * stats::dnorm(z, mu)))
    if (is.finite(fit)) best <- min(best, fit)
  }
  c(null = null, signal = best + 2 * log(N))
}

# The normal scores the engine screens: the standard normal quantile whose upper tail is
# the two-sided p-value of the psi score, at the engine's floor where that p-value
# rounds to 1.
normal_scores_of_psi <- function(psi) {
  s <- -stats::qnorm(stats::pnorm(-abs(psi), log.p = TRUE) + log(2), log.p = TRUE)
  s[!is.finite(s) | s < kNormalScoreFloor] <- kNormalScoreFloor
  s
}

# The shares of variance of the leading components of standardised data z (n x p):
# block power iterations from the all-ones direction (a factor that moves every variable
# the same way, a market) and the first observations (any other direction, and they move
# with the columns), with a Rayleigh-Ritz step at the end. Each pass costs two products
# with z, formed natively on the library's threads with the sums of the reference BLAS
# (leading_products), which R's own products call; the p x p correlation matrix is never
# formed. Draws nothing.
leading_share <- function(z, components = 3L, iterations = 8L) {
  n <- nrow(z)
  p <- ncol(z)
  k <- min(components, p, n - 1L)
  if (k < 1L) return(NA_real_)
  total <- 0
  for (from in seq(1L, p, by = 4096L)) {
    block <- from:min(p, from + 4095L)
    # sum(z[, block] * z[, block]), with R's sum.
    total <- total + sum(column_products(z, block, block))
  }
  if (!(total > 0)) return(NA_real_)
  v <- qr.Q(qr(cbind(1, t(z[seq_len(k - 1L), , drop = FALSE]))))
  for (t in seq_len(iterations)) v <- qr.Q(qr(leading_products(z, v, "both")))
  w <- leading_products(z, v, "first")
  values <- eigen(crossprod(w), symmetric = TRUE, only.values = TRUE)$values
  sort(pmax(values, 0), decreasing = TRUE) / total
}

# For finite z and v, to the bit of R's products on the reference BLAS (and the same on
# every machine and thread count): "first" z %*% v, "both" crossprod(z, z %*% v),
# "second" crossprod(z, v).
leading_products <- function(z, v, what) {
  out <- native_leading_products(z, v, match(what, c("first", "both", "second")))
  if (!is.matrix(out)) stop_for_reason(reason_name(out), "the leading share of the data")
  out
}

# A common factor dominates the graph when the leading component carries at least this
# share of the variance (bench/common_factor.R; figures in bench/README.md) and stands
# well clear of what independent data give, the Marchenko-Pastur edge
# (1 + sqrt(p / n))^2 of the largest eigenvalue of their correlation matrix; the second
# condition keeps few strongly correlated variables (band data at p = 6) from counting
# as a factor.
kFactorShare <- 0.1
kFactorOverNoise <- 5

factor_dominates <- function(share, n, p) {
  if (is.null(share) || !is.finite(share[1])) return(FALSE)
  share[1] >= kFactorShare && share[1] * p >= kFactorOverNoise * (1 + sqrt(p / n))^2
}

factor_sentence <- function(share) {
  sprintf("the leading component carries %.0f%% of the variance of the standardised data: a common factor (a market, a batch, sample groups) shifts every score and can dominate the graph; remove it with remove_factors() and learn again",
          100 * share[1])
}

# The reason an empty stage gives, from its screened pairs and its fit: the factor
# first, then too few pairs for the mixture (under exact = TRUE), then the theoretical
# null's or the fit's finding of no signal.
empty_reason <- function(s, stage_run, stage, alpha) {
  name <- if (stage == "correlation") "alpha1" else "alpha2"
  scores <- if (stage == "correlation") "correlation" else "psi score"
  rows <- stage_run$rows
  head <- sprintf("No %s is significant at %s = %g", scores, name, alpha)
  if (factor_dominates(s$factor_share, nrow(s$x), ncol(s$x))) {
    return(list(reason = "common factor", text = paste0(head, ": ", factor_sentence(s$factor_share))))
  }
  fit <- stage_run$fit
  if (!is.null(fit) && identical(as.integer(fit$k), 0L)) {
    return(list(reason = "no signal",
                text = sprintf("%s: no signal found; the %d pairs are too few for a mixture fit, so they were screened against the theoretical null N(0, 1)",
                               head, rows)))
  }
  if (!is.null(rows) && rows < kTheoreticalNullBelow) {
    return(list(reason = "too few pairs",
                text = sprintf("%s: the %d pairs are too few for the mixture fit to tell signal from null (exact = FALSE screens them against the theoretical null)",
                               head, rows)))
  }
  list(reason = "no signal",
       text = if (!is.null(fit) && identical(as.integer(fit$k), 1L))
         sprintf("%s: no signal found (the null-only mixture won the criterion)", head)
       else sprintf("%s: no signal found at that level", head))
}

# An empty graph's message: class tavik_empty_graph_message, the reason in its field
# `reason` ("common factor", "too few pairs" or "no signal").
inform_empty <- function(why) {
  tavik_inform(paste0(why$text, ": the graph has no edges"), "tavik_empty_graph_message",
               data = list(reason = why$reason))
}

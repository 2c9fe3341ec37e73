# The count route: which transform of zero-rich counts gives psi_learn a graph that does
# not move with the transform's seed, and is it as true to known groups as the route it
# replaces?
#
# Data, real counts packaged by Debian, taxa (or species) in columns:
#   mouse  metagenomeSeq's mouseData: gut microbiome of 139 mouse samples, the 200 OTUs
#          present in the most samples (36 % zeros); groups: the OTUs' families.
#   twins  DirichletMultinomial's Twins: gut microbiome of 278 people, the genera present
#          in at least 10 samples (64 % zeros); no groups.
#   BCI    vegan's BCI: tree counts of 50 forest plots, the species in at least 5 plots
#          (48 % zeros); groups: the genus, the first word of the species name.
# Routes:
#   rates      counts_to_normal(scores = "rates"): normal scores of the posterior-mean
#              rates of one chain run (the former route); equal counts ranked by its noise
#   expected   counts_to_normal(): normal scores of every count's posterior expected rank
#              within its column, given the chain's mean shape (the default)
#   posterior  counts_to_normal(scores = "posterior"): posterior mean of the latent
#              normal scores over the kept sweeps, pooled over equal counts
#   every      as posterior, with every sweep after the burn-in scored (10 times the
#              ranking work) instead of every 10th
#   ranks      nonparanormal(counts), ties at their average rank; log1p  log(1 + counts)
#              (no chain, no seed: for reference)
#   jitter     nonparanormal(counts) plus normal noise of sd 0.01 (about the mean change of
#              the posterior scores from one seed to another; jitter3, jitter6: sd 1e-3,
#              1e-6): how far psi_learn's edges at the cut move with noise that size,
#              whatever the transform
# For every route, the chain seeds 1..5 (set.seed before the transform; psi_learn at its
# defaults): edges per seed, pairwise Jaccard of the edge sets (min and mean of the 10
# pairs), edges common to all seeds, and the share of edges whose two ends lie in the
# same group (edges between two members of known groups; mean over the seeds).
# Figures only; it never fails a build. TAVIK_BENCH_QUICK=1: 2 seeds, BCI only.
suppressMessages(library(tavik))
options(width = 160)
quick <- nzchar(Sys.getenv("TAVIK_BENCH_QUICK"))
seeds <- if (quick) 1:2 else 1:5

load_mouse <- function() {
  if (!requireNamespace("metagenomeSeq", quietly = TRUE)) return(NULL)
  e <- new.env()
  utils::data("mouseData", package = "metagenomeSeq", envir = e)
  x <- t(as.matrix(metagenomeSeq::MRcounts(e$mouseData)))
  family <- as.character(Biobase::fData(e$mouseData)$family)
  keep <- order(-colSums(x > 0))[1:200]
  groups <- family[keep]
  groups[groups %in% c("NA", "")] <- NA
  list(x = x[, keep], groups = groups)
}
load_twins <- function() {
  file <- system.file(package = "DirichletMultinomial", "extdata", "Twins.csv")
  if (!nzchar(file)) return(NULL)
  x <- t(as.matrix(utils::read.csv(file, row.names = 1)))
  x <- x[, colSums(x > 0) >= 10]
  list(x = x, groups = NULL)
}
load_bci <- function() {
  if (!requireNamespace("vegan", quietly = TRUE)) return(NULL)
  e <- new.env()
  utils::data("BCI", package = "vegan", envir = e)
  x <- as.matrix(e$BCI)
  x <- x[, colSums(x > 0) >= 5]
  list(x = x, groups = sub("[. ].*", "", colnames(x)))
}

# The posterior route with every sweep after the burn-in scored, through the entry that
# counts_to_normal() calls with every 10th.
every_sweep <- function(x) {
  m <- nrow(x)
  run <- tavik:::native_count_scores(matrix(as.integer(x), m), 1000L, 0.5, FALSE,
                                     qnorm(seq_len(m) / (m + 1)), 1L)
  s <- run$scores
  for (j in seq_len(ncol(x))) s[, j] <- ave(s[, j], x[, j])
  dimnames(s) <- dimnames(x)
  s
}

routes <- list(
  rates = function(x) counts_to_normal(x, scores = "rates"),
  expected = function(x) counts_to_normal(x),
  posterior = function(x) counts_to_normal(x, scores = "posterior"),
  every = every_sweep,
  ranks = function(x) nonparanormal(x),
  log1p = function(x) log1p(x),
  jitter = function(x) nonparanormal(x) + stats::rnorm(length(x), sd = 0.01),
  jitter3 = function(x) nonparanormal(x) + stats::rnorm(length(x), sd = 1e-3),
  jitter6 = function(x) nonparanormal(x) + stats::rnorm(length(x), sd = 1e-6))
seeded <- c("rates", "expected", "posterior", "every", "jitter", "jitter3", "jitter6")

edge_keys <- function(z) {
  g <- suppressMessages(psi_learn(z, progress = FALSE))
  e <- g$edges
  if (nrow(e) == 0) return(character())
  paste(pmin(e$from, e$to), pmax(e$from, e$to), sep = "\r")
}
jaccard <- function(a, b) {
  u <- length(union(a, b))
  if (u == 0) 1 else length(intersect(a, b)) / u
}
within_share <- function(keys, groups) {
  if (is.null(groups) || length(keys) == 0) return(NA_real_)
  ends <- do.call(rbind, strsplit(keys, "\r", fixed = TRUE))
  a <- groups[ends[, 1]]; b <- groups[ends[, 2]]
  known <- !is.na(a) & !is.na(b)
  if (!any(known)) NA_real_ else mean(a[known] == b[known])
}

data_sets <- if (quick) list(BCI = load_bci) else list(mouse = load_mouse, twins = load_twins, BCI = load_bci)
cat("Count route: psi_learn edge sets over transform seeds", paste(range(seeds), collapse = ".."), "\n")
cat(sprintf("%-6s %-10s %-22s %8s %8s %7s %8s %8s\n", "data", "route", "edges by seed", "J min",
            "J mean", "common", "within", "seconds"))
for (name in names(data_sets)) {
  d <- data_sets[[name]]()
  if (is.null(d)) {
    cat(sprintf("%-6s (its package is not installed: skipped)\n", name))
    next
  }
  groups <- if (is.null(d$groups)) NULL else stats::setNames(d$groups, colnames(d$x))
  cat(sprintf("%-6s %d x %d, %.0f %% zeros, largest count %d\n", name, nrow(d$x), ncol(d$x),
              100 * mean(d$x == 0), max(d$x)))
  for (route in names(routes)) {
    runs <- if (route %in% seeded) seeds else seeds[1]
    t0 <- proc.time()[["elapsed"]]
    # The chain's duration estimate is no part of this study.
    keys <- lapply(runs, function(s) {
      set.seed(s)
      edge_keys(suppressWarnings(routes[[route]](d$x)))
    })
    seconds <- (proc.time()[["elapsed"]] - t0) / length(runs)
    j <- if (length(keys) > 1) combn(length(keys), 2, function(i) jaccard(keys[[i[1]]], keys[[i[2]]])) else 1
    common <- length(Reduce(intersect, keys))
    within <- mean(vapply(keys, within_share, 0, groups = groups))
    cat(sprintf("%-6s %-10s %-22s %8.2f %8.2f %7d %8s %8.1f\n", "", route,
                paste(lengths(keys), collapse = "/"), min(j), mean(j), common,
                if (is.na(within)) "-" else sprintf("%.2f", within), seconds))
  }
}
cat("Target: Jaccard >= 0.9 over seeds for the documented route (expected), the within-group share no lower than rates'.\n")

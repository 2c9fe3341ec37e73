# Argument checks run before any native call: each failure is an R error that names
# the argument, says what is wrong and what is allowed. The native entries refuse only
# what would read or write out of bounds, with a bare reason code ("refused", which the
# R functions report as a fault, R/native.R), so every user mistake must stop here.

# The native limits: 200,000 scores per standalone screening call; node and pair
# counts are 32-bit integers.
kScreenLimit <- 200000L
kIntMax <- .Machine$integer.max

arg_error <- function(...) tavik_abort(sprintf(...), "tavik_input_error")

show_value <- function(value) {
  if (is.null(value)) return("NULL")
  if (!is.atomic(value)) return(sprintf("an object of class \"%s\"", class(value)[1]))
  if (length(value) != 1) return(sprintf("a vector of length %d", length(value)))
  if (is.character(value)) return(sprintf("the string \"%s\"", value))
  if (is.factor(value)) return(sprintf("the factor level \"%s\"", as.character(value)))
  # Enough digits that a value near a whole number does not print as one.
  if (is.double(value)) return(format(value, digits = 15))
  format(value)
}

check_flag <- function(value, name) {
  if (!is.logical(value) || length(value) != 1 || is.na(value)) {
    arg_error("`%s` must be TRUE or FALSE, not %s", name, show_value(value))
  }
  value
}

# A q-value threshold: one number strictly inside (0, 1).
check_probability <- function(value, name) {
  if (!is.numeric(value) || length(value) != 1 || !is.finite(value) ||
      value <= 0 || value >= 1) {
    arg_error("`%s` must be a single number strictly between 0 and 1, not %s",
              name, show_value(value))
  }
  as.double(value)
}

# A whole number in [lower, upper], handed to the native code as a 32-bit integer.
check_whole <- function(value, name, lower, upper = kIntMax, what = "") {
  if (!is.numeric(value) || length(value) != 1 || !is.finite(value) ||
      value != round(value) || value < lower || value > upper) {
    range <- if (upper >= kIntMax) sprintf("at least %d", lower)
             else sprintf("from %d to %d", lower, upper)
    arg_error("`%s` must be a whole number %s%s, not %s", name, range, what,
              show_value(value))
  }
  as.integer(value)
}

# The engine reports at most 20 fitted components, and every extra component adds a whole
# mixture fit with vectors of K_max entries: K_max above 20 is refused before anything is
# allocated. K_min = 1 asks for the null-only fit as the smallest candidate.
# The most mixture components whose fit the native layer reports back.
kMaxComponents <- 20L

check_components <- function(K_min, K_max) {
  K_min <- check_whole(K_min, "K_min", 1L, kMaxComponents, what = " (mixture components)")
  K_max <- check_whole(K_max, "K_max", 1L, kMaxComponents,
                       what = " (mixture components; the engine reports at most 20)")
  if (K_min > K_max) {
    arg_error("`K_min` (%d) must not exceed `K_max` (%d): the fits run from K_max down to K_min components",
              K_min, K_max)
  }
  list(K_min = K_min, K_max = K_max)
}

column_labels <- function(x, which) {
  nm <- colnames(x)[which]
  shown <- if (is.null(nm)) as.character(which)
           else ifelse(is.na(nm) | !nzchar(nm), as.character(which), sprintf("'%s'", nm))
  if (length(shown) > 5) shown <- c(head(shown, 5), "...")
  paste(shown, collapse = ", ")
}

# A numeric matrix or a data frame of numeric columns, observations in rows.
check_numeric_table <- function(x, name) {
  if (is.data.frame(x)) {
    numeric_col <- vapply(x, function(col) is.numeric(col) && is.null(dim(col)), logical(1))
    if (!all(numeric_col)) {
      arg_error("`%s` must hold numeric columns only; not numeric: %s",
                name, column_labels(x, which(!numeric_col)))
    }
    x <- as.matrix(x)
  }
  if (!is.matrix(x) || !is.numeric(x)) {
    arg_error("`%s` must be a numeric matrix or a data frame of numeric columns (observations in rows), not %s",
              name, if (is.matrix(x)) sprintf("a %s matrix", typeof(x)) else show_value(x))
  }
  x
}

# Column names that are node names: missing ones (NA or "") become "V" and the column
# number, and repeated ones are made unique by make.unique() (a second "a" is "a.1"),
# with a warning naming them, so that every node of a graph has a name of its own.
unique_column_names <- function(x, name) {
  nm <- colnames(x)
  if (is.null(nm)) return(x)
  missing <- is.na(nm) | !nzchar(nm)
  repeated <- !missing & duplicated(nm)
  if (!any(missing) && !any(repeated)) return(x)
  nm[missing] <- paste0("V", which(missing))
  fixed <- make.unique(nm)
  changed <- which(fixed != colnames(x) | missing)
  tavik_warn(sprintf("`%s` has %s: renamed %s%s",
                     name,
                     paste(c(if (any(missing)) sprintf("%d unnamed column(s)", sum(missing)),
                             if (any(repeated)) sprintf("%d repeated column name(s)", sum(repeated))),
                           collapse = " and "),
                     paste(head(sprintf("column %d to '%s'", changed, fixed[changed]), 5),
                           collapse = ", "),
                     if (length(changed) > 5) ", ..." else ""),
             "tavik_names_warning")
  colnames(x) <- fixed
  x
}

# The value checks of a numeric matrix in one native pass on the library's threads:
# the columns holding a non-finite value, as
# which(colSums(!is.finite(x)) > 0) gives them, and the columns whose every value equals
# the first row's, as which(colSums(x != rep(x[1, ], each = n)) == 0) does (none
# without rows).
column_flags <- function(x) {
  run <- native_column_flags(x)
  stop_for_reason(reason_name(run$reason), "the check of the data's values")
  run
}

check_finite_columns <- function(x, name, flags = column_flags(x)) {
  bad <- flags$nonfinite
  if (length(bad) > 0) {
    arg_error("`%s` holds missing or non-finite values (NA, NaN or Inf) in column(s) %s; remove or impute them first",
              name, column_labels(x, bad))
  }
}

# The data of the graph-learning routines: n x p, every value finite, no constant
# column (its correlations are 0/0), and n > max_neighbours + 3 so that the factor
# sqrt(n - |S| - 1) of every psi score is real. The columns come back standardised
# (centred, unit standard deviation): the psi stage adds an absolute ridge of 0.001 to
# the covariance diagonal and multiplies variances, so raw units would change the graph
# (x / 100 loses every edge, x * 1e78 overflows). Columns that are copies of one another
# are refused, near-copies named in a warning.
check_graph_data <- function(x, max_neighbours, flags = NULL) {
  x <- check_numeric_table(x, "x")
  if (is.null(flags)) check_graph_shape(x, max_neighbours)
  if (!is.double(x)) storage.mode(x) <- "double"
  z <- standardise_columns(x, units = TRUE)
  check_copies(z$z, x, z$u)
  z$z
}

# The checks of the graph data that take at most one pass over its values (its size,
# non-finite and constant columns, n > max_neighbours + 3), which run before the memory
# estimate; returns the column flags for check_graph_data.
check_graph_shape <- function(x, max_neighbours) {
  n <- nrow(x)
  p <- ncol(x)
  if (p < 3) {
    arg_error("`x` must have at least 3 variables (columns), not %d", p)
  }
  if (as.double(n) * p > kIntMax) {
    arg_error("`x` has %.0f values; at most %d are allowed", as.double(n) * p, kIntMax)
  }
  flags <- column_flags(x)
  check_finite_columns(x, "x", flags)
  if (n > 0) {
    constant <- flags$constant
    if (length(constant) > 0) {
      arg_error("`x` has constant column(s) %s: a variable without variance has no correlations; remove them",
                column_labels(x, constant))
    }
  }
  if (n <= as.double(max_neighbours) + 3) {
    arg_error("`x` has n = %d observations, but max_neighbours = %d needs n > max_neighbours + 3 = %.0f; lower max_neighbours or supply more observations",
              n, max_neighbours, as.double(max_neighbours) + 3)
  }
  invisible(flags)
}

# Centres every column and divides it by its standard deviation (divisor n - 1). The
# column is first multiplied by a power of two that brings its mean magnitude into
# [1, 2): that step is exact, so no sum of squares overflows or underflows, and a column
# and any positive multiple of it differ after it only in the rounding of the mantissa
# ratio. Beyond 2^+-1000 the factor is applied as two halves, so that neither factor
# leaves the normal range.
#
# The column sums are R's colMeans and colSums (they accumulate in long double), called
# back from the native pass (src/corz/data_passes.cpp) on its two working matrices;
# every other step is one IEEE operation per element there, on the library's threads:
# the bits are those of abs(x) * 2^-540, x * rep(2^-e, each = n), x - rep(colMeans(x),
# each = n), colSums(x * x) and x / rep(s, each = n) in turn. With units = TRUE the
# unit columns of the copy check come too, z / rep(sqrt(colSums(z * z)), each = n):
# list(z, u).
standardise_columns <- function(x, units = FALSE) {
  n <- nrow(x)
  step <- function(stage, m) {
    switch(stage,
           power_factors(colMeans(m), x),
           colMeans(m),
           sqrt(colSums(m) / (n - 1)),
           sqrt(colSums(m)))
  }
  run <- native_standardise(x, step)
  if (!is.list(run)) stop_for_reason(reason_name(run), "the standardisation of the data")
  # After the power of two the mean magnitude is in [1, 2): a standard deviation below
  # 1e-13 of it is a few hundred units in the last place, rounding noise that the
  # standardisation would blow up to a variable of its own.
  flat <- which(run$s < 1e-13)
  if (length(flat) > 0) {
    arg_error("`x` has column(s) %s whose values differ only in the last digits (standard deviation below 1e-13 of their size): they are constant up to rounding; remove them",
              column_labels(x, flat))
  }
  if (units) run[c("z", "u")] else run$z
}

# The power-of-two factors that bring the mean magnitudes of the columns into [1, 2):
# list(2^-e), or two halves applied in turn. `size` is the mean magnitude at 2^-540, so
# that no sum overflows; columns too small to show there are measured again at 2^540
# (what underflows then is far below their mean).
power_factors <- function(size, x) {
  e <- floor(log2(size)) + 540
  tiny <- which(size < 2^-480)
  if (length(tiny)) e[tiny] <- floor(log2(colMeans(abs(x[, tiny, drop = FALSE]) * 2^540))) - 540
  if (all(abs(e) < 1000)) return(list(2^-e))
  half <- trunc(e / 2)
  list(2^-half, 2^-(e - half))
}

# x op rep(v, each = nrow(x)) for a double matrix x, with the attributes R's arithmetic
# gives it, in one native pass on the library's threads (src/corz/data_passes.cpp):
# "times", "minus", "divide" (v one value per column), "abs_times" (abs(x) * v, v one
# value), "square" (x * x, v unused).
kColumnOps <- c(abs_times = 0L, times = 1L, minus = 2L, divide = 3L, square = 4L)

column_arith <- function(x, v, op) {
  out <- native_column_arith(x, as.double(v), kColumnOps[[op]])
  if (!is.matrix(out)) stop_for_reason(reason_name(out), "the standardisation of the data")
  out
}

# Copies: two columns with correlation +-1 to ten digits (one column is an affine map of
# the other, up to rounding) give an infinite correlation score, which the screening
# mixture cannot place. Near-copies, |r| > 0.999, give scores so large that they take
# the top component alone and distort the screening of every other pair.
kCopyTolerance <- 1e-10
kNearCopy <- 0.999

check_copies <- function(z, x, u = NULL) {
  pairs <- near_copy_pairs(z, kNearCopy, u = u)
  if (nrow(pairs) == 0) return(invisible())
  copy <- 1 - abs(pairs$r) < kCopyTolerance
  show <- function(rows, copies) {
    label <- function(k) vapply(k, function(j) column_labels(x, j), "")
    text <- sprintf("%s and %s (r = %s)", label(pairs$i[rows]), label(pairs$j[rows]),
                    if (copies) sprintf("%+.0f", sign(pairs$r[rows]))
                    else formatC(pairs$r[rows], digits = 7, format = "g"))
    if (length(rows) > 5) text <- c(head(text, 5), sprintf("and %d more", length(rows) - 5))
    paste(text, collapse = "; ")
  }
  if (any(copy)) {
    arg_error("`x` has columns that are copies of one another, up to a linear change of units (correlation +-1): %s. A copy gives an infinite correlation score that the screening cannot fit; keep one column of each pair",
              show(which(copy), TRUE))
  }
  tavik_warn(sprintf("`x` has near-copies, columns with |correlation| > %g: %s. Their scores dominate the screening of all other pairs; consider keeping one column of each pair",
                     kNearCopy, show(seq_len(nrow(pairs)), FALSE)), "tavik_data_warning")
  invisible()
}

# All pairs i < j of columns with |cor| > threshold, as a data frame (i, j, r) ordered by
# i then j. z holds centred columns of equal norm. With unit columns a and b,
# ||a - s b||^2 = 2 - 2 s r for s = +-1, so |r| > threshold means one of the two
# distances is below delta = sqrt(2 (1 - threshold)).
#
# While p^2 n is below 1e8, every correlation is computed (crossprod, p^2 n / 2
# multiply-adds, a tenth of a second). Beyond, the native block screen
# (grid_candidates; why it cannot miss a pair heads src/corz/copy_screen.cpp) finds
# candidates in time linear in n p, and every candidate's correlation is then computed
# here in full, with the same sums as before. Unrelated columns rarely are candidates
# (at n = 300, p = 20,000 about 16,000 pairs of 2e8, in 0.5 s on one thread:
# bench/input_checks_cost.R); when many are (many tied values), the screen gives way to
# the full computation. Nothing is drawn, and the candidates are the same for every
# thread count.
near_copy_pairs <- function(z, threshold, screen = NULL, u = NULL) {
  n <- nrow(z)
  p <- ncol(z)
  none <- data.frame(i = integer(), j = integer(), r = numeric())
  if (p < 2 || n < 2) return(none)
  # The unit columns z / rep(sqrt(colSums(z * z)), each = n), to the bit, unless given.
  if (is.null(u)) {
    u <- column_arith(z, 0, "square")
    u <- column_arith(z, sqrt(colSums(u)), "divide")
  }
  m <- min(12L, n)
  if (is.null(screen)) screen <- as.double(p)^2 * n > 1e8
  if (screen) {
    candidates <- grid_candidates(u, threshold, m)
    if (!is.null(candidates)) {
      r <- pair_correlations(u, candidates$i, candidates$j)
      keep <- abs(r) > threshold
      return(data.frame(i = candidates$i[keep], j = candidates$j[keep], r = r[keep]))
    }
  }
  out <- list()
  block <- max(1L, as.integer(2e6 %/% p))
  for (first in seq(1L, p, by = block)) {
    cols <- first:min(p, first + block - 1L)
    g <- crossprod(u[, cols, drop = FALSE], u)
    hit <- which(abs(g) > threshold, arr.ind = TRUE)
    hit <- hit[cols[hit[, 1]] < hit[, 2], , drop = FALSE]
    if (nrow(hit)) out[[length(out) + 1]] <- data.frame(i = cols[hit[, 1]], j = hit[, 2], r = g[hit])
  }
  if (!length(out)) return(none)
  pairs <- do.call(rbind, out)
  pairs <- pairs[order(pairs$i, pairs$j), , drop = FALSE]
  rownames(pairs) <- NULL
  pairs
}

# Candidate pairs (i < j) of the block screen (src/corz/copy_screen.cpp), or NULL when
# they grow past max(1e6, 50 p), where computing every correlation is cheaper; the
# candidates are the same for every thread count.
grid_candidates <- function(u, threshold, m) {
  p <- ncol(u)
  run <- native_copy_screen(u, as.double(threshold), as.integer(m))
  stop_for_reason(reason_name(run$reason), "the near-copy check")
  if (run$count < 0) return(NULL)
  found <- run$code[seq_len(run$count)]
  list(i = as.integer(found %/% p) + 1L, j = as.integer(found %% p) + 1L)
}

# The candidates' correlations, colSums(u[, i] * u[, j]) in chunks of columns.
pair_correlations <- function(u, i, j) {
  r <- numeric(length(i))
  if (!length(i)) return(r)
  chunk <- max(1L, as.integer(2e6 %/% nrow(u)))
  for (first in seq(1L, length(i), by = chunk)) {
    k <- first:min(length(i), first + chunk - 1L)
    r[k] <- colSums(column_products(u, i[k], j[k]))
  }
  r
}

# u[, i] * u[, j] for a double matrix u (no attributes), the bits of R's arithmetic
# without the two copies its indexing makes, in one native pass on the library's threads
# (src/corz/data_passes.cpp). The sums stay R's (long double).
column_products <- function(u, i, j) {
  out <- native_column_products(u, as.integer(i), as.integer(j))
  if (!is.matrix(out)) stop_for_reason(reason_name(out), "the check of the data's values")
  out
}

# Count data: whole numbers from 0 to the largest 32-bit integer, at least one row
# and one column. Given the run's (checked) `sweeps`, a long chain is announced before
# it starts, naming what makes it long.
check_counts <- function(counts, sweeps = NULL) {
  counts <- check_numeric_table(counts, "counts")
  if (nrow(counts) < 1 || ncol(counts) < 1) {
    arg_error("`counts` must have at least one row and one column, not %d x %d",
              nrow(counts), ncol(counts))
  }
  check_finite_columns(counts, "counts")
  if (any(counts < 0)) {
    arg_error("`counts` must hold non-negative counts; negative values in column(s) %s",
              column_labels(counts, which(colSums(counts < 0) > 0)))
  }
  if (any(counts != round(counts))) {
    arg_error("`counts` must hold whole numbers; fractional values in column(s) %s",
              column_labels(counts, which(colSums(counts != round(counts)) > 0)))
  }
  if (any(counts > kIntMax)) {
    arg_error("`counts` must not exceed %d (32-bit integers)", kIntMax)
  }
  if (!is.null(sweeps)) warn_long_chain(counts, sweeps)
  counts
}

# The count chain's arguments: the counts, sweeps (draws are kept every 10th sweep), the
# proposal's standard deviation and the verbose flag.
check_chain_settings <- function(counts, sweeps, proposal_sd, verbose) {
  x <- check_counts(counts)
  sweeps <- check_whole(sweeps, "sweeps", 10L, kIntMax - 500L,
                        what = " (draws are collected every 10th sweep)")
  if (!is.numeric(proposal_sd) || length(proposal_sd) != 1 || !is.finite(proposal_sd) ||
      proposal_sd <= 0) {
    arg_error("`proposal_sd` must be a single positive number, not %s", show_value(proposal_sd))
  }
  list(counts = x, sweeps = sweeps, verbose = check_flag(verbose, "verbose"))
}

# Seconds per sweep of the count chain: every column's Metropolis step on its shape,
# every element's gamma draw, and that draw's rejection trials, about sqrt(count) of
# them. Fitted by bench/continuize_duration.R on the project's machine, where the
# estimate came within a factor of 2 of the measured time of every case (other machines
# differ by a small factor).
kChainSecondsColumn <- 3.5e-7
kChainSecondsElement <- 7.4e-8
kChainSecondsRoot <- 7.0e-8
kDefaultChainSweeps <- 1000
kLongRunSeconds <- 30

# The expected seconds of a chain of sweeps + 500 sweeps, in its two parts: the size of
# the matrix (columns and elements) and the size of the counts.
chain_seconds <- function(counts, sweeps) {
  per_sweep <- c(size = kChainSecondsColumn * ncol(counts) + kChainSecondsElement * length(counts),
                 counts = kChainSecondsRoot * sum(sqrt(counts)))
  (sweeps + 500) * per_sweep
}

# A warning (shown at once) when the chain is expected to pass kLongRunSeconds, naming
# its cause: sweeps beyond the default when the default would be quick, else the larger
# part of the cost, large counts or the size of the matrix.
warn_long_chain <- function(counts, sweeps) {
  parts <- chain_seconds(counts, sweeps)
  seconds <- sum(parts)
  if (seconds <= kLongRunSeconds) return(invisible(FALSE))
  at_default <- sum(chain_seconds(counts, kDefaultChainSweeps))
  about <- sprintf("about %s", format_duration(seconds))
  text <- if (sweeps > kDefaultChainSweeps && at_default <= kLongRunSeconds) {
    sprintf("continuize() with sweeps = %d will take %s (%d sweeps take about %s): the number of sweeps makes the run long; lower `sweeps`, or press Ctrl-C to stop the run",
            as.integer(sweeps), about, kDefaultChainSweeps, format_duration(at_default))
  } else if (parts[["counts"]] >= parts[["size"]]) {
    sprintf("continuize() will take %s: `counts` holds large counts (up to %s), and a gamma draw takes time growing with the square root of the count. Large counts are nearly continuous already (a log or square-root transform may serve); otherwise lower `sweeps` (now %d), or press Ctrl-C to stop the run",
            about, format(max(counts), big.mark = ",", scientific = FALSE), as.integer(sweeps))
  } else {
    sprintf("continuize() will take %s: the size of `counts` (%d x %d, %s values) makes the run long; lower `sweeps` (now %d), continuize fewer variables, or press Ctrl-C to stop the run",
            about, nrow(counts), ncol(counts), format(length(counts), big.mark = ","),
            as.integer(sweeps))
  }
  # Shown before the run rather than after it.
  tavik_warn(text, "tavik_duration_warning", data = list(seconds = seconds), immediate = TRUE)
  invisible(TRUE)
}

format_duration <- function(seconds) {
  if (seconds < 120) return(sprintf("%.0f seconds", seconds))
  if (seconds < 7200) return(sprintf("%.0f minutes", seconds / 60))
  if (seconds < 172800) return(sprintf("%.1f hours", seconds / 3600))
  sprintf("%.0f days", seconds / 86400)
}

# Scores for the standalone screening: 3 to 200,000 finite numbers, not all equal
# (the mixture fit starts from slices of the sorted scores and needs their spread), on
# the scale that the mixture can fit. Its components keep means in [-20, 40], scales in
# [0.1, 10] and shapes in [0.1, 10], the scale of z-statistics: scores spread far wider
# or far narrower are screened as all signal or all null, and one score far beyond the
# rest takes a component for itself, or overflows every density (|x|^shape), so that no
# mixture is selected at all.
kSpreadRange <- c(0.05, 20)
kOutlierSpreads <- 50

check_scores <- function(scores, limit = kScreenLimit) {
  if (!is.numeric(scores) || sum(dim(scores) > 1) > 1) {
    arg_error("`scores` must be a numeric vector, not %s", show_value(scores))
  }
  scores <- as.double(scores)
  if (length(scores) < 3 || length(scores) > limit) {
    if (limit >= kIntMax) {
      arg_error("`scores` must hold at least 3 scores, not %d", length(scores))
    }
    arg_error("`scores` must hold from 3 to %d scores (the native limit), not %d",
              limit, length(scores))
  }
  bad <- which(!is.finite(scores))
  if (length(bad) > 0) {
    arg_error("`scores` holds missing or non-finite values (NA, NaN or Inf) at position(s) %s",
              paste(head(bad, 5), collapse = ", "))
  }
  if (all(scores == scores[1])) {
    arg_error("`scores` are all equal: there is nothing to screen")
  }
  centre <- stats::median(scores)
  # The median absolute deviation, scaled to the standard deviation of normal scores.
  spread <- 1.4826 * stats::median(abs(scores - centre))
  advice <- "put the scores on the scale of z-statistics first, for example (scores - median(scores)) / mad(scores), or qnorm(p, lower.tail = FALSE) for p-values"
  if (spread == 0) {
    arg_error("`scores`: more than half of them equal %s, so the mixture fit has no spread to start from (its starting slices of the sorted scores would have variance 0); screen scores that vary",
              format(centre))
  }
  if (spread < kSpreadRange[1] || spread > kSpreadRange[2]) {
    arg_error("`scores` have a spread (median absolute deviation) of %s, outside the %g to %g that the mixture can fit: its components have means from -20 to 40 and scales from 0.1 to 10. Unchanged, such scores are screened as all signal or all null; %s",
              format(spread, digits = 3), kSpreadRange[1], kSpreadRange[2], advice)
  }
  distance <- abs(scores - centre) / spread
  far <- which(distance > kOutlierSpreads)
  if (length(far) > 0) {
    worst <- far[which.max(distance[far])]
    arg_error("`scores` has %d score(s) more than %d spreads (median absolute deviation %s) from the median %s, the farthest %s at position %d: the mixture cannot fit a score that far out (it takes a component for itself, or overflows every density) and the screening of all the others fails with it. Remove such scores, or cap them at values that are significant anyway (for example pmin(pmax(scores, %s), %s))",
              length(far), kOutlierSpreads, format(spread, digits = 3), format(centre, digits = 3),
              format(scores[worst], digits = 4), worst,
              format(centre - 30 * spread, digits = 3), format(centre + 30 * spread, digits = 3))
  }
  scores
}

# A directory for copies of the result files, checked before any work: an existing file
# of that name, or a directory the process cannot write into, would otherwise show only
# after the whole run. Writability is tried with a probe file, since access() answers
# for permission bits only (root passes it even on a read-only mount or in /proc).
check_output_dir <- function(output_dir) {
  if (is.null(output_dir)) return(NULL)
  if (!is.character(output_dir) || length(output_dir) != 1 || is.na(output_dir) ||
      !nzchar(output_dir)) {
    arg_error("`output_dir` must be NULL or the name of one directory, not %s",
              show_value(output_dir))
  }
  if (file.exists(output_dir) && !dir.exists(output_dir)) {
    arg_error("`output_dir` '%s' is an existing file, not a directory: give a directory name, or remove the file",
              output_dir)
  }
  if (!dir.exists(output_dir)) {
    if (!dir.create(output_dir, recursive = TRUE, showWarnings = FALSE)) {
      arg_error("`output_dir` '%s' does not exist and cannot be created (check that its parent directory exists and is writable)",
                output_dir)
    }
  } else {
    probe <- tempfile("tavik-probe-", tmpdir = output_dir)
    if (!suppressWarnings(file.create(probe, showWarnings = FALSE))) {
      arg_error("`output_dir` '%s' is not writable: the result files cannot be copied there; give a writable directory",
                output_dir)
    }
    unlink(probe)
  }
  normalizePath(output_dir, mustWork = TRUE)
}

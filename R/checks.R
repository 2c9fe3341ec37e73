# Argument checks run before any native call: each failure is an R error that names
# the argument, says what is wrong and what is allowed. The native routines test
# nothing themselves, and an out-of-range setting there reads or writes out of bounds.

# The native limits: 200,000 scores per standalone screening call; node and pair
# counts are 32-bit integers.
kScreenLimit <- 200000L
kIntMax <- .Machine$integer.max

arg_error <- function(...) stop(sprintf(...), call. = FALSE)

show_value <- function(value) {
  if (is.null(value)) return("NULL")
  if (!is.atomic(value)) return(sprintf("an object of class \"%s\"", class(value)[1]))
  if (length(value) != 1) return(sprintf("a vector of length %d", length(value)))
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

check_components <- function(K_min, K_max) {
  K_min <- check_whole(K_min, "K_min", 2L, what = " (mixture components)")
  K_max <- check_whole(K_max, "K_max", 2L, what = " (mixture components)")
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

check_finite_columns <- function(x, name) {
  bad <- which(colSums(!is.finite(x)) > 0)
  if (length(bad) > 0) {
    arg_error("`%s` holds missing or non-finite values (NA, NaN or Inf) in column(s) %s; remove or impute them first",
              name, column_labels(x, bad))
  }
}

# The data of the graph-learning routines: n x p, every value finite, no constant
# column (its correlations are 0/0), and n > max_neighbours + 3 so that the factor
# sqrt(n - |S| - 1) of every psi score is real.
check_graph_data <- function(x, max_neighbours) {
  x <- check_numeric_table(x, "x")
  n <- nrow(x)
  p <- ncol(x)
  if (p < 3) {
    arg_error("`x` must have at least 3 variables (columns), not %d", p)
  }
  if (p > 65536) {
    arg_error("`x` has %d variables; at most 65536 are allowed (the pair count p(p - 1)/2 is a 32-bit integer)", p)
  }
  if (as.double(n) * p > kIntMax) {
    arg_error("`x` has %.0f values; at most %d are allowed", as.double(n) * p, kIntMax)
  }
  check_finite_columns(x, "x")
  if (n > 0) {
    constant <- which(apply(x, 2, function(col) all(col == col[1])))
    if (length(constant) > 0) {
      arg_error("`x` has constant column(s) %s: a variable without variance has no correlations; remove them",
                column_labels(x, constant))
    }
  }
  if (n <= max_neighbours + 3) {
    arg_error("`x` has n = %d observations, but max_neighbours = %d needs n > max_neighbours + 3 = %d; lower max_neighbours or supply more observations",
              n, max_neighbours, max_neighbours + 3)
  }
  storage.mode(x) <- "double"
  x
}

# Count data: whole numbers from 0 to the largest 32-bit integer, at least one row
# and one column.
check_counts <- function(counts) {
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
  counts
}

# Scores for the standalone screening: 3 to 200,000 finite numbers, not all equal
# (the mixture fit starts from slices of the sorted scores and needs their spread).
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
  scores
}

check_output_dir <- function(output_dir) {
  if (is.null(output_dir)) return(NULL)
  if (!is.character(output_dir) || length(output_dir) != 1 || is.na(output_dir) ||
      !nzchar(output_dir)) {
    arg_error("`output_dir` must be NULL or the name of one directory, not %s",
              show_value(output_dir))
  }
  if (!dir.exists(output_dir) && !dir.create(output_dir, recursive = TRUE, showWarnings = FALSE)) {
    arg_error("`output_dir` '%s' does not exist and cannot be created", output_dir)
  }
  normalizePath(output_dir, mustWork = TRUE)
}

# The R expressions that the native data passes replaced, as the reference that
# test-data-passes.R checks them against and that bench/input_checks_cost.R times.

# (Unnamed: the column names that which() carries over never reached a message.)
former_flags <- function(x) {
  n <- nrow(x)
  list(nonfinite = unname(which(colSums(!is.finite(x)) > 0)),
       constant = if (n > 0) unname(which(colSums(x != rep(x[1, ], each = n)) == 0)) else integer())
}

former_standardise <- function(x) {
  n <- nrow(x)
  size <- colMeans(abs(x) * 2^-540)
  e <- floor(log2(size)) + 540
  tiny <- which(size < 2^-480)
  if (length(tiny)) e[tiny] <- floor(log2(colMeans(abs(x[, tiny, drop = FALSE]) * 2^540))) - 540
  if (all(abs(e) < 1000)) {
    x <- x * rep(2^-e, each = n)
  } else {
    half <- trunc(e / 2)
    x <- x * rep(2^-half, each = n)
    x <- x * rep(2^-(e - half), each = n)
  }
  x <- x - rep(colMeans(x), each = n)
  s <- sqrt(colSums(x * x) / (n - 1))
  x / rep(s, each = n)
}

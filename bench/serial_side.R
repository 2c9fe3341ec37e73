# The R side of a large psi_learn() call before its native stages, step by step: the
# value checks, the standardisation, the near-copy check, the leading share and the data
# key, on band data (n = 300, p = 20,000; 5000 with TAVIK_BENCH_QUICK=1), each the
# median of 3 runs. The leading share's products and the data key are also formed the
# way R's own products form them (the reference BLAS, one thread), with identical()
# between the two (R names the rows of its product; the native one has no names, which
# the QR that follows drops anyway). Threads: TAVIK_BENCH_THREADS, else every core.
library(tavik)
quick <- nzchar(Sys.getenv("TAVIK_BENCH_QUICK"))
p <- if (quick) 5000 else 20000
threads <- as.integer(Sys.getenv("TAVIK_BENCH_THREADS",
                                 .Call("tavik_available_cores_call", PACKAGE = "tavik")))
ns <- asNamespace("tavik")
ns$set_threads(threads)
set.seed(1)
x <- simulate_band(300, p)$x
median_time <- function(f) stats::median(replicate(3, system.time(f())[["elapsed"]]))
z <- ns$standardise_columns(x, units = TRUE)
v <- qr.Q(qr(cbind(1, t(z$z[1:2, , drop = FALSE]))))
steps <- c(
  value_checks = median_time(function() ns$check_graph_shape(x, 10L)),
  standardise = median_time(function() ns$standardise_columns(x, units = TRUE)),
  near_copies = median_time(function() ns$check_copies(z$z, x, z$u)),
  leading_share = median_time(function() ns$leading_share(z$z)),
  data_key = median_time(function() ns$data_key(z$z)))
cat(sprintf("The R side before the native stages: n = 300, p = %d, %d threads\n", p, threads))
print(round(steps, 3))
cat(sprintf("  in all %.3f s\n", sum(steps)))
# The leading share with R's products (reference BLAS, one thread), as it was formed
# before, against the native products in the same run.
share_with_r <- function(z, k = 3L) {
  total <- 0
  for (from in seq(1L, ncol(z), by = 4096L)) {
    block <- z[, from:min(ncol(z), from + 4095L), drop = FALSE]
    total <- total + sum(block * block)
  }
  v <- qr.Q(qr(cbind(1, t(z[seq_len(k - 1L), , drop = FALSE]))))
  for (t in 1:8) v <- qr.Q(qr(crossprod(z, z %*% v)))
  w <- z %*% v
  sort(pmax(eigen(crossprod(w), symmetric = TRUE, only.values = TRUE)$values, 0),
       decreasing = TRUE) / total
}
former <- median_time(function() share_with_r(z$z))
cat(sprintf("  leading share: %.3f s against %.3f s with R's products (ratio %.2f), identical %s\n",
            steps[["leading_share"]], former, steps[["leading_share"]] / former,
            identical(ns$leading_share(z$z), share_with_r(z$z))))
# One power iteration's two products (the leading share takes 9), and the data key.
native <- median_time(function() ns$leading_products(z$z, v, "both"))
blas <- median_time(function() crossprod(z$z, z$z %*% v))
same <- identical(ns$leading_products(z$z, v, "both"), unname(crossprod(z$z, z$z %*% v)))
cat(sprintf("  products of one iteration: native %.4f s, R's %.4f s (ratio %.2f), identical %s\n",
            native, blas, native / blas, same))
w <- cos(seq_len(nrow(x)))
key_r <- median_time(function() drop(crossprod(w, z$z)))
cat(sprintf("  data key: native %.4f s, R's %.4f s, identical %s\n", steps[["data_key"]], key_r,
            identical(ns$data_key(z$z), drop(crossprod(w, z$z)))))

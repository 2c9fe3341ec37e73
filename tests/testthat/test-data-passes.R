# The native passes over the data (value checks, the standardisation's element-wise
# steps, the pair numbering) give exactly what the R expressions they replaced gave:
# the same columns in the same order, the same messages, the same bits.

# The first error of the former checks of non-finite values and constant columns.
former_message <- function(x) {
  x <- tavik:::check_numeric_table(x, "x")
  bad <- which(colSums(!is.finite(x)) > 0)
  if (length(bad)) {
    return(sprintf("`x` holds missing or non-finite values (NA, NaN or Inf) in column(s) %s; remove or impute them first",
                   tavik:::column_labels(x, bad)))
  }
  n <- nrow(x)
  constant <- if (n > 0) which(colSums(x != rep(x[1, ], each = n)) == 0)
  if (length(constant)) {
    return(sprintf("`x` has constant column(s) %s: a variable without variance has no correlations; remove them",
                   tavik:::column_labels(x, constant)))
  }
  NA_character_
}

value_fixtures <- function() {
  set.seed(41)
  x <- matrix(rnorm(30 * 12), 30, 12, dimnames = list(NULL, sprintf("v%02d", 1:12)))
  put <- function(x, cells) {
    for (cell in cells) x[cell[[1]], cell[[2]]] <- cell[[3]]
    x
  }
  xi <- matrix(sample(-5:5, 30 * 8, replace = TRUE), 30, 8)
  list(
    clean = x,
    na = put(x, list(list(4, 9, NA), list(1, 2, NA))),
    nan = put(x, list(list(30, 3, NaN))),
    inf = put(x, list(list(7, 12, Inf), list(8, 1, -Inf))),
    every_kind = put(x, list(list(1, 5, NA), list(2, 6, NaN), list(3, 7, Inf), list(4, 8, -Inf),
                             list(5, 1, NA), list(6, 11, Inf), list(30, 10, NaN))),
    constant = put(x, list(list(1:30, 4, 2.5), list(1:30, 10, -1e300))),
    first_row_but_one = put(put(x, list(list(1:30, 6, 3))), list(list(17, 6, 3 + 1e-15))),
    last_row_differs = put(put(x, list(list(1:30, 2, 0))), list(list(30, 2, 5e-324))),
    signed_zero = put(put(x, list(list(1:30, 3, 0))), list(list(c(2, 9), 3, -0))),
    six_constant = put(x, lapply(c(1, 3, 5, 7, 9, 11), function(j) list(1:30, j, j))),
    one_row = x[1, , drop = FALSE],
    no_rows = x[0, , drop = FALSE],
    integer = xi,
    integer_na = {
      xi[5, 3] <- NA_integer_
      xi
    },
    integer_constant = {
      xi[, 7] <- 4L
      xi[, 2] <- c(1L, rep(0L, 29))
      xi
    })
}

test_that("the native value checks find the columns the former R checks found, for any thread count", {
  for (name in names(fixtures <- value_fixtures())) {
    x <- fixtures[[name]]
    want <- former_flags(x)
    for (threads in c(1L, 3L, 8L)) {
      got <- with_threads(threads, tavik:::column_flags(x))
      expect_identical(got$nonfinite, want$nonfinite, info = name)
      expect_identical(got$constant, want$constant, info = name)
    }
  }
  # Wide enough for several chunks of columns, and a long column for one chunk alone.
  set.seed(42)
  wide <- matrix(rnorm(40 * 5000), 40)
  wide[cbind(sample(40, 30, replace = TRUE), sample(5000, 30))] <- c(NA, NaN, Inf, -Inf, 1)
  wide[, c(17, 2000, 4999)] <- 1
  long <- matrix(c(rep(1, 2e5), rnorm(2e5), rep(c(0, NA), 1e5)), ncol = 3)
  for (x in list(wide, long)) {
    expect_identical(with_threads(5L, tavik:::column_flags(x))[c("nonfinite", "constant")],
                     former_flags(x))
  }
})

test_that("psi_learn refuses non-finite values and constant columns with the former messages", {
  for (name in names(fixtures <- value_fixtures())) {
    x <- fixtures[[name]]
    want <- former_message(x)
    if (is.na(want)) next
    expect_error(psi_learn(x, threads = 2), want, fixed = TRUE, info = name)
    expect_error(psi_scores(as.data.frame(x), threads = 2),
                 former_message(as.data.frame(x)), fixed = TRUE, info = name)
  }
  # A data frame of integer and double columns, with a non-finite value and a constant.
  set.seed(43)
  frame <- data.frame(a = rnorm(20), b = 1:20, c = rep(3L, 20), d = rnorm(20))
  expect_error(psi_learn(frame), former_message(frame), fixed = TRUE)
  frame$a[4] <- -Inf
  expect_error(psi_learn(frame), former_message(frame), fixed = TRUE)
  expect_match(former_message(frame), "column(s) 'a'", fixed = TRUE)
})

test_that("the standardised columns are identical to the former R computation on awkward data", {
  set.seed(44)
  n <- 57
  x <- matrix(rnorm(n * 14), n, dimnames = list(NULL, paste0("c", 1:14)))
  x[, 1] <- x[, 1] * 1e300                       # huge
  x[, 2] <- -abs(x[, 2]) * 1e-310                # subnormal, all negative
  x[, 3] <- x[, 3] * 1e-200
  x[, 4] <- 1e300 + x[, 4] * 1e290               # huge mean, small spread
  x[, 5] <- -x[, 5]^2 * 1e150                    # negative
  x[, 6] <- c(1e308, rep(1e-300, n - 1))         # magnitudes 1e608 apart in one column
  x[, 7] <- c(5e-324, rep(0, n - 2), 1e-320)     # the smallest subnormals
  x[, 8] <- -1e-300 * (1:n)
  x[, 9] <- 2^1023 * sign(x[, 9])                # the factor in two halves
  x[, 10] <- x[, 10] + 1e6                       # centring cancels most digits
  cases <- list(awkward = x,
                awkward_unnamed = unname(x),
                scaled = scale(matrix(rnorm(300 * 40), 300)),   # carries attributes of its own
                plain = matrix(rnorm(300 * 700), 300),
                short = matrix(rnorm(4 * 9) * 10^(-4:4), 4, byrow = TRUE))
  for (name in names(cases)) {
    z <- former_standardise(cases[[name]])
    for (threads in c(1L, 4L)) {
      expect_identical(with_threads(threads, tavik:::standardise_columns(cases[[name]])), z,
                       info = name)
      # With the unit columns of the copy check.
      both <- with_threads(threads, tavik:::standardise_columns(cases[[name]], units = TRUE))
      expect_identical(both$z, z, info = name)
      expect_identical(both$u, z / rep(sqrt(colSums(z * z)), each = nrow(z)), info = name)
    }
  }
  # Integer data arrive as doubles, as before.
  xi <- matrix(sample(-1000:1000, 50 * 6), 50)
  expect_identical(with_threads(2L, tavik:::check_graph_data(xi, 5L)), former_standardise(xi * 1))
  # The unit columns of the copy check, and the element-wise steps one by one.
  z <- former_standardise(x)
  expect_identical(with_threads(3L, tavik:::column_arith(z, 0, "square")), z * z)
  s <- sqrt(colSums(z * z))
  expect_identical(with_threads(3L, tavik:::column_arith(z, s, "divide")), z / rep(s, each = n))
  expect_identical(tavik:::column_arith(x, 2^-(1:14), "times"), x * rep(2^-(1:14), each = n))
  expect_identical(tavik:::column_arith(x, colMeans(x), "minus"), x - rep(colMeans(x), each = n))
  expect_identical(tavik:::column_arith(x, 2^-540, "abs_times"), abs(x) * 2^-540)
})

test_that("the native pair numbering equals the former R vectors", {
  former <- function(p) {
    counts <- (p - 1):1
    list(i = rep.int(seq_len(p - 1), counts), j = sequence(counts, from = 2:p))
  }
  # Chunks of 65536 pairs: p = 363 ends a chunk inside a row, 1500 spans many.
  for (p in c(2L, 3L, 10L, 363L, 1500L)) {
    for (threads in c(1L, 4L)) {
      expect_identical(with_threads(threads, tavik:::pair_index(p)), former(p), info = p)
    }
  }
})

test_that("the heap reservation of a graph call ignores a block that cannot be had", {
  # Past the largest count the entry takes, and past what any machine can allocate: the
  # call's own allocations decide, nothing is signalled here.
  expect_silent(tavik:::reserve_heap(2^62))
  expect_silent(tavik:::reserve_heap(NA_real_))
  expect_null(tavik:::reserve_heap(80 * 2^20))
  # A petabyte: R's allocation itself fails (the sanitizer runtime aborts on such a
  # request instead of failing it).
  skip_if(nzchar(Sys.getenv("TAVIK_SANITIZED")), "the sanitizer runtime aborts on huge allocations")
  expect_silent(tavik:::reserve_heap(1e15))
})

test_that("the native products of the leading share and the data key are the sums in index order", {
  # The order in which the reference BLAS forms z %*% v and crossprod(z, w): every entry
  # a sum from 0 over the inner index in turn, each term one product.
  twin_first <- function(z, v) {
    w <- matrix(0, nrow(z), ncol(v))
    for (l in seq_len(ncol(z))) w <- w + outer(z[, l], v[l, ])
    w
  }
  twin_second <- function(z, w) {
    out <- matrix(0, ncol(z), ncol(w))
    for (l in seq_len(nrow(z))) out <- out + outer(z[l, ], w[l, ])
    out
  }
  set.seed(45)
  # Rows split by the thread count; 256 columns a chunk of the second product, four
  # columns at a time and the rest one by one; up to three columns of v a group.
  cases <- list(list(n = 37, p = 599, k = 5), list(n = 300, p = 1030, k = 3),
                list(n = 4, p = 3, k = 1), list(n = 9, p = 6, k = 2), list(n = 530, p = 9, k = 4))
  for (case in cases) {
    z <- matrix(rnorm(case$n * case$p), case$n) * 10^sample(-3:3, case$p, replace = TRUE)
    v <- matrix(rnorm(case$p * case$k), case$p)
    v[sample(length(v), 3)] <- 0
    w <- twin_first(z, v)
    both <- twin_second(z, w)
    info <- paste(unlist(case), collapse = " x ")
    for (threads in c(1L, 3L, 8L)) {
      expect_identical(with_threads(threads, tavik:::leading_products(z, v, "first")), w, info = info)
      expect_identical(with_threads(threads, tavik:::leading_products(z, v, "both")), both, info = info)
      expect_identical(with_threads(threads, tavik:::leading_products(z, w, "second")), both, info = info)
    }
  }
  # The data key keeps the names crossprod gives it.
  z <- matrix(rnorm(20 * 7), 20, dimnames = list(NULL, letters[1:7]))
  key <- with_threads(2L, tavik:::data_key(z))
  expect_identical(key, stats::setNames(drop(twin_second(z, matrix(cos(1:20)))), letters[1:7]))
  expect_null(names(tavik:::data_key(unname(z))))
})

test_that("the native column products are those of R's arithmetic on the indexed columns", {
  set.seed(46)
  x <- matrix(rnorm(50 * 40) * 10^sample(-300:300, 2000, replace = TRUE), 50,
              dimnames = list(NULL, paste0("v", 1:40)))
  i <- c(sample(40, 30, replace = TRUE), 1L, 40L)
  j <- c(sample(40, 30, replace = TRUE), 40L, 40L)
  for (threads in c(1L, 4L)) {
    expect_identical(with_threads(threads, tavik:::column_products(x, i, j)),
                     unname(x[, i] * x[, j]))
  }
  expect_identical(dim(tavik:::column_products(x, integer(), integer())), c(50L, 0L))
})

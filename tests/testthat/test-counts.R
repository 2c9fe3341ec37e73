# Counts to a graph: counts_to_normal()'s latent scores from the count chain keep the
# graph across chain seeds, psi_learn_counts() is the same route in one call, raw counts given to
# psi_learn() get a message pointing to it, and allR's file is untouched by all this.

# Zero-rich Poisson counts (about 45 % zeros) of 150 observations whose log rates are
# latent normal values, correlated 0.85 within each of 10 pairs of taxa: the true graph is
# those 10 edges.
zero_rich_counts <- function() {
  set.seed(21)
  n <- 150
  p <- 20
  shared <- matrix(stats::rnorm(n * p / 2), n)[, rep(seq_len(p / 2), each = 2)]
  latent <- 0.85 * shared + sqrt(1 - 0.85^2) * matrix(stats::rnorm(n * p), n)
  counts <- matrix(stats::rpois(n * p, exp(-0.3 + latent)), n,
                   dimnames = list(NULL, sprintf("taxon%02d", seq_len(p))))
  list(counts = counts, pair = rep(seq_len(p / 2), each = 2))
}

edge_keys <- function(graph) paste(graph$edges$from, graph$edges$to)

test_that("the chain's scores give equal counts one value and keep the graph across chain seeds", {
  d <- zero_rich_counts()
  expect_gt(mean(d$counts == 0), 0.4)
  for (route in c("expected", "posterior")) {
    z <- lapply(1:3, function(seed) {
      set.seed(seed)
      counts_to_normal(d$counts, sweeps = 100, scores = route)
    })
    for (s in z) {
      expect_identical(dimnames(s), dimnames(d$counts))
      values_per_count <- vapply(seq_len(ncol(s)), function(j)
        max(tapply(s[, j], d$counts[, j], function(v) length(unique(v)))), 0)
      expect_true(all(values_per_count == 1), label = route)
    }
    # Seeds move the scores by the chain's noise only (the rates' normal scores below
    # move by about 0.4 on average); the edge sets agree.
    expect_lt(mean(abs(z[[1]] - z[[2]])), 0.05)
    graphs <- lapply(z, psi_learn, progress = FALSE)
    keys <- lapply(graphs, edge_keys)
    expect_gt(length(keys[[1]]), 6)
    for (k in keys[-1]) {
      expect_gte(length(intersect(keys[[1]], k)) / length(union(keys[[1]], k)), 0.9,
                 label = route)
    }
    within_pair <- d$pair[graphs[[1]]$edges$i] == d$pair[graphs[[1]]$edges$j]
    expect_gte(sum(within_pair), 8)
  }

  # Expected ranks: increasing in the count within a column, and the zeros (a rate of
  # shape near 0 lies below that of any count of 1 or more) at about nonparanormal()'s
  # mid-rank of their tie.
  set.seed(4)
  z <- counts_to_normal(d$counts, sweeps = 100)
  for (j in seq_len(ncol(z))) {
    by_count <- tapply(z[, j], d$counts[, j], unique)
    expect_true(all(diff(by_count) > 0))
  }
  zeros <- d$counts == 0
  expect_lt(max(abs(z[zeros] - nonparanormal(d$counts)[zeros])), 0.05)

  # The former route is still there: one chain run's rates, equal counts ranked by its
  # noise, so the zeros of a column are spread over many values.
  rates <- lapply(1:2, function(seed) {
    set.seed(seed)
    counts_to_normal(d$counts, sweeps = 100, scores = "rates")
  })
  zeros <- rates[[1]][d$counts[, 1] == 0, 1]
  expect_gt(length(unique(zeros)), length(zeros) / 2)
  expect_gt(mean(abs(rates[[1]] - rates[[2]])), 0.2)
})

test_that("psi_learn_counts is counts_to_normal then psi_learn, in one call", {
  d <- zero_rich_counts()
  set.seed(5)
  one_call <- psi_learn_counts(d$counts, sweeps = 100, progress = FALSE)
  set.seed(5)
  two_calls <- psi_learn(counts_to_normal(d$counts, sweeps = 100), progress = FALSE)
  expect_s3_class(one_call, "tavik_graph")
  expect_identical(edge_keys(one_call), edge_keys(two_calls))
  expect_identical(as.character(one_call$call[[1]]), "psi_learn_counts")
  expect_error(counts_to_normal(d$counts, scores = "draws"), class = "tavik_input_error")
  expect_error(counts_to_normal(-d$counts), class = "tavik_input_error")
})

test_that("raw counts given to psi_learn get a message that points to the count route", {
  d <- zero_rich_counts()
  classes <- function(code) {
    seen <- character()
    withCallingHandlers(code, message = function(m) {
      seen <<- c(seen, class(m))
      invokeRestart("muffleMessage")
    })
    seen
  }
  seen <- classes(psi_learn(d$counts, progress = FALSE))
  expect_true(all(c("tavik_counts_message", "tavik_message") %in% seen))
  expect_match(tryCatch(psi_learn(d$counts, progress = FALSE),
                        tavik_counts_message = conditionMessage), "psi_learn_counts")
  # Scores, real-valued data and data with a negative value pass in silence.
  set.seed(2)
  z <- counts_to_normal(d$counts, sweeps = 100)
  negative <- d$counts
  negative[1, 1] <- -1
  for (x in list(z, band_data(n = 100, p = 20)$x, negative)) {
    expect_false("tavik_counts_message" %in% classes(try(psi_learn(x, progress = FALSE),
                                                         silent = TRUE)))
  }
})

test_that("allR's file is bit for bit the one it wrote before the posterior scores came", {
  # A fresh process, so that the library's prior rate starts where a session starts it.
  script <- tempfile(fileext = ".R")
  dir <- tempfile("allR-")
  dir.create(dir)
  on.exit(unlink(c(script, dir), recursive = TRUE))
  writeLines(c(
    "library(tavik)",
    "set.seed(3)",
    "counts <- matrix(rpois(120, rep(c(0.3, 2, 9), each = 40)), 40, 3)",
    sprintf("setwd(%s)", deparse(dir)),
    "invisible(.C('allR', as.integer(counts), 40L, 3L, 200L, 0.5, PACKAGE = 'tavik'))",
    "cat(unname(tools::md5sum('continuzed.dat')))"), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  hash <- system2(rscript, c("--vanilla", shQuote(script)), stdout = TRUE,
                  env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  expect_identical(hash, "7cbfebefbfc41afc18b6b84231940b91")
})

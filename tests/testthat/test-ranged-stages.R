# The ranged stages (scores formed range by range from the data, held or recomputed in
# every pass) against the in-memory stages, bit for bit: edges, q-values, psi scores,
# fits and R's random stream, for 1, 2, 3 and 8 threads and splits of the pair list into
# ranges of 1 to 100 rows (the option tavik.pair_rows), on band data and on sign data
# whose scores tie in long runs.

storage_run <- function(x, storage, threads = 1, rows = NULL, fn = psi_learn, args = list(),
                        opts = list()) {
  old <- options(c(list(tavik.pair_storage = storage, tavik.pair_rows = rows), opts))
  on.exit(options(old))
  set.seed(9)
  out <- suppressMessages(do.call(fn, c(list(x, threads = threads, progress = FALSE, sweeps = 2),
                                        args)))
  list(result = if (inherits(out, "tavik_graph")) unclass(out)[c("edges", "psi", "fits", "outcome")]
                else out,
       seed = .Random.seed)
}

test_that("held and recomputed pair scores give the in-memory bits for any thread count and split into ranges", {
  band <- band_data(50, 460, 5)$x  # 105570 pairs: subsampled in two strata
  signs <- sign_data(60, 460, 3, flips = 12)
  small <- band_data(100, 40, 6)$x  # every pair screened
  cases <- list(
    list(x = "band", storage = "hold", threads = 1),
    list(x = "band", storage = "hold", threads = 3, rows = 7),
    list(x = "band", storage = "recompute", threads = 2, rows = 50),
    list(x = "band", storage = "recompute", threads = 8, rows = 3, args = list(exact = TRUE)),
    list(x = "band", storage = "hold", threads = 8, rows = 100, keep_psi = FALSE),
    list(x = "band", storage = "recompute", threads = 2, rows = 9, fn = psi_scores),
    list(x = "signs", storage = "hold", threads = 2, rows = 13, args = list(max_neighbours = 4)),
    list(x = "signs", storage = "recompute", threads = 8, rows = 5,
         args = list(max_neighbours = 4), keep_psi = FALSE),
    list(x = "small", storage = "recompute", threads = 3, rows = 2),
    # The normal scores by the chain under the defaults (the test option), as under exact.
    list(x = "band", storage = "hold", threads = 3, rows = 11,
         opts = list(tavik.normal_form = "chain")))
  references <- list()
  for (case in cases) {
    fn <- if (is.null(case$fn)) psi_learn else case$fn
    args <- if (is.null(case$args)) list() else case$args
    opts <- if (is.null(case$opts)) list() else case$opts
    key <- paste(case$x, deparse(args), identical(fn, psi_scores), deparse(opts))
    x <- get(case$x)
    if (is.null(references[[key]])) {
      references[[key]] <- storage_run(x, "memory", fn = fn, args = args, opts = opts)
    }
    want <- references[[key]]
    if (isFALSE(case$keep_psi)) {
      args$keep_psi <- FALSE
      want$result["psi"] <- list(NULL)
    }
    got <- storage_run(x, case$storage, case$threads, case$rows, fn, args, opts)
    label <- sprintf("%s, %s, %d threads, %s rows, %s %s", case$x, case$storage, case$threads,
                     if (is.null(case$rows)) "chosen" else case$rows, deparse(args), deparse(opts))
    expect_identical(got, want, label = label)
    if (identical(fn, psi_learn)) expect_gt(nrow(got$result$edges), 0, label = label)
  }
})

test_that("the cuts taken from the pairs a selection pass keeps, or from a pass of their own when the cut lies below them, give the in-memory bits", {
  # A selection budget of 2 MB makes the selection take several passes, whose later ones
  # keep the pairs above a bound; the pairs kept decide which path each cut takes:
  # 65536 (the default's floor) holds every cut's pairs and the fdr minimum's keys, 10
  # puts both cuts below the bound (the pairs come from a pass of their own, the minimum
  # still from the values kept), 3000 holds the edges but leaves the minimum a pass.
  x <- band_data(50, 460, 5)$x
  want <- storage_run(x, "memory")
  cases <- list(
    list(storage = "hold", threads = 1, tail = NULL),
    list(storage = "recompute", threads = 3, tail = NULL, rows = 7),
    list(storage = "hold", threads = 8, tail = 10, rows = 50),
    list(storage = "recompute", threads = 2, tail = 10),
    list(storage = "hold", threads = 3, tail = 3000, rows = 9),
    list(storage = "recompute", threads = 8, tail = 3000, rows = 100))
  for (case in cases) {
    got <- storage_run(x, case$storage, case$threads, case$rows,
                       opts = list(tavik.selection_keys = 131072, tavik.tail_pairs = case$tail))
    label <- sprintf("%s, %d threads, %s rows, %s pairs kept", case$storage, case$threads,
                     if (is.null(case$rows)) "chosen" else case$rows,
                     if (is.null(case$tail)) "default" else case$tail)
    expect_identical(got, want, label = label)
  }
  # Many tied scores across the bound.
  signs <- sign_data(60, 460, 3, flips = 12)
  args <- list(max_neighbours = 4)
  want <- storage_run(signs, "memory", args = args)
  for (tail in list(NULL, 10, 3000)) {
    got <- storage_run(signs, "recompute", 3, 11, args = args,
                       opts = list(tavik.selection_keys = 131072, tavik.tail_pairs = tail))
    expect_identical(got, want, label = sprintf("signs, %s pairs kept", deparse(tail)))
  }
})

test_that("the ranged stages return the correlation stage's neighbourhood lists, bounded by max_neighbours", {
  x <- band_data(60, 200, 8)$x
  s <- tavik:::graph_settings(x, 0.05, 3, 3, 1, 2, TRUE, "psi_learn")
  set.seed(4)
  run <- tavik:::native_ranged_graph(s$x, as.integer(c(3, 3, 1, 2, s$theoretical_below)),
                                     as.double(c(s$neighbour_alpha, 0.05)),
                                     c(FALSE, FALSE, FALSE, TRUE, TRUE), "hold", FALSE)
  expect_identical(tavik:::reason_name(run$reason), "done")
  expect_null(run$psi_scores)
  expect_length(run$list_count, 200)
  expect_true(all(run$list_count <= 3))
  expect_identical(sum(run$list_count), length(run$list_node))
  expect_true(all(run$list_node >= 1 & run$list_node <= 200))
  # Band data: a variable's strongest correlations are with its band neighbours.
  owner <- rep(seq_len(200), run$list_count)
  expect_gt(mean(abs(owner - run$list_node) <= 2), 0.75)
})

test_that("a subsample larger than 100,000 pairs and the neighbourhood lists match the in-memory call", {
  # 244650 pairs: strata of three at 100,000 rows (81550 drawn), of two at 150,000 (122325).
  x <- band_data(80, 700, 3)$x
  s <- tavik:::graph_settings(x, 0.05, NULL, 3, 1, 2, TRUE, "psi_learn")
  reals <- as.double(c(s$neighbour_alpha, 0.05))
  flags <- c(FALSE, FALSE, FALSE, TRUE, TRUE)
  fields <- c("reason", "correlation", "psi", "psi_scores", "edge_i", "edge_j", "edge_q",
              "list_count", "list_node")
  for (rows in c(100000L, 150000L)) {
    ints <- as.integer(c(s$max_neighbours, 3, 1, 2, s$theoretical_below, rows))
    run <- function(call) {
      set.seed(3)
      tavik:::clear_spares()
      list(out = call()[fields], seed = .Random.seed)
    }
    memory <- run(function() tavik:::native_graph(s$x, ints, reals, flags))
    ranged <- run(function() tavik:::native_ranged_graph(s$x, ints, reals, flags, "recompute", TRUE))
    expect_identical(ranged, memory, label = sprintf("%d rows", rows))
    expect_gt(length(memory$out$edge_i), 0)
  }
})

test_that("exact = TRUE has the chain's normal scores whatever the test option asks of the defaults", {
  x <- band_data(50, 460, 5)$x
  for (storage in c("memory", "recompute")) {
    want <- storage_run(x, storage, 2, args = list(exact = TRUE))
    for (form in c("direct", "chain")) {
      got <- storage_run(x, storage, 2, args = list(exact = TRUE),
                         opts = list(tavik.normal_form = form))
      expect_identical(got, want, label = paste(storage, form))
    }
  }
})

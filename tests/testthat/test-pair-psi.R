# pair_psi(): any pair's psi score formed again from the data and the graph's
# neighbourhood lists, the default of keep_psi from the memory estimate, and the graph's
# adjacency formed when it is read.

test_that("pair_psi gives the kept psi scores to the bit, under both tie rules", {
  sim <- band_data(n = 80, p = 30, seed = 5)
  # Values on a coarse grid tie many correlation and psi scores, so that the lists'
  # bounds and order rest on the tie rules.
  tied <- round(sim$x * 2) / 2
  colnames(tied) <- NULL
  pairs <- tavik:::pair_index(30)
  cases <- list(list(x = sim$x, exact = FALSE), list(x = sim$x, exact = TRUE),
                list(x = tied, exact = FALSE), list(x = tied, exact = TRUE))
  for (case in cases) {
    info <- sprintf("exact = %s, %s data", case$exact, if (is.null(colnames(case$x))) "tied" else "band")
    set.seed(2)
    kept <- psi_learn(case$x, exact = case$exact, keep_psi = TRUE, sweeps = 3, progress = FALSE)
    set.seed(2)
    lean <- psi_learn(case$x, exact = case$exact, keep_psi = FALSE, sweeps = 3, progress = FALSE)
    expect_identical(kept$outcome, "edges", info = info)
    expect_null(lean$psi)
    expect_identical(lean$lists, kept$lists, info = info)
    pick <- c(1, 2, 29, 30, 200, 435, 17, 388)
    want <- kept$psi[pick]
    expect_identical(pair_psi(lean, case$x, pairs$i[pick], pairs$j[pick]), want, info = info)
    # Either node first; every pair at once; the edges' own scores.
    expect_identical(pair_psi(kept, case$x, pairs$j[pick], pairs$i[pick]), want, info = info)
    expect_identical(pair_psi(lean, case$x, pairs$i, pairs$j), kept$psi, info = info)
    expect_identical(pair_psi(lean, case$x, lean$edges$i, lean$edges$j), lean$edges$psi, info = info)
  }
  # Node names, and the data in other units (the same standardised values).
  set.seed(2)
  graph <- psi_learn(sim$x, keep_psi = TRUE, sweeps = 3, progress = FALSE)
  expect_identical(pair_psi(graph, sim$x * 4, c("V1", "V7"), c("V2", "V30")),
                   graph$psi[c(1, 6 * 30 - 21 + 23)])
  expect_identical(pair_psi(graph, sim$x, integer(), integer()), numeric())
})

test_that("pair_psi refuses bad pairs and other data", {
  sim <- band_data(n = 60, p = 12)
  set.seed(1)
  graph <- psi_learn(sim$x, progress = FALSE)
  bad_pairs <- list(
    list(i = 1, j = 1, pattern = "two different nodes"),
    list(i = 0, j = 2, pattern = "node numbers"),
    list(i = 13, j = 2, pattern = "node numbers"),
    list(i = 1.5, j = 2, pattern = "node numbers"),
    list(i = NA, j = 2, pattern = "node numbers"),
    list(i = "nope", j = "V2", pattern = "does not have"),
    list(i = 1:2, j = 3, pattern = "as many nodes"))
  for (case in bad_pairs) {
    expect_error(pair_psi(graph, sim$x, case$i, case$j), case$pattern, class = "tavik_input_error",
                 info = case$pattern)
  }
  other <- sim$x
  other[1, 1] <- other[1, 1] + 0.5
  renamed <- sim$x
  colnames(renamed)[3] <- "W"
  for (x in list(sim$x[, -1], sim$x[-1, ], other, renamed)) {
    expect_error(pair_psi(graph, x, 1, 2), "not the data", class = "tavik_data_mismatch_error")
  }
  expect_error(pair_psi(list(), sim$x, 1, 2), "tavik_graph", class = "tavik_input_error")
})

test_that("keep_psi keeps every psi score by default only where they fit comfortably", {
  sim <- band_data(n = 60, p = 20)
  # The default storage's estimate without the psi scores, on the call's one thread.
  need <- with_threads(1L, tavik:::ranged_memory(60, 20, 10, "hold", FALSE))
  psi_bytes <- 8 * choose(20, 2)
  learn <- function(limit, ...) {
    withr_limit <- options(tavik.memory_limit = limit)
    on.exit(options(withr_limit))
    set.seed(4)
    psi_learn(sim$x, progress = FALSE, threads = 1, ...)
  }
  roomy <- learn(need + 5 * psi_bytes)
  tight <- learn(need + 2 * psi_bytes)
  expect_length(roomy$psi, choose(20, 2))
  expect_null(tight$psi)
  expect_identical(tight$edges, roomy$edges)
  expect_identical(pair_psi(tight, sim$x, 1:19, 2:20), roomy$psi[cumsum(c(1, 19:2))])
  # Files need every score; asked for, they are kept whatever the room.
  expect_length(learn(need + 2 * psi_bytes, keep_psi = TRUE)$psi, choose(20, 2))
  dir <- tempfile("psi-files-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  expect_length(learn(need + 2 * psi_bytes, output_dir = dir)$psi, choose(20, 2))
  # Above 1 GiB of scores (p = 20,000 here) they are not kept however much room is left.
  withr_limit <- options(tavik.memory_limit = 2^50)
  on.exit(options(withr_limit), add = TRUE)
  expect_false(tavik:::psi_fit_comfortably(300, 20000, 10))
  expect_true(tavik:::psi_fit_comfortably(300, 16000, 10))
})

test_that("a graph's adjacency is formed when read, and psi_learn does not load Matrix", {
  sim <- band_data(n = 60, p = 12)
  set.seed(1)
  graph <- psi_learn(sim$x, progress = FALSE)
  a <- graph$adjacency
  expect_s4_class(a, "dsCMatrix")
  expect_identical(graph[["adjacency"]], a)
  expect_identical(as.matrix(a) == 1, as.matrix(graph) == 1L)
  # A graph that holds its own adjacency gives that one.
  held <- graph
  held$adjacency <- "kept"
  expect_identical(held$adjacency, "kept")
  out <- run_script(c("set.seed(1); x <- matrix(rnorm(60 * 12), 60, 12); x[, 2] <- x[, 1] + x[, 2]",
                      "g <- psi_learn(x, progress = FALSE)",
                      "cat('loaded:', 'Matrix' %in% loadedNamespaces(), '\\n')",
                      "a <- g$adjacency",
                      "cat('loaded:', 'Matrix' %in% loadedNamespaces(), '\\n')"))
  expect_identical(grep("^loaded", out, value = TRUE), c("loaded: FALSE ", "loaded: TRUE "))
})

# psi_learn() and psi_scores(): the graph object, its agreement with the .C entries, the
# no-cut outcomes, set.seed, and the methods on graphs with and without edges and names.

test_that("psi_learn finds the strong band of AR(2) data as a sparse graph object", {
  sim <- band_data(n = 200, p = 12)
  set.seed(31)
  # exact = TRUE: the 66 pairs are screened by the mixture fit, as the .C entries do.
  graph <- expect_no_files_written(psi_learn(sim$x, K_min = 2, empirical_null = FALSE, sweeps = 3,
                                             exact = TRUE, progress = FALSE))
  expect_s3_class(graph, "tavik_graph")
  expect_valid_graph(graph)
  expect_identical(c(graph$n, graph$p), c(200L, 12L))
  expect_identical(graph$outcome, "edges")
  expect_identical(dimnames(graph$adjacency), dimnames(sim$truth))
  expect_identical(graph$nodes, colnames(sim$x))
  expect_identical(graph$edges$from, colnames(sim$x)[graph$edges$i])
  expect_identical(graph$edges$to, colnames(sim$x)[graph$edges$j])
  expect_identical(graph$settings, list(alpha1 = 0.05, alpha2 = 0.05, max_neighbours = 10L,
                                        K_max = 3L, K_min = 2L, sweeps = 3L,
                                        empirical_null = FALSE, exact = TRUE))
  # Partial correlations of -0.5 give psi scores near 0.55 * sqrt(195) = 7.7: every
  # first-band edge is found, and at most a few pairs outside the truth.
  dense <- as.matrix(graph)
  expect_true(all(dense[cbind(1:11, 2:12)] == 1L))
  expect_lte(sum(dense == 1L & sim$truth == 0L) / sum(dense), 0.2)
  # Every edge is significant at alpha2.
  expect_true(all(graph$edges$qvalue < 0.05))
  # Both fits: components, their weights summing to 1, one signal component.
  for (fit in graph$fits) {
    expect_named(fit, c("component", "weight", "mean", "scale", "shape", "null"))
    expect_equal(sum(fit$weight), 1, tolerance = 1e-12)
    expect_identical(sum(!fit$null), 1L)
    expect_identical(which(!fit$null), which.max(fit$mean))
    expect_equal(attr(fit, "null_share"), sum(fit$weight[fit$null]), tolerance = 1e-12)
    expect_identical(attr(fit, "rows"), 66L)
  }
})

test_that("a data frame gives the graph of the same matrix, and set.seed reproduces it", {
  sim <- band_data(n = 80, p = 10, seed = 12)
  set.seed(32)
  a <- psi_learn(sim$x, K_min = 2, empirical_null = FALSE, sweeps = 2)
  # A continuize call with an odd number of normal deviates leaves the library a spare
  # one; the R functions empty it, so the seed alone decides the whole graph.
  invisible(continuize(matrix(1:3, 3, 1), sweeps = 11))
  set.seed(32)
  b <- psi_learn(as.data.frame(sim$x), K_min = 2, empirical_null = FALSE, sweeps = 2)
  expect_identical(a$psi, b$psi)
  expect_identical(a$fits, b$fits)
  expect_identical(a$edges, b$edges)
  expect_identical(a$settings, b$settings)
})

test_that("psi_scores computes the psi scores of psi_learn's first stage", {
  sim <- band_data(n = 80, p = 10, seed = 13)
  set.seed(33)
  graph <- psi_learn(sim$x, max_neighbours = 4, K_min = 2, empirical_null = FALSE, sweeps = 2)
  set.seed(33)
  psi <- expect_no_files_written(psi_scores(sim$x, max_neighbours = 4, K_min = 2, empirical_null = FALSE, sweeps = 2))
  expect_identical(psi$psi, graph$psi)
  expect_identical(psi$i, rep(1:9, 9:1))
  expect_identical(psi$from, colnames(sim$x)[psi$i])
  expect_identical(attr(psi, "settings")$max_neighbours, 4L)
  expect_identical(attr(psi, "fit"), graph$fits$correlation)
})

test_that("thresholds without a cut give an empty graph or an error that says what to change", {
  # The mixture path (exact = TRUE): with as few pairs the default takes the theoretical
  # null, where no threshold is refused (test-null-choice.R).
  set.seed(34)
  noise <- matrix(rnorm(50 * 8), 50, 8)
  set.seed(1)
  expect_message(empty <- psi_learn(noise, alpha1 = 1e-6, K_min = 2, empirical_null = FALSE, sweeps = 2, exact = TRUE),
                 "No correlation is significant at alpha1 = 1e-06: .*the graph has no edges",
                 class = "tavik_empty_graph_message")
  expect_valid_graph(empty)
  expect_identical(empty$outcome, "no significant correlation")
  expect_identical(nrow(empty$edges), 0L)
  expect_true(all(is.na(empty$psi)))
  expect_null(empty$fits$psi)
  set.seed(1)
  expect_error(psi_scores(noise, alpha1 = 1e-6, K_min = 2, empirical_null = FALSE, sweeps = 2, exact = TRUE), "choose a larger alpha1")

  set.seed(1)
  expect_message(no_psi <- psi_learn(noise, alpha1 = 0.01, alpha2 = 1e-6, K_min = 2, empirical_null = FALSE, sweeps = 2, exact = TRUE),
                 "No psi score is significant at alpha2 = 1e-06: .*the graph has no edges",
                 class = "tavik_empty_graph_message")
  expect_valid_graph(no_psi)
  expect_identical(no_psi$outcome, "no significant psi score")
  expect_identical(nrow(no_psi$edges), 0L)
  expect_true(all(is.finite(no_psi$psi)))

  sim <- band_data(n = 200, p = 12)
  set.seed(1)
  expect_error(psi_learn(sim$x, alpha1 = 0.9, K_min = 2, empirical_null = FALSE, sweeps = 2, exact = TRUE),
               "nearly every pair of the correlation stage is significant.*choose a smaller alpha1")
  set.seed(1)
  expect_error(psi_learn(sim$x, alpha2 = 0.9, K_min = 2, empirical_null = FALSE, sweeps = 2, exact = TRUE),
               "nearly every pair of the psi stage is significant.*choose a smaller alpha2")
  set.seed(1)
  expect_error(psi_scores(sim$x, alpha1 = 0.9, K_min = 2, empirical_null = FALSE, sweeps = 2, exact = TRUE), "choose a smaller alpha1")
})

test_that("the default sweeps: 50000 fit steps and at least 5 under the central null, 15 under the mixture's null or exact = TRUE", {
  # (scores or variables, empirical_null, exact, sweeps); the graph stages screen
  # choose(p, 2) pairs, fdr_screen at most 100000 scores (a subsample beyond 200000).
  cases <- data.frame(size = c(1000, 20000, 20000, 20000, 250000, 250000),
                      empirical_null = c(TRUE, TRUE, FALSE, TRUE, TRUE, FALSE),
                      exact = c(FALSE, FALSE, FALSE, TRUE, FALSE, FALSE),
                      sweeps = c(50L, 5L, 15L, 15L, 5L, 15L))
  set.seed(8)
  for (k in seq_len(nrow(cases))) {
    screened <- fdr_screen(rnorm(cases$size[k]), K_max = if (cases$exact[k]) 2 else 1,
                           K_min = if (cases$exact[k]) 2 else 1,
                           empirical_null = cases$empirical_null[k], exact = cases$exact[k])
    expect_identical(attr(screened, "settings")$sweeps, cases$sweeps[k], label = paste("N =", cases$size[k]))
  }
  graph_cases <- data.frame(p = c(20, 300, 300, 300), empirical_null = c(TRUE, TRUE, FALSE, TRUE),
                            exact = c(FALSE, FALSE, FALSE, TRUE), sweeps = c(264L, 5L, 15L, 15L))
  for (k in seq_len(nrow(graph_cases))) {
    x <- matrix(rnorm(20 * graph_cases$p[k]), 20)
    graph <- suppressMessages(psi_learn(x, K_max = 1, empirical_null = graph_cases$empirical_null[k],
                                        exact = graph_cases$exact[k]))
    expect_identical(graph$settings$sweeps, graph_cases$sweeps[k], label = paste("p =", graph_cases$p[k]))
  }
  # The subsample: 100000 pairs up to p = 20000 and under exact = TRUE, 5 p beyond.
  rows <- tavik:::default_subsample_rows
  expect_identical(c(rows(1000, FALSE), rows(20000, FALSE), rows(30000, FALSE), rows(1e5, FALSE),
                     rows(1e5, TRUE)), c(100000L, 100000L, 150000L, 500000L, 100000L))
})

test_that("verbose shows the native console lines, and only then", {
  sim <- band_data(n = 60, p = 8, seed = 14)
  expect_silent(psi_learn(sim$x, K_min = 2, empirical_null = FALSE, sweeps = 1, progress = FALSE))
  expect_output(psi_learn(sim$x, K_min = 2, empirical_null = FALSE, sweeps = 1, verbose = TRUE), "working subdata size=28", fixed = TRUE)
  expect_silent(fdr_screen(rnorm(100), K_min = 2, sweeps = 1, progress = FALSE))
})

test_that("the methods work from the edges on a graph with names and on edgeless graphs", {
  sim <- band_data(n = 200, p = 12)
  set.seed(35)
  named <- psi_learn(sim$x, K_min = 2, empirical_null = FALSE, sweeps = 2)
  unnamed_x <- unname(sim$x)
  set.seed(35)
  unnamed <- psi_learn(unnamed_x, K_min = 2, empirical_null = FALSE, sweeps = 2)
  set.seed(34)
  noise <- matrix(rnorm(50 * 8), 50, 8, dimnames = list(NULL, letters[1:8]))
  set.seed(1)
  edgeless <- suppressMessages(psi_learn(noise, alpha1 = 0.01, alpha2 = 1e-6, K_min = 2, empirical_null = FALSE, sweeps = 2))
  set.seed(1)
  nothing <- suppressMessages(psi_learn(unname(noise), alpha1 = 1e-6, K_min = 2, empirical_null = FALSE, sweeps = 2))
  png(tempfile(fileext = ".png"))
  on.exit(dev.off())
  for (graph in list(named, unnamed, edgeless, nothing)) {
    edges <- nrow(graph$edges)
    expect_output(print(graph), sprintf("%d nodes, %d observations, %d edges", graph$p,
                                        graph$n, edges), fixed = TRUE)
    s <- summary(graph)
    expect_identical(s$edges, edges)
    expect_identical(unname(s$degree), as.integer(unname(rowSums(as.matrix(graph)))))
    expect_identical(names(s$degree), if (is.null(graph$nodes)) as.character(1:graph$p) else graph$nodes)
    expect_true(all(diff(abs(s$edge_list$psi)) <= 0))
    expect_output(print(s), "Degrees")
    dense <- as.matrix(graph)
    expect_identical(dimnames(dense), if (is.null(graph$nodes)) NULL else list(graph$nodes, graph$nodes))
    m <- psi_matrix(graph)
    expect_true(isSymmetric(unname(m)))
    expect_true(all(is.na(diag(m))))
    expect_identical(m[cbind(graph$edges$i, graph$edges$j)], graph$edges$psi)
    expect_identical(m[lower.tri(m)], graph$psi)
    for (isolated in c(TRUE, FALSE)) {
      expect_identical(plot(graph, isolated = isolated), graph)
      expect_identical(plot(graph, isolated = isolated, col = rainbow(graph$p)), graph)
    }
    expect_identical(plot(graph, layout = "spring"), graph)
    expect_identical(plot(graph, layout = matrix(runif(2 * graph$p), graph$p)), graph)
  }
  expect_output(print(summary(named)), "Strongest edges")
  expect_identical(named$psi, unnamed$psi)
  expect_error(plot(named, layout = matrix(0, 3, 2)), "12 rows")

  skip_if_not_installed("igraph")
  for (graph in list(named, edgeless, nothing)) {
    g <- as_igraph(graph)
    expect_identical(igraph::vcount(g), graph$p)
    expect_identical(igraph::vertex_attr(g, "name"),
                     if (is.null(graph$nodes)) as.character(1:graph$p) else graph$nodes)
    expect_identical(unname(igraph::as_adjacency_matrix(g, sparse = FALSE)),
                     unname(as.matrix(graph)) * 1)
    expect_equal(igraph::ecount(g), nrow(graph$edges))
    if (nrow(graph$edges) > 0) {
      expect_identical(igraph::edge_attr(g, "psi"), graph$edges$psi)
      expect_identical(igraph::edge_attr(g, "qvalue"), graph$edges$qvalue)
    }
  }
})

test_that("a per-node parameter follows its nodes when isolated nodes are left out", {
  shown <- c(TRUE, FALSE, TRUE, FALSE, TRUE)
  style <- tavik:::node_style(shown, list(pch = 21, col = "grey20"),
                              list(col = c("a", "b", "c", "d", "e"), cex = 2))
  expect_identical(style$col, c("a", "c", "e"))
  expect_identical(style$pch, 21)
  expect_identical(style$cex, 2)
})

test_that("a large graph plots with a spring layout and leaves isolated nodes out", {
  set.seed(36)
  sim <- simulate_band(150, 120)
  graph <- psi_learn(sim$x, K_min = 2, empirical_null = FALSE, sweeps = 1)
  png(tempfile(fileext = ".png"))
  on.exit(dev.off())
  expect_identical(plot(graph), graph)
  layout <- tavik:::force_layout(5, c(1, 2, 3), c(2, 3, 4))
  expect_equal(dim(layout), c(5L, 2L))
  expect_true(all(is.finite(layout)))
  # Linked nodes end up closer than the unlinked one is to its nearest node.
  d <- as.matrix(dist(layout))
  expect_lt(d[1, 2], min(d[5, -5]))
})

test_that("the object holds at most 12 bytes per pair", {
  set.seed(37)
  sim <- simulate_band(100, 300)
  graph <- psi_learn(sim$x, K_min = 2, empirical_null = FALSE, sweeps = 1)
  per_pair <- as.numeric(utils::object.size(graph)) / pair_count(300)
  expect_lte(per_pair, 12)
})

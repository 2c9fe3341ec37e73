# psi_learn() and psi_scores() end to end: the object, its agreement with the native
# result files, the no-cut outcomes, set.seed and the untouched working directory.

test_that("psi_learn finds the strong band of AR(2) data and matches its result files", {
  sim <- band_data(n = 200, p = 12)
  out <- tempfile("graph-files-")
  set.seed(31)
  graph <- expect_working_directory_untouched(psi_learn(sim$x, sweeps = 3, output_dir = out))
  expect_s3_class(graph, "tavik_graph")
  expect_valid_graph(graph)
  expect_identical(c(graph$n, graph$p), c(200L, 12L))
  expect_identical(graph$outcome, "edges")
  expect_identical(dimnames(graph$adjacency), dimnames(sim$truth))
  expect_identical(graph$scores$i, rep(1:11, 11:1))
  expect_identical(graph$scores$j, unlist(lapply(2:12, function(j) j:12)))
  expect_identical(graph$scores$from, colnames(sim$x)[graph$scores$i])
  expect_identical(graph$settings, list(alpha1 = 0.05, alpha2 = 0.05, max_neighbours = 10L,
                                        K_max = 3L, K_min = 2L, sweeps = 3L))

  # Partial correlations of -0.5 give psi scores near 0.55 * sqrt(195) = 7.7: every
  # first-band edge is found, and at most a few pairs outside the truth.
  first_band <- cbind(1:11, 2:12)
  expect_true(all(graph$adjacency[first_band] == 1L))
  false_edges <- sum(graph$adjacency == 1L & sim$truth == 0L) / 2
  expect_lte(false_edges / (sum(graph$adjacency) / 2), 0.2)

  ini <- read.table(file.path(out, "sim0.pcor.est.ini"))
  expect_identical(ini[[1]], graph$scores$i)
  expect_identical(ini[[2]], graph$scores$j)
  expect_identical(ini[[3]], graph$scores$psi)
  mat <- as.matrix(read.table(file.path(out, "sim0.mat")))
  expect_identical(unname(mat), unname(graph$adjacency))
})

test_that("a data frame gives the graph of the same matrix, and set.seed reproduces it", {
  sim <- band_data(n = 80, p = 10, seed = 12)
  set.seed(32)
  a <- psi_learn(sim$x, sweeps = 2)
  set.seed(32)
  b <- psi_learn(as.data.frame(sim$x), sweeps = 2)
  expect_identical(a[c("adjacency", "scores", "settings")], b[c("adjacency", "scores", "settings")])
})

test_that("psi_scores computes the psi scores of psi_learn's first stage", {
  sim <- band_data(n = 80, p = 10, seed = 13)
  set.seed(33)
  graph <- psi_learn(sim$x, max_neighbours = 4, sweeps = 2)
  set.seed(33)
  psi <- expect_working_directory_untouched(psi_scores(sim$x, max_neighbours = 4, sweeps = 2))
  expect_identical(psi$psi, graph$scores$psi)
  expect_identical(psi[c("i", "j", "from", "to")], graph$scores[c("i", "j", "from", "to")])
  expect_identical(attr(psi, "settings")$max_neighbours, 4L)
})

test_that("thresholds without a cut give an empty graph or an error that says what to change", {
  set.seed(34)
  noise <- matrix(rnorm(50 * 8), 50, 8)
  set.seed(1)
  expect_message(empty <- psi_learn(noise, alpha1 = 1e-6, sweeps = 2),
                 "No correlation is significant at alpha1 = 1e-06: the graph has no edges")
  expect_valid_graph(empty)
  expect_identical(empty$outcome, "no significant correlation")
  expect_true(all(empty$adjacency == 0L))
  expect_true(all(is.na(empty$scores$psi)))
  set.seed(1)
  expect_error(psi_scores(noise, alpha1 = 1e-6, sweeps = 2), "choose a larger alpha1")

  set.seed(1)
  expect_message(no_psi <- psi_learn(noise, alpha1 = 0.01, alpha2 = 1e-6, sweeps = 2),
                 "No psi score is significant at alpha2 = 1e-06: the graph has no edges")
  expect_valid_graph(no_psi)
  expect_identical(no_psi$outcome, "no significant psi score")
  expect_true(all(no_psi$adjacency == 0L))
  expect_true(all(is.finite(no_psi$scores$psi)))

  sim <- band_data(n = 200, p = 12)
  set.seed(1)
  expect_error(psi_learn(sim$x, alpha1 = 0.9, sweeps = 2),
               "nearly every pair of the correlation stage is significant.*choose a smaller alpha1")
  set.seed(1)
  expect_error(psi_learn(sim$x, alpha2 = 0.9, sweeps = 2),
               "nearly every pair of the psi stage is significant.*choose a smaller alpha2")
  set.seed(1)
  expect_error(psi_scores(sim$x, alpha1 = 0.9, sweeps = 2), "choose a smaller alpha1")
})

test_that("verbose shows the native console lines, and only then", {
  sim <- band_data(n = 60, p = 8, seed = 14)
  expect_silent(psi_learn(sim$x, sweeps = 1))
  expect_output(psi_learn(sim$x, sweeps = 1, verbose = TRUE), "working subdata size=28", fixed = TRUE)
})

test_that("an interrupted entry becomes an R interrupt", {
  caught <- tryCatch(tavik:::user_interrupted(), interrupt = function(e) "interrupt")
  expect_identical(caught, "interrupt")
})

test_that("print, summary, plot and the conversions describe the same graph", {
  sim <- band_data(n = 200, p = 12)
  set.seed(35)
  graph <- psi_learn(sim$x, sweeps = 2)
  edges <- sum(graph$adjacency) / 2
  expect_output(print(graph), sprintf("12 nodes, 200 observations, %d edges", edges), fixed = TRUE)
  s <- summary(graph)
  expect_identical(s$edges, as.integer(edges))
  expect_identical(unname(s$degree), unname(rowSums(graph$adjacency)))
  expect_true(all(diff(abs(s$edge_list$psi)) <= 0))
  expect_output(print(s), "Strongest edges")
  expect_identical(as.matrix(graph), graph$adjacency)

  png(tempfile(fileext = ".png"))
  on.exit(dev.off())
  expect_identical(plot(graph), graph)
  expect_identical(plot(graph, layout = matrix(runif(24), 12), isolated = FALSE), graph)
  expect_error(plot(graph, layout = matrix(0, 3, 2)), "12 rows")

  skip_if_not_installed("igraph")
  g <- as_igraph(graph)
  expect_identical(igraph::vcount(g), 12L)
  expect_identical(igraph::vertex_attr(g, "name"), colnames(sim$x))
  expect_identical(unname(igraph::as_adjacency_matrix(g, sparse = FALSE)),
                   unname(graph$adjacency) * 1)
  expect_identical(igraph::edge_attr(g, "psi"), graph$scores$psi[graph$scores$edge])
})

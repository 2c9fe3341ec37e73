# Bioconductor containers in (features in rows, samples in columns, a feature
# annotation, several assays), annotated graphs and files out.

# Band data of 100 samples and 15 features (band weights of both signs, so both signs of
# partial correlation among the edges), a feature annotation whose text needs escaping
# in XML and CSV, and a noise matrix of the same shape for a second assay.
container_fixture <- function() {
  set.seed(1)
  x <- simulate_band(n = 100, p = 15, weights = c(-0.5, 0.25))$x
  dimnames(x) <- list(sprintf("s%03d", 1:100), sprintf("probe_%02d", 1:15))
  noise <- matrix(rnorm(length(x)), nrow(x), dimnames = dimnames(x))
  features <- data.frame(symbol = c("A<&>\"'", "B,\"x\"", "Gène", sprintf("G%d", 4:15)),
                         chromosome = factor(rep(c("1", "X", "2"), 5)),
                         length = seq(1000, 15000, by = 1000), name = letters[1:15],
                         row.names = colnames(x), stringsAsFactors = FALSE)
  list(x = x, noise = noise, features = features)
}

expression_set <- function(f) {
  Biobase::ExpressionSet(t(f$x), featureData = Biobase::AnnotatedDataFrame(f$features))
}

summarized_experiment <- function(f, first = "noise") {
  assays <- list(noise = t(f$noise), signal = t(f$x))
  if (first == "signal") assays <- assays[2:1]
  SummarizedExperiment::SummarizedExperiment(assays = assays, rowData = f$features)
}

# The node table the annotation must give: name first, the annotation's own "name"
# column renamed.
expected_nodes <- function(f) {
  a <- f$features
  names(a)[names(a) == "name"] <- "name.1"
  rownames(a) <- NULL
  cbind(data.frame(name = colnames(f$x), stringsAsFactors = FALSE), a)
}

learn <- function(data, ...) {
  set.seed(3)
  suppressMessages(psi_learn(data, empirical_null = FALSE, ...))
}

test_that("a container gives the graph of its transposed assay, with the annotation as node table", {
  skip_if_not_installed("Biobase")
  skip_if_not_installed("SummarizedExperiment")
  f <- container_fixture()
  reference <- learn(f$x)
  expect_gt(nrow(reference$edges), 10)
  noise_graph <- learn(f$noise)
  cases <- list(
    list(data = expression_set(f), assay = NULL, same_as = reference, kind = "ExpressionSet", shown = "exprs"),
    list(data = summarized_experiment(f), assay = "signal", same_as = reference, kind = "SummarizedExperiment", shown = "signal"),
    list(data = summarized_experiment(f), assay = 2, same_as = reference, kind = "SummarizedExperiment", shown = "signal"),
    list(data = summarized_experiment(f), assay = NULL, same_as = noise_graph, kind = "SummarizedExperiment", shown = "noise"),
    list(data = summarized_experiment(f, first = "signal"), assay = NULL, same_as = reference, kind = "SummarizedExperiment", shown = "signal"))
  for (case in cases) {
    graph <- learn(case$data, assay = case$assay)
    for (part in c("edges", "adjacency", "psi", "fits", "nodes", "n", "p", "outcome")) {
      expect_identical(graph[[part]], case$same_as[[part]], label = paste(case$kind, case$shown, part))
    }
    expect_identical(graph$node_table, expected_nodes(f))
    expect_identical(graph$data[c("kind", "assay")], list(kind = case$kind, assay = case$shown))
    expect_output(print(graph), sprintf("100 samples of 15 features \\(an? %s, assay \"%s\"\\)",
                                        case$kind, case$shown))
  }
  expect_identical(reference$node_table, data.frame(name = colnames(f$x), stringsAsFactors = FALSE))
  expect_output(print(reference), "data: 100 observations \\(rows\\) of 15 variables \\(columns\\)")

  set.seed(4)
  scores <- psi_scores(summarized_experiment(f), assay = "signal")
  set.seed(4)
  plain <- psi_scores(f$x)
  expect_identical(scores$psi, plain$psi)
  expect_identical(scores$from, plain$from)
  expect_identical(attr(scores, "nodes"), expected_nodes(f))
})

test_that("an assay that is not there, or an assay of plain data, is refused by name", {
  skip_if_not_installed("SummarizedExperiment")
  f <- container_fixture()
  se <- summarized_experiment(f)
  cases <- list(
    list(call = quote(psi_learn(se, assay = "counts")), text = "\"counts\" is not an assay of `x` \\(a SummarizedExperiment\\); its assays: \"noise\", \"signal\""),
    list(call = quote(psi_scores(se, assay = 3)), text = "`assay` = 3 is not an assay of `x` \\(a SummarizedExperiment\\), which holds 2"),
    list(call = quote(nonparanormal(se, assay = c("noise", "signal"))), text = "must be the name or the position of an assay"),
    list(call = quote(psi_learn(f$x, assay = "signal")), text = "`assay` chooses an assay of an ExpressionSet or a SummarizedExperiment"))
  for (case in cases) {
    expect_error(eval(case$call), case$text, class = "tavik_input_error")
  }
})

test_that("the transforms return the container with the transformed assay, annotation kept", {
  skip_if_not_installed("Biobase")
  skip_if_not_installed("SummarizedExperiment")
  f <- container_fixture()
  counts <- matrix(rpois(length(f$x), 5), nrow(f$x), dimnames = dimnames(f$x))
  cases <- list(
    list(fn = function(d, ...) nonparanormal(d, ...), label = "nonparanormal", plain = nonparanormal(f$x)),
    list(fn = function(d, ...) remove_factors(d, k = 1, ...), label = "residuals", plain = remove_factors(f$x, k = 1)))
  for (case in cases) {
    se <- case$fn(summarized_experiment(f), assay = "signal")
    expect_identical(SummarizedExperiment::assayNames(se), c(case$label, "noise", "signal"))
    expect_equal(t(SummarizedExperiment::assay(se, 1)), case$plain, ignore_attr = TRUE)
    expect_identical(dimnames(SummarizedExperiment::assay(se, 1)), dimnames(t(f$x)))
    expect_identical(SummarizedExperiment::assay(se, "signal"), t(f$x))
    expect_identical(as.data.frame(SummarizedExperiment::rowData(se)), f$features)
    eset <- case$fn(expression_set(f))
    expect_equal(t(Biobase::exprs(eset)), case$plain, ignore_attr = TRUE)
    expect_identical(Biobase::fData(eset), f$features)
  }
  residual <- remove_factors(expression_set(f), k = 2)
  expect_identical(attr(residual, "share"), attr(remove_factors(f$x, k = 2), "share"))
  expect_identical(dim(attr(residual, "factors")), c(100L, 2L))
  # A transformed container goes on to the graph with its annotation.
  graph <- learn(nonparanormal(summarized_experiment(f), assay = "signal"))
  expect_identical(graph$edges, learn(nonparanormal(f$x))$edges)
  expect_identical(graph$data$assay, "nonparanormal")

  set.seed(5)
  z <- counts_to_normal(summarized_experiment(list(x = counts, noise = f$noise,
                                                   features = f$features), first = "signal"),
                        sweeps = 20)
  set.seed(5)
  expect_identical(t(SummarizedExperiment::assay(z, "normal_scores")),
                   counts_to_normal(counts, sweeps = 20))
})

test_that("the plain-matrix path loads neither container package", {
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               "library(tavik)", "set.seed(1)",
               "g <- suppressMessages(psi_learn(simulate_band(n = 60, p = 8)$x))",
               "z <- nonparanormal(simulate_band(n = 30, p = 4)$x)",
               "cat(c('Biobase', 'SummarizedExperiment', 'S4Vectors') %in% loadedNamespaces())"),
             script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), stdout = TRUE)
  expect_identical(out[length(out)], "FALSE FALSE FALSE")
})

test_that("edge and node tables, igraph, GraphML, CSV and edge list carry the annotation", {
  skip_if_not_installed("igraph")
  skip_if_not_installed("Biobase")
  f <- container_fixture()
  graph <- learn(expression_set(f))
  edges <- as.data.frame(graph)
  nodes <- as.data.frame(graph, what = "nodes")
  expect_identical(names(edges), c("from", "to", "i", "j", "psi", "qvalue", "sign"))
  expect_identical(edges$from, colnames(f$x)[graph$edges$i])
  expect_identical(edges$sign, as.integer(sign(graph$edges$psi)))
  expect_true(all(c(-1L, 1L) %in% edges$sign))
  expect_identical(nodes, expected_nodes(f))
  expect_identical(igraph::as_data_frame(igraph::graph_from_data_frame(edges, vertices = nodes),
                                         "vertices")$symbol, f$features$symbol)

  # What igraph reads back from GraphML: every node and edge attribute, text intact.
  file <- tempfile(fileext = ".graphml")
  expect_identical(write_graph(graph, file), file)
  g <- igraph::read_graph(file, format = "graphml")
  expect_identical(igraph::vcount(g), 15L)
  expect_identical(igraph::V(g)$name, colnames(f$x))
  expect_identical(igraph::V(g)$symbol, f$features$symbol)
  expect_identical(igraph::V(g)$chromosome, as.character(f$features$chromosome))
  expect_identical(igraph::V(g)$length, f$features$length)
  expect_identical(igraph::V(g)$name.1, f$features$name)
  ends <- igraph::ends(g, igraph::E(g), names = TRUE)
  expect_identical(unname(ends[, 1]), edges$from)
  expect_identical(unname(ends[, 2]), edges$to)
  expect_equal(igraph::E(g)$psi, edges$psi, tolerance = 1e-12)
  expect_equal(igraph::E(g)$qvalue, edges$qvalue, tolerance = 1e-12)
  expect_identical(igraph::E(g)$sign, as.numeric(edges$sign))

  csv <- tempfile(fileext = ".csv")
  write_graph(graph, csv, format = "csv")
  expect_equal(utils::read.csv(csv, encoding = "UTF-8", stringsAsFactors = FALSE), edges,
               tolerance = 1e-12)
  write_graph(graph, csv, format = "csv", what = "nodes")
  back <- utils::read.csv(csv, encoding = "UTF-8", stringsAsFactors = FALSE)
  expect_identical(back$symbol, f$features$symbol)
  expect_identical(names(back), names(nodes))

  # The edge list escapes what would break its lines.
  odd <- graph
  k <- graph$edges$i[1]
  odd$node_table$name[k] <- "a\tb\\c\nd"
  escaped <- colnames(f$x)
  escaped[k] <- "a\\tb\\\\c\\nd"
  text <- tempfile()
  write_graph(odd, text, format = "edgelist")
  expect_identical(readLines(text, encoding = "UTF-8"),
                   paste(escaped[graph$edges$i], escaped[graph$edges$j], sep = "\t"))
  expect_error(write_graph(graph, file, format = "gml"), "`format` must be one of",
               class = "tavik_input_error")
  expect_error(write_graph(graph, file, what = "nodes"), "for format = \"csv\"",
               class = "tavik_input_error")
})

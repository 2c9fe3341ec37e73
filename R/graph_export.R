# A learned graph for the tools that come next: its edge and node tables as plain data
# frames (tidyverse, igraph::graph_from_data_frame, tidygraph), and files that
# Cytoscape, Gephi and spreadsheets open.

# The node table of a graph; graphs learned before it was kept get one from the names.
graph_nodes <- function(graph) {
  if (!is.null(graph$node_table)) graph$node_table else node_table(graph$nodes, graph$p)
}

# The edges with both end names first (as graph_from_data_frame and tbl_graph read an
# edge list) and the sign of every edge's partial correlation, the sign of its psi score.
edge_table <- function(graph) {
  edges <- graph$edges
  name <- graph_nodes(graph)$name
  data.frame(from = name[edges$i], to = name[edges$j], i = edges$i, j = edges$j,
             psi = edges$psi, qvalue = edges$qvalue, sign = as.integer(sign(edges$psi)),
             stringsAsFactors = FALSE)
}

# Attribute values igraph writes as GraphML types: numbers, logicals and text as they
# are, anything else (factors, dates, lists) as text.
attribute_values <- function(v) {
  if (is.numeric(v) || is.logical(v) || is.character(v)) v else as.character(v)
}

check_graph <- function(graph) {
  if (!inherits(graph, "tavik_graph")) {
    arg_error("`graph` must be a \"tavik_graph\" from psi_learn(), not %s", show_value(graph))
  }
}

check_choice <- function(value, choices, name) {
  if (identical(value, choices)) return(choices[1])
  if (!is.character(value) || length(value) != 1 || !value %in% choices) {
    arg_error("`%s` must be one of %s, not %s", name,
              paste(encodeString(choices, quote = "\""), collapse = ", "), show_value(value))
  }
  value
}

#' Edge and node tables of a learned graph
#'
#' The graph's edges or nodes as a plain data frame, one row per edge or per
#' node.  The two tables go straight to
#' \code{igraph::graph_from_data_frame(edges, vertices = nodes)}, to
#' \code{tidygraph::tbl_graph(nodes, edges)} and to the tidyverse.
#'
#' @param x a \code{"tavik_graph"} from \code{\link{psi_learn}}.
#' @param row.names,optional unused (the rows are numbered).
#' @param what \code{"edges"} (the default) or \code{"nodes"}.
#' @param ... unused.
#' @return For \code{"edges"}, one row per edge in pair order: the node names
#'   \code{from} and \code{to} (the node numbers when the data had no names),
#'   the node numbers \code{i < j}, the psi score \code{psi}, the
#'   \code{qvalue} and \code{sign}, the sign of the edge's partial correlation
#'   (+1 or -1).  For \code{"nodes"}, one row per node in node order:
#'   \code{name} first, then, when the data were an \code{ExpressionSet} or a
#'   \code{SummarizedExperiment}, the columns of its feature annotation
#'   (\code{fData} or \code{rowData}; a column called \code{name} there becomes
#'   \code{name.1}).  The graph keeps this table as \code{graph$node_table}.
#' @seealso \code{\link{write_graph}}, \code{\link{as_igraph}}.
#' @examples
#' set.seed(1)
#' graph <- psi_learn(simulate_band(n = 100, p = 20)$x)
#' head(as.data.frame(graph))
#' head(as.data.frame(graph, what = "nodes"))
#' @export
as.data.frame.tavik_graph <- function(x, row.names = NULL, optional = FALSE,
                                      what = c("edges", "nodes"), ...) {
  what <- check_choice(what, c("edges", "nodes"), "what")
  if (what == "edges") edge_table(x) else graph_nodes(x)
}

# Text for a tab-separated line: backslash, tab and line breaks written as escapes.
escape_tsv <- function(text) {
  text <- gsub("\\", "\\\\", text, fixed = TRUE)
  text <- gsub("\t", "\\t", text, fixed = TRUE)
  text <- gsub("\n", "\\n", text, fixed = TRUE)
  gsub("\r", "\\r", text, fixed = TRUE)
}

#' Write a learned graph to a file
#'
#' Writes the graph in a format other network tools open.
#' \describe{
#'   \item{\code{"graphml"}}{GraphML through igraph, for Cytoscape, Gephi and
#'     igraph itself: the nodes with every column of the node table (the
#'     names and a container's feature annotation), the edges with
#'     \code{psi}, \code{qvalue} and \code{sign} (see \code{\link{as_igraph}}).
#'     Text is escaped for XML.  Needs the igraph package.}
#'   \item{\code{"edgelist"}}{one line per edge, the two node names separated
#'     by a tab, no header; a backslash, tab or line break in a name is written
#'     as \code{\\\\}, \code{\\t}, \code{\\n} or \code{\\r}.}
#'   \item{\code{"csv"}}{the edge table (or, with \code{what = "nodes"}, the
#'     node table) of \code{\link{as.data.frame.tavik_graph}} as
#'     comma-separated values with a header, every text field quoted and its
#'     quotes doubled.}
#' }
#' Files are written in UTF-8; a file of the same name is replaced.
#'
#' @param graph a \code{"tavik_graph"} from \code{\link{psi_learn}}.
#' @param file the path of the file to write.
#' @param format \code{"graphml"} (the default), \code{"edgelist"} or
#'   \code{"csv"}.
#' @param what for \code{format = "csv"}: \code{"edges"} (the default) or
#'   \code{"nodes"}.
#' @return \code{file}, invisibly.
#' @seealso \code{\link{as_igraph}}, \code{\link{as.data.frame.tavik_graph}}.
#' @examples
#' set.seed(1)
#' graph <- psi_learn(simulate_band(n = 100, p = 20)$x)
#' file <- tempfile(fileext = ".csv")
#' write_graph(graph, file, format = "csv")
#' head(read.csv(file))
#' if (requireNamespace("igraph", quietly = TRUE)) {
#'   graphml <- tempfile(fileext = ".graphml")
#'   write_graph(graph, graphml)
#'   igraph::read_graph(graphml, format = "graphml")
#' }
#' @export
write_graph <- function(graph, file, format = c("graphml", "edgelist", "csv"),
                        what = c("edges", "nodes")) {
  check_graph(graph)
  if (!is.character(file) || length(file) != 1 || is.na(file) || !nzchar(file)) {
    arg_error("`file` must be the path of the file to write, not %s", show_value(file))
  }
  format <- check_choice(format, c("graphml", "edgelist", "csv"), "format")
  what <- check_choice(what, c("edges", "nodes"), "what")
  if (what == "nodes" && format != "csv") {
    arg_error("`what = \"nodes\"` is for format = \"csv\"; GraphML holds the nodes already")
  }
  if (format == "graphml") {
    g <- as_igraph(graph)
    igraph::write_graph(g, file, format = "graphml")
  } else if (format == "edgelist") {
    edges <- edge_table(graph)
    con <- file(file, open = "w", encoding = "UTF-8")
    on.exit(close(con), add = TRUE)
    writeLines(paste(escape_tsv(edges$from), escape_tsv(edges$to), sep = "\t"), con)
  } else {
    utils::write.csv(as.data.frame(graph, what = what), file, row.names = FALSE,
                     fileEncoding = "UTF-8")
  }
  invisible(file)
}

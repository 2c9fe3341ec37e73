# Methods for "tavik_graph": printing, summaries, the network plot and conversions, all
# from the edge list (nothing of p x p size is formed unless asked for).

node_names <- function(graph) {
  if (is.null(graph$nodes)) as.character(seq_len(graph$p)) else graph$nodes
}

node_degree <- function(graph) {
  tabulate(c(graph$edges$i, graph$edges$j), nbins = graph$p)
}

#' @export
print.tavik_graph <- function(x, ...) {
  edges <- nrow(x$edges)
  pairs <- x$p * (x$p - 1) / 2
  cat(sprintf("Gaussian graphical model learned by psi-learning\n  %d nodes, %d observations, %d edges (density %.4g)\n",
              x$p, x$n, edges, edges / pairs))
  cat(sprintf("  %s\n", describe_source(if (is.null(x$data)) data_source(x$n, x$p) else x$data)))
  s <- x$settings
  cat(sprintf("  alpha1 = %g, alpha2 = %g, max_neighbours = %d, K = %d..%d, sweeps = %d%s\n",
              s$alpha1, s$alpha2, s$max_neighbours, s$K_min, s$K_max, s$sweeps,
              if (isTRUE(s$exact)) ", exact series" else ""))
  for (stage in names(x$fits)) {
    fit <- x$fits[[stage]]
    if (isTRUE(attr(fit, "theoretical_null"))) {
      cat(sprintf("  %s stage: theoretical null N(0, 1), %d scores screened (too few for a mixture fit)\n",
                  stage, attr(fit, "rows")))
    } else if (!is.null(fit)) {
      cat(sprintf("  %s-stage mixture: K = %d, null share %.4g, %d scores screened\n",
                  stage, nrow(fit), attr(fit, "null_share"), attr(fit, "rows")))
    }
  }
  if (x$outcome != "edges") cat(sprintf("  %s\n", x$outcome))
  if (factor_dominates(x$factor_share, x$n, x$p)) {
    cat(strwrap(paste0("Note: ", factor_sentence(x$factor_share)), indent = 2, exdent = 2,
                prefix = "\n", initial = ""), "\n", sep = "")
  }
  invisible(x)
}

#' Summaries of a learned graph
#'
#' @param object a \code{"tavik_graph"} from \code{\link{psi_learn}}.
#' @param x a \code{"summary.tavik_graph"}.
#' @param ... unused.
#' @return \code{summary} returns an object of class
#'   \code{"summary.tavik_graph"}: the numbers of nodes, observations and edges,
#'   the density, the degree of every node, the edge list with the psi score
#'   and q-value of every edge (strongest first) and the settings.
#' @examples
#' set.seed(1)
#' graph <- psi_learn(simulate_band(n = 100, p = 20)$x)
#' summary(graph)
#' @export
summary.tavik_graph <- function(object, ...) {
  edges <- object$edges[order(-abs(object$edges$psi)), , drop = FALSE]
  rownames(edges) <- NULL
  degree <- setNames(node_degree(object), node_names(object))
  structure(list(p = object$p, n = object$n, edges = nrow(edges),
                 density = nrow(edges) / (object$p * (object$p - 1) / 2),
                 degree = degree, edge_list = edges, settings = object$settings,
                 outcome = object$outcome),
            class = "summary.tavik_graph")
}

#' @rdname summary.tavik_graph
#' @export
print.summary.tavik_graph <- function(x, ...) {
  cat(sprintf("Psi-learning graph: %d nodes, %d observations, %d edges (density %.4g)\n",
              x$p, x$n, x$edges, x$density))
  if (x$outcome != "edges") cat(sprintf("  %s\n", x$outcome))
  cat("Degrees:\n")
  print(table(factor(x$degree, levels = 0:max(x$degree, 0))))
  if (x$edges > 0) {
    shown <- min(x$edges, 10)
    cat(sprintf("Strongest edges (%d of %d):\n", shown, x$edges))
    print(head(x$edge_list, shown), row.names = FALSE)
  }
  invisible(x)
}

# The text drawn by each node: its name (labels = TRUE), a column of the node table
# (a container's annotation, labels = "symbol"), or one label per node.
plot_labels <- function(graph, labels) {
  if (isTRUE(labels)) return(node_names(graph))
  if (isFALSE(labels)) return(NULL)
  nodes <- graph_nodes(graph)
  if (is.character(labels) && length(labels) == 1 && labels %in% names(nodes)) {
    return(as.character(nodes[[labels]]))
  }
  if (is.atomic(labels) && length(labels) == graph$p && graph$p > 1) return(as.character(labels))
  arg_error("`labels` must be TRUE, FALSE, a column of the node table (%s) or one label per node, not %s",
            paste(encodeString(names(nodes), quote = "\""), collapse = ", "), show_value(labels))
}

#' Dense views of a learned graph
#'
#' \code{as.matrix} gives the p x p 0/1 adjacency matrix (integer, zero
#' diagonal); \code{psi_matrix} the p x p matrix of every pair's psi score
#' (\code{NA} on the diagonal).  Both are formed only on request: the graph
#' itself keeps a sparse adjacency (\code{x$adjacency}, a symmetric
#' \code{Matrix} object) and the psi scores as one vector in pair order
#' (\code{x$psi}).
#'
#' @param x,graph a \code{"tavik_graph"} from \code{\link{psi_learn}}.
#' @param ... unused.
#' @return A numeric or integer p x p matrix with the node names as dimnames.
#' @examples
#' set.seed(1)
#' graph <- psi_learn(simulate_band(n = 100, p = 10)$x)
#' as.matrix(graph)[1:4, 1:4]
#' round(psi_matrix(graph)[1:4, 1:4], 2)
#' @export
as.matrix.tavik_graph <- function(x, ...) {
  a <- matrix(0L, x$p, x$p)
  a[cbind(x$edges$i, x$edges$j)] <- 1L
  a[cbind(x$edges$j, x$edges$i)] <- 1L
  if (!is.null(x$nodes)) dimnames(a) <- list(x$nodes, x$nodes)
  a
}

#' @rdname as.matrix.tavik_graph
#' @export
psi_matrix <- function(graph) {
  if (!inherits(graph, "tavik_graph")) {
    arg_error("`graph` must be a \"tavik_graph\" from psi_learn(), not %s", show_value(graph))
  }
  if (is.null(graph$psi)) {
    arg_error("`graph` holds no psi scores (it was learned with keep_psi = FALSE, or they did not fit in memory); pair_psi() gives those of chosen pairs")
  }
  p <- graph$p
  m <- matrix(NA_real_, p, p)
  # The pair order (1,2), (1,3), ..., (p-1,p) is the column-major order of the lower
  # triangle.
  m[lower.tri(m)] <- graph$psi
  m[upper.tri(m)] <- t(m)[upper.tri(m)]
  if (!is.null(graph$nodes)) dimnames(m) <- list(graph$nodes, graph$nodes)
  m
}

#' Convert a learned graph to an igraph graph
#'
#' @param graph a \code{"tavik_graph"} from \code{\link{psi_learn}}.
#' @return An undirected igraph graph with one vertex per variable and one edge
#'   per learned edge.  The vertices carry the columns of the graph's node table
#'   (\code{as.data.frame(graph, what = "nodes")}): \code{name} (the column
#'   names of the data, the feature names of a container, or the node numbers)
#'   and the feature annotation of a container, factors as character.  The
#'   edges carry \code{psi}, \code{qvalue} and \code{sign}, the sign of the
#'   edge's partial correlation (+1 or -1, the sign of its psi score).  Needs
#'   the igraph package.
#' @seealso \code{\link{write_graph}} for GraphML and text files,
#'   \code{\link{as.data.frame.tavik_graph}} for the edge and node tables.
#' @examples
#' if (requireNamespace("igraph", quietly = TRUE)) {
#'   set.seed(1)
#'   graph <- psi_learn(simulate_band(n = 100, p = 20)$x)
#'   g <- as_igraph(graph)
#'   igraph::degree(g)
#'   table(igraph::E(g)$sign)
#' }
#' @export
as_igraph <- function(graph) {
  if (!inherits(graph, "tavik_graph")) {
    arg_error("`graph` must be a \"tavik_graph\" from psi_learn(), not %s", show_value(graph))
  }
  if (!requireNamespace("igraph", quietly = TRUE)) {
    tavik_abort("as_igraph() needs the igraph package; install it first",
                "tavik_dependency_error")
  }
  edges <- edge_table(graph)
  g <- igraph::make_empty_graph(n = graph$p, directed = FALSE)
  nodes <- graph_nodes(graph)
  for (column in names(nodes)) {
    g <- igraph::set_vertex_attr(g, column, value = attribute_values(nodes[[column]]))
  }
  g <- igraph::add_edges(g, as.vector(rbind(edges$i, edges$j)))
  for (column in c("psi", "qvalue", "sign")) {
    g <- igraph::set_edge_attr(g, column, value = edges[[column]])
  }
  g
}

# Help page: man/pair_psi.Rd (hand-written).
pair_psi <- function(graph, x, i, j, assay = NULL) {
  local_threads(getOption("tavik.threads"))
  if (!inherits(graph, "tavik_graph")) {
    arg_error("`graph` must be a \"tavik_graph\" from psi_learn(), not %s", show_value(graph))
  }
  i <- node_numbers(graph, i, "i")
  j <- node_numbers(graph, j, "j")
  if (length(i) != length(j)) {
    arg_error("`i` and `j` must name as many nodes each (one pair per position), not %d and %d",
              length(i), length(j))
  }
  same <- which(i == j)
  if (length(same) > 0) {
    arg_error("a pair needs two different nodes; `i` and `j` are the same node at position(s) %s",
              paste(head(same, 5), collapse = ", "))
  }
  z <- graph_data_again(graph, x, assay)
  lists <- .subset2(graph, "lists")
  if (is.null(lists)) {
    # No cut in the correlation stage: no pair had a neighbourhood, and no psi score.
    if (identical(graph$outcome, "no significant correlation")) return(rep(NA_real_, length(i)))
    arg_error("`graph` holds no neighbourhood lists (it was learned by an earlier version of tavik); learn it again, or read graph$psi")
  }
  if (length(i) == 0) return(numeric())
  p <- graph$p
  a <- pmin(i, j)
  b <- pmax(i, j)
  # The pair numbers of (a, b) in pair order, as psi_learn numbers them; exact in doubles.
  k <- (a - 1) * p - a * (a - 1) / 2 + (b - a)
  rank <- if (isTRUE(graph$settings$exact)) NULL else native_column_ranks(z)
  run <- classed_interrupts(native_pairs_psi(z, lists$count, lists$node, rank, pair_numbers(k)))
  stop_for_reason(reason_name(run$reason), "pair_psi")
  run$psi
}

# Nodes given by number (1..p) or by name, as node numbers (doubles).
node_numbers <- function(graph, v, name) {
  p <- graph$p
  if (is.character(v) || is.factor(v)) {
    v <- as.character(v)
    found <- match(v, node_names(graph))
    if (anyNA(found)) {
      arg_error("`%s` names node(s) the graph does not have: %s", name,
                paste(encodeString(head(v[is.na(found)], 5), quote = "\""), collapse = ", "))
    }
    return(as.double(found))
  }
  if (!is.numeric(v) || is.matrix(v) || anyNA(v) || any(v != round(v)) || any(v < 1 | v > p)) {
    arg_error("`%s` must hold node numbers (whole numbers from 1 to %d) or node names, not %s",
              name, p, show_value(v))
  }
  as.double(v)
}

# Pair numbers for the native pair routines, which take them as doubles (64-bit indices).
pair_numbers <- function(k) as.double(k)

# The standardised data a graph was learned from, formed again from `x` as psi_learn
# forms it, after checking that `x` is that data: its size, its column names and the
# graph's key of the standardised values.
graph_data_again <- function(graph, x, assay) {
  container <- container_data(x, assay)
  if (!is.null(container)) x <- container$x
  x <- check_numeric_table(x, "x")
  mismatch <- function(what) {
    tavik_abort(sprintf("`x` is not the data `graph` was learned from: %s", what),
                c("tavik_data_mismatch_error", "tavik_input_error"))
  }
  if (nrow(x) != graph$n || ncol(x) != graph$p) {
    mismatch(sprintf("it has %d rows and %d columns, the graph %d observations of %d variables",
                     nrow(x), ncol(x), graph$n, graph$p))
  }
  if (!is.null(colnames(x)) && !is.null(graph$nodes)) {
    names <- withCallingHandlers(colnames(unique_column_names(x[0, , drop = FALSE], "x")),
                                 tavik_names_warning = function(w) invokeRestart("muffleWarning"))
    if (!identical(names, graph$nodes)) mismatch("its column names differ from the graph's nodes")
  }
  check_finite_columns(x, "x")
  if (!is.double(x)) storage.mode(x) <- "double"
  z <- standardise_columns(x)
  key <- .subset2(graph, "data_key")
  if (!is.null(key) && !isTRUE(all.equal(data_key(z), key, tolerance = 1e-8))) {
    mismatch("its values differ from the data's")
  }
  z
}

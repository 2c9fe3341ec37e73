# Methods for "tavik_graph": printing, summaries, the network plot and conversions.

edge_count <- function(adjacency) sum(adjacency[upper.tri(adjacency)])

node_names <- function(graph) {
  labels <- rownames(graph$adjacency)
  if (is.null(labels)) as.character(seq_len(graph$p)) else labels
}

#' @export
print.tavik_graph <- function(x, ...) {
  edges <- edge_count(x$adjacency)
  pairs <- x$p * (x$p - 1) / 2
  cat(sprintf("Gaussian graphical model learned by psi-learning\n  %d nodes, %d observations, %d edges (density %.4g)\n",
              x$p, x$n, edges, edges / pairs))
  s <- x$settings
  cat(sprintf("  alpha1 = %g, alpha2 = %g, max_neighbours = %d, K = %d..%d, sweeps = %d\n",
              s$alpha1, s$alpha2, s$max_neighbours, s$K_min, s$K_max, s$sweeps))
  if (x$outcome != "edges") cat(sprintf("  %s\n", x$outcome))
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
#'   of every edge (strongest first) and the settings.
#' @examples
#' set.seed(1)
#' graph <- psi_learn(simulate_band(n = 60, p = 20)$x, sweeps = 2)
#' summary(graph)
#' @export
summary.tavik_graph <- function(object, ...) {
  edges <- object$scores[object$scores$edge, , drop = FALSE]
  edges <- edges[order(-abs(edges$psi)), setdiff(names(edges), "edge"), drop = FALSE]
  rownames(edges) <- NULL
  degree <- setNames(rowSums(object$adjacency), node_names(object))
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

#' Plot a learned graph
#'
#' Draws the network: nodes on a circle (or at the positions of a layout) and
#' one segment per edge, its width growing with the absolute psi score.
#'
#' @param x a \code{"tavik_graph"} from \code{\link{psi_learn}}.
#' @param layout \code{"circle"}; \code{"fr"}, the Fruchterman-Reingold layout
#'   of the igraph package (which draws from R's random generator); or a
#'   matrix of p rows holding the x and y position of every node.
#' @param isolated draw the nodes without edges too.
#' @param labels draw the node names; by default when there are at most 50
#'   nodes to draw.
#' @param main the title.
#' @param edge_col the colour of the edges, recycled over the edges in the
#'   order of \code{x$scores}.
#' @param ... further graphical parameters for the nodes (\code{\link{points}}).
#' @return \code{x}, invisibly.
#' @examples
#' set.seed(1)
#' sim <- simulate_band(n = 60, p = 20)
#' graph <- psi_learn(sim$x, sweeps = 2)
#' plot(graph)
#' # false edges in red
#' edges <- graph$scores[graph$scores$edge, ]
#' plot(graph, edge_col = ifelse(sim$truth[cbind(edges$i, edges$j)] == 1, "grey40", "red"))
#' plot(graph, isolated = FALSE, col = "darkred")
#' @export
plot.tavik_graph <- function(x, layout = "circle", isolated = TRUE, labels = NULL,
                             main = NULL, edge_col = "grey40", ...) {
  p <- x$p
  if (is.matrix(layout)) {
    if (!is.numeric(layout) || nrow(layout) != p || ncol(layout) < 2) {
      arg_error("`layout` must be a numeric matrix of %d rows and 2 columns", p)
    }
    position <- layout[, 1:2, drop = FALSE]
  } else if (identical(layout, "circle")) {
    angle <- 2 * pi * (seq_len(p) - 1) / p
    position <- cbind(cos(angle), sin(angle))
  } else if (identical(layout, "fr")) {
    position <- igraph::layout_with_fr(as_igraph(x))
  } else {
    arg_error("`layout` must be \"circle\", \"fr\" or a matrix of node positions")
  }
  degree <- rowSums(x$adjacency)
  shown <- if (isolated) rep(TRUE, p) else degree > 0
  if (is.null(labels)) labels <- sum(shown) <= 50
  edges <- x$scores[x$scores$edge, , drop = FALSE]
  if (is.null(main)) main <- sprintf("%d nodes, %d edges", p, nrow(edges))

  plot.new()
  rng <- apply(position[shown, , drop = FALSE], 2, range)
  if (!all(is.finite(rng))) rng <- matrix(c(-1, 1, -1, 1), 2)
  pad <- 0.08 * max(diff(rng[, 1]), diff(rng[, 2]), 1e-8)
  plot.window(rng[, 1] + c(-pad, pad), rng[, 2] + c(-pad, pad), asp = 1)
  if (nrow(edges) > 0) {
    strength <- abs(edges$psi)
    width <- 0.5 + 2.5 * (strength - min(strength)) / max(diff(range(strength)), 1e-12)
    segments(position[edges$i, 1], position[edges$i, 2],
             position[edges$j, 1], position[edges$j, 2], lwd = width,
             col = rep_len(edge_col, nrow(edges)))
  }
  # Nodes shrink with their number so that short edges between neighbours stay visible.
  node_size <- 1.2 * min(1, sqrt(30 / max(1, sum(shown))))
  node_args <- utils::modifyList(list(pch = 21, bg = "lightblue", col = "grey20",
                                      cex = node_size, lwd = 0.6), list(...))
  do.call(points, c(list(position[shown, 1], position[shown, 2]), node_args))
  if (isTRUE(labels)) {
    text(position[shown, 1], position[shown, 2], node_names(x)[shown], pos = 3,
         cex = 0.7, offset = 0.4)
  }
  title(main)
  invisible(x)
}

#' @export
as.matrix.tavik_graph <- function(x, ...) x$adjacency

#' Convert a learned graph to an igraph graph
#'
#' @param graph a \code{"tavik_graph"} from \code{\link{psi_learn}}.
#' @return An undirected igraph graph with one vertex per variable (named after
#'   the columns of the data, or numbered) and one edge per learned edge, with
#'   the edge attribute \code{psi}.  Needs the igraph package.
#' @examples
#' if (requireNamespace("igraph", quietly = TRUE)) {
#'   set.seed(1)
#'   graph <- psi_learn(simulate_band(n = 60, p = 20)$x, sweeps = 2)
#'   g <- as_igraph(graph)
#'   igraph::degree(g)
#' }
#' @export
as_igraph <- function(graph) {
  if (!inherits(graph, "tavik_graph")) {
    arg_error("`graph` must be a \"tavik_graph\" from psi_learn(), not %s", show_value(graph))
  }
  if (!requireNamespace("igraph", quietly = TRUE)) {
    stop("as_igraph() needs the igraph package; install it first", call. = FALSE)
  }
  edges <- graph$scores[graph$scores$edge, , drop = FALSE]
  g <- igraph::make_empty_graph(n = graph$p, directed = FALSE)
  g <- igraph::set_vertex_attr(g, "name", value = node_names(graph))
  g <- igraph::add_edges(g, as.vector(rbind(edges$i, edges$j)))
  igraph::set_edge_attr(g, "psi", value = edges$psi)
}

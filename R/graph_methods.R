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
    if (!is.null(fit)) {
      cat(sprintf("  %s-stage mixture: K = %d, null share %.4g, %d scores screened\n",
                  stage, nrow(fit), attr(fit, "null_share"), attr(fit, "rows")))
    }
  }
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

# Fruchterman-Reingold from a circle (no random start, so R's random stream is left
# alone): attraction d^2/k along edges, repulsion k^2/d between all nodes, a step that
# cools linearly. O(V^2) per iteration, for the few hundred nodes a plot can show.
spring_layout <- function(v, from, to, iterations = 60) {
  angle <- 2 * pi * (seq_len(v) - 1) / v
  pos <- cbind(cos(angle), sin(angle)) * sqrt(v)
  if (v < 2) return(pos)
  k <- sqrt(4 * v / v)  # the ideal distance in an area of 4v
  step <- sqrt(v) / 10
  for (it in seq_len(iterations)) {
    dx <- outer(pos[, 1], pos[, 1], "-")
    dy <- outer(pos[, 2], pos[, 2], "-")
    d2 <- pmax(dx^2 + dy^2, 1e-4)
    push <- k^2 / d2
    diag(push) <- 0
    fx <- rowSums(dx * push)
    fy <- rowSums(dy * push)
    if (length(from) > 0) {
      ex <- pos[from, 1] - pos[to, 1]
      ey <- pos[from, 2] - pos[to, 2]
      pull <- sqrt(pmax(ex^2 + ey^2, 1e-8)) / k
      fx <- fx - node_sums(from, ex * pull, v) + node_sums(to, ex * pull, v)
      fy <- fy - node_sums(from, ey * pull, v) + node_sums(to, ey * pull, v)
    }
    fx[is.na(fx)] <- 0
    fy[is.na(fy)] <- 0
    len <- pmax(sqrt(fx^2 + fy^2), 1e-9)
    move <- pmin(len, step * (1 - (it - 1) / iterations))
    pos <- pos + cbind(fx, fy) / len * move
  }
  pos
}

# Sums of w over the entries of each node 1..v.
node_sums <- function(index, w, v) {
  total <- numeric(v)
  s <- rowsum(w, index)
  total[as.integer(rownames(s))] <- s[, 1]
  total
}

#' Plot a learned graph
#'
#' Draws the network from its edge list: one segment per edge, its width
#' growing with the absolute psi score, and the nodes on top.  Up to 100 nodes
#' are placed on a circle; larger graphs get a force-directed
#' (Fruchterman-Reingold) layout, and their nodes without edges are left out
#' unless \code{isolated = TRUE}.
#'
#' @param x a \code{"tavik_graph"} from \code{\link{psi_learn}}.
#' @param layout \code{"auto"} (a circle up to 100 drawn nodes, otherwise
#'   \code{"spring"}); \code{"circle"}; \code{"spring"}, a force-directed layout
#'   started from the circle (no random numbers are drawn); \code{"fr"}, the
#'   Fruchterman-Reingold layout of the igraph package (which draws from R's
#'   random generator); or a matrix of p rows holding the x and y position of
#'   every node.
#' @param isolated draw the nodes without edges too; by default when the graph
#'   has at most 100 nodes.
#' @param labels draw the node names (\code{TRUE}) or not (\code{FALSE}); by
#'   default when there are at most 50 nodes to draw.  Or the name of a column
#'   of the node table (\code{as.data.frame(x, what = "nodes")}), such as a
#'   container's gene symbols, or a vector of one label per node.
#' @param main the title.
#' @param edge_col the colour of the edges, recycled over the edges in the
#'   order of \code{x$edges}.
#' @param ... further graphical parameters for the nodes (\code{\link{points}});
#'   a vector of one value per node (length p) follows its nodes when some are
#'   left out.
#' @return \code{x}, invisibly.
#' @examples
#' set.seed(1)
#' sim <- simulate_band(n = 100, p = 20)
#' graph <- psi_learn(sim$x)
#' plot(graph)
#' # false edges in red
#' edges <- graph$edges
#' plot(graph, edge_col = ifelse(sim$truth[cbind(edges$i, edges$j)] == 1, "grey40", "red"))
#' plot(graph, isolated = FALSE, col = "darkred")
#' @export
plot.tavik_graph <- function(x, layout = "auto", isolated = NULL, labels = NULL,
                             main = NULL, edge_col = "grey40", ...) {
  p <- x$p
  edges <- x$edges
  degree <- node_degree(x)
  if (is.null(isolated)) isolated <- p <= 100
  isolated <- check_flag(isolated, "isolated")
  shown <- if (isolated) rep(TRUE, p) else degree > 0
  count <- sum(shown)
  if (is.null(main)) main <- sprintf("%d nodes, %d edges", p, nrow(edges))
  if (identical(layout, "auto")) layout <- if (count <= 100) "circle" else "spring"

  position <- matrix(0, p, 2)
  if (is.matrix(layout)) {
    if (!is.numeric(layout) || nrow(layout) != p || ncol(layout) < 2) {
      arg_error("`layout` must be a numeric matrix of %d rows and 2 columns", p)
    }
    position <- layout[, 1:2, drop = FALSE]
  } else if (identical(layout, "circle")) {
    angle <- 2 * pi * (seq_len(count) - 1) / max(count, 1)
    position[shown, ] <- cbind(cos(angle), sin(angle))
  } else if (identical(layout, "spring")) {
    index <- cumsum(shown)
    position[shown, ] <- spring_layout(count, index[edges$i], index[edges$j])
  } else if (identical(layout, "fr")) {
    position <- igraph::layout_with_fr(as_igraph(x))
  } else {
    arg_error("`layout` must be \"auto\", \"circle\", \"spring\", \"fr\" or a matrix of node positions")
  }
  if (is.null(labels)) labels <- count <= 50

  plot.new()
  if (count == 0) {
    plot.window(c(-1, 1), c(-1, 1), asp = 1)
    text(0, 0, "no edges", col = "grey40")
    title(main)
    return(invisible(x))
  }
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
  node_size <- 1.2 * min(1, sqrt(30 / max(1, count)))
  node_args <- node_style(shown, list(pch = 21, bg = "lightblue", col = "grey20",
                                       cex = node_size, lwd = 0.6), list(...))
  do.call(points, c(list(position[shown, 1], position[shown, 2]), node_args))
  label_text <- plot_labels(x, labels)
  if (!is.null(label_text)) {
    text(position[shown, 1], position[shown, 2], label_text[shown], pos = 3,
         cex = 0.7, offset = 0.4)
  }
  title(main)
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

# The graphical parameters of the drawn nodes: the user's over the defaults, and a
# value per node (one for each of the p nodes) kept for the nodes drawn only.
node_style <- function(shown, defaults, given) {
  p <- length(shown)
  args <- utils::modifyList(defaults, given)
  lapply(args, function(v) if (length(v) == p && p > 1) v[shown] else v)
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
    arg_error("`graph` holds no psi scores (it was learned with keep_psi = FALSE)")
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

# The network plot of a "tavik_graph": the layout chosen by size and structure
# (R/layout.R), the drawing filling the device, edges shaded by their q-values, groups as
# colours with a legend, and the names of the hubs on large graphs.

#' Plot a learned graph
#'
#' Draws the network from its edge list.  Up to 30 nodes go on a circle,
#' unless their edges join neighbours in the order of the columns (as in band
#' or time-ordered data, whose edges a circle would hide under the nodes);
#' otherwise, and always for larger graphs, a force-directed layout places
#' linked nodes near each other, each connected component on its own and the
#' components packed in rows, largest first.  The layout is computed from the
#' graph alone, so a graph is drawn the same way every time (and as
#' \code{\link{write_html}} draws it).  Edges are darker and wider the smaller
#' their q-value, nodes larger the higher their degree; on a graph of more than
#' 50 drawn nodes only the names of the hubs are written.
#'
#' @param x a \code{"tavik_graph"} from \code{\link{psi_learn}}.
#' @param layout \code{"auto"} (a circle for up to 30 nodes whose edges do not
#'   join neighbours in order, otherwise \code{"spring"}); \code{"circle"};
#'   \code{"spring"}, the force-directed layout (no random numbers are drawn);
#'   \code{"fr"}, the Fruchterman-Reingold layout of the igraph package (which
#'   draws from R's random generator); or a matrix of p rows holding the x and
#'   y position of every node.
#' @param groups \code{NULL}, or a factor (or vector) of one value per node,
#'   such as sectors or taxa: the nodes are coloured by group, with a legend.
#' @param isolated draw the nodes without edges too; by default when the graph
#'   has at most 100 nodes, since on larger graphs they crowd out the rest.
#' @param labels draw the node names: \code{TRUE}, \code{FALSE}, or by default
#'   all names up to 50 drawn nodes and the names of the \code{hubs} beyond.
#'   The name of a column of the node table (\code{as.data.frame(x, what =
#'   "nodes")}), such as a container's gene symbols, or one label per node,
#'   gives the text drawn in place of the names.
#' @param hubs the number of nodes of highest degree named on a large graph.
#' @param main the title; by default the numbers of nodes and edges.
#' @param edge_col \code{NULL} (grey, darker the smaller the q-value), or the
#'   colours of the edges, recycled over the edges in the order of
#'   \code{x$edges}.
#' @param legend whether to draw the legend of the groups.
#' @param ... further graphical parameters for the nodes (\code{\link{points}});
#'   \code{col} sets their fill.  A vector of one value per node (length p)
#'   follows its nodes when some are left out.
#' @return \code{x}, invisibly.
#' @examples
#' set.seed(1)
#' sim <- simulate_band(n = 100, p = 20)
#' graph <- psi_learn(sim$x)
#' plot(graph)
#' # false edges in red
#' edges <- graph$edges
#' plot(graph, edge_col = ifelse(sim$truth[cbind(edges$i, edges$j)] == 1, "grey40", "red"))
#' # two groups of variables
#' plot(graph, groups = rep(c("first half", "second half"), each = 10))
#' @export
plot.tavik_graph <- function(x, layout = "auto", groups = NULL, isolated = NULL,
                             labels = NULL, hubs = 10, main = NULL, edge_col = NULL,
                             legend = TRUE, ...) {
  p <- x$p
  edges <- x$edges
  degree <- node_degree(x)
  groups <- check_groups(groups, p)
  if (is.null(isolated)) isolated <- p <= 100
  isolated <- check_flag(isolated, "isolated")
  legend <- check_flag(legend, "legend")
  hubs <- check_whole(hubs, "hubs", 0L)
  shown <- if (isolated || is.matrix(layout)) rep(TRUE, p) else degree > 0
  count <- sum(shown)
  if (is.null(main)) {
    main <- sprintf("%d nodes, %d edges", p, nrow(edges))
    if (count < p) main <- sprintf("%s (%d without edges not drawn)", main, p - count)
  }
  placed <- graph_positions(p, edges$i, edges$j, shown, layout)
  position <- placed$position

  has_legend <- legend && !is.null(groups) && count > 0
  old <- par(mar = c(0.4, 0.4, if (nzchar(main)) 2.2 else 0.4, 0.4))
  on.exit(par(old))
  plot.new()
  if (count == 0) {
    plot.window(c(-1, 1), c(-1, 1), asp = 1)
    text(0, 0, "no edges", col = "grey40")
    title(main)
    return(invisible(x))
  }
  colours <- if (is.null(groups)) NULL else group_colours(nlevels(groups))
  # The legend gets a strip of its own, at the right or, when that would take more than
  # a quarter of the width, at the bottom, so that it covers no node.
  if (has_legend) {
    present <- levels(groups)[table(groups[shown]) > 0]
    width <- legend_width(present)
    device <- par("din")
    columns <- 1L
    if (width > device[1] / 4) {
      columns <- max(1L, min(length(present), floor((device[1] - 0.4) / width)))
      height <- (ceiling(length(present) / columns) + 0.6) * 0.8 * par("csi")
      par(mar = par("mar") + c(height / par("csi"), 0, 0, 0))
    } else {
      par(mar = par("mar") + c(0, 0, 0, width / par("csi")))
    }
  }
  rng <- apply(position[shown, , drop = FALSE], 2, range)
  if (!all(is.finite(rng))) rng <- matrix(c(-1, 1, -1, 1), 2)
  pad <- 0.03 * max(diff(rng[, 1]), diff(rng[, 2]), 1e-8)
  plot.window(rng[, 1] + c(-pad, pad), rng[, 2] + c(-pad, pad), asp = 1)

  drawn <- shown[edges$i] & shown[edges$j]
  if (any(drawn)) {
    e <- edges[drawn, , drop = FALSE]
    look <- edge_look(e$qvalue, e$psi, count, edge_col, drawn, nrow(edges))
    # The weakest first, so that strong edges lie on top.
    o <- order(look$strength)
    segments(position[e$i[o], 1], position[e$i[o], 2], position[e$j[o], 1], position[e$j[o], 2],
             lwd = look$width[o], col = look$col[o])
  }
  # Nodes shrink with their number so that short edges between neighbours stay visible,
  # and grow with their degree so that hubs stand out.
  base_size <- min(1.3, max(0.45, 1.3 * sqrt(30 / count)))
  grow <- if (max(degree) > 0) sqrt(degree / max(degree)) else 0
  size <- base_size * if (count > 50) 0.7 + 0.9 * grow else 1
  fill <- if (is.null(groups)) rep("#4C8CBF", p) else colours[as.integer(groups)]
  fill[is.na(fill)] <- "grey70"
  defaults <- list(pch = 21, bg = fill, col = "grey15", cex = size,
                   lwd = if (count > 300) 0.3 else 0.6)
  given <- list(...)
  if (!is.null(given$col) && is.null(given$bg)) {
    given$bg <- given$col
    given$col <- NULL
  }
  node_args <- node_style(shown, defaults, given)
  do.call(points, c(list(position[shown, 1], position[shown, 2]), node_args))

  names <- node_names(x)
  # A column of the node table (a container's annotation) or one label per node gives
  # the text; which nodes are named follows the default rule.
  if (!is.null(labels) && !is.logical(labels)) {
    names <- plot_labels(x, labels)
    labels <- NULL
  }
  if (is.null(labels)) labels <- if (count <= 50) "all" else "hubs"
  else labels <- if (check_flag(labels, "labels")) "all" else "none"
  by_degree <- which(shown)[order(-degree[shown], which(shown))]
  named <- switch(labels,
                  all = which(shown),
                  hubs = apart(by_degree[degree[by_degree] > 0], position, names, hubs),
                  none = integer())
  if (length(named)) {
    cex <- if (labels == "all") min(0.8, max(0.5, 0.8 * sqrt(30 / count))) else 0.75
    side <- if (labels == "all") label_sides(position[named, , drop = FALSE], names[named], cex)
            else 3
    halo_text(position[named, 1], position[named, 2], names[named], cex = cex,
              offset = 0.3 + 0.25 * size[named] * (labels == "hubs"),
              font = if (labels == "hubs") 2 else 1, pos = side)
  }
  title(main, cex.main = 1)
  if (has_legend) {
    fills <- colours[match(present, levels(groups))]
    if (columns == 1L) {
      graphics::legend(x = grconvertX(grconvertX(1, "nfc", "inches") - width, "inches", "user"),
                       y = grconvertY(1, "npc", "user"), legend = present, pt.bg = fills,
                       pch = 21, col = "grey15", pt.cex = 1.2, bty = "n", cex = 0.8, xpd = NA)
    } else {
      graphics::legend(x = grconvertX(0.5, "nfc", "user"), y = grconvertY(0, "nfc", "user"),
                       xjust = 0.5, yjust = 0, legend = present, pt.bg = fills, ncol = columns,
                       pch = 21, col = "grey15", pt.cex = 1.2, bty = "n", cex = 0.8, xpd = NA,
                       text.width = grconvertX(width - 0.35, "inches", "user") -
                         grconvertX(0, "inches", "user"))
    }
  }
  invisible(x)
}

# The graphical parameters of the drawn nodes: the user's over the defaults, and a
# value per node (one for each of the p nodes) kept for the nodes drawn only.
node_style <- function(shown, defaults, given) {
  p <- length(shown)
  args <- utils::modifyList(defaults, given)
  lapply(args, function(v) if (length(v) == p && p > 1) v[shown] else v)
}

# NULL, or the groups as a factor of p values (unused levels dropped).
check_groups <- function(groups, p) {
  if (is.null(groups)) return(NULL)
  if (!is.atomic(groups) || length(groups) != p) {
    arg_error("`groups` must hold one value per node (%d), not %s", p, show_value(groups))
  }
  droplevels(as.factor(groups))
}

# Distinct colours for n groups: Okabe and Ito's palette for colour-blind readers (its
# black left out) up to 8 groups, then evenly spaced hues of equal lightness.
group_colours <- function(n) {
  if (n <= 8) unname(grDevices::palette.colors(9, "Okabe-Ito")[-1][seq_len(n)])
  else grDevices::hcl.colors(n, "Dark 3")
}

# Inches of the legend strip for these labels.
legend_width <- function(labels) {
  max(graphics::strwidth(labels, units = "inches", cex = 0.8)) + 0.45
}

# Width, colour and drawing order of the drawn edges. The strength of an edge is its rank
# by q-value (ties by |psi|), mapped to width and to the opacity of grey; with many nodes
# or edges the lines are thinner and fainter, so that the nodes stay visible.
edge_look <- function(qvalue, psi, count, edge_col, drawn, total) {
  m <- length(qvalue)
  q <- if (is.null(qvalue)) rep(0, m) else qvalue
  strength <- if (m > 1) (order(order(-q, abs(psi))) - 1) / (m - 1) else 1
  crowd <- max(count, m)
  scale <- if (crowd > 1000) 0.35 else if (crowd > 200) 0.55 else 1
  width <- scale * (0.5 + 2.5 * strength)
  if (is.null(edge_col)) {
    alpha <- (0.2 + 0.7 * strength) * if (crowd > 1000) 0.6 else 1
    col <- grDevices::gray(0.3 - 0.25 * strength, alpha = alpha)
  } else {
    col <- rep_len(edge_col, total)[drawn]
  }
  list(strength = strength, width = width, col = col)
}

# Text with a white outline, readable over edges and nodes.
halo_text <- function(x, y, labels, cex, offset, font, pos = 3) {
  r <- 0.06 * cex
  for (a in seq(0, 2 * pi, length.out = 9)[-9]) {
    dx <- grconvertX(r * cos(a), "lines", "user") - grconvertX(0, "lines", "user")
    dy <- grconvertY(r * sin(a), "lines", "user") - grconvertY(0, "lines", "user")
    text(x + dx, y + dy, labels, pos = pos, offset = offset, cex = cex, col = "white",
         font = font)
  }
  text(x, y, labels, pos = pos, offset = offset, cex = cex, col = "grey5", font = font)
}

# The first `wanted` of the candidate nodes (best first) whose names, written above them,
# overlap no name taken before: hubs of one dense cluster would otherwise print over each
# other.
apart <- function(candidates, position, names, wanted, cex = 0.75) {
  taken <- integer()
  boxes <- matrix(0, 0, 4)
  w <- graphics::strwidth(names[candidates], cex = cex, font = 2) * 1.1
  h <- graphics::strheight("Mg", cex = cex, font = 2) * 1.6
  for (a in seq_along(candidates)) {
    if (length(taken) >= wanted) break
    u <- candidates[a]
    box <- c(position[u, 1] - w[a] / 2, position[u, 1] + w[a] / 2, position[u, 2],
             position[u, 2] + h)
    clash <- box[1] < boxes[, 2] & boxes[, 1] < box[2] & box[3] < boxes[, 4] & boxes[, 3] < box[4]
    if (!any(clash)) {
      taken <- c(taken, u)
      boxes <- rbind(boxes, box)
    }
  }
  taken
}

# A side for each name (text()'s pos: 3 above, 4 right, 1 below, 2 left): the first whose
# box overlaps no name placed before, else above. Neighbours along a chain would otherwise
# write their names over each other.
label_sides <- function(position, names, cex) {
  w <- graphics::strwidth(names, cex = cex) * 1.1
  h <- graphics::strheight("Mg", cex = cex) * 1.3
  gap <- graphics::strheight("M", cex = cex) * 0.5
  boxes <- matrix(0, 0, 4)
  side <- integer(length(names))
  for (a in seq_along(names)) {
    x <- position[a, 1]
    y <- position[a, 2]
    options <- list(`3` = c(x - w[a] / 2, x + w[a] / 2, y + gap, y + gap + h),
                    `4` = c(x + gap, x + gap + w[a], y - h / 2, y + h / 2),
                    `1` = c(x - w[a] / 2, x + w[a] / 2, y - gap - h, y - gap),
                    `2` = c(x - gap - w[a], x - gap, y - h / 2, y + h / 2))
    chosen <- 1L
    for (o in seq_along(options)) {
      b <- options[[o]]
      if (!any(b[1] < boxes[, 2] & boxes[, 1] < b[2] & b[3] < boxes[, 4] & boxes[, 3] < b[4])) {
        chosen <- o
        break
      }
    }
    side[a] <- as.integer(names(options)[chosen])
    boxes <- rbind(boxes, options[[chosen]])
  }
  side
}

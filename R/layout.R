# Node positions for drawing a graph, shared by plot() and write_html(): a force-directed
# layout (Fruchterman and Reingold 1991; Barnes and Hut's quadtree on large graphs) started
# from a fixed arrangement derived from the graph, so the same graph always gets the same
# picture and R's random stream is left alone; and the choice of layout by size and
# structure.

# Start positions: the nodes in breadth-first order from the node of highest degree (ties
# by index), placed on Vogel's sunflower spiral, so that nodes joined by short paths start
# near each other and every component starts in a compact patch of its own.
spiral_start <- function(v, from, to) {
  order <- as.vector(breadth_first_order(v, from, to))
  rank <- integer(v)
  rank[order] <- seq_len(v)
  golden <- pi * (3 - sqrt(5))
  radius <- sqrt(rank - 0.5)
  cbind(radius * cos(rank * golden), radius * sin(rank * golden))
}

# Every node once: each component in breadth-first order from its node of highest degree,
# components by their first node's degree.
breadth_first_order <- function(v, from, to) {
  if (length(from) == 0) return(structure(seq_len(v), component = seq_len(v)))
  degree <- tabulate(c(from, to), nbins = v)
  ends <- c(from, to)
  others <- c(to, from)
  by_node <- order(ends)
  first <- c(1L, cumsum(tabulate(ends, nbins = v)) + 1L)
  neighbours <- others[by_node]
  seen <- logical(v)
  out <- integer(v)
  component <- integer(v)
  filled <- 0L
  found <- 0L
  for (root in order(-degree, seq_len(v))) {
    if (seen[root]) next
    found <- found + 1L
    frontier <- root
    seen[root] <- TRUE
    while (length(frontier)) {
      out[filled + seq_along(frontier)] <- frontier
      component[frontier] <- found
      filled <- filled + length(frontier)
      reach <- unlist(lapply(frontier, function(u) {
        if (first[u + 1L] > first[u]) neighbours[first[u]:(first[u + 1L] - 1L)] else integer()
      }), use.names = FALSE)
      reach <- unique(reach[!seen[reach]])
      reach <- reach[order(-degree[reach], reach)]
      seen[reach] <- TRUE
      frontier <- reach
    }
  }
  structure(out, component = component)
}

# Force-directed positions of v nodes joined by the edges from[e]-to[e]: edges pull their
# ends together (d^2 / k), all nodes push each other apart (k^2 / d; beyond 400 nodes
# through a Barnes-Hut quadtree), a weak pull to the centre holds loose ends, and the step
# cools linearly. Returns a v x 2 matrix scaled into
# [-1, 1]. No random numbers are drawn: the start is fixed by the graph.
force_layout <- function(v, from, to, iterations = NULL) {
  from <- as.integer(from)
  to <- as.integer(to)
  keep <- from != to
  from <- from[keep]
  to <- to[keep]
  if (v == 0) return(matrix(0, 0, 2))
  component <- node_components(v, from, to)
  sizes <- tabulate(component)
  # Each component laid out alone, at a size that gives every component the same density
  # of nodes, then the components packed in rows, largest first: a layout of all at once
  # would push the small ones out to a ring around the large.
  pos <- matrix(0, v, 2)
  local_index <- integer(v)
  members <- split(seq_len(v), component)
  edges_of <- split(seq_along(from), factor(component[from], levels = seq_along(sizes)))
  for (c in seq_along(sizes)) {
    m <- members[[c]]
    local_index[m] <- seq_along(m)
    e <- edges_of[[c]]
    local <- component_layout(length(m), local_index[from[e]], local_index[to[e]], iterations)
    pos[m, ] <- local * sqrt(length(m)) * 0.8
  }
  normalise_positions(pack_components(pos, component, sizes), turn = FALSE)
}

# Component numbers 1, 2, ... by decreasing size (ties by the order of discovery).
node_components <- function(v, from, to) {
  found <- attr(breadth_first_order(v, from, to), "component")
  sizes <- tabulate(found)
  match(found, order(-sizes, seq_along(sizes)))
}

# Shelf packing of the components' bounding boxes into rows of about equal width and
# height overall, largest component first, one unit of space around each.
pack_components <- function(pos, component, sizes) {
  k <- length(sizes)
  if (k == 1) return(pos)
  lo <- rowsum_min(pos, component, k)
  hi <- -rowsum_min(-pos, component, k)
  w <- hi[, 1] - lo[, 1] + 1.5
  h <- hi[, 2] - lo[, 2] + 1.5
  target <- sqrt(sum(w * h)) * 1.3
  x <- 0
  y <- 0
  row_height <- 0
  shift <- matrix(0, k, 2)
  for (c in seq_len(k)) {
    if (x > 0 && x + w[c] > target) {
      x <- 0
      y <- y - row_height
      row_height <- 0
    }
    shift[c, ] <- c(x - lo[c, 1], y - h[c] - lo[c, 2])
    x <- x + w[c]
    row_height <- max(row_height, h[c])
  }
  pos + shift[component, , drop = FALSE]
}

# Column-wise minimum of the rows of m within each group 1..k.
rowsum_min <- function(m, group, k) {
  cbind(vapply(split(m[, 1], factor(group, levels = seq_len(k))), min, 0),
        vapply(split(m[, 2], factor(group, levels = seq_len(k))), min, 0))
}

# The force layout of one connected component (nodes 1..v): the steps run natively
# (src/layout/force_layout.cpp); force_steps_r() below is the same in R, for the tests.
component_layout <- function(v, from, to, iterations = NULL) {
  if (v == 1) return(matrix(0, 1, 2))
  if (v == 2) return(rbind(c(-0.5, 0), c(0.5, 0)) / sqrt(2) / 0.8)
  pos <- spiral_start(v, from, to)
  settings <- layout_settings(v, iterations)
  pos <- native_layout(pos, from, to, settings)
  normalise_positions(pos)
}

# Steps, Barnes-Hut opening angle, gravity and the first step's length. The ideal edge
# length is 1 in an area of about v, the spiral start's density; a weak pull to the
# centre holds loose ends against the push of all other nodes. Up to 400 nodes the push
# is summed over all pairs; beyond, through the quadtree at an angle of 0.8, the usual
# choice of force-directed drawing.
layout_settings <- function(v, iterations = NULL) {
  # 300 steps, fewer (down to 100) beyond 2000 nodes, where each step costs more.
  if (is.null(iterations)) iterations <- as.integer(max(100, min(300, 600000 %/% v)))
  as.double(c(iterations, if (v > 400) 0.8 else 0, 0.02, max(1, sqrt(v) / 8)))
}

# The layout's steps in R, with the push summed over all pairs: the reference that the
# native steps (at angle 0) are tested against.
force_steps_r <- function(pos, from, to, settings) {
  v <- nrow(pos)
  iterations <- settings[1]
  gravity <- settings[3]
  start_step <- settings[4]
  k <- 1
  for (it in seq_len(iterations)) {
    force <- all_repulsion(pos, k)
    if (length(from)) {
      ex <- pos[from, 1] - pos[to, 1]
      ey <- pos[from, 2] - pos[to, 2]
      pull <- sqrt(ex^2 + ey^2) / k
      force[, 1] <- force[, 1] - node_sums(from, ex * pull, v) + node_sums(to, ex * pull, v)
      force[, 2] <- force[, 2] - node_sums(from, ey * pull, v) + node_sums(to, ey * pull, v)
    }
    force <- force - gravity * pos * sqrt(rowSums(pos^2)) / sqrt(v)
    len <- sqrt(rowSums(force^2))
    step <- start_step * (1 - (it - 1) / iterations) + 0.01
    move <- ifelse(len > 0, pmin(len, step) / pmax(len, 1e-12), 0)
    pos <- pos + force * move
  }
  pos
}

# Repulsion k^2 / d between every two nodes, as its x and y parts: O(v^2).
all_repulsion <- function(pos, k) {
  dx <- outer(pos[, 1], pos[, 1], "-")
  dy <- outer(pos[, 2], pos[, 2], "-")
  push <- k^2 / pmax(dx^2 + dy^2, 1e-6)
  diag(push) <- 0
  cbind(rowSums(dx * push), rowSums(dy * push))
}

# Sums of w over the entries of each node 1..v (`sorted`: index is non-decreasing), by
# running sums over the entries in node order: rowsum() would spend most of the layout's
# time hashing the node numbers.
node_sums <- function(index, w, v, sorted = FALSE) {
  if (!length(index)) return(numeric(v))
  if (!sorted) {
    o <- order(index, method = "radix")
    w <- w[o]
  }
  running <- c(0, cumsum(w))
  ends <- running[cumsum(tabulate(index, nbins = v)) + 1L]
  ends - c(0, ends[-v])
}

# Centred on the middle of the bounding box, the longer side spanning [-1, 1], and turned
# so the wider spread lies across (the device is usually wider than tall).
normalise_positions <- function(pos, turn = TRUE) {
  centre <- colMeans(pos)
  pos <- sweep(pos, 2, centre)
  if (turn && nrow(pos) > 2) {
    axes <- eigen(crossprod(pos), symmetric = TRUE)$vectors
    # Sign fixed by the first entry, so the picture does not flip between platforms.
    axes <- sweep(axes, 2, ifelse(axes[1, ] < 0, -1, 1), "*")
    pos <- pos %*% axes
  }
  mid <- (apply(pos, 2, max) + apply(pos, 2, min)) / 2
  pos <- sweep(pos, 2, mid)
  span <- max(abs(pos))
  if (span > 0) pos <- pos / span
  pos
}

# Whether the edges join neighbours in the order of the nodes: most edges span at most a
# few places, as in band and chain graphs. A circle then draws them as short arcs hidden
# under the nodes.
edges_in_order <- function(from, to) {
  length(from) > 0 && stats::median(abs(from - to)) <= 3
}

# The positions of the nodes drawn (`shown`, logical over the p nodes) as a p x 2 matrix
# (the others at 0), and the name of the layout used. "auto" takes the circle for up to 30
# nodes whose edges do not join neighbours in order, otherwise the force layout.
graph_positions <- function(p, from, to, shown, layout = "auto") {
  position <- matrix(0, p, 2)
  count <- sum(shown)
  if (is.matrix(layout)) {
    if (!is.numeric(layout) || nrow(layout) != p || ncol(layout) < 2) {
      arg_error("`layout` must be a numeric matrix of %d rows and 2 columns", p)
    }
    return(list(position = layout[, 1:2, drop = FALSE], layout = "given"))
  }
  if (!is.character(layout) || length(layout) != 1 || is.na(layout) ||
      !layout %in% c("auto", "circle", "spring", "fr")) {
    arg_error("`layout` must be \"auto\", \"circle\", \"spring\", \"fr\" or a matrix of node positions")
  }
  index <- cumsum(shown)
  keep <- shown[from] & shown[to]
  a <- index[from[keep]]
  b <- index[to[keep]]
  if (layout == "auto") layout <- if (count <= 30 && !edges_in_order(a, b)) "circle" else "spring"
  if (layout == "circle") {
    angle <- pi / 2 - 2 * pi * (seq_len(count) - 1) / max(count, 1)
    position[shown, ] <- cbind(cos(angle), sin(angle))
  } else if (layout == "spring") {
    position[shown, ] <- force_layout(count, a, b)
  } else {
    if (!requireNamespace("igraph", quietly = TRUE)) {
      tavik_abort("layout = \"fr\" needs the igraph package; install it first", "tavik_dependency_error")
    }
    g <- igraph::make_graph(as.vector(rbind(a, b)), n = count, directed = FALSE)
    position[shown, ] <- normalise_positions(igraph::layout_with_fr(g))
  }
  list(position = position, layout = layout)
}

# The layout shared by plot() and write_html(): deterministic, leaves R's random stream
# alone, places linked nodes close, keeps components apart; its native steps agree with
# the R reference; and the choice of layout by size and order.

test_that("the force layout is deterministic, draws no random numbers and fits [-1, 1]", {
  # Two triangles joined by a path, and a separate pair.
  from <- c(1, 2, 3, 3, 4, 5, 5, 6, 9)
  to <- c(2, 3, 1, 4, 5, 6, 7, 7, 10)
  set.seed(1)
  seed <- .Random.seed
  a <- tavik:::force_layout(10, from, to)
  expect_identical(.Random.seed, seed)
  expect_identical(tavik:::force_layout(10, from, to), a)
  expect_identical(dim(a), c(10L, 2L))
  expect_true(all(is.finite(a)))
  expect_equal(max(abs(a)), 1)
  d <- as.matrix(dist(a))
  linked <- cbind(from, to)
  expect_lt(max(d[linked]), median(d[upper.tri(d)]))
  # Node 8 has no edge: nearer to no node than the linked pairs are to each other.
  expect_gt(min(d[8, -8]), max(d[cbind(9, 10)], d[linked]) / 2)
})

test_that("the native steps follow the R reference, and the quadtree at angle 0 is exact", {
  set.seed(2)
  # Clustered nodes, two of them on one spot (a leaf the tree cannot split).
  pos <- rbind(matrix(runif(2 * 450, 0, 15), ncol = 2), matrix(rnorm(100, 5, 0.05), ncol = 2),
               c(3, 3), c(3, 3))
  v <- nrow(pos)
  from <- c(1:(v - 1), sample(v, 100))
  to <- c(2:v, sample(v, 100))
  keep <- from != to
  from <- from[keep]
  to <- to[keep]
  native <- function(settings) {
    tavik:::native_layout(pos, from, to, settings)
  }
  reference <- tavik:::force_steps_r(pos, from, to, c(3, 0, 0.02, 3))
  expect_equal(native(c(3, 0, 0.02, 3)), reference, tolerance = 1e-10)
  # The tree opens every cell at angle 0: the same sums in another order.
  expect_equal(native(c(3, 1e-300, 0.02, 3)), reference, tolerance = 1e-10)
  index <- c(3L, 1L, 3L, 5L, 1L)
  w <- c(0.5, 2, -1, 4, 8)
  expect_equal(tavik:::node_sums(index, w, 6), c(10, 0, -0.5, 0, 4, 0))
  expect_equal(tavik:::node_sums(sort(index), w[order(index)], 6, sorted = TRUE),
               c(10, 0, -0.5, 0, 4, 0))
  expect_error(tavik:::native_layout(pos, 1L, 1L, c(1, 0, 0, 1)), "joins 1 and 1")
})

test_that("a large ring is drawn as a ring, and components do not overlap", {
  v <- 600
  ring <- tavik:::force_layout(v, seq_len(v), c(2:v, 1))
  step <- sqrt(rowSums((ring - ring[c(2:v, 1), ])^2))
  # Every edge far shorter than the ring's width: no node thrown across.
  expect_lt(max(step), 0.2 * diff(range(ring[, 1])))
  # Three chains of 40, 25 and 10 nodes: their bounding boxes are disjoint.
  chain <- function(start, n) list(from = start + 0:(n - 2), to = start + 1:(n - 1))
  parts <- list(chain(1, 40), chain(41, 25), chain(66, 10))
  from <- unlist(lapply(parts, `[[`, "from"))
  to <- unlist(lapply(parts, `[[`, "to"))
  pos <- tavik:::force_layout(75, from, to)
  component <- tavik:::node_components(75, from, to)
  expect_identical(tabulate(component), c(40L, 25L, 10L))
  box <- function(c) apply(pos[component == c, ], 2, range)
  for (pair in list(c(1, 2), c(1, 3), c(2, 3))) {
    a <- box(pair[1])
    b <- box(pair[2])
    apart <- a[2, 1] < b[1, 1] || b[2, 1] < a[1, 1] || a[2, 2] < b[1, 2] || b[2, 2] < a[1, 2]
    expect_true(apart)
  }
})

test_that("the circle is chosen only for small graphs not joined in order", {
  choose <- function(p, from, to) {
    tavik:::graph_positions(p, from, to, rep(TRUE, p), "auto")$layout
  }
  set.seed(3)
  random <- t(combn(20, 2))[sample(190, 30), ]
  expect_identical(choose(20, random[, 1], random[, 2]), "circle")
  expect_identical(choose(20, c(1:19, 1:18), c(2:20, 3:20)), "spring")  # band
  big <- t(combn(31, 2))[sample(465, 40), ]
  expect_identical(choose(31, big[, 1], big[, 2]), "spring")
  expect_error(tavik:::graph_positions(5, 1, 2, rep(TRUE, 5), "nope"),
               class = "tavik_input_error")
})

test_that("plot draws groups with a legend at any device shape and checks them", {
  set.seed(4)
  sim <- simulate_band(n = 120, p = 60)
  graph <- psi_learn(sim$x)
  groups <- rep(c("a long sector name", "b", "c"), each = 20)
  for (size in list(c(5, 5), c(12, 5), c(4, 8))) {
    pdf(NULL, width = size[1], height = size[2])
    expect_identical(plot(graph, groups = groups), graph)
    expect_identical(plot(graph, groups = factor(groups), isolated = FALSE, hubs = 3,
                          labels = TRUE, col = "red"), graph)
    dev.off()
  }
  pdf(NULL)
  on.exit(dev.off())
  expect_error(plot(graph, groups = 1:3), class = "tavik_input_error")
  expect_error(plot(graph, hubs = -1), class = "tavik_input_error")
})

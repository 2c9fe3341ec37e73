# The R functions' answers do not depend on the order of the columns: the same named
# edges, psi scores (mapped through the permutation) and q-values, on data built so that
# neighbourhood sizes and scores tie often. Node names are unique.

# Every pair's psi score as a named symmetric matrix.
named_psi <- function(graph) psi_matrix(graph)

edge_table <- function(graph) {
  e <- graph$edges
  key <- paste(pmin(e$from, e$to), pmax(e$from, e$to))
  o <- order(key)
  data.frame(key = key[o], psi = e$psi[o], q = e$qvalue[o])
}

test_that("permuted columns give the same named edges, psi scores and q-values, where ties are many", {
  cases <- list(
    list(name = "signs, 60 columns", x = sign_data(40, 60, 1), args = list()),
    list(name = "signs, 60 columns, bound of 2, no null-only fit", x = sign_data(40, 60, 1),
         args = list(max_neighbours = 2, K_min = 2)),
    list(name = "signs, 460 columns (subsampled pairs)", x = sign_data(60, 460, 3, flips = 12),
         args = list(max_neighbours = 4, sweeps = 3), orders = 1))
  for (case in cases) {
    x <- case$x
    r <- abs(cor(x)[upper.tri(diag(ncol(x)))])
    expect_gt(mean(duplicated(r)), 0.5, label = case$name)
    learn <- function(x, ...) {
      set.seed(3)
      suppressMessages(suppressWarnings(
        do.call(psi_learn, c(list(x, progress = FALSE), case$args, list(...)))))
    }
    one <- learn(x)
    expect_gt(nrow(one$edges), 0, label = case$name)
    psi_one <- named_psi(one)
    set.seed(11)
    orders <- list(sample(ncol(x)), rev(seq_len(ncol(x))))
    orders <- orders[seq_len(if (is.null(case$orders)) 2 else case$orders)]
    moved <- 0
    exact_one <- learn(x, exact = TRUE)
    for (o in orders) {
      other <- learn(x[, o])
      expect_identical(edge_table(other), edge_table(one), label = case$name)
      expect_identical(other$fits, one$fits, label = case$name)
      psi_other <- named_psi(other)[colnames(x), colnames(x)]
      expect_identical(psi_other, psi_one, label = case$name)
      # The index-order rules of exact = TRUE do move with the order on these data: the
      # cases reach the ties.
      exact_other <- learn(x[, o], exact = TRUE)
      moved <- moved + !identical(named_psi(exact_other)[colnames(x), colnames(x)],
                                  named_psi(exact_one))
    }
    expect_gt(moved, 0, label = case$name)
  }
})

test_that("psi_scores of permuted columns are the permuted psi scores", {
  x <- sign_data(40, 60, 2)
  set.seed(5)
  one <- suppressWarnings(psi_scores(x, progress = FALSE))
  o <- sample(ncol(x))
  set.seed(5)
  other <- suppressWarnings(psi_scores(x[, o], progress = FALSE))
  keyed <- function(s) {
    key <- paste(pmin(s$from, s$to), pmax(s$from, s$to))
    s$psi[order(key)]
  }
  expect_identical(keyed(other), keyed(one))
})

test_that("repeated or missing column names are made unique with a warning", {
  set.seed(2)
  x <- simulate_band(n = 200, p = 12)$x
  cases <- list(
    list(names = rep(c("a", "b", "a.1"), 4), pattern = "repeated"),
    list(names = c(NA, "", paste0("g", 3:12)), pattern = "unnamed"),
    list(names = c("V2", NA, rep("g", 10)), pattern = "unnamed column.*repeated"))
  for (case in cases) {
    colnames(x) <- case$names
    expect_warning(graph <- psi_learn(x, progress = FALSE), case$pattern,
                   class = "tavik_names_warning")
    nodes <- rownames(graph$adjacency)
    expect_length(nodes, ncol(x))
    expect_false(anyDuplicated(nodes) > 0 || anyNA(nodes) || any(!nzchar(nodes)))
    kept <- !is.na(case$names) & nzchar(case$names) & !duplicated(case$names)
    expect_identical(nodes[kept], case$names[kept])
    expect_true(all(c(graph$edges$from, graph$edges$to) %in% nodes))
    if (requireNamespace("igraph", quietly = TRUE)) {
      expect_identical(igraph::V(as_igraph(graph))$name, nodes)
    }
  }
  colnames(x) <- paste0("g", 1:12)
  expect_no_warning(psi_learn(x, progress = FALSE))
})

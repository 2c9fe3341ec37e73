# Shared by the interface tests: small band data and the graph invariants.

band_data <- function(n = 60, p = 12, seed = 11) {
  set.seed(seed)
  simulate_band(n, p)
}

expect_valid_graph <- function(graph) {
  a <- graph$adjacency
  expect_true(is.integer(a))
  expect_equal(dim(a), c(graph$p, graph$p))
  expect_true(all(a %in% c(0L, 1L)))
  expect_true(isSymmetric(unname(a)))
  expect_true(all(diag(a) == 0L))
  expect_identical(graph$scores$edge, a[cbind(graph$scores$i, graph$scores$j)] == 1L)
}

# Runs `code` in a fresh empty working directory and fails if it leaves anything there.
expect_working_directory_untouched <- function(code) {
  dir <- tempfile("wd-")
  dir.create(dir)
  writeLines("keep me", file.path(dir, "sim0.mat"))
  old <- setwd(dir)
  on.exit({
    setwd(old)
    unlink(dir, recursive = TRUE)
  })
  value <- force(code)
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "sim0.mat")
  expect_identical(readLines(file.path(dir, "sim0.mat")), "keep me")
  invisible(value)
}

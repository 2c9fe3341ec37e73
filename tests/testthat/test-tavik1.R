# tavik1 and tavik_sub through .C: files, messages, unchanged arguments, reproducibility
# under set.seed, the graph invariants, and recovery of a known sparse graph.

graph_args <- function(x, M = 5L, alpha1 = 0.05, alpha2 = 0.05, k = c(3L, 2L), sweeps = 3L) {
  list(as.double(t(x)), as.integer(M), nrow(x), ncol(x), as.double(alpha1),
       as.double(alpha2), k[1], k[2], as.integer(sweeps))
}

call_tavik1 <- function(args) do.call(.C, c(list("tavik1"), args, PACKAGE = "tavik"))

call_tavik_sub <- function(args) {
  do.call(.C, c(list("tavik_sub"), args[-6], PACKAGE = "tavik"))
}

read_psi <- function() {
  read.table("sim0.pcor.est.ini", col.names = c("i", "j", "psi"))
}

read_adjacency <- function(p) {
  lines <- readLines("sim0.mat")
  expect_length(lines, p)
  expect_true(all(grepl("^( [01])+$", lines)))
  a <- do.call(rbind, lapply(strsplit(sub("^ ", "", lines), " "), as.integer))
  expect_equal(dim(a), c(p, p))
  expect_true(isSymmetric(a))
  expect_true(all(diag(a) == 0L))
  a
}

test_that("a band graph is recovered, and the edges are the pairs of largest psi score", {
  sim <- band_data(200, 100, seed = 1)
  args <- graph_args(sim$x, M = 5L)
  in_scratch_dir({
    expect_identical(console_lines(out <- call_tavik1(args)), "working subdata size=4950")
    expect_identical(out, c(list("tavik1"), args)[-1])
    a <- read_adjacency(100)
    psi <- read_psi()
    expect_equal(nrow(psi), 4950)
    expect_identical(psi$i, rep(1:99, 99:1))
    expect_identical(psi$j, unlist(lapply(2:100, seq, to = 100)))
    # The normal score grows with |psi|, so the edges are exactly the pairs whose |psi|
    # lies above one threshold (the file's %g rounding may only tie them).
    edge <- a[cbind(psi$i, psi$j)] == 1L
    expect_gte(min(abs(psi$psi[edge])), max(abs(psi$psi[!edge])))
    truth <- sim$truth[cbind(psi$i, psi$j)] == 1L
    precision <- sum(edge & truth) / sum(edge)
    recall <- sum(edge & truth) / sum(truth)
    message(sprintf("band graph p = 100, n = 200: %d edges, precision %.3f, recall %.3f",
                    sum(edge), precision, recall))
    expect_gt(precision, 0.85)
    expect_gt(recall, 0.75)
  })
})

test_that("tavik_sub writes tavik1's psi file; the same seed gives the same files", {
  sim <- band_data(60, 30, seed = 2)
  args <- graph_args(sim$x, M = 3L)
  in_scratch_dir({
    writeLines(c("stale", "lines"), "sim0.mat")
    writeLines("stale", "sim0.pcor.est.ini")
    # The .C entries carry the library's spare normal deviate between calls; start each
    # run from the same (empty) one.
    tavik:::clear_spares()
    set.seed(5)
    capture_output(call_tavik1(args))
    first_psi <- readLines("sim0.pcor.est.ini")
    first_mat <- readLines("sim0.mat")
    expect_length(first_psi, 435)  # replaced, not appended
    expect_length(first_mat, 30)
    tavik:::clear_spares()
    set.seed(5)
    capture_output(call_tavik1(args))
    expect_identical(readLines("sim0.pcor.est.ini"), first_psi)
    expect_identical(readLines("sim0.mat"), first_mat)
    file.remove("sim0.pcor.est.ini")
    tavik:::clear_spares()
    set.seed(5)
    expect_identical(console_lines(out <- call_tavik_sub(args)), "working subdata size=435")
    expect_identical(out, c(list("tavik_sub"), args[-6])[-1])
    expect_identical(readLines("sim0.pcor.est.ini"), first_psi)
  })
})

test_that("alpha2 = 0 stops after the psi file; alpha1 = 0 before it", {
  sim <- band_data(60, 20, seed = 3)
  in_scratch_dir({
    expect_identical(console_lines(call_tavik1(graph_args(sim$x, alpha2 = 0))),
                     c("working subdata size=190", "The given q-threshold value is too small"))
    expect_true(file.exists("sim0.pcor.est.ini"))
    expect_false(file.exists("sim0.mat"))
    file.remove("sim0.pcor.est.ini")
    for (call in list(call_tavik1, call_tavik_sub)) {
      expect_identical(console_lines(call(graph_args(sim$x, alpha1 = 0))),
                       c("working subdata size=190", "The given q-threshold value is too small"))
      expect_identical(list.files(), character(0))
    }
  })
})

test_that("fewer than three variables give one line and no file", {
  x <- matrix(rnorm(20), 10, 2)
  in_scratch_dir({
    expect_identical(console_lines(call_tavik1(graph_args(x))),
                     "tavik1 needs at least 3 variables (p = 2): nothing was written")
    expect_identical(console_lines(call_tavik_sub(graph_args(x))),
                     "tavik_sub needs at least 3 variables (p = 2): nothing was written")
    expect_identical(list.files(), character(0))
  })
})

test_that("p = 3 writes three psi lines in pair order and a 3 x 3 matrix", {
  set.seed(2)
  x1 <- rnorm(40)
  x <- cbind(x1, x1 + 0.3 * rnorm(40), rnorm(40))
  args <- graph_args(x, M = 2L, alpha1 = 0.2, alpha2 = 0.2)
  old <- options(CBoundsCheck = TRUE)  # R reports any write outside an argument
  on.exit(options(old))
  in_scratch_dir({
    expect_identical(console_lines(out <- call_tavik1(args)), "working subdata size=3")
    expect_identical(out, c(list("tavik1"), args)[-1])
    psi <- readLines("sim0.pcor.est.ini")
    expect_length(psi, 3)
    expect_true(all(startsWith(psi, c(" 1 2 ", " 1 3 ", " 2 3 "))))
    a <- read_adjacency(3)
    expect_identical(a[1, 2], 1L)  # the one strong correlation
  })
})

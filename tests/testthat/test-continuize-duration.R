# The announcement before a long count chain: only past 30 s by the estimate, classed,
# and naming the cause. Checked on the argument check alone, so no chain runs.
test_that("a long chain is announced with its cause; ordinary calls are silent", {
  check <- function(counts, sweeps) tavik:::check_counts(counts, sweeps)
  quiet <- list(small = list(matrix(rpois(200, 5), 20, 10), 1000),
                readme_counts = list(matrix(rpois(2e4, 50), 100, 200), 1000),
                vignette_counts = list(matrix(rpois(6000, 3), 200, 30), 100))
  for (name in names(quiet)) {
    expect_no_warning(check(quiet[[name]][[1]], quiet[[name]][[2]]), message = name)
  }
  loud <- list(
    sweeps = list(matrix(rpois(2500, 10), 50, 50), 2e5, "number of sweeps makes the run long"),
    counts = list(matrix(1e6, 50, 20), 1000, "large counts \\(up to 1,000,000\\)"),
    size = list(matrix(0L, 2000, 2000), 1000, "size of `counts` \\(2000 x 2000"))
  for (name in names(loud)) {
    w <- expect_warning(check(loud[[name]][[1]], loud[[name]][[2]]), loud[[name]][[3]],
                        class = "tavik_duration_warning")
    expect_s3_class(w, "tavik_warning")
    expect_gt(w$seconds, 30)
  }
})

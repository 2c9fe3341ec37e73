# How long continuize() takes, against the estimate it makes before a run (R/checks.R,
# chain_seconds): the per-sweep cost of a column, of an element and of the square root
# of its count (a gamma draw of shape count + alpha takes about sqrt(shape) rejection
# trials) fitted on short runs, then every case below timed at its full length and set
# beside the estimate. Cases: zero-rich small counts, moderate counts, a wide matrix,
# large counts, and long chains (many sweeps).
library(tavik)
time_run <- function(x, sweeps) {
  system.time(suppressWarnings(continuize(x, sweeps = sweeps)))[["elapsed"]]
}

# Part A: the costs, from short runs (10 sweeps after the 500 of burn-in), each sized
# to take about a second: zero counts in tall and wide shapes for the column and element
# costs, then counts at levels up to 3e6 for the cost of a draw's size.
set.seed(1)
run_case <- function(x) {
  data.frame(columns = ncol(x), elements = length(x), root = sum(sqrt(x)),
             per_sweep = time_run(x, 10) / 510)
}
shapes <- list(c(2, 2000), c(20, 500), c(200, 50), c(5000, 2), c(1000, 10))
levels <- c(3, 30, 300, 3e3, 3e4, 3e5, 3e6)
runs <- rbind(
  do.call(rbind, lapply(shapes, function(d) run_case(matrix(0, d[1], d[2])))),
  do.call(rbind, lapply(levels, function(k) {
    m <- max(4, round(2e4 / (1 + 0.6 * sqrt(k))))
    run_case(matrix(rpois(m * 4, k), m, 4))
  })))
# Weighted by the inverse square of the time, so that every run counts by its relative
# error (the largest counts would otherwise set every constant).
fit <- lm(per_sweep ~ 0 + columns + elements + root, data = runs, weights = 1 / per_sweep^2)
cat("seconds per sweep = a columns + b elements + c sum(sqrt(counts)):\n")
print(signif(coef(fit), 3))

# Part B: whole runs against the estimate with the fitted constants.
estimate <- function(x, sweeps) {
  (sweeps + 500) * sum(coef(fit) * c(ncol(x), length(x), sum(sqrt(x))))
}
cases <- list(
  list("zero-rich 100 x 200, mean 2", function() matrix(rpois(2e4, 2) * rbinom(2e4, 1, 0.4), 100, 200), 1000),
  list("100 x 200 counts near 50", function() matrix(rpois(2e4, 50), 100, 200), 1000),
  list("300 x 500 counts near 5", function() matrix(rpois(1.5e5, 5), 300, 500), 200),
  list("20 x 2 counts near 1e6", function() matrix(rpois(40, 1e6), 20, 2), 1000),
  list("50 x 20 counts near 1e5", function() matrix(rpois(1000, 1e5), 50, 20), 1000),
  list("50 x 50 counts near 10, 20000 sweeps", function() matrix(rpois(2500, 10), 50, 50), 20000),
  list("100 x 20 counts near 3e3, 2000 sweeps", function() matrix(rpois(2000, 3e3), 100, 20), 2000))
set.seed(2)
result <- do.call(rbind, lapply(cases, function(case) {
  x <- case[[2]]()
  est <- estimate(x, case[[3]])
  took <- time_run(x, case[[3]])
  data.frame(case = case[[1]], sweeps = case[[3]], estimate_s = signif(est, 3),
             measured_s = signif(took, 3), ratio = signif(est / took, 2))
}))
print(result, row.names = FALSE)
cat(sprintf("estimate / measured from %.2f to %.2f\n", min(result$ratio), max(result$ratio)))

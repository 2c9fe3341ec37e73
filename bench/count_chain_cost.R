# The count chain's time per element and sweep against the size of the counts: the
# constants behind continuize()'s warning before a long run (R/checks.R). Each rate is
# drawn from a gamma of shape count + alpha, and the sampler's time grows with the
# square root of the shape. Prints the fit cost = a + b sqrt(count) in microseconds.
library(tavik)
counts <- c(0, 10, 1e2, 1e3, 1e4, 1e5, 1e6, 4e6)
rows <- 20
sweeps <- 10
per_element <- vapply(counts, function(k) {
  x <- matrix(k, rows, 1)
  elapsed <- system.time(suppressWarnings(continuize(x, sweeps = sweeps)))[["elapsed"]]
  elapsed / (rows * (sweeps + 500))
}, numeric(1))
fit <- lm(per_element ~ sqrt(counts))
print(data.frame(count = counts, us_per_element_sweep = signif(per_element * 1e6, 3),
                 model_us = signif(fitted(fit) * 1e6, 3)), row.names = FALSE)
cat(sprintf("count chain cost: %.2g + %.2g * sqrt(count) microseconds per element and sweep\n",
            coef(fit)[1] * 1e6, coef(fit)[2] * 1e6))

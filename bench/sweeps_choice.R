# The default number of sweeps of the mixture fits: seed-to-seed stability (pairwise
# Jaccard index of the edge sets of seeds 1..4), F1 on band data and time, for several
# sweep counts, on band data (p = 1000, n = 200) and huge's daily stock returns
# (nonparanormal scores, with and without the market factor), with K_min = 1 and the
# default null rule.
# Figures only; it never fails a build.
library(tavik)
options(width = 160)
jaccard <- function(a, b) if (length(union(a, b)) == 0) 1 else length(intersect(a, b)) / length(union(a, b))
keys <- function(g) paste(g$edges$i, g$edges$j)
stocks <- function() {
  if (!requireNamespace("huge", quietly = TRUE)) return(NULL)
  env <- new.env()
  utils::data("stockdata", package = "huge", envir = env)
  returns <- diff(log(env$stockdata$data))
  nonparanormal(returns)
}
set.seed(1)
band <- simulate_band(200, 1000)
truth <- Matrix::summary(band$truth)
truth <- paste(truth$i, truth$j)[truth$i < truth$j]
data <- list(band = band$x)
s <- stocks()
if (!is.null(s)) {
  data$stocks <- s
  data$`stocks - market` <- remove_factors(s, k = 1)
}
rows <- list()
for (name in names(data)) for (sweeps in c(3, 8, 15)) {
  sets <- list()
  times <- numeric()
  for (seed in 1:4) {
    set.seed(seed)
    times[seed] <- system.time(g <- psi_learn(data[[name]], K_min = 1, sweeps = sweeps,
                                              progress = FALSE))[["elapsed"]]
    sets[[seed]] <- keys(g)
  }
  pairs <- utils::combn(4, 2)
  j <- apply(pairs, 2, function(k) jaccard(sets[[k[1]]], sets[[k[2]]]))
  f1 <- if (name == "band") mean(vapply(sets, function(e) 2 * sum(e %in% truth) / (length(e) + length(truth)), 0)) else NA
  rows[[length(rows) + 1]] <- data.frame(data = name, sweeps = sweeps,
                                         edges = paste(lengths(sets), collapse = "/"),
                                         jaccard_mean = mean(j), jaccard_min = min(j),
                                         F1 = f1, seconds = mean(times))
}
print(do.call(rbind, rows), digits = 3, row.names = FALSE)

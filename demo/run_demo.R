# The main job: learn a graph from simulated AR(2)-band data with psi_learn() and
# compare it with the truth. Writes its plot to demo_output/psi_learn_demo.png.
library(tavik)

n <- 100
p <- 200
set.seed(2024)
sim <- simulate_band(n = n, p = p)
cat(sprintf("Simulated AR(2) band data: n = %d observations, p = %d variables, %d true edges\n",
            n, p, Matrix::nnzero(sim$truth) / 2))

elapsed <- system.time(graph <- psi_learn(sim$x))[["elapsed"]]
print(graph)

dense_truth <- as.matrix(sim$truth)
upper <- upper.tri(dense_truth)
found <- as.matrix(graph)[upper] == 1L
truth <- dense_truth[upper] == 1
true_positives <- sum(found & truth)
cat(sprintf("Edges found: %d correct and %d false, against the %d true edges\n",
            true_positives, sum(found & !truth), sum(truth)))
cat(sprintf("Precision: %.3f\n", if (any(found)) true_positives / sum(found) else NA))
cat(sprintf("Recall:    %.3f\n", true_positives / sum(truth)))
cat(sprintf("Time of psi_learn: %.2f s\n", elapsed))

dir.create("demo_output", showWarnings = FALSE)
png_file <- file.path("demo_output", "psi_learn_demo.png")
png(png_file, width = 1400, height = 720, res = 110)
par(mfrow = c(1, 2))
truth_graph <- graph
true_pairs <- which(upper & dense_truth == 1, arr.ind = TRUE)
truth_graph$edges <- data.frame(i = true_pairs[, 1], j = true_pairs[, 2], psi = 1, qvalue = 0)
# One layout for both panels, from the true graph: a force-directed one when igraph is
# there (the band unrolls into a ribbon), a circle otherwise.
layout <- "circle"
if (requireNamespace("igraph", quietly = TRUE)) {
  layout <- igraph::layout_with_fr(as_igraph(truth_graph))
}
plot(truth_graph, layout = layout, labels = FALSE,
     main = sprintf("True AR(2) graph: %d edges", sum(truth)))
learned <- graph$edges
plot(graph, layout = layout, labels = FALSE,
     edge_col = ifelse(dense_truth[cbind(learned$i, learned$j)] == 1, "grey30", "red"),
     main = sprintf("psi_learn: %d of the %d true edges\n%d false (red), precision %.2f, recall %.2f",
                    true_positives, sum(truth), sum(found & !truth),
                    if (any(found)) true_positives / sum(found) else NA,
                    true_positives / sum(truth)))
invisible(dev.off())
cat(sprintf("Plot written to %s\n", png_file))

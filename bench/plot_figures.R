# The figures of the graph and screening plots: band graphs at p = 50, 300, 1000 and
# 5000, huge's stock returns with their sectors as groups, the 1000 most variable probes
# of the ALL expression set, and the fdr plot, each at R's default device size (480 px)
# and at 1600 px. The learned graphs are kept in build/figures/graphs.rds, so that a
# second run (for instance with an older build, tag "before") draws the same graphs.
#   Rscript bench/plot_figures.R [tag]     # tag defaults to "after"
# Writes bench/figures/<name>-<tag>-<size>.png.
library(tavik)
source("bench/calibration_helpers.R")

# Palette PNGs (pngquant, when installed) keep the kept figures small.
shrink_png <- function(file) {
  if (nzchar(Sys.which("pngquant"))) {
    system2("pngquant", c("--force", "--skip-if-larger", "--ext", ".png", "--quality", "60-90", shQuote(file)))
  }
}

tag <- commandArgs(trailingOnly = TRUE)[1]
if (is.na(tag)) tag <- "after"
dir.create("bench/figures", showWarnings = FALSE, recursive = TRUE)
dir.create("build/figures", showWarnings = FALSE, recursive = TRUE)
cache <- "build/figures/graphs.rds"

# Each figure's data, learned once.
builders <- list()
for (p in c(50, 300, 1000, 5000)) local({
  p <- p
  builders[[sprintf("band-p%d", p)]] <<- function() {
    set.seed(p)
    list(graph = psi_learn(simulate_band(n = 200, p = p)$x))
  }
})
# Stock returns less the market factor (with it, nearly every pair is a signal and the
# screening keeps 30 edges), the sectors as groups.
builders$stocks <- function() {
  stocks <- load_stock_returns()
  if (is.null(stocks)) return(NULL)
  env <- new.env()
  utils::data("stockdata", package = "huge", envir = env)
  set.seed(1)
  list(graph = psi_learn(remove_factors(nonparanormal(stocks), k = 1)),
       groups = factor(env$stockdata$info[, 2]))
}
builders$ALL <- function() {
  expression <- load_all_expression(1000)
  if (is.null(expression)) return(NULL)
  set.seed(1)
  list(graph = psi_learn(expression))
}
builders$fdr <- function() {
  set.seed(3)
  list(screened = fdr_screen(c(rnorm(9000), rnorm(1000, mean = 3.5))))
}
graphs <- if (file.exists(cache)) readRDS(cache) else list()
for (name in setdiff(names(builders), names(graphs))) graphs[[name]] <- builders[[name]]()
graphs <- graphs[names(builders)]
graphs <- graphs[!vapply(graphs, is.null, logical(1))]
saveRDS(graphs, cache)

draw <- function(item, ...) {
  if (!is.null(item$screened)) return(plot(item$screened, threshold = 0.05))
  has_groups <- "groups" %in% names(formals(getS3method("plot", "tavik_graph")))
  if (!is.null(item$groups) && has_groups) plot(item$graph, groups = item$groups)
  else plot(item$graph)
}

only <- commandArgs(trailingOnly = TRUE)[-1]
for (name in if (length(only)) only else names(graphs)) {
  for (size in c(480, 1600)) {
    file <- sprintf("bench/figures/%s-%s-%d.png", name, tag, size)
    started <- proc.time()[["elapsed"]]
    png(file, width = size, height = size, res = if (size > 480) 150 else 72)
    draw(graphs[[name]])
    dev.off()
    shrink_png(file)
    cat(sprintf("%-10s %5d px  %5.1f s  %s\n", name, size,
                proc.time()[["elapsed"]] - started, file))
  }
}

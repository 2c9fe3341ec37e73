# The write_html() pages at p = 1000 and 20,000 (band data) and for the stock returns
# with their sectors: the time to write each page (mostly the layout, in R), its size,
# and in headless Chromium the time from the page's first script to its first drawing
# (the page reports it) and the browser's whole run; screenshots to bench/figures/.
#   Rscript bench/plot_figures.R   # first: learns and keeps the graphs at p <= 5000
#   Rscript bench/html_pages.R
library(tavik)
source("tests/testthat/helper-browser.R")
if (!nzchar(browser_path())) {
  cat("html_pages: no chromium here, nothing measured\n")
  quit(save = "no")
}
dir.create("bench/figures", showWarnings = FALSE, recursive = TRUE)
dir.create("build/figures", showWarnings = FALSE, recursive = TRUE)

graphs <- if (file.exists("build/figures/graphs.rds")) readRDS("build/figures/graphs.rds") else list()
if (is.null(graphs[["band-p1000"]])) {
  set.seed(1000)
  graphs[["band-p1000"]] <- list(graph = psi_learn(simulate_band(n = 200, p = 1000)$x))
}
big <- "build/figures/band-p20000.rds"
if (!file.exists(big)) {
  # n = 400 and 30 sweeps: at n = 200 with the default 15 sweeps the correlation stage's
  # fit found no signal at this size.
  set.seed(20000)
  graph <- psi_learn(simulate_band(n = 400, p = 20000)$x, sweeps = 30)
  graph$psi <- NULL  # the page needs the edges only; all pairs' scores take 0.8 GB
  saveRDS(graph, big)
}
pages <- list(`p1000` = graphs[["band-p1000"]], `p20000` = list(graph = readRDS(big)))
if (!is.null(graphs$stocks)) pages$stocks <- graphs$stocks

cat(sprintf("%-8s %6s %7s %9s %8s %10s %9s\n", "page", "nodes", "edges", "write s",
            "MB", "drawn ms", "browser s"))
for (name in names(pages)) {
  item <- pages[[name]]
  file <- normalizePath(file.path("build/figures", paste0("page-", name, ".html")), mustWork = FALSE)
  written <- system.time(write_html(item$graph, file, groups = item$groups))[["elapsed"]]
  started <- proc.time()[["elapsed"]]
  run <- run_browser(file_url(file), budget_ms = 20000)
  browser_s <- proc.time()[["elapsed"]] - started
  drawn <- regmatches(run$out, regexpr("data-load-ms=\"[0-9]+\"", run$out))
  drawn <- if (length(drawn)) gsub("[^0-9]", "", drawn) else "none"
  errors <- grepl("data-errors=", run$out, fixed = TRUE) || length(console_errors(run$err))
  shot <- file.path("bench/figures", sprintf("html-%s.png", name))
  run_browser(file_url(file, if (name == "stocks") "search=XOM" else NULL),
              paste0("--screenshot=", normalizePath(shot, mustWork = FALSE)), budget_ms = 20000)
  if (nzchar(Sys.which("pngquant"))) {
    system2("pngquant", c("--force", "--skip-if-larger", "--ext", ".png", "--quality", "60-90", shQuote(shot)))
  }
  cat(sprintf("%-8s %6d %7d %9.1f %8.1f %10s %9.1f%s\n", name, item$graph$p,
              nrow(item$graph$edges), written, file.size(file) / 2^20, drawn, browser_s,
              if (errors) "  ERRORS" else ""))
}

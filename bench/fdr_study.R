# False discovery rate control of pcorsel1's q-values on 100,000 simulated scores (95%
# N(0, 1) nulls, 5% N(3, 1) signals), over a few seeds, next to fdrtool's q-values on the
# same scores. Figures only; it never fails a build.
suppressWarnings(suppressMessages(library(tavik)))

screen_q <- function(z, K_max = 3L, K_min = 2L, sweeps = 5L) {
  dir <- tempfile("fdr-study-")
  dir.create(dir)
  old <- setwd(dir)
  on.exit({ setwd(old); unlink(dir, recursive = TRUE) })
  N <- length(z)
  .C("pcorsel1", seq_len(N), seq_len(N), as.double(z), as.integer(N), as.integer(K_max),
     as.integer(K_min), as.integer(sweeps), PACKAGE = "tavik")
  lines <- read.table("aaa.fdr", colClasses = c("integer", "NULL", "NULL", "NULL", "numeric"))
  q <- numeric(N)
  q[lines[[1]]] <- lines[[2]]
  q
}

rates <- function(q, signal, level) {
  found <- q <= level
  c(FDR = sum(found & !signal) / max(1, sum(found)), power = sum(found & signal) / sum(signal))
}

have_fdrtool <- requireNamespace("fdrtool", quietly = TRUE)
rows <- list()
for (seed in c(1, 2, 3)) {
  set.seed(seed)
  N <- 100000
  signal <- seq_len(N) > 0.95 * N
  z <- rnorm(N, mean = ifelse(signal, 3, 0))
  seconds <- system.time(q <- screen_q(z))[["elapsed"]]
  row <- c(seed = seed, seconds = seconds, rates(q, signal, 0.05), rates(q, signal, 0.1))
  if (have_fdrtool) {
    ft <- fdrtool::fdrtool(z, statistic = "normal", plot = FALSE, verbose = FALSE)
    row <- c(row, rates(ft$qval, signal, 0.05), rates(ft$qval, signal, 0.1))
  }
  rows[[length(rows) + 1]] <- row
}
table <- do.call(rbind, rows)
names <- c("seed", "seconds", "tavik_FDR_0.05", "tavik_power_0.05", "tavik_FDR_0.1", "tavik_power_0.1")
if (have_fdrtool) names <- c(names, "fdrtool_FDR_0.05", "fdrtool_power_0.05", "fdrtool_FDR_0.1", "fdrtool_power_0.1")
colnames(table) <- names
cat("Realised FDR and power at q <= 0.05 and q <= 0.1: 100,000 scores, 5% shifted by 3\n")
print(round(table, 4))

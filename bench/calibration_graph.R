# Calibration of psi_learn: realised false discovery proportion of the edges, recall and
# F1 on independent data (n = 200, p = 100, 20 seeds: how often any edge is found) and on
# band (AR(2)), random (about 3 neighbours per node) and scale-free (preferential
# attachment) graphs at p = 200 to 2000, at alpha1 = alpha2 = 0.05: the default rule
# (null-only fit allowed, empirical-null guard in both stages), the mixture's null alone
# (the rule before the guard) and K_min = 2 with the mixture's null. Figures only;
# it never fails a build. TAVIK_BENCH_QUICK=1: 5 independent seeds, p = 200 and 1000
# only, one seed each. TAVIK_CALIBRATION_VARIANTS picks rules by number (e.g. "1" for the
# default alone, when only the default's settings changed).
local({
  here <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source(file.path(if (length(here)) dirname(here[1]) else "bench", "calibration_helpers.R"))
})
options(width = 160)

quick <- bench_quick()
variants <- list(
  list(label = "default (K 1..3, central empirical null)", K_min = 1, empirical_null = TRUE),
  list(label = "K 1..3, mixture null (old rule)", K_min = 1, empirical_null = FALSE),
  list(label = "K 2..3, mixture null", K_min = 2, empirical_null = FALSE))
picked <- Sys.getenv("TAVIK_CALIBRATION_VARIANTS")
if (nzchar(picked)) variants <- variants[as.integer(strsplit(picked, ",")[[1]])]

# Sizes: (kind, n, p, seeds). The largest sizes get few seeds: the machine is shared.
designs <- rbind(
  data.frame(kind = "independent", n = 200, p = 100, seeds = if (quick) 5 else 20),
  expand.grid(kind = c("band", "random", "scale-free"), n = NA,
              p = if (quick) c(200, 1000) else c(200, 500, 1000, 2000), seeds = NA,
              stringsAsFactors = FALSE),
  stringsAsFactors = FALSE)
designs$n[is.na(designs$n)] <- ifelse(designs$p[is.na(designs$n)] >= 2000, 300, 200)
designs$seeds[is.na(designs$seeds)] <- if (quick) 1 else
  c(`200` = 4, `500` = 3, `1000` = 3, `2000` = 2)[as.character(designs$p[is.na(designs$seeds)])]

tasks <- list()
for (d in seq_len(nrow(designs))) for (seed in seq_len(designs$seeds[d]))
  for (v in seq_along(variants)) tasks[[length(tasks) + 1]] <- list(design = d, seed = seed,
                                                                    variant = v)
# Largest first, so the workers finish together.
tasks <- tasks[order(-vapply(tasks, function(t) designs$p[t$design], numeric(1)))]

one_task <- function(task) {
  d <- designs[task$design, ]
  v <- variants[[task$variant]]
  set.seed(task$seed)
  sim <- simulate_graph(d$kind, d$n, d$p)
  set.seed(100 + task$seed)
  args <- list(K_min = v$K_min, empirical_null = v$empirical_null)
  seconds <- system.time(g <- do.call(learn, c(list(sim$x), args)))[["elapsed"]]
  data.frame(kind = d$kind, n = d$n, p = d$p, seed = task$seed, variant = v$label,
             t(graph_accuracy(g$adjacency, sim$truth)), seconds = seconds,
             stringsAsFactors = FALSE)
}
started <- Sys.time()
runs <- do.call(rbind, run_parallel(tasks, one_task))

keys <- unique(runs[c("kind", "n", "p", "variant")])
table <- do.call(rbind, lapply(seq_len(nrow(keys)), function(k) {
  r <- merge(keys[k, ], runs)
  data.frame(keys[k, ], seeds = nrow(r), `runs with edges` = sum(r$edges > 0),
             edges = mean(r$edges), FDP = mean(r$FDP), recall = mean(r$recall),
             F1 = mean(r$F1), `F1 min` = min(r$F1), `s/run` = mean(r$seconds),
             check.names = FALSE)
}))
table$kind <- factor(table$kind, levels = c("independent", "band", "random", "scale-free"))
table <- table[order(table$kind, table$p, table$variant), ]
cat("psi_learn calibration at alpha1 = alpha2 = 0.05 (FDP: false share of the edges found, 0 when none; F1 against the true graph)\n")
numeric_cols <- vapply(table, is.numeric, logical(1))
table[numeric_cols] <- lapply(table[numeric_cols], function(v) round(v, 3))
print(table, row.names = FALSE)
cat(sprintf("(%.0f s wall on %d workers)\n",
            as.numeric(difftime(Sys.time(), started, units = "secs")), bench_cores()))

# psi_learn(distributed = TRUE) and psi_scores(distributed = TRUE) on PSOCK workers on
# the loopback address: the same graph, bit for bit, as one process from the same seed,
# through every backend path (state kept, state lost and rebuilt, a worker that dies).

skip_if_no_cluster <- function() {
  skip_if_not_installed("future")
  skip_if_not_installed("parallelly")
  # PSOCK workers are plain R processes: they cannot load the sanitised library.
  skip_if(identical(Sys.getenv("TAVIK_SANITIZED"), "1"), "PSOCK workers under the sanitizers")
}

# Runs `code` under plan(cluster) on `k` fresh loopback workers, leaving the caller's
# plan as it was.
with_workers <- function(k, code) {
  cl <- parallelly::makeClusterPSOCK(k, rscript_libs = .libPaths(), verbose = FALSE)
  old <- future::plan(future::cluster, workers = cl)
  on.exit({
    future::plan(old)
    try(parallel::stopCluster(cl), silent = TRUE)
  }, add = TRUE)
  force(code)
}

# The graph of one process and the distributed one from the same seed, with R's random
# stream after each.
both_ways <- function(x, fun = psi_learn, ...) {
  set.seed(41)
  one <- fun(x, progress = FALSE, ...)
  after_one <- .Random.seed
  set.seed(41)
  many <- if (identical(fun, psi_learn)) fun(x, progress = FALSE, distributed = TRUE, keep_psi = TRUE, ...)
          else fun(x, progress = FALSE, distributed = TRUE, ...)
  list(one = one, many = many, seeds_equal = identical(after_one, .Random.seed))
}

# Runs `code` with the subsample's size rule fixed at `rows` (NULL: the rule as it is).
with_subsample_rows <- function(rows, code) {
  if (is.null(rows)) return(force(code))
  rule <- tavik:::default_subsample_rows
  utils::assignInNamespace("default_subsample_rows", function(p, exact) rows, "tavik")
  on.exit(utils::assignInNamespace("default_subsample_rows", rule, "tavik"))
  force(code)
}

expect_same_graph <- function(r) {
  expect_true(r$seeds_equal)
  for (part in c("edges", "adjacency", "psi", "fits", "settings", "outcome", "n", "p", "nodes",
                 "lists", "data_key"))
    expect_identical(r$many[[part]], r$one[[part]], label = part)
}

# Band data with every `every`-th column rounded to whole numbers (`binary`: to its sign):
# pairs of coarse columns often share a correlation exactly. Signs leave nothing
# significant (the stage ends after the screening, which still sees every tie); rounding
# keeps the band's edges.
tied_data <- function(n, p, seed, every, binary = FALSE) {
  set.seed(seed)
  x <- simulate_band(n = n, p = p)$x
  coarse <- seq(1, p, by = every)
  x[, coarse] <- if (binary) sign(x[, coarse]) else round(x[, coarse])
  x
}

test_that("distributed psi_learn gives the single-process graph, below and above the subsample threshold and with tied scores", {
  skip_if_no_cluster()
  cases <- list(
    list(name = "band, 190 pairs", x = band_data(n = 100, p = 20, seed = 5)$x),
    list(name = "band, 105570 pairs (stratum width 2)", x = band_data(n = 40, p = 460, seed = 6)$x),
    list(name = "tied scores, 105570 pairs", x = tied_data(60, 460, seed = 7, every = 4), ties = 10),
    list(name = "many tied scores, 105570 pairs", x = tied_data(100, 460, seed = 7, every = 2, binary = TRUE),
         ties = 20000),
    list(name = "many tied scores, 780 pairs", x = tied_data(60, 40, seed = 8, every = 2, binary = TRUE),
         ties = 30),
    # The R functions' subsample beyond 100,000 rows and the tail check of a null-only win.
    list(name = "204480 pairs, a subsample of 150000 (stratum width 2, not 3)",
         x = band_data(n = 40, p = 640, seed = 13)$x, rows = 150000L),
    list(name = "null-only fit, tail check", x = band_data(n = 100, p = 60, seed = 14)$x,
         args = list(K_max = 1, K_min = 1, sweeps = 2)))
  with_workers(2L, {
    for (case in cases) {
      x <- case$x
      # The tied cases do hold equal scores (the check the subsample's tie order needs).
      if (!is.null(case$ties)) {
        r <- cor(x)[upper.tri(diag(ncol(x)))]
        expect_gt(sum(duplicated(r)), case$ties, label = case$name)
      }
      args <- if (is.null(case$args)) list(K_min = 2, sweeps = 2) else case$args
      r <- with_subsample_rows(case$rows, suppressWarnings(do.call(both_ways, c(list(x), args))))
      if (!is.null(case$rows)) expect_identical(attr(r$one$fits$correlation, "rows"), 102240L)
      if (!is.null(case$args)) expect_gt(nrow(r$one$edges), 0)
      expect_same_graph(r)
      expect_identical(attr(r$many, "distributed")$resubmitted, 0L)
    }
  })
})

test_that("distributed psi_scores gives the single-process psi scores; a graph without psi scores says so", {
  skip_if_no_cluster()
  x <- band_data(n = 50, p = 460, seed = 9)$x
  with_workers(2L, {
    r <- both_ways(x, fun = psi_scores, K_min = 2, sweeps = 2)
    expect_true(r$seeds_equal)
    expect_identical(r$many, r$one)
    set.seed(42)
    lean <- psi_learn(x[, 1:30], K_min = 2, sweeps = 2, distributed = TRUE, progress = FALSE)
    set.seed(42)
    full <- psi_learn(x[, 1:30], K_min = 2, sweeps = 2, progress = FALSE)
    expect_null(lean$psi)
    expect_identical(lean$edges, full$edges)
    expect_error(psi_matrix(lean), "keep_psi = FALSE")
    # The lists the workers' psi scores were formed on give them again.
    expect_identical(pair_psi(lean, x[, 1:30], rep(1, 29), 2:30), full$psi[1:29])
  })
})

test_that("workers hold their scores only when all the workers of their host fit its share together", {
  # The verdict from the first round's reports (host, process, memory, address space).
  report <- function(host, pid, memory, space = Inf) list(host = host, pid = pid, memory = memory, space = space)
  need <- 3e8
  cases <- list(
    list(why = "two workers, 6e8 within half of 1.5e9", want = c(a = TRUE),
         reports = list(report("a", 1, 1.5e9), report("a", 2, 1.5e9))),
    list(why = "two workers, 6e8 above half of 1e9, though one alone fits", want = c(a = FALSE),
         reports = list(report("a", 1, 1e9), report("a", 2, 1e9))),
    list(why = "each host on its own: two workers on a, one on b", want = c(a = FALSE, b = TRUE),
         reports = list(report("a", 1, 1e9), report("b", 1, 1e9), report("a", 2, 1e9))),
    list(why = "the smallest memory figure of a host", want = c(a = FALSE),
         reports = list(report("a", 1, 4e9), report("a", 2, 1e9))),
    list(why = "a worker's address space: 3e8 above 0.7 of 4e8", want = c(a = FALSE),
         reports = list(report("a", 1, 1e10, 4e8), report("a", 2, 1e10))),
    list(why = "one process serving two futures counts once", want = c(a = TRUE),
         reports = list(report("a", 7, 1e9), report("a", 7, 1e9))))
  for (case in cases)
    expect_identical(tavik:::hold_by_host(case$reports, need), case$want, label = case$why)

  skip_if_no_cluster()
  # Two workers on this host at p = 460 need about 2.7e8 bytes each: with 8e8 bytes
  # (tavik.memory_limit on the workers) one alone would hold, the two together do not.
  x <- band_data(n = 40, p = 460, seed = 6)$x
  cl <- parallelly::makeClusterPSOCK(2L, rscript_libs = .libPaths(), verbose = FALSE)
  old_plan <- future::plan(future::cluster, workers = cl)
  on.exit({
    future::plan(old_plan)
    try(parallel::stopCluster(cl), silent = TRUE)
  }, add = TRUE)
  set.seed(41)
  one <- psi_learn(x, K_min = 2, sweeps = 2, progress = FALSE)
  host <- Sys.info()[["nodename"]]
  for (case in list(list(memory = 8e8, force = NULL, holds = FALSE, verdict = FALSE),
                    list(memory = 2e9, force = NULL, holds = TRUE, verdict = TRUE),
                    list(memory = 8e8, force = TRUE, holds = TRUE, verdict = TRUE))) {
    parallel::clusterCall(cl, function(m) options(tavik.memory_limit = m), case$memory)
    old <- options(tavik.worker_hold = case$force)
    set.seed(41)
    many <- psi_learn(x, K_min = 2, sweeps = 2, progress = FALSE, distributed = TRUE)
    options(old)
    label <- sprintf("memory %g, tavik.worker_hold %s", case$memory, format(case$force))
    info <- attr(many, "distributed")
    expect_identical(info$holds, rep(case$holds, 2), label = label)
    expect_identical(info$hold_by_host,
                     if (is.null(case$force)) stats::setNames(case$verdict, host) else TRUE, label = label)
    expect_identical(many$edges, one$edges, label = label)
    expect_identical(many$fits, one$fits, label = label)
  }
})

test_that("without keep_psi nothing asks for every psi score", {
  x <- band_data(n = 40, p = 10, seed = 12)$x
  expect_error(psi_learn(x, keep_psi = FALSE, output_dir = tempdir()), "needs keep_psi = TRUE")
  expect_error(psi_learn(x, distributed = NA), "distributed")
})

test_that("a worker that lost its range's state gets the data again, with the same graph", {
  skip_if_no_cluster()
  x <- band_data(n = 40, p = 460, seed = 10)$x
  with_workers(2L, {
    # Every worker drops its state at the start of rounds 3 and 5 (the pairs above the
    # correlation cut, and the edges with the first pass of the non-edge minimum; round 1
    # asks the workers for their memory, round 2 sends the data).
    old <- tavik:::set_test_hooks(forget_rounds = c(3L, 5L))
    on.exit(do.call(tavik:::set_test_hooks, old), add = TRUE)
    r <- both_ways(x, K_min = 2, sweeps = 2)
    expect_same_graph(r)
    expect_identical(attr(r$many, "distributed")$resubmitted, 4L)
    # Workers that keep nothing, as batch jobs: after the first "missing" every round
    # carries the data, and the graph is the same.
    tavik:::set_test_hooks(forget_rounds = 1:1000)
    r <- both_ways(x, K_min = 2, sweeps = 2)
    expect_same_graph(r)
    expect_identical(attr(r$many, "distributed")$resubmitted, 2L)
  })
})

test_that("a worker that dies is reported at once, naming its range, stage and worker, with future's diagnostic in the condition", {
  skip_if_no_cluster()
  x <- band_data(n = 40, p = 100, seed = 11)$x
  with_workers(2L, {
    before <- future::plan()
    # Round 3: the worker of range 2 ends its process while that of range 1 sleeps 10 s;
    # the error comes as the dead worker is seen, not after the sleep (which would add
    # the 10 s to this test).
    old <- tavik:::set_test_hooks(kill = c(3L, 2L), sleep = c(3L, 1L, 10))
    on.exit(do.call(tavik:::set_test_hooks, old), add = TRUE)
    e <- expect_error(psi_learn(x, K_min = 2, sweeps = 2, distributed = TRUE, progress = FALSE),
                      class = "tavik_worker_error")
    expect_match(conditionMessage(e),
                 "^psi_learn: the worker of range 2 \\(pairs [0-9]+\\.\\.4950, worker [12] on localhost\\) was lost in the correlation screening; nothing was returned\n")
    expect_length(strsplit(conditionMessage(e), "\n")[[1]], 2)
    expect_s3_class(e$diagnostic, "FutureError")
    expect_identical(e$range, 2L)
    expect_identical(e$stage, "correlation screening")
    expect_identical(future::plan(), before)
  })
})

test_that("ranges and pair nodes stay exact past 2^31 pairs", {
  p <- 100000L
  N <- as.double(p) * (p - 1) / 2
  r <- tavik:::pair_ranges(p, 4)
  first <- vapply(r, `[[`, 0, "first_pair")
  last <- vapply(r, `[[`, 0, "last_pair")
  expect_identical(c(first[1], last[4]), c(1, N))
  expect_identical(first[-1], last[-4] + 1)
  # Whole rows, balanced to within a row.
  expect_lt(max(abs(last - first + 1 - N / 4)), p)
  rows <- vapply(r, function(x) x$rows, integer(2))
  expect_identical(first, tavik:::first_pair_of(rows[1, ], p))
  # Nodes of pairs at the ends of rows and beyond 2^31 and 2^32, against the index formula.
  k <- c(1, p - 1, p, 2^31 - 1, 2^31, 2^31 + 1, 2^32 + 7, last[1:3], N)
  nodes <- tavik:::pair_nodes_of(k, p)
  expect_identical(tavik:::first_pair_of(nodes$i, p) + (nodes$j - nodes$i - 1), k)
  expect_true(all(nodes$i < nodes$j & nodes$j <= p))
  expect_identical(nodes$j[c(1, 2, 3, length(k))], c(2L, p, 3L, p))
})

test_that("no test hook reaches a worker unless a test sets it", {
  ctx <- list(round = 3L)
  expect_length(ls(tavik:::test_hooks), 0)
  expect_null(tavik:::worker_hook(ctx, 1L))
  old <- tavik:::set_test_hooks(sleep = c(3L, 1L, 2))
  expect_identical(tavik:::worker_hook(ctx, 1L), list(forget = FALSE, die = FALSE, sleep = 2))
  expect_null(tavik:::worker_hook(ctx, 2L))
  do.call(tavik:::set_test_hooks, old)
  expect_length(ls(tavik:::test_hooks), 0)
})

test_that("the selection passes find the values of a full sort at any ranks, with tied keys, a small budget and held or recomputed keys", {
  skip_if_no_cluster()
  # 105570 keys, most of them tied: more than the smallest budget collects at once.
  x <- tied_data(60, 460, seed = 13, every = 2, binary = TRUE)
  with_workers(3L, {
    for (hold in c(TRUE, FALSE)) {
      old <- options(tavik.worker_hold = hold, tavik.selection_keys = NULL)
      ctx <- tavik:::distributed_context(x, "test")
      tavik:::distributed_round(ctx, "scores", 1L, function(w) list(list(op = "state")), with_data = TRUE)
      all <- unlist(lapply(tavik:::distributed_round(ctx, "scores", 1L,
                                                     function(w) list(list(op = "scores"))),
                           function(r) r[[1]]$score))
      N <- length(all)
      expect_gt(sum(duplicated(all)), 20000)
      sorted <- sort(all)
      set.seed(3)
      target_sets <- list(
        sparse = sort(c(1, N, sample.int(N - 2, 40) + 1)),
        dense = 1000:1999,
        every_key = seq_len(N),
        one = N %/% 2,
        repeated_unsorted = c(N, 5, 5, 1))
      for (keys in c(16, 3e6)) {
        options(tavik.selection_keys = keys)
        for (name in names(target_sets)) {
          t <- target_sets[[name]]
          rounds <- ctx$round
          got <- tavik:::distributed_select(ctx, t, 1L, "selection")
          label <- sprintf("hold %s, %g keys, %s ranks", hold, keys, name)
          expect_identical(got, sorted[t], label = label)
          # The smallest budget takes several passes where the default takes one.
          if (name == "sparse") {
            if (keys == 16) expect_gte(ctx$round - rounds, 2, label = label)
            else expect_identical(ctx$round - rounds, 1L, label = label)
          }
        }
      }
      tavik:::distributed_round(ctx, "release", 0L, function(w) list(), release = TRUE)
      options(old)
    }
  })
})

test_that("distributed psi_learn on three workers gives the single-process graph when the workers recompute their keys in several passes", {
  skip_if_no_cluster()
  x <- tied_data(60, 460, seed = 7, every = 4)
  with_workers(3L, {
    old <- options(tavik.worker_hold = FALSE, tavik.selection_keys = 16)
    on.exit(options(old), add = TRUE)
    r <- suppressWarnings(both_ways(x, K_min = 2, sweeps = 2))
    expect_same_graph(r)
    expect_gt(nrow(r$one$edges), 0)
    traffic <- attr(r$many, "distributed")$round_traffic
    # Two or more passes of the first stage's selection, and the pairs above its cut.
    expect_gte(sum(traffic$stage == "correlation screening"), 3)
  })
})

test_that("the workers' kept tails give the single-process graph, whether the cuts lie at or above their bounds or below them", {
  skip_if_no_cluster()
  # A selection budget of 120,000 keys (105,570 here, every other one a target) makes each
  # selection count before it collects, and its collecting pass keeps the pairs above a
  # bound; tavik.tail_pairs = 1 puts the bound above every cut, so that the pairs above the
  # cuts come from passes of their own, as in one process.
  x <- tied_data(60, 460, seed = 7, every = 4)
  cases <- list(
    list(hold = FALSE, tail_pairs = NULL, from_tails = c(correlation = TRUE, edges = TRUE)),
    list(hold = TRUE, tail_pairs = NULL, from_tails = c(correlation = TRUE, edges = TRUE)),
    list(hold = FALSE, tail_pairs = 1L, from_tails = c(correlation = FALSE, edges = FALSE)))
  with_workers(3L, {
    for (case in cases) {
      label <- sprintf("hold %s, tail pairs %s", case$hold, format(case$tail_pairs))
      old <- options(tavik.worker_hold = case$hold, tavik.selection_keys = 120000,
                     tavik.tail_pairs = case$tail_pairs)
      r <- suppressWarnings(both_ways(x, K_min = 2, sweeps = 2))
      options(old)
      expect_same_graph(r)
      expect_gt(nrow(r$one$edges), 0)
      expect_identical(attr(r$many, "distributed")$tails, case$from_tails, label = label)
    }
  })
})

test_that("an interrupt during a distributed run collects the round's futures, keeps the plan and leaves nothing stale", {
  skip_if_no_cluster()
  skip_on_os("windows")
  # The worker of range 1 sleeps 6 s in round 3 (the working set of the first stage;
  # round 1 asks the workers for their memory, round 2 sends the data); round 3 starts
  # well within the 2 s before the interrupt.
  out <- interrupt_script(
    setup = c("cl <- parallelly::makeClusterPSOCK(2L, rscript_libs = .libPaths(), verbose = FALSE)",
              "future::plan(future::cluster, workers = cl)",
              "before <- future::plan()",
              "set.seed(1)",
              "x <- simulate_band(40, 100)$x",
              "tavik:::set_test_hooks(sleep = c(3, 1, 6))"),
    run = c("res <- tryCatch(psi_learn(x, K_min = 2, sweeps = 2, distributed = TRUE, progress = FALSE),",
            "                interrupt = function(e) 'caught')",
            "cat('result:', if (identical(res, 'caught')) 'caught' else 'finished', '\\n')",
            "tavik:::set_test_hooks(sleep = NULL)",
            "set.seed(2); a <- psi_learn(x, K_min = 2, sweeps = 2, distributed = TRUE, progress = FALSE, keep_psi = TRUE)",
            "set.seed(2); b <- psi_learn(x, K_min = 2, sweeps = 2, progress = FALSE)",
            "cat('same graph after:', identical(a$edges, b$edges) && identical(a$psi, b$psi), '\\n')",
            "cat('plan unchanged:', identical(future::plan(), before), '\\n')",
            "parallel::stopCluster(cl)"),
    delay = 2, timeout = 120)
  # Range 2's answer came at once and was taken; range 1's is still to come.
  expect_true(any(grepl("interrupted in the correlation screening; collecting the round's 1 unfinished future ", out)),
              info = paste(out, collapse = "\n"))
  expect_true(any(grepl("futures were collected and their results discarded; the workers dropped this run's state; the future plan is intact", out)),
              info = paste(out, collapse = "\n"))
  expect_true(any(grepl("^result: caught", out)), info = paste(out, collapse = "\n"))
  expect_true(any(grepl("^same graph after: TRUE", out)), info = paste(out, collapse = "\n"))
  expect_true(any(grepl("^plan unchanged: TRUE", out)), info = paste(out, collapse = "\n"))
})

test_that("an interrupt at the send, the receive or the wait of a round leaves a plan on which the next run gives the single-process graph", {
  skip_if_no_cluster()
  skip_on_os("windows")
  # The calling process sends itself SIGINT at the given point of the given round: round
  # 1 asks the workers for their host and memory, round 2 sends the data, round 3 is the
  # first stage's working set, round 5 the psi scores.
  # After each, a distributed run on the same plan (no new plan(), no new cluster) must
  # give the single-process graph and random stream.
  # The last row interrupts twice: at the wait, then while the round's futures are
  # collected (the worker of range 1 sleeps 2 s there), which leaves that future to
  # finish on its worker; the next run's future on that worker comes after it.
  points <- data.frame(at = c("receive", "send", "receive", "wait", "send", "receive", "wait,settle"),
                       round = c(1L, 2L, 3L, 3L, 5L, 5L, 4L))
  out <- run_script(c(
    "cl <- parallelly::makeClusterPSOCK(2L, rscript_libs = .libPaths(), verbose = FALSE)",
    "future::plan(future::cluster, workers = cl)",
    "set.seed(1); x <- simulate_band(40, 100)$x",
    "set.seed(2); one <- psi_learn(x, K_min = 2, sweeps = 2, progress = FALSE); after_one <- .Random.seed",
    sprintf("points <- data.frame(at = c(%s), round = c(%s))",
            paste(sprintf("'%s'", points$at), collapse = ", "), paste(points$round, collapse = ", ")),
    "for (k in seq_len(nrow(points))) {",
    "  at <- strsplit(points$at[k], ',')[[1]]",
    "  tavik:::set_test_hooks(interrupt = list(round = points$round[k], at = at),",
    "                         sleep = if (length(at) > 1) c(points$round[k], 1, 2))",
    "  got <- tryCatch(suppressMessages(psi_learn(x, K_min = 2, sweeps = 2, distributed = TRUE, progress = FALSE)),",
    "                  interrupt = function(e) 'interrupted')",
    "  tavik:::set_test_hooks(interrupt = NULL, sleep = NULL)",
    "  set.seed(2)",
    "  again <- tryCatch(psi_learn(x, K_min = 2, sweeps = 2, distributed = TRUE, progress = FALSE, keep_psi = TRUE),",
    "                    error = function(e) conditionMessage(e))",
    "  same <- is.list(again) && identical(again$edges, one$edges) && identical(again$psi, one$psi) &&",
    "    identical(again$fits, one$fits) && identical(.Random.seed, after_one)",
    "  cat(sprintf('%s at round %d: %s, then %s\\n', points$at[k], points$round[k],",
    "              if (identical(got, 'interrupted')) 'interrupted' else 'not interrupted',",
    "              if (same) 'the same graph' else paste('not the same:', if (is.character(again)) again else '')))",
    "}",
    "parallel::stopCluster(cl)"))
  for (k in seq_len(nrow(points))) {
    expect_true(any(out == sprintf("%s at round %d: interrupted, then the same graph", points$at[k], points$round[k])),
                info = paste(out, collapse = "\n"))
  }
})

test_that("a batch backend, multisession and a cluster give the single-process bits and random stream", {
  skip_if_no_cluster()
  skip_if_not_installed("future.batchtools")
  # batchtools_local runs every future as a job of its own in a fresh R process (a few
  # seconds each): the first stage alone keeps this to five jobs. Its registry draws a
  # seed from R's generator in this process, which moved the caller's stream.
  x <- band_data(n = 100, p = 20, seed = 14)$x
  set.seed(41)
  one <- psi_scores(x, K_min = 2, sweeps = 2, progress = FALSE)
  after_one <- .Random.seed
  many_ways <- function() {
    set.seed(41)
    many <- psi_scores(x, K_min = 2, sweeps = 2, progress = FALSE, distributed = TRUE)
    list(many = many, seed = .Random.seed)
  }
  in_scratch_dir({
    backends <- list(
      batchtools_local = function() future::plan(future.batchtools::batchtools_local),
      multisession = function() future::plan(future::multisession, workers = 2L))
    for (name in names(backends)) {
      old <- backends[[name]]()
      r <- many_ways()
      future::plan(old)
      expect_identical(r$many, one, label = name)
      expect_identical(r$seed, after_one, label = name)
    }
  })
  with_workers(2L, {
    r <- many_ways()
    expect_identical(r$many, one, label = "cluster")
    expect_identical(r$seed, after_one, label = "cluster")
  })
})

# The pair stages of psi_learn() and psi_scores() on the workers of the current
# future::plan(). Each worker owns a range of rows of the upper triangle (a contiguous
# block of pair indices, ranges in worker order) and keeps that range's state between
# rounds in its own process; the calling process draws every uniform, runs the
# screening fits and builds the neighbourhoods, so the result has the single-process
# bits. A round is one future per range. Futures give no worker affinity: a worker that
# lacks a range's state answers "missing" and the range is sent again with the data,
# which works on every backend (batch jobs keep nothing between futures) and ships the
# data once on persistent workers.

# ---- worker side ---------------------------------------------------------------------

# The one range a worker process holds: the run token, the range, the stage reached,
# the data, the range's normal scores (8 bytes a pair) with their ascending order (4
# bytes a pair) and the neighbourhood lists of the psi stage.
worker_state <- new.env(parent = emptyenv())

forget_worker_state <- function() {
  rm(list = ls(worker_state, all.names = TRUE), envir = worker_state)
  invisible(gc(verbose = FALSE))
}

# Runs one round's message in the worker: the state (rebuilt from the data when the
# message carries it and the worker lacks it), then the operations. R's random state is
# left as it was: a backend that evaluates the future in the calling process (a batch
# backend run locally) would otherwise carry the worker's changes into the caller's
# stream.
distributed_worker <- function(msg) {
  keeping_random_state({
    if (!is.null(msg$hook)) run_worker_hook(msg$hook)
    worker_round(msg)
  })
}

worker_round <- function(msg) {
  # The worker's own thread count: its option tavik.threads, else every core it may use.
  old <- set_threads(resolve_threads(getOption("tavik.threads")))
  on.exit(set_threads(old), add = TRUE)
  st <- worker_state
  if (isTRUE(msg$release)) {
    if (identical(st$token, msg$token)) forget_worker_state()
    return(list(missing = FALSE, results = list(), pid = Sys.getpid()))
  }
  have <- identical(st$token, msg$token) && identical(st$rows, msg$range$rows) &&
    identical(st$stage, msg$stage)
  if (!have) {
    if (is.null(msg$rebuild)) return(list(missing = TRUE, pid = Sys.getpid()))
    built <- rebuild_worker_state(msg)
    if (!is.null(built)) return(list(missing = FALSE, failed = built, pid = Sys.getpid()))
  }
  needed_data <- !have
  results <- vector("list", length(msg$ops))
  for (t in seq_along(msg$ops)) {
    results[[t]] <- worker_operation(msg$ops[[t]])
    if (!is.null(results[[t]]$reason) && results[[t]]$reason != 0L) break
  }
  list(missing = FALSE, results = results, pid = Sys.getpid(), needed_data = needed_data)
}

# Evaluates `expr` and puts R's random state (.Random.seed, or its absence) back as it was.
keeping_random_state <- function(expr) {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  seed <- if (had) get(".Random.seed", envir = env, inherits = FALSE)
  on.exit({
    if (had) assign(".Random.seed", seed, envir = env)
    else if (exists(".Random.seed", envir = env, inherits = FALSE))
      rm(".Random.seed", envir = env)
  })
  expr
}

# The state of the message's range at its stage, from the data (and the lists for the
# psi stage); every other range's state is dropped first, so that a worker holds one.
# Returns NULL, or the native result that failed.
rebuild_worker_state <- function(msg) {
  forget_worker_state()
  st <- worker_state
  x <- msg$rebuild$x
  r <- native_range_correlation(x, msg$range$rows)
  if (r$reason != 0L || r$nan) return(r)
  st$token <- msg$token
  st$rows <- msg$range$rows
  st$first_pair <- msg$range$first_pair
  st$x <- x
  st$score <- r$score
  st$order <- r$order
  st$stage <- 1L
  if (identical(msg$stage, 2L)) {
    r <- worker_psi(msg$rebuild$lists, FALSE)
    if (r$reason != 0L || r$nan) {
      forget_worker_state()
      return(r)
    }
  }
  NULL
}

worker_psi <- function(lists, keep_raw) {
  st <- worker_state
  r <- native_range_psi(st$x, st$rows, lists$count, lists$node, lists$rank, st$score,
             st$order, keep_raw)
  if (r$reason == 0L && !r$nan) {
    st$lists <- lists
    st$stage <- 2L
  }
  r
}

worker_operation <- function(op) {
  st <- worker_state
  switch(op$op,
    "state" = list(reason = 0L, pairs = length(st$score)),
    "scores" = list(reason = 0L, score = st$score),
    "psi" = {
      r <- worker_psi(op$lists, op$keep_raw)
      if (r$nan && r$reason == 0L) r$reason <- -1L
      r
    },
    "brackets" = c(list(reason = 0L),
                   native_range_brackets(st$score, st$order, st$first_pair,
                         op$lo_value, op$lo_index, op$hi_value, op$hi_index,
                         as.integer(op$most), if (is.null(op$phase)) 0 else op$phase)),
    "counts" = list(reason = 0L,
                    count = native_range_counts(st$score, st$order, st$first_pair,
                                  op$value, op$index)),
    "above" = c(list(reason = 0L),
                native_range_above(st$score, st$first_pair, op$cut)),
    "edge_psi" = native_pairs_psi(st$x, st$lists$count, st$lists$node, st$lists$rank,
                       op$pairs),
    tavik_abort(sprintf("unknown distributed operation \"%s\" (an internal fault; please report it)",
                        op$op), "tavik_internal_error"))
}

# ---- calling process -----------------------------------------------------------------

run_counter <- new.env(parent = emptyenv())

# A token naming one run, unique across processes and hosts; R's generator is not used.
run_token <- function() {
  run_counter$n <- (if (is.null(run_counter$n)) 0 else run_counter$n) + 1
  paste(Sys.info()[["nodename"]], Sys.getpid(), format(Sys.time(), "%Y%m%d%H%M%OS6"),
        run_counter$n, sep = "-")
}

# Up to `workers` ranges of whole rows of the upper triangle of p variables, balanced by
# their pair counts, in pair order.
pair_ranges <- function(p, workers) {
  rows <- seq_len(p - 1)
  cum <- cumsum(as.double(p - rows))
  total <- cum[p - 1]
  w <- max(1, min(workers, p - 1))
  ends <- findInterval(total * seq_len(w) / w, cum, left.open = TRUE) + 1
  ends <- unique(pmin(p - 1, ends))
  ends[length(ends)] <- p - 1
  starts <- c(1, head(ends, -1) + 1)
  lapply(seq_along(ends), function(k) {
    list(id = k, rows = as.integer(c(starts[k], ends[k])),
         first_pair = as.integer(first_pair_of(starts[k], p)),
         last_pair = as.integer(first_pair_of(ends[k], p) + (p - ends[k]) - 1))
  })
}

first_pair_of <- function(i, p) (i - 1) * p - i * (i - 1) / 2 + 1

# The nodes (i, j) of pair indices k.
pair_nodes_of <- function(k, p) {
  starts <- first_pair_of(seq_len(p - 1), p)
  i <- findInterval(k, starts)
  list(i = as.integer(i), j = as.integer(k - starts[i] + i + 1))
}

# ---- test hooks ----------------------------------------------------------------------

# Fault injection for the package's own tests, set through tavik:::set_test_hooks() and
# empty otherwise, so that the messages of a run carry no hook. forget_rounds: the rounds
# at which every worker drops its state; kill = c(round, range): that range's worker
# ends its process; sleep = c(round, range, seconds); interrupt = list(round, at): the
# calling process sends itself SIGINT at the "send", "receive" or "wait" of that round
# (and, after "settle" in `at`, again while it collects the round's futures).
test_hooks <- new.env(parent = emptyenv())

set_test_hooks <- function(...) {
  new <- list(...)
  old <- mget(names(new), envir = test_hooks, ifnotfound = list(NULL))
  for (name in names(new)) {
    if (!is.null(new[[name]])) assign(name, new[[name]], envir = test_hooks)
    else if (exists(name, envir = test_hooks, inherits = FALSE)) rm(list = name, envir = test_hooks)
  }
  invisible(old)
}

# The hook the worker of range w runs in this round, or NULL.
worker_hook <- function(ctx, w) {
  if (!length(ls(test_hooks))) return(NULL)
  at <- function(h) !is.null(h) && ctx$round == h[1] && w == h[2]
  hook <- list(forget = ctx$round %in% test_hooks$forget_rounds, die = at(test_hooks$kill),
               sleep = if (at(test_hooks$sleep)) test_hooks$sleep[3])
  if (hook$forget || hook$die || !is.null(hook$sleep)) hook
}

run_worker_hook <- function(hook) {
  if (isTRUE(hook$die)) quit(save = "no", status = 9, runLast = FALSE)
  if (!is.null(hook$sleep)) Sys.sleep(hook$sleep)
  if (isTRUE(hook$forget)) forget_worker_state()
}

interrupt_hook <- function(ctx, at) {
  h <- test_hooks$interrupt
  if (!is.null(h) && ctx$round == h$round && identical(h$at[1], at)) {
    # Several points (c("wait", "settle"): an interrupt, then another while the round's
    # futures are collected) fire in turn, each once.
    h$at <- h$at[-1]
    set_test_hooks(interrupt = if (length(h$at)) h)
    tools::pskill(Sys.getpid(), tools::SIGINT)
  }
}

# ---- rounds --------------------------------------------------------------------------

# Starting a future sends its message to a worker and taking its value reads the
# answer; an interrupt in the middle of either leaves that connection out of step, and
# every later future on it fails. R takes a pending interrupt in every socket wait even
# under suspendInterrupts(), so the signal itself is held (SIGINT masked on this
# thread) while they run, and one that arrives meanwhile is taken as soon as they end;
# a round waits by polling, where an interrupt breaks nothing. R's random state is put
# back around both: a batch backend's registry draws its seed, and a job evaluated in
# this process sets its own.
future_step <- function(expr) {
  held <- native_hold_interrupts(TRUE)
  on.exit(if (!held) native_hold_interrupts(FALSE))
  keeping_random_state(expr)
}

# One round: a future per range with that range's operations; a range whose worker
# lacks the state is sent again with the data. The first future that fails stops the
# run at once with an error naming the range, the stage and the worker (worker_lost);
# the round's other futures finish on their workers, and the backend collects them
# before it gives those workers new work.
distributed_round <- function(ctx, stage_name, state_stage, ops_for, with_data = FALSE,
                              release = FALSE) {
  # An interrupt (Ctrl-C) while the round's futures run: they are collected and their
  # results dropped, the workers drop this run's state, and the interrupt goes on to the
  # caller; the plan is never touched.
  ctx$launched <- list()
  tryCatch(round_body(ctx, stage_name, state_stage, ops_for, with_data, release),
           interrupt = function(cnd) settle_interrupted(ctx, stage_name, release))
}

# After an interrupt: collect the futures of the round (a second interrupt stops the
# wait and leaves them to finish on the workers), ask the workers to drop the run's
# state, say what was done, and signal the interrupt (class tavik_interrupt).
settle_interrupted <- function(ctx, stage_name, releasing) {
  pending <- ctx$launched
  ctx$launched <- list()
  if (!releasing) {
    tavik_inform(sprintf("%s: interrupted in the %s; collecting the round's %d unfinished future%s (interrupt again to stop waiting)",
                         ctx$what, stage_name, length(pending),
                         if (length(pending) == 1) "" else "s"), "tavik_interrupt_message")
  }
  settled <- tryCatch({
    interrupt_hook(ctx, "settle")
    for (f in pending) {
      while (!isTRUE(future_step(tryCatch(future::resolved(f), error = function(e) TRUE))))
        Sys.sleep(0.005)
      future_step(tryCatch(future::value(f), error = function(e) NULL))
    }
    TRUE
  }, interrupt = function(cnd) FALSE)
  released <- settled && !releasing && tryCatch({
    round_body(ctx, "release", 0L, function(w) list(), FALSE, TRUE)
    TRUE
  }, error = function(e) FALSE, interrupt = function(cnd) FALSE)
  if (identical(worker_state$token, ctx$token)) forget_worker_state()
  text <- sprintf("%s: %s; %s; the future plan is intact (no message to or from a worker was cut); nothing was returned",
                  ctx$what,
                  if (settled) "the round's futures were collected and their results discarded"
                  else "the round's futures were left to finish on the workers (the backend collects them before their workers take new work)",
                  if (released) "the workers dropped this run's state"
                  else "the workers drop this run's state at the next distributed run")
  if (!releasing) tavik_inform(text, "tavik_interrupt_message")
  user_interrupted(text, list(stage = stage_name, collected = settled, released = released))
}

round_body <- function(ctx, stage_name, state_stage, ops_for, with_data, release) {
  ctx$round <- ctx$round + 1L
  ranges <- ctx$ranges
  before <- colSums(ctx$traffic)
  on.exit({
    moved <- colSums(ctx$traffic) - before
    ctx$round_traffic <- rbind(ctx$round_traffic,
                               data.frame(stage = stage_name, to_workers = moved[[1]],
                                          from_workers = moved[[2]]))
  }, add = TRUE)
  launch <- function(w, rebuild) {
    msg <- list(token = ctx$token, range = ranges[[w]], stage = state_stage, ops = ops_for(w),
                rebuild = if (rebuild) list(x = ctx$x, lists = ctx$lists) else NULL,
                release = release, hook = worker_hook(ctx, w))
    add_traffic(ctx, stage_name, object_bytes(msg), 0)
    worker <- distributed_worker
    future_step({
      interrupt_hook(ctx, "send")
      # A future that cannot even be created (a dead cluster node) is its error.
      f <- tryCatch(future::future(worker(msg), globals = list(worker = worker, msg = msg),
                                   packages = "tavik", seed = FALSE,
                                   label = sprintf("tavik %s, range %d", stage_name, w)),
                    error = function(e) e)
      if (!inherits(f, "error")) ctx$launched[[length(ctx$launched) + 1L]] <- f
      f
    })
  }
  all <- seq_along(ranges)
  # A range whose worker needed the data last round gets it at once (batch jobs keep
  # nothing, so they would answer "missing" every round).
  carry <- if (is.null(ctx$carry)) rep(FALSE, length(all)) else ctx$carry
  answers <- await_round(ctx, lapply(all, function(w) launch(w, with_data || carry[w])), all,
                         stage_name)
  missing <- which(vapply(answers, function(a) isTRUE(a$missing), logical(1)))
  ctx$pids[[ctx$round]] <- vapply(answers, function(a) as.integer(a$pid), integer(1))
  if (length(missing)) {
    ctx$resubmitted <- ctx$resubmitted + length(missing)
    again <- await_round(ctx, lapply(missing, launch, rebuild = TRUE), missing, stage_name)
    if (any(vapply(again, function(a) isTRUE(a$missing), logical(1)))) {
      tavik_abort(sprintf("%s: a worker could not rebuild its range in the %s; nothing was returned",
                          ctx$what, stage_name), "tavik_worker_error")
    }
    answers[missing] <- again
  }
  if (!release) {
    # Carried data that the worker did need, or a worker that answered "missing".
    ctx$carry <- vapply(all, function(w) {
      w %in% missing || (carry[w] && isTRUE(answers[[w]]$needed_data))
    }, logical(1))
  }
  for (w in all) {
    a <- answers[[w]]
    failed <- a$failed
    if (is.null(failed)) {
      codes <- vapply(a$results, function(r) if (is.null(r$reason)) 0L else as.integer(r$reason), 0L)
      if (any(codes != 0L)) failed <- a$results[[which(codes != 0L)[1]]]
    }
    if (!is.null(failed)) worker_failure(ctx, w, stage_name, failed)
  }
  add_traffic(ctx, stage_name, 0, sum(vapply(answers, object_bytes, 0)))
  lapply(answers, function(a) a$results)
}

# The answers of futures (ranges `which`), taken as each resolves. A future whose
# worker fails or is lost stops the run as soon as it is seen.
await_round <- function(ctx, futures, which, stage_name) {
  out <- vector("list", length(which))
  for (t in seq_along(futures)) {
    if (inherits(futures[[t]], "error")) worker_lost(ctx, which[t], stage_name, futures[[t]], NULL)
  }
  open <- seq_along(futures)
  while (length(open)) {
    interrupt_hook(ctx, "wait")
    started <- proc.time()[["elapsed"]]
    for (t in open) {
      f <- futures[[t]]
      done <- future_step(tryCatch(future::resolved(f), error = function(e) e))
      if (inherits(done, "error")) worker_lost(ctx, which[t], stage_name, done, f)
      if (!isTRUE(done)) next
      value <- future_step({
        interrupt_hook(ctx, "receive")
        tryCatch(future::value(f), error = function(e) e)
      })
      ctx$launched <- Filter(function(g) !identical(g, f), ctx$launched)
      if (inherits(value, "error")) worker_lost(ctx, which[t], stage_name, value, f)
      out[[t]] <- value
      open <- setdiff(open, t)
    }
    # resolved() of a cluster future waits for its answer a little; a backend that
    # answers at once (files of a batch job) is polled every 5 ms.
    if (length(open) && proc.time()[["elapsed"]] - started < 0.005) Sys.sleep(0.005)
  }
  out
}

# The worker of a future, as its backend names it: a cluster node's number and host.
worker_label <- function(f) {
  node <- if (is.environment(f)) f$node
  host <- if (!is.null(node)) tryCatch(f$workers[[node]]$host, error = function(e) NULL)
  if (is.null(node)) return(if (is.environment(f)) sprintf("a %s", class(f)[1]) else "its worker")
  sprintf("worker %d%s", node, if (is.null(host)) "" else paste(" on", host))
}

# A future that failed, or could not be created (f NULL): an error whose message names
# the range, the stage and the worker; the backend's own diagnostic is its field
# `diagnostic`.
worker_lost <- function(ctx, w, stage_name, error, f) {
  r <- ctx$ranges[[w]]
  lost <- inherits(error, "FutureError")
  first_line <- sub("\n.*", "", conditionMessage(error))
  what <- if (is.null(f)) sprintf("the future of range %d (pairs %.0f..%.0f) could not be started", w,
                                  r$first_pair, r$last_pair)
          else sprintf("the worker of range %d (pairs %.0f..%.0f, %s) %s", w, r$first_pair,
                       r$last_pair, worker_label(f), if (lost) "was lost" else "failed")
  tavik_abort(sprintf("%s: %s in the %s; nothing was returned\n%s", ctx$what, what, stage_name,
                      if (lost || is.null(f)) "the backend's diagnostic is the condition's field `diagnostic`; a worker whose process ended stays lost until the plan is set again (future::plan())"
                      else paste("the worker's error:", first_line)),
              "tavik_worker_error",
              data = list(diagnostic = error, range = w, stage = stage_name))
}

object_bytes <- function(x) as.double(utils::object.size(x))

# Bytes (R object sizes) of the messages and answers, per stage.
add_traffic <- function(ctx, stage_name, to_workers, from_workers) {
  tr <- ctx$traffic
  if (!stage_name %in% rownames(tr)) {
    tr <- rbind(tr, matrix(0, 1, 2, dimnames = list(stage_name, c("to_workers", "from_workers"))))
  }
  tr[stage_name, ] <- tr[stage_name, ] + c(to_workers, from_workers)
  ctx$traffic <- tr
}

worker_failure <- function(ctx, w, stage_name, failed) {
  r <- ctx$ranges[[w]]
  where <- sprintf("the worker of range %d (pairs %d..%d)", w, r$first_pair, r$last_pair)
  if (isTRUE(failed$nan) || identical(failed$reason, -1L)) {
    tavik_abort(sprintf("%s: %s found a score that is not a number in the %s; distributed runs cannot place such scores as the single-process sort does: run with distributed = FALSE",
                        ctx$what, where, stage_name), "tavik_data_error")
  }
  reason <- reason_name(failed$reason)
  if (reason %in% c("allocation failure", "out of memory")) {
    tavik_abort(sprintf("%s: %s ran out of memory in the %s; nothing was returned", ctx$what,
                        where, stage_name), "tavik_memory_error")
  }
  if (reason == "interrupted") user_interrupted()
  tavik_abort(sprintf("%s: %s stopped in the %s (%s); nothing was returned", ctx$what, where,
                      stage_name, reason), "tavik_worker_error", data = list(reason = reason))
}

# The keys (value, pair index) at the given 0-based global ranks (ascending, distinct)
# of the current stage's normal scores, found without gathering them. Both methods give
# the same keys; the thinned one moves W^2 keys per bracket and round, the counted one a
# few keys and counts per bracket and range, in more rounds: with up to 4 ranges the
# thinned one moves fewer bytes (bench/selection_bench.R). Option tavik.selection
# ("thinned" or "counted") overrides the choice.
select_keys <- function(ctx, targets, stage, stage_name) {
  method <- tavik_option("tavik.selection")
  if (is.null(method)) method <- if (length(ctx$ranges) <= 4) "thinned" else "counted"
  if (identical(method, "thinned")) select_keys_thinned(ctx, targets, stage, stage_name)
  else select_keys_counted(ctx, targets, stage, stage_name)
}

# Keys returned by every range for nb brackets (the answers of a "brackets" operation),
# merged in (bracket, key) order, with bounds [lower, upper] of each key's global rank. A
# returned key's count in its own range is its position there, and in every other range
# lies between the neighbouring keys that range returned (exact where a range returned
# every key of the bracket). a_sum: the exact global count below each bracket's low end.
merge_bracket_keys <- function(parts, nb) {
  w_count <- length(parts)
  a <- sapply(parts, function(r) as.double(r$a))
  b <- sapply(parts, function(r) as.double(r$b))
  d <- sapply(parts, function(r) as.double(r$d))
  o <- sapply(parts, function(r) as.double(r$o))
  dim(a) <- dim(b) <- dim(d) <- dim(o) <- c(nb, w_count)
  s_count <- ifelse(b - a > o, (b - a - o + d - 1) %/% d, 0)
  value <- unlist(lapply(parts, `[[`, "value"))
  index <- unlist(lapply(parts, `[[`, "index"))
  position <- unlist(lapply(parts, `[[`, "position"))
  worker <- rep(seq_len(w_count), colSums(s_count))
  bracket <- unlist(lapply(seq_len(w_count), function(w) rep(seq_len(nb), s_count[, w])))
  ord <- order(bracket, value, index, method = "radix")
  value <- value[ord]
  index <- index[ord]
  position <- position[ord]
  worker <- worker[ord]
  bracket <- bracket[ord]
  first_of <- match(seq_len(nb), bracket)
  lower_sum <- upper_sum <- as.double(position)
  for (w in seq_len(w_count)) {
    mine <- worker == w
    before <- cumsum(mine) - mine
    cw <- before - before[first_of[bracket]]
    aw <- a[cbind(bracket, w)]
    bw <- b[cbind(bracket, w)]
    dw <- d[cbind(bracket, w)]
    ow <- o[cbind(bracket, w)]
    sw <- s_count[cbind(bracket, w)]
    lower <- ifelse(cw == 0, aw, aw + ow + (cw - 1) * dw + 1)
    upper <- ifelse(cw == sw, bw, aw + ow + cw * dw)
    lower_sum <- lower_sum + ifelse(mine, 0, lower)
    upper_sum <- upper_sum + ifelse(mine, 0, upper)
  }
  list(value = value, index = index, bracket = bracket, lower = lower_sum, upper = upper_sum,
       a_sum = rowSums(a), first_of = first_of)
}

# Each target keeps a bracket [lo, hi) of keys that must hold it; a round asks every
# worker for its keys in each distinct bracket at a spacing that returns at most `most`
# of them (merge_bracket_keys gives their rank bounds [L, U]); the last key with U <=
# target and the first with L > target make the next bracket, and a key with L = U =
# target is the answer. With at least 4 W keys per bracket and range a bracket shrinks by
# a factor of the order of `most` a round, and a round returns 4 W^2 keys per bracket or
# more.
select_keys_thinned <- function(ctx, targets, stage, stage_name) {
  g <- length(targets)
  lo_v <- rep(-Inf, g)
  lo_k <- rep(0L, g)
  hi_v <- rep(Inf, g)
  hi_k <- rep(.Machine$integer.max, g)
  found_v <- rep(NA_real_, g)
  found_k <- rep(NA_integer_, g)
  open <- seq_len(g)
  w_count <- length(ctx$ranges)
  budget <- selection_budget()
  big <- 2^32
  for (round in 1:64) {
    if (!length(open)) break
    o <- length(open)
    starts <- c(TRUE, lo_v[open][-1] != lo_v[open][-o] | lo_k[open][-1] != lo_k[open][-o] |
                        hi_v[open][-1] != hi_v[open][-o] | hi_k[open][-1] != hi_k[open][-o])
    bid <- cumsum(starts)
    sel <- open[starts]
    nb <- length(sel)
    most <- max(4 * w_count, ceiling(budget / (nb * w_count)))
    op <- list(op = "brackets", lo_value = lo_v[sel], lo_index = lo_k[sel],
               hi_value = hi_v[sel], hi_index = hi_k[sel], most = min(most, 2^31 - 1))
    t_round <- proc.time()[["elapsed"]]
    answers <- distributed_round(ctx, stage_name, stage, function(w) list(op))
    t_merge <- proc.time()[["elapsed"]]
    m <- merge_bracket_keys(lapply(answers, `[[`, 1), nb)
    ns <- length(m$value)
    target <- targets[open]
    gu <- m$bracket * big + m$upper
    gl <- m$bracket * big + m$lower
    at_lo <- findInterval(bid * big + target, gu)
    ok_lo <- at_lo >= 1
    ok_lo[ok_lo] <- m$bracket[at_lo[ok_lo]] == bid[ok_lo]
    at_hi <- findInterval(bid * big + target + 0.5, gl) + 1
    ok_hi <- at_hi <= ns
    ok_hi[ok_hi] <- m$bracket[at_hi[ok_hi]] == bid[ok_hi]
    hit <- ok_lo
    hit[ok_lo] <- m$lower[at_lo[ok_lo]] == target[ok_lo] & m$upper[at_lo[ok_lo]] == target[ok_lo]
    done <- open[hit]
    found_v[done] <- m$value[at_lo[hit]]
    found_k[done] <- m$index[at_lo[hit]]
    move <- ok_lo & !hit
    lo_v[open[move]] <- m$value[at_lo[move]]
    lo_k[open[move]] <- m$index[at_lo[move]]
    move <- ok_hi & !hit
    hi_v[open[move]] <- m$value[at_hi[move]]
    hi_k[open[move]] <- m$index[at_hi[move]]
    open <- open[!hit]
    trace_selection(round, nb, ns, length(open), t_round, t_merge)
  }
  if (length(open)) selection_fault(ctx)
  list(value = found_v, index = found_k)
}

# Which brackets of the given widths a fetch takes: the narrowest first, while they hold
# at most the budget or 32 keys (2 W with many ranges) per bracket among `among`.
fits_fetch <- function(width, budget, w_count, among = length(width)) {
  take <- logical(length(width))
  ord <- order(width)
  take[ord] <- cumsum(width[ord]) <= max(budget, max(32, 2 * w_count) * among)
  take
}

# Keys a selection round may return in all (3e6 unless option tavik.selection_keys).
selection_budget <- function() {
  b <- tavik_option("tavik.selection_keys")
  if (is.null(b)) 3e6 else as.double(b)
}

trace_selection <- function(round, nb, keys, open, t_round, t_merge) {
  if (isTRUE(tavik_option("tavik.trace_rounds"))) {
    tavik_inform(sprintf("selection round %d: %d brackets, %d keys, %d open; %.2f s round, %.2f s merge",
                         round, nb, keys, open, t_merge - t_round, proc.time()[["elapsed"]] - t_merge),
                 "tavik_trace_message")
  }
}

selection_fault <- function(ctx) {
  tavik_abort(sprintf("%s: the ranks of the subsample were not found in 64 rounds (an internal fault; please report it)",
                      ctx$what), "tavik_internal_error")
}

# Brackets: each target t keeps keys lo < hi whose global counts below satisfy
# count(lo) <= t < count(hi), with r_lo <= count(lo) and r_hi >= count(hi) (exact after
# a count; at first -Inf and +Inf, 0 and N). A bracket holding few keys
# is fetched whole: the key at t is the (t - r_lo + 1)-th of the merged keys. Otherwise a
# round asks every range for a few keys of the bracket at an even spacing (at most
# `most` each, so that a round returns about `budget` keys in all, at least 2 per range
# and bracket), which give each returned key rank bounds [L, U] (merge_bracket_keys);
# the keys whose midpoint (L + U)/2 lies nearest t, with the last key of U <= t and the
# first of L > t, are the target's splitters. The next round sends the splitters and
# every range returns its exact count below each one: their sum is the splitter's
# global rank, so a splitter of rank t is the answer and the two around t are the next
# bracket; a target whose rank bounds already enclose few keys goes to the fetch without
# a count. A round's traffic is O(1) keys or counts per bracket and range, whatever W;
# the fetch takes the bracket's keys once.
select_keys_counted <- function(ctx, targets, stage, stage_name) {
  g <- length(targets)
  N <- ctx$pairs
  lo_v <- rep(-Inf, g)
  lo_k <- rep(0L, g)
  hi_v <- rep(Inf, g)
  hi_k <- rep(.Machine$integer.max, g)
  r_lo <- rep(0, g)
  r_hi <- rep(as.double(N), g)
  found_v <- rep(NA_real_, g)
  found_k <- rep(NA_integer_, g)
  open <- seq_len(g)
  w_count <- length(ctx$ranges)
  budget <- selection_budget()
  half <- 2  # splitters each side of the estimate
  big <- 2^32
  round <- 0L
  for (iteration in 1:64) {
    if (!length(open)) break
    # Targets of one bracket share its fetch or its keys.
    oo <- open[order(lo_v[open], lo_k[open], hi_v[open], hi_k[open], method = "radix")]
    o <- length(oo)
    starts <- c(TRUE, lo_v[oo][-1] != lo_v[oo][-o] | lo_k[oo][-1] != lo_k[oo][-o] |
                        hi_v[oo][-1] != hi_v[oo][-o] | hi_k[oo][-1] != hi_k[oo][-o])
    gid <- integer(g)
    gid[oo] <- cumsum(starts)
    heads <- oo[starts]
    nb <- length(heads)
    width <- r_hi[heads] - r_lo[heads]
    small <- fits_fetch(width, budget, w_count)
    fetch <- heads[small]
    sample <- heads[!small]
    most <- if (length(sample)) max(2, ceiling(budget / (length(sample) * w_count))) else 1
    bracket_op <- function(h, most) {
      list(op = "brackets", lo_value = lo_v[h], lo_index = lo_k[h], hi_value = hi_v[h],
           hi_index = hi_k[h], most = min(most, 2^31 - 1))
    }
    if (isTRUE(tavik_option("tavik.trace_rounds"))) {
      tavik_inform(sprintf("selection: %d fetched brackets of %.0f keys, %d sampled of %.0f keys, %d per range",
                           length(fetch), sum(width[small]), length(sample), sum(width[!small]), most),
                   "tavik_trace_message")
    }
    ops <- list()
    if (length(fetch)) ops$fetch <- bracket_op(fetch, Inf)
    if (length(sample)) ops$sample <- bracket_op(sample, most)
    t_round <- proc.time()[["elapsed"]]
    # Range w's keys start at the fraction (w - 1/2) / W of its spacing, so that the W
    # ranges' keys fall at W different fractions of a bracket, not all at the same ones.
    answers <- distributed_round(ctx, stage_name, stage, function(w) {
      if (length(sample)) ops$sample$phase <- (w - 0.5) / w_count
      unname(ops)
    })
    round <- round + 1L
    t_merge <- proc.time()[["elapsed"]]
    part <- function(name) lapply(answers, `[[`, match(name, names(ops)))
    returned <- 0
    if (length(fetch)) {
      m <- merge_bracket_keys(part("fetch"), length(fetch))
      returned <- returned + length(m$value)
      mine <- open[small[gid[open]]]
      slot <- match(gid[mine], gid[fetch])
      at <- m$first_of[slot] + (targets[mine] - m$a_sum[slot])
      found_v[mine] <- m$value[at]
      found_k[mine] <- m$index[at]
      open <- setdiff(open, mine)
    }
    if (length(sample)) {
      m <- merge_bracket_keys(part("sample"), length(sample))
      ns <- length(m$value)
      returned <- returned + ns
      mine <- open  # every open target is in a sampled bracket now
      slot <- match(gid[mine], gid[sample])
      target <- targets[mine]
      first <- m$first_of[slot]
      last <- c(m$first_of[-1] - 1, ns)[slot]
      gu <- m$bracket * big + m$upper
      gl <- m$bracket * big + m$lower
      gm <- m$bracket * big + (m$lower + m$upper) / 2
      key <- slot * big + target
      # The last key with U <= t (rank at most t) and the first with L > t (rank above t).
      at_lo <- findInterval(key, gu)
      ok_lo <- at_lo >= first
      at_hi <- findInterval(key + 0.5, gl) + 1
      ok_hi <- at_hi <= last
      hit <- ok_lo
      hit[ok_lo] <- m$lower[at_lo[ok_lo]] == target[ok_lo] & m$upper[at_lo[ok_lo]] == target[ok_lo]
      found_v[mine[hit]] <- m$value[at_lo[hit]]
      found_k[mine[hit]] <- m$index[at_lo[hit]]
      # A target whose bounds already enclose few keys is fetched next round without a
      # count: the fetch's own counts below lo make its position exact.
      # (The bracket's own ends stand in where no returned key bounds the target.)
      near_lo <- ifelse(ok_lo, m$lower[pmax(at_lo, 1)], r_lo[mine])
      near_hi <- ifelse(ok_hi, m$upper[pmin(at_hi, ns)], r_hi[mine])
      near <- !hit
      near[near] <- fits_fetch((near_hi - near_lo)[near], budget, w_count, length(mine))
      t_near <- mine[near & ok_lo]
      lo_v[t_near] <- m$value[at_lo[near & ok_lo]]
      lo_k[t_near] <- m$index[at_lo[near & ok_lo]]
      t_near <- mine[near & ok_hi]
      hi_v[t_near] <- m$value[at_hi[near & ok_hi]]
      hi_k[t_near] <- m$index[at_hi[near & ok_hi]]
      t_near <- mine[near]
      r_lo[t_near] <- near_lo[near]
      r_hi[t_near] <- near_hi[near]
      # Splitters: up to `half` keys each side of the midpoint estimate, within the
      # bounds' bracket, and its two ends.
      low <- ifelse(ok_lo, at_lo, first)
      high <- ifelse(ok_hi, at_hi, last)
      centre <- pmin(pmax(findInterval(key, gm), low), high)
      from <- pmax(low, centre - half + 1)
      to <- pmin(high, from + 2 * half - 1)
      from <- pmax(low, to - 2 * half + 1)
      keep <- !hit & !near
      exact <- logical(0)
      if (any(keep)) {
        len <- (to - from + 1)[keep]
        who <- rep(which(keep), len)
        pick <- rep(from[keep], len) + sequence(len) - 1
        ends <- which(keep & ok_lo)
        ends_hi <- which(keep & ok_hi)
        who <- c(who, ends, ends_hi)
        pick <- c(pick, at_lo[ends], at_hi[ends_hi])
        pair_key <- unique(sort(who * big + pick))
        who <- pair_key %/% big
        pick <- pair_key - who * big
        used <- sort(unique(pick))
        count_op <- list(op = "counts", value = m$value[used], index = m$index[used])
        counted <- distributed_round(ctx, stage_name, stage, function(w) list(count_op))
        round <- round + 1L
        rank <- Reduce(`+`, lapply(counted, function(r) as.double(r[[1]]$count)))
        r_pick <- rank[match(pick, used)]
        # A target's splitters, in key order, have ascending ranks: the last of rank <= t
        # and the first above it.
        below <- r_pick <= target[who]
        size <- tabulate(who, length(mine))
        n_below <- tabulate(who[below], length(mine))
        first_row <- match(seq_along(mine), who)
        j <- which(keep)
        has_lo <- n_below[j] >= 1
        row_lo <- pmax(first_row[j] + n_below[j] - 1, 1)  # read only where has_lo
        exact <- has_lo & r_pick[row_lo] == target[j]
        t_exact <- mine[j[exact]]
        found_v[t_exact] <- m$value[pick[row_lo[exact]]]
        found_k[t_exact] <- m$index[pick[row_lo[exact]]]
        move <- has_lo & !exact
        t_move <- mine[j[move]]
        lo_v[t_move] <- m$value[pick[row_lo[move]]]
        lo_k[t_move] <- m$index[pick[row_lo[move]]]
        r_lo[t_move] <- r_pick[row_lo[move]]
        has_hi <- n_below[j] < size[j]
        row_hi <- first_row[j] + n_below[j]
        t_move <- mine[j[has_hi & !exact]]
        lo_hi <- row_hi[has_hi & !exact]
        hi_v[t_move] <- m$value[pick[lo_hi]]
        hi_k[t_move] <- m$index[pick[lo_hi]]
        r_hi[t_move] <- r_pick[lo_hi]
      }
      open <- c(mine[keep][!exact], t_near)
      open <- open[order(open)]
      trace_selection(round, length(sample), ns, length(open), t_round, t_merge)
    } else {
      trace_selection(round, length(fetch), returned, length(open), t_round, t_merge)
    }
  }
  if (length(open)) selection_fault(ctx)
  list(value = found_v, index = found_k)
}

# Every key in [lo, hi) for each bracket, merged in key order: list(value, index, bracket).
fetch_brackets <- function(ctx, lo_v, lo_k, hi_v, hi_k, stage, stage_name) {
  op <- list(op = "brackets", lo_value = lo_v, lo_index = lo_k, hi_value = hi_v,
             hi_index = hi_k, most = 2^31 - 1)
  parts <- lapply(distributed_round(ctx, stage_name, stage, function(w) list(op)), `[[`, 1)
  nb <- length(lo_v)
  value <- unlist(lapply(parts, `[[`, "value"))
  index <- unlist(lapply(parts, `[[`, "index"))
  bracket <- unlist(lapply(parts, function(r) rep(seq_len(nb), r$b - r$a)))
  ord <- order(bracket, value, index, method = "radix")
  list(value = value[ord], index = index[ord], bracket = bracket[ord])
}

# The working set of a stage: every pair in pair order below the subsample threshold,
# otherwise the pairs at the drawn ranks (the draws come first, as in one process).
distributed_working_set <- function(ctx, stage, stage_name) {
  if (ctx$width <= 1) {
    parts <- distributed_round(ctx, stage_name, stage, function(w) list(list(op = "scores")))
    score <- unlist(lapply(parts, function(r) r[[1]]$score))
    pairs <- pair_index(ctx$p)
    return(list(first = pairs$i, second = pairs$j, score = score))
  }
  ranks <- native_subsample_ranks(ctx$pairs, ctx$settings$subsample_rows)
  keys <- select_keys(ctx, ranks - 1, stage, stage_name)
  nodes <- pair_nodes_of(keys$index, ctx$p)
  list(first = nodes$i, second = nodes$j, score = keys$value)
}

screen_distributed <- function(ctx, set, stage, alpha) {
  s <- ctx$settings
  native_screen_rows(as.integer(set$first), as.integer(set$second),
        as.double(set$score), as.integer(c(s$K_max, s$K_min, s$sweeps, stage, s$theoretical_below)),
        as.double(alpha), c(ctx$exact, ctx$verbose, s$empirical_null))
}

# The pairs above a cut, in pair order, from every range.
distributed_above <- function(ctx, cut, stage, stage_name) {
  parts <- lapply(distributed_round(ctx, stage_name, stage,
                                    function(w) list(list(op = "above", cut = cut))), `[[`, 1)
  list(index = unlist(lapply(parts, `[[`, "index")),
       value = unlist(lapply(parts, `[[`, "value")))
}

# The smallest capped fdr over the non-edges (ranks 1..r0 of all N pairs), as
# non_edge_fdr_minimum forms it: the fdr at the lowest rank, then the minimum over every
# rank. Keys at a grid of ranks give exact values and, for the ranks between two grid
# points [a, b], the lower bound N S0(x_b)/(N - a + 1); only blocks whose bound does not
# exceed the minimum so far are fetched whole.
distributed_fdr_minimum <- function(ctx, fit, r0, stage_name) {
  if (r0 == 0) return(Inf)
  N <- ctx$pairs
  fdr <- function(rank, value) native_fdr(fit, as.integer(N), as.integer(rank),
                                     as.double(value))
  step <- max(1, ceiling(r0 / 20000))
  grid <- sort(unique(c(1, seq(r0, 1, by = -step))))
  keys <- select_keys(ctx, grid - 1, 2L, stage_name)
  f <- fdr(grid, keys$value)
  if (is.nan(f[1])) return(f[1])
  q <- min(f[!is.nan(f)])
  m <- length(grid)
  if (m < 2) return(q)
  inner <- which(grid[-1] - grid[-m] > 1)
  bound <- fdr(grid[inner] + 1, keys$value[inner + 1])
  pending <- inner[order(-inner)]
  pending_bound <- bound[order(-inner)]
  while (length(pending)) {
    keep <- is.nan(pending_bound) | !(pending_bound >= q)
    pending <- pending[keep]
    pending_bound <- pending_bound[keep]
    if (!length(pending)) break
    sizes <- grid[pending + 1] - grid[pending]
    take <- seq_len(max(1, sum(cumsum(sizes) <= 2e6)))
    blocks <- pending[take]
    got <- fetch_brackets(ctx, keys$value[blocks], keys$index[blocks],
                          keys$value[blocks + 1], keys$index[blocks + 1], 2L, stage_name)
    start <- match(seq_along(blocks), got$bracket)
    rank <- grid[blocks][got$bracket] + (seq_along(got$bracket) - start[got$bracket])
    fb <- fdr(rank, got$value)
    fb <- fb[!is.nan(fb)]
    if (length(fb)) q <- min(q, fb)
    pending <- pending[-take]
    pending_bound <- pending_bound[-take]
  }
  q
}

stage_record <- function(screen, ran = TRUE) {
  list(reason = if (ran) screen$reason else NA_integer_, rows = screen$rows, cut = screen$cut,
       fit = screen$fit)
}

# The record of one distributed run over data x (n x p) on the current plan's workers.
distributed_context <- function(x, what) {
  p <- ncol(x)
  pairs <- p * (p - 1) / 2
  ctx <- new.env(parent = emptyenv())
  ctx$what <- what
  ctx$x <- x
  ctx$p <- p
  ctx$pairs <- pairs
  ctx$token <- run_token()
  ctx$ranges <- pair_ranges(p, future::nbrOfWorkers())
  ctx$round <- 0L
  ctx$resubmitted <- 0L
  ctx$traffic <- matrix(0, 0, 2, dimnames = list(NULL, c("to_workers", "from_workers")))
  ctx$pids <- list()
  ctx$round_traffic <- data.frame(stage = character(), to_workers = numeric(),
                                  from_workers = numeric())
  ctx$lists <- NULL
  ctx$seconds <- numeric()
  ctx
}

# Both stages (or the correlation stage alone) on the plan's workers; the same list as
# run_graph() gives, plus the run's traffic and worker record in attribute "distributed".
run_distributed <- function(s, alpha2, exact, verbose, both_stages, keep_psi, what,
                            progress = FALSE) {
  if (!requireNamespace("future", quietly = TRUE)) {
    tavik_abort(sprintf("%s(distributed = TRUE) needs the future package", what),
                "tavik_dependency_error")
  }
  ctx <- distributed_context(s$x, what)
  p <- ctx$p
  pairs <- ctx$pairs
  ctx$settings <- s
  # The stratum width of the subsample as one process takes it (subsample_width).
  ctx$width <- ceiling(pairs / s$subsample_rows)
  ctx$exact <- exact
  ctx$verbose <- verbose
  clock <- function(name, since) ctx$seconds[[name]] <- (proc.time()[["elapsed"]] - since)
  stages <- c("correlation scores", "correlation screening", "psi scores", "psi screening",
              "edges and q-values")
  started <- proc.time()[["elapsed"]]
  announce <- function(k) {
    if (progress) {
      tavik_inform(sprintf("  %d/%d %-24s %7.1f s (%d workers)", k, length(stages), stages[k],
                           proc.time()[["elapsed"]] - started, length(ctx$ranges)))
    }
  }
  clear_spares()
  none <- list(reason = NA_integer_, rows = 0L, cut = 0, fit = NULL)
  run <- list(reason = 0L, correlation = none, psi = none, psi_scores = NULL,
              edge_i = integer(), edge_j = integer(), edge_q = numeric())
  finish <- function(run) {
    # Every worker drops this run's range (a worker that holds another's keeps it).
    distributed_round(ctx, "release", 0L, function(w) list(), release = TRUE)
    if (identical(worker_state$token, ctx$token)) forget_worker_state()
    attr(run, "distributed") <- list(ranges = ctx$ranges, rounds = ctx$round,
                                     resubmitted = ctx$resubmitted, pids = ctx$pids,
                                     traffic = ctx$traffic, round_traffic = ctx$round_traffic,
                                     seconds = ctx$seconds)
    run
  }

  announce(1)
  t0 <- proc.time()[["elapsed"]]
  distributed_round(ctx, "correlation scores", 1L,
                    function(w) list(list(op = "state")), with_data = TRUE)
  clock("correlation scores", t0)
  announce(2)
  t0 <- proc.time()[["elapsed"]]
  set <- distributed_working_set(ctx, 1L, "correlation screening")
  screen <- screen_distributed(ctx, set, 1L, s$neighbour_alpha)
  run$correlation <- stage_record(screen)
  clock("correlation screening", t0)
  if (screen$reason != 0L) {
    run$reason <- screen$reason
    return(finish(run))
  }
  announce(3)
  t0 <- proc.time()[["elapsed"]]
  above <- distributed_above(ctx, screen$cut, 1L, "correlation screening")
  # The tie ranks of the order-free rules travel with the lists (NULL: index order).
  rank <- if (exact) NULL else native_column_ranks(s$x)
  ctx$lists <- native_neighbour_lists(as.integer(p), as.integer(s$max_neighbours),
                     as.integer(above$index), as.double(above$value), rank)
  lists <- ctx$lists
  run$list_count <- lists$count
  run$list_node <- lists$node
  raw_wanted <- keep_psi || !both_stages
  parts <- distributed_round(ctx, "psi scores", 1L, function(w) {
    list(list(op = "psi", lists = lists, keep_raw = raw_wanted))
  })
  clock("psi scores", t0)
  if (raw_wanted) run$psi_scores <- unlist(lapply(parts, function(r) r[[1]]$raw))
  if (!both_stages) return(finish(run))

  announce(4)
  t0 <- proc.time()[["elapsed"]]
  set <- distributed_working_set(ctx, 2L, "psi screening")
  screen <- screen_distributed(ctx, set, 2L, alpha2)
  run$psi <- stage_record(screen)
  clock("psi screening", t0)
  if (screen$reason != 0L) {
    run$reason <- screen$reason
    return(finish(run))
  }
  announce(5)
  t0 <- proc.time()[["elapsed"]]
  edges <- distributed_above(ctx, screen$cut, 2L, "edges and q-values")
  below <- pairs - length(edges$index)
  non_edge_min <- if (ctx$width <= 1) screen$table_min
                  else distributed_fdr_minimum(ctx, screen$fit, below, "edges and q-values")
  run$edge_q <- native_edge_qvalues(screen$fit, as.integer(pairs),
                      as.double(edges$value), as.double(non_edge_min))
  nodes <- pair_nodes_of(edges$index, p)
  run$edge_i <- nodes$i
  run$edge_j <- nodes$j
  if (raw_wanted) {
    run$edge_psi <- run$psi_scores[edges$index]
  } else {
    ranges <- ctx$ranges
    owner <- findInterval(edges$index, vapply(ranges, function(r) as.double(r$first_pair), 0))
    parts <- distributed_round(ctx, "edges and q-values", 2L, function(w) {
      list(list(op = "edge_psi", pairs = as.integer(edges$index[owner == w])))
    })
    run$edge_psi <- unlist(lapply(parts, function(r) r[[1]]$psi))
  }
  clock("edges and q-values", t0)
  finish(run)
}

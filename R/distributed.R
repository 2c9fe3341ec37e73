# The pair stages of psi_learn() and psi_scores() on the workers of the current
# future::plan(). Each worker owns a range of rows of the upper triangle (a contiguous
# block of pair indices, ranges in worker order) and keeps that range's state between
# rounds in its own process; the calling process draws every uniform, runs the
# screening fits and builds the neighbourhoods, so the result has the single-process
# bits. The selections of the subsample and the non-edge fdr minimum are counting passes
# (src/corz/rank_selection.h): the calling process sends a plan, every worker feeds its
# range's keys (held, or recomputed from the data) into a tally of it, and the tallies,
# merged here, plan the next pass; no worker sorts or returns its keys. A selection's
# first pass rides on the round that forms the stage's scores, the non-edge minimum's on
# the edges' round. Whether the workers hold their scores is decided per host from a
# first round in which each reports its host and memory (hold_by_host). A round is one
# future per range. Futures give no worker affinity: a worker that
# lacks a range's state answers "missing" and the range is sent again with the data,
# which works on every backend (batch jobs keep nothing between futures) and ships the
# data once on persistent workers.

# ---- worker side ---------------------------------------------------------------------

# The one range a worker process holds: the run token, the range, the stage reached,
# the data, the neighbourhood lists of the psi stage and, when its host's memory allows
# (worker_holds), the normal scores of the stage on the range (8 bytes a pair).
# A worker that holds no scores recomputes them from the data in every pass.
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
  if (identical(msg$ops, list(list(op = "report")))) {
    # Needs no state: where this worker runs and the memory it sees (hold_by_host).
    return(list(missing = FALSE, probe = TRUE, pid = Sys.getpid(),
                results = list(list(reason = 0L, host = Sys.info()[["nodename"]],
                                    pid = Sys.getpid(), memory = host_memory(),
                                    space = address_space_left()))))
  }
  have <- identical(st$token, msg$token) && identical(st$rows, msg$range$rows) &&
    identical(st$stage, msg$stage)
  if (!have) {
    if (is.null(msg$rebuild)) return(list(missing = TRUE, pid = Sys.getpid()))
    built <- rebuild_worker_state(msg)
    if (!is.null(built)) return(list(missing = FALSE, failed = built, pid = Sys.getpid()))
  }
  needed_data <- !have
  started <- proc.time()[["elapsed"]]
  results <- vector("list", length(msg$ops))
  for (t in seq_along(msg$ops)) {
    results[[t]] <- worker_operation(msg$ops[[t]])
    if (!is.null(results[[t]]$reason) && results[[t]]$reason != 0L) break
  }
  list(missing = FALSE, results = results, pid = Sys.getpid(), needed_data = needed_data,
       holds = isTRUE(st$hold), busy = proc.time()[["elapsed"]] - started)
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

# Whether a worker holds its range's scores between passes. `wanted` is TRUE or FALSE
# (the calling process's option tavik.worker_hold), or the calling process's verdict per
# host (hold_by_host: a logical vector named by host), which a worker on a host it names
# follows; a worker on a host it does not name (a batch job on a node the first round did
# not see) decides alone: when its scores (8 bytes a pair) with the data and its centred
# copy take at most half of the memory it sees and 0.7 of its address space left.
worker_holds <- function(x, range, wanted) {
  if (is.logical(wanted) && is.null(names(wanted))) return(wanted)
  host <- Sys.info()[["nodename"]]
  if (host %in% names(wanted)) return(wanted[[host]])
  need <- worker_need(x, range$last_pair - range$first_pair + 1)
  need <= 0.5 * host_memory() && need <= 0.7 * address_space_left()
}

# The memory of this worker's machine that its processes share: the option
# tavik.memory_limit when set, else MemAvailable (Linux) lowered to a cgroup limit, else
# Inf. Unlike available_memory(), not this process's address space, which is its own.
host_memory <- function() {
  limit <- tavik_option("tavik.memory_limit")
  if (!is.null(limit)) return(as.double(limit))
  available <- Inf
  if (file.exists("/proc/meminfo")) {
    hit <- grep("^MemAvailable:", readLines("/proc/meminfo", warn = FALSE), value = TRUE)
    if (length(hit) == 1) available <- as.double(gsub("[^0-9]", "", hit)) * 1024
  }
  for (f in c("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes")) {
    if (file.exists(f)) {
      v <- suppressWarnings(as.double(readLines(f, n = 1, warn = FALSE)))
      if (length(v) == 1 && is.finite(v) && v > 0 && v < available) available <- v
    }
  }
  available
}

# The bytes a worker holding `pairs` scores of data x takes: the scores, the data and its
# centred copy, and 256 MB for R and the passes' blocks.
worker_need <- function(x, pairs) 8 * as.double(pairs) + 16 * as.double(length(x)) + 2^28

# The hold verdict per host from the first round's reports (host, pid, memory, space per
# worker process): a host's workers hold when all of them together, each with the largest
# range's need, take at most half of the memory the host has available (the share a single
# process allows itself for held scores; the smallest of its workers' figures) and each
# fits 0.7 of its own address space. Ranges go to workers in no fixed order, so the verdict
# is per host, never per range. A logical vector named by host.
hold_by_host <- function(reports, need) {
  hosts <- unique(vapply(reports, `[[`, "", "host"))
  verdict <- vapply(hosts, function(h) {
    mine <- Filter(function(r) identical(r$host, h), reports)
    processes <- length(unique(vapply(mine, function(r) as.double(r$pid), 0)))
    memory <- min(vapply(mine, function(r) as.double(r$memory), 0))
    space <- min(vapply(mine, function(r) as.double(r$space), 0))
    processes * need <= 0.5 * memory && need <= 0.7 * space
  }, logical(1))
  stats::setNames(verdict, hosts)
}

# The state of the message's range at its stage, from the data (and the lists for the
# psi stage); every other range's state is dropped first, so that a worker holds one.
# Returns NULL, or the native result that failed.
rebuild_worker_state <- function(msg) {
  forget_worker_state()
  st <- worker_state
  st$token <- msg$token
  st$rows <- msg$range$rows
  st$range <- msg$range
  st$x <- msg$rebuild$x
  st$form <- msg$rebuild$form
  st$hold <- worker_holds(st$x, msg$range, msg$rebuild$hold)
  failed <- function(r) {
    forget_worker_state()
    r
  }
  if (st$hold) {
    r <- native_range_scores(st$x, st$rows, 1L, NULL, c(TRUE, FALSE), st$form)
    if (r$reason != 0L || r$nan) return(failed(r))
    st$score <- r$score
  }
  st$stage <- 1L
  if (identical(msg$stage, 2L)) {
    r <- worker_psi(msg$rebuild$lists, FALSE)
    if (r$reason != 0L || r$nan) return(failed(r))
  }
  NULL
}

# The psi stage on the worker's range: its normal scores held (when the worker holds),
# the raw psi scores returned when asked for.
worker_psi <- function(lists, keep_raw) {
  st <- worker_state
  st$score <- NULL
  r <- list(reason = 0L, nan = FALSE)
  if (st$hold || keep_raw) {
    r <- native_range_scores(st$x, st$rows, 2L, lists, c(st$hold, keep_raw), st$form)
  }
  if (r$reason == 0L && !r$nan) {
    st$score <- r$score
    st$lists <- lists
    st$stage <- 2L
  } else {
    # The stage-1 scores are gone: the next round finds the range missing.
    st$stage <- NULL
  }
  r
}

# A pass over the range's keys (held, or recomputed): a score that is not a number is
# the failure the calling process reports.
worker_pass <- function(what, arg) {
  st <- worker_state
  r <- native_range_pass(st$x, st$rows, st$stage, st$lists, st$score, what, arg, st$form)
  if (r$nan && r$reason == 0L) r$reason <- -1L
  r
}

worker_operation <- function(op) {
  st <- worker_state
  switch(op$op,
    "state" = list(reason = 0L, pairs = st$range$last_pair - st$range$first_pair + 1),
    "scores" = {
      r <- if (!is.null(st$score)) list(reason = 0L, nan = FALSE, score = st$score)
           else native_range_scores(st$x, st$rows, st$stage, st$lists, c(TRUE, FALSE), st$form)
      if (r$nan && r$reason == 0L) r$reason <- -1L
      r
    },
    "psi" = {
      r <- worker_psi(op$lists, op$keep_raw)
      if (r$nan && r$reason == 0L) r$reason <- -1L
      # The held scores stay on the worker.
      r[c("reason", "raw", "nan")]
    },
    "tally" = worker_pass("tally", op$plan),
    "above" = if (is.null(op$plan)) worker_pass("above", op$cut)
              else worker_pass("both", list(op$plan, as.double(op$cut))),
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
# their pair counts, in pair order. Pair indices are doubles (exact up to 2^53).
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
         first_pair = first_pair_of(starts[k], p),
         last_pair = first_pair_of(ends[k], p) + (p - ends[k]) - 1)
  })
}

first_pair_of <- function(i, p) {
  i <- as.double(i)
  (i - 1) * p - i * (i - 1) / 2 + 1
}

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
                rebuild = if (rebuild) list(x = ctx$x, lists = ctx$lists, hold = ctx$hold,
                                            form = ctx$normal_form) else NULL,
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
  probe <- all(vapply(answers, function(a) isTRUE(a$probe), logical(1)))
  if (!release && !probe) ctx$holds <- vapply(answers, function(a) isTRUE(a$holds), logical(1))
  ctx$busy <- vapply(answers, function(a) if (is.null(a$busy)) NA_real_ else a$busy, 0)
  if (!release && !probe) {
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
  where <- sprintf("the worker of range %d (pairs %.0f..%.0f)", w, r$first_pair, r$last_pair)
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

# The selection's budget in bytes for `ranks` ranks among `keys` keys: 16 bytes a key the
# option tavik.selection_keys lets a pass collect, else the single process's rule, 40
# sqrt(ranks x keys) bytes from 64 MB, which keeps a selection at three passes (a top-bits
# histogram, finer cells of the cells that hold ranks, their keys), here at most 1 GB: a
# worker's pass holds up to half the budget in counters, their copy and their flat form
# (about 1.5 GB at the cap) beside its data.
selection_budget <- function(keys, ranks) {
  b <- tavik_option("tavik.selection_keys")
  if (!is.null(b)) return(16 * as.double(b))
  min(2^30, max(2^26, 40 * sqrt(as.double(keys) * as.double(ranks))))
}

# Passes of a selection over every range until the selection is done: each pass sends
# the plan to every worker, each worker feeds its range's keys into a tally of that
# plan, and the tallies (integer counts and collected keys, which add) are merged in
# the calling process and absorbed, which plans the next pass.
selection_passes <- function(ctx, selection, stage, stage_name, fed = NULL) {
  # `fed`: the tallies of the first pass, made in a round of their own work (fused_pass).
  if (!is.null(fed)) native_selection_absorb(selection, fed)
  for (pass in 1:64) {
    plan <- native_selection_plan(selection)
    if (is.null(plan)) return(invisible(pass - 1L))
    t_round <- proc.time()[["elapsed"]]
    parts <- distributed_round(ctx, stage_name, stage, function(w) list(list(op = "tally", plan = plan)))
    t_merge <- proc.time()[["elapsed"]]
    native_selection_absorb(selection, lapply(parts, function(r) r[[1]]$tally))
    trace_selection(pass + !is.null(fed), length(plan), t_round, t_merge, ctx$busy)
  }
  tavik_abort(sprintf("%s: the selection of the %s did not end in 64 passes (an internal fault; please report it)",
                      ctx$what, stage_name), "tavik_internal_error")
}

trace_selection <- function(pass, plan, t_round, t_merge, busy) {
  if (isTRUE(tavik_option("tavik.trace_rounds"))) {
    tavik_inform(sprintf("selection pass %d: plan of %d bytes; %.2f s round (the workers' own work %s s), %.2f s merge",
                         pass, plan, t_merge - t_round, paste(sprintf("%.2f", busy), collapse = "/"),
                         proc.time()[["elapsed"]] - t_merge),
                 "tavik_trace_message")
  }
}

# The values at the given 1-based ranks (ascending) of the current stage's normal
# scores over every range, found by counting passes without gathering the scores. The
# selection stays in ctx$selection: its histograms start the fdr minimum of the psi
# stage's scores.
distributed_select <- function(ctx, ranks, stage, stage_name) {
  ctx$selection <- NULL
  selection <- native_rank_selection(ctx$pairs, ranks, selection_budget(ctx$pairs, length(ranks)))
  selection_passes(ctx, selection, stage, stage_name)
  ctx$selection <- list(stage = stage, passes = selection)
  native_selection_result(selection)
}

# A selection's first pass rides on the round that forms the stage's scores, whose plan
# needs no key (a histogram of the top bits, or every key when they fit): list(selection,
# op), op the tally operation to append to that round's operations and `fed` then its
# tallies; NULL when there is no selection to start.
fused_pass <- function(selection) {
  plan <- native_selection_plan(selection)
  if (is.null(plan)) return(NULL)
  list(selection = selection, op = list(op = "tally", plan = plan))
}

# The tallies of the fused pass in a round's results (the operation at `at`).
fused_tallies <- function(fused, parts, at) {
  if (!is.null(fused)) lapply(parts, function(r) r[[at]]$tally)
}

# The subsample selection of a stage, with its first pass ready to fuse (NULL when every
# pair is screened). The ranks are drawn here, before the round that forms the stage's
# scores: no round draws in this process, so the stream is that of one process.
stage_selection <- function(ctx) {
  if (ctx$width <= 1) return(NULL)
  ranks <- native_subsample_ranks(ctx$pairs, ctx$settings$subsample_rows)
  fused_pass(native_rank_selection(ctx$pairs, ranks, selection_budget(ctx$pairs, length(ranks))))
}

# The working set of a stage: every pair in pair order below the subsample threshold,
# otherwise the scores at the drawn ranks of `fused` (stage_selection), whose first
# tallies are `fed`. The engines read only the scores; the node columns are left at 0.
distributed_working_set <- function(ctx, stage, stage_name, fused, fed) {
  if (ctx$width <= 1) {
    parts <- distributed_round(ctx, stage_name, stage, function(w) list(list(op = "scores")))
    score <- unlist(lapply(parts, function(r) r[[1]]$score))
    pairs <- pair_index(ctx$p)
    return(list(first = pairs$i, second = pairs$j, score = score))
  }
  ctx$selection <- NULL
  selection_passes(ctx, fused$selection, stage, stage_name, fed)
  ctx$selection <- list(stage = stage, passes = fused$selection)
  score <- native_selection_result(fused$selection)
  list(first = integer(length(score)), second = integer(length(score)), score = score)
}

screen_distributed <- function(ctx, set, stage, alpha) {
  s <- ctx$settings
  native_screen_rows(as.integer(set$first), as.integer(set$second),
        as.double(set$score), as.integer(c(s$K_max, s$K_min, s$sweeps, stage, s$theoretical_below)),
        as.double(alpha), c(ctx$exact, ctx$verbose, s$empirical_null))
}

# The pairs above a cut, in pair order, from every range (pair indices as doubles), with
# the pass of `fused` (fused_pass) in the same sweep of the keys: list(index, value, fed).
distributed_above <- function(ctx, cut, stage, stage_name, fused = NULL) {
  rounds <- distributed_round(ctx, stage_name, stage, function(w) {
    list(list(op = "above", cut = cut, plan = fused$op$plan))
  })
  parts <- lapply(rounds, `[[`, 1)
  list(index = unlist(lapply(parts, `[[`, "index")),
       value = unlist(lapply(parts, `[[`, "value")),
       fed = fused_tallies(fused, rounds, 1L))
}

# The minimum's driver for the smallest capped fdr N S0(x_r)/(N - r + 1) over the
# non-edges (every key at most the cut), as non_edge_fdr_minimum forms it in one process,
# on the psi selection's histograms, with its first pass ready to fuse; NULL when every
# pair was screened (the screening's own table gives the minimum).
fdr_minimum_start <- function(ctx, fit, cut) {
  if (ctx$width <= 1) return(NULL)
  from <- if (identical(ctx$selection$stage, 2L)) ctx$selection$passes
  minimum <- native_rank_minimum(fit, ctx$pairs, cut,
                                 selection_budget(ctx$pairs, ctx$settings$subsample_rows), from)
  fused <- fused_pass(minimum)
  if (is.null(fused)) list(selection = minimum) else fused
}

# The minimum over the ranks 1..r0 (the non-edges) by the rest of its passes over every
# range (`fed`: its first pass's tallies, or NULL).
distributed_fdr_minimum <- function(ctx, start, r0, fed, stage_name) {
  if (r0 == 0) return(Inf)
  selection_passes(ctx, start$selection, 2L, stage_name, fed)
  native_selection_result(start$selection)
}

stage_record <- function(screen, ran = TRUE) {
  list(reason = if (ran) screen$reason else NA_integer_, rows = screen$rows, cut = screen$cut,
       fit = screen$fit)
}

# The record of one distributed run over data x (n x p) on the current plan's workers;
# the workers form their keys in the normal form of the calling process under `exact`.
distributed_context <- function(x, what, exact = FALSE) {
  p <- ncol(x)
  pairs <- as.double(p) * (p - 1) / 2
  ctx <- new.env(parent = emptyenv())
  ctx$what <- what
  ctx$x <- x
  ctx$p <- p
  ctx$pairs <- pairs
  ctx$token <- run_token()
  ctx$hold <- tavik_option("tavik.worker_hold")
  ctx$normal_form <- normal_form_code(exact)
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
  ctx <- distributed_context(s$x, what, exact)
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
                                     holds = ctx$holds, hold_by_host = ctx$hold,
                                     traffic = ctx$traffic, round_traffic = ctx$round_traffic,
                                     seconds = ctx$seconds)
    run
  }

  announce(1)
  t0 <- proc.time()[["elapsed"]]
  if (is.null(ctx$hold)) {
    # Whether the workers hold their scores, decided per host: workers that share a
    # machine must not together take more of it than one process would.
    reports <- lapply(distributed_round(ctx, "correlation scores", 0L,
                                        function(w) list(list(op = "report"))), `[[`, 1)
    most <- max(vapply(ctx$ranges, function(r) r$last_pair - r$first_pair + 1, 0))
    ctx$hold <- hold_by_host(reports, worker_need(s$x, most))
  }
  fused <- stage_selection(ctx)
  parts <- distributed_round(ctx, "correlation scores", 1L, function(w) {
    c(list(list(op = "state")), if (!is.null(fused)) list(fused$op))
  }, with_data = TRUE)
  fed <- fused_tallies(fused, parts, 2L)
  clock("correlation scores", t0)
  announce(2)
  t0 <- proc.time()[["elapsed"]]
  set <- distributed_working_set(ctx, 1L, "correlation screening", fused, fed)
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
                     as.double(above$index), as.double(above$value), rank)
  lists <- ctx$lists
  run$list_count <- lists$count
  run$list_node <- lists$node
  raw_wanted <- keep_psi || !both_stages
  fused <- if (both_stages) stage_selection(ctx)
  parts <- distributed_round(ctx, "psi scores", 1L, function(w) {
    c(list(list(op = "psi", lists = lists, keep_raw = raw_wanted)),
      if (!is.null(fused)) list(fused$op))
  })
  fed <- fused_tallies(fused, parts, 2L)
  clock("psi scores", t0)
  if (raw_wanted) run$psi_scores <- unlist(lapply(parts, function(r) r[[1]]$raw))
  if (!both_stages) return(finish(run))

  announce(4)
  t0 <- proc.time()[["elapsed"]]
  set <- distributed_working_set(ctx, 2L, "psi screening", fused, fed)
  screen <- screen_distributed(ctx, set, 2L, alpha2)
  run$psi <- stage_record(screen)
  clock("psi screening", t0)
  if (screen$reason != 0L) {
    run$reason <- screen$reason
    return(finish(run))
  }
  announce(5)
  t0 <- proc.time()[["elapsed"]]
  # The edges and the non-edge minimum's first pass in one round.
  start <- fdr_minimum_start(ctx, screen$fit, screen$cut)
  edges <- distributed_above(ctx, screen$cut, 2L, "edges and q-values",
                             if (!is.null(start$op)) start)
  below <- pairs - length(edges$index)
  non_edge_min <- if (ctx$width <= 1) screen$table_min
                  else distributed_fdr_minimum(ctx, start, below, edges$fed, "edges and q-values")
  run$edge_q <- native_edge_qvalues(screen$fit, as.double(pairs),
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
      list(list(op = "edge_psi", pairs = as.double(edges$index[owner == w])))
    })
    run$edge_psi <- unlist(lapply(parts, function(r) r[[1]]$psi))
  }
  clock("edges and q-values", t0)
  finish(run)
}

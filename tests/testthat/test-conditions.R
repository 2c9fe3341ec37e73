# Every way a call can end without its result reaches the caller as a classed condition:
# bad input, a refused memory estimate, an interrupt and the native reasons, each caught
# by its class.

test_that("bad input, a memory refusal and a native reason are caught by their class", {
  expect_identical(tryCatch(psi_learn("a"), tavik_input_error = function(e) "caught"), "caught")
  expect_identical(tryCatch(fdr_screen("a"), tavik_input_error = function(e) "caught"), "caught")
  expect_identical(tryCatch(psi_learn(matrix(rnorm(40), 10), threads = 0),
                            tavik_input_error = function(e) "caught"), "caught")
  sim <- band_data(30, 10, seed = 4)
  old <- options(tavik.memory_limit = 1000)
  on.exit(options(old))
  for (run in list(function() psi_learn(sim$x, progress = FALSE),
                   function() psi_scores(sim$x, progress = FALSE),
                   function() fdr_screen(rnorm(100), progress = FALSE),
                   function() continuize(matrix(1L, 30, 30), sweeps = 10))) {
    e <- tryCatch(run(), tavik_memory_error = function(e) e)
    expect_identical(class(e), c("tavik_memory_error", "tavik_error", "error", "condition"))
    expect_gt(e$bytes, e$available)
  }
  options(old)
  # Each reason of the table raises its class; "done" and "too small" raise nothing.
  for (reason in names(tavik:::kReasonConditions)) {
    class <- tavik:::kReasonConditions[[reason]][[1]]
    got <- tryCatch(tavik:::stop_for_reason(reason, "a call"), condition = function(e) e)
    expect_s3_class(got, class)
    expect_true(inherits(got, if (class == "tavik_interrupt") "interrupt" else "tavik_error"))
  }
  for (reason in c("done", "too small")) expect_null(tavik:::stop_for_reason(reason, "a call"))
})

test_that("an interrupt R takes inside a native call reaches the caller as a tavik_interrupt", {
  # R's own interrupt condition, as R signals it when it takes Ctrl-C itself.
  r_interrupt <- function() {
    signalCondition(structure(class = c("interrupt", "condition"), list()))
    "not stopped"
  }
  expect_identical(tryCatch(tavik:::classed_interrupts(r_interrupt()),
                            tavik_interrupt = function(e) "caught"), "caught")
  expect_identical(tryCatch(tavik:::classed_interrupts(r_interrupt()),
                            interrupt = function(e) "caught"), "caught")
})

test_that("the memory estimate sizes the per-thread scratch for the call's own thread count", {
  # p = 500 gives more pairs than one stratum, so the long-array sort and its per-thread
  # buffers (11 x 2^18 bytes each) enter the in-memory estimate; the ranged stages (the
  # default, which the limit sends to recompute) count their kernels' rows per thread.
  x <- matrix(rnorm(20 * 500), 20)
  old <- options(tavik.memory_limit = 1000)
  on.exit(options(old))
  refusal <- function(threads) {
    tryCatch(psi_learn(x, threads = threads, progress = FALSE),
             tavik_memory_error = function(e) e)
  }
  estimate <- list(memory = function() tavik:::graph_memory(20, 500, 10L, TRUE),
                   auto = function() tavik:::ranged_memory(20, 500, 10L, "recompute", TRUE))
  for (storage in names(estimate)) {
    options(tavik.pair_storage = storage)
    # The library's count before each call is the other one's.
    on_eight <- with_threads(1L, refusal(8))
    on_one <- with_threads(8L, refusal(1))
    expect_s3_class(on_eight, "tavik_memory_error")
    expect_identical(on_eight$bytes, with_threads(8L, estimate[[storage]]()), label = storage)
    expect_identical(on_one$bytes, with_threads(1L, estimate[[storage]]()), label = storage)
    expect_gt(on_eight$bytes, on_one$bytes)
    if (storage == "memory") expect_identical(on_eight$bytes - on_one$bytes, 7 * 11 * 2^18)
  }
})

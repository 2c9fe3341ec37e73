# The estimate a large graph call gives before it starts.

test_that("a large call says before it starts what it will take; a small one says nothing", {
  big <- tavik:::run_seconds(20000, 15, TRUE, 15)
  expect_gt(big, tavik:::kAnnounceSeconds)
  # Fewer threads, or both stages against the first alone, take longer.
  expect_gt(tavik:::run_seconds(20000, 15, TRUE, 1), big)
  expect_gt(big, tavik:::run_seconds(20000, 15, FALSE, 15))
  # Scores formed again for every pass take longer than held ones.
  expect_gt(tavik:::run_seconds(20000, 15, TRUE, 15, storage = "recompute"), 2 * big)
  old <- tavik:::set_threads(15)
  on.exit(tavik:::set_threads(old))
  m <- tryCatch(tavik:::announce_run("psi_learn", 300, 20000, 7.5 * 2^30, 15, TRUE, FALSE),
                message = function(m) m)
  expect_s3_class(m, "tavik_estimate_message")
  expect_s3_class(m, "tavik_progress_message")
  expect_match(conditionMessage(m), "about 7.5 GB of memory and .* on 15 threads.*pair_psi")
  expect_identical(m$threads, 15L)
  expect_silent(tavik:::announce_run("psi_learn", 300, 200, 1e6, 15, TRUE, TRUE))
  sim <- band_data(n = 60, p = 12)
  msgs <- list()
  withCallingHandlers(psi_learn(sim$x, progress = TRUE, sweeps = 3),
                      message = function(m) {
                        msgs[[length(msgs) + 1]] <<- m
                        invokeRestart("muffleMessage")
                      })
  expect_false(any(vapply(msgs, inherits, TRUE, "tavik_estimate_message")))
})

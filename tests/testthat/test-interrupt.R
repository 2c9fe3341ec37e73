# Ctrl-C during a long native run reaches the caller as an R interrupt, with nothing left
# behind. Either the entry stops at its next poll and psi_learn() turns its line into the
# interrupt, or R takes the pending interrupt itself in the PutRNGstate that closes a
# draw bracket and jumps out of the entry; the caller sees the same in both.
test_that("an interrupt during psi_learn reaches R as an interrupt condition", {
  skip_on_os("windows")
  # The first fit has begun once the engine's size line is out (the console is flushed
  # line by line); the 500 sweeps that follow take far longer than the wait.
  lines <- interrupt_script(
    setup = c("set.seed(1)", "x <- simulate_band(100, 300)$x",
              "work <- file.path(tempdir(), 'wd'); dir.create(work); setwd(work)"),
    run = c("res <- tryCatch(psi_learn(x, sweeps = 500, verbose = TRUE), interrupt = function(e) 'caught')",
            "cat('result:', if (identical(res, 'caught')) 'caught' else 'finished', '\\n')",
            "cat('left in the working directory:', length(list.files(work)), '\\n')",
            "cat('left in the session directory:', length(list.files(tempdir(), pattern = '^tavik-')), '\\n')"),
    ready = "^working subdata size=", delay = 0.3)
  expect_true("result: caught " %in% lines, info = paste(lines, collapse = "\n"))
  expect_true("left in the working directory: 0 " %in% lines)
  expect_true("left in the session directory: 0 " %in% lines)
})


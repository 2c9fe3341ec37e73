# The progress display: a line that moves while a run is long, its final "done" line only
# once the call returns, and "interrupted" (never "done") after Ctrl-C. Runs in a fresh
# session, since the display writes to the console's standard error.
test_that("a long run shows its stages and ends in one done line after the call returns", {
  out <- run_script(c(
    "set.seed(1)",
    "x <- simulate_band(100, 600)$x",
    "g <- psi_learn(x, progress = TRUE, sweeps = 40)",  # long enough for the display to start
    "cat('returned with', nrow(g$edges), 'edges\\n')"))
  text <- paste(out, collapse = "\n")
  pieces <- trimws(unlist(strsplit(text, "[\r\n]")))
  pieces <- pieces[nzchar(pieces)]
  expect_true(any(grepl("^\\[[= ]+\\] [1-5]/5 ", pieces)), info = text)
  done <- grep("^psi_learn: done in [0-9.]+ s, [0-9]+ edges$", pieces)
  expect_length(done, 1)
  returned <- grep("^returned with", pieces)
  expect_identical(done + 1L, returned)
  expect_false(any(grepl("interrupted", pieces)))
})

test_that("an interrupted run says so and never says done", {
  skip_on_os("windows")
  out <- interrupt_script(
    setup = c("set.seed(1)", "x <- simulate_band(100, 300)$x"),
    run = c("res <- tryCatch(psi_learn(x, sweeps = 2000, progress = TRUE), interrupt = function(e) 'caught')",
            "cat('\\nresult:', if (identical(res, 'caught')) 'caught' else 'finished', '\\n')"),
    ready = "/5 ")
  text <- paste(out, collapse = "\n")
  expect_match(text, "result: caught")
  expect_match(text, "interrupted")
  expect_false(grepl("done", text), info = text)
})


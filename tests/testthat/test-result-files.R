# The result files written on request (output_dir): a name that cannot be written is
# refused before any work, naming the file; a write that fails afterwards (a full
# device) returns the result with a warning naming the file; continuize writes under a
# temporary name and renames, so a failed write leaves the old file as it was.

test_that("an unwritable result file name is refused up front, and a failed write returns the result with a warning", {
  set.seed(1)
  x <- simulate_band(100, 20)$x  # a graph with edges, so that both files are written
  z <- c(rnorm(90), rnorm(10, 4))
  calls <- list(
    psi_learn = list(files = c("sim0.pcor.est.ini", "sim0.mat"),
                     run = function(dir) psi_learn(x, progress = FALSE, output_dir = dir)),
    psi_scores = list(files = "sim0.pcor.est.ini",
                      run = function(dir) psi_scores(x, progress = FALSE, output_dir = dir)),
    fdr_screen = list(files = "aaa.fdr",
                      run = function(dir) fdr_screen(z, progress = FALSE, output_dir = dir)))
  names_of_kind <- list(
    list(kind = "a directory at the name", up_front = TRUE, make = function(path) dir.create(path)),
    list(kind = "a link into a missing directory", up_front = TRUE,
         make = function(path) file.symlink(file.path(tempfile("missing-"), "file"), path)),
    list(kind = "a link to a full device", up_front = FALSE,
         make = function(path) file.symlink("/dev/full", path)))
  for (fun in names(calls)) {
    call <- calls[[fun]]
    set.seed(5)
    plain <- call$run(NULL)
    for (bad in names_of_kind) {
      if (!bad$up_front && !file.exists("/dev/full")) next
      for (file in call$files) {
        label <- sprintf("%s, %s: %s", fun, file, bad$kind)
        dir <- tempfile("out-")
        dir.create(dir)
        path <- file.path(normalizePath(dir), file)
        bad$make(path)
        set.seed(5)
        if (bad$up_front) {
          seeded <- .Random.seed
          e <- expect_error(call$run(dir), class = "tavik_output_error", label = label)
          expect_true(grepl(path, conditionMessage(e), fixed = TRUE), label = label)
          expect_identical(e$file, path, label = label)
          # Nothing was computed: not one number was drawn.
          expect_identical(.Random.seed, seeded, label = label)
          expect_identical(sort(list.files(dir)), file, label = label)
        } else {
          w <- NULL
          got <- withCallingHandlers(call$run(dir), tavik_output_warning = function(cnd) {
            w <<- cnd
            invokeRestart("muffleWarning")
          })
          expect_false(is.null(w), label = label)
          expect_true(grepl(path, conditionMessage(w), fixed = TRUE), label = label)
          if (fun == "psi_learn") {
            expect_identical(got$edges, plain$edges, label = label)
            expect_identical(got$psi, plain$psi, label = label)
          } else {
            expect_identical(got, plain, label = label)
          }
          # The other result files are written in full.
          for (other in setdiff(call$files, file)) {
            expect_gt(length(readLines(file.path(dir, other))), 0)
          }
        }
        unlink(dir, recursive = TRUE)
      }
    }
  }
})

test_that("continuize refuses a directory at its file's name up front, and a failed write leaves the old file with the values in the error", {
  counts <- matrix(c(3, 0, 5, 2, 7, 1, 4, 4, 0, 6, 2, 3), 4, 3)
  dir <- tempfile("out-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  target <- file.path(normalizePath(dir), "continuzed.dat")
  dir.create(target)
  e <- expect_error(continuize(counts, sweeps = 20, output_dir = dir), class = "tavik_output_error")
  expect_true(grepl(target, conditionMessage(e), fixed = TRUE))
  unlink(target, recursive = TRUE)
  writeLines("the old file", target)
  # A full device under the temporary name (which carries the process id).
  skip_if_not(file.exists("/dev/full"))
  temp <- file.path(dir, sprintf(".continuzed.dat.%d.tmp", Sys.getpid()))
  file.symlink("/dev/full", temp)
  e <- expect_error(continuize(counts, sweeps = 20, output_dir = dir), class = "tavik_output_error")
  expect_true(grepl(target, conditionMessage(e), fixed = TRUE))
  expect_identical(dim(e$value), dim(counts))
  expect_identical(readLines(target), "the old file")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "continuzed.dat")
  # A link at the name is replaced by the complete file.
  unlink(target)
  file.symlink("/dev/full", target)
  values <- continuize(counts, sweeps = 20, output_dir = dir)
  expect_identical(Sys.readlink(target), "")
  expect_length(readLines(target), nrow(counts))
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "continuzed.dat")
})

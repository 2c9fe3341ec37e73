# Runs the testthat suite against the package installed in the project-local library.
library(testthat)
library(tavik)
results <- as.data.frame(test_dir("tests/testthat", reporter = "summary",
                                  stop_on_failure = FALSE, package = "tavik",
                                  load_package = "installed"))
failed <- sum(results$failed) + sum(results$error)
cat(sprintf("R tests: %d passed, %d failed, %d skipped\n",
            sum(results$passed), failed, sum(results$skipped)))
if (failed > 0) quit(status = 1)

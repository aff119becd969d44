# Runs the whole test suite against the installed package and ends with a
# line "N passed, N failed"; exits non-zero on any failure.
library(testthat)
Sys.setenv(NOT_CRAN = "true")
results <- as.data.frame(test_dir("tests/testthat", package = "Quillfern",
                                  load_package = "installed",
                                  reporter = "summary", stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
passed <- sum(results$nb) - sum(results$failed) - sum(results$skipped)
cat(sprintf("\n%d passed, %d failed, %d skipped\n", passed, failed, sum(results$skipped)))
quit(status = if (failed > 0) 1 else 0)

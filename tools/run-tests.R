# Runs the test suite against the installed package and ends with a line
# "N passed, N failed, N skipped"; exits non-zero on any failure. An
# argument, a regular expression, keeps only the test files it matches
# (names without "test-" and ".R").
library(testthat)
Sys.setenv(NOT_CRAN = "true")
filter <- commandArgs(trailingOnly = TRUE)[1]
results <- as.data.frame(test_dir("tests/testthat", filter = if (!is.na(filter)) filter,
                                  package = "Quillfern", load_package = "installed",
                                  reporter = "summary", stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
passed <- sum(results$nb) - sum(results$failed) - sum(results$skipped)
cat(sprintf("\n%d passed, %d failed, %d skipped\n", passed, failed, sum(results$skipped)))
quit(status = if (failed > 0) 1 else 0)

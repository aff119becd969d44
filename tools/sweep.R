# Full bad-input sweep of the entry points against the installed package:
#   Rscript tools/sweep.R [calls] [seed]
# Defaults: 100000 calls, seed 1. Prints the calls made per kernel and every
# failure with the call that reproduces it; exits non-zero on any failure.
args <- commandArgs(TRUE)
calls <- if (length(args) >= 1) as.numeric(args[[1]]) else 100000
seed <- if (length(args) >= 2) as.numeric(args[[2]]) else 1

library(Quillfern)
source("tests/testthat/helper-sweep.R")

kernels <- sweep_active_kernels()
missing <- setdiff(names(sweep_kernels), kernels)
if (length(missing) > 0) cat("Not registered, skipped:", missing, "\n")
time <- system.time(result <- run_sweep(calls, seed, kernels))[["elapsed"]]
cat(sprintf("Sweep with seed %s: %d calls in %.0f s\n", format(seed), sum(result$calls), time))
print(result$calls)
if (length(result$failures) > 0) {
  cat("\nFAILURES (first ", length(result$failures), "):\n", sep = "")
  cat(format_failures(result$failures), sep = "\n")
  quit(status = 1)
}
cat("Sweep passed\n")

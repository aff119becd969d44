# The argument-conversion calls of every entry point (a handful per kernel:
# valid doubles, integer, logical and raw storage, scalars of other types,
# each kind of conversion failure and a count-limit case) with gctorture on,
# so that an unprotected object is collected the moment it can be.
library(Quillfern)
source("tests/testthat/helper-sweep.R")

failures <- list()
calls <- 0
for (kernel in sweep_active_kernels()) {
  sym <- sweep_symbol(kernel)
  for (args in conversion_cases(kernel)) {
    torture_call <- function() {
      gctorture(TRUE)
      on.exit(gctorture(FALSE))
      do.call(.Call, c(list(sym), args))
    }
    problem <- sweep_check(kernel, args, call_fun = torture_call)
    calls <- calls + 1
    if (!is.null(problem)) {
      failures[[length(failures) + 1]] <- list(kernel = kernel, case = "under gctorture",
                                               problem = problem, args = args)
    }
  }
}
cat(sprintf("%d calls under gctorture, %d failed\n", calls, length(failures)))
if (length(failures) > 0) {
  cat(format_failures(failures), sep = "\n")
  quit(status = 1)
}

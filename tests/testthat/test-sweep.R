# The entry points under generated bad input (helper-sweep.R). This is the
# short sweep; tools/sweep.R runs the same one with 100,000 calls.

sweep_failure_text <- function(failures) {
  paste(c("", format_failures(failures)), collapse = "\n")
}

test_that("every registered entry point has a sweep row with its argument count", {
  routines <- getDLLRegisteredRoutines("Quillfern")$.Call
  kernels <- sub("^_Quillfern_", "", unname(vapply(routines, function(r) r$name, "")))
  expect_true(all(kernels %in% names(sweep_kernels)))
  # Registered in the order of the table.
  expect_identical(kernels, intersect(names(sweep_kernels), kernels))
  arity <- vapply(sweep_kernels[kernels], function(row) length(row$kinds), 0L)
  expect_identical(unname(vapply(routines, function(r) r$numParameters, 0L)), unname(arity))
})

for (kernel in names(sweep_kernels)) {
  test_that(paste(kernel, "passes the short bad-input sweep"), {
    skip_if(is.null(sweep_symbol(kernel)), paste(kernel, "is not registered"))
    result <- run_sweep(600, seed = 20240601, kernels = kernel)
    expect(length(result$failures) == 0, sweep_failure_text(result$failures))
  })
}

# Compiled code hands .Call its literal arguments from the constant pool, so
# a kernel that writes to an argument would corrupt the function itself.
# `make check-constants` runs this with R's constant checks switched on.
test_that("calls from compiled code leave their constant arguments unchanged", {
  failures <- list()
  for (kernel in sweep_active_kernels()) {
    sym <- sweep_symbol(kernel)
    for (args in conversion_cases(kernel)) {
      call <- as.call(c(list(quote(.Call), sym), args))
      compiled <- compiler::cmpfun(eval(call("function", NULL, call), baseenv()))
      for (repeat_call in 1:2) {
        problem <- sweep_check(kernel, args, call_fun = compiled)
        if (!is.null(problem)) {
          failures[[length(failures) + 1]] <- list(kernel = kernel, case = "compiled call",
                                                   problem = problem, args = args)
        }
      }
    }
  }
  expect(length(failures) == 0, sweep_failure_text(failures))
})

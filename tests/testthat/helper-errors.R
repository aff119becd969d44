# The error that evaluating `expr` raises, or NULL.
caught_error <- function(expr) {
  tryCatch({
    expr
    NULL
  }, error = identity)
}

# Asserts that `expr` fails with exactly `message` and the class vector that
# the entry points give a C++ exception of type `class`.
expect_kernel_error <- function(expr, message, class = "Rcpp::exception") {
  err <- caught_error(expr)
  expect_s3_class(err, "error")
  expect_identical(conditionMessage(err), message)
  expect_identical(class(err), c(class, "C++Error", "error", "condition"))
  invisible(err)
}

# Asserts that `expr` fails in a wrapper's own argument check, before any
# kernel runs, with exactly `message`.
expect_argument_error <- function(expr, message) {
  err <- caught_error(expr)
  expect_identical(class(err), c("simpleError", "error", "condition"))
  expect_identical(conditionMessage(err), message)
}

# The registered native routine `name`, for calls that bypass the wrappers.
entry <- function(name) {
  getNativeSymbolInfo(paste0("_Quillfern_", name), PACKAGE = "Quillfern")
}

# Asserts, for each case of a list of list(call, message), that evaluating
# the call (in the caller's frame, where its variables live) fails with an
# error whose message contains `message`.
expect_error_cases <- function(cases) {
  env <- parent.frame()
  for (case in cases) {
    expect_error(eval(case[[1]], env), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
}

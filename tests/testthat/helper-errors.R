# Asserts that `expr` fails with exactly `message` and the class vector that
# the entry points give a C++ exception of type `class`.
expect_kernel_error <- function(expr, message, class = "Rcpp::exception") {
  err <- tryCatch({
    expr
    NULL
  }, error = identity)
  expect_s3_class(err, "error")
  expect_identical(conditionMessage(err), message)
  expect_identical(class(err), c(class, "C++Error", "error", "condition"))
  invisible(err)
}

# The registered native routine `name`, for calls that bypass the wrappers.
entry <- function(name) {
  getNativeSymbolInfo(paste0("_Quillfern_", name), PACKAGE = "Quillfern")
}

# Argument conversion, result wrapping and error translation of the entry
# points, exercised through the panel kernels.

gwd <- function(...) .Call(entry("group_weighted_design_cpp"), ...)
gs <- function(...) .Call(entry("group_sum_cpp"), ...)

x <- matrix(as.numeric(1:10), nrow = 5)
bounds <- c(0, 2, 5)

test_that("integer, logical, complex and raw inputs are converted to double", {
  expected <- group_sum(x, bounds)
  expect_identical(gs(matrix(1:10, nrow = 5), c(0L, 2L, 5L)), expected)
  expect_identical(gs(matrix(as.complex(1:10), nrow = 5), as.raw(c(0, 2, 5))), expected)
  expect_identical(gs(matrix(c(TRUE, FALSE), 5, 2), bounds),
                   matrix(c(1, 2, 1, 1), 2))
  # A matrix given for a vector argument is read column by column.
  expect_identical(gs(x, matrix(bounds)), expected)
})

test_that("conversion failures carry Rcpp's messages and classes", {
  not_compatible <- "Rcpp::not_compatible"
  cases <- list(
    list(quote(gs(matrix("a", 5, 2), bounds)),
         "Not compatible with requested type: [type=character; target=double].", not_compatible),
    list(quote(gs(data.frame(a = 1:5), bounds)),
         "Not compatible with requested type: [type=list; target=double].", not_compatible),
    list(quote(gs(x, NULL)),
         "Not compatible with requested type: [type=NULL; target=double].", not_compatible),
    list(quote(gs(x, function() 0)),
         "Not compatible with requested type: [type=closure; target=double].", not_compatible),
    list(quote(gs(as.numeric(1:10), bounds)), "Not a matrix.", "Rcpp::not_a_matrix"),
    list(quote(gs(array(0, c(5, 2, 1)), bounds)), "Not a matrix.", "Rcpp::not_a_matrix"),
    list(quote(gwd(x, x, bounds, x, NULL)),
         "Expecting a single value: [extent=0].", not_compatible),
    list(quote(gwd(x, x, bounds, x, c(TRUE, FALSE))),
         "Expecting a single value: [extent=2].", not_compatible),
    list(quote(gwd(x, x, bounds, x, "3")),
         "Not compatible with requested type: [type=character; target=logical].", not_compatible),
    list(quote(gwd(x, x, bounds, x, list(TRUE))),
         "Not compatible with requested type: [type=list; target=logical].", not_compatible)
  )
  for (case in cases) expect_kernel_error(eval(case[[1]]), case[[2]], case[[3]])
})

test_that("the first bad argument's message wins and conversions beat kernel checks", {
  expect_kernel_error(gwd("a", list(), "b", 1, NULL),
                      "Not compatible with requested type: [type=character; target=double].",
                      "Rcpp::not_compatible")
  expect_kernel_error(gwd(x, 1:5, bounds, x, TRUE), "Not a matrix.", "Rcpp::not_a_matrix")
  # Bad panel bounds and mismatched rows would fail in the kernel, but the
  # scalar is converted first.
  expect_kernel_error(gwd(x, x[1:4, ], c(0, 9), x, NULL),
                      "Expecting a single value: [extent=0].", "Rcpp::not_compatible")
})

test_that("logical scalars: NA and any non-zero value are true", {
  w <- cbind(1, 2)[rep(1, 5), ]
  combined <- gwd(x, w, bounds, rbind(c(1, 0), c(1, 0)), TRUE)
  expect_identical(dim(combined), c(2L, 3L))
  for (flag in list(NA, 2.5, 1L)) {
    expect_identical(gwd(x, w, bounds, rbind(c(1, 0), c(1, 0)), flag), combined)
  }
  expect_kernel_error(gwd(x, w, bounds, matrix(0, 0, 0), NA),
                      "Mixture weight dimensions do not agree")
  expect_identical(dim(gwd(x, w, bounds, matrix(0, 0, 0), 0)), c(4L, 3L))
})

test_that("kernel failures become classed R errors with the caller's call", {
  err <- expect_kernel_error(group_sum(x, c(0, 2, 4)),
                             "Panel boundaries must be ordered integers spanning all rows")
  expect_identical(names(unclass(err)), c("message", "call", "cppstack"))
  expect_identical(conditionCall(err), quote(group_sum(x, c(0, 2, 4))))
  expect_null(err$cppstack)
})

test_that("a .Call typed at top level reports the call sys.calls()", {
  skip_on_cran()
  code <- "x <- matrix(0, 2, 1); .Call(Quillfern:::`_Quillfern_group_sum_cpp`, x, c(0, 1))"
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                  c("-e", shQuote(paste0(".libPaths(", deparse1(.libPaths()), ")")),
                                    "-e", shQuote(code)),
                                  stdout = TRUE, stderr = TRUE))
  expect_match(paste(out, collapse = "\n"),
               "Error in sys.calls() : \n  Panel boundaries must be ordered integers spanning all rows",
               fixed = TRUE)
})

test_that("results are new matrices, zero-row results keep their dims", {
  empty <- gs(matrix(0, 0, 4), 0)
  expect_identical(empty, structure(numeric(0), dim = c(0L, 4L)))
  input <- x
  copy <- x + 0
  result <- gs(input, bounds)
  expect_identical(input, copy)
  expect_identical(names(attributes(result)), "dim")
})

test_that("calls leave R's random-number state alone", {
  had_seed <- exists(".Random.seed", envir = globalenv())
  if (had_seed) {
    seed <- get(".Random.seed", envir = globalenv())
    rm(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", seed, envir = globalenv()))
  }
  gs(x, bounds)
  gwd(x, x, bounds, matrix(0, 0, 0), FALSE)
  expect_false(exists(".Random.seed", envir = globalenv()))
})

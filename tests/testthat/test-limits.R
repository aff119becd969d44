# The 32-bit limits of arguments and results, R errors raised inside a call,
# and interrupts of long calls whatever their shapes.

size_error <- "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD"

# A vector of n zeros of `type` that reads a sparse file through R's memory
# map, so that lengths past 32 bits cost no memory; with `pointer = FALSE`
# the vector refuses to hand out a data pointer. Skips where the platform
# cannot make or map such a file, or R would copy it.
mapped_zeros <- function(n, type = "double", pointer = TRUE) {
  skip_on_os("windows")
  # R then copies every argument of .Call, to check it afterwards.
  skip_if(as.numeric(Sys.getenv("R_CHECK_CONSTANTS", "0")) >= 5, "arguments of .Call copied")
  skip_if(Sys.which("truncate") == "", "no truncate")
  path <- tempfile("zeros")
  on.exit(unlink(path))
  size <- format(n * if (type == "double") 8 else 4, scientific = FALSE)
  status <- suppressWarnings(system2("truncate", c("-s", size, path), stdout = FALSE,
                                     stderr = FALSE))
  skip_if(status != 0 || !file.exists(path), "no sparse file")
  x <- tryCatch(.Internal(mmap_file(path, type, pointer, FALSE, FALSE)),
                error = function(e) NULL)
  skip_if(is.null(x) || length(x) != n, "no memory map")
  x
}

test_that("arguments past 32-bit element counts fail before a kernel reads them", {
  long <- mapped_zeros(2^32 + 4)
  # 65537 x 65536: both counts fit in 32 bits, their product does not.
  wide <- mapped_zeros(65537 * 65536)
  dim(wide) <- c(65537L, 65536L)
  # Refused before its coercion to double, which would take 32 GB.
  long_integers <- mapped_zeros(2^32 + 4, "integer")
  empty <- matrix(0, 0, 0)
  cases <- list(
    quote(logsum_weights(long, 2)),
    quote(.Call(entry("logsum_weights_cpp"), long, 2)),
    quote(logsum_weights(long_integers, 2)),
    quote(bilinear_reduce(long, 0, long, 0, 1)),
    quote(.Call(entry("bilinear_reduce_cpp"), 0, long, 0, long, 1, TRUE)),
    quote(group_sum(matrix(0, 2, 1), long)),
    quote(.Call(entry("group_sum_cpp"), wide, c(0, 65537))),
    quote(bilinear_cells(0, 0, 0, 0, 0, 1, 1, wide, matrix(0, 1, 65536), numeric(65536), 1, 1)),
    quote(.Call(entry("logsum_score_cpp"), numeric(0), wide, 0)),
    quote(.Call(entry("row_contract_cpp"), matrix(0, 65537, 1), wide, 65536L)),
    quote(.Call(entry("mixture_moments_cpp"), long, empty, empty, empty, 1, 0L)),
    quote(.Call(entry("group_weighted_design_cpp"), wide, wide, c(0, 65537), empty, FALSE)))
  for (case in cases) {
    expect_kernel_error(eval(case), size_error, "std::logic_error")
  }
  # Given for a scalar, a long vector fails the length test.
  expect_kernel_error(.Call(entry("logsum_weights_cpp"), 0, long),
                      "Expecting a single value: [extent=4294967300].", "Rcpp::not_compatible")
  expect_error(logsum_weights(0, long),
               "\"mixture_rows\" must be a whole number from 0 to 2147483647, not a numeric of length 4294967300",
               fixed = TRUE)
})

test_that("results with more rows or columns than R's integers fail before computing", {
  # All zeros: valid panel bounds of 2^31 + 1 empty panels, or one mixture
  # row of 2^31 + 2 components.
  zeros <- mapped_zeros(2^31 + 2)
  scores <- mapped_zeros(2147483647)
  no_points <- structure(numeric(0), dim = c(0L, 2147483647L))
  cases <- list(
    list(quote(group_sum(matrix(0, 0, 1), zeros)),
         "Group sum result exceeds 32-bit matrix limits"),
    list(quote(logsum_weights(zeros, 1)),
         "Log-sum weights result exceeds 32-bit matrix limits"),
    list(quote(.Call(entry("logsum_weights_cpp"), zeros, 1)),
         "Log-sum weights result exceeds 32-bit matrix limits"),
    # 2147483647 scores and the log mass: one column too many.
    list(quote(bilinear_cells(numeric(0), numeric(0), numeric(0), numeric(0), 0, numeric(0),
                              numeric(0), no_points, no_points, scores, 0, 0)),
         "Bilinear cell reduction result exceeds 32-bit matrix limits"))
  for (case in cases) expect_kernel_error(eval(case[[1]]), case[[2]])
})

# Calls fails(x), which must return `message`, the R condition caught, on a
# matrix whose attribute notes when the garbage collector frees it. An R
# error that jumped over the frames of the call would leave x protected for
# the rest of the session.
expect_released <- function(fails, message) {
  flag <- new.env()
  flag$freed <- FALSE
  guard <- new.env()
  reg.finalizer(guard, function(e) flag$freed <- TRUE)
  x <- structure(matrix(runif(2e5), 2e4, 10), guard = guard)
  rm(guard)
  expect_identical(fails(x), message)
  rm(x)
  invisible(gc())
  expect_true(flag$freed)
}

test_that("an R error inside a call continues as itself and leaves nothing pinned", {
  # 1e10 blocks warn when converted to an integer.
  expect_released(function(x) {
    tryCatch(.Call(entry("row_contract_cpp"), x, x, 1e10), warning = conditionMessage)
  },
                  "NAs introduced by coercion to integer range")
  expect_released(function(x) {
    old <- options(warn = 2)
    on.exit(options(old))
    tryCatch(.Call(entry("row_contract_cpp"), x, x, 1e10), error = conditionMessage)
  }, "(converted from warning) NAs introduced by coercion to integer range")
  # A result of 800 MB under a vector memory limit of 200 MB more than in use.
  expect_released(function(x) {
    bounds <- c(0, rep(nrow(x), 1e7))
    old <- mem.maxVSize()
    on.exit(mem.maxVSize(old))
    mem.maxVSize(gc()[2, 2] + 200)
    tryCatch(group_sum(x, bounds), error = conditionMessage)
  }, "vector memory exhausted (limit reached?)")
  refusing <- mapped_zeros(4, pointer = FALSE)
  expect_released(function(x) tryCatch(group_sum(x, refusing), error = conditionMessage),
                  "cannot access data pointer for this mmaped vector")
})

test_that("a long call of any shape ends on a user interrupt and leaves R sound", {
  skip_if_no_interrupts()
  for (name in names(interrupt_shapes)) {
    call <- long_call(interrupt_shapes[[name]])
    res <- interrupt_during(call$long)
    expect_identical(class(res$cond), c("interrupt", "condition"), label = name)
    expect_false(res$finished, label = name)
    # The kernel gives what it gave before the interrupt.
    expect_identical(call$small(), call$small_result, label = name)
  }
})

bad_rows <- "Mixture rows must be a nonnegative integer within matrix limits"
bad_terms <- "Log terms and mixture rows must agree"
bad_scores <- "Log terms and score rows must agree"
bad_contraction <- "Contraction dimensions do not agree"

# The kernels' own checks, behind the wrappers' argument checks.
logsum_weights_kernel <- kernel_call("logsum_weights_cpp")
logsum_score_kernel <- kernel_call("logsum_score_cpp")
row_contract_kernel <- kernel_call("row_contract_cpp")

# A mixture of 40 rows and 7 components (an odd count, so the two running
# sums differ in length) with terms of widely different sizes, and rows that
# are special: undefined by NaN, NA or +Inf, empty, or with -Inf terms.
set.seed(7)
n_rows <- 40
n_comp <- 7
terms <- matrix(rnorm(n_rows * n_comp, sd = 3) * 10^sample(-3:2, n_rows * n_comp, TRUE),
                n_rows, n_comp)
terms[1, ] <- -Inf
terms[2, 3] <- NaN
terms[3, c(1, 7)] <- c(NA, -Inf)
terms[4, 5] <- Inf
terms[5, -2] <- -Inf
terms[6, c(1, 4, 6)] <- -Inf
terms[7, ] <- 1000
log_terms <- as.vector(terms)
# Scores of widely different sizes; NaN and infinities where the weight is
# zero must not reach the sums, a NaN with positive weight reaches only its
# own row and column, and signed zeros show where a sum starts.
scores <- matrix(rnorm(n_rows * n_comp * 3) * 10^sample(-6:6, n_rows * n_comp * 3, TRUE),
                 n_rows * n_comp, 3)
at <- function(r, k) (k - 1) * n_rows + r
scores[at(6, c(1, 4, 6)), 1:3] <- c(NaN, Inf, -Inf)
scores[at(5, 1), ] <- NaN
scores[at(5, 2), ] <- -0
scores[at(8, 2), 2] <- NaN
scores[at(9, 1:7), 3] <- -0

test_that("log-sum weights match the row-by-row definition bit for bit", {
  result <- logsum_weights(log_terms, n_rows)
  expect_bits(result, ref_logsum_weights(log_terms, n_rows))
  expect_identical(names(result), c("value", "weights"))
  expect_null(attributes(result$value))
  expect_identical(attributes(result$weights), list(dim = c(40L, 7L)))
  # NA and NaN terms both give NaN, not NA; other rows are unaffected.
  expect_true(all(is.nan(result$weights[2:4, ])) && all(is.nan(result$value[2:4])))
  expect_true(all(is.finite(result$weights[-(2:4), ])))
})

test_that("special rows follow the undefined, empty and normal row rules", {
  rows <- rbind(c(log(1), log(3)), c(0, -Inf), c(-Inf, -Inf), c(Inf, 0),
                c(NA, -Inf), c(NaN, 0), c(1000, 1000))
  result <- logsum_weights(as.vector(rows), nrow(rows))
  expect_equal(result$value, c(log(4), 0, -Inf, NaN, NaN, NaN, 1000 + log(2)),
               tolerance = 1e-15)
  expect_equal(result$weights,
               rbind(c(0.25, 0.75), c(1, 0), c(0, 0), NaN, NaN, NaN, c(0.5, 0.5)),
               tolerance = 1e-15)
  # One component: the weight is exactly 1 (0 for -Inf) and the value the term.
  one <- logsum_weights(c(-2.5, 1e300, -Inf), 3)
  expect_bits(one, list(value = c(-2.5, 1e300, -Inf), weights = matrix(c(1, 1, 0))))
})

test_that("log terms are read in component-major order", {
  result <- logsum_weights(log(c(1, 2, 3, 3, 2, 1)), 3)
  expect_equal(result$weights, rbind(c(0.25, 0.75), c(0.5, 0.5), c(0.75, 0.25)),
               tolerance = 1e-15)
})

test_that("empty shapes of the log terms", {
  expect_identical(logsum_weights(numeric(0), 0), list(value = numeric(0), weights = matrix(0, 0, 0)))
  expect_identical(logsum_weights(numeric(0), -0), logsum_weights(numeric(0), 0))
  expect_identical(logsum_weights(numeric(0), 5), list(value = rep(-Inf, 5), weights = matrix(0, 5, 0)))
})

test_that("bad row counts and lengths are refused in order", {
  for (rows in list(2.5, -1, NaN, NA, Inf, -Inf, 2147483648, 1e-300)) {
    expect_kernel_error(logsum_weights_kernel(numeric(6), rows), bad_rows)
  }
  expect_kernel_error(logsum_weights(numeric(6), 4), bad_terms)
  expect_kernel_error(logsum_weights(1, 0), bad_terms)
})

test_that("log-sum scores match the weighted sums bit for bit", {
  result <- unname(logsum_score(log_terms, scores, n_rows))
  reference <- ref_logsum_weights(log_terms, n_rows)
  expect_bits(result, cbind(reference$value, ref_weighted_rows(scores, reference$weights)))
  # Zero weights drop their NaN and infinite scores; a NaN score of positive
  # weight spoils its own row and column only; undefined rows are NaN.
  expect_true(all(is.finite(result[5:6, ])))
  expect_identical(result[1, ], c(-Inf, 0, 0, 0))
  expect_identical(which(is.nan(result[8, ])), 3L)
  expect_true(all(is.nan(result[2:4, ])))
})

test_that("log-sum scores of the documented small mixtures", {
  expect_equal(logsum_score(c(0, 0, 0, log(3)), matrix(c(1, 2, 3, 4)), 2),
               rbind(c(log(2), 2), c(log(4), 3.5)), tolerance = 1e-15, ignore_attr = TRUE)
  expect_identical(unname(logsum_score(c(0, -Inf), matrix(c(5, NaN)), 1)), matrix(c(0, 5), 1))
})

test_that("degenerate score shapes", {
  value <- logsum_weights(log_terms, n_rows)$value
  expect_identical(logsum_score(log_terms, matrix(0, 280, 0), n_rows),
                   matrix(value, dimnames = list(NULL, "value")))
  expect_identical(logsum_score(numeric(0), matrix(0, 0, 2), 0), matrix(0, 0, 3))
  expect_identical(unname(logsum_score(numeric(0), matrix(0, 0, 2), 3)), cbind(rep(-Inf, 3), 0, 0))
})

test_that("score checks come after the log-term checks", {
  expect_kernel_error(logsum_score(log_terms, scores[-1, ], n_rows), bad_scores)
  expect_kernel_error(logsum_score(log_terms, matrix(0, 0, 0), n_rows), bad_scores)
  expect_kernel_error(logsum_score(log_terms, matrix(0, 279, 0), n_rows), bad_scores)
  expect_kernel_error(logsum_score(log_terms[-1], scores[-1, ], n_rows), bad_terms)
  expect_kernel_error(logsum_score_kernel(log_terms[-1], scores[-1, ], -1), bad_rows)
  # Conversion comes before any kernel check, first argument first.
  expect_kernel_error(logsum_score_kernel("a", scores, "b"),
                      "Not compatible with requested type: [type=character; target=double].",
                      "Rcpp::not_compatible")
})

test_that("a result wider than R's largest dim is refused", {
  widest <- matrix(0, 0, 2147483647)
  expect_kernel_error(logsum_score(numeric(0), widest, 0),
                      "Log-sum score result exceeds 32-bit matrix limits")
  expect_identical(dim(logsum_score(numeric(0), matrix(0, 0, 2147483646), 0)),
                   c(0L, 2147483647L))
})

# Contraction in the kernel's order: the product for j = 1 first, then the
# others added in column order.
ref_row_contract <- function(left, right, blocks) {
  w <- ncol(left)
  result <- matrix(0, nrow(left), blocks)
  if (w == 0) return(result)
  for (i in seq_len(blocks)) {
    y <- left[, 1] * right[, (i - 1) * w + 1]
    for (j in seq_len(w)[-1]) y <- y + left[, j] * right[, (i - 1) * w + j]
    result[, i] <- y
  }
  result
}

test_that("row contraction matches the ordered sums bit for bit", {
  expect_identical(row_contract(matrix(c(1, 2), 1), matrix(c(3, 4, 5, 6), 1), 2L),
                   matrix(c(11, 17), 1))
  left <- matrix(rnorm(30 * 5) * 10^sample(-8:8, 150, TRUE), 30, 5)
  right <- matrix(rnorm(30 * 15) * 10^sample(-8:8, 450, TRUE), 30, 15)
  left[3, 2] <- NaN
  right[4, 7] <- Inf
  left[5, ] <- -0
  expect_bits(row_contract(left, right, 3L), ref_row_contract(left, right, 3))
  expect_bits(row_contract(left, right[, 1:5], 1L), ref_row_contract(left, right[, 1:5], 1))
  # Rows beyond what the kernel keeps in cache at once, ending in a part block.
  left <- matrix(rnorm(9000 * 3), 9000)
  right <- matrix(rnorm(9000 * 6), 9000)
  expect_bits(row_contract(left, right, 2L), ref_row_contract(left, right, 2))
})

test_that("degenerate contraction shapes", {
  expect_identical(row_contract(matrix(1, 4, 2), matrix(0, 4, 0), 0L), matrix(0, 4, 0))
  expect_identical(row_contract(matrix(0, 4, 0), matrix(0, 4, 0), 3L), matrix(0, 4, 3))
  expect_identical(row_contract(matrix(0, 0, 2), matrix(0, 0, 6), 3L), matrix(0, 0, 3))
})

test_that("contraction shapes are checked, with B * w formed without wrapping", {
  cases <- list(
    list(matrix(1, 2, 2), matrix(1, 2, 4), -1L),
    list(matrix(1, 2, 2), matrix(1, 2, 4), NA),
    list(matrix(1, 2, 2), matrix(1, 3, 4), 2L),
    list(matrix(1, 2, 2), matrix(1, 2, 5), 2L),
    list(matrix(1, 2, 2), matrix(1, 2, 4), 0L),
    # 65537 * 65536 is 65536 modulo 2^32, and 65536 * 65536 is 0.
    list(matrix(0, 0, 65536), matrix(0, 0, 65536), 65537L),
    list(matrix(0, 0, 65536), matrix(0, 0, 0), 65536L)
  )
  for (case in cases) {
    expect_kernel_error(row_contract_kernel(case[[1]], case[[2]], case[[3]]), bad_contraction)
  }
  expect_kernel_error(row_contract(matrix(0, 3, 0), matrix(0, 3, 0), .Machine$integer.max),
                      "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD",
                      "std::logic_error")
})

test_that("the kernels leave their arguments unchanged", {
  copies <- list(log_terms + 0, scores + 0)
  logsum_weights(log_terms, n_rows)
  logsum_score(log_terms, scores, n_rows)
  row_contract(scores[, 1, drop = FALSE], scores, 3L)
  expect_identical(list(log_terms, scores), copies)
})

test_that("mixtures of several hundred rows are exact across the whole row range", {
  # The kernels work through the rows in chunks; special rows are spread
  # over the range, the last one in the final row.
  n <- 601
  terms <- matrix(rnorm(n * 3, sd = 5), n, 3)
  terms[c(1, 256, 257, 600), 2] <- c(NaN, Inf, -Inf, NA)
  terms[c(255, 512, 601), ] <- -Inf
  lt <- as.vector(terms)
  sc <- matrix(rnorm(n * 3 * 2), n * 3, 2)
  sc[c(257, 512 + n, 601 + 2 * n), 1] <- NaN
  reference <- ref_logsum_weights(lt, n)
  expect_bits(logsum_weights(lt, n), reference)
  expect_bits(unname(logsum_score(lt, sc, n)),
              cbind(reference$value, ref_weighted_rows(sc, reference$weights)))
  left <- matrix(rnorm(n * 3), n)
  right <- matrix(rnorm(n * 6), n)
  expect_bits(row_contract(left, right, 2L), ref_row_contract(left, right, 2))
})

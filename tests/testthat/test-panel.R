bad_bounds <- "Panel boundaries must be ordered integers spanning all rows"

set.seed(42)
sizes <- c(0, 1, 2, 3, 7, 32, 33, 40, 0, 5)
bounds <- c(0, cumsum(sizes))
n <- sum(sizes)
values <- matrix(rnorm(n * 3) * 10^sample(-8:8, n * 3, TRUE), n, 3)

test_that("group sums match the two running sums bit for bit", {
  result <- group_sum(values, bounds)
  expected <- t(vapply(seq_along(sizes), function(g) {
    apply(values[panel_rows(bounds, g), , drop = FALSE], 2, two_lane_sum)
  }, numeric(3)))
  expect_identical(result, expected)
  expect_identical(result[c(1, 9), ], matrix(0, 2, 3))
})

test_that("non-finite values stay in their own panel and column", {
  v <- values
  v[4, 2] <- NaN
  v[10, 3] <- Inf
  result <- group_sum(v, bounds)
  expect_true(is.nan(result[4, 2]))
  expect_identical(result[5, 3], Inf)
  expect_identical(sum(!is.finite(result)), 2L)
})

test_that("degenerate shapes", {
  expect_identical(group_sum(matrix(0, 0, 3), 0), matrix(0, 0, 3))
  expect_identical(group_sum(matrix(0, 0, 2), c(0, 0, 0)), matrix(0, 2, 2))
  expect_identical(group_sum(matrix(0, 5, 0), c(0, 2, 5)), matrix(0, 2, 0))
  expect_identical(group_sum(values[1:5, ], c(-0, 5)),
                   matrix(apply(values[1:5, ], 2, two_lane_sum), 1))
})

test_that("invalid panel bounds are refused", {
  five <- matrix(1, 5, 2)
  cases <- list(numeric(0), c(0, 3, 2, 5), c(0, 2.5, 5), c(0, NA, 5), c(0, NaN, 5),
                c(0, Inf), c(1, 5), c(0, 6), c(0, 4), 0, c(-1, 5), c(0, 5, 5, 4))
  for (b in cases) expect_kernel_error(group_sum(five, b), bad_bounds)
  expect_kernel_error(group_sum(matrix(1, 6, 1), c(0, 5)), bad_bounds)
})

# Reference for the weighted design without mixture weights, one block of
# rows per component.
weighted_reference <- function(design, weights, bounds) {
  G <- length(bounds) - 1
  rows <- lapply(seq_len(ncol(weights)), function(k) {
    lapply(seq_len(G), function(g) {
      rows <- panel_rows(bounds, g)
      w <- weights[rows, k]
      c(colSums(design[rows, , drop = FALSE] * w), sum(w))
    })
  })
  matrix(unlist(rows), ncol = ncol(design) + 1, byrow = TRUE)
}

design <- cbind(1, values)
weights <- matrix(runif(n * 3), n, 3)

test_that("one weight column: dot products in a fixed order", {
  w <- weights[, 1, drop = FALSE]
  result <- design_sums(design, w, bounds)
  expect_identical(dim(result), c(length(sizes), ncol(design) + 1L))
  for (g in seq_along(sizes)) {
    rows <- panel_rows(bounds, g)
    expect_identical(result[g, ncol(design) + 1], two_lane_sum(w[rows]))
    if (length(rows) <= 32) {
      expected <- vapply(seq_len(ncol(design)),
                         function(j) two_lane_sum(design[rows, j], w[rows]), 0)
      expect_identical(result[g, seq_len(ncol(design))], expected)
    }
  }
  expect_equal(result, weighted_reference(design, w, bounds), tolerance = 1e-13)
})

test_that("several components: component-major blocks of panels", {
  result <- design_sums(design, weights, bounds)
  expect_identical(dim(result), c(3L * length(sizes), ncol(design) + 1L))
  expect_equal(result, weighted_reference(design, weights, bounds), tolerance = 1e-13)
  # Component 2, panel 4 is row 14; the weight totals are the two-lane sums.
  rows <- panel_rows(bounds, 4)
  expect_identical(result[14, ncol(design) + 1], two_lane_sum(weights[rows, 2]))
  expect_identical(result[c(1, 9, 11, 19, 21, 29), ], matrix(0, 6, ncol(design) + 1))
})

test_that("mixture weights combine the components per panel", {
  G <- length(sizes)
  mix <- matrix(runif(G * 3), G, 3)
  result <- design_sums(design, weights, bounds, mix)
  combined <- as.matrix(rowSums(weights * mix[rep(seq_len(G), sizes), ]))
  expect_equal(result, weighted_reference(design, combined, bounds), tolerance = 1e-13)

  # Exactly zero mixture weights leave the component out; NaN does not.
  w <- weights
  w[panel_rows(bounds, 4)[1], 2] <- NaN
  mix[4, ] <- c(0.5, -0, 0.5)
  mix[5, ] <- 0
  mix[6, 3] <- NaN
  result <- design_sums(design, w, bounds, mix)
  expect_true(all(is.finite(result[4, ])))
  expect_identical(result[5, ], rep(0, ncol(design) + 1))
  expect_true(all(is.nan(result[6, ])))
  expect_true(all(is.finite(result[-6, ])))
})

test_that("degenerate component and column counts", {
  G <- length(sizes)
  expect_identical(design_sums(design, weights[, 0], bounds),
                   matrix(0, 0, ncol(design) + 1))
  expect_identical(design_sums(design, weights[, 0], bounds, matrix(0, G, 0)),
                   matrix(0, G, ncol(design) + 1))
  totals <- design_sums(design[, 0], weights, bounds)
  expect_identical(totals, weighted_reference(design[, 0], weights, bounds))
  expect_identical(dim(totals), c(3L * G, 1L))
})

test_that("validation order and messages", {
  five <- matrix(1, 5, 2)
  four <- matrix(1, 4, 1)
  expect_kernel_error(design_sums(five, four, c(0, 5)),
                      "Design and weights must have matching rows")
  expect_kernel_error(design_sums(five, four, c(0, 5), matrix(1, 3, 3)),
                      "Design and weights must have matching rows")
  expect_kernel_error(design_sums(five, four, c(0, 4)), bad_bounds)
  expect_kernel_error(design_sums(five, five, c(0, 2, 5), matrix(1, 2, 1)),
                      "Mixture weight dimensions do not agree")
  expect_kernel_error(design_sums(five, five, c(0, 2, 5), matrix(1, 1, 2)),
                      "Mixture weight dimensions do not agree")
})

test_that("results beyond 32-bit counts are refused before allocation", {
  too_large <- "Group-weighted design result exceeds 32-bit matrix limits"
  empty_panels <- rep(0, 70001)
  # 70000 panels x 70000 components rows wraps a 32-bit count.
  expect_kernel_error(design_sums(matrix(0, 0, 0), matrix(0, 0, 70000),
                                            empty_panels), too_large)
  # 70000 rows x 70001 columns is too many elements.
  expect_kernel_error(design_sums(matrix(0, 0, 70000), matrix(0, 0, 1),
                                            empty_panels), too_large)
})

test_that("group sums beyond 32-bit element counts fail before allocation", {
  # 70000 empty panels x 70000 columns: 4.9e9 elements from an empty input.
  expect_kernel_error(group_sum(matrix(0, 0, 70000), rep(0, 70001)),
                      "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD",
                      "std::logic_error")
})

test_that("panel bounds from contiguous ids", {
  expect_identical(panel_bounds_from_id(c("a", "a", "b", "c", "c", "c")), c(0, 2, 3, 6))
  expect_identical(panel_bounds_from_id(factor(c(2, 2, 1))), c(0, 2, 3))
  expect_identical(panel_bounds_from_id(integer(0)), 0)
  expect_error(panel_bounds_from_id(c(1, 1, 2, 1)),
               "\"id\" must hold each panel's rows together, but id 1 appears again after another id; panel_index(id) gives the order that sorts them",
               fixed = TRUE)
  expect_error(panel_bounds_from_id(c(1, NA)), "\"id\" must not contain missing values", fixed = TRUE)
  expect_identical(group_sum(matrix(1, 6, 1), panel_bounds_from_id(c(5, 5, 3, 3, 3, 9))),
                   matrix(c(2, 3, 1), 3))
})

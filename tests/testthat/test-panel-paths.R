# The panel kernels choose a loop order by panel length and a product routine
# by shape; whatever they choose, the sums must come out in the order the
# kernels define. The oracles below do the same operations in R, in order
# (R never fuses a multiply and an add), so they agree bit for bit.

# Armadillo's own sums for products of tiny square blocks: the products in
# order, the first without a leading zero.
in_order <- function(x, y) Reduce(`+`, x * y)

# Values of widely spread magnitudes, so that any change of order shows.
spread <- function(n, cols) {
  matrix(runif(n * cols, -1, 1) * 10^sample(-6:6, n * cols, TRUE), n, cols)
}

by_panel <- function(bounds) lapply(seq_len(length(bounds) - 1), panel_rows, bounds = bounds)


test_that("group sums keep the two-lane order for short and long panels", {
  set.seed(61)
  cases <- list(
    short = list(bounds = c(0, 3, 3, 8, 15, 16, 26), cols = 0:6),
    long = list(bounds = c(0, 45, 45, 130), cols = c(1, 4, 5, 7))
  )
  for (case in cases) {
    rows <- by_panel(case$bounds)
    for (p in case$cols) {
      values <- spread(max(case$bounds), p)
      expected <- matrix(0, length(rows), p)
      for (g in seq_along(rows)) {
        for (j in seq_len(p)) expected[g, j] <- two_lane_sum(values[rows[[g]], j])
      }
      expect_identical(group_sum(values, case$bounds), expected)
    }
  }
})

test_that("single-weight design sums keep the two-lane order up to 32 rows", {
  set.seed(62)
  bounds <- c(0, 1, 1, 4, 11, 43, 75, 108)
  design <- spread(108, 6)
  w <- runif(108)
  result <- design_sums(design, matrix(w), bounds)
  rows <- by_panel(bounds)
  for (g in seq_along(rows)) {
    r <- rows[[g]]
    expected <- c(vapply(1:6, function(j) two_lane_sum(design[r, j], w[r]), 0), two_lane_sum(w[r]))
    if (length(r) <= 32) {
      expect_identical(result[g, ], expected)
    } else {
      # Beyond 32 rows the dot products are the BLAS ddot's.
      expect_equal(result[g, ], expected, tolerance = 1e-12)
    }
  }
})

test_that("per-component and mixture sums follow Armadillo's product routines", {
  set.seed(63)
  # Panels of 3 rows with 3 components and 3 columns are tiny squares that
  # Armadillo sums itself; the 7-row panel goes to the BLAS.
  bounds <- c(0, 3, 10, 13)
  design <- spread(13, 3)
  weights <- spread(13, 3)
  result <- design_sums(design, weights, bounds)
  rows <- by_panel(bounds)
  for (g in seq_along(rows)) {
    r <- rows[[g]]
    for (k in 1:3) {
      sums <- vapply(1:3, function(j) in_order(weights[r, k], design[r, j]), 0)
      got <- result[(k - 1) * 3 + g, ]
      if (length(r) == 3) {
        expect_identical(got, c(sums, two_lane_sum(weights[r, k])))
      } else {
        expect_equal(got, c(sums, two_lane_sum(weights[r, k])), tolerance = 1e-12)
      }
    }
  }

  # With mixture weights: a 2-row panel with both components kept combines
  # them as a tiny square, and its products with 2 design columns are one
  # too; a 1-row panel with one component kept is a single product.
  bounds <- c(0, 2, 3)
  design <- spread(3, 2)
  weights <- spread(3, 2)
  mixture <- rbind(c(0.25, 0.75), c(0, 2))
  combined <- c(in_order(weights[1, ], mixture[1, ]), in_order(weights[2, ], mixture[1, ]),
                mixture[2, 2] * weights[3, 2])
  expected <- rbind(
    c(in_order(combined[1:2], design[1:2, 1]), in_order(combined[1:2], design[1:2, 2]),
      two_lane_sum(combined[1:2])),
    c(combined[3] * design[3, ], combined[3]))
  expect_identical(design_sums(design, weights, bounds, mixture), expected)
})

test_that("mixture components of zero weight leave a panel whatever their weights hold", {
  set.seed(64)
  bounds <- c(0, 6, 14)
  design <- spread(14, 5)
  weights <- spread(14, 3)
  weights[1:6, 2] <- c(NaN, Inf, -Inf, NA, 1, 2)
  mixture <- rbind(c(0.5, 0, 1.5), c(0.2, 0.3, 0.5))
  result <- design_sums(design, weights, bounds, mixture)
  rows <- by_panel(bounds)
  for (g in 1:2) {
    kept <- which(mixture[g, ] != 0)
    combined <- drop(weights[rows[[g]], kept, drop = FALSE] %*% mixture[g, kept])
    expect_equal(result[g, ], c(colSums(combined * design[rows[[g]], ]), sum(combined)),
                 tolerance = 1e-12)
  }
  expect_true(all(is.finite(result)))
})

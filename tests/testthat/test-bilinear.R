# Reference implementations doing the kernels' operations in the same order
# and grouping. R rounds every operation on its own, so the kernels must
# agree with them bit for bit.

# Compensated addition of x to the sums acc$s with compensations acc$c.
ref_add <- function(acc, x) {
  y <- x - acc$c
  t <- acc$s + y
  acc$c <- (t - acc$s) - y
  acc$s <- t
  acc
}

ref_acc <- function(n) list(s = numeric(n), c = numeric(n))

ref_reduce <- function(lwu, lwv, u, v, interaction) {
  g <- function(m) (lwu + lwv[m]) + u * (v[m] * interaction)
  f <- -Inf
  for (m in seq_along(v)) f <- max(f, g(m))
  total <- ref_acc(1)
  mu <- wv <- ref_acc(length(u))
  mv <- wu <- numeric(length(v))
  for (m in seq_along(v)) {
    w <- exp(g(m) - f)
    mu <- ref_add(mu, w)
    wv <- ref_add(wv, v[m] * w)
    mv_m <- wu_m <- ref_acc(1)
    for (l in seq_along(u)) {
      total <- ref_add(total, w[l])
      mv_m <- ref_add(mv_m, w[l])
      wu_m <- ref_add(wu_m, w[l] * u[l])
    }
    mv[m] <- mv_m$s
    wu[m] <- wu_m$s
  }
  s <- total$s
  list(value = f + log(s), mu = mu$s / s, mv = mv / s,
       weighted_v = wv$s / s, weighted_u = wu / s)
}

ref_cells <- function(lwu, lwv, u, v, interaction, su, sv, si, cu, cv,
                      n_cu, n_cv) {
  cell <- function(l, m) cu[l] + n_cu * (cv[m] - 1)
  g <- function(l, m) (lwu[l] + lwv[m]) + u[l] * (v[m] * interaction)
  pairs <- expand.grid(l = seq_along(u), m = seq_along(v))
  pairs <- pairs[lwu[pairs$l] != -Inf & lwv[pairs$m] != -Inf, ]
  top <- rep(-Inf, n_cu * n_cv)
  for (i in seq_len(nrow(pairs))) {
    l <- pairs$l[i]
    m <- pairs$m[i]
    top[cell(l, m)] <- max(top[cell(l, m)], g(l, m))
  }
  sums <- comp <- matrix(0, n_cu * n_cv, ncol(su) + 1)
  for (i in seq_len(nrow(pairs))) {
    l <- pairs$l[i]
    m <- pairs$m[i]
    k <- cell(l, m)
    if (top[k] == -Inf) next
    w <- exp(g(l, m) - top[k])
    if (w == 0) next
    h <- (su[l, ] + sv[m, ]) + (si * u[l]) * v[m]
    row <- ref_add(list(s = sums[k, ], c = comp[k, ]), c(w, h * w))
    sums[k, ] <- row$s
    comp[k, ] <- row$c
  }
  for (k in seq_len(nrow(sums))) {
    if (top[k] == -Inf) {
      sums[k, 1] <- -Inf
    } else {
      mass <- sums[k, 1]
      sums[k, ] <- c(log(mass) + top[k], sums[k, -1] / mass)
    }
  }
  sums
}

# Points whose log weights and bilinear products are of similar size, so
# that the grouping of the log term and the compensation show in the bits.
# u-point 3 and v-point 2 have zero weight.
grid_points <- function(n_u = 40, n_v = 30) {
  set.seed(3)
  p <- list(log_weight_u = rnorm(n_u), log_weight_v = rnorm(n_v),
            u = rnorm(n_u, sd = 2), v = rnorm(n_v, sd = 2), interaction = 0.7)
  p$log_weight_u[3] <- -Inf
  p$log_weight_v[2] <- -Inf
  p
}

# The grid points spread over 3 x 3 cells with two scores. u-cell 3 holds no
# point and v-cell 3 only v-point 2, whose weight is zero. The NaN scores sit
# on u-point 3 (zero weight) and u-point 5, whose weights underflow to 0.
cell_fixture <- function() {
  p <- grid_points()
  n_u <- length(p$u)
  n_v <- length(p$v)
  p$log_weight_u[5] <- -2000
  p$score_u <- matrix(rnorm(2 * n_u), n_u)
  p$score_u[3, 1] <- NaN
  p$score_u[5, 2] <- NaN
  p$score_v <- matrix(rnorm(2 * n_v), n_v)
  p$score_interaction <- c(0.3, -1.7)
  p$cell_u <- rep_len(c(1, 2, 1), n_u)
  p$cell_v <- rep_len(c(1, 2), n_v)
  p$cell_v[2] <- 3
  p$n_cells_u <- 3
  p$n_cells_v <- 3
  p
}

call_reduce <- function(p, moments = TRUE) {
  bilinear_reduce(p$log_weight_u, p$log_weight_v, p$u, p$v, p$interaction,
                  moments)
}

# The numbers of bilinear_cells(), without the names the wrapper adds.
call_cells <- function(p) unname(do.call(bilinear_cells, p))

ref_call_cells <- function(p) {
  ref_cells(p$log_weight_u, p$log_weight_v, p$u, p$v, p$interaction,
            p$score_u, p$score_v, p$score_interaction, p$cell_u, p$cell_v,
            p$n_cells_u, p$n_cells_v)
}

log_sum_exp <- function(x) max(x) + log(sum(exp(x - max(x))))

test_that("bilinear_reduce agrees bit for bit with the reference", {
  p <- grid_points()
  full <- call_reduce(p)
  expect_identical(full, with(p, ref_reduce(log_weight_u, log_weight_v, u, v,
                                            interaction)))
  expect_identical(c(full$mu[3], full$weighted_v[3]), c(0, 0))
  expect_identical(c(full$mv[2], full$weighted_u[2]), c(0, 0))
  # A count of u-points that is not a multiple of four, and a u-point whose
  # pairs lie so far below the maximum that their weights are exactly 0 and
  # only the compensated additions of 0 remain.
  odd <- grid_points(n_u = 43)
  odd$log_weight_u[7] <- -800
  expect_identical(call_reduce(odd),
                   with(odd, ref_reduce(log_weight_u, log_weight_v, u, v,
                                        interaction)))
  expect_identical(call_reduce(p, moments = FALSE),
                   list(value = full$value, mu = numeric(0), mv = numeric(0),
                        weighted_v = numeric(0), weighted_u = numeric(0)))
})

test_that("bilinear_reduce gives closed forms on small and separable grids", {
  one <- bilinear_reduce(0.3, -1.1, 1.7, 2.9, 0.45, moments = TRUE)
  expect_identical(one, list(value = (0.3 + -1.1) + 1.7 * (2.9 * 0.45),
                             mu = 1, mv = 1, weighted_v = 2.9,
                             weighted_u = 1.7))

  two <- bilinear_reduce(c(0, 0), 0, c(0.3, 1.9), 2.5, 0, moments = TRUE)
  expect_identical(two, list(value = log(2), mu = c(0.5, 0.5), mv = 1,
                             weighted_v = c(1.25, 1.25),
                             weighted_u = (0.3 + 1.9) / 2))

  # Without interaction the grid factorises into its two sides.
  p <- grid_points()
  sep <- bilinear_reduce(p$log_weight_u, p$log_weight_v, p$u, p$v, 0,
                         moments = TRUE)
  softmax <- function(x) exp(x - log_sum_exp(x))
  expect_equal(sep$value, log_sum_exp(p$log_weight_u) + log_sum_exp(p$log_weight_v),
               tolerance = 1e-14)
  expect_equal(sep$mu, softmax(p$log_weight_u), tolerance = 1e-14)
  expect_equal(sep$mv, softmax(p$log_weight_v), tolerance = 1e-14)
  expect_equal(c(sum(sep$mu), sum(sep$mv)), c(1, 1), tolerance = 1e-14)

  big <- bilinear_reduce(rep(1000, 4), rep(1000, 3), 1:4, 1:3, 0)
  expect_equal(big$value, 2000 + log(12), tolerance = 1e-15)
})

test_that("bilinear_reduce rejects bad dimensions and nonfinite inputs", {
  good <- list(log_weight_u = c(0, -1), log_weight_v = 0.5, u = c(1, 2),
               v = 3, interaction = 0.1)
  bad <- list(
    list(log_weight_u = numeric(0), u = numeric(0)),
    list(log_weight_v = numeric(0), v = numeric(0)),
    list(u = 1),
    list(v = c(3, 4)),
    list(u = c(1, NaN)),
    list(u = c(Inf, 2)),
    list(v = -Inf),
    list(interaction = NaN),
    list(interaction = -Inf),
    list(log_weight_u = c(0, NaN)),
    list(log_weight_v = NA),
    list(log_weight_u = c(Inf, 0)),
    list(log_weight_v = Inf)
  )
  for (change in bad) {
    expect_kernel_error(do.call(bilinear_reduce, modifyList(good, change)),
                        "Bilinear reduction inputs have invalid dimensions or nonfinite values")
  }
})

test_that("bilinear_reduce reports overflowing log terms and an empty grid", {
  overflow <- list(
    list(log_weight_u = 1e308, log_weight_v = 1e308, u = 1, v = 1, interaction = 0),
    list(log_weight_u = 0, log_weight_v = 0, u = 1e200, v = 1e200, interaction = 1),
    list(log_weight_u = c(0, -Inf), log_weight_v = 0, u = c(0, 1e200), v = 1e200,
         interaction = 1),
    list(log_weight_u = 0, log_weight_v = 0, u = 0, v = 1e300, interaction = 1e10),
    # The overflowing pair in the middle of a longer row of u-points.
    list(log_weight_u = numeric(9), log_weight_v = c(0, 0), u = replace(1:9, 6, 1e200),
         v = c(1, 1e200), interaction = 1)
  )
  for (args in overflow) {
    expect_kernel_error(do.call(bilinear_reduce, args),
                        "Bilinear reduction has a nonfinite log term")
  }
  expect_kernel_error(bilinear_reduce(c(-Inf, -Inf), c(0, 1), c(1, 2), c(1, 2), 1),
                      "Bilinear reduction has no finite mass")

  # A product overflowing to -Inf only gives its pair zero weight.
  low <- bilinear_reduce(c(0, 0), 0, c(1e200, 0), 1e200, -1, moments = TRUE)
  expect_identical(low[c("value", "mu")], list(value = 0, mu = c(0, 1)))
})

test_that("bilinear_cells agrees bit for bit with the reference", {
  p <- cell_fixture()
  out <- call_cells(p)
  expect_identical(out, ref_call_cells(p))
  # Rows of u-cell 3 (no point) and of v-cell 3 (zero weight) are empty.
  empty <- c(3, 6, 7, 8, 9)
  expect_identical(out[empty, ], matrix(c(-Inf, 0, 0), 5, 3, byrow = TRUE))
  expect_true(all(is.finite(out[-empty, ])))

  p$score_u <- p$score_u[, 0]
  p$score_v <- p$score_v[, 0]
  p$score_interaction <- numeric(0)
  expect_identical(call_cells(p), ref_call_cells(p))
})

test_that("bilinear_cells lays out cells with u-cells fastest", {
  # One pair per cell: weight 1, so each row holds the pair's log term and
  # scores exactly.
  lwu <- c(0.25, -0.6)
  lwv <- c(0.1, -1.3, 0.7)
  u <- c(1.3, -2.2)
  v <- c(0.9, 1.7, -0.35)
  su <- cbind(c(0.1, 0.2), c(-3.1, 4.7))
  sv <- cbind(c(1.1, 2.3, -0.7), c(0.05, 0.6, 1.9))
  si <- c(1.3, -0.45)
  out <- unname(bilinear_cells(lwu, lwv, u, v, 0.3, cell_u = 1:2, cell_v = 1:3,
                               score_u = su, score_v = sv, score_interaction = si))
  expected <- matrix(0, 6, 3)
  for (i in 1:2) {
    for (j in 1:3) {
      expected[i + 2 * (j - 1), ] <-
        c((lwu[i] + lwv[j]) + u[i] * (v[j] * 0.3),
          (su[i, ] + sv[j, ]) + (si * u[i]) * v[j])
    }
  }
  expect_identical(out, expected)
})

test_that("per-cell log masses combine into the whole-grid value", {
  p <- cell_fixture()
  p$log_weight_u[5] <- 0.5
  p$score_u[] <- 0
  expect_equal(log_sum_exp(call_cells(p)[, 1]), call_reduce(p, FALSE)$value,
               tolerance = 1e-14)

  p$log_weight_u <- rep(1000, length(p$u))
  p$log_weight_v <- rep(1000, length(p$v))
  out <- call_cells(p)
  expect_true(all(is.finite(out[-c(3, 6, 9), 1])))
  expect_equal(log_sum_exp(out[, 1]), call_reduce(p, FALSE)$value,
               tolerance = 1e-14)
})

test_that("bilinear_cells handles empty point sets and zero cell counts", {
  none <- function(...) {
    unname(bilinear_cells(numeric(0), numeric(0), numeric(0), numeric(0), 1,
                          numeric(0), numeric(0), matrix(0, 0, 2), matrix(0, 0, 2),
                          c(1, 1), ...))
  }
  expect_identical(none(n_cells_u = 1, n_cells_v = 1), matrix(c(-Inf, 0, 0), 1))
  expect_identical(none(n_cells_u = 0, n_cells_v = 2), matrix(0, 0, 3))
  expect_identical(none(n_cells_u = -0, n_cells_v = 0), matrix(0, 0, 3))
  expect_no_warning(defaulted <- none())
  expect_identical(defaulted, matrix(0, 0, 3))
})

test_that("bilinear_cells checks dimensions, values and labels in order", {
  good <- list(log_weight_u = c(0, -1), log_weight_v = 0.5, u = c(1, 2),
               v = 3, interaction = 0.1, score_u = matrix(1:4, 2),
               score_v = matrix(1:2, 1), score_interaction = c(1, 1),
               cell_u = c(1, 2), cell_v = 1, n_cells_u = 2, n_cells_v = 1)
  dims <- "Bilinear cell reduction dimensions do not agree"
  values <- "Bilinear cell reduction inputs have nonfinite values"
  labels <- "Bilinear cell labels must be one-based integers within their cell counts"
  cases <- list(
    list(dims, list(n_cells_u = NaN)),
    list(dims, list(n_cells_v = Inf)),
    list(dims, list(n_cells_u = -1)),
    list(dims, list(n_cells_u = 2.5)),
    list(dims, list(n_cells_u = 2147483648)),
    list(dims, list(n_cells_u = 65536, n_cells_v = 32768)),
    list(dims, list(u = 1)),
    list(dims, list(v = c(3, 3))),
    list(dims, list(cell_u = 1)),
    list(dims, list(cell_v = c(1, 1))),
    list(dims, list(score_u = matrix(1:2, 1))),
    list(dims, list(score_v = matrix(1:4, 2))),
    list(dims, list(score_v = matrix(1:3, 1))),
    list(dims, list(score_interaction = 1)),
    list(dims, list(n_cells_u = 1.5, u = c(NaN, 1), cell_u = c(0, 1))),
    list(values, list(u = c(1, NaN))),
    list(values, list(v = Inf)),
    list(values, list(interaction = NA)),
    list(values, list(log_weight_u = c(NaN, 0))),
    list(values, list(log_weight_v = Inf)),
    list(values, list(v = -Inf, cell_v = 7)),
    list(labels, list(cell_u = c(1, 0))),
    list(labels, list(cell_u = c(3, 1))),
    list(labels, list(cell_u = c(1.5, 1))),
    list(labels, list(cell_u = c(1, NaN))),
    list(labels, list(cell_v = Inf)),
    list(labels, list(cell_v = 2))
  )
  # The kernel itself, with the arguments of `good` in its order: the
  # wrapper refuses bad cell counts with its own message.
  cells_kernel <- kernel_call("bilinear_cells_cpp")
  for (case in cases) {
    expect_kernel_error(do.call(cells_kernel, unname(modifyList(good, case[[2]]))),
                        case[[1]])
  }
})

test_that("bilinear_cells reports overflows and nonfinite weighted scores", {
  base <- list(log_weight_u = c(0, 0), log_weight_v = 0, u = c(1, 2), v = 1,
               interaction = 0, score_u = matrix(0, 2, 1), score_v = matrix(0, 1, 1),
               score_interaction = 0, cell_u = c(1, 1), cell_v = 1)
  cells <- function(...) unname(do.call(bilinear_cells, modifyList(base, list(...))))

  expect_kernel_error(cells(log_weight_u = c(1e308, 0), log_weight_v = 1e308),
                      "Bilinear cell reduction has a nonfinite log term")
  expect_kernel_error(cells(u = c(0, 1), v = 1e300, interaction = 1e10),
                      "Bilinear cell reduction has a nonfinite log term")
  # A zero weight skips its pair before the log term is formed.
  skipped <- list(log_weight_u = c(0, -Inf), u = c(1, 1e200), v = 1e200,
                  interaction = 1)
  expect_identical(do.call(cells, skipped), matrix(c(1e200, 0), 1))
  grid <- modifyList(base[c("log_weight_u", "log_weight_v", "u", "v", "interaction")],
                     skipped)
  expect_kernel_error(do.call(bilinear_reduce, grid),
                      "Bilinear reduction has a nonfinite log term")

  positive <- "Bilinear cell reduction has a nonfinite positive-weight score"
  expect_kernel_error(cells(score_u = matrix(c(0, NaN), 2)), positive)
  expect_kernel_error(cells(score_interaction = Inf), positive)
  expect_kernel_error(cells(score_v = matrix(-Inf)), positive)

  expect_kernel_error(cells(score_u = matrix(1e308, 2, 1)),
                      "Bilinear cell reduction normalized score is invalid")
})

test_that("bilinear_cells leaves oversized results to the matrix size check", {
  # 2147483647 cells of 3 columns exceed 32-bit element counts.
  expect_kernel_error(
    bilinear_cells(numeric(0), numeric(0), numeric(0), numeric(0), 1,
                   numeric(0), numeric(0), matrix(0, 0, 2), matrix(0, 0, 2),
                   c(1, 1), 2147483647, 1),
    "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD",
    class = "std::logic_error")
})

test_that("the entry points convert vectors and matrices before scalars", {
  reduce_kernel <- kernel_call("bilinear_reduce_cpp")
  expect_identical(reduce_kernel(0L, 0L, 1L, 2L, 1L, 0)$value, 2)
  expect_kernel_error(reduce_kernel(NULL, 0, 1, 2, "a", FALSE),
                      "Not compatible with requested type: [type=NULL; target=double].",
                      class = "Rcpp::not_compatible")
  expect_kernel_error(reduce_kernel(0, 0, 1, 2, c(1, 2), FALSE),
                      "Expecting a single value: [extent=2].",
                      class = "Rcpp::not_compatible")
  expect_kernel_error(kernel_call("bilinear_cells_cpp")(0, 0, 1, 2, NULL, 1, matrix(1), 1, 1, 1, 1, 1),
                      "Not a matrix.", class = "Rcpp::not_a_matrix")
})

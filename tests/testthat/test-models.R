# The model pieces behind the demo: a polychoric-type correlation, built
# from the kernels.

source(system.file("models", "polychoric.R", package = "Quillfern", mustWork = TRUE),
       local = TRUE)

# P(X in (a1, a2], Y in (b1, b2]) for a standard bivariate normal with
# correlation rho, by one-dimensional numerical integration.
rectangle_probability <- function(a, b, rho) {
  inner <- function(x) {
    dnorm(x) * (pnorm((b[2] - rho * x) / sqrt(1 - rho^2)) -
                  pnorm((b[1] - rho * x) / sqrt(1 - rho^2)))
  }
  integrate(inner, a[1], a[2], rel.tol = 1e-12, abs.tol = 1e-14)$value
}

test_that("grid cells are bivariate normal rectangle probabilities", {
  grid_x <- polychoric_grid(c(-0.7, 0.2))
  grid_y <- polychoric_grid(c(-1.1, 0.5, 1.3))
  # Thresholds fall between points, and points take the category they lie in.
  expect_identical(grid_x$cell, findInterval(grid_x$points, c(-0.7, 0.2)) + 1)
  expect_equal(sum(exp(grid_x$log_weight)), 1, tolerance = 1e-10)
  counts <- matrix(1, 3, 4)
  model <- polychoric_model(counts, grid_x, grid_y)
  for (rho in c(-0.6, 0, 0.45, 0.9)) {
    edges_x <- c(-Inf, -0.7, 0.2, Inf)
    edges_y <- c(-Inf, -1.1, 0.5, 1.3, Inf)
    exact <- outer(1:3, 1:4, Vectorize(function(i, j) {
      rectangle_probability(edges_x[i + 0:1], edges_y[j + 0:1], rho)
    }))
    expect_equal(model$evaluate(rho)$prob, exact, tolerance = 1e-6)
    margins <- model$margins(rho)
    expect_equal(margins$mu, margins$normal_x, tolerance = 1e-8)
    expect_equal(margins$mv, margins$normal_y, tolerance = 1e-8)
    expect_equal(exp(margins$value), sum(exp(margins$cell_value)), tolerance = 1e-12)
  }
})

test_that("the correlation score is the derivative of the log-likelihood", {
  model <- polychoric_model(matrix(c(30, 12, 5, 9, 25, 14, 2, 8, 40, 3, 0, 11), 3),
                            polychoric_grid(c(-0.7, 0.2)), polychoric_grid(c(-1.1, 0.5, 1.3)))
  for (rho in c(-0.5, 0.1, 0.8)) {
    numeric_score <- (model$loglik(rho + 1e-6) - model$loglik(rho - 1e-6)) / 2e-6
    expect_equal(model$score(rho), numeric_score, tolerance = 1e-6)
  }
  expect_identical(model$loglik(1), -Inf)
  expect_identical(model$loglik(-1.5), -Inf)
})

test_that("the correlation estimate lands near the truth", {
  set.seed(7)
  n <- 4000
  rho <- 0.4
  latent_x <- rnorm(n)
  latent_y <- rho * latent_x + sqrt(1 - rho^2) * rnorm(n)
  x <- findInterval(latent_x, c(-0.8, 0.3, 1.1)) + 1
  y <- findInterval(latent_y, c(-0.2, 0.9)) + 1
  fit <- polychoric_fit(x, y)
  expect_identical(fit$convergence, 0L)
  expect_gt(fit$se, 0.005)
  expect_lt(fit$se, 0.05)
  expect_lt(abs(fit$rho - rho), 3 * fit$se)
  expect_equal(fit$model$score(fit$rho), 0, tolerance = 1e-3)
})

test_that("thresholds come from the margins and need every category", {
  expect_equal(ordinal_thresholds(c(1, 1, 2, 3, 3, 3, 3, 3)), qnorm(c(2, 3) / 8))
  expect_error(ordinal_thresholds(c(1, 1, 3)), "Every category must be observed")
  expect_error(polychoric_grid(c(0.5, 0.5)), "Thresholds must increase within the limits")
})

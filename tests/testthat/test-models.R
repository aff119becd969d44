# The model pieces behind the demo: a latent class panel logit and a
# polychoric-type correlation, built from the kernels.

for (file in c("latent_class.R", "polychoric.R")) {
  source(system.file("models", file, package = "Quillfern", mustWork = TRUE), local = TRUE)
}

set.seed(20240501)
beta <- cbind(c(-0.8, 1.0, -0.5), c(0.3, -0.6, 0.9), c(1.2, 0.4, 0.2))
rownames(beta) <- c("(Intercept)", "x1", "x2")
panels <- latent_class_simulate(150, 5, beta, c(0.5, 0.3, 0.2))
# Units taken 64 at a time, so the Hessian's chunks end unevenly.
lc <- latent_class_model(panels$y, panels$x, panels$bounds, 3, chunk_units = 64)
theta <- c(as.vector(beta), -0.4, -0.9) + rnorm(11, sd = 0.2)

# Direct evaluation, unit by unit: log sum_c pi_c prod_t f(y_it | c).
reference_loglik <- function(theta) {
  b <- matrix(theta[1:9], 3)
  pi <- exp(c(0, theta[10:11])) / sum(exp(c(0, theta[10:11])))
  unit <- rep(seq_len(150), each = 5)
  likelihood <- sapply(1:3, function(c) {
    p <- plogis(drop(panels$x %*% b[, c]))
    tapply(ifelse(panels$y == 1, p, 1 - p), unit, prod)
  })
  sum(log(likelihood %*% pi))
}

test_that("the latent class log-likelihood and posteriors match a direct evaluation", {
  expect_equal(lc$loglik(theta), reference_loglik(theta), tolerance = 1e-12)
  b <- matrix(theta[1:9], 3)
  pi <- lc$shares(theta)
  expect_equal(sum(pi), 1)
  unit <- rep(seq_len(150), each = 5)
  joint <- sapply(1:3, function(c) {
    p <- plogis(drop(panels$x %*% b[, c]))
    pi[c] * tapply(ifelse(panels$y == 1, p, 1 - p), unit, prod)
  })
  expect_equal(lc$posterior(theta), joint / rowSums(joint), tolerance = 1e-12,
               ignore_attr = TRUE)
})

test_that("the analytic gradient and the assembled Hessian agree with finite differences", {
  gradient <- lc$gradient(theta)
  expect_identical(names(gradient), lc$par_names)
  # Central differences with steps of 1e-5 are good to about 1e-8 here.
  expect_equal(unname(gradient), finite_difference(lc$loglik, theta), tolerance = 1e-7)
  hessian <- lc$hessian(theta)
  expect_equal(unname(hessian), unname(finite_difference(lc$gradient, theta)), tolerance = 1e-7)
  expect_equal(hessian, t(hessian), tolerance = 1e-14)
  # The chunking of units does not change the sum.
  whole <- latent_class_model(panels$y, panels$x, panels$bounds, 3, chunk_units = 1000)
  expect_equal(whole$hessian(theta), hessian, tolerance = 1e-13)
  # The cached terms follow the parameter vector.
  moved <- theta + 0.01
  expect_equal(lc$loglik(moved), reference_loglik(moved), tolerance = 1e-12)
  expect_false(isTRUE(all.equal(lc$gradient(moved), gradient)))
})

test_that("relabelling the classes leaves the model unchanged", {
  order <- c(3, 1, 2)
  relabelled <- lc$relabel(theta, order)
  expect_equal(lc$loglik(relabelled), lc$loglik(theta), tolerance = 1e-12)
  expect_equal(lc$shares(relabelled), lc$shares(theta)[order])
  expect_equal(matrix(relabelled[1:9], 3), matrix(theta[1:9], 3)[, order])
  expect_equal(unname(lc$relabel(relabelled, order(order))), theta)
})

test_that("one class: a plain logit without share parameters", {
  one <- latent_class_model(panels$y, panels$x, panels$bounds, 1)
  b <- beta[, 1]
  expect_identical(one$par_names, paste0("class1:", rownames(beta)))
  expect_equal(one$loglik(b), sum(dbinom(panels$y, 1, plogis(drop(panels$x %*% b)), log = TRUE)),
               tolerance = 1e-12)
  expect_equal(unname(one$hessian(b)), unname(finite_difference(one$gradient, b)),
               tolerance = 1e-7)
})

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

# The model pieces behind the demo: a latent class panel logit built from
# the kernels.

source(system.file("models", "latent_class.R", package = "Quillfern", mustWork = TRUE),
       local = TRUE)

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

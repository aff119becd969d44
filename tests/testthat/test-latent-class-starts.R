# The starts of latent_class_logit(): the EM steps that screen random draws
# against the EM surrogate written out, and fits that reach the best
# optimum where draws climbed as they are often do not.

# Choice sets of 3 alternatives, `sets` per unit, with a price-like
# covariate x1, two binary ones and a normal one, and classes drawn with
# `shares` and class coefficients the columns of `beta`.
simulate_choice_classes <- function(units, sets, beta, shares) {
  class <- sample.int(ncol(beta), units, replace = TRUE, prob = shares)
  set <- rep(seq_len(units * sets), each = 3)
  x <- cbind(x1 = runif(length(set), 0, 4), x2 = rbinom(length(set), 1, 0.5),
             x3 = rbinom(length(set), 1, 0.5), x4 = rnorm(length(set)))
  data <- data.frame(unit = ceiling(set / sets), set = set, x)
  utility <- rowSums(x * t(beta)[class[data$unit], ]) - log(-log(runif(length(set))))
  data$chosen <- utility == ave(utility, set, FUN = max)
  data
}

# The model's setup and a run over its chunks, as latent_class_logit()
# prepares them.
starts_model <- function(formula, data, classes, ...) {
  ns <- asNamespace("Quillfern")
  call <- as.call(c(as.name("latent_class_logit"),
                    list(data = data, id = quote(unit), choice_set = quote(set)), list(...)))
  model_terms <- ns$formula_terms(formula, ~1, NULL, data, call)
  frame <- ns$model_frame(call, model_terms$frame, environment())
  prepared <- ns$prepare_units(frame, model_terms, classes, response = TRUE, fitting = FALSE)
  run <- function(fun, ...) lapply(prepared$chunks, ns$chunk_function(fun), ...)
  list(setup = prepared$setup, prepared = prepared, run = run,
       loglik = function(theta) ns$lcl_evaluator(run, prepared$setup)(theta)$value)
}

# Four classes, the last small: of 20 random draws climbed as they are, 9
# reached the best optimum, -705.921, and the others stopped between
# -719.05 and -719.50, most of them at the iteration limit.
set.seed(99)
four_classes <- simulate_choice_classes(
  100, 10, cbind(c(-0.2, 2, 2, 0), c(-1.5, 0, 1, 1), c(-0.5, -1, 0, 2), c(-3, 1, -1, 0)),
  c(0.4, 0.3, 0.2, 0.1))

test_that("the EM information is the Hessian of the complete-data log-likelihood", {
  ns <- asNamespace("Quillfern")
  model <- starts_model(chosen ~ x1 + x2 + x3 + x4, four_classes, 4)
  set.seed(1)
  theta <- rnorm(model$setup$n_par, sd = 0.5)
  # sum_ic w_ic (log share_ic + log L_ic) with the posteriors w at theta.
  surrogate <- function(at) {
    sum(vapply(model$prepared$chunks, function(chunk) {
      sum(vapply(chunk$blocks, function(block) {
        fixed <- ns$lcl_block_mixture(block, theta, 4)$mix$weights
        sum(fixed * ns$lcl_block_mixture(block, at, 4)$log_terms)
      }, 0))
    }, 0))
  }
  sums <- ns$add_in_order(model$run("lcl_chunk_hessian", theta = theta, classes = 4))
  expect_equal(finite_difference(surrogate, theta), sums$gradient, tolerance = 1e-7)
  second <- finite_difference(function(at) finite_difference(surrogate, at), theta, step = 1e-4)
  expect_equal(sums$complete, second, tolerance = 1e-5)
  expect_true(all(eigen(sums$complete, symmetric = TRUE)$values < 0))
})

test_that("EM steps never lower the log-likelihood", {
  ns <- asNamespace("Quillfern")
  model <- starts_model(chosen ~ x1 + x2 + x3 + x4, four_classes, 4)
  set.seed(2)
  for (draw in 1:3) {
    theta <- rnorm(model$setup$n_par)
    values <- model$loglik(theta)
    for (step in 1:12) {
      em <- ns$lcl_em_steps(theta, model$run, model$setup, 1)
      theta <- em$theta
      values <- c(values, em$at$value)
    }
    expect_true(all(diff(values) >= 0))
    expect_equal(values[13], model$loglik(theta))
    expect_gt(values[13] - values[1], 10)
  }
})

test_that("screened starts reach the best optimum where draws climbed as they are often do not", {
  fit <- function(seed, ...) {
    set.seed(seed)
    latent_class_logit(chosen ~ x1 + x2 + x3 + x4, four_classes, id = unit, choice_set = set,
                       classes = 4, trace = FALSE, ...)
  }
  # Two of the draws wander in a flat region where a class empties.
  expect_warning(former <- fit(1, starts = 4, control = list(screen = 1, em_steps = 0)),
                 "2 of 4 starts stopped at the iteration limit")
  expect_equal(former$loglik, -705.921, tolerance = 1e-3 / 705.921)
  expect_identical(sum(former$starts$loglik < former$loglik - 10), 2L)
  for (seed in 1:3) {
    screened <- fit(seed, starts = 1)
    expect_equal(screened$loglik, former$loglik, tolerance = 1e-9)
    expect_equal(screened$coefficients, former$coefficients, tolerance = 1e-5)
  }
})

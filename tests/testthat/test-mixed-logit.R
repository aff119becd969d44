# The mixed logit against independent truth: a direct evaluation of the
# simulated log-likelihood, finite differences, lme4's adaptive quadrature
# and simulation recovery.

# Choice data of `units` units with `sets` sets of `alts` alternatives,
# chosen with unit coefficients of x1 and x2 normal about 1 and -1 (sd 1)
# and of x3 fixed at 0.5.
mixed_choice_data <- function(units = 30, sets = 4, alts = 3, seed = 1) {
  set.seed(seed)
  d <- expand.grid(alt = seq_len(alts), set = seq_len(sets), unit = seq_len(units))
  d$x1 <- rnorm(nrow(d))
  d$x2 <- rnorm(nrow(d))
  d$x3 <- runif(nrow(d))
  d$f <- factor(sample(c("a", "b", "c"), nrow(d), TRUE))
  utility <- rep(rnorm(units, 1), each = sets * alts) * d$x1 +
    rep(rnorm(units, -1), each = sets * alts) * d$x2 + 0.5 * d$x3 - log(-log(runif(nrow(d))))
  d$choice <- as.numeric(utility == ave(utility, d$unit, d$set, FUN = max))
  d$w <- rep(sample(1:3, units, TRUE), each = sets * alts)
  d$o <- rnorm(nrow(d), sd = 0.1)
  d
}

# Binary panel with a random intercept and slope.
mixed_binary_data <- function(units = 40, rows = 6, seed = 2) {
  set.seed(seed)
  d <- data.frame(unit = rep(seq_len(units), each = rows), x = rnorm(units * rows),
                  z = rnorm(units * rows))
  d$y <- rbinom(nrow(d), 1, plogis(rep(rnorm(units), each = rows) + d$x))
  d$s <- rbinom(nrow(d), 4, 0.4)
  d$f <- 4 - d$s
  d
}

test_that("the simulated log-likelihood equals a direct evaluation over units and draws", {
  d <- mixed_choice_data()
  draws <- array(rnorm(30 * 5 * 2), c(30, 5, 2))
  objective <- Quillfern:::mixed_logit_objective(
    choice ~ x1 + x2 + x3, d, id = unit, choice_set = set, random = c(x2 = "ln", x1 = "n"),
    correlated = TRUE, draws = draws, weights = w, offset = o)
  expect_equal(objective$names, c("mean:x1", "mean:x2", "x3", "chol:x1:x1", "chol:x2:x1",
                                  "chol:x2:x2"))
  theta <- c(0.4, -0.3, 0.8, 0.6, -0.3, 0.5)
  factor <- matrix(c(theta[4], theta[5], 0, theta[6]), 2)
  direct <- 0
  for (u in 1:30) {
    rows <- d[d$unit == u, ]
    a <- vapply(1:5, function(r) {
      z <- theta[1:2] + factor %*% draws[u, r, ]
      beta <- c(z[1], exp(z[2]), theta[3])
      v <- as.matrix(rows[, c("x1", "x2", "x3")]) %*% beta + rows$o
      sum(tapply(seq_len(nrow(rows)), rows$set, function(i) {
        v[i][rows$choice[i] == 1] - log(sum(exp(v[i])))
      }))
    }, 0)
    direct <- direct + rows$w[1] * log(mean(exp(a)))
  }
  expect_equal(objective$value(theta), direct, tolerance = 1e-12)

  b <- mixed_binary_data()
  draws <- matrix(rnorm(6), 6, 1)
  objective <- Quillfern:::mixed_logit_objective(y ~ x + z, b, id = unit, draws = draws,
                                                 random = c("(Intercept)" = "normal"))
  theta <- c(0.2, 0.9, -0.3, 1.1)
  direct <- sum(vapply(split(b, b$unit), function(rows) {
    log(mean(vapply(draws[, 1], function(e) {
      p <- plogis(theta[1] + theta[4] * e + theta[2] * rows$x + theta[3] * rows$z)
      prod(ifelse(rows$y == 1, p, 1 - p))
    }, 0)))
  }, 0))
  expect_equal(objective$value(theta), direct, tolerance = 1e-12)
})

test_that("gradient and Hessian agree with finite differences for every distribution and outcome", {
  d <- mixed_choice_data()
  b <- mixed_binary_data()
  cases <- list(
    list(data = d, formula = choice ~ x1 + x2 + x3 + f, choice = TRUE,
         random = c(x1 = "n", x2 = "ln", fb = "cn", x3 = "t", fc = "u"), correlated = FALSE),
    list(data = d, formula = choice ~ x1 + x2 + x3, choice = TRUE,
         random = c(x1 = "n", x2 = "ln", x3 = "cn"), correlated = TRUE),
    list(data = b, formula = y ~ x + z, choice = FALSE,
         random = c("(Intercept)" = "n", x = "ln"), correlated = TRUE),
    list(data = b, formula = cbind(s, f) ~ x + z, choice = FALSE,
         random = c(x = "t", z = "n"), correlated = FALSE))
  for (case in cases) {
    set.seed(3)
    objective <- if (case$choice) {
      Quillfern:::mixed_logit_objective(case$formula, case$data, id = unit, choice_set = set,
                                        random = case$random, correlated = case$correlated,
                                        draws = 6, weights = w, offset = o)
    } else {
      Quillfern:::mixed_logit_objective(case$formula, case$data, id = unit,
                                        random = case$random, correlated = case$correlated,
                                        draws = 6)
    }
    theta <- structure(round(rnorm(length(objective$names), 0.2, 0.4), 2),
                       names = objective$names)
    gradient <- objective$gradient(theta)
    hessian <- objective$hessian(theta)
    expect_equal(gradient, finite_difference(objective$value, theta), tolerance = 1e-7,
                 label = deparse1(case$formula))
    expect_equal(hessian, finite_difference(objective$gradient, theta), tolerance = 1e-6,
                 label = deparse1(case$formula))
    expect_identical(hessian, t(hessian))
  }
})

test_that("dfidx data give the ids and choice sets", {
  skip_if_not_installed("dfidx")
  d <- mixed_choice_data()
  d$situation <- (d$unit - 1) * 4 + d$set
  indexed <- dfidx::dfidx(d, idx = list(c("situation", "unit"), "alt"))
  draws <- array(rnorm(30 * 4), c(30, 4, 1))
  from_index <- Quillfern:::mixed_logit_objective(choice ~ x1 + x2, indexed,
                                                  random = c(x1 = "n"), draws = draws)
  given <- Quillfern:::mixed_logit_objective(choice ~ x1 + x2, d, id = unit,
                                             choice_set = situation, random = c(x1 = "n"),
                                             draws = draws)
  expect_identical(from_index$value(c(1, -1, 0.5)), given$value(c(1, -1, 0.5)))
})

test_that("bad arguments get errors that name them", {
  d <- mixed_choice_data()
  fit <- function(...) mixed_logit(choice ~ x1 + x2, d, id = unit, choice_set = set, draws = 5,
                                   ...)
  expect_error(fit(random = c(x1 = "gamma")), "\"random\": unknown distribution \"gamma\"")
  expect_error(fit(random = c(x9 = "n")), "\"random\": x9 is not a coefficient of the model")
  expect_error(fit(random = "n"), "\"random\" must be a character vector naming")
  expect_error(fit(random = c(x1 = "n"), correlated = TRUE),
               "\"correlated\" needs at least two random coefficients")
  expect_error(fit(random = c(x1 = "n", x2 = "u"), correlated = TRUE),
               "\"correlated\": triangular and uniform")
  expect_error(fit(), "\"random\" is missing")
  expect_error(fit(random = c(x1 = "n"), control = list(sd_start = -1)),
               "\"sd_start\" must be a positive number")
  expect_error(fit(random = c(x1 = "n"), control = list(steps = 3)),
               "\"control\" has unknown elements: steps")
  expect_error(fit(random = c(x1 = "n"), control = list(climb_draws = 0)),
               "\"climb_draws\" must be a whole number from 1")
})

test_that("climbing on fewer draws reaches the optimum on all draws", {
  d <- mixed_choice_data(units = 80, sets = 6)
  fit <- function(climb_draws) {
    set.seed(3)
    mixed_logit(choice ~ x1 + x2 + x3, d, id = unit, choice_set = set,
                random = c(x1 = "ln", x2 = "n"), draws = 150, trace = FALSE,
                control = list(climb_draws = climb_draws))
  }
  all_draws <- fit(150)
  few_draws <- fit(15)
  expect_true(few_draws$convergence$converged)
  expect_lt(few_draws$convergence$gradient, 1e-4)
  expect_equal(logLik(few_draws), logLik(all_draws), tolerance = 1e-9)
  expect_equal(coef(few_draws), coef(all_draws), tolerance = 1e-5)
  expect_equal(vcov(few_draws), vcov(all_draws), tolerance = 1e-4)
})

test_that("a Hessian made negative definite keeps the eigenvectors", {
  vectors <- qr.Q(qr(matrix(c(2, 1, 0, 1, 3, 1, 0, 1, 4), 3)))
  made <- negative_definite(vectors %*% diag(c(-4, 2, -1e-12)) %*% t(vectors))
  expect_equal(made, vectors %*% diag(c(-4, -2, -4e-6)) %*% t(vectors), tolerance = 1e-12)
  concave <- -crossprod(matrix(c(2, 1, 0, 1, 3, 1, 0, 1, 4), 3))
  expect_equal(negative_definite(concave), concave, tolerance = 1e-12)
})

test_that("a fit on a cluster of two workers is identical to the serial fit", {
  skip_on_cran()
  d <- mixed_choice_data(units = 60)
  old <- options(Quillfern.chunk_bytes = 2e5, Quillfern.block_bytes = 5e4)
  on.exit(options(old))
  fit <- function(cluster) {
    set.seed(4)
    mixed_logit(choice ~ x1 + x2 + x3, d, id = unit, choice_set = set,
                random = c(x1 = "n", x2 = "n"), draws = 50, starts = 2, cluster = cluster,
                control = list(climb_draws = 20), trace = FALSE)
  }
  serial <- fit(NULL)
  cluster <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cluster), add = TRUE)
  parallel_fit <- fit(cluster)
  expect_gt(serial$evaluation$chunks, 1)
  expect_identical(parallel_fit$evaluation$workers, 2L)
  for (element in c("coefficients", "covariance", "robust_covariance", "loglik",
                    "conditional", "starts")) {
    expect_identical(parallel_fit[[element]], serial[[element]], label = element)
  }
})

test_that("a random-intercept logit agrees with adaptive quadrature (lme4)", {
  skip_if_not_installed("lme4")
  set.seed(5)
  units <- 150
  d <- data.frame(unit = rep(seq_len(units), each = 8), x = rnorm(units * 8))
  d$y <- rbinom(nrow(d), 1, plogis(-0.3 + rep(rnorm(units, sd = 1.2), each = 8) + 0.8 * d$x))
  fit <- mixed_logit(y ~ x, d, id = unit, random = c("(Intercept)" = "normal"), draws = 2000,
                     trace = FALSE)
  quadrature <- lme4::glmer(y ~ x + (1 | unit), d, family = stats::binomial, nAGQ = 25)
  reference <- c(lme4::fixef(quadrature), sqrt(unlist(lme4::VarCorr(quadrature))))
  se <- sqrt(diag(vcov(fit)))
  # Simulation error at 2,000 draws is a small fraction of a standard error.
  expect_lt(max(abs(coef(fit)[c("mean:(Intercept)", "x", "sd:(Intercept)")] - reference) /
                  se[c("mean:(Intercept)", "x", "sd:(Intercept)")]), 0.1)
  expect_equal(c(logLik(fit)), c(logLik(quadrature)), tolerance = 1e-3)
  expect_equal(sqrt(diag(vcov(fit)))[1:2], sqrt(diag(as.matrix(vcov(quadrature)))),
               tolerance = 0.05, ignore_attr = TRUE)
})

test_that("conditional coefficients and fitted probabilities equal a direct computation", {
  d <- mixed_choice_data(units = 40)
  draws <- array(rnorm(40 * 30 * 2), c(40, 30, 2))
  fit <- mixed_logit(choice ~ x1 + x2 + x3, d, id = unit, choice_set = set,
                     random = c(x1 = "ln", x2 = "n"), draws = draws, trace = FALSE)
  theta <- coef(fit)
  conditional <- matrix(0, 40, 3)
  fitted <- numeric(nrow(d))
  for (u in 1:40) {
    rows <- which(d$unit == u)
    beta <- t(vapply(1:30, function(r) {
      c(exp(theta[["mean:x1"]] + theta[["sd:x1"]] * draws[u, r, 1]),
        theta[["mean:x2"]] + theta[["sd:x2"]] * draws[u, r, 2], theta[["x3"]])
    }, numeric(3)))
    v <- as.matrix(d[rows, c("x1", "x2", "x3")]) %*% t(beta)
    p <- exp(v) / apply(exp(v), 2, function(e) ave(e, d$set[rows], FUN = sum))
    likelihood <- apply(p^d$choice[rows], 2, prod)
    conditional[u, ] <- colSums(beta * likelihood) / sum(likelihood)
    fitted[rows] <- rowMeans(p)
  }
  expect_equal(unname(predict(fit, type = "coefficients")), conditional, tolerance = 1e-10)
  expect_equal(unname(fitted(fit)), fitted, tolerance = 1e-10)
  expect_equal(unname(residuals(fit)), d$choice - fitted, tolerance = 1e-10)
  expect_equal(df.residual(fit), 160 - 5)
  expect_identical(coef(update(fit, model = FALSE)), coef(fit))
  # New units get new draws: the probabilities are those of the fit up to
  # simulation error, and sum to 1 within each set.
  set.seed(6)
  predicted <- predict(fit, newdata = d)
  expect_equal(as.vector(tapply(predicted, paste(d$unit, d$set), sum)), rep(1, 160),
               tolerance = 1e-12)
  expect_lt(mean(abs(predicted - fitted)), 0.03)
})

test_that("simulated means, sds and a correlation are recovered", {
  set.seed(7)
  units <- 500
  sets <- 8
  d <- expand.grid(alt = 1:3, set = seq_len(sets), unit = seq_len(units))
  d$x1 <- rnorm(nrow(d))
  d$x2 <- rnorm(nrow(d))
  d$x3 <- rnorm(nrow(d))
  z <- cbind(rnorm(units), rnorm(units))
  beta1 <- 1 + 0.8 * z[, 1]
  beta2 <- -1 + 0.6 * (0.5 * z[, 1] + sqrt(0.75) * z[, 2])
  utility <- rep(beta1, each = 3 * sets) * d$x1 + rep(beta2, each = 3 * sets) * d$x2 +
    0.5 * d$x3 - log(-log(runif(nrow(d))))
  d$choice <- as.numeric(utility == ave(utility, d$unit, d$set, FUN = max))
  fit <- mixed_logit(choice ~ x1 + x2 + x3, d, id = unit, choice_set = set,
                     random = c(x1 = "n", x2 = "n"), correlated = TRUE, draws = 200,
                     trace = FALSE)
  table <- summary(fit)$distribution
  estimate <- c(table$estimate[table$statistic %in% c("mean", "sd")], coef(fit)[["x3"]],
                summary(fit)$correlation[2, 1])
  truth <- c(1, 0.8, -1, 0.6, 0.5, 0.5)
  se <- c(table$std.error[table$statistic %in% c("mean", "sd")],
          sqrt(vcov(fit)["x3", "x3"]), 0.15)
  expect_true(all(abs(estimate - truth) < 3 * se), label = paste(round(estimate, 3), collapse = " "))
  expect_equal(fit$convergence$converged, TRUE)
})

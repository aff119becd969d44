# latent_class_logit(): the likelihood and its derivatives against direct
# evaluation and finite differences, fits against glm, clogit and flexmix
# and against simulated truth, clusters, bad data and the methods.

# Panels of `periods` rows in shuffled row order: covariates x1, x2, a
# unit-level z, and a class per unit drawn with log-odds 0.4 z - 0.3 (class
# 2 against class 1) for two classes, or from `shares`.
simulate_panels <- function(units, periods, beta, shares = NULL) {
  classes <- ncol(beta)
  z <- rnorm(units)
  class <- if (is.null(shares)) 1 + (runif(units) < plogis(-0.3 + 0.4 * z)) else
    sample.int(classes, units, replace = TRUE, prob = shares)
  data <- data.frame(unit = rep(seq_len(units), each = periods),
                     x1 = rnorm(units * periods), x2 = rnorm(units * periods),
                     z = rep(z, each = periods))
  eta <- rowSums(cbind(1, data$x1, data$x2) * t(beta)[rep(class, each = periods), ])
  data$y <- as.numeric(runif(nrow(data)) < plogis(eta))
  data[sample(nrow(data)), ]
}

# Choice sets of 2 to 4 alternatives, `sets` per unit, in long format with
# the alternatives of a set not next to each other.
simulate_choices <- function(units, sets, beta, shares) {
  class <- sample.int(ncol(beta), units, replace = TRUE, prob = shares)
  size <- sample(2:4, units * sets, replace = TRUE)
  set <- rep(seq_len(units * sets), size)
  data <- data.frame(unit = ceiling(set / sets), set = set,
                     price = rnorm(length(set)), quality = rnorm(length(set)))
  utility <- rowSums(cbind(data$price, data$quality) * t(beta)[class[data$unit], ]) +
    -log(-log(runif(length(set))))
  best <- ave(utility, set, FUN = max)
  data$chosen <- utility == best
  data[sample(nrow(data)), ]
}

# The model's internal functions on `data` (id column `unit`, choice sets
# in `set`, and the further arguments of latent_class_logit() in `...`,
# such as weights = quote(w)): log-likelihood, gradient, Hessian and
# posterior at theta, in the covariates' own units.
internal_model <- function(formula, data, classes, membership = ~1, choice = FALSE,
                           common = NULL, ...) {
  ns <- asNamespace("Quillfern")
  call <- as.call(c(as.name("latent_class_logit"), list(data = data, id = quote(unit)),
                    if (choice) list(choice_set = quote(set)), list(...)))
  model_terms <- ns$formula_terms(formula, membership, common, data, call)
  frame <- ns$model_frame(call, model_terms$frame, environment())
  prepared <- ns$prepare_units(frame, model_terms, classes, response = TRUE, fitting = FALSE)
  setup <- prepared$setup
  run <- function(fun, theta) {
    ns$add_in_order(lapply(prepared$chunks, fun, theta = theta, classes = setup$classes))
  }
  list(setup = setup, prepared = prepared,
       loglik = function(theta) run(ns$lcl_chunk_gradient, theta)[1],
       gradient = function(theta) run(ns$lcl_chunk_gradient, theta)[-1],
       hessian = function(theta) run(ns$lcl_chunk_hessian, theta)$hessian,
       posterior = function(theta) {
         do.call(rbind, lapply(prepared$chunks, function(chunk) {
           ns$lcl_chunk_posterior(chunk, theta, setup$classes)$posterior
         }))
       },
       relabel = function(theta, order) ns$lcl_relabel(theta, order, setup))
}

set.seed(20240501)
beta3 <- cbind(c(-0.8, 1.0, -0.5), c(0.3, -0.6, 0.9), c(1.2, 0.4, 0.2))
panels <- simulate_panels(150, 5, beta3, shares = c(0.5, 0.3, 0.2))
choices <- simulate_choices(120, 4, cbind(c(-1, 0.5), c(-0.2, 1.5)), c(0.6, 0.4))
# The same with unit weights w and row offsets o.
weighted_panels <- transform(panels, w = 0.5 + unit %% 3, o = 0.3 * sin(seq_along(unit)))
weighted_choices <- transform(choices, w = 0.5 + unit %% 3, o = 0.2 * cos(seq_along(unit)))

# Direct evaluation, unit by unit, of log sum_c share_ic prod_t f(y_it | c)
# with shares from ~ z.
direct_terms <- function(theta, data) {
  b <- matrix(theta[1:9], 3)
  gamma <- cbind(0, matrix(theta[10:13], 2))
  unit_z <- tapply(data$z, data$unit, `[`, 1)
  share <- exp(cbind(1, unit_z) %*% gamma)
  share <- share / rowSums(share)
  likelihood <- sapply(1:3, function(c) {
    p <- plogis(drop(cbind(1, data$x1, data$x2) %*% b[, c]))
    tapply(ifelse(data$y == 1, p, 1 - p), data$unit, prod)
  })
  share * likelihood
}

test_that("the log-likelihood and posteriors match a direct evaluation, in chunks and blocks or not", {
  theta <- c(as.vector(beta3), -0.4, -0.9, 0.3, 0.2) + rnorm(13, sd = 0.2)
  # Chunks (or blocks in one chunk) of about 10 units, so that they end unevenly.
  small <- withr::with_options(list(Quillfern.chunk_bytes = 9 * 4e3),
                               internal_model(y ~ x1 + x2, panels, 3, ~ z))
  blocked <- withr::with_options(list(Quillfern.block_bytes = 9 * 4e3),
                                 internal_model(y ~ x1 + x2, panels, 3, ~ z))
  whole <- internal_model(y ~ x1 + x2, panels, 3, ~ z)
  expect_gt(length(small$prepared$chunks), 10)
  expect_length(whole$prepared$chunks, 1)
  expect_length(whole$prepared$chunks[[1]]$blocks, 1)
  expect_length(blocked$prepared$chunks, 1)
  expect_gt(length(blocked$prepared$chunks[[1]]$blocks), 10)
  joint <- direct_terms(theta, panels)
  # Units come in order of first appearance in the data.
  joint <- joint[as.character(small$prepared$unit_ids), ]
  expect_equal(small$loglik(theta), sum(log(rowSums(joint))), tolerance = 1e-12)
  expect_equal(small$posterior(theta), joint / rowSums(joint), tolerance = 1e-12,
               ignore_attr = TRUE)
  expect_equal(whole$loglik(theta), small$loglik(theta), tolerance = 1e-13)
  expect_equal(whole$hessian(theta), small$hessian(theta), tolerance = 1e-13)
  expect_equal(blocked$loglik(theta), small$loglik(theta), tolerance = 1e-13)
  expect_equal(blocked$gradient(theta), whole$gradient(theta), tolerance = 1e-13)
  expect_equal(blocked$hessian(theta), whole$hessian(theta), tolerance = 1e-13)
  expect_equal(blocked$posterior(theta), small$posterior(theta), tolerance = 1e-13)
})

test_that("the choice log-likelihood is a mixture of conditional logits per set", {
  model <- internal_model(chosen ~ price + quality, choices, 2, choice = TRUE)
  theta <- c(-0.8, 0.4, -0.1, 1.2, 0.3)
  probability <- sapply(1:2, function(c) {
    utility <- exp(drop(cbind(choices$price, choices$quality) %*% theta[2 * c - 1:0]))
    utility / ave(utility, choices$set, FUN = sum)
  })
  by_unit <- sapply(1:2, function(c) {
    tapply(ifelse(choices$chosen, probability[, c], 1), choices$unit, prod)
  })
  expect_equal(model$loglik(theta),
               sum(log(by_unit %*% (exp(c(0, theta[5])) / sum(exp(c(0, theta[5])))))),
               tolerance = 1e-12)
})

test_that("the analytic gradient and Hessian agree with finite differences", {
  cases <- list(
    binary = list(model = internal_model(y ~ x1 + x2, panels, 3, ~ z),
                  theta = c(as.vector(beta3), -0.4, 0.1, -0.9, 0.3)),
    choice = list(model = internal_model(chosen ~ price + quality, choices, 2, ~ 1,
                                         choice = TRUE),
                  theta = c(-0.8, 0.4, -0.1, 1.2, 0.3)),
    weighted = list(model = internal_model(y ~ x1, weighted_panels, 3, ~ z, common = ~ x2,
                                           weights = quote(w), offset = quote(o)),
                    theta = c(as.vector(beta3[1:2, ]), 0.2, -0.4, 0.1, -0.9, 0.3)),
    weighted_choice = list(model = internal_model(chosen ~ price, weighted_choices, 2,
                                                  choice = TRUE, common = ~ quality,
                                                  weights = quote(w), offset = quote(o)),
                           theta = c(-0.8, -0.1, 0.9, 0.3)))
  for (case in names(cases)) {
    model <- cases[[case]]$model
    theta <- cases[[case]]$theta
    # Central differences with steps of 1e-5 are good to about 1e-8 here.
    expect_equal(model$gradient(theta), finite_difference(model$loglik, theta),
                 tolerance = 1e-7, label = case)
    hessian <- model$hessian(theta)
    expect_equal(hessian, finite_difference(model$gradient, theta), tolerance = 1e-7,
                 ignore_attr = TRUE, label = case)
    expect_equal(hessian, t(hessian), tolerance = 1e-14, label = case)
  }
})

test_that("the Hessian is mixture_hessian() of each class's log term, written out per unit", {
  # As they are, and with unit weights, an offset and x2 common to all
  # classes. The parameters are each class's own coefficients (of the
  # columns `own` of x), the common ones (columns `common`) and the
  # membership log-odds of classes 2 and 3.
  cases <- list(
    plain = list(model = internal_model(y ~ x1 + x2, panels, 3, ~ z),
                 theta = c(as.vector(beta3), -0.4, 0.1, -0.9, 0.3), own = 1:3,
                 common = integer(0), weight = rep(1, nrow(panels)), offset = numeric(nrow(panels))),
    weighted = list(model = internal_model(y ~ x1, weighted_panels, 3, ~ z, common = ~ x2,
                                           weights = quote(w), offset = quote(o)),
                    theta = c(as.vector(beta3[1:2, ]), 0.2, -0.4, 0.1, -0.9, 0.3), own = 1:2,
                    common = 3, weight = weighted_panels$w, offset = weighted_panels$o))
  x <- cbind(1, panels$x1, panels$x2)
  for (name in names(cases)) {
    case <- cases[[name]]
    model <- case$model
    theta <- case$theta
    n_own <- length(case$own)
    n_class <- 3 * n_own + length(case$common)
    n_par <- n_class + 4
    membership <- n_class + 1:4
    units <- as.character(model$prepared$unit_ids)
    b <- matrix(0, 3, 3)
    b[case$own, ] <- theta[seq_len(3 * n_own)]
    b[case$common, ] <- theta[3 * n_own + seq_along(case$common)]
    gamma <- cbind(0, matrix(theta[membership], 2))
    unit_z <- cbind(1, tapply(panels$z, panels$unit, `[`, 1)[units])
    share <- exp(unit_z %*% gamma)
    share <- share / rowSums(share)
    total <- list(value = 0, gradient = 0, hessian = 0)
    # Unit by unit and class by class: the log term's value, gradient and
    # Hessian; then the unit's mixture_hessian(), times its weight.
    for (i in seq_along(units)) {
      rows <- panels$unit == units[i]
      y <- panels$y[rows]
      log_terms <- matrix(0, 1, 3)
      gradients <- matrix(0, 3, n_par)
      hessians <- matrix(0, 3, n_par^2)
      for (c in 1:3) {
        p <- plogis(drop(x[rows, , drop = FALSE] %*% b[, c]) + case$offset[rows])
        columns <- c(case$own, case$common)
        places <- c(n_own * (c - 1) + seq_len(n_own), 3 * n_own + seq_along(case$common))
        gradient <- numeric(n_par)
        hessian <- matrix(0, n_par, n_par)
        gradient[places] <- colSums((y - p) * x[rows, columns, drop = FALSE])
        hessian[places, places] <- -crossprod(x[rows, columns, drop = FALSE] * sqrt(p * (1 - p)))
        gradient[membership] <- kronecker((c == 2:3) - share[i, 2:3], unit_z[i, ])
        hessian[membership, membership] <-
          -kronecker(diag(share[i, 2:3]) - tcrossprod(share[i, 2:3]), tcrossprod(unit_z[i, ]))
        log_terms[1, c] <- sum(dbinom(y, 1, p, log = TRUE)) + log(share[i, c])
        gradients[c, ] <- gradient
        hessians[c, ] <- hessian
      }
      unit <- mixture_hessian(log_terms, gradients, hessians)
      weight <- case$weight[rows][1]
      total <- Map(function(sum, term) sum + weight * term, total, unit)
    }
    expect_equal(model$loglik(theta), total$value, tolerance = 1e-13, label = name)
    expect_equal(model$gradient(theta), total$gradient, tolerance = 1e-12,
                 ignore_attr = TRUE, label = name)
    expect_equal(model$hessian(theta), total$hessian, tolerance = 1e-12, ignore_attr = TRUE,
                 label = name)
  }
})

test_that("relabelling the classes leaves the model unchanged", {
  model <- internal_model(y ~ x1 + x2, panels, 3, ~ z)
  theta <- c(as.vector(beta3), -0.4, 0.1, -0.9, 0.3)
  order <- c(3, 1, 2)
  relabelled <- model$relabel(theta, order)
  expect_equal(model$loglik(relabelled), model$loglik(theta), tolerance = 1e-12)
  expect_equal(model$posterior(relabelled), model$posterior(theta)[, order])
  expect_equal(matrix(relabelled[1:9], 3), beta3[, order])
  expect_equal(unname(model$relabel(relabelled, order(order))), theta)
})

test_that("one class is glm's logit and clogit's conditional logit", {
  with_missing <- panels
  with_missing$x1[c(4, 40)] <- NA
  fit <- latent_class_logit(y ~ x1 + x2, with_missing, id = unit, classes = 1, trace = FALSE)
  reference <- glm(y ~ x1 + x2, binomial, with_missing, control = glm.control(epsilon = 1e-14))
  expect_equal(unname(coef(fit)), unname(coef(reference)), tolerance = 1e-6)
  expect_equal(c(logLik(fit)), c(logLik(reference)), tolerance = 1e-6)
  expect_equal(unname(sqrt(diag(vcov(fit)))), unname(sqrt(diag(vcov(reference)))),
               tolerance = 1e-5)
  expect_identical(fit$n_dropped, 2L)
  expect_equal(unname(fitted(fit)), unname(fitted(reference)), tolerance = 1e-6)

  skip_if_not_installed("survival")
  # clogit calls coxph by name.
  withr::local_package("survival")
  fit <- latent_class_logit(chosen ~ price + quality, choices, id = unit, choice_set = set,
                            classes = 1, trace = FALSE)
  reference <- survival::clogit(chosen ~ price + quality + strata(set), choices)
  expect_equal(unname(coef(fit)), unname(coef(reference)), tolerance = 1e-6)
  expect_equal(c(logLik(fit)), c(logLik(reference)), tolerance = 1e-6)
})

test_that("a simulated two-class panel is recovered within 3 standard errors", {
  set.seed(11)
  beta <- cbind(c(-1, 1.5, 0), c(1, -1, 0.8))
  data <- simulate_panels(800, 8, beta)
  fit <- latent_class_logit(y ~ x1 + x2, data, id = unit, membership = ~ z, starts = 4,
                            trace = FALSE)
  truth <- c(as.vector(beta), -0.3, 0.4)
  se <- sqrt(diag(vcov(fit)))
  expect_true(all(abs(coef(fit) - truth) < 3 * se))
  expect_true(fit$convergence$converged)
  expect_lt(fit$convergence$gradient, 1e-4)
  robust <- sqrt(diag(vcov(fit, type = "robust")))
  expect_true(all(abs(robust / se - 1) < 0.25))
  # A membership covariate with a large mean and scale, such as an age, gives
  # the same fit in its own units.
  aged <- transform(data, z = 45 + 12 * z)
  aged_fit <- latent_class_logit(y ~ x1 + x2, aged, id = unit, membership = ~ z, starts = 4,
                                 trace = FALSE)
  expect_equal(c(logLik(aged_fit)), c(logLik(fit)), tolerance = 1e-10)
  expect_equal(coef(aged_fit)[["share2:z"]] * 12, coef(fit)[["share2:z"]], tolerance = 1e-5)
})

test_that("the maximum agrees with flexmix on the same binary model", {
  skip_if_not_installed("flexmix")
  set.seed(5)
  data <- simulate_panels(300, 6, cbind(c(-1, 1.5, 0), c(1, -1, 0.8)))
  data <- data[order(data$unit), ]
  fit <- latent_class_logit(y ~ x1 + x2, data, id = unit, starts = 3, trace = FALSE)
  init <- rep(predict(fit, type = "class")[as.character(unique(data$unit))],
              table(data$unit)[as.character(unique(data$unit))])
  reference <- flexmix::flexmix(cbind(y, 1 - y) ~ x1 + x2 | unit, data = data, k = 2,
                                cluster = init,
                                model = flexmix::FLXMRglm(family = "binomial"),
                                control = list(tolerance = 1e-12, iter.max = 5000))
  expect_equal(c(logLik(fit)), c(flexmix::logLik(reference)), tolerance = 1e-9)
  parameters <- flexmix::parameters(reference)
  matched <- order(-flexmix::prior(reference))
  expect_equal(unname(coef(fit)[1:6]), as.vector(parameters[, matched]), tolerance = 1e-4)
  expect_equal(unname(fit$shares), flexmix::prior(reference)[matched], tolerance = 1e-4)
})

test_that("one class with offsets or covariates in large units is glm's logit", {
  set.seed(8)
  data <- data.frame(unit = rep(1:200, each = 4), x = rnorm(800), exposure = runif(800, 1, 3))
  data$y <- rbinom(800, 1, plogis(-1 + 0.8 * data$x + log(data$exposure)))
  data <- transform(data, year = 2000 + 3 * x, income = 5e4 + 2e4 * x, huge = 1e8 + x)
  cases <- list(
    list(formula = y ~ x + offset(log(exposure))),
    list(formula = y ~ x, offset = quote(log(exposure))),
    # A calendar year (an intercept near -700), dollars, and a mean of 1e8
    # with sd 1, which glm also fits.
    list(formula = y ~ year),
    list(formula = y ~ income),
    list(formula = y ~ huge))
  for (case in cases) {
    label <- paste(deparse(case$formula), if (!is.null(case$offset)) "with offset =")
    expect_warning(fit <- do.call(latent_class_logit,
                                  c(case, list(data = data, id = quote(unit), classes = 1))),
                   NA)
    reference <- suppressWarnings(do.call(glm, c(case, list(
      family = binomial, data = data, control = glm.control(epsilon = 1e-14, maxit = 50)))))
    expect_equal(unname(coef(fit)), unname(coef(reference)), tolerance = 1e-6, label = label)
    expect_equal(unname(sqrt(diag(vcov(fit)))), unname(sqrt(diag(vcov(reference)))),
                 tolerance = 1e-6, label = label)
    expect_equal(c(logLik(fit)), c(logLik(reference)), tolerance = 1e-10, label = label)
    expect_equal(predict(fit, data[1:9, ], type = "response"),
                 predict(reference, data[1:9, ], type = "response"), tolerance = 1e-6,
                 label = label)
  }
})

test_that("standard errors follow the units of class and membership covariates", {
  set.seed(12)
  data <- simulate_panels(400, 6, cbind(c(-1, 1.5, 0), c(1, -1, 0.8)))
  set.seed(1)
  base <- latent_class_logit(y ~ x1 + x2, data, id = unit, membership = ~ z, starts = 3)
  scaled <- c("class1:x1", "class2:x1", "share2:z")
  for (factor in c(1e-6, 1e-3, 1e3, 1e6)) {
    rescaled <- transform(data, x1 = x1 * factor, z = z * factor)
    set.seed(1)
    expect_warning(fit <- latent_class_logit(y ~ x1 + x2, rescaled, id = unit,
                                             membership = ~ z, starts = 3), NA)
    by_factor <- ifelse(names(coef(fit)) %in% scaled, factor, 1)
    expect_equal(c(logLik(fit)), c(logLik(base)), tolerance = 1e-10, label = factor)
    expect_equal(coef(fit) * by_factor, coef(base), tolerance = 1e-6, label = factor)
    for (type in c("observed", "robust")) {
      expect_equal(sqrt(diag(vcov(fit, type = type))) * by_factor,
                   sqrt(diag(vcov(base, type = type))), tolerance = 1e-6,
                   label = paste(factor, type))
    }
  }
})

test_that("predictions for new data keep the fit's scale(), poly() and ns()", {
  set.seed(4)
  fit <- latent_class_logit(y ~ scale(x1) + poly(x2, 2), panels, id = unit,
                            membership = ~ splines::ns(z, 2), starts = 2)
  expect_equal(predict(fit, panels, type = "response"), fitted(fit), tolerance = 1e-12)
  expect_equal(predict(fit, panels), predict(fit), tolerance = 1e-12)
  # Taken on these units alone, the terms would have other centres and bases.
  some <- panels[panels$unit %in% c(3, 8, 21), ]
  expect_equal(predict(fit, some, type = "response"), fitted(fit)[rownames(some)],
               tolerance = 1e-12)
  posterior <- predict(fit, some)
  expect_equal(posterior, predict(fit)[rownames(posterior), ], tolerance = 1e-12)
})

test_that("integer weights give the fit of the replicated units", {
  set.seed(13)
  data <- simulate_panels(200, 5, cbind(c(-1, 1.5, 0), c(1, -1, 0.8)))
  copies <- sample(0:3, 200, replace = TRUE)
  data$w <- copies[data$unit]
  choice_data <- transform(choices, w = copies[unit])
  replicate_units <- function(data) {
    do.call(rbind, lapply(1:3, function(k) {
      transform(data[data$w >= k, ], unit = paste0(unit, "_", k))
    }))
  }
  cases <- list(
    binary = list(y ~ x1 + x2, data, membership = ~ z),
    choice = list(chosen ~ price + quality, choice_data, choice_set = quote(set)))
  for (case in names(cases)) {
    args <- cases[[case]]
    positive_units <- unique(args[[2]]$unit[args[[2]]$w > 0])
    set.seed(2)
    weighted <- do.call(latent_class_logit,
                        c(args, id = quote(unit), weights = quote(w), starts = 3))
    args[[2]] <- replicate_units(args[[2]])
    set.seed(2)
    reference <- do.call(latent_class_logit, c(args, id = quote(unit), starts = 3))
    expect_equal(coef(weighted), coef(reference), tolerance = 1e-6, label = case)
    expect_equal(c(logLik(weighted)), c(logLik(reference)), tolerance = 1e-10, label = case)
    expect_equal(vcov(weighted), vcov(reference), tolerance = 1e-5, label = case)
    expect_equal(weighted$shares, reference$shares, tolerance = 1e-6, label = case)
    expect_equal(summary(weighted)$entropy, summary(reference)$entropy, tolerance = 1e-6,
                 label = case)
    # nobs() counts the units of positive weight, as glm counts rows.
    expect_identical(nobs(weighted), length(positive_units), label = case)
    expect_identical(nobs(reference), sum(weighted$weights))
  }

  # The robust covariance is the sandwich with each unit's weighted score
  # (sandwich counts rows of weight 0, so they are left out here).
  skip_if_not_installed("sandwich")
  positive <- data[data$w > 0, ]
  one <- latent_class_logit(y ~ x1 + x2, positive, id = unit, weights = w, classes = 1)
  reference <- glm(y ~ x1 + x2, binomial, positive, weights = w,
                   control = glm.control(epsilon = 1e-14))
  expect_equal(unname(vcov(one, type = "robust")),
               unname(sandwich::vcovCL(reference, cluster = ~ unit, type = "HC0",
                                       cadjust = FALSE)), tolerance = 1e-6)
  expect_equal(df.residual(one), df.residual(reference))
})

test_that("common coefficients count once and reach flexmix's optimum with fixed effects", {
  set.seed(5)
  data <- simulate_panels(300, 6, cbind(c(-1, 1.5, 0.5), c(1, -1, 0.5)))
  fit <- latent_class_logit(y ~ x1, data, id = unit, common = ~ x2, starts = 3)
  expect_identical(names(coef(fit)), c("class1:(Intercept)", "class1:x1", "class2:(Intercept)",
                                       "class2:x1", "common:x2", "share2:(Intercept)"))
  expect_identical(attr(logLik(fit), "df"), 6L)
  expect_identical(rownames(summary(fit)$common), "common:x2")
  # One class with a common coefficient is the conditional logit with it
  # among the class covariates.
  one <- latent_class_logit(chosen ~ price, choices, id = unit, choice_set = set,
                            common = ~ quality, classes = 1)
  plain <- latent_class_logit(chosen ~ price + quality, choices, id = unit, choice_set = set,
                              classes = 1)
  expect_equal(unname(coef(one)), unname(coef(plain)), tolerance = 1e-10)
  expect_equal(c(logLik(one)), c(logLik(plain)), tolerance = 1e-12)

  skip_if_not_installed("flexmix")
  data <- data[order(data$unit), ]
  set.seed(1)
  reference <- flexmix::stepFlexmix(cbind(y, 1 - y) ~ x1 | unit, data = data, k = 2, nrep = 3,
                                    verbose = FALSE,
                                    model = flexmix::FLXMRglmfix(family = "binomial",
                                                                 fixed = ~ x2),
                                    control = list(tolerance = 1e-10, iter.max = 2000))
  expect_gte(c(logLik(fit)), c(flexmix::logLik(reference)) - 1e-6)
  parameters <- flexmix::parameters(reference)
  matched <- order(-flexmix::prior(reference))
  expect_equal(unname(coef(fit)[1:4]),
               as.vector(parameters[c("coef.(Intercept)", "coef.x1"), matched]),
               tolerance = 1e-3)
  expect_equal(coef(fit)[["common:x2"]], parameters["coef.x2", 1], tolerance = 1e-3)
})

test_that("starting values in the covariates' units are climbed from first", {
  set.seed(11)
  data <- transform(simulate_panels(300, 6, cbind(c(-1, 1.5, 0), c(1, -1, 0.8))),
                    x1 = 2000 + 10 * x1)
  set.seed(1)
  fit <- latent_class_logit(y ~ x1 + x2, data, id = unit, membership = ~ z, starts = 3)
  # Named in another order, or unnamed in coef()'s order: the search starts
  # at the optimum and stays there.
  for (start in list(rev(coef(fit)), unname(coef(fit)))) {
    again <- latent_class_logit(y ~ x1 + x2, data, id = unit, membership = ~ z, start = start)
    expect_identical(nrow(again$starts), 1L)
    expect_lte(again$starts$iterations, 2)
    expect_equal(coef(again), coef(fit), tolerance = 1e-7)
  }
  # Random starts follow it, drawn as they are without it.
  set.seed(1)
  more <- latent_class_logit(y ~ x1 + x2, data, id = unit, membership = ~ z, start = coef(fit),
                             starts = 3)
  expect_identical(more$starts$loglik[-1], fit$starts$loglik)
  one <- latent_class_logit(y ~ x1 + x2, data, id = unit, classes = 1)
  again <- latent_class_logit(y ~ x1 + x2, data, id = unit, classes = 1, start = coef(one))
  expect_identical(again$convergence$iterations, 0L)

  bad <- list(
    list(1:2, "\"start\" must have 3 values, one per coefficient, not 2"),
    list(c(a = 1, "class1:x1" = 1, "class1:x2" = 1),
         "\"start\" must name each coefficient once: not in the model: a; missing: class1:(Intercept)"),
    list(c(coef(one), "class1:x1" = 99),
         "\"start\" must name each coefficient once: given more than once: class1:x1"),
    list(c(coef(one)[1:2], 0.5),
         "\"start\" has values without names (value 3): name every value as coef() does, or none"),
    list(c(0, NA, 0), "\"start\" must be a vector of finite numbers, as coef() of a fit gives them"))
  for (case in bad) {
    expect_error(latent_class_logit(y ~ x1 + x2, data, id = unit, classes = 1, start = case[[1]]),
                 case[[2]], fixed = TRUE)
  }
})

test_that("a choice set that loses an alternative to a missing value is dropped whole", {
  gaps <- choices
  gaps$price[c(3, 50, 51)] <- NA
  lost <- gaps$set %in% gaps$set[is.na(gaps$price)]
  n_lost <- length(unique(gaps$set[lost]))
  set.seed(5)
  fit <- latent_class_logit(chosen ~ price + quality, gaps, id = unit, choice_set = set,
                            starts = 2, na.action = na.exclude)
  set.seed(5)
  reference <- latent_class_logit(chosen ~ price + quality, gaps[!lost, ], id = unit,
                                  choice_set = set, starts = 2)
  expect_equal(coef(fit), coef(reference), tolerance = 1e-10)
  expect_identical(c(fit$n_dropped, fit$n_sets_dropped), c(sum(lost), n_lost))
  expect_identical(is.na(fitted(fit)), lost, ignore_attr = TRUE)
  expect_output(print(fit), sprintf("(%d rows with missing values dropped, the whole of %d choice sets)",
                                    sum(lost), n_lost), fixed = TRUE)
  expect_identical(names(predict(fit, gaps, type = "response")), rownames(gaps)[!lost])
})

test_that("a missing id or choice set drops the set its row belongs to, told by its neighbours", {
  # Long data in set order, with the sets numbered 1, 2, ... within each unit.
  ordered <- choices[order(choices$set), ]
  ordered$task <- ave(ordered$set, ordered$unit, FUN = function(set) match(set, unique(set)))
  rownames(ordered) <- NULL
  one_class <- function(data) {
    latent_class_logit(chosen ~ price + quality, data, id = unit, choice_set = task,
                       classes = 1)
  }
  sizes <- table(ordered$set)
  # Sets of 3 or more alternatives that are not the first of their unit.
  inner <- as.numeric(names(sizes)[sizes >= 3])
  inner <- inner[ordered$task[match(inner, ordered$set)] > 1]
  middle <- function(set) which(ordered$set == set)[2]
  chosen_middle <- which(ordered$chosen & ordered$set %in% inner &
                           ordered$set == c(NA, ordered$set[-nrow(ordered)]) &
                           ordered$set == c(ordered$set[-1], NA))[1]
  first <- which(ordered$set == inner[2])[1]
  shuffle <- sample(nrow(ordered))
  unit_sets <- function(row) unique(ordered$set[ordered$unit == ordered$unit[row]])
  task_sets <- function(row) unique(ordered$set[ordered$task == ordered$task[row]])
  cases <- list(
    list(row = middle(inner[1]), blank = "task", lost = inner[1]),
    list(row = middle(inner[1]), blank = "unit", lost = inner[1]),
    list(row = chosen_middle, blank = "task", lost = ordered$set[chosen_middle]),
    list(row = middle(inner[1]), blank = c("unit", "task"), lost = inner[1]),
    # Between two sets of its unit, the row could belong to either.
    list(row = first, blank = "task", lost = inner[2] - 0:1),
    # A unit without ids is a group of sets of its own.
    list(row = which(ordered$unit == 7), blank = "unit", lost = unit_sets(which(ordered$unit == 7)[1])),
    # In rows in no order, every set that agrees with the row's label.
    list(row = middle(inner[1]), blank = "task", lost = unit_sets(middle(inner[1])), shuffled = TRUE),
    list(row = middle(inner[1]), blank = "unit", lost = task_sets(middle(inner[1])), shuffled = TRUE))
  for (case in cases) {
    gaps <- ordered
    gaps[case$row, case$blank] <- NA
    if (isTRUE(case$shuffled)) gaps <- gaps[shuffle, ]
    label <- sprintf("%s missing in row %d", toString(case$blank), case$row[1])
    fit <- one_class(gaps)
    by_hand <- one_class(ordered[!ordered$set %in% case$lost, ])
    expect_equal(c(logLik(fit)), c(logLik(by_hand)), tolerance = 1e-12, label = label)
    expect_identical(fit$n_sets_dropped, length(case$lost), label = label)
    expect_identical(fit$n_dropped, sum(ordered$set %in% case$lost), label = label)
  }
  neither <- ordered
  neither[middle(inner[1]), c("unit", "task")] <- NA
  expect_error(one_class(neither[shuffle, ]),
               sprintf("\"choice_set\": row %d has neither an id nor a choice set, and the sets are not runs of consecutive rows, so its set cannot be told: remove the row or give its labels",
                       match(middle(inner[1]), shuffle)), fixed = TRUE)
})

test_that("formula, model.frame, residuals and df.residual follow glm", {
  gaps <- panels
  gaps$x2[c(3, 30)] <- NA
  fit <- latent_class_logit(y ~ x1 + x2, gaps, id = unit, classes = 1, na.action = na.exclude)
  reference <- glm(y ~ x1 + x2, binomial, gaps, na.action = na.exclude,
                   control = glm.control(epsilon = 1e-14))
  expect_equal(formula(fit), y ~ x1 + x2, ignore_attr = TRUE)
  expect_equal(model.frame(fit)[c("y", "x1", "x2")], model.frame(reference), ignore_attr = TRUE)
  for (type in c("response", "pearson")) {
    expect_equal(residuals(fit, type = type), residuals(reference, type = type),
                 tolerance = 1e-6, label = type)
  }
  expect_identical(df.residual(fit), df.residual(reference))
  # Without the frame, model.frame() builds it again from the call.
  lean <- latent_class_logit(y ~ x1 + x2, gaps, id = unit, classes = 1, na.action = na.exclude,
                             model = FALSE)
  expect_null(lean$model)
  expect_equal(model.frame(lean), model.frame(fit))
  # y ~ . leaves out the columns of ids, choice sets, weights and common
  # covariates.
  dotted <- latent_class_logit(y ~ ., weighted_panels[c("unit", "y", "x1", "x2", "w")],
                               id = unit, weights = "w", common = ~ x2, classes = 1)
  expect_identical(names(coef(dotted)), c("class1:(Intercept)", "class1:x1", "common:x2"))
  dotted <- latent_class_logit(chosen ~ ., choices, id = "unit", choice_set = set, classes = 1)
  expect_identical(names(coef(dotted)), c("class1:price", "class1:quality"))
})

test_that("fits are quiet unless asked, and a count of one reads in the singular", {
  one_gap <- panels
  one_gap$x1[1] <- NA
  expect_silent(fit <- latent_class_logit(y ~ x1, one_gap, id = unit, classes = 1))
  expect_output(print(fit), "Observations: 150 units (nobs), 749 rows (1 row with missing values dropped); residual df 747 (rows less parameters)",
                fixed = TRUE)
  weighted <- latent_class_logit(y ~ x1, weighted_panels, id = unit, weights = w, classes = 1)
  expect_output(print(weighted), "750 rows; weighted, total weight 225; residual df 748",
                fixed = TRUE)
})

test_that("bad values, counts, settings and new data give errors that name them", {
  infinite <- panels
  infinite$x1[10] <- Inf
  fit <- latent_class_logit(y ~ x1, panels, id = unit, classes = 1)
  external <- latent_class_logit(y ~ x1, panels, id = panels$unit, classes = 1)
  first_unit <- panels$unit[1]
  cases <- list(
    list(quote(latent_class_logit(y ~ x1 + x2, infinite, unit)),
         sprintf("\"formula\": covariate x1 has infinite or NaN values, the first in row %s; remove or recode them",
                 rownames(panels)[10])),
    list(quote(latent_class_logit(y ~ 0 + k, transform(panels, k = 0), unit)),
         "\"formula\": covariates constant or collinear with others: k"),
    list(quote(latent_class_logit(chosen ~ k + j, transform(choices, k = 3, j = unit), unit,
                                  choice_set = set)),
         "\"formula\": covariates constant within every choice set or collinear with others: k, j"),
    list(quote(latent_class_logit(y ~ x1, panels, unit, common = ~ x1)),
         "\"common\": x1 is also in \"formula\": a covariate has a coefficient per class (formula) or one for all classes (common), not both"),
    list(quote(latent_class_logit(y ~ x1, panels, unit, common = ~ x2 + y)),
         "\"common\" holds the outcome (y): give covariates only"),
    list(quote(latent_class_logit(y ~ x1, transform(panels, x1 = x1 * 1e160), unit)),
         sprintf("\"formula\": covariate x1 is out of range, with values beyond 1e150 in absolute value, the first in row %s; rescale it",
                 rownames(panels)[1])),
    list(quote(confint(fit, "nope")),
         "\"parm\" must name coefficients of the fit (or give their positions), not nope"),
    list(quote(confint(fit, 3)),
         "\"parm\" must name coefficients of the fit (or give their positions), not 3"),
    list(quote(predict(fit, panels[c("unit", "x1")])),
         "\"newdata\" has no column y: posterior class probabilities (and classes) need the outcome in newdata; type = \"response\" does without it"),
    list(quote(latent_class_logit(y ~ x1, panels, unit, membership = ~ offset(z))),
         "\"membership\" cannot have offset() terms: give offsets in \"formula\" or \"offset\""),
    list(quote(latent_class_logit(y ~ x1, panels, unit, classes = 1e9)),
         "\"data\" has fewer units (150) than parameters (2999999999)"),
    list(quote(latent_class_logit(y ~ x1, panels, unit, weights = x1)),
         sprintf("\"weights\" vary within unit %s: give each unit one weight", first_unit)),
    list(quote(latent_class_logit(y ~ x1, weighted_panels, unit, weights = -w)),
         sprintf("\"weights\" must not be negative (unit %s)", first_unit)),
    list(quote(latent_class_logit(y ~ x1, weighted_panels, unit, weights = 0 * w)),
         "\"weights\" are all zero"),
    list(quote(latent_class_logit(y ~ x1, panels, unit, control = list(spread = NA))),
         "\"spread\" must be a positive number, not NA"),
    list(quote(latent_class_logit(y ~ x1, panels, unit, control = list(tolerance = "a"))),
         "\"tolerance\" must be a positive number, not \"a\""),
    list(quote(latent_class_logit(y ~ x1, panels, unit, control = list(newton_steps = 2.5))),
         "\"newton_steps\" must be a whole number from 0 to 2147483647, not 2.5"),
    list(quote(predict(fit, panels[0, ])), "\"newdata\" has no rows"),
    list(quote(predict(fit, transform(panels[1:3, ], x1 = NA), type = "response")),
         "\"newdata\" has no complete rows"),
    list(quote(predict(fit, panels[c("x1", "y")])),
         "\"newdata\" has no column unit: predict() reads the fit's id (unit) from newdata"),
    list(quote(predict(external, panels[1:5, ])),
         "\"newdata\" has no column panels: predict() reads the fit's id (panels$unit) from newdata"))
  expect_error_cases(cases)
  # The starts are bounded by the memory they would take, before it is taken.
  expect_error(latent_class_logit(y ~ x1, panels, unit, starts = 1e9),
               "^\"starts\" asks for 1,000,000,000 starts, which would take [0-9.]+ TiB of memory, more than the [0-9.]+ [KMGT]iB available$")
})

test_that("bad data and arguments give clear errors", {
  within_unit <- panels
  within_unit$z[within_unit$unit == 7][2] <- 99
  two_chosen <- choices
  two_chosen$chosen[two_chosen$set == 5] <- TRUE
  none_chosen <- choices
  none_chosen$chosen[none_chosen$set == 8] <- FALSE
  counts <- transform(panels, y = y + (x1 > 1))
  tiny <- panels[panels$unit <= 3, ]
  cases <- list(
    list(quote(latent_class_logit(y ~ x1, counts, unit)),
         "\"formula\": the outcome must be 0/1, logical or a factor with two levels"),
    list(quote(latent_class_logit(y ~ x1, transform(panels, k = 1), unit, membership = ~ k)),
         "\"membership\": covariates constant or collinear with others: k"),
    list(quote(latent_class_logit(y ~ x1, within_unit, unit, membership = ~ z)),
         "\"membership\": z varies within unit 7"),
    list(quote(latent_class_logit(chosen ~ price, two_chosen, unit, choice_set = set)),
         "\"choice_set\": 1 choice set with more than one chosen alternative, the first set 5 of unit 2"),
    list(quote(latent_class_logit(chosen ~ price, none_chosen, unit, choice_set = set)),
         "\"choice_set\": 1 choice set with no chosen alternative, the first set 8 of unit 2"),
    list(quote(latent_class_logit(y ~ x1 + x2, tiny, unit, classes = 3)),
         "\"data\" has fewer units (3) than parameters (11)"),
    list(quote(latent_class_logit(y ~ x1, transform(panels, y = 1), unit)),
         "\"formula\": the outcome does not vary"),
    list(quote(latent_class_logit(y ~ x1, panels)),
         "\"id\" is missing: give the column of unit ids"),
    list(quote(latent_class_logit(y ~ x1, panels, unit, classes = 1.5)),
         "\"classes\" must be a whole number from 1 to 2147483647, not 1.5"),
    list(quote(latent_class_logit(y ~ x1, panels, unit, membership = y ~ z)),
         "\"membership\" must be a one-sided formula such as ~ 1 or ~ age"),
    list(quote(latent_class_logit(y ~ x1, panels, unit, control = list(maxiter = 5))),
         "\"control\" has unknown elements: maxiter"),
    list(quote(latent_class_logit(y ~ x1, panels, unit, cluster = 1.5)),
         paste("\"cluster\" must be a PSOCK or FORK cluster from parallel::makeCluster(),",
               "a whole number of workers to start on this machine, or NULL")))
  expect_error_cases(cases)
})

test_that("unidentified and separated data warn and still return", {
  # One row per unit: two classes of a constant probability are not
  # identified, so the Hessian is singular.
  set.seed(2)
  single <- data.frame(unit = 1:200, y = rbinom(200, 1, 0.4), x = rnorm(200))
  warnings <- capture_warnings(
    fit <- latent_class_logit(y ~ 1, single, id = unit, starts = 2, trace = FALSE))
  expect_match(warnings, "standard errors are NA", all = FALSE)
  expect_true(all(is.na(vcov(fit))))
  expect_true(all(is.na(summary(fit)$classes[[1]][, "Std. Error"])))
  # x separates the outcomes completely: the slope runs off.
  separated <- data.frame(unit = rep(1:60, each = 2), x = rnorm(120))
  separated$y <- as.numeric(separated$x > 0)
  warnings <- capture_warnings(
    latent_class_logit(y ~ x, separated, id = unit, classes = 1, trace = FALSE))
  expect_match(warnings, "estimates run off in class 1", all = FALSE)
  # A rare level whose outcomes are all 1: its coefficient runs off, too
  # little on the standardised scale to be called so, and the warning of the
  # singular Hessian names it.
  set.seed(5)
  rare <- data.frame(unit = rep(1:150, each = 2), x = rnorm(300),
                     g = factor(rep(sample(c("a", "b", "c", "d"), 150, TRUE,
                                           prob = c(0.4, 0.4, 0.1, 0.1)), each = 2)))
  rare$y <- ifelse(rare$g == "c", 1, rbinom(300, 1, plogis(rare$x)))
  warnings <- capture_warnings(
    latent_class_logit(y ~ x + g, rare, id = unit, classes = 1, trace = FALSE))
  expect_match(warnings, "singular .* mostly along .*class1:gc.*: standard errors are NA",
               all = FALSE)
})

test_that("methods return named results of the documented shapes", {
  fit <- latent_class_logit(y ~ x1 + x2, panels, id = unit, membership = ~ z, starts = 2,
                            trace = FALSE)
  names <- c(paste0("class", rep(1:2, each = 3), ":", c("(Intercept)", "x1", "x2")),
             "share2:(Intercept)", "share2:z")
  expect_identical(names(coef(fit)), names)
  expect_identical(dimnames(vcov(fit, type = "robust")), list(names, names))
  expect_identical(rownames(confint(fit)), names)
  expect_identical(colnames(confint(fit, level = 0.9)), c("5 %", "95 %"))
  expect_identical(attributes(logLik(fit))[c("df", "nobs")], list(df = 8L, nobs = 150L))
  expect_equal(BIC(fit), -2 * c(logLik(fit)) + 8 * log(150))
  expect_gte(fit$shares[[1]], fit$shares[[2]])
  expect_equal(sum(fit$shares), 1)
  expect_identical(dim(predict(fit)), c(150L, 2L))
  expect_identical(rownames(predict(fit)), as.character(unique(panels$unit)))
  expect_identical(predict(fit, type = "class"), max.col(predict(fit), "first"),
                   ignore_attr = TRUE)
  # New data: the fit's own rows give its own predictions, in the new rows' order.
  some <- panels[panels$unit %in% c(5, 9), ]
  expect_equal(predict(fit, some, type = "response"), fitted(fit)[rownames(some)])
  posterior <- predict(fit, some)
  expect_setequal(rownames(posterior), c("5", "9"))
  expect_equal(posterior, predict(fit)[rownames(posterior), ])
  summary <- summary(fit, type = "robust")
  expect_identical(lengths(list(summary$classes, summary$shares[, 2])), c(2L, 2L))
  expect_identical(dimnames(summary$classes[[2]]),
                   list(c("(Intercept)", "x1", "x2"),
                        c("Estimate", "Std. Error", "z value", "Pr(>|z|)")))
  expect_output(print(summary), "Starts: 2, of which")
  expect_output(print(fit), "150 units (nobs), 750 rows", fixed = TRUE)
  expect_output(print(fit), "Best log-likelihood reached by [12] of 2 starts \\(within 0\\.001\\)")
  # Choice predictions are probabilities within each set.
  choice_fit <- latent_class_logit(chosen ~ price + quality, choices, id = unit,
                                   choice_set = set, starts = 2, trace = FALSE)
  expect_equal(as.vector(tapply(fitted(choice_fit), choices$set, sum)), rep(1, 480))
  # With na.exclude, fitted values keep the rows with missing values as NA.
  gaps <- panels
  gaps$x2[3] <- NA
  excluded <- latent_class_logit(y ~ x1 + x2, gaps, id = unit, classes = 1,
                                 na.action = na.exclude, trace = FALSE)
  expect_identical(is.na(fitted(excluded)), is.na(gaps$x2), ignore_attr = TRUE)
  messages <- capture_messages(latent_class_logit(y ~ x1, panels, id = unit, starts = 1,
                                                  trace = TRUE))
  expect_match(messages, "start 1 of 1", all = FALSE)
})

test_that("share standard errors are the delta method on the average shares", {
  set.seed(7)
  data <- simulate_panels(500, 8, beta3, shares = c(0.5, 0.3, 0.2))
  fit <- latent_class_logit(y ~ x1 + x2, data, id = unit, classes = 3, membership = ~ z,
                            starts = 3, trace = FALSE)
  unit_z <- tapply(data$z, data$unit, `[`, 1)
  # The shares averaged over units, from the membership coefficients alone.
  average_shares <- function(theta) {
    gamma <- cbind(0, matrix(theta[grep("^share", names(theta))], 2))
    share <- exp(cbind(1, unit_z) %*% gamma)
    colMeans(share / rowSums(share))
  }
  jacobian <- finite_difference(average_shares, coef(fit))
  for (type in c("observed", "robust")) {
    shares <- summary(fit, type = type)$shares
    expect_equal(shares[, "Share"], average_shares(coef(fit)), tolerance = 1e-12,
                 ignore_attr = TRUE)
    expect_equal(shares[, "Std. Error"],
                 sqrt(diag(jacobian %*% vcov(fit, type = type) %*% t(jacobian))),
                 tolerance = 1e-8, ignore_attr = TRUE, label = type)
  }
})

test_that("with one class the robust covariance is the sandwich clustered by unit", {
  skip_if_not_installed("sandwich")
  fit <- latent_class_logit(y ~ x1 + x2, panels, id = unit, classes = 1, trace = FALSE)
  reference <- glm(y ~ x1 + x2, binomial, panels, control = glm.control(epsilon = 1e-14))
  expect_equal(unname(vcov(fit, type = "robust")),
               unname(sandwich::vcovCL(reference, cluster = ~ unit, type = "HC0",
                                       cadjust = FALSE)),
               tolerance = 1e-6)

  skip_if_not_installed("survival")
  withr::local_package("survival")
  fit <- latent_class_logit(chosen ~ price + quality, choices, id = unit, choice_set = set,
                            classes = 1, trace = FALSE)
  # With one chosen alternative per set, Breslow's approximation is the exact
  # conditional likelihood, and clogit's robust variance the same sandwich.
  reference <- survival::clogit(chosen ~ price + quality + strata(set) + cluster(unit),
                                choices, method = "approximate")
  expect_equal(unname(vcov(fit, type = "robust")), unname(vcov(reference)), tolerance = 1e-5)
})

test_that("choice predictions for new data mix the classes' conditional logits", {
  fit <- latent_class_logit(chosen ~ price + quality, choices, id = unit, choice_set = set,
                            starts = 2, trace = FALSE)
  # The fit's own rows in another order, without the outcome, give its
  # fitted values; with the outcome, its posterior.
  shuffled <- choices[sample(nrow(choices)), ]
  expect_equal(predict(fit, shuffled[names(shuffled) != "chosen"], type = "response"),
               fitted(fit)[rownames(shuffled)])
  posterior <- predict(fit, shuffled)
  expect_equal(posterior, predict(fit)[rownames(posterior), ])
  # New units, with sets of one and of six alternatives beside those of the fit.
  new <- rbind(transform(choices[choices$unit <= 10, ], price = price + 1),
               data.frame(unit = 999, set = rep(c(-1, -2), c(1, 6)), price = rnorm(7),
                          quality = rnorm(7), chosen = NA))
  beta <- matrix(coef(fit)[1:4], 2)
  by_class <- sapply(1:2, function(c) {
    utility <- exp(drop(cbind(new$price, new$quality) %*% beta[, c]))
    utility / ave(utility, new$set, FUN = sum)
  })
  predicted <- predict(fit, new, type = "response")
  expect_equal(unname(predicted), drop(by_class %*% fit$shares), tolerance = 1e-12)
  expect_identical(names(predicted), rownames(new))
  expect_equal(as.vector(tapply(predicted, new$set, sum)), rep(1, length(unique(new$set))))
})

test_that("chunk plans balance the rows and do not depend on workers", {
  plan <- asNamespace("Quillfern")$chunk_plan
  rows <- rep(c(2, 10), c(300, 100))
  cases <- list(
    # Small data: the fewest chunks within the budget.
    list(bytes = 1e3, least = 100, budget = 1e6, count = 1),
    list(bytes = 2.5e3, least = 1e3, budget = 1e3, count = 3),
    # Data that fill 24 chunks of `least`: a multiple of 24.
    list(bytes = 2.4e4, least = 1e3, budget = 1e6, count = 24),
    list(bytes = 3e5, least = 1e3, budget = 1e4, count = 48))
  for (case in cases) {
    chunks <- plan(rows, case$bytes, case$least, case$budget)
    label <- sprintf("%g bytes, least %g, budget %g", case$bytes, case$least, case$budget)
    expect_length(chunks, case$count)
    expect_identical(unlist(chunks), seq_along(rows), label = label)
    # Near-equal rows: no chunk is off by more than one unit's rows.
    chunk_rows <- vapply(chunks, function(units) sum(rows[units]), 0)
    expect_lte(max(abs(chunk_rows - sum(rows) / case$count)), max(rows), label = label)
  }
})

test_that("random starts that stop at the iteration limit are kept, warned about and summarised", {
  set.seed(4)
  # The polish from so far off does not converge either.
  warnings <- capture_warnings(
    fit <- latent_class_logit(y ~ x1 + x2, panels, id = unit, starts = 3, trace = FALSE,
                              control = list(maxit = 2, newton_steps = 0)))
  expect_true(paste("3 of 3 starts stopped at the iteration limit (maxit = 2) before",
                    "converging: raise control = list(maxit = ) or fit fewer classes") %in%
                warnings)
  expect_identical(fit$starts$converged, rep(FALSE, 3))
  expect_output(print(summary(fit)), "and 3 stopped at the iteration limit")
  converged <- latent_class_logit(y ~ x1 + x2, panels, id = unit, starts = 2, trace = FALSE)
  expect_identical(converged$starts$converged, c(TRUE, TRUE))
})

test_that("random starts with a 50-level factor reach flexmix's maximum", {
  skip_if_not_installed("flexmix")
  # Perturbing each of 51 standardised coefficients by 1 sent most starts to
  # lesser maxima; the perturbation of the linear predictor must not grow
  # with the number of covariates.
  set.seed(7)
  units <- 200
  class <- sample.int(2, units, replace = TRUE, prob = c(0.6, 0.4))
  data <- data.frame(unit = rep(seq_len(units), each = 8), x = rnorm(units * 8),
                     f = factor(sample(sprintf("l%02d", 1:50), units * 8, replace = TRUE)))
  row_class <- rep(class, each = 8)
  data$y <- as.numeric(runif(nrow(data)) < plogis(c(-1, 1)[row_class] + c(1.5, -1)[row_class] *
                                                    data$x + rnorm(50, sd = 0.5)[data$f]))
  set.seed(1)
  # Some levels separate the outcomes within a class: the Hessian is singular.
  fit <- suppressWarnings(latent_class_logit(y ~ x + f, data, id = unit, starts = 3,
                                             trace = FALSE))
  expect_identical(fit$best_starts, 3L)
  # flexmix from the true classes; glm warns of fitted probabilities near 0
  # or 1 in its steps.
  reference <- suppressWarnings(
    flexmix::flexmix(cbind(y, 1 - y) ~ x + f | unit, data = data, k = 2, cluster = row_class,
                     model = flexmix::FLXMRglm(family = "binomial"),
                     control = list(tolerance = 1e-12, iter.max = 5000)))
  expect_equal(c(logLik(fit)), c(flexmix::logLik(reference)), tolerance = 1e-9)
})

test_that("starts and chunks on 1 or 2 workers give the serial fit, bit for bit", {
  skip_on_cran()
  clusters <- list(parallel::makePSOCKcluster(1), parallel::makePSOCKcluster(2))
  on.exit(for (cluster in clusters) parallel::stopCluster(cluster), add = TRUE)
  models <- list(binary = list(y ~ x1 + x2, panels, membership = ~ z),
                 choice = list(chosen ~ price + quality, choices, choice_set = quote(set)))
  # The data make one chunk, so only the starts can go to the workers; with
  # small blocks they make 24 chunks, and without copies of the data on the
  # workers only the chunks go there.
  settings <- list(
    list(options = list(), tasks = "workers", evaluations = "caller", chunks = 1L),
    list(options = list(Quillfern.block_bytes = 4e3), tasks = "workers",
         evaluations = "workers", chunks = 24L),
    list(options = list(Quillfern.block_bytes = 4e3, Quillfern.copy_bytes = 0),
         tasks = "caller", evaluations = "workers", chunks = 24L))
  for (setting in settings) {
    withr::local_options(setting$options)
    for (model in names(models)) {
      fit <- function(...) {
        set.seed(3)
        do.call(latent_class_logit, c(models[[model]], id = quote(unit), starts = 2,
                                      trace = FALSE, list(...)))
      }
      serial <- fit()
      for (cluster in clusters) {
        label <- sprintf("%s, %d %s on %d workers", model, setting$chunks,
                         setting$evaluations, length(cluster))
        parallel <- fit(cluster = cluster)
        expect_identical(parallel$evaluation,
                         list(workers = length(cluster), chunks = setting$chunks,
                              evaluations = setting$evaluations, tasks = setting$tasks),
                         label = label)
        for (part in c("coefficients", "covariance", "meat", "loglik", "starts", "posterior",
                       "fitted.values")) {
          expect_identical(parallel[[part]], serial[[part]], label = paste(label, part))
        }
      }
    }
  }
  # The workers hold no chunks after the fits.
  held <- parallel::clusterEvalQ(clusters[[2]], ls(asNamespace("Quillfern")$resident_chunks))
  expect_identical(lengths(held), c(0L, 0L))
})

test_that("the engine runs tasks and chunks where its record says", {
  skip_on_cran()
  engine_on <- asNamespace("Quillfern")$chunk_engine
  cluster <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cluster), add = TRUE)
  workers <- unlist(parallel::clusterCall(cluster, Sys.getpid))
  # Each task reports the process it ran in and those its chunks ran in.
  where <- function(task, run, shared) {
    list(task = Sys.getpid(), chunks = unlist(run(function(chunk) Sys.getpid())))
  }
  cases <- list(
    list(chunks = as.list(1:4), tasks = 4, copy_bytes = 1e6, task_on = "workers",
         chunks_on = "workers"),
    list(chunks = list(1), tasks = 4, copy_bytes = 1e6, task_on = "workers",
         chunks_on = "caller"),
    list(chunks = as.list(1:4), tasks = 4, copy_bytes = 0, task_on = "caller",
         chunks_on = "workers"),
    list(chunks = as.list(1:4), tasks = 1, copy_bytes = 1e6, task_on = "caller",
         chunks_on = "workers"),
    list(chunks = list(1), tasks = 1, copy_bytes = 1e6, task_on = "caller",
         chunks_on = "caller"))
  for (case in cases) {
    label <- sprintf("%d chunks, %d tasks, copies up to %g bytes", length(case$chunks),
                     case$tasks, case$copy_bytes)
    withr::local_options(Quillfern.copy_bytes = case$copy_bytes)
    engine <- engine_on(case$chunks, cluster, tasks = case$tasks)
    expect_identical(engine$record[c("tasks", "evaluations")],
                     list(tasks = case$task_on, evaluations = case$chunks_on), label = label)
    ran <- engine$run_tasks(where, case$tasks, NULL)
    evaluated <- unlist(engine$run(function(chunk) Sys.getpid()))
    expect_equal(unlist(engine$run_here(function(chunk) Sys.getpid())),
                 rep(Sys.getpid(), length(case$chunks)), label = label)
    engine$close()
    task_places <- vapply(ran, `[[`, 0, "task")
    if (case$task_on == "workers") {
      expect_true(all(task_places %in% workers), label = label)
      # A task evaluates all chunks where it runs.
      for (r in ran) expect_true(all(r$chunks == r$task), label = label)
    } else {
      expect_true(all(task_places == Sys.getpid()), label = label)
      for (r in ran) expect_identical(r$chunks, evaluated, label = label)
    }
    expected <- if (case$chunks_on == "workers") {
      # Contiguous shares of the plan, in worker order.
      workers[ceiling(seq_along(case$chunks) * 2 / length(case$chunks))]
    } else rep(Sys.getpid(), length(case$chunks))
    expect_equal(evaluated, expected, label = label)
  }
})

test_that("a fit interrupted on a cluster leaves it ready for the next fit", {
  skip_if_no_interrupts()
  cluster <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cluster), add = TRUE)
  # Starts on the workers, then evaluations of chunks on the workers; many
  # starts, so that the interrupt comes while the workers are busy.
  for (options in list(list(), list(Quillfern.block_bytes = 4e3, Quillfern.copy_bytes = 0))) {
    withr::local_options(options)
    interrupted <- interrupt_during(function() suppressMessages(
      latent_class_logit(y ~ x1 + x2, panels, id = unit, starts = 5000, trace = FALSE,
                         cluster = cluster)), delay = 2)
    expect_s3_class(interrupted$cond, "interrupt")
    set.seed(3)
    serial <- latent_class_logit(y ~ x1 + x2, panels, id = unit, starts = 2, trace = FALSE)
    set.seed(3)
    again <- latent_class_logit(y ~ x1 + x2, panels, id = unit, starts = 2, trace = FALSE,
                                cluster = cluster)
    expect_identical(coef(again), coef(serial))
    expect_identical(vcov(again), vcov(serial))
  }
})

test_that("a worker that has stopped gives an error that names the cluster", {
  skip_on_cran()
  cluster <- parallel::makePSOCKcluster(2)
  on.exit({
    close(cluster[[2]]$con)
    parallel::stopCluster(cluster[1])
  }, add = TRUE)
  worker <- parallel::clusterCall(cluster[2], Sys.getpid)[[1]]
  tools::pskill(worker)
  for (attempt in 1:2) {
    expect_error(latent_class_logit(y ~ x1 + x2, panels, id = unit, starts = 2, trace = FALSE,
                                    cluster = cluster),
                 "^\"cluster\": worker 2 does not answer \\(.*\\); it may have stopped or be out of step: restart the cluster \\(parallel::stopCluster\\(\\), then parallel::makeCluster\\(\\)\\)$")
  }
})

test_that("cluster = 2 starts workers for the fit and stops them, also after an interrupt", {
  skip_if_no_interrupts()
  skip_if_not(file.exists("/proc/self/environ"))
  # Workers inherit this process's environment, so the marker finds them.
  marker <- sprintf("QUILLFERN_TEST_WORKER=%d", Sys.getpid())
  withr::local_envvar(QUILLFERN_TEST_WORKER = Sys.getpid())
  set.seed(3)
  fit <- latent_class_logit(y ~ x1 + x2, panels, id = unit, starts = 2, trace = FALSE,
                            cluster = 2)
  expect_identical(fit$evaluation$workers, 2L)
  expect_true(processes_gone(marker))
  interrupted <- interrupt_during(function() suppressMessages(
    latent_class_logit(y ~ x1 + x2, panels, id = unit, starts = 5000, trace = FALSE,
                       cluster = 2)), delay = 4)
  expect_s3_class(interrupted$cond, "interrupt")
  expect_true(processes_gone(marker))
})

# What a latent class fit offers after fitting: fits for several numbers of
# classes, willingness to pay, posterior coefficients, tidiers and plots.

# A choice experiment: `people` people choose one of 3 alternatives in each
# of `tasks` tasks. Class 1 minds the price (-1.5) more than the quality
# (0.5), class 2 the other way round (-0.3, 1.2); income raises the odds of
# class 2.
choice_experiment <- function(people, tasks) {
  income <- rnorm(people)
  class <- 1 + (runif(people) < plogis(-0.5 + 0.8 * income))
  task <- rep(seq_len(people * tasks), each = 3)
  data <- data.frame(person = ceiling(task / tasks), task = task,
                     price = runif(length(task), 1, 5), quality = rnorm(length(task)))
  data$income <- income[data$person]
  beta <- cbind(c(-1.5, 0.5), c(-0.3, 1.2))[, class[data$person]]
  utility <- colSums(beta * rbind(data$price, data$quality)) - log(-log(runif(length(task))))
  data$chosen <- utility == ave(utility, task, FUN = max)
  data
}

set.seed(31)
experiment <- choice_experiment(200, 8)
# Three classes on data of two: the starts stop at the iteration limit, as
# a warning says.
fit_classes <- function(classes) {
  withCallingHandlers(
    latent_class_logit(chosen ~ price + quality, experiment, id = person, choice_set = task,
                       classes = classes, membership = ~ income, starts = 2, trace = FALSE),
    warning = function(w) {
      if (grepl("stopped at the iteration limit", conditionMessage(w))) {
        invokeRestart("muffleWarning")
      }
    })
}
set.seed(1)
selection <- fit_classes(c(3, 1, 2))
fit <- selection[["2"]]

# A fit as coef(), vcov(), the posterior and the shares give it, with a
# price and a covariate `size` whose coefficients both classes share.
shared <- structure(list(
  coefficients = c("class1:quality" = 0.6, "class2:quality" = 1.1, "common:price" = -0.8,
                   "common:size" = 0.3, "share2:(Intercept)" = -0.2),
  aliased = c("class1:quality" = FALSE, "class2:quality" = FALSE, "common:price" = FALSE,
              "common:size" = FALSE, "share2:(Intercept)" = FALSE),
  covariance = tcrossprod(matrix(c(0.3, 0.1, -0.05, 0.02, 0.1, 0, 0.2, 0.04, -0.01, 0.05,
                                   0, 0, 0.15, 0.03, 0.02, 0, 0, 0, 0.1, -0.03,
                                   0, 0, 0, 0, 0.25), 5)),
  classes = 2, shares = c(class1 = 0.6, class2 = 0.4),
  posterior = matrix(c(1, 0, 0.25, 0, 1, 0.75), 3,
                     dimnames = list(c("a", "b", "c"), c("class1", "class2"))),
  weights = rep(1, 3)),
  class = "latent_class_logit")
dimnames(shared$covariance) <- list(names(shared$coefficients), names(shared$coefficients))

test_that("a vector of class counts gives the fits one by one, in a table of criteria", {
  set.seed(1)
  separate <- lapply(1:3, fit_classes)
  expect_s3_class(selection, "latent_class_selection")
  expect_named(selection, c("1", "2", "3"))
  for (k in 1:3) {
    expect_identical(coef(selection[[k]]), coef(separate[[k]]))
    expect_equal(selection[[k]]$call$classes, k)
  }
  loglik <- vapply(separate, function(fit) c(logLik(fit)), 0)
  df <- c(2L, 6L, 10L)
  expected <- data.frame(classes = 1:3, logLik = loglik, df = df,
                         AIC = -2 * loglik + 2 * df, BIC = -2 * loglik + log(200) * df,
                         entropy = vapply(separate, function(fit) summary(fit)$entropy, 0),
                         smallest_share = vapply(separate, function(fit) min(fit$shares), 0),
                         best_starts = vapply(separate, `[[`, 0L, "best_starts"),
                         row.names = c("1", "2", "3"))
  table <- as.data.frame(selection)
  expect_equal(table, expected)
  expect_identical(is.na(table$entropy), c(TRUE, FALSE, FALSE))
  expect_output(print(selection),
                sprintf("Lowest AIC: %d classes; lowest BIC: %d classes",
                        which.min(expected$AIC), which.min(expected$BIC)))
})

test_that("a selection warns when AIC or BIC still falls at its largest number of classes", {
  set.seed(2)
  expect_warning(fit_classes(1:2),
                 "AIC and BIC are still falling at 2 classes, the most fitted: fit more classes before choosing",
                 fixed = TRUE)
})

# Binary panels of 5 rows with covariates x and z, for comparisons with glm.
set.seed(8)
panel <- data.frame(unit = rep(1:200, each = 5), x = rnorm(1000), z = rnorm(1000))
panel$y <- rbinom(1000, 1, plogis(0.3 + rep(rnorm(200), each = 5) + 0.8 * panel$x + 0.2 * panel$z))

test_that("anova() gives the likelihood-ratio tests of nested fits, as anova.glm does", {
  small <- latent_class_logit(y ~ x, panel, id = unit, classes = 1)
  large <- latent_class_logit(y ~ x + z, panel, id = unit, classes = 1)
  reference <- anova(glm(y ~ x, binomial, panel), glm(y ~ x + z, binomial, panel),
                     test = "Chisq")
  # In either order, the smaller model first.
  table <- anova(large, small)
  expect_s3_class(table, "anova")
  expect_identical(table[["Resid. Df"]], reference[["Resid. Df"]])
  for (column in list(c("-2 logLik", "Resid. Dev"), "Deviance", "Pr(>Chi)")) {
    expect_equal(table[[column[1]]], reference[[column[length(column)]]], tolerance = 1e-8,
                 label = column[1])
  }
  expect_output(print(table), "Model 2: y ~ x + z, 1 class", fixed = TRUE)
  expect_error_cases(list(
    list(quote(anova(small)), "anova() of a latent class fit compares nested fits: give two or more"),
    list(quote(anova(small, latent_class_logit(y ~ x, panel[-1, ], id = unit, classes = 1))),
         "anova(): the fits must be to the same data (outcome, units and weights)"),
    list(quote(anova(small, small)), "anova(): fits with the same number of parameters are not nested")))
  expect_warning(anova(selection[["1"]], fit),
                 "fits with different numbers of classes are not nested regularly", fixed = TRUE)
})

test_that("sandwich's estfun() and bread() give the robust covariance clustered by unit", {
  skip_if_not_installed("sandwich")
  # Weights (some zero), a common coefficient and membership covariates.
  weighted <- transform(experiment, w = person %% 3)
  set.seed(4)
  weighted_fit <- latent_class_logit(chosen ~ quality, weighted, id = person, choice_set = task,
                                     common = ~ price, membership = ~ income, weights = w,
                                     starts = 2)
  for (object in list(fit, weighted_fit)) {
    expect_equal(sandwich::sandwich(object), vcov(object, type = "robust"), tolerance = 1e-10)
  }
  expect_identical(dim(sandwich::estfun(weighted_fit)), c(200L, 5L))
  expect_true(all(sandwich::estfun(weighted_fit)[weighted_fit$weights == 0, ] == 0))
  # One class: glm's sandwich clustered by unit, without adjustments.
  one <- latent_class_logit(y ~ x + z, panel, id = unit, classes = 1)
  reference <- sandwich::vcovCL(glm(y ~ x + z, binomial, panel,
                                    control = glm.control(epsilon = 1e-14)),
                                cluster = ~ unit, type = "HC0", cadjust = FALSE)
  expect_equal(sandwich::sandwich(one), reference, tolerance = 1e-8, ignore_attr = TRUE)
  # The rows of estfun() are the units, each a cluster.
  expect_equal(sandwich::vcovCL(one, type = "HC0", cadjust = FALSE), reference,
               tolerance = 1e-8, ignore_attr = TRUE)
})

test_that("the entropy of the posterior is 1 when classes are certain and 0 when uniform", {
  cases <- list(list(posterior = rbind(c(1, 0, 0), c(0, 0, 1)), entropy = 1),
                list(posterior = matrix(1 / 3, 2, 3), entropy = 0),
                list(posterior = rbind(c(0, 1, 0), c(1 / 3, 1 / 3, 1 / 3)), entropy = 0.5),
                list(posterior = rbind(c(0.5, 0.5), c(1, 0)), entropy = 0.5))
  for (case in cases) {
    shared$posterior <- case$posterior
    shared$weights <- rep(1, nrow(case$posterior))
    shared$classes <- ncol(case$posterior)
    expect_equal(asNamespace("Quillfern")$lcl_entropy(shared), case$entropy)
  }
  expect_output(print(summary(fit)), "Entropy of the class posteriors: 0\\.[0-9]+")
})

test_that("willingness to pay has the delta-method standard errors of finite differences", {
  check_delta_method <- function(object, price, type) {
    result <- wtp(object, price, type = type)
    ratios <- function(theta) {
      object$coefficients[] <- theta
      wtp(object, price)$estimate
    }
    jacobian <- finite_difference(ratios, coef(object))
    expect_equal(result$std.error,
                 sqrt(diag(jacobian %*% vcov(object, type = type) %*% t(jacobian))),
                 tolerance = 1e-7, label = paste(price, type))
    result
  }
  observed <- check_delta_method(fit, "price", "observed")
  check_delta_method(fit, "price", "robust")
  b <- coef(fit)
  expect_equal(observed[c("class", "term")], data.frame(class = 1:2, term = "quality"))
  expect_equal(observed$estimate, -unname(b[c("class1:quality", "class2:quality")] /
                                            b[c("class1:price", "class2:price")]))
  # The simulated values, 0.5 / 1.5 and 1.2 / 0.3.
  expect_true(all(abs(observed$estimate - c(1 / 3, 4)) < 3 * observed$std.error))
  narrow <- wtp(fit, level = 0.9)
  expect_equal(narrow$conf.high - narrow$estimate, qnorm(0.95) * narrow$std.error)
  expect_equal(narrow$estimate - narrow$conf.low, qnorm(0.95) * narrow$std.error)

  # Shared coefficients: a ratio of two shared ones is given once.
  common_price <- check_delta_method(shared, "price", "observed")
  expect_equal(common_price[c("class", "term", "estimate")],
               data.frame(class = c(1L, 2L, NA), term = c("quality", "quality", "size"),
                          estimate = c(0.6, 1.1, 0.3) / 0.8))
  class_price <- check_delta_method(shared, "quality", "observed")
  expect_equal(class_price[c("class", "term", "estimate")],
               data.frame(class = c(1L, 2L, 1L, 2L), term = rep(c("price", "size"), each = 2),
                          estimate = c(0.8 / 0.6, 0.8 / 1.1, -0.3 / 0.6, -0.3 / 1.1)))
})

test_that("posterior coefficients are the posterior times the class coefficients", {
  coefficients <- predict(fit, type = "coefficients")
  b <- coef(fit)
  by_class <- rbind(b[c("class1:price", "class1:quality")], b[c("class2:price", "class2:quality")])
  expect_equal(coefficients, predict(fit) %*% by_class, ignore_attr = TRUE)
  expect_identical(dimnames(coefficients), list(as.character(1:200), c("price", "quality")))
  some <- experiment[experiment$person %in% c(3, 8), ]
  expect_equal(predict(fit, some, type = "coefficients"), coefficients[c("3", "8"), ])
  # A shared coefficient is the same for every unit.
  expect_equal(predict(shared, type = "coefficients"),
               cbind(quality = c(a = 0.6, b = 1.1, c = 0.25 * 0.6 + 0.75 * 1.1),
                     price = -0.8, size = 0.3))
})

test_that("tidy() and glance() give the fit's numbers for broom and modelsummary", {
  skip_if_not_installed("generics")
  tidied <- generics::tidy(fit, conf.int = TRUE, conf.level = 0.9, type = "robust")
  expect_equal(tidied[c("term", "class", "component")],
               data.frame(term = c("price", "quality", "price", "quality", "(Intercept)", "income"),
                          class = rep(1:2, c(2, 4)),
                          component = rep(c("class", "membership"), c(4, 2))))
  expect_equal(tidied$estimate, unname(coef(fit)))
  expect_equal(tidied$std.error, unname(sqrt(diag(vcov(fit, type = "robust")))))
  expect_equal(tidied$p.value, 2 * pnorm(-abs(tidied$estimate / tidied$std.error)))
  expect_equal(cbind(tidied$conf.low, tidied$conf.high),
               unname(confint(fit, level = 0.9, type = "robust")))
  expect_named(generics::tidy(fit),
               c("term", "class", "component", "estimate", "std.error", "statistic", "p.value"))
  expect_equal(generics::tidy(shared)[c("term", "class", "component")],
               data.frame(term = c("quality", "quality", "price", "size", "(Intercept)"),
                          class = c(1L, 2L, NA, NA, 2L),
                          component = c("class", "class", "common", "common", "membership")))
  expect_equal(generics::glance(fit),
               data.frame(logLik = c(logLik(fit)), AIC = AIC(fit), BIC = BIC(fit), nobs = 200L,
                          classes = 2L, entropy = summary(fit)$entropy))
  skip_if_not_installed("broom")
  expect_identical(broom::tidy(fit), generics::tidy(fit))
})

test_that("plots draw fits, shared coefficients and selections", {
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  expect_identical(plot(fit), fit)
  expect_invisible(plot(selection[["1"]]))
  expect_invisible(plot(fit, which = 2, type = "robust", level = 0.9))
  expect_invisible(plot(shared))
  expect_identical(plot(selection), selection)
})

test_that("bad arguments after the fit give clear errors", {
  cases <- list(
    list(quote(fit_classes(c(2, 2))), "\"classes\" gives 2 more than once: give each count once"),
    list(quote(fit_classes(c(1, 2.5))),
         "\"classes\" must be a whole number from 1 to 2147483647, not 2.5"),
    list(quote(fit_classes(numeric(0))),
         "\"classes\" must be a number of classes or a vector of them, not a numeric of length 0"),
    list(quote(fit_classes(c(1, 150))),
         "classes = 150: \"data\" has fewer units (200) than parameters (598)"),
    list(quote(wtp(fit, "cost")),
         "\"price\" must name a covariate of the fit (price, quality), not \"cost\""),
    list(quote(wtp(fit, level = 95)),
         "\"level\" must be a number between 0 and 1, such as 0.95, not 95"),
    list(quote(confint(fit, level = 2)),
         "\"level\" must be a number between 0 and 1, such as 0.95, not 2"),
    list(quote(wtp(selection)), "\"object\" must be a latent_class_logit() fit"),
    list(quote(plot(fit, which = 3)), "\"which\" must be 1, 2 or both"),
    list(quote(plot(selection[["1"]], which = 2)),
         "\"which\": panel 2 needs a fit with more than one class"))
  expect_error_cases(cases)
})

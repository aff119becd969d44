# latent_class_logit() on aggregated binary data, cbind(successes,
# failures): against glm, against the same data expanded into 0/1 rows, and
# against flexmix.

# Deaths out of patients per centre and arm, centres from two classes.
simulate_trials <- function(centres) {
  data <- expand.grid(arm = 0:1, centre = seq_len(centres))
  class <- sample(1:2, centres, replace = TRUE, prob = c(0.6, 0.4))[data$centre]
  data$age <- round(rnorm(nrow(data), 60, 8))
  data$patients <- sample(20:120, nrow(data), replace = TRUE)
  eta <- ifelse(class == 1, -2 + 0.5 * data$arm, -0.5 - 0.8 * data$arm) + 0.02 * (data$age - 60)
  data$deaths <- rbinom(nrow(data), data$patients, plogis(eta))
  data$alive <- data$patients - data$deaths
  data
}

# The rows of `data` expanded into one 0/1 row per patient.
expand_trials <- function(data) {
  expanded <- data[rep(seq_len(nrow(data)), data$deaths + data$alive), ]
  expanded$died <- unlist(lapply(seq_len(nrow(data)), function(i) {
    rep(c(1, 0), c(data$deaths[i], data$alive[i]))
  }))
  expanded
}

set.seed(77)
trials <- simulate_trials(50)

test_that("one class is glm's binomial logit on cbind(successes, failures)", {
  fit <- latent_class_logit(cbind(deaths, alive) ~ arm + age, trials, id = centre,
                            classes = 1)
  reference <- glm(cbind(deaths, alive) ~ arm + age, binomial, trials,
                   control = glm.control(epsilon = 1e-14))
  expect_equal(unname(coef(fit)), unname(coef(reference)), tolerance = 1e-6)
  expect_equal(unname(sqrt(diag(vcov(fit)))), unname(sqrt(diag(vcov(reference)))),
               tolerance = 1e-6)
  # With the binomial constant, as glm's log-likelihood has it.
  expect_equal(c(logLik(fit)), c(logLik(reference)), tolerance = 1e-10)
  expect_equal(AIC(fit), AIC(reference), tolerance = 1e-10)
  expect_equal(unname(fitted(fit)), unname(fitted(reference)), tolerance = 1e-6)
  for (type in c("response", "pearson")) {
    expect_equal(unname(residuals(fit, type)), unname(residuals(reference, type)),
                 tolerance = 1e-6, label = type)
  }
  expect_identical(df.residual(fit), df.residual(reference))
  expect_identical(nobs(fit), 50L)
})

test_that("standard errors follow glm's at a thousand million million trials per row", {
  # Proportions that vary beyond the model, as in real data, give scores
  # far larger than the curvature's square root.
  set.seed(1)
  huge <- transform(trials, p = plogis(-1 + 0.5 * arm + 0.02 * (age - 60) + rnorm(100)))
  for (patients in c(1e15, 1e17)) {
    huge$deaths <- round(patients * huge$p)
    huge$alive <- patients - huge$deaths
    fit <- latent_class_logit(cbind(deaths, alive) ~ arm + age, huge, id = centre, classes = 1)
    reference <- glm(cbind(deaths, alive) ~ arm + age, binomial, huge,
                     control = glm.control(epsilon = 1e-14))
    expect_equal(unname(coef(fit)), unname(coef(reference)), tolerance = 1e-10,
                 label = format(patients))
    # As ratios: standard errors of 1e-8 are below any tolerance.
    expect_equal(unname(sqrt(diag(vcov(fit)) / diag(vcov(reference)))), rep(1, 3),
                 tolerance = 1e-6, label = format(patients))
  }
})

test_that("several classes reach the optimum of the rows expanded into 0/1 outcomes", {
  expanded <- expand_trials(trials)
  constant <- sum(lchoose(trials$patients, trials$deaths))
  for (args in list(list(membership = ~1),
                    list(common = ~ age, offset = quote(0.01 * arm)))) {
    set.seed(3)
    fit <- do.call(latent_class_logit,
                   c(list(cbind(deaths, alive) ~ arm, trials, id = quote(centre), starts = 4),
                     args))
    set.seed(3)
    binary <- do.call(latent_class_logit,
                      c(list(died ~ arm, expanded, id = quote(centre), starts = 4), args))
    expect_equal(c(logLik(fit)) - constant, c(logLik(binary)), tolerance = 1e-9)
    expect_equal(coef(fit), coef(binary), tolerance = 1e-6)
    expect_equal(vcov(fit), vcov(binary), tolerance = 1e-5)
    expect_equal(predict(fit), predict(binary), tolerance = 1e-6)
  }
  # Integer unit weights are replicated centres.
  weighted <- transform(trials, copies = 1 + centre %% 2)
  replicated <- weighted[rep(seq_len(nrow(weighted)), weighted$copies), ]
  replicated$centre <- paste(replicated$centre, sequence(weighted$copies))
  set.seed(5)
  fit <- latent_class_logit(cbind(deaths, alive) ~ arm, weighted, id = centre,
                            weights = copies, starts = 4)
  set.seed(5)
  reference <- latent_class_logit(cbind(deaths, alive) ~ arm, replicated, id = centre,
                                  starts = 4)
  expect_equal(c(logLik(fit)), c(logLik(reference)), tolerance = 1e-9)
  expect_equal(coef(fit), coef(reference), tolerance = 1e-6)
})

test_that("the maximum is at least flexmix's best on the same binomial mixture", {
  skip_if_not_installed("flexmix")
  fit <- latent_class_logit(cbind(deaths, alive) ~ arm, trials, id = centre, starts = 5)
  best <- max(vapply(1:4, function(seed) {
    set.seed(seed)
    reference <- flexmix::flexmix(cbind(deaths, alive) ~ arm | centre, data = trials, k = 2,
                                  model = flexmix::FLXMRglm(family = "binomial"),
                                  control = list(tolerance = 1e-10, iter.max = 2000))
    if (reference@k == 2) c(flexmix::logLik(reference)) else -Inf
  }, 0))
  expect_gt(c(logLik(fit)), best - 1e-6)
  expect_lt(c(logLik(fit)), best + 1e-3)
})

test_that("rows without trials are dropped and counted; bad counts are errors", {
  gaps <- trials
  gaps$deaths[c(3, 10)] <- 0
  gaps$alive[c(3, 10)] <- 0
  gaps$age[7] <- NA
  fit <- latent_class_logit(cbind(deaths, alive) ~ arm + age, gaps, id = centre, classes = 1,
                            na.action = na.exclude)
  reference <- glm(cbind(deaths, alive) ~ arm + age, binomial, gaps[-c(3, 7, 10), ])
  expect_equal(unname(coef(fit)), unname(coef(reference)), tolerance = 1e-6)
  expect_identical(c(fit$n_rows_empty, fit$n_dropped, fit$n_obs), c(2L, 1L, 97L))
  expect_identical(which(is.na(fitted(fit))), c(3L, 7L, 10L), ignore_attr = TRUE)
  expect_output(print(fit), "(2 rows without trials dropped)", fixed = TRUE)
  # Rows without trials are not missing values: na.fail lets them go.
  no_na <- gaps[-7, ]
  expect_identical(coef(latent_class_logit(cbind(deaths, alive) ~ arm + age, no_na, id = centre,
                                           classes = 1, na.action = na.fail)),
                   coef(latent_class_logit(cbind(deaths, alive) ~ arm + age, no_na, id = centre,
                                           classes = 1)))

  negative <- transform(trials, alive = replace(alive, 4, -1))
  fractional <- transform(trials, deaths = replace(deaths, 6, 2.5))
  cases <- list(
    list(quote(latent_class_logit(cbind(deaths, alive) ~ arm, negative, centre)),
         "\"formula\": the failures of cbind(successes, failures) (alive) must be counts, non-negative whole numbers, not -1 in row 4"),
    list(quote(latent_class_logit(cbind(deaths, alive) ~ arm, fractional, centre)),
         "\"formula\": the successes of cbind(successes, failures) (deaths) must be counts, non-negative whole numbers, not 2.5 in row 6"),
    list(quote(latent_class_logit(cbind(deaths, alive) ~ arm, trials, centre,
                                  choice_set = arm)),
         "\"formula\": a choice model takes a 0/1 outcome marking the chosen alternative, not cbind(successes, failures)"))
  expect_error_cases(cases)
})

test_that("predictions of new aggregated rows are the fit's own", {
  fit <- latent_class_logit(cbind(deaths, alive) ~ arm + age, trials, id = centre, starts = 2)
  some <- trials[trials$centre %in% c(4, 9), ]
  expect_equal(predict(fit, some, type = "response"), fitted(fit)[rownames(some)])
  posterior <- predict(fit, some)
  expect_equal(posterior, predict(fit)[rownames(posterior), ])
  without_outcome <- some[c("centre", "arm", "age")]
  expect_equal(predict(fit, without_outcome, type = "response"),
               fitted(fit)[rownames(some)])
})

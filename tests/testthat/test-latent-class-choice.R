# What choice modellers write: alternative-specific constants and
# person-level covariates (aliased coefficients), long data from dfidx,
# market shares with intervals, elasticities and predictions conditioned on
# each unit's choices. One class against mlogit and hand computations.

# Fishing from mlogit in long format: a row per person and fishing mode, the
# person's income on every row; `alt` has the levels in mlogit's order.
fishing_long <- function() {
  data("Fishing", package = "mlogit", envir = environment())
  modes <- c("beach", "boat", "charter", "pier")
  long <- data.frame(person = rep(seq_len(nrow(Fishing)), each = 4),
                     alt = factor(rep(modes, nrow(Fishing)), levels = modes),
                     price = c(t(as.matrix(Fishing[paste0("price.", modes)]))),
                     income = rep(Fishing$income, each = 4))
  long$chosen <- long$alt == Fishing$mode[long$person]
  long
}

# Two classes on simulated choices among three labelled alternatives, with a
# person-level covariate `income`.
set.seed(25)
people <- 150
tasks <- 4
labelled <- data.frame(person = rep(seq_len(people), each = 3 * tasks),
                       task = rep(seq_len(people * tasks), each = 3),
                       alt = factor(rep(c("bus", "car", "train"), people * tasks)),
                       price = runif(people * tasks * 3, 1, 5))
labelled$income <- rnorm(people)[labelled$person]
taste <- sample(1:2, people, replace = TRUE)[labelled$person]
utility <- ifelse(taste == 1, -1.5, -0.3) * labelled$price +
  c(0, 0.5, 1)[labelled$alt] + (labelled$alt == "car") * 0.5 * labelled$income -
  log(-log(runif(nrow(labelled))))
labelled$chosen <- utility == ave(utility, labelled$task, FUN = max)

test_that("constants and person-level covariates by alternative match mlogit, the first alternative the reference", {
  skip_if_not_installed("mlogit")
  long <- fishing_long()
  data("Fishing", package = "mlogit", envir = environment())
  reference <- mlogit::mlogit(mode ~ price | income,
                              dfidx::dfidx(Fishing, varying = 2:9, shape = "wide",
                                           choice = "mode"))
  for (formula in list(chosen ~ 0 + alt + price + alt:income,
                       chosen ~ alt + price + alt:income)) {
    expect_message(fit <- latent_class_logit(formula, long, id = person, choice_set = person,
                                             classes = 1),
                   "altbeach:income;", fixed = TRUE)
    estimated <- coef(fit)[!is.na(coef(fit))]
    expect_equal(unname(estimated), unname(coef(reference)), tolerance = 1e-6)
    expect_equal(c(logLik(fit)), unname(c(logLik(reference))), tolerance = 1e-6)
    expect_identical(attr(logLik(fit), "df"), 7L)
    expect_equal(unname(vcov(fit, complete = FALSE)), matrix(vcov(reference), 7), tolerance = 1e-5)
  }
  expect_identical(names(which(fit$aliased)), "class1:altbeach:income")
})

test_that("aliased coefficients are NA throughout, as glm reports them", {
  panel <- data.frame(unit = rep(1:100, each = 4), x1 = rnorm(400), x2 = rnorm(400))
  panel$x3 <- 2 * panel$x1
  panel$y <- rbinom(400, 1, plogis(0.3 + panel$x1 - 0.5 * panel$x2))
  expect_message(fit <- latent_class_logit(y ~ x1 + x3 + x2, panel, id = unit, classes = 1),
                 "Covariate constant or collinear with others: x3; its coefficient is NA",
                 fixed = TRUE)
  reference <- glm(y ~ x1 + x3 + x2, binomial, panel)
  expect_equal(unname(coef(fit)), unname(coef(reference)), tolerance = 1e-6)
  expect_equal(unname(vcov(fit)), unname(vcov(reference)), tolerance = 1e-5)
  expect_false(anyNA(vcov(fit, complete = FALSE)))
  expect_equal(AIC(fit), AIC(reference), tolerance = 1e-8)

  # Two classes: NA in every class and in every method; the rest works.
  expect_message(
    two <- latent_class_logit(chosen ~ 0 + alt + price + alt:income + income, labelled,
                              id = person, choice_set = task, starts = 2, trace = FALSE),
    "constant within every choice set or collinear with others: altbus, income;",
    fixed = TRUE)
  aliased <- paste0("class", rep(1:2, each = 2), ":", c("altbus", "income"))
  expect_identical(names(which(is.na(coef(two)))), aliased)
  expect_identical(names(which(two$aliased)), aliased)
  expect_identical(attr(logLik(two), "df"), sum(!two$aliased))
  expect_true(all(is.na(confint(two)[aliased, ])))
  expect_false(anyNA(confint(two)[!two$aliased, ]))
  expect_output(print(two), "Not identified, coefficients NA (aliased): altbus, income",
                fixed = TRUE)
  expect_output(print(summary(two)), "income +NA +NA +NA +NA")
  expect_equal(predict(two, labelled, type = "response"), fitted(two))
  expect_false("income" %in% wtp(two, price = "price")$term)
  expect_false(anyNA(wtp(two, price = "price")$std.error))
  expect_false("income" %in% colnames(predict(two, type = "coefficients")))
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  expect_invisible(plot(two))
  # coef() of a fit, NA included, is a start; the aliased values are not used.
  again <- suppressMessages(latent_class_logit(
    chosen ~ 0 + alt + price + alt:income + income, labelled, id = person, choice_set = task,
    start = coef(two), starts = 0, trace = FALSE))
  expect_equal(coef(again), coef(two), tolerance = 1e-6)
  skip_if_not_installed("generics")
  expect_true(all(is.na(generics::tidy(two)$std.error[two$aliased])))
})

test_that("dfidx data give ids, choice sets and alternatives from their index", {
  skip_if_not_installed("mlogit")
  data("Electricity", package = "mlogit", envir = environment())
  Electricity$chid <- seq_len(nrow(Electricity))
  nested <- dfidx::dfidx(Electricity[1:300, ], idx = list(c("chid", "id")), choice = "choice",
                         varying = 3:26, sep = "")
  reference <- mlogit::mlogit(choice ~ pf + cl + loc + wk + tod + seas | 0, nested)
  # Before, a dfidx failed with "object 'id' not found".
  given <- latent_class_logit(choice ~ pf + cl + loc + wk + tod + seas, nested, id = id,
                              choice_set = chid, classes = 1)
  by_default <- latent_class_logit(choice ~ pf + cl + loc + wk + tod + seas, nested,
                                   classes = 1)
  expect_identical(coef(by_default), coef(given))
  expect_identical(by_default$n_units, length(unique(Electricity$id[1:300])))
  expect_identical(by_default$n_sets, 300L)
  expect_equal(unname(coef(given)), unname(coef(reference)), tolerance = 1e-6)
  expect_equal(predict(given, nested, type = "response"), fitted(given))

  # Without individuals in the index, each choice set is its own unit; the
  # alternatives are a column.
  long <- fishing_long()
  flat <- dfidx::dfidx(long, idx = c("person", "alt"), choice = "chosen")
  fit <- suppressMessages(latent_class_logit(chosen ~ 0 + alt + price, flat, classes = 1))
  expect_identical(fit$n_units, nrow(long) %/% 4L)
  expect_equal(coef(fit), suppressMessages(coef(latent_class_logit(
    chosen ~ 0 + alt + price, long, id = person, choice_set = person, classes = 1))))
})

# Two classes whose shares depend on income.
set.seed(5)
mixed <- latent_class_logit(chosen ~ alt + price, labelled, id = person, choice_set = task,
                            membership = ~ income, starts = 2, trace = FALSE)
# The class choice probabilities of each row by hand: a conditional logit
# per class with that class's coefficients.
class_probabilities <- function(fit, data) {
  x <- model.matrix(~ alt + price, data)[, -1]
  sapply(seq_len(fit$classes), function(c) {
    utility <- exp(drop(x %*% coef(fit)[paste0("class", c, ":", colnames(x))]))
    utility / ave(utility, data$task, FUN = sum)
  })
}

test_that("predictions mix the classes by the prior shares or by each unit's posterior", {
  by_class <- class_probabilities(mixed, labelled)
  units <- as.character(labelled$person)
  gamma <- coef(mixed)[c("share2:(Intercept)", "share2:income")]
  prior <- unname(plogis(gamma[1] + gamma[2] * labelled$income))
  expect_equal(unname(fitted(mixed)), unname((1 - prior) * by_class[, 1] + prior * by_class[, 2]),
               tolerance = 1e-10)
  posterior <- unname(rowSums(by_class * mixed$posterior[units, ]))
  expect_equal(unname(predict(mixed, type = "response", mixing = "posterior")), posterior,
               tolerance = 1e-10)
  # New data with the outcome: the posterior of its own choices.
  some <- labelled$person %in% c(3, 8)
  expect_equal(unname(predict(mixed, labelled[some, ], type = "response", mixing = "posterior")),
               posterior[some], tolerance = 1e-10)
  expect_error(predict(mixed, type = "posterior", mixing = "posterior"),
               "\"mixing\" applies to type = \"response\" and \"share\"", fixed = TRUE)
})

test_that("market shares have delta-method intervals that agree with finite differences", {
  scenario <- labelled[labelled$person <= 20, ]
  shares <- predict(mixed, scenario, type = "share", interval = "confidence", level = 0.9,
                    alternative = "alt")
  expect_identical(dimnames(shares),
                   list(c("bus", "car", "train"), c("share", "std.error", "lower", "upper")))
  expect_equal(shares[, "share"],
               c(tapply(fitted(mixed)[labelled$person <= 20], scenario$alt, mean)),
               tolerance = 1e-12)
  estimated <- coef(mixed)
  share_at <- function(theta) {
    moved <- mixed
    moved$coefficients[] <- theta
    predict(moved, scenario, type = "share", alternative = "alt")
  }
  jacobian <- finite_difference(share_at, estimated, step = 1e-6)
  expect_equal(unname(shares[, "std.error"]),
               unname(sqrt(rowSums((jacobian %*% vcov(mixed)) * jacobian))), tolerance = 1e-6)
  expect_equal(unname(shares[, "upper"] - shares[, "share"]),
               qnorm(0.95) * unname(shares[, "std.error"]))
  expect_equal(sum(shares[, "share"]), 1)
  expect_error(predict(mixed, type = "share"), "\"newdata\" is missing", fixed = TRUE)
  expect_error(predict(mixed, scenario, type = "share", interval = "confidence",
                       mixing = "posterior"),
               "\"interval\": intervals of shares are for mixing = \"prior\"", fixed = TRUE)
  expect_error(predict(mixed, scenario, type = "share", alternative = "colour"),
               "\"alternative\" must name the column of newdata that labels the alternatives, not \"colour\"",
               fixed = TRUE)
})

test_that("elasticities match mlogit for one class and the mixed probability's derivative for two", {
  skip_if_not_installed("mlogit")
  data("Fishing", package = "mlogit", envir = environment())
  wide <- dfidx::dfidx(Fishing, varying = 2:9, shape = "wide", choice = "mode")
  reference <- mlogit::mlogit(mode ~ price | income, wide)
  fit <- suppressMessages(latent_class_logit(mode ~ 0 + factor(id2) + price + factor(id2):income,
                                             wide, classes = 1))
  scenario <- wide[wide$idx$id1 == 7, ]
  elasticity <- elasticities(fit, "price", scenario)
  # By hand with mlogit's estimates: beta x_m (1[j = m] - P_m), m in rows.
  probability <- predict(reference, scenario)
  by_hand <- coef(reference)[["price"]] * scenario$price * (diag(4) - matrix(probability, 4, 4))
  expect_equal(unname(elasticity), unname(by_hand), tolerance = 1e-8)
  expect_identical(dimnames(elasticity), rep(list(c("beach", "boat", "charter", "pier")), 2))
  # mlogit's effects() differentiates numerically, by forward steps of 1e-5.
  expect_equal(unname(elasticity), unname(suppressWarnings(
    effects(reference, covariate = "price", type = "rr", data = scenario))),
    tolerance = 1e-5)

  # Two classes: the elasticity of the mixed probability, by central
  # differences of the predicted probabilities in the price.
  set <- labelled[labelled$task == 9, ]
  both <- elasticities(mixed, "price", set, alternative = "alt", by_class = TRUE)
  numeric <- t(sapply(1:3, function(m) {
    finite_difference(function(price) {
      moved <- set
      moved$price[m] <- price
      predict(mixed, moved, type = "response")
    }, set$price[m], step = 1e-6) * set$price[m] / predict(mixed, set, type = "response")
  }))
  expect_equal(unname(both[, , "mixture"]), unname(numeric), tolerance = 1e-6)
  by_class <- class_probabilities(mixed, set)
  expect_equal(unname(both[, , "class2"]),
               coef(mixed)[["class2:price"]] * set$price * (diag(3) - matrix(by_class[, 2], 3, 3)),
               tolerance = 1e-10)
  expect_error(elasticities(mixed, "price", labelled[1:6, ], alternative = "alt"),
               "\"newdata\" must hold one choice set, not 2", fixed = TRUE)
  expect_error(elasticities(mixed, "income", set), "\"attribute\" must name a covariate",
               fixed = TRUE)
  expect_error(elasticities(mixed, "price"), "\"newdata\" is missing", fixed = TRUE)
  expect_error(elasticities(mixed, "altcar", set),
               "\"attribute\": altcar is not a variable of the model", fixed = TRUE)
  interacted <- latent_class_logit(chosen ~ alt + price + price:income, labelled, id = person,
                                   choice_set = task, classes = 1)
  expect_error(elasticities(interacted, "price", set),
               "\"attribute\": price enters the model other than linearly (price:income)",
               fixed = TRUE)
  binary <- latent_class_logit(chosen ~ price, labelled, id = person, classes = 1)
  expect_error(predict(binary, labelled, type = "share"),
               "\"object\" must be a choice model (fitted with choice_set)", fixed = TRUE)
})

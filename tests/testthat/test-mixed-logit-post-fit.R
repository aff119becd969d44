# What builds on a mixed logit fit: willingness to pay, tidy summaries, the
# plot of the fitted distributions and the methods with aliased covariates,
# on one small choice panel.
local({
  set.seed(11)
  units <- 120
  set <- rep(seq_len(units * 5), each = 3)
  shop <- data.frame(person = ceiling(set / 5), trip = set, cost = runif(length(set), 1, 5),
                     quality = rnorm(length(set)), organic = rbinom(length(set), 1, 0.5))
  taste <- rnorm(units, 1, 0.7)[shop$person]
  utility <- -0.8 * shop$cost + taste * shop$quality + 0.5 * shop$organic -
    log(-log(runif(length(set))))
  shop$chosen <- as.numeric(utility == ave(utility, shop$trip, FUN = max))
  shop <<- shop
  post_fit <<- mixed_logit(chosen ~ cost + quality + organic, shop, id = person,
                           choice_set = trip, random = c(quality = "normal"), draws = 50,
                           trace = FALSE)
})

test_that("willingness to pay scales each coefficient by minus the price coefficient", {
  b <- coef(post_fit)
  for (type in c("observed", "robust")) {
    result <- wtp(post_fit, "cost", type = type, level = 0.9)
    expect_identical(result$term, c("quality", "quality", "quality", "organic"))
    expect_identical(result$statistic, c("mean", "median", "sd", "value"))
    expect_equal(result$estimate, c(-b[["mean:quality"]] / b[["cost"]], -b[["mean:quality"]] / b[["cost"]],
                                    b[["sd:quality"]] / abs(b[["cost"]]), -b[["organic"]] / b[["cost"]]))
    # The ratio of two coefficients: its gradient in closed form.
    gradient <- c(-1 / b[["cost"]], b[["organic"]] / b[["cost"]]^2)
    covariance <- vcov(post_fit, type = type)[c("organic", "cost"), c("organic", "cost")]
    expect_equal(result$std.error[4], sqrt(c(gradient %*% covariance %*% gradient)),
                 tolerance = 1e-6)
    expect_equal(result$conf.high - result$estimate, qnorm(0.95) * result$std.error)
  }
  expect_error_cases(list(
    list(quote(wtp(post_fit, "quality")), "\"price\" (quality) has a random coefficient"),
    list(quote(wtp(post_fit, "price")), "\"price\" must name a covariate of the fit (cost, quality, organic)"),
    list(quote(wtp(post_fit, "cost", level = 95)), "\"level\" must be a number between 0 and 1"),
    list(quote(wtp(lm(chosen ~ cost, shop))), "\"object\" must be a latent_class_logit() fit or a mixed_logit() fit")
  ))
})

test_that("tidy and glance give the fit's parameters and statistics", {
  skip_if_not_installed("generics")
  tidied <- generics::tidy(post_fit, conf.int = TRUE, conf.level = 0.9, type = "robust")
  expect_identical(tidied$term, names(coef(post_fit)))
  expect_equal(tidied$estimate, unname(coef(post_fit)))
  expect_equal(tidied$std.error, unname(sqrt(diag(vcov(post_fit, type = "robust")))))
  expect_equal(cbind(tidied$conf.low, tidied$conf.high),
               unname(confint(post_fit, level = 0.9, type = "robust")))
  expect_identical(names(generics::tidy(post_fit)),
                   c("term", "estimate", "std.error", "statistic", "p.value"))
  glanced <- generics::glance(post_fit)
  expect_equal(glanced$logLik, as.numeric(logLik(post_fit)))
  expect_identical(unlist(glanced[c("nobs", "draws", "random")]),
                   c(nobs = 120L, draws = 50L, random = 1L))
})

test_that("the fitted densities integrate to one, with a censored normal's mass", {
  for (distribution in c("normal", "lognormal", "triangular", "uniform", "censored")) {
    curve <- mxl_density(distribution, 0.3, 0.8)
    area <- sum(diff(curve$x) * (head(curve$density, -1) + tail(curve$density, -1)) / 2)
    expect_equal(area + (curve$mass %||% 0), if (distribution == "lognormal") 0.995 else 1,
                 tolerance = if (distribution == "normal") 1e-4 else 2e-3, label = distribution)
  }
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(post_fit), post_fit)
  expect_error(plot(post_fit, which = "cost"), "\"which\" must name random coefficients of the fit (quality)",
               fixed = TRUE)
})

test_that("aliased covariates are NA and the rest is the fit without them", {
  set.seed(12)
  shop$income <- rnorm(120)[shop$person]
  shop$cents <- 100 * shop$cost
  fit <- function(formula, random = c(quality = "normal"), ...) {
    set.seed(13)
    mixed_logit(formula, shop, id = person, choice_set = trip, random = random, draws = 50,
                trace = FALSE, ...)
  }
  without <- fit(chosen ~ cost + quality + organic)
  # A covariate constant within every set, and one collinear with an
  # earlier covariate, which is the one left out.
  fits <- list()
  for (aliased in c("income", "cents")) {
    formula <- reformulate(c("cost", "quality", aliased, "organic"), "chosen")
    expect_message(fits[[aliased]] <- fit(formula),
                   sprintf("constant within every choice set or collinear with others: %s; its coefficient is NA",
                           aliased), fixed = TRUE)
    with <- fits[[aliased]]
    expect_identical(names(coef(with)),
                     c("cost", "mean:quality", aliased, "organic", "sd:quality"))
    expect_identical(names(which(with$aliased)), aliased)
    expect_identical(coef(with)[!with$aliased], coef(without))
    for (type in c("observed", "robust")) {
      expect_identical(vcov(with, type = type, complete = FALSE), vcov(without, type = type))
      complete <- vcov(with, type = type)
      expect_identical(dimnames(complete), list(names(coef(with)), names(coef(with))))
      expect_true(all(is.na(complete[aliased, ])) && all(is.na(complete[, aliased])))
    }
    expect_identical(c(AIC(with), BIC(with), df.residual(with)),
                     c(AIC(without), BIC(without), df.residual(without)))
    expect_identical(attr(logLik(with), "df"), 4L)
  }

  with <- fits$income
  expect_true(all(is.na(confint(with)["income", ])))
  expect_identical(confint(with)[-3, ], confint(without))
  expect_output(print(with), "Not identified, coefficients NA (aliased): income", fixed = TRUE)
  expect_output(print(summary(with)), "income +NA +NA +NA +NA")
  expect_identical(summary(with)$distribution, summary(without)$distribution)
  expect_identical(wtp(with, "cost"), wtp(without, "cost"))
  expect_identical(predict(with, type = "coefficients"), predict(without, type = "coefficients"))
  # New data: the aliased covariate's coefficient counts as 0.
  set.seed(14)
  predicted <- predict(with, newdata = shop)
  set.seed(14)
  expect_identical(predicted, predict(without, newdata = shop))
  # coef() of a fit, NA included, is a start.
  again <- suppressMessages(fit(chosen ~ cost + quality + income + organic, start = coef(with)))
  expect_equal(coef(again), coef(with), tolerance = 1e-6)
  expect_error(suppressMessages(fit(chosen ~ cost + quality + income + organic,
                                    random = c(quality = "n", income = "n"))),
               "\"random\": income was dropped as aliased (the data cannot identify its coefficient): it is NA and cannot be random",
               fixed = TRUE)
  skip_if_not_installed("generics")
  tidied <- generics::tidy(with, conf.int = TRUE)
  expect_true(all(is.na(tidied[3, -1])))
  expect_identical(tidied[-3, -1], generics::tidy(without, conf.int = TRUE)[, -1],
                   ignore_attr = TRUE)
})

# tidy() and glance() for the generics package (and so broom and
# modelsummary). generics is only suggested: the methods are registered
# when it is loaded (S3method(generics::tidy, ...) in NAMESPACE).

#' Tidy summaries of a latent class logit fit
#'
#' Methods for the [generics::tidy()] and [generics::glance()] generics,
#' which broom, modelsummary and similar packages use to make tables of
#' fits. They are available once the generics package is loaded (broom and
#' modelsummary load it); Quillfern does not need it.
#'
#' @param x A `"latent_class_logit"` fit.
#' @param conf.int `TRUE` to add the confidence limits `conf.low` and
#'   `conf.high`.
#' @param conf.level The confidence level of the intervals.
#' @param type `"observed"` or `"robust"` standard errors, as for
#'   [vcov()][latent_class_logit-methods].
#' @param ... Not used.
#' @return `tidy()`: a data frame with a row per coefficient: `term` (the
#'   covariate), `class` (the class, `NA` for coefficients that all classes
#'   share), `component` (`"class"` for a class's own coefficients, `"common"`
#'   for shared ones and `"membership"` for the log-odds of the class against
#'   class 1), `estimate`, `std.error`, `statistic` (the z value) and
#'   `p.value`, then `conf.low` and `conf.high` when asked. `glance()`: a
#'   data frame of one row with `logLik`, `AIC`, `BIC`, `nobs` (units),
#'   `classes` and `entropy` (see [latent_class_logit-methods]).
#' @examplesIf requireNamespace("generics", quietly = TRUE)
#' set.seed(1)
#' units <- 300
#' panel <- data.frame(unit = rep(seq_len(units), each = 6), x = rnorm(units * 6))
#' class <- rep(sample(1:2, units, replace = TRUE, prob = c(0.6, 0.4)), each = 6)
#' panel$y <- rbinom(nrow(panel), 1, plogis(c(-1, 1)[class] + c(1, -1)[class] * panel$x))
#' fit <- latent_class_logit(y ~ x, panel, id = unit, starts = 3, trace = FALSE)
#' generics::tidy(fit, conf.int = TRUE)
#' generics::glance(fit)
#' @name latent_class_logit-tidiers
NULL

#' @rdname latent_class_logit-tidiers
#' @exportS3Method generics::tidy
tidy.latent_class_logit <- function(x, conf.int = FALSE, conf.level = 0.95,
                                    type = c("observed", "robust"), ...) {
  type <- match.arg(type)
  tidy_coefficients(x, lcl_parameters(x)[c("term", "class", "component")], conf.int,
                    conf.level, type)
}

# The coefficients of a fit as tidy() gives them: the columns `labels` (a
# data frame of a row per coefficient), the estimates, standard errors, z
# values and p-values, and with `conf.int` the confidence limits.
tidy_coefficients <- function(x, labels, conf.int, conf.level, type) {
  check_flag(conf.int, "conf.int")
  check_level(conf.level, "conf.level")
  table <- unname(coefficient_table(x, vcov(x, type = type)))
  result <- cbind(labels, estimate = table[, 1], std.error = table[, 2], statistic = table[, 3],
                  p.value = table[, 4])
  if (conf.int) {
    limits <- confint(x, level = conf.level, type = type)
    result$conf.low <- unname(limits[, 1])
    result$conf.high <- unname(limits[, 2])
  }
  result
}

#' @rdname latent_class_logit-tidiers
#' @exportS3Method generics::glance
glance.latent_class_logit <- function(x, ...) {
  data.frame(logLik = c(logLik(x)), AIC = stats::AIC(x), BIC = stats::BIC(x),
             nobs = as.integer(nobs(x)), classes = as.integer(x$classes),
             entropy = lcl_entropy(x))
}

# tidy() and glance() of a mixed logit fit for the generics package, as for
# the latent class model (registered when generics is loaded).

#' Tidy summaries of a mixed logit fit
#'
#' Methods for the [generics::tidy()] and [generics::glance()] generics,
#' which broom, modelsummary and similar packages use to make tables of
#' fits. They are available once the generics package is loaded; Quillfern
#' does not need it.
#'
#' @param x A `"mixed_logit"` fit.
#' @inheritParams latent_class_logit-tidiers
#' @return `tidy()`: a data frame with a row per parameter: `term` (as
#'   `coef()` names it: a fixed coefficient by its covariate, `mean:x`,
#'   `sd:x` or `chol:x1:x2` for random ones), `estimate`, `std.error`,
#'   `statistic` (the z value) and `p.value`, then `conf.low` and
#'   `conf.high` when asked. `glance()`: a data frame of one row with
#'   `logLik`, `AIC`, `BIC`, `nobs` (units), `draws` (per unit) and
#'   `random` (the number of random coefficients).
#' @examplesIf requireNamespace("generics", quietly = TRUE)
#' set.seed(1)
#' units <- 200
#' panel <- data.frame(unit = rep(seq_len(units), each = 8), x = rnorm(units * 8))
#' slope <- rep(rnorm(units, 1, 0.8), each = 8)
#' panel$y <- rbinom(nrow(panel), 1, plogis(-0.5 + slope * panel$x))
#' fit <- mixed_logit(y ~ x, panel, id = unit, random = c(x = "normal"), draws = 100,
#'                    trace = FALSE)
#' generics::tidy(fit, conf.int = TRUE)
#' generics::glance(fit)
#' @name mixed_logit-tidiers
NULL

#' @rdname mixed_logit-tidiers
#' @exportS3Method generics::tidy
tidy.mixed_logit <- function(x, conf.int = FALSE, conf.level = 0.95,
                             type = c("observed", "robust"), ...) {
  type <- match.arg(type)
  tidy_coefficients(x, data.frame(term = names(coef(x)), stringsAsFactors = FALSE), conf.int,
                    conf.level, type)
}

#' @rdname mixed_logit-tidiers
#' @exportS3Method generics::glance
glance.mixed_logit <- function(x, ...) {
  data.frame(logLik = c(logLik(x)), AIC = stats::AIC(x), BIC = stats::BIC(x),
             nobs = as.integer(nobs(x)), draws = as.integer(x$n_draws),
             random = length(x$random))
}

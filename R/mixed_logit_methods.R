# Methods of the "mixed_logit" object. They read the fitted object; none
# refits.

#' Methods for mixed logit fits
#'
#' `vcov()` gives the observed-information covariance (`type = "observed"`)
#' or the sandwich `V M V` with the outer product `M` of the units' scores
#' (each times the unit's weight), clustered by unit and without a
#' small-sample factor (`type = "robust"`); `summary()` and `confint()` take
#' the same `type`. `summary()` shows the distributions' parameters with
#' standard errors and, for each random coefficient, the mean, median and sd
#' of the coefficient itself (for lognormal, triangular, uniform and
#' censored coefficients these differ from the parameters), with standard
#' errors by the delta method, and with `correlated = TRUE` the correlation
#' matrix of the random coefficients' normal parts. `logLik()` has `df`,
#' the number of parameters, and `nobs`, the number of units of positive
#' weight, which `BIC()` uses. `predict(type = "coefficients")` gives each
#' unit's mean coefficients given its outcomes, from its draws weighted by
#' the likelihood of its outcomes under each. `predict(type = "response")`
#' (and `fitted()`) give each row's probability of outcome 1 (binary), of a
#' success (binomial) or of its alternative within its set (choice),
#' averaged over the unit's draws: unconditional on the unit's outcomes.
#' `residuals()` are the outcome (or proportion of successes) minus that
#' probability (`"response"`), or that difference over the binomial
#' standard deviation (`"pearson"`), padded as `na.action` says.
#' `df.residual()` is the number of outcomes (rows, or choice sets) of units
#' of positive weight less the number of parameters.
#'
#' Fixed coefficients of aliased covariates (see "Aliased coefficients" in
#' [mixed_logit()]) are `NA` in `coef()`, `confint()` and the summary, as in
#' `glm()`; `vcov()` gives them `NA` rows and columns, or leaves them out
#' with `complete = FALSE`. They are not counted in `df`, `AIC()`, `BIC()`
#' and `df.residual()`, and `predict()` leaves them out.
#'
#' @param object,x A `"mixed_logit"` fit (or its summary for `print`).
#' @param type For `vcov`, `summary` and `confint`: `"observed"` or
#'   `"robust"`. For `predict`: `"response"` or `"coefficients"`. For
#'   `residuals`: `"response"` or `"pearson"`.
#' @param complete For `vcov`: `TRUE` for rows and columns of `NA` for the
#'   aliased coefficients, as [stats::vcov()] of a `glm`; `FALSE` to leave
#'   them out.
#' @param parm,level As for [stats::confint()].
#' @param digits Significant digits to print.
#' @param ... Passed on to [stats::printCoefmat()] by `print` methods;
#'   ignored elsewhere.
#' @return `vcov`: a named matrix. `summary`: an object of class
#'   `"summary.mixed_logit"` with `coefficients` (the parameters' table),
#'   `distribution` (mean, median and sd of each random coefficient with
#'   standard errors), `correlation` (or `NULL`), `loglik`, `aic`, `bic`
#'   and the counts. `predict`: a probability per row, or a units x
#'   coefficients matrix, rows named by unit id.
#' @name mixed_logit-methods
NULL

#' @rdname mixed_logit-methods
#' @export
print.mixed_logit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_call(x$call)
  cat(mxl_description(x), "\n\nCoefficients:\n", sep = "")
  print(x$coefficients, digits = digits)
  cat(sprintf("\nLog-likelihood: %s (df = %d); %s\n", format(x$loglik, digits = digits + 3),
              x$df, format_counts(x)))
  print_aliased(aliased_covariates(x))
  invisible(x)
}

#' @rdname mixed_logit-methods
#' @export
coef.mixed_logit <- function(object, ...) object$coefficients

#' @rdname mixed_logit-methods
#' @export
vcov.mixed_logit <- function(object, type = c("observed", "robust"), complete = TRUE, ...) {
  vcov.latent_class_logit(object, type, complete)
}

#' @rdname mixed_logit-methods
#' @export
logLik.mixed_logit <- function(object, ...) {
  structure(object$loglik, df = object$df, nobs = nobs(object), class = "logLik")
}

#' @rdname mixed_logit-methods
#' @export
nobs.mixed_logit <- function(object, ...) sum(object$weights > 0)

#' @rdname mixed_logit-methods
#' @export
confint.mixed_logit <- function(object, parm, level = 0.95, type = c("observed", "robust"),
                                ...) {
  confint.latent_class_logit(object, parm, level, type)
}

#' @rdname mixed_logit-methods
#' @export
df.residual.mixed_logit <- function(object, ...) df.residual.latent_class_logit(object)

#' @rdname mixed_logit-methods
#' @export
formula.mixed_logit <- function(x, ...) x$formula

#' @rdname mixed_logit-methods
#' @param formula For `model.frame`: a `"mixed_logit"` fit.
#' @export
model.frame.mixed_logit <- function(formula, ...) {
  if (!is.null(formula$model)) return(formula$model)
  model_frame(formula$call, formula$terms, environment(formula$terms))
}

#' @rdname mixed_logit-methods
#' @param newdata A data frame with the covariates of the fit, `id` and (for
#'   a choice model) `choice_set`: its units are new, and get new draws
#'   (`set.seed()` makes the probabilities reproducible).
#' @export
predict.mixed_logit <- function(object, newdata = NULL, type = c("response", "coefficients"),
                                ...) {
  type <- match.arg(type)
  if (type == "coefficients") {
    if (!is.null(newdata)) {
      stop("\"newdata\": conditional coefficients are those of the fit's own units, given their outcomes",
           call. = FALSE)
    }
    return(object$conditional)
  }
  if (is.null(newdata)) return(fitted(object))
  frame <- newdata_frame(object, newdata, response = FALSE)
  prepared <- prepare_units(frame, formula_terms_of(object), 1, response = FALSE,
                            fitting = FALSE, argument = "newdata", outcome = object$outcome,
                            aliased = aliased_covariates(object))
  layout <- object$layout
  if (!identical(prepared$setup$x_names, layout$x_names)) {
    stop("\"newdata\" does not give the covariates of the fit", call. = FALSE)
  }
  draw_type <- if (object$draw_type %in% mixed_draw_types) object$draw_type else "halton"
  plan <- mixed_draws_plan(object$n_draws, draw_type, prepared$n_units, layout$n_random)
  rows <- mxl_rows(prepared$sorted, object$outcome)
  chunks <- mxl_prepare_chunks(mxl_chunks(rows, prepared$n_units, NULL, plan, layout,
                                          object$outcome))
  results <- lapply(chunks, mxl_chunk_probabilities, theta = estimated_coefficients(object))
  response <- numeric(prepared$n_obs)
  response[prepared$order] <- mxl_fitted(results, rows$fitted)
  structure(response, names = rownames(frame))
}

#' @rdname mixed_logit-methods
#' @export
fitted.mixed_logit <- function(object, ...) fitted.latent_class_logit(object)

#' @rdname mixed_logit-methods
#' @export
residuals.mixed_logit <- function(object, type = c("response", "pearson"), ...) {
  residuals.latent_class_logit(object, type)
}

#' @rdname mixed_logit-methods
#' @export
summary.mixed_logit <- function(object, type = c("observed", "robust"), ...) {
  type <- match.arg(type)
  structure(list(call = object$call, description = mxl_description(object), type = type,
                 coefficients = coefficient_table(object, vcov(object, type = type)),
                 distribution = mxl_distribution_table(object, vcov(object, type = type,
                                                                    complete = FALSE)),
                 correlation = if (object$correlated) mxl_correlation(object),
                 loglik = logLik(object), aic = stats::AIC(object), bic = stats::BIC(object),
                 counts = format_counts(object), starts = object$starts,
                 best_starts = object$best_starts, convergence = object$convergence,
                 aliased_covariates = aliased_covariates(object)),
            class = "summary.mixed_logit")
}

#' @rdname mixed_logit-methods
#' @export
print.summary.mixed_logit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_call(x$call)
  cat(x$description, "; ", if (x$type == "robust") "robust (by unit)" else "observed-information",
      " standard errors\n\nParameters:\n", sep = "")
  stats::printCoefmat(x$coefficients, digits = digits, ...)
  cat("\nDistributions of the random coefficients:\n")
  print(x$distribution, digits = digits)
  if (!is.null(x$correlation)) {
    cat("\nCorrelations of the random coefficients' normal parts:\n")
    print(x$correlation, digits = digits)
  }
  cat(sprintf("\nLog-likelihood: %s (df = %d), AIC: %s, BIC: %s\n",
              format(c(x$loglik), digits = digits + 3), attr(x$loglik, "df"),
              format(x$aic, digits = digits + 3), format(x$bic, digits = digits + 3)))
  cat(x$counts, "\n", sep = "")
  print_aliased(x$aliased_covariates)
  steps <- x$convergence$iterations
  cat(sprintf("Starts: %d, of which %d reached the best log-likelihood; %s after %d Newton %s (max |gradient| %.1e)\n",
              nrow(x$starts), x$best_starts,
              if (x$convergence$converged) "converged" else "NOT converged",
              steps, if (steps == 1) "step" else "steps", x$convergence$gradient))
  invisible(x)
}

mxl_description <- function(object) {
  sprintf("Mixed %s, %d draws per unit (%s)", outcome_type(object$outcome)$description,
          object$n_draws, object$draw_type)
}

# The mean, median and sd of each random coefficient at theta (a vector
# named by statistic and coefficient), from the parameters of its
# distribution: m and s, the mean and sd of its normal part z (with
# correlated coefficients s is the root sum of squares of L's row).
mxl_moments <- function(theta, object) {
  random <- object$random
  stats <- lapply(names(random), function(name) {
    normal <- mxl_normal_part(theta, object, name)
    m <- normal[["mean"]]
    s <- normal[["sd"]]
    switch(random[[name]],
           normal = c(m, m, s),
           lognormal = c(exp(m + s^2 / 2), exp(m), sqrt(expm1(s^2)) * exp(m + s^2 / 2)),
           triangular = c(m, m, s / sqrt(6)),
           uniform = c(m, m, s / sqrt(3)),
           censored = {
             ratio <- m / s
             mean <- m * stats::pnorm(ratio) + s * stats::dnorm(ratio)
             second <- (m^2 + s^2) * stats::pnorm(ratio) + m * s * stats::dnorm(ratio)
             c(mean, max(0, m), sqrt(max(0, second - mean^2)))
           })
  })
  structure(unlist(stats), names = paste(rep(names(random), each = 3),
                                         c("mean", "median", "sd")))
}

# The mean and sd of the normal part z of random coefficient `name` at
# theta (with correlated coefficients the sd is the root sum of squares of
# L's row).
mxl_normal_part <- function(theta, object, name) {
  row <- if (object$correlated) paste0("chol:", name, ":") else paste0("sd:", name)
  c(mean = theta[[paste0("mean:", name)]], sd = sqrt(sum(theta[startsWith(names(theta), row)]^2)))
}

# The table of mxl_moments() with delta-method standard errors (by central
# differences of the closed forms), from the `covariance` of the estimated
# parameters.
mxl_distribution_table <- function(object, covariance) {
  theta <- estimated_coefficients(object)
  value <- mxl_moments(theta, object)
  jacobian <- vapply(seq_along(theta), function(j) {
    h <- 1e-6 * max(1, abs(theta[j]))
    up <- down <- theta
    up[j] <- up[j] + h
    down[j] <- down[j] - h
    (mxl_moments(up, object) - mxl_moments(down, object)) / (2 * h)
  }, value)
  se <- sqrt(pmax(0, diag(jacobian %*% covariance %*% t(jacobian))))
  statistic <- rep(c("mean", "median", "sd"), length(object$random))
  data.frame(coefficient = rep(names(object$random), each = 3),
             distribution = rep(unname(object$random), each = 3), statistic = statistic,
             estimate = unname(value), std.error = se, stringsAsFactors = FALSE)
}

# The correlation matrix L L' scaled to a unit diagonal.
mxl_correlation <- function(object) {
  names <- names(object$random)
  theta <- coef(object)
  factor <- matrix(0, length(names), length(names), dimnames = list(names, names))
  for (i in seq_along(names)) for (j in seq_len(i)) {
    factor[i, j] <- theta[[paste0("chol:", names[i], ":", names[j])]]
  }
  stats::cov2cor(tcrossprod(factor))
}

# Methods of the "latent_class_logit" object. They read the fitted object;
# none refits.

#' Methods for latent class logit fits
#'
#' `vcov()` gives the observed-information covariance (`type = "observed"`)
#' or the sandwich `V M V` with the outer product `M` of the units' scores
#' (each times the unit's weight), clustered by unit and without a
#' small-sample factor (`type = "robust"`). `summary()`, `confint()` take the
#' same `type`. `predict()` without `newdata` returns the fit's own posterior
#' class probabilities (units x classes), most likely classes or fitted
#' probabilities; with `newdata` it evaluates the fitted model on new units
#' (`"posterior"` and `"class"` need the outcome), reading ids, choice sets
#' and offsets from `newdata` and recomputing data-dependent terms such as
#' `scale()`, `poly()` and `splines::ns()` as in the fit, so that
#' `predict(fit, data, type = "response")` is `fitted(fit)`. `"response"` is
#' the probability of outcome 1 (binary) or of each alternative within its
#' set (choice), averaged over the classes with the unit's class shares
#' (`mixing = "prior"`) or, conditioning on the unit's own outcomes, with its
#' posterior class probabilities (`mixing = "posterior"`: for the people in
#' the data, or in `newdata`, which must then hold their outcomes; a unit's
#' id is not looked up in the fit's data). `"share"` (choice models) gives
#' the market share of each alternative in the choice sets of `newdata`, the
#' mean over the sets of its mixed probability (0 in a set without it),
#' with, for `interval = "confidence"`, delta-method standard errors (the
#' analytic Jacobian of the shares in the coefficients and the
#' observed-information covariance) and normal intervals. The alternatives
#' are the values of the column `alternative` of `newdata`, by default the
#' alternative index of a dfidx data frame, else the position of each row
#' in its set. For elasticities see [elasticities()].
#' `logLik()` has `df`, the number of parameters, and `nobs`, the number of
#' units of positive weight, which `BIC()` uses. `confint()` refuses a
#' `parm` that names no coefficient.
#'
#' `anova(fit1, fit2, ...)` tests nested fits to the same data (the same
#' outcome, units and weights; the fits are ordered by their numbers of
#' parameters, which must differ) by likelihood-ratio tests, in a table as
#' [stats::anova.glm()] gives it: residual df, \eqn{-2} log-likelihood, the
#' difference in parameters and the statistic, twice the gain in
#' log-likelihood, with its chi-squared p-value. Whether the models are
#' nested (one formula within the other) is for the user to see; fits with
#' different numbers of classes get a warning, since a class that empties is
#' on the boundary and the statistic does not then follow the chi-squared
#' distribution (compare BIC instead).
#'
#' Coefficients that the data cannot identify (see "Aliased coefficients" in
#' [latent_class_logit()]) are `NA` in `coef()`, `confint()` and the
#' summary, as in `glm()`; `vcov()` gives them `NA` rows and columns, or
#' leaves them out with `complete = FALSE`. They are not counted in `df`,
#' `AIC()` and `BIC()`.
#'
#' `residuals()` are the outcome minus the fitted probability
#' (`"response"`) or that difference over the binomial standard deviation
#' `sqrt(p (1 - p))`, times the square root of the unit's weight
#' (`"pearson"`), per row (per alternative in a choice model), padded as
#' `na.action` says. `df.residual()` is the number of outcomes (rows, or
#' choice sets) of units of positive weight minus the number of parameters.
#' `formula()` gives the model formula (with `.` expanded) and
#' `model.frame()` the model frame.
#'
#' @param object,x A `"latent_class_logit"` fit (or its summary for `print`).
#' @param type For `vcov`, `summary` and `confint`: `"observed"` or
#'   `"robust"`. For `predict`: `"posterior"`, `"class"`, `"response"` or
#'   `"coefficients"` or `"share"`.
#' @param complete For `vcov`: `TRUE` for rows and columns of `NA` for the
#'   aliased coefficients, as [stats::vcov()] of a `glm`; `FALSE` to leave
#'   them out.
#' @param mixing For `predict` of `"response"` and `"share"`: `"prior"` to
#'   mix the classes with each unit's class shares, `"posterior"` with its
#'   posterior class probabilities.
#' @param interval For `predict` of `"share"`: `"none"`, or `"confidence"`
#'   for delta-method standard errors and intervals at `level`.
#' @param alternative For `predict` of `"share"`: the column of `newdata`
#'   that labels the alternatives.
#' @param newdata A data frame with the variables of the fit, `id` and (for a
#'   choice model) `choice_set`; rows with missing values are dropped.
#' @param parm,level As for [stats::confint()].
#' @param digits Significant digits to print.
#' @param ... Passed on to [stats::printCoefmat()] by `print` methods;
#'   ignored elsewhere.
#' @return `vcov`: a named matrix. `summary`: an object of class
#'   `"summary.latent_class_logit"` with `classes` (a coefficient table per
#'   class), `membership`, `shares` (share and delta-method standard error),
#'   `loglik`, `aic`, `bic`, `entropy` (see below) and the counts.
#'   `predict`: a matrix (posterior: units x classes; coefficients: units x
#'   covariates, rows named by unit id), an integer vector named by unit
#'   (class), a numeric vector per row (response), or a vector of shares
#'   named by alternative (share; with intervals, a matrix with columns
#'   `share`, `std.error`, `lower` and `upper`).
#' @section What is counted:
#' The units are the independent observations of the model: `nobs()` counts
#' the units of positive weight, and `BIC()` takes that count. A unit's
#' outcomes are its rows (a binary or binomial model, one row holding the
#' trials of a binomial outcome) or its choice sets (a choice model, each
#' set of several rows, one per alternative); `df.residual()` is the number
#' of outcomes of the units of positive weight minus the number of
#' parameters, so that one class gives the residual df of [stats::glm()] on
#' the rows, or of a conditional logit on the sets. `print()` and
#' `summary()` report the units (marked `nobs`), the choice sets, the rows
#' and the residual df with what it counts.
#' @section Entropy:
#' The normalised entropy of the posterior class probabilities \eqn{w_{ic}}
#' of the \eqn{N} units, \eqn{1 + \sum_i \sum_c w_{ic} \log w_{ic} / (N \log C)},
#' is 1 when every unit belongs to one class for certain and 0 when every
#' posterior is uniform; it is `NA` for one class. Values near 1 mean the
#' classes are well separated, so that assigning units to their most likely
#' class loses little. With `weights`, units count by their weight (and
#' \eqn{N} is the total weight), as they do in the fit.
#' @name latent_class_logit-methods
NULL

#' @rdname latent_class_logit-methods
#' @export
print.latent_class_logit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_call(x$call)
  cat(lcl_description(x), "\n\nCoefficients by class:\n", sep = "")
  print(lcl_class_matrix(x), digits = digits)
  if (length(x$common_names)) {
    cat("\nCommon to all classes:\n")
    print(x$coefficients[grepl("^common:", names(x$coefficients))], digits = digits)
  }
  if (x$classes > 1) {
    cat("\nClass shares:\n")
    print(x$shares, digits = digits)
  }
  cat(sprintf("\nLog-likelihood: %s (df = %d)\n%s\n", format(x$loglik, digits = digits + 3),
              x$df, format_counts(x)))
  print_aliased(aliased_covariates(x))
  if (x$classes > 1) {
    cat(sprintf("Best log-likelihood reached by %d of %d starts (within %s)\n", x$best_starts,
                nrow(x$starts), format(lcl_best_tolerance)))
  }
  invisible(x)
}

#' @rdname latent_class_logit-methods
#' @importFrom stats coef
#' @export
coef.latent_class_logit <- function(object, ...) object$coefficients

#' @rdname latent_class_logit-methods
#' @importFrom stats vcov
#' @export
vcov.latent_class_logit <- function(object, type = c("observed", "robust"), complete = TRUE,
                                    ...) {
  type <- match.arg(type)
  check_flag(complete, "complete")
  stats::.vcov.aliased(object$aliased, if (type == "observed") object$covariance else
    object$robust_covariance, complete)
}

#' @rdname latent_class_logit-methods
#' @importFrom stats logLik
#' @export
logLik.latent_class_logit <- function(object, ...) {
  structure(object$loglik, df = object$df, nobs = nobs(object), class = "logLik")
}

#' @rdname latent_class_logit-methods
#' @importFrom stats nobs
#' @export
nobs.latent_class_logit <- function(object, ...) sum(object$weights > 0)

#' @rdname latent_class_logit-methods
#' @importFrom stats confint
#' @export
confint.latent_class_logit <- function(object, parm, level = 0.95,
                                       type = c("observed", "robust"), ...) {
  check_level(level)
  estimate <- coef(object)
  if (missing(parm)) parm <- names(estimate)
  known <- if (is.character(parm)) parm %in% names(estimate) else
    is.numeric(parm) & parm >= 1 & parm <= length(estimate) & parm == round(parm)
  if (!length(parm) || !all(known %in% TRUE)) {
    stop(sprintf("\"parm\" must name coefficients of the fit (or give their positions), not %s",
                 if (length(parm)) toString(parm[!known %in% TRUE]) else describe_value(parm)),
         call. = FALSE)
  }
  se <- sqrt(diag(vcov(object, type = type)))[parm]
  half <- (1 - level) / 2
  quantile <- stats::qnorm(c(half, 1 - half))
  interval <- estimate[parm] + outer(se, quantile)
  dimnames(interval) <- list(names(estimate[parm]),
                             sprintf("%s %%", format(100 * c(half, 1 - half), trim = TRUE,
                                                     digits = 3)))
  interval
}

#' @rdname latent_class_logit-methods
#' @importFrom stats fitted
#' @export
fitted.latent_class_logit <- function(object, ...) {
  stats::napredict(object$na.action, object$fitted.values)
}

#' @rdname latent_class_logit-methods
#' @importFrom stats residuals
#' @export
residuals.latent_class_logit <- function(object, type = c("response", "pearson"), ...) {
  type <- match.arg(type)
  fitted <- object$fitted.values
  # Aggregated outcomes as glm takes them: the observed proportion, with the
  # trials as prior weights.
  y <- object$y
  trials <- if (is.matrix(y)) y[, 1] + y[, 2] else 1
  residuals <- (if (is.matrix(y)) y[, 1] / trials else y) - fitted
  if (type == "pearson") {
    residuals <- residuals *
      sqrt((object$prior.weights %||% 1) * trials / (fitted * (1 - fitted)))
  }
  stats::naresid(object$na.action, residuals)
}

#' @rdname latent_class_logit-methods
#' @importFrom stats df.residual
#' @export
df.residual.latent_class_logit <- function(object, ...) object$n_outcomes - object$df

#' @rdname latent_class_logit-methods
#' @export
formula.latent_class_logit <- function(x, ...) x$formula

#' @rdname latent_class_logit-methods
#' @param formula For `model.frame`: a `"latent_class_logit"` fit.
#' @importFrom stats model.frame
#' @export
model.frame.latent_class_logit <- function(formula, ...) {
  if (!is.null(formula$model)) return(formula$model)
  model_frame(formula$call, formula$terms, environment(formula$terms))
}

#' @rdname latent_class_logit-methods
#' @importFrom stats predict
#' @export
predict.latent_class_logit <- function(object, newdata = NULL,
                                       type = c("posterior", "class", "response",
                                                "coefficients", "share"),
                                       mixing = c("prior", "posterior"),
                                       interval = c("none", "confidence"), level = 0.95,
                                       alternative = NULL, ...) {
  type <- match.arg(type)
  mixing <- match.arg(mixing)
  interval <- match.arg(interval)
  check_level(level)
  if (mixing == "posterior" && !type %in% c("response", "share")) {
    stop("\"mixing\" applies to type = \"response\" and \"share\"", call. = FALSE)
  }
  if (interval != "none" && type != "share") {
    stop("\"interval\" applies to type = \"share\"", call. = FALSE)
  }
  if (type == "share") {
    return(lcl_predict_shares(object, newdata, mixing, interval, level, alternative))
  }
  if (type == "coefficients") {
    return(lcl_posterior_coefficients(object, predict(object, newdata, type = "posterior")))
  }
  if (is.null(newdata) && mixing == "prior") {
    return(switch(type, posterior = object$posterior,
                  class = lcl_most_likely(object$posterior), response = fitted(object)))
  }
  # The posterior, and the response mixed by it, need the outcome.
  response <- type != "response" || mixing == "posterior"
  frame <- if (is.null(newdata)) model.frame(object) else
    newdata_frame(object, newdata, response)
  prepared <- lcl_prepare_newdata(object, frame, response)
  results <- lapply(prepared$chunks, lcl_chunk_posterior,
                    theta = estimated_coefficients(object), classes = object$classes,
                    mixing = mixing)
  predicted <- lcl_predict_chunks(results, prepared)
  switch(type, posterior = predicted$posterior,
         class = lcl_most_likely(predicted$posterior),
         response = structure(predicted$response, names = rownames(frame)))
}

# The prepared new data of the model frame `frame` for the predictions of
# `object`, with or without the `response`.
lcl_prepare_newdata <- function(object, frame, response) {
  prepared <- prepare_units(frame, formula_terms_of(object), object$classes, response,
                            fitting = FALSE, argument = "newdata", outcome = object$outcome,
                            aliased = aliased_covariates(object))
  if (!identical(prepared$setup$par_names, names(estimated_coefficients(object)))) {
    stop("\"newdata\" does not give the covariates of the fit", call. = FALSE)
  }
  prepared
}

#' @rdname latent_class_logit-methods
#' @param test For `anova`: `"Chisq"` (the same as `"LRT"`) for the p-values
#'   of the likelihood-ratio tests, or `"none"`.
#' @importFrom stats anova
#' @export
anova.latent_class_logit <- function(object, ..., test = c("Chisq", "LRT", "none")) {
  test <- match.arg(test)
  fits <- c(list(object), list(...))
  if (length(fits) < 2) {
    stop("anova() of a latent class fit compares nested fits: give two or more", call. = FALSE)
  }
  if (!all(vapply(fits, inherits, TRUE, "latent_class_logit"))) {
    stop("anova(): every model must be a latent_class_logit fit", call. = FALSE)
  }
  same_data <- vapply(fits[-1], function(fit) {
    identical(fit$y, object$y) && identical(fit$weights, object$weights) &&
      identical(fit$outcome, object$outcome)
  }, TRUE)
  if (!all(same_data)) {
    stop("anova(): the fits must be to the same data (outcome, units and weights)",
         call. = FALSE)
  }
  df <- vapply(fits, `[[`, 0, "df")
  if (anyDuplicated(df)) {
    stop("anova(): fits with the same number of parameters are not nested", call. = FALSE)
  }
  if (length(unique(vapply(fits, `[[`, 0, "classes"))) > 1) {
    warning("anova(): fits with different numbers of classes are not nested regularly: the likelihood-ratio statistic does not follow the chi-squared distribution; compare BIC",
            call. = FALSE)
  }
  fits <- fits[order(df)]
  minus_twice <- -2 * vapply(fits, `[[`, 0, "loglik")
  table <- data.frame("Resid. Df" = vapply(fits, stats::df.residual, 0),
                      "-2 logLik" = minus_twice,
                      Df = c(NA, diff(sort(df))), Deviance = c(NA, -diff(minus_twice)),
                      check.names = FALSE)
  if (test != "none") {
    table[["Pr(>Chi)"]] <- stats::pchisq(table$Deviance, table$Df, lower.tail = FALSE)
  }
  formulas <- vapply(fits, function(fit) {
    sprintf("%s, %s", deparse1(fit$formula), lcl_classes_label(fit$classes))
  }, "")
  rownames(table) <- seq_along(fits)
  structure(table, heading = c("Likelihood-ratio tests of latent class logit fits\n",
                               paste0("Model ", seq_along(fits), ": ", formulas, collapse = "\n")),
            class = c("anova", "data.frame"))
}

#' @rdname latent_class_logit-methods
#' @export
summary.latent_class_logit <- function(object, type = c("observed", "robust"), ...) {
  type <- match.arg(type)
  covariance <- vcov(object, type = type)
  table <- coefficient_table(object, covariance)
  classes <- lapply(seq_len(object$classes), function(c) {
    rows <- paste0("class", c, ":", object$x_names)
    structure(table[rows, , drop = FALSE], dimnames = list(object$x_names, colnames(table)))
  })
  common <- table[grepl("^common:", rownames(table)), , drop = FALSE]
  membership <- table[grepl("^share", rownames(table)), , drop = FALSE]
  share_se <- sqrt(diag(object$share_covariance[[type]]))
  structure(list(call = object$call, description = lcl_description(object), type = type,
                 classes = classes, common = common, membership = membership,
                 shares = cbind(Share = object$shares, "Std. Error" = share_se),
                 loglik = logLik(object), aic = stats::AIC(object), bic = stats::BIC(object),
                 entropy = lcl_entropy(object),
                 counts = format_counts(object), starts = object$starts,
                 best_starts = object$best_starts, convergence = object$convergence,
                 evaluation = object$evaluation,
                 aliased_covariates = aliased_covariates(object)),
            class = "summary.latent_class_logit")
}

#' @rdname latent_class_logit-methods
#' @export
print.summary.latent_class_logit <- function(x, digits = max(3L, getOption("digits") - 3L),
                                             ...) {
  print_call(x$call)
  cat(x$description, "; ", if (x$type == "robust") "robust (by unit)" else "observed-information",
      " standard errors\n", sep = "")
  for (c in seq_along(x$classes)) {
    cat(sprintf("\nClass %d (share %s):\n", c, format(x$shares[c, 1], digits = digits)))
    stats::printCoefmat(x$classes[[c]], digits = digits, ...)
  }
  if (nrow(x$common)) {
    cat("\nCommon to all classes:\n")
    stats::printCoefmat(x$common, digits = digits, ...)
  }
  if (nrow(x$membership)) {
    cat("\nClass membership (log-odds against class 1):\n")
    stats::printCoefmat(x$membership, digits = digits, ...)
    cat("\nClass shares (averaged over units):\n")
    print(x$shares, digits = digits)
  }
  cat(sprintf("\nLog-likelihood: %s (df = %d), AIC: %s, BIC: %s\n",
              format(c(x$loglik), digits = digits + 3), attr(x$loglik, "df"),
              format(x$aic, digits = digits + 3), format(x$bic, digits = digits + 3)))
  if (!is.na(x$entropy)) {
    cat(sprintf("Entropy of the class posteriors: %s (1 = classes fully separated)\n",
                format(x$entropy, digits = digits)))
  }
  cat(x$counts, "\n", sep = "")
  print_aliased(x$aliased_covariates)
  steps <- x$convergence$iterations
  at_limit <- sum(!x$starts$converged)
  cat(sprintf("Starts: %d, of which %d reached the best log-likelihood (within %s)%s; %s after %d Newton %s (max |gradient| %.1e)\n",
              nrow(x$starts), x$best_starts, format(lcl_best_tolerance),
              if (at_limit) sprintf(" and %d stopped at the iteration limit", at_limit) else "",
              if (x$convergence$converged) "converged" else "NOT converged",
              steps, if (steps == 1) "step" else "steps", x$convergence$gradient))
  if (x$evaluation$workers > 0) {
    where <- c(workers = "on the workers", caller = "in this process")
    cat(sprintf("Cluster of %d workers: random starts %s; evaluations of the %d %s %s\n",
                x$evaluation$workers, where[[x$evaluation$tasks]], x$evaluation$chunks,
                ngettext(x$evaluation$chunks, "chunk", "chunks"),
                where[[x$evaluation$evaluations]]))
  }
  invisible(x)
}

lcl_description <- function(object) {
  sprintf("Latent class %s, %s", outcome_type(object$outcome)$description,
          lcl_classes_label(object$classes))
}

# Class coefficients as a covariates x classes matrix.
lcl_class_matrix <- function(object) {
  matrix(object$coefficients[seq_len(length(object$x_names) * object$classes)],
         length(object$x_names),
         dimnames = list(object$x_names, paste0("class", seq_len(object$classes))))
}

lcl_most_likely <- function(posterior) {
  structure(max.col(posterior, ties.method = "first"), names = rownames(posterior))
}

# The parameters as the names of the coefficients give them: the covariate
# or membership covariate (`term`), the class (NA for coefficients that all
# classes share) and the component, "class" for a class's own coefficients
# (`class<c>:<term>`), "common" for shared ones (`common:<term>`) and
# "membership" for the log-odds of class c against class 1 (`share<c>:<term>`).
lcl_parameters <- function(object) {
  name <- names(coef(object))
  prefix <- sub(":.*", "", name)
  kind <- sub("[0-9]+$", "", prefix)
  data.frame(term = substring(name, nchar(prefix) + 2L),
             class = as.integer(substring(prefix, nchar(kind) + 1L)),
             component = unname(c(class = "class", common = "common",
                                  share = "membership")[kind]),
             stringsAsFactors = FALSE)
}

# The positions in coef() of each class's coefficients, classes x
# covariates: the class's own covariates, then the shared ones, whose
# column repeats one position.
lcl_coefficient_index <- function(object) {
  par <- lcl_parameters(object)
  own <- which(par$component == "class" & !object$aliased)
  common <- which(par$component == "common")
  terms <- c(unique(par$term[own]), par$term[common])
  index <- matrix(NA_integer_, object$classes, length(terms),
                  dimnames = list(paste0("class", seq_len(object$classes)), terms))
  index[cbind(par$class[own], match(par$term[own], terms))] <- own
  index[, par$term[common]] <- rep(common, each = object$classes)
  index
}

# Each unit's posterior mean coefficients: posterior (units x classes)
# times the classes' coefficients (classes x covariates).
lcl_posterior_coefficients <- function(object, posterior) {
  index <- lcl_coefficient_index(object)
  posterior %*% matrix(coef(object)[index], nrow(index), dimnames = dimnames(index))
}

# The normalised entropy of the fit's posterior (see the methods' help).
lcl_entropy <- function(object) {
  posterior <- object$posterior
  if (ncol(posterior) < 2) return(NA_real_)
  weights <- object$weights
  # 0 log 0 counts as 0.
  by_unit <- rowSums(ifelse(posterior > 0, posterior * log(posterior), 0))
  1 + sum(weights * by_unit) / (sum(weights) * log(ncol(posterior)))
}

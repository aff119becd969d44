# estfun() and bread() for the sandwich package, so that its covariances
# (sandwich(), vcovCL(), ...) work on a fit. sandwich is only suggested: the
# methods are registered when it is loaded (S3method(sandwich::estfun, ...)
# in NAMESPACE).

#' Score and bread of a latent class logit fit for the sandwich package
#'
#' Methods for [sandwich::estfun()] and [sandwich::bread()], available once
#' the sandwich package is loaded. `estfun()` gives each unit's score (the
#' gradient of its log-likelihood at the estimates, times its weight), a row
#' per unit in the order of `rownames(predict(fit, type = "posterior"))`,
#' units of weight 0 included (their rows are 0); `bread()` the
#' observed-information covariance times the number of those rows. Then
#' `sandwich::sandwich(fit)` is `vcov(fit, type = "robust", complete = FALSE)`
#' (the coefficients estimated, without the aliased ones), the sandwich
#' clustered by unit, and `sandwich::vcovCL()` without `cluster` takes each
#' row, a unit, as a cluster, with its own small-sample adjustments
#' (`type = "HC0", cadjust = FALSE` for none).
#' The scores are evaluated again from the model frame (`model.frame()`).
#'
#' @param x A `"latent_class_logit"` fit.
#' @param ... Not used.
#' @return `estfun()`: a units x coefficients matrix. `bread()`: a
#'   coefficients x coefficients matrix.
#' @examplesIf requireNamespace("sandwich", quietly = TRUE)
#' set.seed(1)
#' units <- 300
#' panel <- data.frame(unit = rep(seq_len(units), each = 6), x = rnorm(units * 6))
#' class <- rep(sample(1:2, units, replace = TRUE, prob = c(0.6, 0.4)), each = 6)
#' panel$y <- rbinom(nrow(panel), 1, plogis(c(-1, 1)[class] + c(1, -1)[class] * panel$x))
#' fit <- latent_class_logit(y ~ x, panel, id = unit, starts = 3, trace = FALSE)
#' all.equal(sandwich::sandwich(fit), vcov(fit, type = "robust"))
#' @name latent_class_logit-sandwich
NULL

#' @rdname latent_class_logit-sandwich
#' @exportS3Method sandwich::estfun
estfun.latent_class_logit <- function(x, ...) {
  prepared <- lcl_prepare_newdata(x, stats::model.frame(x), response = TRUE)
  theta <- estimated_coefficients(x)
  scores <- do.call(rbind, lapply(prepared$chunks, lcl_chunk_scores, theta = theta,
                                  classes = x$classes))
  dimnames(scores) <- list(as.character(prepared$unit_ids), names(theta))
  scores
}

#' @rdname latent_class_logit-sandwich
#' @exportS3Method sandwich::bread
bread.latent_class_logit <- function(x, ...) x$n_units * vcov(x, complete = FALSE)

# Willingness to pay from a mixed logit fit: each random coefficient's
# distribution scaled by minus the inverse of a fixed price coefficient.

#' @rdname wtp
#' @section Mixed logit:
#' The price coefficient must be fixed: the ratio to a random price
#' coefficient whose distribution reaches zero has no mean. A covariate
#' with a fixed coefficient has one willingness to pay (statistic
#' `"value"`); for a random coefficient the willingness to pay is
#' distributed across units as the coefficient times
#' \eqn{-1/\beta_{price}}, and its mean, median and standard deviation are
#' given (statistics `"mean"`, `"median"` and `"sd"`, from the moments that
#' `summary()` reports). Standard errors follow by the delta method, with
#' derivatives by central differences of the closed forms. The result has
#' a row per covariate other than the price and statistic: `term`,
#' `statistic`, `estimate`, `std.error`, `conf.low` and `conf.high`.
#' @export
wtp.mixed_logit <- function(object, price = "price", type = c("observed", "robust"),
                            level = 0.95, ...) {
  type <- match.arg(type)
  check_level(level)
  x_names <- object$layout$x_names
  if (!is.character(price) || length(price) != 1 || !price %in% x_names) {
    stop(sprintf("\"price\" must name a covariate of the fit (%s), not %s",
                 paste(x_names, collapse = ", "), describe_value(price)), call. = FALSE)
  }
  if (price %in% names(object$random)) {
    stop(sprintf("\"price\" (%s) has a random coefficient; willingness to pay needs a fixed price coefficient",
                 price), call. = FALSE)
  }
  terms <- setdiff(x_names, price)
  if (!length(terms)) {
    stop("\"price\" is the fit's only covariate: there is nothing to value", call. = FALSE)
  }
  random <- terms %in% names(object$random)
  statistic <- ifelse(random, list(c("mean", "median", "sd")), list("value"))
  ratios <- function(theta) {
    moments <- mxl_moments(theta, object)
    scale <- -1 / theta[[price]]
    unlist(lapply(seq_along(terms), function(i) {
      if (random[i]) {
        moments[paste(terms[i], statistic[[i]])] * c(scale, scale, abs(scale))
      } else theta[[terms[i]]] * scale
    }), use.names = FALSE)
  }
  delta <- delta_method(ratios, estimated_coefficients(object),
                        vcov(object, type = type, complete = FALSE))
  half_width <- stats::qnorm(1 - (1 - level) / 2) * delta$std.error
  data.frame(term = rep(terms, lengths(statistic)), statistic = unlist(statistic),
             estimate = delta$estimate, std.error = delta$std.error,
             conf.low = delta$estimate - half_width, conf.high = delta$estimate + half_width,
             stringsAsFactors = FALSE)
}

# The values of f(theta) and their delta-method standard errors under
# `covariance`, with the Jacobian by central differences.
delta_method <- function(f, theta, covariance) {
  value <- f(theta)
  jacobian <- vapply(seq_along(theta), function(j) {
    h <- 1e-6 * max(1, abs(theta[j]))
    up <- down <- theta
    up[j] <- up[j] + h
    down[j] <- down[j] - h
    (f(up) - f(down)) / (2 * h)
  }, value)
  jacobian <- matrix(jacobian, length(value))
  list(estimate = unname(value),
       std.error = sqrt(pmax(0, rowSums((jacobian %*% covariance) * jacobian))))
}

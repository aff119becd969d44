# Willingness to pay from a latent class fit: ratios of coefficients to the
# price coefficient, class by class, with delta-method standard errors.

#' Willingness to pay
#'
#' The willingness to pay for a covariate is the price change that offsets
#' a unit change in it: \eqn{-\beta_{term} / \beta_{price}}. For a latent
#' class fit it is given in each class with that class's coefficients; for a
#' mixed logit fit, see below. A coefficient that all classes share
#' (`common:<term>`) enters every class's ratio; when both the price and the
#' term have shared coefficients, the ratio is the same in every class and
#' is given once, with class `NA`. Standard errors follow by the delta method
#' from `vcov(object, type = type)`, and the confidence limits are the
#' estimate plus and minus the normal quantile times the standard error.
#'
#' The ratio is meaningful when the price coefficient is clearly away from
#' zero in every class: a class whose price coefficient is near zero (or has
#' the wrong sign) gives huge or meaningless values with huge standard
#' errors. In a binary model the ratio for `(Intercept)` is the price at
#' which the probability of outcome 1 is one half, for covariates at zero.
#'
#' @param object A `"latent_class_logit"` or `"mixed_logit"` fit.
#' @param price The name of the price covariate, a class covariate of the
#'   fit's formula (or one whose coefficient all classes share); for a mixed
#'   logit fit, a covariate with a fixed coefficient. Its units are the units
#'   of the results.
#' @param type `"observed"` or `"robust"`, as for [vcov()][latent_class_logit-methods].
#' @param level The confidence level of the intervals.
#' @param ... Not used.
#' @return For a latent class fit, a data frame with a row per class and
#'   covariate other than the price: `class` (integer; `NA` for a ratio of
#'   shared coefficients), `term`, `estimate`, `std.error`, `conf.low` and
#'   `conf.high`. For a mixed logit fit, see "Mixed logit".
#' @seealso [latent_class_logit()], [mixed_logit()]
#' @examples
#' set.seed(7)
#' people <- 200
#' taste <- sample(1:2, people, replace = TRUE)
#' set <- rep(seq_len(people * 4), each = 3)
#' trips <- data.frame(person = ceiling(set / 4), trip = set,
#'                     cost = runif(length(set), 1, 20), time = runif(length(set), 10, 90))
#' utility <- ifelse(taste[trips$person] == 1, -0.25 * trips$cost - 0.02 * trips$time,
#'                   -0.05 * trips$cost - 0.06 * trips$time) - log(-log(runif(length(set))))
#' trips$chosen <- utility == ave(utility, trips$trip, FUN = max)
#' fit <- latent_class_logit(chosen ~ cost + time, trips, id = person, choice_set = trip,
#'                           starts = 3, trace = FALSE)
#' # The value of an hour of travel time, in units of cost:
#' transform(wtp(fit, price = "cost"), per_hour = -60 * estimate)
#' @export
wtp <- function(object, price = "price", ...) UseMethod("wtp")

#' @export
wtp.default <- function(object, price = "price", ...) {
  stop("\"object\" must be a latent_class_logit() fit or a mixed_logit() fit", call. = FALSE)
}

#' @rdname wtp
#' @export
wtp.latent_class_logit <- function(object, price = "price", type = c("observed", "robust"),
                                   level = 0.95, ...) {
  type <- match.arg(type)
  check_level(level)
  index <- lcl_coefficient_index(object)
  if (!is.character(price) || length(price) != 1 || !price %in% colnames(index)) {
    stop(sprintf("\"price\" must name a covariate of the fit (%s), not %s",
                 paste(colnames(index), collapse = ", "), describe_value(price)), call. = FALSE)
  }
  if (ncol(index) == 1) {
    stop("\"price\" is the fit's only covariate: there is nothing to value", call. = FALSE)
  }
  shared <- lcl_parameters(object)$component[index[1, ]] == "common"
  names(shared) <- colnames(index)
  # One row per class and term; one for all classes when both coefficients are shared.
  ratios <- do.call(rbind, lapply(setdiff(colnames(index), price), function(term) {
    both_shared <- shared[[term]] && shared[[price]]
    rows <- if (both_shared) 1L else seq_len(nrow(index))
    data.frame(class = if (both_shared) NA_integer_ else rows,
               term = term, numerator = index[rows, term], denominator = index[rows, price])
  }))
  theta <- coef(object)
  numerator <- theta[ratios$numerator]
  denominator <- theta[ratios$denominator]
  estimate <- -numerator / denominator
  jacobian <- matrix(0, length(estimate), length(theta))
  jacobian[cbind(seq_along(estimate), ratios$numerator)] <- -1 / denominator
  jacobian[cbind(seq_along(estimate), ratios$denominator)] <- numerator / denominator^2
  jacobian <- jacobian[, !object$aliased, drop = FALSE]
  std.error <- sqrt(rowSums((jacobian %*% vcov(object, type = type, complete = FALSE)) *
                              jacobian))
  half_width <- stats::qnorm(1 - (1 - level) / 2) * std.error
  data.frame(class = ratios$class, term = ratios$term, estimate = unname(estimate),
             std.error = std.error, conf.low = unname(estimate - half_width),
             conf.high = unname(estimate + half_width), stringsAsFactors = FALSE)
}

# What a choice model predicts for a scenario, a data frame of choice sets:
# the market shares of the alternatives with delta-method intervals
# (predict(type = "share")) and the elasticities of the choice
# probabilities.

#' Elasticities of the choice probabilities of a latent class choice model
#'
#' The elasticity of the probability \eqn{P_j} of alternative \eqn{j} with
#' respect to the attribute \eqn{x_m} of alternative \eqn{m}: the
#' percentage change of \eqn{P_j} for a one per cent change of \eqn{x_m},
#' \eqn{(\partial P_j / \partial x_m) x_m / P_j}, in one choice set (the
#' scenario). In class \eqn{c}, whose conditional logit gives the
#' probabilities \eqn{P_{jc}}, it is \eqn{\beta_c x_m (1 - P_{mc})} for
#' \eqn{j = m} (own) and \eqn{-\beta_c x_m P_{mc}} otherwise (cross), as
#' `effects(type = "rr")` of mlogit gives them. For the model, the
#' probability is the mixture \eqn{P_j = \sum_c \pi_c P_{jc}} with the
#' unit's class shares \eqn{\pi_c}, and its elasticity is
#' \eqn{\sum_c \pi_c \beta_c P_{jc} (1[j = m] - P_{mc}) x_m / P_j}: the
#' elasticity of the mixed probability, which is not the average of the
#' classes' elasticities (classes with a larger probability of \eqn{j}
#' weigh more), and whose cross elasticities differ between alternatives.
#'
#' The attribute must enter the model linearly, as a covariate of its own
#' (a class coefficient or one that all classes share), and in no other
#' term (such as `log(price)` or `price:income`).
#'
#' @param object A `"latent_class_logit"` fit of a choice model.
#' @param attribute The name of the attribute, a covariate of the fit.
#' @param newdata A data frame (or a dfidx data frame) holding one choice set
#'   of one unit, a row per alternative, with the variables of the fit, its
#'   `id` and `choice_set`. The class shares are those of the unit's
#'   membership covariates.
#' @param alternative The column of `newdata` that labels the alternatives
#'   (by default, for a dfidx data frame, its alternative index; else the
#'   rows are labelled by their position).
#' @param by_class `TRUE` to give each class's elasticities as well.
#' @return A matrix with a row per alternative whose attribute changes and a
#'   column per alternative whose probability responds (so that row `m`
#'   holds the effects of `x_m`, the own elasticity on the diagonal), as
#'   mlogit's `effects()`. With `by_class`, an array whose third dimension
#'   is `"mixture"`, then `"class1"`, `"class2"`, ...
#' @seealso [predict()][latent_class_logit-methods] with `type = "share"`
#'   for market shares.
#' @examples
#' set.seed(7)
#' people <- 200
#' taste <- sample(1:2, people, replace = TRUE)
#' set <- rep(seq_len(people * 4), each = 3)
#' trips <- data.frame(person = ceiling(set / 4), trip = set,
#'                     mode = c("bus", "car", "train"),
#'                     cost = runif(length(set), 1, 20), time = runif(length(set), 10, 90))
#' utility <- ifelse(taste[trips$person] == 1, -0.25 * trips$cost - 0.02 * trips$time,
#'                   -0.05 * trips$cost - 0.06 * trips$time) - log(-log(runif(length(set))))
#' trips$chosen <- utility == ave(utility, trips$trip, FUN = max)
#' fit <- latent_class_logit(chosen ~ cost + time, trips, id = person, choice_set = trip,
#'                           starts = 3, trace = FALSE)
#' scenario <- data.frame(person = 0, trip = 0, mode = c("bus", "car", "train"),
#'                        cost = c(5, 12, 9), time = c(60, 25, 40))
#' elasticities(fit, "cost", scenario, alternative = "mode", by_class = TRUE)
#' @export
elasticities <- function(object, attribute, newdata, alternative = NULL, by_class = FALSE) {
  if (!inherits(object, "latent_class_logit")) {
    stop("\"object\" must be a latent_class_logit() fit", call. = FALSE)
  }
  check_flag(by_class, "by_class")
  index <- lcl_coefficient_index(object)
  if (!is.character(attribute) || length(attribute) != 1 || !attribute %in% colnames(index)) {
    stop(sprintf("\"attribute\" must name a covariate of the fit (%s), not %s",
                 paste(colnames(index), collapse = ", "), describe_value(attribute)),
         call. = FALSE)
  }
  lcl_check_linear(object, attribute)
  if (missing(newdata) || is.null(newdata)) {
    stop("\"newdata\" is missing: elasticities are those of the one choice set of newdata",
         call. = FALSE)
  }
  scenario <- lcl_scenario(object, newdata, alternative, response = FALSE)
  if (scenario$prepared$n_sets != 1) {
    stop(sprintf("\"newdata\" must hold one choice set, not %d", scenario$prepared$n_sets),
         call. = FALSE)
  }
  at <- scenario$probabilities()
  x <- scenario$prepared$sorted$x[, attribute]
  beta <- coef(object)[index[, attribute]]
  share <- at$share[1, ]
  n_alt <- length(x)
  # In class c, the derivative of P_jc in x_m, times x_m / P_jc:
  # beta_c x_m (1[j = m] - P_mc), alternatives m in rows.
  class_elasticity <- lapply(seq_along(beta), function(c) {
    beta[c] * x * (diag(n_alt) - matrix(at$by_class[, c], n_alt, n_alt))
  })
  # The mixed probability's derivative is the share-weighted sum of the
  # classes' derivatives, P_jc times their elasticities over x_m.
  slope <- Reduce(`+`, lapply(seq_along(beta), function(c) {
    share[c] * class_elasticity[[c]] * rep(at$by_class[, c], each = n_alt)
  }))
  mixture <- slope / rep(at$probability, each = n_alt)
  labels <- list(scenario$labels, scenario$labels)
  if (!by_class) return(structure(mixture, dimnames = labels))
  array(c(mixture, unlist(class_elasticity)), c(n_alt, n_alt, length(beta) + 1),
        dimnames = c(labels, list(c("mixture", paste0("class", seq_along(beta))))))
}

# The market shares of the alternatives in the choice sets of `newdata`
# (predict(type = "share")): the mean over the sets of each alternative's
# mixed probability (0 in a set without it), with delta-method standard
# errors and intervals from the observed-information covariance.
lcl_predict_shares <- function(object, newdata, mixing, interval, level, alternative) {
  if (is.null(newdata)) {
    stop("\"newdata\" is missing: type = \"share\" gives the shares of the alternatives in the choice sets of newdata",
         call. = FALSE)
  }
  if (interval == "confidence" && mixing == "posterior") {
    stop("\"interval\": intervals of shares are for mixing = \"prior\"", call. = FALSE)
  }
  scenario <- lcl_scenario(object, newdata, alternative, response = mixing == "posterior")
  prepared <- scenario$prepared
  if (mixing == "posterior") {
    probability <- lcl_predict_chunks(lapply(prepared$chunks, lcl_chunk_posterior,
                                             theta = estimated_coefficients(object),
                                             classes = object$classes, mixing = mixing),
                                      prepared)$response[prepared$order]
  } else {
    at <- scenario$probabilities()
    probability <- at$probability
  }
  share <- rowsum(probability, scenario$labels)[, 1] / prepared$n_sets
  if (interval == "none") return(share)
  jacobian <- rowsum(at$jacobian, scenario$labels) / prepared$n_sets
  std.error <- sqrt(rowSums((jacobian %*% vcov(object, complete = FALSE)) * jacobian))
  half_width <- stats::qnorm(1 - (1 - level) / 2) * std.error
  cbind(share = share, std.error = std.error, lower = share - half_width,
        upper = share + half_width)
}

# The choice sets of `newdata` for the predictions of a choice model: the
# prepared data (with the `response` when it is needed), the label of each
# row in sorted order, and a function that gives, rows in sorted order, the
# class shares, the class and mixed choice probabilities and the mixed
# probabilities' derivatives (lcl_block_choice_probabilities()).
lcl_scenario <- function(object, newdata, alternative, response) {
  if (object$outcome != "choice") {
    stop("\"object\" must be a choice model (fitted with choice_set)", call. = FALSE)
  }
  frame <- newdata_frame(object, newdata, response)
  prepared <- lcl_prepare_newdata(object, frame, response)
  labels <- lcl_alternative_labels(newdata, alternative, frame, prepared)
  probabilities <- function() {
    blocks <- unlist(lapply(prepared$chunks, `[[`, "blocks"), recursive = FALSE)
    parts <- lapply(blocks, lcl_block_choice_probabilities,
                    theta = estimated_coefficients(object), classes = object$classes)
    list(share = do.call(rbind, lapply(parts, `[[`, "share")),
         by_class = do.call(rbind, lapply(parts, `[[`, "by_class")),
         probability = unlist(lapply(parts, `[[`, "probability")),
         jacobian = do.call(rbind, lapply(parts, `[[`, "jacobian")))
  }
  list(prepared = prepared, labels = labels, probabilities = probabilities)
}

# The labels of the alternatives of the rows of `frame` (the model frame of
# `newdata`), in the sorted order of `prepared`: the column `alternative` of
# newdata, by default a dfidx data frame's alternative index, else the
# position of the row in its choice set.
lcl_alternative_labels <- function(newdata, alternative, frame, prepared) {
  alternative <- alternative %||% dfidx_index(newdata)$alternative
  if (is.null(alternative)) {
    return(factor(prepared$sorted$groups$position))
  }
  plain <- plain_data(newdata)
  if (!is.character(alternative) || length(alternative) != 1 ||
      !alternative %in% names(plain)) {
    stop(sprintf("\"alternative\" must name the column of newdata that labels the alternatives, not %s",
                 describe_value(alternative)), call. = FALSE)
  }
  plain[[alternative]][match(rownames(frame), rownames(plain))][prepared$order]
}

# An error unless `attribute` enters the fit's formulas only as a term of
# its own.
lcl_check_linear <- function(object, attribute) {
  labels <- unlist(lapply(list(object$formula, object$common), function(formula) {
    if (!is.null(formula)) attr(stats::terms(formula), "term.labels")
  }))
  involved <- labels[vapply(labels, function(label) attribute %in% all.vars(str2lang(label)),
                            TRUE)]
  if (!attribute %in% involved) {
    stop(sprintf("\"attribute\": %s is not a variable of the model: elasticities need a covariate of its own",
                 attribute), call. = FALSE)
  }
  if (!identical(unique(involved), attribute)) {
    stop(sprintf("\"attribute\": %s enters the model other than linearly (%s): elasticities need a covariate of its own",
                 attribute, paste(setdiff(involved, attribute), collapse = ", ")), call. = FALSE)
  }
}

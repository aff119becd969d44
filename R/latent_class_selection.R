# Choosing the number of classes: latent_class_logit() with a vector of
# counts fits each one and returns the fits together, with a table of the
# criteria for choosing among them.

#' Latent class logit fits for several numbers of classes
#'
#' `latent_class_logit()` with a vector of counts as `classes` fits the model
#' once for each count, in increasing order, and returns the fits together
#' as an object of class `"latent_class_selection"`: a list of the fits
#' named by count, so that `selection[["3"]]` is the fit with three classes,
#' with every method of a single fit. Each fit is the fit that
#' `latent_class_logit()` would give with that count alone, with its own
#' random starts drawn one count after the other (one `set.seed()` before
#' the call makes them all reproducible), and its `call` names that count.
#' A warning of one fit is given with its count.
#'
#' `as.data.frame()` gives a row per fit with the criteria for choosing
#' among them: `classes`, `logLik`, `df` (the number of parameters), `AIC`,
#' `BIC` (which counts units), `entropy` (the normalised entropy of the
#' posterior class probabilities, 1 when the classes are fully separated,
#' `NA` for one class; see [latent_class_logit-methods]), `smallest_share`
#' (the smallest average class share) and `best_starts` (how many starts
#' reached the best log-likelihood). `print()` shows that table; `plot()`
#' draws AIC and BIC against the number of classes.
#'
#' BIC is the usual guide: it tends to choose the true number of classes in
#' large samples, while AIC tends to choose too many. A fit whose smallest
#' class holds few units, whose best log-likelihood few starts reached, or
#' whose entropy is low deserves a second look before it is chosen.
#'
#' @param x A `"latent_class_selection"` object.
#' @param row.names,optional Not used (the rows are named by count).
#' @param digits Significant digits of `entropy` and `smallest_share` (the
#'   log-likelihood and criteria are printed with two decimals).
#' @param ... Not used.
#' @return `as.data.frame()`: a data frame with a row per fit. `print()` and
#'   `plot()` return `x` invisibly.
#' @seealso [latent_class_logit()]
#' @examples
#' set.seed(1)
#' units <- 300
#' panel <- data.frame(unit = rep(seq_len(units), each = 6), x = rnorm(units * 6))
#' class <- rep(sample(1:2, units, replace = TRUE, prob = c(0.6, 0.4)), each = 6)
#' panel$y <- rbinom(nrow(panel), 1, plogis(c(-1, 1)[class] + c(1, -1)[class] * panel$x))
#' fits <- latent_class_logit(y ~ x, panel, id = unit, classes = 1:3, starts = 3,
#'                            trace = FALSE)
#' fits
#' plot(fits)
#' summary(fits[["2"]])
#' @name latent_class_selection
NULL

# The selection from the call of latent_class_logit() (evaluated in `env`):
# the call with each count in turn, in increasing order.
lcl_select <- function(call, classes, trace, env) {
  if (!(is.double(classes) || is.integer(classes)) || length(classes) == 0) {
    stop("\"classes\" must be a number of classes or a vector of them, not ",
         describe_value(classes), call. = FALSE)
  }
  for (count in classes) check_count(count, "classes", min = 1)
  if (anyDuplicated(classes)) {
    stop(sprintf("\"classes\" gives %s more than once: give each count once",
                 format(classes[anyDuplicated(classes)])), call. = FALSE)
  }
  classes <- sort(as.integer(classes))
  fits <- lapply(classes, function(count) {
    if (trace) message("Fitting ", lcl_classes_label(count))
    call$classes <- as.numeric(count)
    prefixed <- function(condition) sprintf("classes = %d: %s", count, conditionMessage(condition))
    withCallingHandlers(
      tryCatch(eval(call, env), error = function(e) stop(prefixed(e), call. = FALSE)),
      warning = function(w) {
        warning(prefixed(w), call. = FALSE)
        invokeRestart("muffleWarning")
      })
  })
  names(fits) <- classes
  selection <- structure(fits, call = call, class = "latent_class_selection")
  lcl_warn_falling(as.data.frame(selection))
  selection
}

#' @rdname latent_class_selection
#' @export
as.data.frame.latent_class_selection <- function(x, row.names = NULL, optional = FALSE, ...) {
  fits <- unclass(x)
  criterion <- function(f) vapply(fits, f, 0)
  data.frame(classes = vapply(fits, function(fit) as.integer(fit$classes), 0L),
             logLik = criterion(function(fit) c(logLik(fit))),
             df = vapply(fits, function(fit) as.integer(attr(logLik(fit), "df")), 0L),
             AIC = criterion(stats::AIC), BIC = criterion(stats::BIC),
             entropy = criterion(lcl_entropy),
             smallest_share = criterion(function(fit) min(fit$shares)),
             best_starts = vapply(fits, function(fit) as.integer(fit$best_starts), 0L),
             row.names = names(fits))
}

#' @rdname latent_class_selection
#' @export
print.latent_class_selection <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  table <- as.data.frame(x)
  print_call(attr(x, "call"))
  cat(sprintf("Latent class %s, %s classes\n\n", outcome_type(x[[1]]$outcome)$description,
              paste(table$classes, collapse = ", ")))
  shown <- table
  shown[c("logLik", "AIC", "BIC")] <- lapply(table[c("logLik", "AIC", "BIC")], function(value) {
    format(round(value, 2), nsmall = 2)
  })
  shown[c("entropy", "smallest_share")] <- lapply(table[c("entropy", "smallest_share")],
                                                  format, digits = digits)
  print(shown, row.names = FALSE)
  cat(sprintf("\nLowest AIC: %s; lowest BIC: %s\n",
              lcl_classes_label(table$classes[which.min(table$AIC)]),
              lcl_classes_label(table$classes[which.min(table$BIC)])))
  invisible(x)
}

lcl_classes_label <- function(count) sprintf("%d class%s", count, if (count == 1) "" else "es")

# A warning when AIC or BIC still falls from the second largest number of
# classes to the largest: the best number may lie beyond the counts fitted.
lcl_warn_falling <- function(table) {
  k <- nrow(table)
  if (k < 2) return(invisible())
  falling <- c(AIC = table$AIC[k] < table$AIC[k - 1], BIC = table$BIC[k] < table$BIC[k - 1])
  if (any(falling)) {
    warning(sprintf("%s %s still falling at %s, the most fitted: fit more classes before choosing",
                    paste(names(falling)[falling], collapse = " and "),
                    if (sum(falling) > 1) "are" else "is",
                    lcl_classes_label(table$classes[k])), call. = FALSE)
  }
}

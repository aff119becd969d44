# Methods of the results of polychoric(): a pair or table ("polychoric")
# and a matrix ("polychoric_matrix").

#' @export
print.polychoric <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  kind <- if (all(dim(x$counts) == 2)) "Tetrachoric" else "Polychoric"
  cat(sprintf("%s correlation (%s), %d x %d table, n = %s\n", kind, method_label(x$method),
              nrow(x$counts), ncol(x$counts), format(x$nobs)))
  cat(sprintf("rho = %s", format(x$rho, digits = digits)))
  if (!is.na(x$std_err)) {
    cat(sprintf(" (standard error %s%s)", format(x$std_err, digits = digits),
                if (x$method == "two-step") ", conditional on the thresholds" else ""))
  }
  cat("\n")
  if (isTRUE(x$boundary)) cat("The estimate is on the boundary.\n")
  invisible(x)
}

method_label <- function(method) {
  if (method == "ml") "joint maximum likelihood" else "two-step"
}

#' @export
summary.polychoric <- function(object, ...) {
  rho_row <- c(object$rho, object$std_err)
  thresholds <- lapply(names(object$thresholds), function(variable) {
    cuts <- object$thresholds[[variable]]
    se <- if (object$method == "ml" && !is.null(object$vcov)) {
      sqrt(diag(object$vcov))[paste0(variable, ":", names(cuts))]
    } else rep(NA_real_, length(cuts))
    cbind(Estimate = cuts, `Std. Error` = se)
  })
  names(thresholds) <- names(object$thresholds)
  structure(list(call = object$call, method = object$method,
                 correlation = rbind(rho = c(Estimate = rho_row[1], `Std. Error` = rho_row[2])),
                 thresholds = thresholds, counts = object$counts, nobs = object$nobs,
                 loglik = object$loglik, convergence = object$convergence,
                 iterations = object$iterations, score = object$score),
            class = "summary.polychoric")
}

#' @export
print.summary.polychoric <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("Method: %s; n = %s\n\n", method_label(x$method), format(x$nobs)))
  cat("Correlation:\n")
  print(x$correlation, digits = digits)
  if (x$method == "two-step") cat("(standard error conditional on the thresholds)\n")
  for (variable in names(x$thresholds)) {
    cat(sprintf("\nThresholds of %s:\n", variable))
    print(x$thresholds[[variable]], digits = digits)
  }
  if (!is.null(x$loglik)) {
    cat(sprintf("\nLog-likelihood: %s; %d iterations; convergence %d",
                format(x$loglik, digits = digits + 3), x$iterations, x$convergence))
    cat(sprintf(" (%s)\n", c("converged", "not converged", "boundary estimate")[x$convergence + 1]))
    cat("Score at the estimate:", format(x$score, digits = 3), "\n")
  }
  invisible(x)
}

#' @export
vcov.polychoric <- function(object, ...) object$vcov

#' @export
logLik.polychoric <- function(object, ...) {
  structure(object$loglik, df = length(object$coefficients), nobs = object$nobs,
            class = "logLik")
}

#' @export
nobs.polychoric <- function(object, ...) object$nobs

#' @export
print.polychoric_matrix <- function(x, digits = max(3L, getOption("digits") - 4L), ...) {
  cat(sprintf("Polychoric correlation matrix (%s), %d variables\n", method_label(x$method),
              nrow(x$rho)))
  print(round(x$rho, digits))
  invisible(x)
}

#' @export
summary.polychoric_matrix <- function(object, ...) {
  structure(object, class = "summary.polychoric_matrix")
}

#' @export
print.summary.polychoric_matrix <- function(x, digits = max(3L, getOption("digits") - 4L), ...) {
  print.polychoric_matrix(x, digits = digits)
  cat("\nStandard errors",
      if (x$method == "two-step") "(conditional on the thresholds)", ":\n", sep = " ")
  print(round(x$std_err, digits))
  counts <- x$nobs[upper.tri(x$nobs)]
  cat(sprintf("\nObservations per pair: %s to %s\n", format(min(counts)), format(max(counts))))
  cat(sprintf("Smallest eigenvalue: %s\n", format(x$min_eigenvalue, digits = digits)))
  codes <- x$convergence[upper.tri(x$convergence)]
  cat(sprintf("Pairs: %d converged, %d on the boundary, %d not converged, %d not estimable\n",
              sum(codes == 0, na.rm = TRUE), sum(codes == 2, na.rm = TRUE),
              sum(codes == 1, na.rm = TRUE), sum(is.na(codes))))
  cat("\nThresholds:\n")
  for (variable in names(x$thresholds)) {
    cat(sprintf("  %s: %s\n", variable,
                paste(format(x$thresholds[[variable]], digits = digits), collapse = " ")))
  }
  invisible(x)
}

#' @export
as.matrix.polychoric_matrix <- function(x, ...) x$rho

# What the methods of the latent class and mixed logit fits share: the
# estimated and aliased coefficients, the table of coefficients, and the
# call, counts and aliased covariates that print() and summary() show.

# The estimated coefficients, without the aliased ones.
estimated_coefficients <- function(object) object$coefficients[!object$aliased]

# The estimated coefficients `estimated` with NA for the `aliased` ones, as
# coef() gives them.
with_aliased <- function(estimated, aliased) {
  coefficients <- structure(rep(NA_real_, length(aliased)), names = names(aliased))
  coefficients[!aliased] <- estimated
  coefficients
}

# The class covariates whose coefficients are aliased.
aliased_covariates <- function(object) {
  object$x_names[object$aliased[seq_along(object$x_names)]]
}

print_aliased <- function(aliased) {
  if (length(aliased)) {
    cat(sprintf("Not identified, coefficients NA (aliased): %s\n",
                paste(aliased, collapse = ", ")))
  }
}

# Estimates, standard errors, z values and p-values, a row per coefficient.
coefficient_table <- function(object, covariance) {
  estimate <- coef(object)
  se <- sqrt(diag(covariance))
  z <- estimate / se
  cbind(Estimate = estimate, "Std. Error" = se, "z value" = z,
        "Pr(>|z|)" = 2 * stats::pnorm(-abs(z)))
}

print_call <- function(call) {
  cat("\nCall:\n", paste(deparse(call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
}

# What the fit counts: the units (which nobs() and BIC count), the choice
# sets and the rows (the outcomes of df.residual(): the sets of a choice
# model, else the rows), with what was dropped and the total weight.
format_counts <- function(object) {
  counted <- function(n, what) {
    sprintf("%s %s%s", format(n, big.mark = ",", scientific = FALSE), what,
            if (n == 1) "" else "s")
  }
  weights <- object$weights
  outcomes <- if (is.null(object$n_sets)) "rows" else "choice sets"
  positive <- nobs(object)
  paste0("Observations: ", counted(object$n_units, "unit"),
         if (positive < object$n_units) sprintf(", %s of positive weight", format(positive)),
         " (nobs), ",
         if (!is.null(object$n_sets)) paste0(counted(object$n_sets, "choice set"), " of "),
         counted(object$n_obs, "row"),
         if (!is.null(object$n_sets)) " (alternatives)",
         if (is.matrix(object$y)) {
           sprintf(" of %s trials", format(sum(object$y), big.mark = ",", scientific = FALSE))
         },
         if (length(object$n_rows_empty) && object$n_rows_empty) {
           sprintf(" (%s without trials dropped)", counted(object$n_rows_empty, "row"))
         },
         if (object$n_dropped) {
           sprintf(" (%s with missing values dropped%s)", counted(object$n_dropped, "row"),
                   if (length(object$n_sets_dropped)) {
                     paste(", the whole of", counted(object$n_sets_dropped, "choice set"))
                   } else "")
         },
         if (any(weights != 1)) {
           sprintf("; weighted, total weight %s", format(sum(weights), digits = 6))
         },
         sprintf("; residual df %s (%s%s less parameters)",
                 format(stats::df.residual(object), scientific = FALSE), outcomes,
                 if (positive < object$n_units) " of units of positive weight" else ""))
}

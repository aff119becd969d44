# What the fits of the latent class and mixed logit models share: the
# reading of `control` and of the starting values, the BFGS climb of a
# start, the map to standardised coefficients and the covariance from the
# Hessian at the estimate.

# The `control` argument of an estimator: a list of arguments of its
# settings function (latent_class_control() unless `settings` names
# another), with unknown names refused.
read_control <- function(control, settings = "latent_class_control") {
  if (!is.list(control)) {
    stop(sprintf("\"control\" must be a list, such as %s(maxit = 1000)", settings),
         call. = FALSE)
  }
  settings <- get(settings, envir = asNamespace("Quillfern"), mode = "function")
  unknown <- setdiff(names(control), names(formals(settings)))
  if (length(unknown) || (length(control) && is.null(names(control)))) {
    stop(sprintf("\"control\" has unknown elements: %s",
                 paste(if (length(unknown)) unknown else "(unnamed)", collapse = ", ")),
         call. = FALSE)
  }
  do.call(settings, control)
}

# The starting values `start` (in the covariates' units, named as the
# coefficients or in their order, as coef() of a fit gives them) in
# standardised coefficients, or NULL. Values of `aliased` coefficients may
# be given (as NA, say) and are not used.
read_start <- function(start, setup, map, aliased) {
  if (is.null(start)) return(NULL)
  par_names <- names(aliased)
  if (!is.numeric(start) || !is.null(dim(start))) {
    stop("\"start\" must be a vector of finite numbers, as coef() of a fit gives them",
         call. = FALSE)
  }
  if (!is.null(names(start))) {
    blank <- which(is.na(names(start)) | !nzchar(names(start)))
    if (length(blank)) {
      stop(sprintf("\"start\" has values without names (%s %s): name every value as coef() does, or none",
                   ngettext(length(blank), "value", "values"), toString(blank)), call. = FALSE)
    }
    unknown <- setdiff(names(start), par_names)
    absent <- setdiff(setup$par_names, names(start))
    repeated <- unique(names(start)[duplicated(names(start))])
    if (length(unknown) || length(absent) || length(repeated)) {
      problems <- c(if (length(unknown)) paste("not in the model:", toString(unknown)),
                    if (length(absent)) paste("missing:", toString(absent)),
                    if (length(repeated)) paste("given more than once:", toString(repeated)))
      stop(sprintf("\"start\" must name each coefficient once: %s",
                   paste(problems, collapse = "; ")), call. = FALSE)
    }
    start <- start[setup$par_names]
  } else if (length(start) == length(par_names)) {
    start <- start[!aliased]
  }
  if (length(start) != setup$n_par) {
    stop(sprintf("\"start\" must have %d values, one per coefficient, not %d",
                 length(par_names), length(start)), call. = FALSE)
  }
  if (any(!is.finite(start))) {
    stop("\"start\" must be a vector of finite numbers, as coef() of a fit gives them",
         call. = FALSE)
  }
  drop(map$inverse %*% start)
}

# BFGS from theta on the log-likelihood of `evaluate` (an evaluator such as
# lcl_evaluator()'s or mxl_evaluator()'s) divided by shared$scale, with
# shared$control's maxit and reltol; shared by the estimators' starts.
bfgs_climb <- function(evaluate, theta, shared) {
  scale <- shared$scale
  climb <- stats::optim(theta,
                        function(theta) -evaluate(theta)$value / scale,
                        function(theta) -evaluate(theta)$gradient / scale,
                        method = "BFGS",
                        control = list(maxit = shared$control$maxit,
                                       reltol = shared$control$reltol))
  # optim's code 1 means the iteration limit was reached.
  list(theta = climb$par, loglik = -climb$value * scale,
       iterations = climb$counts[["gradient"]], converged = climb$convergence == 0)
}

# The matrix A of coefficients b = A s on standardised covariates, and its
# inverse: with an intercept, x b = x_s s where x_s centres and scales the
# other columns; without one, the columns are scaled (a centring then drops
# out of the model, as within choice sets).
standardising_map <- function(moments, names) {
  forward <- diag(1 / moments$scale, length(names))
  inverse <- diag(moments$scale, length(names))
  intercept <- match("(Intercept)", names)
  if (!is.na(intercept)) {
    forward[intercept, ] <- -moments$center / moments$scale
    forward[intercept, intercept] <- 1
    inverse[intercept, ] <- moments$center
    inverse[intercept, intercept] <- 1
  }
  list(forward = forward, inverse = inverse)
}

symmetric <- function(x) (x + t(x)) / 2

# The observed-information covariance, or NA with a warning when the
# information is singular or not positive definite. It is judged on the
# information scaled to a unit diagonal, which does not depend on the
# parameters' units. The warning names the parameters that the direction of
# least information moves most, so that a user sees which coefficient runs
# off or which covariates the data cannot tell apart.
covariance_from_hessian <- function(hessian, names) {
  information <- -hessian
  diagonal <- diag(information)
  along <- names[!(is.finite(diagonal) & diagonal > 0)]
  if (!length(along)) {
    size <- sqrt(diagonal)
    scaled <- information / outer(size, size)
    decomposition <- eigen(scaled, symmetric = TRUE)
    values <- decomposition$values
    if (all(is.finite(values)) && min(values) > 1e-10 * max(values)) {
      return(chol2inv(chol(scaled)) / outer(size, size))
    }
    if (all(is.finite(values))) {
      weakest <- abs(decomposition$vectors[, length(values)])
      along <- names[order(-weakest)][seq_len(min(5, sum(weakest >= max(weakest) / 4)))]
    }
  }
  warning("the Hessian is singular or not negative definite at the estimates",
          if (length(along)) sprintf(", mostly along %s", paste(along, collapse = ", ")),
          ": standard errors are NA", call. = FALSE)
  information * NA_real_
}

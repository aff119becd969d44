# Fitting the latent class model: the one-class fit, random starts climbed
# by BFGS in standardised coefficients, the best start relabelled and
# polished by Newton steps (newton_ascent()), and the covariance and
# warnings at the estimate.

# Log-likelihood and gradient at theta, summed over the chunks in plan
# order; the last point is kept, as optim asks for both at each point.
lcl_evaluator <- function(engine, setup) {
  last <- NULL
  function(theta) {
    if (is.null(last) || !identical(theta, last$theta)) {
      sums <- add_in_order(engine$run("lcl_chunk_gradient", theta = theta, classes = setup$classes))
      last <<- list(theta = theta, value = sums[1], gradient = sums[-1])
    }
    last
  }
}

lcl_hessian_at <- function(engine, setup, theta) {
  add_in_order(engine$run("lcl_chunk_hessian", theta = theta, classes = setup$classes))
}

# The Newton polish from theta, with the Hessian sums of the chunks as the
# evaluation (their negative Hessian the information), so that the standard
# errors need no further evaluation.
lcl_newton <- function(theta, engine, setup, control) {
  evaluate <- lcl_evaluator(engine, setup)
  newton_ascent(theta, function(theta) {
    at <- lcl_hessian_at(engine, setup, theta)
    at$information <- -at$hessian
    at
  }, tolerance = control$tolerance, max_steps = control$newton_steps,
  value_at = function(theta) evaluate(theta)$value)
}

# The model with the classes renumbered: new class j is old class order[j],
# and the membership log-odds are taken against the new class 1.
lcl_relabel <- function(theta, order, setup) {
  par <- lcl_unpack(theta, setup)
  gamma <- par$gamma[, order, drop = FALSE] - par$gamma[, order[1]]
  structure(c(par$beta[, order], gamma[, -1]), names = setup$par_names)
}

# Multi-start maximisation: the one-class fit, BFGS from each perturbed
# start in the standardised coefficients (theta = map %*% standardised),
# the best start relabelled by share and polished by Newton steps.
lcl_estimate <- function(engine, setup, map, starts, control, trace) {
  say <- function(...) if (trace) message(sprintf(...))
  one_class <- lcl_setup(setup$model, 1, setup$x_names, setup$z_names)
  pooled <- lcl_newton(numeric(one_class$n_par), engine, one_class, control)
  if (setup$classes == 1) {
    say("one class: %d Newton steps", pooled$iterations)
    return(list(theta = structure(pooled$theta, names = setup$par_names), at = pooled$at,
                starts = data.frame(start = 1L, loglik = NA_real_,
                                    iterations = pooled$iterations, code = 0L),
                best_starts = 1L,
                convergence = pooled[c("converged", "iterations", "message")]))
  }

  evaluate <- lcl_evaluator(engine, setup)
  # The objective is divided by the log-likelihood at zero, a per-unit scale
  # on which BFGS's first steps are of a sensible size.
  objective_scale <- max(1, abs(evaluate(rep(0, setup$n_par))$value))
  pooled_standardised <- solve(map[setup$beta_index[, 1], setup$beta_index[, 1]], pooled$theta)
  runs <- lapply(seq_len(starts), function(s) {
    beta <- pooled_standardised +
      matrix(stats::rnorm(setup$n_x * setup$classes, sd = control$spread), setup$n_x)
    start <- c(beta, numeric(setup$n_par - length(beta)))
    run <- stats::optim(start,
                        function(standardised) {
                          -evaluate(drop(map %*% standardised))$value / objective_scale
                        },
                        function(standardised) {
                          -drop(crossprod(map, evaluate(drop(map %*% standardised))$gradient)) /
                            objective_scale
                        },
                        method = "BFGS",
                        control = list(maxit = control$maxit, reltol = control$reltol))
    loglik <- -run$value * objective_scale
    say("start %d of %d: log-likelihood %.4f after %d iterations%s", s, starts, loglik,
        run$counts[["gradient"]], if (run$convergence != 0) " (stopped at the limit)" else "")
    list(theta = drop(map %*% run$par), loglik = loglik, iterations = run$counts[["gradient"]],
         code = run$convergence)
  })
  loglik <- vapply(runs, `[[`, 0, "loglik")
  best <- which.max(loglik)
  shares <- add_in_order(engine$run("lcl_chunk_shares", theta = runs[[best]]$theta,
                                    classes = setup$classes))
  theta <- lcl_relabel(runs[[best]]$theta, order(-shares), setup)
  polished <- lcl_newton(theta, engine, setup, control)
  say("Newton polish: log-likelihood %.6f after %d steps", polished$at$value,
      polished$iterations)
  list(theta = structure(polished$theta, names = setup$par_names), at = polished$at,
       starts = data.frame(start = seq_len(starts), loglik = loglik,
                           iterations = vapply(runs, `[[`, 0L, "iterations"),
                           code = vapply(runs, `[[`, 0L, "code")),
       best_starts = sum(loglik >= max(loglik) - 1e-3),
       convergence = list(converged = polished$converged, iterations = polished$iterations,
                          message = polished$message))
}

# The matrix A of coefficients b = A s on standardised covariates: with an
# intercept, x b = x_s s where x_s centres and scales the other columns;
# without one, the columns are only scaled.
standardising_map <- function(moments, names) {
  map <- diag(1 / moments$scale, length(names))
  intercept <- match("(Intercept)", names)
  if (!is.na(intercept)) {
    map[intercept, ] <- -moments$center / moments$scale
    map[intercept, intercept] <- 1
  }
  map
}

# The map for all parameters: one block per class and per membership block.
# BFGS climbs in the standardised coefficients, on which the log-likelihood
# is far better conditioned when covariates have large means or scales.
lcl_parameter_map <- function(setup, x_moments, z_moments) {
  x_map <- standardising_map(x_moments, setup$x_names)
  z_map <- standardising_map(z_moments, setup$z_names)
  map <- matrix(0, setup$n_par, setup$n_par)
  for (c in seq_len(setup$classes)) {
    map[setup$beta_index[, c], setup$beta_index[, c]] <- x_map
    if (c > 1) map[setup$gamma_index[, c - 1], setup$gamma_index[, c - 1]] <- z_map
  }
  map
}

# The observed-information covariance, or NA with a warning when the
# Hessian is singular or not negative definite.
lcl_covariance <- function(hessian) {
  information <- -hessian
  eigenvalues <- eigen(information, symmetric = TRUE, only.values = TRUE)$values
  if (!all(is.finite(eigenvalues)) || min(eigenvalues) <= 1e-10 * max(abs(eigenvalues))) {
    warning("the Hessian is singular or not negative definite at the estimates: ",
            "standard errors are NA", call. = FALSE)
    return(information * NA_real_)
  }
  covariance <- chol2inv(chol(information))
  dimnames(covariance) <- dimnames(hessian)
  covariance
}

lcl_warn_boundary <- function(theta, share, setup, scale) {
  emptied <- which(share < 1e-4)
  if (length(emptied)) {
    warning(sprintf("class %s has (almost) emptied (share %s): fit fewer classes",
                    paste(emptied, collapse = ", "),
                    paste(format(share[emptied], digits = 2), collapse = ", ")), call. = FALSE)
  }
  standardised <- abs(lcl_unpack(theta, setup)$beta * scale)
  if (any(standardised > 20)) {
    classes <- which(apply(standardised > 20, 2, any))
    warning(sprintf("estimates run off in class %s (|coefficient x sd| > 20): perfect separation?",
                    paste(classes, collapse = ", ")), call. = FALSE)
  }
}


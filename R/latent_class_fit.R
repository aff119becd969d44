# Fitting the latent class model: the one-class fit, random starts climbed
# by BFGS in standardised coefficients, the best start relabelled and
# polished by Newton steps (newton_ascent()), and the covariance and
# warnings at the estimate.

# Log-likelihood and gradient at theta, summed over the chunks in plan
# order by `run` (a chunk engine's run, or a worker's own over its copy of
# the chunks); the last point is kept, as optim asks for both at each point.
lcl_evaluator <- function(run, setup) {
  last <- NULL
  function(theta) {
    if (is.null(last) || !identical(theta, last$theta)) {
      sums <- add_in_order(run("lcl_chunk_gradient", theta = theta, classes = setup$classes))
      last <<- list(theta = theta, value = sums[1], gradient = sums[-1])
    }
    last
  }
}

lcl_hessian_at <- function(run, setup, theta) {
  add_in_order(run("lcl_chunk_hessian", theta = theta, classes = setup$classes))
}

# The Newton polish from theta, with the Hessian sums of the chunks as the
# evaluation (their negative Hessian the information), so that the standard
# errors need no further evaluation.
lcl_newton <- function(theta, run, setup, control) {
  evaluate <- lcl_evaluator(run, setup)
  newton_ascent(theta, function(theta) {
    at <- lcl_hessian_at(run, setup, theta)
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

# Random start `start` climbed by BFGS in the standardised coefficients
# (theta = map %*% standardised), on the objective divided by `scale`: a
# task of the chunk engine, run here or on a worker with `run` over all
# chunks, so that its result does not depend on where it runs. `shared`
# holds the starting values (one column per start), setup, map, scale and
# control.
lcl_climb <- function(start, run, shared) {
  evaluate <- lcl_evaluator(run, shared$setup)
  map <- shared$map
  scale <- shared$scale
  climb <- stats::optim(shared$starts[, start],
                        function(standardised) {
                          -evaluate(drop(map %*% standardised))$value / scale
                        },
                        function(standardised) {
                          -drop(crossprod(map, evaluate(drop(map %*% standardised))$gradient)) /
                            scale
                        },
                        method = "BFGS",
                        control = list(maxit = shared$control$maxit,
                                       reltol = shared$control$reltol))
  # optim's code 1 means the iteration limit was reached.
  list(theta = drop(map %*% climb$par), loglik = -climb$value * scale,
       iterations = climb$counts[["gradient"]], converged = climb$convergence == 0)
}

# Starting values in the standardised coefficients, one column per start:
# the one-class coefficients in every class, each perturbed at random with
# standard deviation spread / sqrt(n_x), so that the perturbation of a
# class's linear predictor has about the standard deviation `spread`
# however many covariates there are; membership coefficients at zero.
lcl_starting_values <- function(pooled_standardised, setup, starts, spread) {
  n_beta <- setup$n_x * setup$classes
  perturbation <- matrix(stats::rnorm(n_beta * starts, sd = spread / sqrt(setup$n_x)), n_beta)
  rbind(rep(pooled_standardised, setup$classes) + perturbation,
        matrix(0, setup$n_par - n_beta, starts))
}

# Multi-start maximisation: the one-class fit, BFGS from each perturbed
# start (drawn here before any start runs, so that the fit does not depend
# on where the starts run), the best start relabelled by share and polished
# by Newton steps.
lcl_estimate <- function(engine, setup, map, starts, control, trace) {
  say <- function(...) if (trace) message(sprintf(...))
  run <- engine$run
  one_class <- lcl_setup(setup$model, 1, setup$x_names, setup$z_names)
  pooled <- lcl_newton(numeric(one_class$n_par), run, one_class, control)
  if (setup$classes == 1) {
    say("one class: %d Newton steps", pooled$iterations)
    return(list(theta = structure(pooled$theta, names = setup$par_names), at = pooled$at,
                starts = data.frame(start = 1L, loglik = NA_real_,
                                    iterations = pooled$iterations, converged = TRUE),
                best_starts = 1L,
                convergence = pooled[c("converged", "iterations", "message")]))
  }

  # The objective is divided by the log-likelihood at zero, a per-unit scale
  # on which BFGS's first steps are of a sensible size.
  scale <- max(1, abs(lcl_evaluator(run, setup)(rep(0, setup$n_par))$value))
  pooled_standardised <- solve(map[setup$beta_index[, 1], setup$beta_index[, 1]], pooled$theta)
  shared <- list(starts = lcl_starting_values(pooled_standardised, setup, starts,
                                              control$spread),
                 setup = setup, map = map, scale = scale, control = control)
  runs <- engine$run_tasks("lcl_climb", starts, shared, done = function(s, climb) {
    say("start %d of %d: log-likelihood %.4f after %d iterations%s", s, starts, climb$loglik,
        climb$iterations, if (climb$converged) "" else " (stopped at the limit)")
  })
  loglik <- vapply(runs, `[[`, 0, "loglik")
  best <- which.max(loglik)
  shares <- add_in_order(run("lcl_chunk_shares", theta = runs[[best]]$theta,
                             classes = setup$classes))
  theta <- lcl_relabel(runs[[best]]$theta, order(-shares), setup)
  polished <- lcl_newton(theta, run, setup, control)
  say("Newton polish: log-likelihood %.6f after %d steps", polished$at$value,
      polished$iterations)
  list(theta = structure(polished$theta, names = setup$par_names), at = polished$at,
       starts = data.frame(start = seq_len(starts), loglik = loglik,
                           iterations = vapply(runs, `[[`, 0L, "iterations"),
                           converged = vapply(runs, `[[`, TRUE, "converged")),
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

lcl_warn_starts <- function(starts, control) {
  at_limit <- sum(!starts$converged)
  if (at_limit) {
    warning(sprintf(paste("%d of %d random starts stopped at the iteration limit (maxit = %d)",
                          "before converging: raise control = list(maxit = ) or fit fewer",
                          "classes"), at_limit, nrow(starts), control$maxit), call. = FALSE)
  }
}

# Fitting the latent class model: the one-class fit, random draws screened
# by a few EM steps, the best of them climbed by BFGS, the best climb
# relabelled and polished by Newton steps (newton_ascent()), and the
# covariance and warnings at the estimate. The
# chunks hold standardised covariates (prepare_units()), so the search, the
# covariance and the judgement of singularity and run-off work on a
# problem that does not depend on the covariates' units; lcl_in_units()
# takes the results back to those units.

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

# `steps` EM steps from theta, as Newton steps on EM's surrogate: the
# complete-data log-likelihood at the posteriors of the current point, whose
# gradient there is the log-likelihood's and whose Hessian is `complete` of
# the Hessian sums (the EM gradient algorithm). A step that would lower the
# log-likelihood is halved, so the log-likelihood never falls. Far from a
# maximum, where the log-likelihood's own Hessian is indefinite, these steps
# move the classes apart as EM does, at the cost of about two evaluations of
# the gradient each.
lcl_em_steps <- function(theta, run, setup, steps) {
  evaluate <- lcl_evaluator(run, setup)
  newton_ascent(theta, function(theta) {
    at <- lcl_hessian_at(run, setup, theta)
    at$information <- -at$complete
    at
  }, tolerance = 0, max_steps = steps, value_at = function(theta) evaluate(theta)$value)
}

# Random draw `draw` (a column of shared$draws) after the EM steps of the
# control settings: a task of the chunk engine, like lcl_climb().
lcl_screen <- function(draw, run, shared) {
  em <- lcl_em_steps(shared$draws[, draw], run, shared$setup, shared$control$em_steps)
  list(theta = em$theta, loglik = em$at$value)
}

# The model with the classes renumbered: new class j is old class order[j],
# and the membership log-odds are taken against the new class 1.
lcl_relabel <- function(theta, order, setup) {
  par <- lcl_unpack(theta, setup)
  gamma <- par$gamma[, order, drop = FALSE] - par$gamma[, order[1]]
  structure(c(par$beta[seq_len(setup$n_x), order], theta[setup$common_index], gamma[, -1]),
            names = setup$par_names)
}

# Start `start` (a column of shared$starts) climbed by BFGS on the
# objective divided by shared$scale, then by Newton steps: BFGS's last
# digits take it many iterations, Newton's a step or two, and the starts
# compare at their maxima. A task of the chunk engine, run here or on a
# worker with `run` over all chunks, so that its result does not depend on
# where it runs. `shared` also holds the setup and the control settings.
lcl_climb <- function(start, run, shared) {
  climb <- bfgs_climb(lcl_evaluator(run, shared$setup), shared$starts[, start], shared)
  polished <- lcl_newton(climb$theta, run, shared$setup, shared$control)
  climb$theta <- polished$theta
  climb$loglik <- polished$at$value
  climb
}

# Random starting values, one column per start: the one-class coefficients
# `pooled`, the class covariates' perturbed at random in each class with
# standard deviation spread / sqrt(n_x), so that the perturbation of a
# class's linear predictor has about the standard deviation `spread`
# however many (standardised) covariates there are; the common
# coefficients as they are and the membership coefficients at zero.
lcl_starting_values <- function(pooled, setup, starts, spread) {
  own <- seq_len(setup$n_x)
  n_beta <- setup$n_x * setup$classes
  perturbation <- matrix(stats::rnorm(n_beta * starts, sd = spread / sqrt(setup$n_x)), n_beta)
  rbind(rep(pooled[own], setup$classes) + perturbation,
        matrix(pooled[-own], length(pooled) - setup$n_x, starts),
        matrix(0, setup$n_par - n_beta - setup$n_common, starts))
}

# A start reached the best log-likelihood when it came within this of it.
lcl_best_tolerance <- 1e-3

# Multi-start maximisation: the one-class fit; `starts` times
# control$screen random draws, each moved by a few EM steps, of which the
# `starts` with the highest log-likelihood are kept (after 10 EM steps a
# draw's log-likelihood already tells well which optimum it climbs to,
# which it does not at the draw itself); BFGS from each start (the `given`
# one first, when there is one, then the kept draws); the best start
# relabelled by share and polished by Newton steps. All draws are made here
# before any runs, so that the fit does not depend on where they run. With
# one class, the Newton steps start from `given`, or from zero.
# `constant`, the log-likelihood's term that no parameter changes, is added
# to the log-likelihoods it reports.
lcl_estimate <- function(engine, setup, starts, control, trace, given = NULL, constant = 0) {
  say <- function(...) if (trace) message(sprintf(...))
  run <- engine$run
  one_class <- lcl_setup(setup$outcome, 1, setup$x_names, setup$z_names, setup$common_names)
  pooled <- lcl_newton(if (setup$classes == 1 && !is.null(given)) given else
    numeric(one_class$n_par), run, one_class, control)
  if (setup$classes == 1) {
    say("one class: %d Newton %s", pooled$iterations,
        ngettext(pooled$iterations, "step", "steps"))
    return(list(theta = structure(pooled$theta, names = setup$par_names), at = pooled$at,
                starts = data.frame(start = 1L, loglik = NA_real_,
                                    iterations = pooled$iterations, converged = TRUE),
                best_starts = 1L,
                convergence = pooled[c("converged", "iterations", "message")]))
  }

  # The objective is divided by the log-likelihood at zero, a per-unit scale
  # on which BFGS's first steps are of a sensible size.
  scale <- max(1, abs(lcl_evaluator(run, setup)(rep(0, setup$n_par))$value))
  draws <- lcl_starting_values(pooled$theta, setup, starts * control$screen, control$spread)
  screened <- engine$run_tasks("lcl_screen", ncol(draws),
                               list(draws = draws, setup = setup, control = control))
  screened_loglik <- vapply(screened, `[[`, 0, "loglik")
  kept <- order(-screened_loglik)[seq_len(starts)]
  if (ncol(draws)) {
    say("%d random %s after %d EM %s: best log-likelihood %.4f; climbing the best %d",
        ncol(draws), ngettext(ncol(draws), "draw", "draws"), control$em_steps,
        ngettext(control$em_steps, "step", "steps"), max(screened_loglik) + constant, starts)
  }
  starting <- cbind(given, vapply(screened[kept], `[[`, numeric(setup$n_par), "theta"))
  shared <- list(starts = starting, setup = setup, scale = scale, control = control)
  runs <- engine$run_tasks("lcl_climb", ncol(starting), shared, done = function(s, climb) {
    say("start %d of %d: log-likelihood %.4f after %d %s%s", s, ncol(starting),
        climb$loglik + constant, climb$iterations,
        ngettext(climb$iterations, "iteration", "iterations"),
        if (climb$converged) "" else " (stopped at the limit)")
  })
  loglik <- vapply(runs, `[[`, 0, "loglik")
  best <- which.max(loglik)
  shares <- add_in_order(run("lcl_chunk_shares", theta = runs[[best]]$theta,
                             classes = setup$classes))
  theta <- lcl_relabel(runs[[best]]$theta, order(-shares), setup)
  polished <- lcl_newton(theta, run, setup, control)
  say("Newton polish: log-likelihood %.6f after %d %s", polished$at$value + constant,
      polished$iterations, ngettext(polished$iterations, "step", "steps"))
  list(theta = structure(polished$theta, names = setup$par_names), at = polished$at,
       starts = data.frame(start = seq_len(ncol(starting)), loglik = loglik + constant,
                           iterations = vapply(runs, `[[`, 0L, "iterations"),
                           converged = vapply(runs, `[[`, TRUE, "converged")),
       best_starts = sum(loglik >= max(loglik) - lcl_best_tolerance),
       convergence = list(converged = polished$converged, iterations = polished$iterations,
                          message = polished$message))
}

# The map theta = forward %*% standardised for all parameters, and its
# inverse: one block per class (its own and the common coefficients, whose
# centring the class's intercept takes up) and per membership block.
lcl_parameter_map <- function(setup, scaling) {
  x_map <- standardising_map(scaling$x, c(setup$x_names, setup$common_names))
  z_map <- standardising_map(scaling$z, setup$z_names)
  lapply(c(forward = "forward", inverse = "inverse"), function(direction) {
    map <- matrix(0, setup$n_par, setup$n_par)
    for (c in seq_len(setup$classes)) {
      own <- setup$class_index[, c]
      map[own, own] <- x_map[[direction]]
      if (c > 1) {
        gamma <- setup$gamma_index[, c - 1]
        map[gamma, gamma] <- z_map[[direction]]
      }
    }
    map
  })
}

# The estimate, its covariances, Hessian, meat and share Jacobian in the
# covariates' own units, from those in standardised coefficients s, with
# theta = A s: covariances A V A', derivatives by B = A^-1. The covariances
# (and those of the average shares) are formed before the change of units,
# where no cancellation can lose their digits.
lcl_in_units <- function(theta, at, map) {
  forward <- map$forward
  inverse <- map$inverse
  observed <- covariance_from_hessian(at$hessian, names(theta))
  robust <- observed %*% at$meat %*% observed
  to_units <- function(covariance) symmetric(forward %*% covariance %*% t(forward))
  around_shares <- function(covariance) {
    symmetric(at$share_jacobian %*% covariance %*% t(at$share_jacobian))
  }
  list(theta = drop(forward %*% theta),
       covariance = to_units(observed), robust_covariance = to_units(robust),
       hessian = symmetric(crossprod(inverse, at$hessian %*% inverse)),
       meat = symmetric(crossprod(inverse, at$meat %*% inverse)),
       share_jacobian = at$share_jacobian %*% inverse,
       share_covariance = list(observed = around_shares(observed),
                               robust = around_shares(robust)))
}

# Warnings for an (almost) emptied class, and for class coefficients of
# standardised covariates (an intercept: the linear predictor at the
# covariates' means) beyond 20, as under perfect separation.
lcl_warn_boundary <- function(standardised, share, setup) {
  emptied <- which(share < 1e-4)
  if (length(emptied)) {
    warning(sprintf("class %s has (almost) emptied (share %s): fit fewer classes",
                    paste(emptied, collapse = ", "),
                    paste(format(share[emptied], digits = 2), collapse = ", ")), call. = FALSE)
  }
  far <- abs(lcl_unpack(standardised, setup)$beta) > 20
  if (any(far)) {
    warning(sprintf("estimates run off in class %s (a coefficient beyond 20 on standardised covariates): perfect separation?",
                    paste(which(apply(far, 2, any)), collapse = ", ")), call. = FALSE)
  }
}

lcl_warn_starts <- function(starts, control) {
  at_limit <- sum(!starts$converged)
  if (at_limit) {
    warning(sprintf(paste("%d of %d starts stopped at the iteration limit (maxit = %d)",
                          "before converging: raise control = list(maxit = ) or fit fewer",
                          "classes"), at_limit, nrow(starts), control$maxit), call. = FALSE)
  }
}

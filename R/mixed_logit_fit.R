# Fitting the mixed logit: starting values from the fixed-coefficient logit,
# BFGS from each start with the analytic gradient, the best start's sds made
# positive and polished by Newton steps with the analytic Hessian
# (newton_ascent()), and the covariance at the estimate. The chunks hold
# scaled covariates (x / scale), so the search and the judgement of
# singularity do not depend on the covariates' units; mxl_in_units() takes
# the results back to those units.

# Log-likelihood and gradient at theta on each unit's first `draws` draws
# (all with NULL), summed over the chunks in plan order by `run`; the last
# point is kept, as optim asks for both at each point.
mxl_evaluator <- function(run, draws = NULL) {
  last <- NULL
  function(theta) {
    if (is.null(last) || !identical(theta, last$theta)) {
      sums <- add_in_order(run("mxl_chunk_gradient", theta = theta, draws = draws))
      last <<- list(theta = theta, value = sums[1], gradient = sums[-1])
    }
    last
  }
}

mxl_hessian_at <- function(run, theta, draws = NULL) {
  add_in_order(run("mxl_chunk_hessian", theta = theta, draws = draws))
}

# Start `start` (a column of shared$starts) climbed by BFGS on the objective
# at shared$draws draws, divided by shared$scale: a task of the chunk
# engine, run here or on a worker with `run` over all chunks.
mxl_climb <- function(start, run, shared) {
  bfgs_climb(mxl_evaluator(run, shared$draws), shared$starts[, start], shared)
}

# The fixed-coefficient logit on the same scaled covariates, by the
# latent class model's one-class Newton path on its own chunks: the
# coefficients b with x b = x_s s for prepare_units()'s standardised x_s,
# times the scale of the mixed logit's covariates.
mxl_fixed_start <- function(prepared, control) {
  run <- function(fun, ...) lapply(prepared$chunks, chunk_function(fun), ...)
  setup <- prepared$setup
  fixed <- lcl_newton(numeric(setup$n_par), run, setup, control)
  map <- standardising_map(prepared$scaling$x, setup$x_names)
  drop(map$forward %*% fixed$theta) * prepared$scaling$x$scale
}

# Starting values, a column per start: the fixed coefficients as means and
# control$sd_start as every sd (zero off the diagonal of L), or `given`;
# then starts - 1 random starts that perturb these by normal noise of sd
# control$spread, the sds keeping their absolute values.
mxl_starting_values <- function(fixed, layout, starts, control, given) {
  first <- given %||% c(fixed, ifelse(layout$n_x + seq_len(layout$n_par - layout$n_x) %in%
                                         layout$diagonal, control$sd_start, 0))
  perturbed <- first + matrix(stats::rnorm(layout$n_par * (starts - 1), sd = control$spread),
                              layout$n_par, starts - 1)
  perturbed[layout$diagonal, ] <- abs(perturbed[layout$diagonal, ])
  cbind(first, perturbed, deparse.level = 0)
}

# Columns of L with a negative diagonal entry change sign: the draws are
# symmetric about zero, so the model is the same; the Newton polish that
# follows finds the optimum of the simulation with these signs.
mxl_positive_sds <- function(theta, layout) {
  n_x <- layout$n_x
  spread <- seq_len(layout$n_par - n_x) + n_x
  draw <- layout$draw[spread]
  negative <- draw[spread %in% layout$diagonal & theta[spread] < 0]
  flip <- spread[draw %in% negative]
  theta[flip] <- -theta[flip]
  theta
}

# Evaluations at all draws with, in place of the Hessian, its quasi-Newton
# approximation: `hessian` at the first point (made negative definite),
# then updated by BFGS from the change of the gradient along each step, as
# long as the log-likelihood stays concave along it. Near the optimum it
# takes the Newton steps at the cost of an evaluation each.
mxl_quasi_newton <- function(evaluate, hessian) {
  hessian <- negative_definite(hessian)
  last <- NULL
  function(theta) {
    at <- evaluate(theta)
    if (!is.null(last)) {
      step <- at$theta - last$theta
      change <- last$gradient - at$gradient
      curvature <- sum(step * change)
      if (curvature > 0) {
        along <- drop(hessian %*% step)
        hessian <<- hessian - tcrossprod(change) / curvature - tcrossprod(along) / sum(step * along)
      }
    }
    last <<- at
    c(at, list(hessian = hessian))
  }
}

# A symmetric matrix with its eigenvalues made negative: each one its minus
# absolute value, and at most -1e-6 times the largest absolute value, so
# that a Newton step on it climbs where the function is not concave.
negative_definite <- function(hessian) {
  eigen <- eigen(hessian, symmetric = TRUE)
  values <- pmax(abs(eigen$values), 1e-6 * max(abs(eigen$values)))
  -eigen$vectors %*% (values * t(eigen$vectors))
}

# Keeps the memory that R frees for reuse in this process, where the C
# library would hand it back to the system: an evaluation allocates
# temporaries of some hundred kB, and taking fresh pages for each costs more
# than the arithmetic on them (5 to 8 times, measured here). glibc's malloc
# raises its thresholds for returning memory (up to 32 MB) when a block
# above them is freed; a block of 31 MB, freed at once, raises them for the
# rest of the session. Workers call it when they receive the chunks
# (mxl_prepare_chunks()). Other C libraries ignore this.
mxl_keep_freed_memory <- function() {
  block <- numeric(3.9e6)
  rm(block)
  invisible(gc(verbose = FALSE))
}

# The search. BFGS climbs from each start (tasks of the engine) on each
# unit's first control$climb_draws draws, where an evaluation costs a
# fraction of one on all draws, and the starts' sds are made positive. The
# best start on all draws then takes quasi-Newton steps on all draws
# (mxl_quasi_newton()), and Newton steps with the Hessian on all draws
# confirm the optimum (or continue from there). The sds are bounded below
# by zero throughout.
mxl_estimate <- function(engine, layout, starting, control, trace, n_draws) {
  say <- function(...) if (trace) message(sprintf(...))
  run <- engine$run
  climb_draws <- if (control$climb_draws < n_draws) control$climb_draws
  evaluate <- mxl_evaluator(run)
  scale <- max(1, abs(mxl_evaluator(run, climb_draws)(starting[, 1])$value))
  shared <- list(starts = starting, scale = scale, control = control, draws = climb_draws)
  runs <- engine$run_tasks("mxl_climb", ncol(starting), shared, done = function(s, climb) {
    say("start %d of %d: log-likelihood %.4f after %d BFGS %s%s", s, ncol(starting),
        climb$loglik, climb$iterations, ngettext(climb$iterations, "iteration", "iterations"),
        if (climb$converged) "" else " (stopped at the limit)")
  })
  climbed <- lapply(runs, function(climb) mxl_positive_sds(climb$theta, layout))
  loglik <- if (is.null(climb_draws)) vapply(runs, `[[`, 0, "loglik") else
    vapply(climbed, function(theta) evaluate(theta)$value, 0)
  best <- which.max(loglik)
  lower <- rep(-Inf, layout$n_par)
  lower[layout$diagonal] <- 0
  newton <- function(theta, hessian_at = function(theta) mxl_hessian_at(run, theta)) {
    newton_ascent(theta, function(theta) {
      at <- hessian_at(theta)
      at$information <- -at$hessian
      at
    }, tolerance = control$tolerance, max_steps = control$newton_steps,
    value_at = function(theta) evaluate(theta)$value, lower = lower)
  }
  theta <- climbed[[best]]
  if (!is.null(climb_draws)) {
    theta <- newton(theta, mxl_quasi_newton(evaluate, mxl_hessian_at(run, theta)$hessian))$theta
  }
  polished <- newton(theta)
  if (!polished$converged && !polished$at_bound) {
    # Stopped where the log-likelihood is not yet concave: BFGS on all
    # draws to a tolerance a hundred times tighter, then Newton steps again.
    say("Newton steps failed (%s): BFGS to a tighter tolerance", polished$message)
    shared$starts <- cbind(polished$theta)
    shared$control$reltol <- control$reltol / 100
    shared$draws <- NULL
    polished <- newton(mxl_positive_sds(mxl_climb(1, run, shared)$theta, layout))
  }
  say("Newton polish: log-likelihood %.6f after %d %s", polished$at$value,
      polished$iterations, ngettext(polished$iterations, "step", "steps"))
  list(theta = structure(polished$theta, names = layout$par_names), at = polished$at,
       starts = data.frame(start = seq_len(ncol(starting)), loglik = loglik,
                           iterations = vapply(runs, `[[`, 0L, "iterations"),
                           converged = vapply(runs, `[[`, TRUE, "converged")),
       best_starts = sum(loglik >= max(loglik) - 1e-3),
       convergence = list(converged = polished$converged, iterations = polished$iterations,
                          at_bound = polished$at_bound, message = polished$message))
}

# The estimate, covariances, Hessian and meat in the covariates' units from
# those of the scaled covariates, theta = a * scaled + shift.
mxl_in_units <- function(theta, at, map, names) {
  a <- map$factor
  observed <- covariance_from_hessian(at$hessian, names)
  robust <- observed %*% at$meat %*% observed
  named <- list(names, names)
  list(theta = structure(a * theta + map$shift, names = names),
       covariance = structure(symmetric(observed * outer(a, a)), dimnames = named),
       robust_covariance = structure(symmetric(robust * outer(a, a)), dimnames = named),
       hessian = structure(symmetric(at$hessian / outer(a, a)), dimnames = named),
       meat = structure(symmetric(at$meat / outer(a, a)), dimnames = named))
}

# The starting values `start` (in the covariates' units, named as coef()
# names them or in that order, the values of `aliased` coefficients not
# used) for the scaled covariates.
mxl_start <- function(start, layout, map, aliased) {
  if (is.null(start)) return(NULL)
  start <- read_start(start, list(par_names = layout$par_names, n_par = layout$n_par),
                      list(inverse = diag(layout$n_par)), aliased)
  (start - map$shift) / map$factor
}

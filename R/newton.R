# Newton's method with step halving, shared by the estimators.
#
# From `theta`, each iteration evaluates the log-likelihood, its gradient g
# and an information matrix I (the negative Hessian, or the expected
# information), positive definite near a maximum, and steps by I^-1 g.
#
# The stopping rule: the search has converged when half the Newton
# decrement, g' I^-1 g / 2, is at most `tolerance`. On the local quadratic
# that is the log-likelihood still to gain, so the rule does not depend on
# the units of the parameters. The point where the rule holds is the
# estimate (its step is not taken), and its evaluation is returned with it.
#
# A step is shortened to at most `max_step` in every coordinate, and halved
# until it leads to a point that `feasible()` accepts and whose
# log-likelihood has not fallen by more than rounding can explain; after 40
# halvings the search gives up. Coordinates with finite `lower` or `upper`
# bounds are clamped to them; when an accepted point sits on a bound with
# the gradient still pointing outward, the search stops there (`at_bound`).
#
# `evaluate(theta)` returns a list with `value`, `gradient` and
# `information` (and whatever else the caller wants back); `information`
# may be a vector, the diagonal of a diagonal information matrix (a sum of
# log-likelihoods each in its own parameter). `value_at(theta)`,
# when given, returns the log-likelihood alone, for the points tried along a
# step; without it each point is evaluated in full and an accepted point's
# evaluation is reused.
#
# Returns `theta`, `at` (the evaluation at theta), `iterations` (steps
# taken), `converged`, `at_bound` and `message` (empty when converged).
newton_ascent <- function(theta, evaluate, tolerance, max_steps, value_at = NULL,
                          max_step = Inf, feasible = NULL, lower = -Inf, upper = Inf) {
  at <- evaluate(theta)
  # Within the bounds, keeping the names of theta; nothing to do without.
  clamp <- if (any(lower > -Inf) || any(upper < Inf)) {
    function(x) {
      x[] <- pmin.int(pmax.int(x, lower), upper)
      x
    }
  } else identity
  stopped <- function(iterations, converged, message, at_bound = FALSE) {
    list(theta = theta, at = at, iterations = iterations, converged = converged,
         at_bound = at_bound, message = message)
  }
  iterations <- 0L
  repeat {
    step <- newton_step(at$information, at$gradient)
    if (is.null(step)) {
      return(stopped(iterations, FALSE, "the information matrix is not positive definite"))
    }
    decrement <- sum(step * at$gradient)
    if (!is.finite(decrement)) {
      return(stopped(iterations, FALSE, "the Newton step is not finite"))
    }
    if (decrement / 2 <= tolerance) return(stopped(iterations, TRUE, ""))
    if (iterations >= max_steps) {
      return(stopped(iterations, FALSE,
                     sprintf("%d Newton %s did not reach the tolerance", max_steps,
                             ngettext(max_steps, "step", "steps"))))
    }
    step <- step * min(1, max_step / max(abs(step)))
    # Accept a point that does not lose more than rounding can explain.
    slack <- 1e-12 * max(1, abs(at$value))
    accepted <- NULL
    for (halving in 0:40) {
      candidate <- clamp(theta + step)
      if (is.null(feasible) || feasible(candidate)) {
        if (is.null(value_at)) {
          full <- evaluate(candidate)
          value <- full$value
        } else {
          value <- value_at(candidate)
        }
        if (is.finite(value) && value >= at$value - slack) {
          accepted <- candidate
          break
        }
      }
      step <- step / 2
    }
    if (is.null(accepted)) {
      return(stopped(iterations, FALSE, "no Newton step increases the log-likelihood"))
    }
    iterations <- iterations + 1L
    theta <- accepted
    at <- if (is.null(value_at)) full else evaluate(theta)
    outward <- (theta <= lower & at$gradient < 0) | (theta >= upper & at$gradient > 0)
    if (any(outward)) {
      return(stopped(iterations, FALSE, "the log-likelihood still rises at a bound",
                     at_bound = TRUE))
    }
  }
}

# The Newton step solve(information, gradient) through the Cholesky
# factor, NULL when the information is not positive definite. With one
# parameter, or a diagonal information given as a vector, the same
# operations are done without the matrix routines (1 / sqrt(I) squared,
# then times the gradient, as the factorisation and its inverse round
# them): a correlation matrix runs thousands of short searches of one
# parameter, where their overhead would dominate.
newton_step <- function(information, gradient) {
  if (is.null(dim(information)) || length(information) == 1) {
    if (!isTRUE(all(information > 0))) return(NULL)
    inverse_root <- 1 / sqrt(as.vector(information))
    return(inverse_root * inverse_root * gradient)
  }
  root <- tryCatch(chol(information), error = function(e) NULL)
  if (is.null(root)) NULL else drop(chol2inv(root) %*% gradient)
}

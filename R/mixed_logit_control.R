#' Settings of the mixed logit search
#'
#' Checks the settings of [mixed_logit()]'s search and returns them as a
#' list, as [stats::glm.control()] does for `glm()`. `mixed_logit()` passes
#' its `control` list through this function, so every value is checked and
#' named in the error when it is not valid.
#'
#' @param maxit The largest number of BFGS iterations per start.
#' @param climb_draws The number of each unit's draws (its first ones) on
#'   which BFGS climbs from the starts; the quasi-Newton and Newton steps
#'   that follow use all of them. With as many draws or fewer, BFGS uses all
#'   draws. Fewer draws make the climb quicker, but lead more often to a
#'   lower local maximum of the simulated likelihood on all draws.
#' @param reltol BFGS's relative tolerance on the log-likelihood of the
#'   climb; the quasi-Newton and Newton steps that follow take the search the
#'   rest of the way.
#' @param newton_steps The largest number of Newton steps of the final
#'   polish (0 for none).
#' @param tolerance The Newton steps stop when half the Newton decrement,
#'   the log-likelihood still to gain on the local quadratic, is at most
#'   `tolerance`.
#' @param sd_start The starting value of every standard deviation (and of
#'   the diagonal of the Cholesky factor), on covariates scaled to unit
#'   root mean square.
#' @param spread The standard deviation of the random perturbation of every
#'   parameter (on those scaled covariates) at the starts after the first.
#' @return A list with elements `maxit`, `climb_draws`, `reltol`,
#'   `newton_steps`, `tolerance`, `sd_start` and `spread`.
#' @examples
#' mixed_logit_control(maxit = 1000)
#' @export
mixed_logit_control <- function(maxit = 500, climb_draws = 300, reltol = 1e-5,
                                newton_steps = 25, tolerance = 1e-10, sd_start = 0.1,
                                spread = 0.5) {
  check_count(maxit, "maxit", min = 1)
  check_count(climb_draws, "climb_draws", min = 1)
  check_count(newton_steps, "newton_steps")
  check_positive(reltol, "reltol")
  check_positive(tolerance, "tolerance")
  check_positive(sd_start, "sd_start")
  check_positive(spread, "spread")
  list(maxit = maxit, climb_draws = climb_draws, reltol = reltol, newton_steps = newton_steps,
       tolerance = tolerance, sd_start = sd_start, spread = spread)
}

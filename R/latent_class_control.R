#' Settings of the latent class logit search
#'
#' Checks the settings of [latent_class_logit()]'s search and returns them as
#' a list, as [stats::glm.control()] does for `glm()`. `latent_class_logit()`
#' passes its `control` list through this function, so every value is checked
#' and named in the error when it is not valid.
#'
#' @param maxit The largest number of BFGS iterations per random start.
#' @param reltol BFGS's relative tolerance on the log-likelihood; each climb
#'   then ends with Newton steps, which take it to the maximum.
#' @param newton_steps The largest number of Newton steps at the end of each
#'   climb and of the final polish (0 for none).
#' @param tolerance The Newton steps stop when half the Newton decrement,
#'   the log-likelihood still to gain on the local quadratic, is at most
#'   `tolerance`.
#' @param spread The standard deviation of the random perturbation of each
#'   class's linear predictor (utility) at the starts: each coefficient of
#'   the standardised covariates is perturbed with standard deviation
#'   `spread / sqrt(k)` for `k` class covariates, so that starts stay
#'   moderate however many covariates (or levels of factors) there are.
#' @param screen The number of random draws per start: `starts * screen`
#'   draws are moved by `em_steps` EM steps each, and the `starts` of them
#'   with the highest log-likelihood are climbed by BFGS. `screen = 1` and
#'   `em_steps = 0` climb every draw as it is.
#' @param em_steps The number of EM steps from each random draw before the
#'   draws are compared.
#' @return A list with elements `maxit`, `reltol`, `newton_steps`,
#'   `tolerance`, `spread`, `screen` and `em_steps`.
#' @examples
#' latent_class_control(maxit = 1000)
#' @export
latent_class_control <- function(maxit = 500, reltol = 1e-8, newton_steps = 25,
                                 tolerance = 1e-12, spread = 1, screen = 7, em_steps = 10) {
  check_count(maxit, "maxit", min = 1)
  check_count(newton_steps, "newton_steps")
  check_positive(reltol, "reltol")
  check_positive(tolerance, "tolerance")
  check_positive(spread, "spread")
  check_count(screen, "screen", min = 1)
  check_count(em_steps, "em_steps")
  list(maxit = maxit, reltol = reltol, newton_steps = newton_steps, tolerance = tolerance,
       spread = spread, screen = screen, em_steps = em_steps)
}

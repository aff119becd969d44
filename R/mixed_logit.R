#' Mixed logit models for panels and choice data
#'
#' Fits a random-coefficient (mixed) logit by maximum simulated likelihood:
#' every unit (person, household, firm) has its own coefficients, drawn from
#' distributions whose parameters are estimated, and all of its rows follow
#' them. The outcome is binary (a panel logit), aggregated binary
#' (`cbind(successes, failures)`) or, with `choice_set`, the chosen
#' alternative of each choice set in long format (a conditional logit per
#' set), with the same data, formulas and model frame as
#' [latent_class_logit()].
#'
#' Unit i's coefficient k is \eqn{\beta_{ik} = f_k(z_{ik})} with
#' \eqn{z_i = b + L \eta_i}: `b` the means, `L` diagonal (the sds) or, with
#' `correlated = TRUE`, lower triangular (the Cholesky factor of the
#' covariance of `z`), and \eqn{\eta_i} the unit's draws. By distribution:
#' \describe{
#'   \item{`"normal"` (`"n"`)}{\eqn{\beta = b + s \eta}.}
#'   \item{`"lognormal"` (`"ln"`)}{\eqn{\beta = \exp(b + s \eta)}, always
#'     positive: `mean:x` and `sd:x` are the mean and sd of
#'     \eqn{\log \beta}. For a coefficient that must be negative, such as
#'     a price, enter the covariate with its sign changed (a column
#'     `neg_price = -price`) and make that coefficient lognormal, as users
#'     of other mixed logit software do.}
#'   \item{`"triangular"` (`"t"`) and `"uniform"` (`"u"`)}{\eqn{\beta = b +
#'     s t}, with \eqn{t} triangular or uniform on \[-1, 1\], made from the
#'     normal draw through `pnorm()`: `sd:x` is the half-width (the
#'     spread), not the standard deviation.}
#'   \item{`"censored"` (`"cn"`)}{\eqn{\beta = \max(0, b + s \eta)}, normal
#'     censored at zero. With a finite set of draws the simulated
#'     log-likelihood has kinks where a draw's \eqn{b + s \eta} crosses
#'     zero; the Hessian ignores them, so the Newton steps may fail and the
#'     fit warn where the optimum sits on a kink.}
#' }
#' Coefficients not named in `random` are fixed (the same for all units).
#' The simulated log-likelihood is the sum over units of \eqn{v_i \log
#' \frac{1}{R} \sum_r L_i(\beta_{ir})}, with the likelihood \eqn{L_i} of the
#' unit's outcomes given its r-th draw of coefficients and unit weights
#' \eqn{v_i} (1 without `weights`).
#'
#' @section Aliased coefficients:
#' Covariates whose coefficients the data cannot identify (constant within
#' every choice set, such as a person's income entered without an
#' interaction, or collinear with others) are left out of the fit with a
#' message, as by [latent_class_logit()], and reported as aliased: their
#' fixed coefficients are `NA` in `coef()`, as `glm()` reports them, `TRUE`
#' in the element `aliased`, and not counted in the degrees of freedom. Such
#' a covariate cannot have a random coefficient.
#'
#' @section Draws:
#' With a count, each unit gets its own `draws` draws of the random
#' coefficients, of the type `draw_type`; `set.seed()` makes a fit
#' reproducible. A matrix of standard normal draws (draws x random
#' coefficients, in the order of the random coefficients in `coef()`) is
#' used for every unit; an array units x draws x random coefficients gives
#' each unit its own (units in the order of their sorted ids). Triangular
#' and uniform coefficients take their draws through `pnorm()`.
#'
#' @section Estimation:
#' The covariates are scaled to unit root mean square (and the results
#' reported in their own units). The fixed-coefficient logit gives the
#' starting means, and every sd starts at `control$sd_start`; further
#' starts (`starts` > 1) perturb these at random. Each start is climbed by
#' BFGS with the analytic gradient on each unit's first
#' `control$climb_draws` draws (300), where an evaluation costs a fraction
#' of one on all draws, and its sds are made positive (the columns of `L`
#' with a negative diagonal change sign). The start with the highest
#' log-likelihood on all draws then takes quasi-Newton steps on all draws,
#' from the analytic Hessian there (made negative definite where it is
#' not), and Newton steps with the analytic Hessian, the weighted mean of
#' the draws' Hessians plus the weighted covariance of their gradients,
#' until half the Newton decrement is below `control$tolerance`: the
#' estimate is the maximum of the simulated likelihood on all draws, which
#' the climb only approaches. The simulated likelihood of a few hundred
#' units often has several local maxima (random coefficients of dummies
#' especially); several starts (`starts = 5`) find the highest more
#' often, and `fit$starts` lists where each start ended. The
#' Hessian at the estimates gives the observed-information covariance, and
#' with the outer product of the units' scores, the sandwich clustered by
#' unit (`vcov(fit, type = "robust")`). Warnings say when the fit did not
#' converge, when starts stopped at the iteration limit, when an sd is at
#' zero and when the information is singular.
#'
#' The likelihood is evaluated over fixed chunks of consecutive units (each
#' holding its units' draws) and, within a chunk, over blocks of about 4
#' MiB of working memory (option `Quillfern.block_bytes`); with `cluster`
#' the chunks (or, with several starts, whole starts) are shared by the
#' workers and every number of the fit is identical, bit for bit, to the
#' fit without a cluster, as for [latent_class_logit()] (see its sections
#' on chunks and clusters).
#'
#' @inheritParams latent_class_logit
#' @param data A data frame as for [latent_class_logit()], or a dfidx data
#'   frame (its index gives `id` and `choice_set` by default).
#' @param random The random coefficients and their distributions: a
#'   character vector named by coefficient as `coef()` of the fixed logit
#'   names them (levels of factors included, such as `brandB`; a random
#'   intercept of a binary panel is `c("(Intercept)" = "normal")`), each
#'   `"normal"`, `"lognormal"`, `"triangular"`, `"uniform"` or `"censored"`,
#'   or their abbreviations `"n"`, `"ln"`, `"t"`, `"u"`, `"cn"`.
#' @param correlated `TRUE` for correlated random coefficients (normal,
#'   lognormal or censored; at least two): `L` is lower triangular and its
#'   entries are named `chol:x1:x2` (row `x1`, column `x2`).
#' @param draws The number of draws per unit, or standard normal draws: a
#'   matrix draws x random coefficients shared by all units, or an array
#'   units x draws x random coefficients (see "Draws").
#' @param draw_type The type of draws when `draws` is a count: `"halton"`,
#'   `"sobol"`, `"mlhs"` (modified Latin hypercube) or `"pseudo"`
#'   (pseudo-random).
#' @param start `NULL`, or starting values: a vector as `coef()` of a fit
#'   returns it, matched by name when named, else in that order.
#' @param starts The number of starts: the first from `start` or the
#'   default starting values, the others perturbed at random.
#' @param control Settings of the search: a list from
#'   [mixed_logit_control()], or a list of some of its arguments.
#' @param trace `TRUE` to report progress (each start, the polish) with
#'   [message()]; by default only in interactive sessions.
#' @return An object of class `"mixed_logit"` with methods for `print`,
#'   `summary`, `coef`, `vcov` (`type = "robust"` for the sandwich clustered
#'   by unit), `confint`, `logLik` (hence `AIC` and `BIC`; `nobs` counts
#'   units of positive weight), `predict`, `formula` and `model.frame`. Its
#'   elements include `coefficients` (fixed coefficients by name, random
#'   ones `mean:x` and `sd:x`, or `chol:x1:x2` when correlated; `NA` for
#'   aliased ones), `aliased` (a logical vector by coefficient),
#'   `conditional` (each unit's mean coefficients given its outcomes, units
#'   x coefficients), `loglik`, `random` (the distributions), `n_draws`,
#'   `starts` (a row per start: where its climb ended, as the log-likelihood
#'   on all draws, its BFGS iterations and whether it converged),
#'   `convergence`, `evaluation`, `outcome`, `n_units`, `n_obs`, `n_sets` and
#'   `na.action`.
#' @examples
#' set.seed(1)
#' units <- 200
#' panel <- data.frame(unit = rep(seq_len(units), each = 8), x = rnorm(units * 8))
#' slope <- rep(rnorm(units, 1, 0.8), each = 8)
#' panel$y <- rbinom(nrow(panel), 1, plogis(-0.5 + slope * panel$x))
#' fit <- mixed_logit(y ~ x, panel, id = unit, random = c(x = "normal"), draws = 200)
#' summary(fit)
#' @export
mixed_logit <- function(formula, data, id, choice_set = NULL, random, correlated = FALSE,
                        draws = 500, draw_type = c("halton", "sobol", "mlhs", "pseudo"),
                        weights = NULL, offset = NULL, start = NULL, starts = 1, cluster = NULL,
                        subset, na.action, control = list(), trace = interactive(),
                        model = TRUE) {
  call <- match.call()
  check_flag(trace, "trace")
  check_flag(correlated, "correlated")
  check_flag(model, "model")
  check_count(starts, "starts", min = 1)
  draw_type <- match.arg(draw_type)
  if (missing(random)) {
    stop("\"random\" is missing: name the random coefficients, such as random = c(price = \"normal\")",
         call. = FALSE)
  }
  control <- read_control(control, "mixed_logit_control")
  if (missing(data)) data <- environment(formula)
  # Long data from dfidx give the ids and choice sets by default.
  call <- dfidx_call(call, data)
  data <- plain_data(data)
  model <- mxl_model(call, formula, data, random, correlated, draws, draw_type, model,
                     parent.frame())
  layout <- model$layout
  prepared <- model$prepared
  x_names <- layout$x_names
  outcome <- model$outcome
  fixed <- mxl_fixed_start(prepared, control)
  # Only the chunks (and the frame, with `model`) keep the data from here on.
  prepared$chunks <- prepared$sorted <- model$prepared <- NULL
  map <- model$map
  chunks <- model$chunks
  aliased <- model$aliased
  starting <- mxl_starting_values(fixed, layout, starts, control,
                                  mxl_start(start, layout, map, aliased))
  from_frame <- model$from_frame
  constant <- outcome_type(outcome)$constant
  constant <- if (is.null(constant)) 0 else {
    sum((prepared$row_weights %||% 1) * constant(prepared$y))
  }
  engine <- chunk_engine(chunks, cluster, tasks = starts, prepare = "mxl_prepare_chunks",
                         bytes = mxl_prepared_bytes(chunks, prepared$n_units, model$n_draws, layout))
  on.exit(engine$close(), add = TRUE)
  estimate <- mxl_estimate(engine, layout, starting, control, trace, model$n_draws)
  in_units <- mxl_in_units(estimate$theta, estimate$at, map, layout$par_names)
  conditional <- do.call(rbind, engine$run("mxl_chunk_conditional", theta = estimate$theta))
  conditional <- conditional / rep(model$scale, each = nrow(conditional))
  dimnames(conditional) <- list(as.character(prepared$unit_ids), x_names)
  fitted <- numeric(prepared$n_obs)
  fitted[prepared$order] <- mxl_fitted(engine$run("mxl_chunk_probabilities",
                                                  theta = estimate$theta),
                                       model$fitted_map)
  names(fitted) <- from_frame$row_names

  mxl_warn(estimate, in_units$theta, layout, control)
  convergence <- estimate$convergence
  convergence$gradient <- max(abs(estimate$at$gradient))
  starts_table <- estimate$starts
  starts_table$loglik <- starts_table$loglik + constant
  structure(list(
    coefficients = with_aliased(in_units$theta, aliased), covariance = in_units$covariance,
    robust_covariance = in_units$robust_covariance, hessian = in_units$hessian,
    meat = in_units$meat, loglik = estimate$at$value + constant, df = layout$n_par,
    conditional = conditional, fitted.values = fitted, random = model$random,
    correlated = correlated, layout = layout, aliased = aliased,
    n_draws = model$n_draws, draw_type = model$draw_type,
    y = prepared$y,
    weights = structure(prepared$weights, names = as.character(prepared$unit_ids)),
    prior.weights = prepared$row_weights, n_outcomes = prepared$n_outcomes,
    offset = prepared$offset, starts = starts_table, best_starts = estimate$best_starts,
    convergence = convergence, evaluation = engine$record, outcome = outcome,
    n_units = prepared$n_units, n_obs = prepared$n_obs, n_sets = prepared$n_sets,
    n_dropped = length(from_frame$na.action) - from_frame$rows_empty,
    n_rows_empty = if (outcome == "binomial") from_frame$rows_empty,
    n_sets_dropped = if (outcome == "choice") from_frame$sets_dropped,
    na.action = from_frame$na.action, call = call, formula = stats::formula(model$model_terms$x),
    terms = from_frame$terms, model = model$frame, xlevels = from_frame$xlevels,
    membership = ~1, common = NULL,
    x_names = prepared$covariates),
    class = "mixed_logit")
}

# The model of a call of mixed_logit(): the model frame (kept with `model`)
# and what is read from it, the prepared data (prepare_units(): sorted,
# scaled, checked), the distributions and the layout of the parameters, and
# the chunks with their draws, on covariates scaled by `scale` (parameters
# mapped to the covariates' units by `map`).
mxl_model <- function(call, formula, data, random, correlated, draws, draw_type, model, env) {
  model_terms <- formula_terms(formula, ~1, NULL, data, call)
  frame <- model_frame(call, model_terms$frame, env)
  prepared <- prepare_units(frame, model_terms, 1, response = TRUE, fitting = TRUE)
  outcome <- prepared$setup$outcome
  random <- mxl_random(random, prepared$setup$x_names, correlated, prepared$aliased)
  layout <- mxl_layout(prepared$setup$x_names, random, correlated)
  mxl_check_counts(layout, prepared)
  plan <- mixed_draws_plan(draws, draw_type, prepared$n_units, layout$n_random)
  scale <- prepared$scaling$x$scale
  rows <- mxl_rows(mxl_scaled(prepared), outcome)
  list(frame = if (model) frame, model_terms = model_terms, prepared = prepared,
       outcome = outcome, random = random, layout = layout, n_draws = plan$n_draws,
       draw_type = plan$type,
       from_frame = list(terms = attr(frame, "terms"), na.action = attr(frame, "na.action"),
                         row_names = rownames(frame),
                         sets_dropped = attr(frame, "sets_dropped"),
                         rows_empty = attr(frame, "rows_empty"),
                         xlevels = stats::.getXlevels(attr(frame, "terms"), frame)),
       chunks = mxl_chunks(rows, prepared$n_units, prepared$sorted$weight, plan, layout,
                           outcome),
       fitted_map = rows$fitted,
       scale = scale, map = mxl_parameter_map(layout, scale),
       aliased = mxl_aliased(layout, prepared$covariates, random))
}

# The simulated log-likelihood of the model mixed_logit() would fit with
# these arguments, with its gradient and Hessian, as functions of the
# parameters in the covariates' units (named and ordered as coef() of the
# fit); the constant of binomial outcomes is left out. For checks against
# other software with shared draws and against finite differences.
mixed_logit_objective <- function(formula, data, id, choice_set = NULL, random,
                                  correlated = FALSE, draws = 500,
                                  draw_type = c("halton", "sobol", "mlhs", "pseudo"),
                                  weights = NULL, offset = NULL, subset, na.action) {
  call <- dfidx_call(match.call(), data)
  model <- mxl_model(call, formula, plain_data(data), random, correlated, draws,
                     match.arg(draw_type), FALSE, parent.frame())
  map <- model$map
  chunks <- mxl_prepare_chunks(model$chunks)
  run <- function(fun, ...) lapply(chunks, chunk_function(fun), ...)
  scaled <- function(theta) (theta - map$shift) / map$factor
  list(value = function(theta) mxl_evaluator(run)(scaled(theta))$value,
       gradient = function(theta) mxl_evaluator(run)(scaled(theta))$gradient / map$factor,
       hessian = function(theta) {
         mxl_hessian_at(run, scaled(theta))$hessian / outer(map$factor, map$factor)
       },
       names = model$layout$par_names)
}

# The sorted data with the covariates scaled but not centred: a random
# coefficient's covariate cannot be centred into the intercept. In choice
# data a centring drops out of the differences within sets anyway.
mxl_scaled <- function(prepared) {
  sorted <- prepared$sorted
  moments <- prepared$scaling$x
  shift <- moments$center / moments$scale
  if (any(shift != 0)) sorted$x <- sorted$x + rep(shift, each = nrow(sorted$x))
  sorted
}

# The number of parameters against the number of units (of positive weight).
mxl_check_counts <- function(layout, prepared) {
  units <- sum(prepared$weights > 0)
  if (units < layout$n_par) {
    stop(sprintf("\"data\" has fewer units (%.0f) than parameters (%.0f)", units, layout$n_par),
         call. = FALSE)
  }
}

# Warnings for a search that did not converge, starts at the iteration
# limit and sds at zero.
mxl_warn <- function(estimate, theta, layout, control) {
  at_limit <- sum(!estimate$starts$converged)
  if (at_limit) {
    warning(sprintf("%d of %d starts stopped at the iteration limit (maxit = %d) before converging: raise control = list(maxit = )",
                    at_limit, nrow(estimate$starts), control$maxit), call. = FALSE)
  }
  convergence <- estimate$convergence
  zero <- layout$diagonal[theta[layout$diagonal] == 0]
  if (length(zero)) {
    warning(sprintf("the sd of %s is at zero: the coefficient does not vary between units as far as the data tell; fit it as fixed",
                    paste(layout$x_names[layout$coef[zero]], collapse = ", ")), call. = FALSE)
  } else if (!convergence$converged) {
    warning(sprintf("the fit did not converge: %s", convergence$message), call. = FALSE)
  }
}

#' Latent class logit models for panels and choice data
#'
#' Fits a finite mixture of logit models to panel data by maximum
#' likelihood: every unit (person, firm, ...) belongs to one of `classes`
#' latent classes, and all of its rows follow that class's logit
#' coefficients. The outcome is either binary (a panel logit) or, with
#' `choice_set`, the chosen alternative of each choice set in long format (a
#' conditional logit per set). Class shares follow a multinomial logit of
#' unit-level covariates (`membership`).
#'
#' Unit i is in class c with probability
#' \eqn{\pi_{ic} = \exp(z_i'\gamma_c) / \sum_k \exp(z_i'\gamma_k)},
#' \eqn{\gamma_1 = 0}. Given its class, the rows of a binary model are
#' independent with \eqn{P(y_{it} = 1) = \mathrm{plogis}(x_{it}'\beta_c)}; in a
#' choice model alternative j of choice set s is chosen with probability
#' \eqn{\exp(x_{sj}'\beta_c) / \sum_{l \in s} \exp(x_{sl}'\beta_c)}, and
#' choice sets may differ in size. The log-likelihood is the sum over units of
#' \eqn{\log \sum_c \pi_{ic} L_{ic}}.
#'
#' @section Estimation:
#' The one-class model is fitted first by Newton's method. Each of `starts`
#' starting values perturbs its coefficients at random in every class (by
#' `spread` of [latent_class_control()]; `set.seed()` makes a fit
#' reproducible) and is climbed by BFGS with the analytic gradient, in the
#' coefficients of centred and scaled covariates (results are reported in
#' the covariates' own units). The best start is relabelled so that class 1
#' has the largest average share, then polished by Newton steps with the analytic
#' Hessian until the Newton decrement is below `control$tolerance`; the
#' Hessian at the estimates gives the observed-information covariance.
#' A warning says when starts stopped at the iteration limit
#' (`control$maxit`), when the fit did not converge, when a class has (almost)
#' emptied, when estimates run off (as under perfect separation) and when the
#' Hessian is not negative definite (the standard errors are then `NA`).
#'
#' @section Evaluation in chunks:
#' The log-likelihood, its gradient and its Hessian are sums over units,
#' evaluated over fixed chunks of consecutive units and added up in chunk
#' order. The chunks depend on the data alone, never on the number of
#' workers. Within a chunk, an evaluation works through blocks of
#' consecutive units of about 16 MiB of working memory (option
#' `Quillfern.block_bytes`), also added up in order. Data that fill fewer
#' than 24 blocks make one chunk (or more, to stay within the budget of
#' option `Quillfern.chunk_bytes`, 256 MiB of working memory by default);
#' larger data make 24 chunks, or a multiple of 24 within the budget, of
#' near-equal numbers of rows, so that 2, 3, 4, 6 or 8 workers get equal
#' shares.
#'
#' @section Clusters:
#' With `cluster`, the work is shared by the workers of a cluster of R
#' processes, and every number of the fit is identical, bit for bit, to the
#' fit without a cluster, however many workers there are. Workers need this
#' package installed; they also look in the caller's `.libPaths()`. Two kinds
#' of work go to the workers:
#' * The random starts, as tasks: each worker receives a copy of the chunks
#'   once and climbs whole starts, each start going to the next free worker.
#'   The starting values are drawn in the calling process before any start
#'   runs. The starts go to the workers when there are at least two, the
#'   chunks take at most option `Quillfern.copy_bytes` (256 MiB by default)
#'   and either there are at least as many starts as workers or fewer chunks
#'   than workers; otherwise they run one after the other in the calling
#'   process.
#' * The chunks of each evaluation, when there are at least two: each
#'   worker evaluates its share of the chunks, received once, and every
#'   evaluation sends it the parameters only; the results are added up in
#'   the calling process in chunk order. This serves the one-class fit, the
#'   Newton polish and the standard errors, and the starts that do not run
#'   as tasks. One chunk is evaluated in the calling process, and so are the
#'   posteriors and fitted values (a value per row, which takes longer to
#'   send than to compute).
#'
#' The element `evaluation` of the fit records the number of workers used,
#' the number of chunks and where the starts (`tasks`) and the evaluations
#' ran. An interrupt or an error leaves the cluster ready for the next fit:
#' the fit first waits for the workers to finish the work under way and
#' reads their answers (interrupt again to return at once; the next fit on
#' the cluster then collects them). A worker that has stopped gives an
#' error that names the cluster.
#'
#' @section Memory:
#' The fit keeps the data once, sorted into its chunks, and works on one
#' chunk at a time within the budget (256 MiB by default); sorting and
#' building the design take a few more copies of the data while the chunks
#' are made. Measured with R's `gc()` maximum for binary panels of 10 rows
#' with an intercept and 4 covariates and 2 classes: 0.46 GB at 100,000
#' units and 0.79 GB at 200,000, about 2.9 kB per unit beyond a fixed 0.11
#' GB, so a million units (a 0.5 GB data frame) peak at about 3 GB.
#'
#' @param formula A formula `outcome ~ covariates`. The outcome is 0/1,
#'   logical or a factor with two levels (the second means 1); in a choice
#'   model it marks the chosen alternative, and an intercept is dropped
#'   (it is not identified within choice sets).
#' @param data A data frame with the variables of `formula`, `membership`,
#'   `id` and `choice_set`, one row per observation (binary) or alternative
#'   (choice). Rows may come in any order.
#' @param id The unit ids: a column of `data` (unquoted, or its name as a
#'   string) or an expression evaluated in `data`.
#' @param classes The number of latent classes, or a vector of numbers of
#'   classes to fit one after the other (see [latent_class_selection]).
#' @param membership A one-sided formula of unit-level covariates of the
#'   class shares; `~ 1` for constant shares. A covariate that varies within a
#'   unit is an error.
#' @param choice_set `NULL` for a binary outcome, or the column (as for `id`)
#'   naming the choice set of each alternative; sets are taken within units.
#' @param starts The number of random starting values.
#' @param cluster `NULL`; a PSOCK or FORK cluster of the parallel package
#'   (from [parallel::makeCluster()], on this or other hosts); or a whole
#'   number `n`, for a PSOCK cluster of `n` workers on this machine that the
#'   fit starts when it has work for them and stops when it ends, also on an
#'   error or an interrupt. See the section on clusters.
#' @param subset,na.action As for [stats::glm()]: rows with missing values are
#'   dropped by `na.action` (by default `getOption("na.action")`), and the
#'   number dropped is reported. In a choice model a set must keep its chosen
#'   alternative.
#' @param control Settings of the search: a list from [latent_class_control()],
#'   or a list of some of its arguments (the others keep their defaults).
#' @param trace `TRUE` to report progress (each start, the polish) with
#'   [message()].
#' @return An object of class `"latent_class_logit"`, with methods for
#'   `print`, `summary`, `coef`, `vcov` (`type = "robust"` for the sandwich
#'   clustered by unit), `logLik` (hence `AIC` and `BIC`; `nobs` counts
#'   units), `confint`, `predict` and `fitted`. Its elements include
#'   `coefficients` (class coefficients `classC:name`, then membership
#'   log-odds against class 1, `shareC:name`), `shares` (average class
#'   shares), `posterior` (units x classes), `loglik`, `starts` (a data frame
#'   with each start's log-likelihood, BFGS iterations and whether it
#'   converged or stopped at the iteration limit), `best_starts` (how many
#'   starts reached the best log-likelihood, within 0.001), `convergence`,
#'   `evaluation` (where the work ran, see the section on clusters),
#'   `n_units`, `n_obs`, `n_dropped` and `na.action`. With several numbers
#'   of `classes`, an object of class `"latent_class_selection"`, the list of
#'   fits named by number of classes.
#' @examples
#' set.seed(1)
#' units <- 300
#' panel <- data.frame(unit = rep(seq_len(units), each = 6), x = rnorm(units * 6))
#' class <- rep(sample(1:2, units, replace = TRUE, prob = c(0.6, 0.4)), each = 6)
#' panel$y <- rbinom(nrow(panel), 1, plogis(c(-1, 1)[class] + c(1, -1)[class] * panel$x))
#' fit <- latent_class_logit(y ~ x, panel, id = unit, starts = 3, trace = FALSE)
#' summary(fit)
#' head(predict(fit, type = "posterior"))
#' @export
latent_class_logit <- function(formula, data, id, classes = 2, membership = ~1,
                               choice_set = NULL, starts = 10, cluster = NULL,
                               subset, na.action, control = list(), trace = TRUE) {
  call <- match.call()
  if (length(classes) != 1) return(lcl_select(call, classes, trace, parent.frame()))
  if (missing(id)) stop("\"id\" is missing: give the column of unit ids", call. = FALSE)
  check_count(classes, "classes", min = 1)
  check_count(starts, "starts", min = 1)
  control <- lcl_control(control)
  if (missing(data)) data <- environment(formula)
  terms_x <- lcl_check_formulas(formula, membership, data)
  frame <- lcl_frame(call, terms_x, membership, parent.frame())
  prepared <- lcl_prepare(frame, terms_x, membership, classes, response = TRUE)
  lcl_check_data(prepared)
  setup <- prepared$setup
  # Only the chunks keep the data from here on.
  prepared[c("x", "y", "groups")] <- NULL
  from_frame <- list(row_names = rownames(frame), na.action = attr(frame, "na.action"),
                     xlevels = stats::.getXlevels(terms_x, frame),
                     membership_levels = stats::.getXlevels(stats::terms(membership), frame))
  rm(frame)

  engine <- chunk_engine(prepared$chunks, cluster, tasks = if (classes > 1) starts else 1L)
  on.exit(engine$close(), add = TRUE)
  estimate <- lcl_estimate(engine, setup,
                           lcl_parameter_map(setup, prepared$x_moments, prepared$z_moments),
                           starts, control, trace)
  theta <- estimate$theta
  final <- estimate$at
  dimnames(final$hessian) <- dimnames(final$meat) <- list(setup$par_names, setup$par_names)
  covariance <- lcl_covariance(final$hessian)
  shares <- final$share_sum / prepared$n_units
  share_jacobian <- final$share_jacobian / prepared$n_units
  names(shares) <- rownames(share_jacobian) <- paste0("class", seq_len(classes))
  colnames(share_jacobian) <- setup$par_names
  predicted <- lcl_predict_chunks(engine$run_here("lcl_chunk_posterior", theta = theta,
                                                  classes = classes), prepared)
  names(predicted$response) <- from_frame$row_names

  lcl_warn_boundary(theta, shares, setup, prepared$x_moments$scale)
  lcl_warn_starts(estimate$starts, control)
  convergence <- estimate$convergence
  convergence$gradient <- max(abs(final$gradient))
  if (!convergence$converged) {
    warning(sprintf("the fit did not converge: %s", convergence$message), call. = FALSE)
  }
  structure(list(
    coefficients = theta, covariance = covariance, hessian = final$hessian,
    meat = final$meat, loglik = final$value, df = length(theta),
    shares = shares, share_jacobian = share_jacobian,
    posterior = predicted$posterior, fitted.values = predicted$response,
    starts = estimate$starts, best_starts = estimate$best_starts,
    convergence = convergence, evaluation = engine$record, classes = classes, model = setup$model,
    n_units = prepared$n_units, n_obs = prepared$n_obs, n_sets = prepared$n_sets,
    n_dropped = length(from_frame$na.action), na.action = from_frame$na.action,
    call = call, terms = terms_x, membership = membership,
    xlevels = from_frame$xlevels, membership_levels = from_frame$membership_levels,
    x_names = setup$x_names, z_names = setup$z_names),
    class = "latent_class_logit")
}

# The terms of `formula` (with `.` expanded against `data`), after checking
# that both formulas have the right sides.
lcl_check_formulas <- function(formula, membership, data) {
  if (!inherits(formula, "formula") || length(formula) != 3) {
    stop("\"formula\" must be a formula with the outcome on the left", call. = FALSE)
  }
  if (!inherits(membership, "formula") || length(membership) != 2) {
    stop("\"membership\" must be a one-sided formula such as ~ 1 or ~ age",
         call. = FALSE)
  }
  if (is.data.frame(data)) stats::terms(formula, data = data) else stats::terms(formula)
}

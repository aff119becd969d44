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
#' independent with \eqn{P(y_{it} = 1) = \mathrm{plogis}(\eta_{itc})},
#' \eqn{\eta_{itc} = x_{it}'\beta_c + w_{it}'\delta + o_{it}}, with the
#' coefficients \eqn{\delta} of the `common` covariates shared by all classes
#' and the offset \eqn{o_{it}}; in a choice model alternative j of choice set
#' s is chosen with probability \eqn{\exp(\eta_{sjc}) / \sum_{l \in s}
#' \exp(\eta_{slc})}, with the utility \eqn{\eta} formed likewise, and choice
#' sets may differ in size. The log-likelihood is the sum over units of
#' \eqn{v_i \log \sum_c \pi_{ic} L_{ic}}, with unit weights \eqn{v_i} (1
#' without `weights`).
#'
#' @section Estimation:
#' The covariates are centred (where that leaves the model unchanged: with
#' an intercept, or always in a choice model) and scaled to unit standard
#' deviation, and the whole search works on the coefficients of these
#' standardised covariates; the results are reported in the covariates' own
#' units. The one-class model is fitted first by Newton's method. Then
#' `starts * screen` random draws (`screen` of [latent_class_control()], 7 by
#' default) each perturb the one-class coefficients at random in every class
#' (by `spread`; `set.seed()` makes a fit reproducible) and are moved by
#' `em_steps` (10) EM steps: Newton steps on EM's complete-data
#' log-likelihood, which separate the classes as EM does and never lower the
#' log-likelihood. After these steps a draw's log-likelihood tells well
#' which optimum it leads to, which it does not at the draw itself: the
#' `starts` draws with the highest log-likelihood are kept and climbed by
#' BFGS with the analytic gradient (to `reltol`), after the given `start`,
#' if any, and each climb ends with Newton steps with the analytic Hessian
#' until the Newton decrement is below `control$tolerance`. On
#' mlogit's Electricity data with 3 and 4 classes, where a random draw
#' climbed as it is reached the best optimum in 7 and 9 cases of 50, the
#' default 3 starts reached it in all 10 fits for each, in 0.38 and 0.26
#' times the CPU time of the former default of 10 draws climbed as they are
#' (medians of one run, `bench/latent_class_starts.md`). The
#' best start is relabelled so that
#' class 1 has the largest average share (and its Newton steps checked
#' again); the Hessian at the estimates gives the
#' observed-information covariance, formed on the standardised scale and
#' then taken to the covariates' units, so standard errors follow the units
#' of the covariates (a covariate in dollars or in millions of dollars, a
#' calendar year) without loss of digits.
#'
#' A warning says when starts stopped at the iteration limit
#' (`control$maxit`; `summary()` reports how many), when the fit did not
#' converge, when a class has (almost)
#' emptied, when estimates run off (a coefficient of a standardised
#' covariate, or an intercept at the covariates' means, beyond 20, as under
#' perfect separation) and when the information is singular or not positive
#' definite, judged on the information scaled to a unit diagonal (the
#' standard errors are then `NA`, and the warning names the coefficients
#' along which the information vanishes, such as a level of a factor whose
#' outcomes are all 0 or all 1 in a class): none of these depends on the
#' covariates' units.
#'
#' @section Weights, offsets and common coefficients:
#' `weights` are unit weights, frequency or sampling weights, constant within
#' a unit: each unit's log-likelihood, gradient and Hessian count `weight`
#' times, so integer weights give exactly the fit of the data with each unit
#' repeated `weight` times (estimates, log-likelihood and observed-information
#' standard errors). The robust covariance is the weighted sandwich, with
#' each unit's score times its weight in the outer product; for frequency
#' weights it differs from the robust covariance of the repeated units, which
#' counts each copy as a cluster of its own. Units of weight 0 are kept (they
#' have posteriors and fitted values) but do not count. `nobs()` counts the
#' units of positive weight, as [stats::glm()] counts rows, and `BIC()` uses
#' that count; with frequency weights, the BIC of the repeated units is
#' `-2 * logLik(fit) + attr(logLik(fit), "df") * log(sum(fit$weights))`.
#' Class shares are averages weighted by unit.
#'
#' Offsets, from `offset()` terms in `formula` and from the `offset`
#' argument (their sum), are added to each row's linear predictor (binary) or
#' utility (choice), in the fit and in `predict()`, which evaluates them in
#' `newdata`.
#'
#' The `common` covariates have one coefficient each, shared by all classes
#' and named `common:name`; the degrees of freedom, AIC and BIC count each
#' once.
#'
#' @section Missing values:
#' Rows with missing values in any variable of the model (including `id`,
#' `choice_set`, `weights` and `offset`) are dropped by `na.action`. In a
#' choice model, a choice set that loses any of its alternatives, the chosen
#' one or another, is dropped whole, since the remaining alternatives would
#' be another choice; print and summary report the rows dropped and, in a
#' choice model, the number of choice sets (`n_dropped`, `n_sets_dropped`).
#'
#' A choice set is the rows that share an `id` and a `choice_set`. When a
#' row lacks one of the two (or both), its set is told by the label it has
#' and by its neighbours, as in long data, where the alternatives of a set
#' are consecutive rows: if the rows of every fully labelled set are
#' consecutive, the row belongs to the sets of the rows next to it (directly
#' or through other rows lacking a label) whose labels agree with its own,
#' so a row between two sets takes both with it; rows lacking a label that
#' no agreeing row adjoins are dropped alone (several together, as a set of
#' their own). If the sets are not runs of consecutive rows, every set that
#' agrees with the label the row has goes: all sets of its unit when the
#' choice set is missing, all sets of that label when the id is missing; a
#' row with neither label is then an error. Infinite values, and values
#' beyond 1e150 in absolute value (whose squares would overflow), are an
#' error that names the covariate and the row.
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
#' shares. The options are numbers of bytes of at least 1 KiB (smaller
#' budgets mean more, smaller blocks and a slower fit); other values are an
#' error that names the option.
#'
#' @section Clusters:
#' With `cluster`, the work is shared by the workers of a cluster of R
#' processes, and every number of the fit is identical, bit for bit, to the
#' fit without a cluster, however many workers there are. Workers load the
#' copy of this package that this session has loaded, from its library,
#' whatever their own library paths (workers on other hosts need it at the
#' same path); the packages it imports they look for in their own libraries,
#' then in the caller's `.libPaths()`. A worker that has another copy loaded
#' is an error that names the cluster. Two kinds of work go to the workers:
#' * The random starts, as tasks: each worker receives a copy of the chunks
#'   once and takes whole draws through their EM steps, then whole starts
#'   through their climbs, each going to the next free worker. The random
#'   draws are made in the calling process before any of them runs. The
#'   draws and starts go to the workers when there are at least two, the
#'   chunks take at most option `Quillfern.copy_bytes` (256 MiB by default;
#'   0 keeps the chunks off the workers) and either there are at least as
#'   many draws as workers or fewer chunks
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
#' the cluster then collects them). Data on their way to a worker go whole,
#' and an interrupt takes effect once they are through; a second interrupt
#' breaks them off and stops that worker, which could no longer follow the
#' requests. An answer that an interrupt cuts off is discarded by the next
#' fit on the cluster. A worker that has stopped gives an error that names
#' the cluster. Workers that `cluster = n` starts are stopped when the start
#' fails part-way.
#'
#' Measured on a virtual machine with two cores shared with other work
#' (`bench/latent_class.md`: binary panels of 10 rows, 2 classes, elapsed
#' time of one process over two workers started beforehand, with the
#' previous release's search, in which each of ten random starts was
#' climbed without screening): ten random
#' starts ran 1.46 times as fast at 20,000 units and 1.74 at 200,000, but
#' 0.75 times at 2,000, where a start takes some 40 ms and the workers'
#' first fits pay for fresh memory; a single start, where only the chunks of
#' each evaluation are shared and the model frame, the checks and the
#' posteriors stay in the calling process, gained nothing at 20,000 units
#' (one chunk) and 1.13 times at 200,000. In the same run the two cores did
#' 1.70 times the work of one. Starting the workers (`cluster = n`) takes a
#' second or two.
#'
#' Workers that `cluster = n` starts use sockets that send at once
#' (TCP_NODELAY), begin with a vector heap of 512 MB and keep the memory R
#' frees for reuse. For a cluster of your own, start the workers with the
#' first two: `options(socketOptions = "no-delay")` in this process and
#' `rscript_args = c("--min-vsize=512M", "-e", shQuote("options(socketOptions = 'no-delay')"))`
#' in [parallel::makePSOCKcluster()]; without them, an answer of more than
#' about 4 kB often waits 40 ms, and a worker holding little data spends
#' much of its time collecting garbage.
#'
#' @section Memory:
#' The fit keeps the data once, sorted into its chunks, and works on one
#' chunk at a time within the budget (256 MiB by default); sorting and
#' building the design take a few more copies of the data while the chunks
#' are made. Measured as the peak resident memory of a fresh R process (the
#' data frame included; `bench/latent_class.md`) for binary panels of 10
#' rows, an intercept and 3 covariates and 2 classes: 0.77 GB at 200,000
#' units and 3.5 GB at 1,000,000, about 3.4 kB per unit beyond 0.08 GB, so
#' that some 7.5 million units of 10 rows fit in 24 GiB. The fit also keeps
#' the model frame (as `glm()` does), unless `model = FALSE`.
#'
#' @section Aliased coefficients:
#' Coefficients that the likelihood cannot identify are left out of the fit,
#' with a message naming them, and reported as aliased: `NA` in `coef()`,
#' as `glm()` reports them, and `TRUE` in the element `aliased`. These are
#' the class covariates that are constant, or, in a choice model, constant
#' within every choice set (a person's income, say), and covariates
#' collinear with those before them. Choice modellers' alternative-specific
#' constants and person-level covariates thus need no recoding: in
#' `chosen ~ 0 + alt + price + alt:income` (with `alt` a factor of the
#' alternatives) the constant and the income coefficient of the first
#' alternative are aliased, and those of the others are measured against
#' it, the first alternative being the reference as in mlogit's
#' `mlogit(chosen ~ price | income)`. (Of the columns of one term that are
#' aliased together, a choice model drops the first, a binary model, as
#' `glm()`, the last.) Aliased common covariates, and formulas whose class
#' covariates are all aliased, are errors.
#'
#' @section Long choice data from dfidx:
#' `data` may be a dfidx data frame, as mlogit takes it (built by
#' `dfidx::dfidx()` from long or wide data). The columns of its index are
#' columns of the data (such as the alternatives, for `factor(alt)`), and
#' by default `choice_set` is the index of the choice situations and `id`
#' the individuals nested in it (`idx = list(c("chid", "id"))`), or the
#' choice situations when the index has no individuals.
#'
#' @param formula A formula `outcome ~ covariates`. The outcome is 0/1,
#'   logical or a factor with two levels (the second means 1), or, for
#'   aggregated binary data, `cbind(successes, failures)` as in [stats::glm()]:
#'   counts per row, such as deaths and survivors per centre and arm, whose
#'   rows are not expanded (a row's term is `s log p + f log(1 - p)`; rows
#'   without trials are dropped and counted in `n_rows_empty`; the
#'   log-likelihood includes the binomial constant `sum(lchoose(s + f, s))`,
#'   as glm's does). In a choice
#'   model it marks the chosen alternative, and an intercept is dropped
#'   (it is not identified within choice sets); coefficients of other
#'   covariates that cannot be identified are aliased (see "Aliased
#'   coefficients"). `offset()` terms add to the
#'   linear predictor. In `outcome ~ .`, the dot stands for the columns of
#'   `data` other than the outcome, `id`, `choice_set`, `weights` and the
#'   `common` covariates.
#' @param data A data frame with the variables of `formula`, `membership`,
#'   `common`, `id`, `choice_set`, `weights` and `offset`, one row per
#'   observation (binary) or alternative (choice), or a dfidx data frame
#'   (see "Long choice data from dfidx"). Rows may come in any order.
#' @param id The unit ids: a column of `data` (unquoted, or its name as a
#'   string) or an expression evaluated in `data`; for a dfidx data frame,
#'   by default from its index. `predict()` with
#'   `newdata` evaluates it in `newdata` alone.
#' @param classes The number of latent classes (at most as many parameters
#'   as units), or a vector of numbers of classes to fit one after the other
#'   (see [latent_class_selection]).
#' @param membership A one-sided formula of unit-level covariates of the
#'   class shares; `~ 1` for constant shares. A covariate that varies within a
#'   unit is an error.
#' @param choice_set `NULL` for a binary outcome, or the column (as for `id`)
#'   naming the choice set of each alternative; sets are taken within units.
#'   For a dfidx data frame, by default its index of choice situations.
#' @param common `NULL`, or a one-sided formula of covariates whose
#'   coefficients all classes share (such as `~ price`); an intercept in it
#'   is left out.
#' @param weights `NULL`, or unit weights given as `id` is: non-negative,
#'   the same on all rows of a unit (see "Weights, offsets and common
#'   coefficients").
#' @param offset `NULL`, or an offset given as `id` is (for example
#'   `log(exposure)`), added to `formula`'s `offset()` terms.
#' @param start `NULL`, or starting values: a vector as `coef()` of a fit
#'   returns it, matched by name when named (all coefficients, in any
#'   order), else in that order; the values of aliased coefficients may be
#'   given (as `NA`) and are not used. The search climbs from it first (as start 1
#'   of the fit's `starts`), then from `starts` random starting values.
#' @param starts The number of random starts climbed to a maximum: 3 by
#'   default, none with `start`. Each is the best of `screen` random draws
#'   (see [latent_class_control()] and "Estimation").
#' @param cluster `NULL`; a PSOCK or FORK cluster of the parallel package
#'   (from [parallel::makeCluster()], on this or other hosts); or a whole
#'   number `n`, for a PSOCK cluster of `n` workers on this machine that the
#'   fit starts when it has work for them and stops when it ends, also on an
#'   error or an interrupt. See the section on clusters.
#' @param subset,na.action As for [stats::glm()]: rows with missing values are
#'   dropped by `na.action` (by default `getOption("na.action")`), and the
#'   number dropped is reported (see "Missing values"). In a choice model a
#'   set must keep its chosen alternative.
#' @param control Settings of the search: a list from [latent_class_control()],
#'   or a list of some of its arguments (the others keep their defaults).
#' @param trace `TRUE` to report progress (each start, the polish) with
#'   [message()]; by default only in interactive sessions.
#' @param model `TRUE` to keep the model frame in the fit as `model`, as
#'   [stats::glm()] does (`model.frame()` builds it again from the call
#'   when it is not kept).
#' @return An object of class `"latent_class_logit"`, with methods for
#'   `print`, `summary`, `coef`, `vcov` (`type = "robust"` for the sandwich
#'   clustered by unit), `logLik` (hence `AIC` and `BIC`; `nobs` counts
#'   units of positive weight), `confint`, `predict`, `fitted`, `residuals`,
#'   `df.residual` (outcomes, rows or choice sets, less parameters), `anova`,
#'   `formula` and `model.frame`, and the sandwich package's `estfun` and
#'   `bread` (see [latent_class_logit-sandwich]). Its elements include
#'   `coefficients` (class coefficients `classC:name`, common coefficients
#'   `common:name`, then membership log-odds against class 1,
#'   `shareC:name`; `NA` for aliased ones), `aliased` (a logical vector
#'   over the coefficients), `shares` (average class shares), `posterior` (units x
#'   classes), `loglik`, `starts` (a data frame with each start's
#'   log-likelihood, BFGS iterations and whether it converged or stopped at
#'   the iteration limit), `best_starts` (how many starts reached the best
#'   log-likelihood, within 0.001), `convergence`, `evaluation` (where the
#'   work ran, see the section on clusters), `outcome` (`"binary"`,
#'   `"binomial"` or `"choice"`), `model` (the model frame, or `NULL`), `y`
#'   (the outcome), `weights` (by unit, 1 without `weights`), `offset`,
#'   `n_units`, `n_obs`, `n_sets`, `n_dropped`, `n_rows_empty`,
#'   `n_sets_dropped` and `na.action`. With several
#'   numbers of `classes`, an object of class `"latent_class_selection"`,
#'   the list of fits named by number of classes.
#' @examples
#' set.seed(1)
#' units <- 300
#' panel <- data.frame(unit = rep(seq_len(units), each = 6), x = rnorm(units * 6))
#' class <- rep(sample(1:2, units, replace = TRUE, prob = c(0.6, 0.4)), each = 6)
#' panel$y <- rbinom(nrow(panel), 1, plogis(c(-1, 1)[class] + c(1, -1)[class] * panel$x))
#' fit <- latent_class_logit(y ~ x, panel, id = unit, starts = 3, trace = FALSE)
#' summary(fit)
#' head(predict(fit, type = "posterior"))
#' # Unit weights, and a covariate with one coefficient for all classes.
#' panel$weight <- rep(sample(1:3, units, replace = TRUE), each = 6)
#' panel$z <- rnorm(nrow(panel))
#' latent_class_logit(y ~ x, panel, id = unit, common = ~ z, weights = weight, starts = 3)
#' @export
latent_class_logit <- function(formula, data, id, classes = 2, membership = ~1,
                               choice_set = NULL, common = NULL, weights = NULL,
                               offset = NULL, start = NULL,
                               starts = if (is.null(start)) 3 else 0, cluster = NULL, subset,
                               na.action, control = list(), trace = interactive(),
                               model = TRUE) {
  call <- match.call()
  check_flag(trace, "trace")
  if (length(classes) != 1) return(lcl_select(call, classes, trace, parent.frame()))
  if (missing(data)) data <- environment(formula)
  # Long data from dfidx give the ids and choice sets by default.
  call <- dfidx_call(call, data)
  data <- plain_data(data)
  check_count(classes, "classes", min = 1)
  check_count(starts, "starts", min = if (is.null(start)) 1 else 0)
  check_flag(model, "model")
  control <- read_control(control)
  model_terms <- formula_terms(formula, membership, common, data, call)
  frame <- model_frame(call, model_terms$frame, parent.frame())
  prepared <- prepare_units(frame, model_terms, classes, response = TRUE, fitting = TRUE)
  setup <- prepared$setup
  # The coefficients of all covariates of the formula; the aliased ones,
  # left out of the fit, are NA.
  full <- lcl_setup(setup$outcome, classes, prepared$covariates, setup$z_names,
                    setup$common_names)
  aliased <- structure(!full$par_names %in% setup$par_names, names = full$par_names)
  # Only the chunks (and the frame, with `model`) keep the data from here on.
  prepared$sorted <- NULL
  from_frame <- list(terms = attr(frame, "terms"), row_names = rownames(frame),
                     na.action = attr(frame, "na.action"),
                     sets_dropped = attr(frame, "sets_dropped"),
                     rows_empty = attr(frame, "rows_empty"),
                     xlevels = stats::.getXlevels(attr(frame, "terms"), frame))
  frame <- if (model) frame

  map <- lcl_parameter_map(setup, prepared$scaling)
  given <- read_start(start, setup, map, aliased)
  # The log binomial coefficients of aggregated outcomes, as in glm's
  # log-likelihood; they do not depend on the parameters.
  constant <- outcome_type(setup$outcome)$constant
  constant <- if (is.null(constant)) 0 else {
    sum((prepared$row_weights %||% 1) * constant(prepared$y))
  }
  # The random draws screened, then the given start and the kept draws
  # climbed, are the tasks.
  tasks <- if (classes > 1) {
    max(as.numeric(starts) * control$screen, starts + !is.null(start))
  } else 1L
  # Each draw and start keeps its values, its climb and its row of the table.
  check_memory(tasks * (16 * setup$n_par + 1024), "starts",
               sprintf("%s starts", format(starts, big.mark = ",", scientific = FALSE)))
  engine <- chunk_engine(prepared$chunks, cluster, tasks = tasks)
  on.exit(engine$close(), add = TRUE)
  estimate <- lcl_estimate(engine, setup, starts, control, trace, given, constant)
  standardised <- estimate$theta
  final <- estimate$at
  in_units <- lcl_in_units(standardised, final, map)
  theta <- structure(in_units$theta, names = setup$par_names)
  named <- list(setup$par_names, setup$par_names)
  total_weight <- sum(prepared$weights)
  shares <- final$share_sum / total_weight
  names(shares) <- paste0("class", seq_len(classes))
  share_jacobian <- in_units$share_jacobian / total_weight
  dimnames(share_jacobian) <- list(names(shares), setup$par_names)
  share_covariance <- lapply(in_units$share_covariance, function(covariance) {
    structure(covariance / total_weight^2, dimnames = list(names(shares), names(shares)))
  })
  predicted <- lcl_predict_chunks(engine$run_here("lcl_chunk_posterior", theta = standardised,
                                                  classes = classes), prepared)
  names(predicted$response) <- from_frame$row_names

  lcl_warn_boundary(standardised, shares, setup)
  lcl_warn_starts(estimate$starts, control)
  convergence <- estimate$convergence
  # In the standardised coefficients, where it does not depend on units.
  convergence$gradient <- max(abs(final$gradient))
  if (!convergence$converged) {
    warning(sprintf("the fit did not converge: %s", convergence$message), call. = FALSE)
  }
  structure(list(
    coefficients = with_aliased(theta, aliased), aliased = aliased,
    covariance = structure(in_units$covariance, dimnames = named),
    robust_covariance = structure(in_units$robust_covariance, dimnames = named),
    hessian = structure(in_units$hessian, dimnames = named),
    meat = structure(in_units$meat, dimnames = named),
    loglik = final$value + constant, df = length(theta),
    shares = shares, share_jacobian = share_jacobian, share_covariance = share_covariance,
    posterior = predicted$posterior, fitted.values = predicted$response,
    y = prepared$y,
    weights = structure(prepared$weights, names = as.character(prepared$unit_ids)),
    prior.weights = prepared$row_weights, n_outcomes = prepared$n_outcomes,
    offset = prepared$offset,
    starts = estimate$starts, best_starts = estimate$best_starts,
    convergence = convergence, evaluation = engine$record, classes = classes,
    outcome = setup$outcome,
    n_units = prepared$n_units, n_obs = prepared$n_obs, n_sets = prepared$n_sets,
    n_dropped = length(from_frame$na.action) - from_frame$rows_empty,
    n_rows_empty = if (setup$outcome == "binomial") from_frame$rows_empty,
    n_sets_dropped = if (setup$outcome == "choice") from_frame$sets_dropped,
    na.action = from_frame$na.action,
    call = call, formula = stats::formula(model_terms$x), terms = from_frame$terms,
    membership = membership, common = common, model = frame, xlevels = from_frame$xlevels,
    x_names = prepared$covariates, z_names = setup$z_names, common_names = setup$common_names),
    class = "latent_class_logit")
}

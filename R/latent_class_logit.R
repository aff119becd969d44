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
#' starting values perturbs its coefficients at random in every class (so
#' `set.seed()` makes a fit reproducible) and is climbed by BFGS with the
#' analytic gradient, in the coefficients of centred and scaled covariates
#' (results are reported in the covariates' own units). The best start is relabelled so that class 1 has the
#' largest average share, then polished by Newton steps with the analytic
#' Hessian until the Newton decrement is below `control$tolerance`; the
#' Hessian at the estimates gives the observed-information covariance.
#' A warning says when the fit did not converge, when a class has (almost)
#' emptied, when estimates run off (as under perfect separation) and when the
#' Hessian is not negative definite (the standard errors are then `NA`).
#'
#' @section Evaluation in chunks, and clusters:
#' The log-likelihood, its gradient and its Hessian are sums over units,
#' evaluated over fixed chunks of consecutive units and added up in chunk
#' order. The chunks depend on the data alone (their size follows from the
#' option `Quillfern.chunk_bytes`, 256 MiB of working memory by default), so
#' with `cluster` (from [parallel::makeCluster()], PSOCK on this or other
#' hosts, or FORK) every number of the fit is identical, bit for bit, to the
#' fit without one. Each worker receives its chunks once and keeps them for
#' the whole fit; every evaluation sends it the parameters only. Workers need
#' this package installed; they also look in the caller's `.libPaths()`.
#' Within a chunk, an evaluation works through blocks of consecutive units of
#' about 16 MiB of working memory (option `Quillfern.block_bytes`), also
#' fixed by the data and added up in order.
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
#' @param classes The number of latent classes.
#' @param membership A one-sided formula of unit-level covariates of the
#'   class shares; `~ 1` for constant shares. A covariate that varies within a
#'   unit is an error.
#' @param choice_set `NULL` for a binary outcome, or the column (as for `id`)
#'   naming the choice set of each alternative; sets are taken within units.
#' @param starts The number of random starting values.
#' @param cluster `NULL`, or a cluster of the `parallel` package on which to
#'   evaluate the chunks.
#' @param subset,na.action As for [stats::glm()]: rows with missing values are
#'   dropped by `na.action` (by default `getOption("na.action")`), and the
#'   number dropped is reported. In a choice model a set must keep its chosen
#'   alternative.
#' @param control A list of settings: `maxit` (BFGS iterations per start,
#'   500), `reltol` (BFGS relative tolerance, 1e-10), `newton_steps` (25),
#'   `tolerance` (Newton decrement, half of which bounds the log-likelihood
#'   still to gain, 1e-12) and `spread` (standard deviation of the random
#'   perturbation of the starting coefficients, 1).
#' @param trace `TRUE` to report progress (each start, the polish) with
#'   [message()].
#' @return An object of class `"latent_class_logit"`, with methods for
#'   `print`, `summary`, `coef`, `vcov` (`type = "robust"` for the sandwich
#'   clustered by unit), `logLik` (hence `AIC` and `BIC`; `nobs` counts
#'   units), `confint`, `predict` and `fitted`. Its elements include
#'   `coefficients` (class coefficients `classC:name`, then membership
#'   log-odds against class 1, `shareC:name`), `shares` (average class
#'   shares), `posterior` (units x classes), `loglik`, `starts` (a data frame
#'   of the starts' log-likelihoods), `best_starts` (how many starts reached
#'   the best log-likelihood, within 0.001), `convergence`, `n_units`,
#'   `n_obs`, `n_dropped` and `na.action`.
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
  prepared[c("x", "y", "sets")] <- NULL
  from_frame <- list(row_names = rownames(frame), na.action = attr(frame, "na.action"),
                     xlevels = stats::.getXlevels(terms_x, frame),
                     membership_levels = stats::.getXlevels(stats::terms(membership), frame))
  rm(frame)

  engine <- chunk_engine(prepared$chunks, cluster)
  on.exit(engine$close(), add = TRUE)
  estimate <- lcl_estimate(engine, setup,
                           lcl_parameter_map(setup, prepared$x_moments, prepared$z_moments),
                           starts, control, trace)
  theta <- estimate$theta
  final <- if (is.null(estimate$at)) lcl_hessian_at(engine, setup, theta) else estimate$at
  dimnames(final$hessian) <- dimnames(final$meat) <- list(setup$par_names, setup$par_names)
  covariance <- lcl_covariance(final$hessian)
  shares <- final$share_sum / prepared$n_units
  share_jacobian <- final$share_jacobian / prepared$n_units
  names(shares) <- rownames(share_jacobian) <- paste0("class", seq_len(classes))
  colnames(share_jacobian) <- setup$par_names
  predicted <- lcl_predict_chunks(engine$run("lcl_chunk_posterior", theta = theta,
                                             classes = classes), prepared)
  names(predicted$response) <- from_frame$row_names

  lcl_warn_boundary(theta, shares, setup, prepared$x_moments$scale)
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
    convergence = convergence, classes = classes, model = setup$model,
    n_units = prepared$n_units, n_obs = prepared$n_obs, n_sets = prepared$n_sets,
    n_dropped = length(from_frame$na.action), na.action = from_frame$na.action,
    call = call, terms = terms_x, membership = membership,
    xlevels = from_frame$xlevels, membership_levels = from_frame$membership_levels,
    x_names = setup$x_names, z_names = setup$z_names),
    class = "latent_class_logit")
}

# ---- Arguments ----------------------------------------------------------------

lcl_control <- function(control) {
  defaults <- list(maxit = 500, reltol = 1e-10, newton_steps = 25, tolerance = 1e-12,
                   spread = 1)
  unknown <- setdiff(names(control), names(defaults))
  if (length(unknown)) {
    stop(sprintf("\"control\" has unknown elements: %s", paste(unknown, collapse = ", ")),
         call. = FALSE)
  }
  utils::modifyList(defaults, control)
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

# The model frame of the variables of both formulas and of `id` and
# `choice_set`, built as glm builds its frame from the call. For prediction,
# `newdata` replaces the data (without subset and with the default
# na.action), `xlev` gives the factor levels of the fit and `response =
# FALSE` leaves out the outcome.
lcl_frame <- function(call, terms_x, membership, env, newdata = NULL, xlev = NULL,
                      response = TRUE) {
  keep <- if (is.null(newdata)) c("data", "subset", "na.action", "id", "choice_set") else
    c("id", "choice_set")
  frame_call <- call[c(1L, match(keep, names(call), 0L))]
  for (arg in c("id", "choice_set")) {
    if (is.character(frame_call[[arg]])) frame_call[[arg]] <- as.name(frame_call[[arg]])
  }
  joined <- stats::formula(if (response) terms_x else stats::delete.response(terms_x))
  joined[[length(joined)]] <- call("+", joined[[length(joined)]],
                                   membership[[length(membership)]])
  frame_call$formula <- joined
  if (is.null(newdata)) {
    frame_call$drop.unused.levels <- TRUE
  } else {
    frame_call$data <- newdata
    frame_call$xlev <- xlev
  }
  frame_call[[1L]] <- quote(stats::model.frame)
  eval(frame_call, env)
}

# ---- Data ---------------------------------------------------------------------

# Outcome as 0/1: numeric 0/1, logical, or a factor with two levels.
binary_outcome <- function(y) {
  if (is.factor(y)) {
    if (nlevels(y) != 2) {
      stop("\"formula\": the outcome must be 0/1, logical or a factor with two levels",
           call. = FALSE)
    }
    return(as.numeric(y == levels(y)[2]))
  }
  if ((is.numeric(y) || is.logical(y)) && is.null(dim(y)) && all(y %in% c(0, 1))) {
    return(as.numeric(y))
  }
  stop("\"formula\": the outcome must be 0/1, logical or a factor with two levels",
       call. = FALSE)
}

# Sorts the rows of the model frame into units (and choice sets within
# units), checks what the likelihood needs, and splits the units into chunks.
# Without the response (prediction) outcomes are taken as 0 and, in a choice
# model, the first alternative of each set as chosen.
lcl_prepare <- function(frame, terms_x, membership, classes, response) {
  n_obs <- nrow(frame)
  if (n_obs == 0) stop("\"data\" has no complete rows", call. = FALSE)
  choice <- !is.null(frame[["(choice_set)"]])
  y <- if (response) binary_outcome(stats::model.response(frame)) else numeric(n_obs)
  x <- stats::model.matrix(stats::delete.response(terms_x), frame)
  if (choice) x <- x[, colnames(x) != "(Intercept)", drop = FALSE]
  if (ncol(x) == 0) stop("\"formula\" has no covariates", call. = FALSE)
  z <- if (classes > 1) stats::model.matrix(stats::terms(membership), frame) else
    matrix(1, n_obs, 1, dimnames = list(NULL, "(Intercept)"))

  id <- frame[["(id)"]]
  index <- panel_index(id)
  unit <- match(id, index$id)
  set <- NULL
  if (choice) {
    set_label <- frame[["(choice_set)"]]
    key <- (unit - 1) * length(unique(set_label)) + match(set_label, unique(set_label))
    set <- match(key, unique(key))
    order <- order(unit, set, method = "radix")
  } else {
    order <- index$order
  }
  y <- y[order]
  x <- x[order, , drop = FALSE]
  z <- z[order, , drop = FALSE]
  n_units <- length(index$id)
  first_row <- index$bounds[-(n_units + 1)] + 1
  z_unit <- z[first_row, , drop = FALSE]
  lcl_check_membership(z, z_unit, index)

  setup <- lcl_setup(choice, classes, colnames(x), colnames(z))
  sets <- NULL
  if (choice) {
    set <- set[order]
    sets <- lcl_sets(set, y, unit[order], response, set_label[order], index$id)
  }
  chunks <- lcl_chunks(x, y, z_unit, index$bounds, sets, setup)
  list(chunks = chunks, setup = setup, order = order, unit_ids = index$id,
       n_units = n_units, n_obs = n_obs, n_sets = if (choice) sets$count,
       y = y, x = x, z_unit = z_unit, sets = sets,
       x_moments = lcl_moments(x), z_moments = lcl_moments(z_unit))
}

# Parameter layout of a model with n_x class covariates and n_z membership
# covariates: class c's coefficients are theta[beta_index[, c]], the
# membership log-odds of class c (c >= 2) are theta[gamma_index[, c - 1]].
lcl_layout <- function(classes, n_x, n_z) {
  n_beta <- n_x * classes
  list(classes = classes, n_x = n_x, n_z = n_z, n_par = n_beta + n_z * (classes - 1),
       beta_index = matrix(seq_len(n_beta), n_x),
       gamma_index = matrix(n_beta + seq_len(n_z * (classes - 1)), n_z))
}

# The layout of a block's model: chunk functions get only theta and the
# number of classes, so that an evaluation sends a cluster little.
lcl_block_layout <- function(block, classes) {
  lcl_layout(classes, ncol(if (is.null(block$padded)) block$signed_x else block$padded),
             ncol(block$z))
}

# The layout with the model type and the names of covariates and parameters.
lcl_setup <- function(choice, classes, x_names, z_names) {
  class_names <- paste0("class", rep(seq_len(classes), each = length(x_names)), ":", x_names)
  share_names <- if (classes > 1) {
    paste0("share", rep(seq_len(classes)[-1], each = length(z_names)), ":", z_names)
  }
  c(lcl_layout(classes, length(x_names), length(z_names)),
    list(model = if (choice) "choice" else "binary", x_names = x_names, z_names = z_names,
         par_names = c(class_names, share_names)))
}

# Mean and scale (standard deviation, 1 for a constant) of each covariate.
lcl_moments <- function(x) {
  center <- colMeans(x)
  scale <- sqrt(pmax(colMeans(x^2) - center^2, 0))
  scale[scale < 1e-12] <- 1
  list(center = center, scale = scale)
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

lcl_check_membership <- function(z, z_unit, index) {
  differs <- z != z_unit[rep.int(seq_along(index$size), index$size), , drop = FALSE]
  if (any(differs)) {
    where <- which(differs, arr.ind = TRUE)[1, ]
    unit <- findInterval(where[[1]] - 1, index$bounds, left.open = FALSE)
    stop(sprintf("\"membership\": %s varies within unit %s", colnames(z)[where[[2]]],
                 format(index$id[unit])), call. = FALSE)
  }
}

# Choice sets of the sorted rows: their sizes, the position of each row in
# its set, the chosen row of each set and the unit of each set. Every set
# must have exactly one chosen alternative.
lcl_sets <- function(set, y, unit, response, set_label, unit_ids) {
  # Sets were numbered in order of first appearance; renumber them in the
  # sorted order so that set s occupies the s-th run of rows.
  set <- cumsum(c(TRUE, set[-1] != set[-length(set)]))
  n_sets <- set[length(set)]
  size <- tabulate(set, n_sets)
  start <- cumsum(c(0, size[-n_sets]))
  if (response) {
    chosen <- tabulate(set[y == 1], n_sets)
    for (problem in list(list(chosen == 0, "no chosen alternative"),
                         list(chosen > 1, "more than one chosen alternative"))) {
      if (any(problem[[1]])) {
        first <- start[which(problem[[1]])[1]] + 1
        count <- sum(problem[[1]])
        stop(sprintf("\"choice_set\": %d %s with %s, the first set %s of unit %s", count,
                     ngettext(count, "choice set", "choice sets"), problem[[2]],
                     format(set_label[first]), format(unit_ids[unit[first]])), call. = FALSE)
      }
    }
    chosen_row <- which(y == 1)
  } else {
    chosen_row <- start + 1
  }
  list(set = set, size = size, position = seq_along(set) - start[set],
       chosen_row = chosen_row, unit = unit[start + 1], count = n_sets)
}

# The units in chunks of consecutive units, and each chunk in blocks of
# consecutive units. A block holds what the block functions read: the rows
# of its units, their unit-level membership covariates and their panel (and
# choice-set) bounds. Fresh memory pages are costly, so an evaluation works
# through a chunk block by block, within the option `Quillfern.block_bytes`
# of working memory (16 MiB unless set), and R reuses the blocks'
# temporaries. Chunks and blocks depend on the data alone.
lcl_chunks <- function(x, y, z_unit, bounds, sets, setup) {
  n_units <- nrow(z_unit)
  n_par <- setup$n_par
  n_pairs <- setup$n_x * (setup$n_x + 1) / 2
  cells <- if (is.null(sets)) nrow(x) else sets$count * max(sets$size)
  # Working memory of a Hessian evaluation per unit: the classes' derivative
  # rows, the mixture moments and the per-row products, with room for copies.
  bytes_per_unit <- 16 * (setup$classes * (n_par^2 + n_par) + 2 * n_par^2 +
                            cells / n_units * (n_pairs + setup$n_x + 4 * setup$classes))
  block_units <- chunk_size(bytes_per_unit, getOption("Quillfern.block_bytes", 16 * 2^20))
  lapply(chunk_ranges(n_units, chunk_size(bytes_per_unit)), function(units) {
    list(units = length(units),
         blocks = lapply(chunk_ranges(length(units), block_units), function(in_chunk) {
           lcl_block(x, y, z_unit, bounds, sets, units[in_chunk])
         }))
  })
}

# The block of the consecutive units `units`.
lcl_block <- function(x, y, z_unit, bounds, sets, units) {
  rows <- seq.int(bounds[units[1]] + 1, length.out = bounds[units[length(units)] + 1] -
                    bounds[units[1]])
  row_bounds <- bounds[c(units, units[length(units)] + 1)] - bounds[units[1]]
  block <- list(units = length(units), z = z_unit[units, , drop = FALSE],
                row_bounds = row_bounds)
  if (is.null(sets)) {
    block$signed_x <- (2 * y[rows] - 1) * x[rows, , drop = FALSE]
    block$positive <- y[rows] == 1
  } else {
    block <- c(block, lcl_choice_block(x[rows, , drop = FALSE], rows, units, sets))
  }
  block
}

# A block's alternatives as a padded sets x (largest size) layout in
# component-major order: alternative j of set s at row (j - 1) * S + s.
# Absent alternatives have zero covariates and get a utility of -Inf.
lcl_choice_block <- function(x, rows, units, sets) {
  first_set <- sets$set[rows[1]]
  set <- sets$set[rows] - first_set + 1
  n_sets <- set[length(set)]
  global_set <- first_set - 1 + seq_len(n_sets)
  width <- max(sets$size[global_set])
  padded_row <- (sets$position[rows] - 1) * n_sets + set
  padded <- matrix(0, n_sets * width, ncol(x), dimnames = list(NULL, colnames(x)))
  padded[padded_row, ] <- x
  present <- logical(n_sets * width)
  present[padded_row] <- TRUE
  chosen <- padded_row[sets$chosen_row[global_set] - rows[1] + 1]
  sets_per_unit <- tabulate(sets$unit[global_set] - units[1] + 1, length(units))
  list(padded = padded, absent = which(!present), chosen = chosen, sets = n_sets,
       set_bounds = c(0, cumsum(sets_per_unit)), padded_row = padded_row)
}

# Errors for data the likelihood cannot identify.
lcl_check_data <- function(prepared) {
  setup <- prepared$setup
  x <- prepared$x
  if (setup$model == "choice") {
    # Only differences between the alternatives of a set matter.
    set_bounds <- c(0, cumsum(prepared$sets$size))
    means <- .Call(`_Quillfern_group_sum_cpp`, x, set_bounds) / prepared$sets$size
    x <- x - means[prepared$sets$set, , drop = FALSE]
  }
  lcl_check_rank(x, "formula", if (setup$model == "choice") {
    "constant within every choice set or collinear with others"
  } else "constant or collinear with others")
  if (setup$classes > 1) {
    lcl_check_rank(prepared$z_unit, "membership", "constant or collinear with others")
  }
  if (setup$model == "binary" && length(unique(prepared$y)) < 2) {
    stop("\"formula\": the outcome does not vary", call. = FALSE)
  }
  if (prepared$n_units < setup$n_par) {
    stop(sprintf("\"data\" has fewer units (%d) than parameters (%d)",
                 prepared$n_units, setup$n_par), call. = FALSE)
  }
}

lcl_check_rank <- function(x, argument, problem) {
  decomposition <- qr(x, tol = 1e-7)
  if (decomposition$rank < ncol(x)) {
    dropped <- colnames(x)[decomposition$pivot[-seq_len(decomposition$rank)]]
    stop(sprintf("\"%s\": covariates %s: %s", argument, problem,
                 paste(dropped, collapse = ", ")), call. = FALSE)
  }
}

# ---- Likelihood per block of units -------------------------------------------------------

# Class coefficients as an n_x x C matrix and membership coefficients as an
# n_z x C matrix whose first column (the reference class) is zero.
lcl_unpack <- function(theta, layout) {
  gamma <- matrix(0, layout$n_z, layout$classes)
  if (layout$classes > 1) gamma[, -1] <- theta[layout$gamma_index]
  list(beta = matrix(theta[layout$beta_index], layout$n_x), gamma = gamma)
}

# Class shares of each unit: the log shares and the shares, units x classes.
lcl_shares <- function(z, gamma) {
  index <- z %*% gamma
  mix <- .Call(`_Quillfern_logsum_weights_cpp`, index, nrow(z))
  list(log = index - mix$value, prob = mix$weights)
}

# Each unit's log-likelihood given each class (units x classes), its
# gradient in the class's coefficients (units * classes rows in
# component-major order, n_x columns) and, with `curvature`, the Hessian of
# each in the n_x (n_x + 1) / 2 pairs of coefficients (pair_index order).
lcl_class_terms <- function(block, beta, curvature = FALSE) {
  if (is.null(block$padded)) lcl_binary_terms(block, beta, curvature) else
    lcl_choice_terms(block, beta, curvature)
}

# Rows a and b (a <= b) of the upper triangle, with the diagonal, of an
# n x n matrix.
pair_index <- function(n) which(upper.tri(diag(n), diag = TRUE), arr.ind = TRUE)

column_products <- function(x) {
  pairs <- pair_index(ncol(x))
  x[, pairs[, 1], drop = FALSE] * x[, pairs[, 2], drop = FALSE]
}

# A binary block holds its design rows multiplied by 2 y - 1 (`signed_x`):
# then q = plogis(signed_x beta) is the probability of the observed outcome,
# the score sum_t (y - p) x is sum_t (1 - q) signed_x, and the curvature
# -sum_t p (1 - p) x x' is -sum_t q (1 - q) signed_x signed_x'.
lcl_binary_terms <- function(block, beta, curvature) {
  signed_index <- block$signed_x %*% beta
  # plogis, in a form that R evaluates in less than half the time.
  observed <- 1 / (1 + exp(-signed_index))
  row_loglik <- log(observed)
  if (isTRUE(min(observed) == 0)) {
    # log plogis(t) is t to double precision where plogis(t) underflows.
    underflow <- which(observed == 0)
    row_loglik[underflow] <- signed_index[underflow]
  }
  n_x <- ncol(block$signed_x)
  terms <- list(
    loglik = .Call(`_Quillfern_group_sum_cpp`, row_loglik, block$row_bounds),
    score = .Call(`_Quillfern_group_weighted_design_cpp`, block$signed_x, 1 - observed,
                  block$row_bounds, no_mixture_weights, FALSE)[, seq_len(n_x), drop = FALSE])
  if (curvature) {
    # Column a of the design weighted by q (1 - q) gives the row a of each
    # unit's sum of q (1 - q) x x'; the pairs (a, b >= a) are kept.
    weight <- observed * (1 - observed)
    pairs <- pair_index(n_x)
    terms$curvature <- matrix(0, nrow(terms$score), nrow(pairs))
    for (a in seq_len(n_x)) {
      sums <- .Call(`_Quillfern_group_weighted_design_cpp`, block$signed_x,
                    weight * block$signed_x[, a], block$row_bounds, no_mixture_weights, FALSE)
      row_a <- pairs[, 1] == a
      terms$curvature[, row_a] <- -sums[, pairs[row_a, 2]]
    }
  }
  terms
}

# A conditional logit per choice set: logsum_score gives each set's log-sum
# of utilities and the probability-weighted mean covariates (and mean
# covariate products for the Hessian), class by class.
lcl_choice_terms <- function(block, beta, curvature) {
  n_x <- ncol(block$padded)
  scores <- if (curvature) cbind(block$padded, column_products(block$padded)) else block$padded
  chosen_x <- block$padded[block$chosen, , drop = FALSE]
  per_class <- lapply(seq_len(ncol(beta)), function(c) {
    utility <- block$padded %*% beta[, c]
    utility[block$absent] <- -Inf
    sums <- .Call(`_Quillfern_logsum_score_cpp`, utility, scores, block$sets)
    mean_x <- sums[, 1 + seq_len(n_x), drop = FALSE]
    set_terms <- cbind(utility[block$chosen] - sums[, 1], chosen_x - mean_x)
    if (curvature) {
      set_terms <- cbind(set_terms, column_products(mean_x) -
                           sums[, -seq_len(1 + n_x), drop = FALSE])
    }
    .Call(`_Quillfern_group_sum_cpp`, set_terms, block$set_bounds)
  })
  stacked <- do.call(rbind, per_class)
  terms <- list(loglik = matrix(stacked[, 1], block$units),
                score = stacked[, 1 + seq_len(n_x), drop = FALSE])
  if (curvature) terms$curvature <- stacked[, -seq_len(1 + n_x), drop = FALSE]
  terms
}

# A block's mixture at theta: the layout and unpacked parameters, the class
# terms, the class shares, each unit's log terms (units x classes) and
# their log-sums and posterior weights.
lcl_block_mixture <- function(block, theta, classes, curvature = FALSE) {
  layout <- lcl_block_layout(block, classes)
  par <- lcl_unpack(theta, layout)
  terms <- lcl_class_terms(block, par$beta, curvature)
  shares <- lcl_shares(block$z, par$gamma)
  log_terms <- terms$loglik + shares$log
  list(layout = layout, par = par, terms = terms, shares = shares, log_terms = log_terms,
       mix = .Call(`_Quillfern_logsum_weights_cpp`, log_terms, block$units))
}

# Log-likelihood and gradient of a block, as one vector (small to send back
# from a worker). The gradient of a unit's log-sum is the posterior-weighted
# average of its log terms' gradients: in class c's coefficients the
# posterior times the class score, in the membership coefficients of class k
# (posterior_k - share_k) z.
lcl_block_gradient <- function(block, theta, classes) {
  at <- lcl_block_mixture(block, theta, classes)
  mix <- at$mix
  class_bounds <- block$units * (0:classes)
  beta_gradient <- .Call(`_Quillfern_group_sum_cpp`, as.vector(mix$weights) * at$terms$score,
                         class_bounds)
  gamma_gradient <- crossprod(block$z, mix$weights - at$shares$prob)[, -1]
  unname(c(sum(mix$value), t(beta_gradient), gamma_gradient))
}

# Log-likelihood, gradient, Hessian and the outer product of the unit scores
# of a block, with the sums behind the average class shares and their
# derivatives. The Hessian of a unit's log-sum is the posterior mean of its
# log terms' Hessians plus the posterior covariance of their gradients
# (mixture_hessian); a log term's Hessian has the class's curvature in its
# coefficient block and -(diag(share) - share share') z z' in the membership
# block, the same for every class.
lcl_block_hessian <- function(block, theta, classes) {
  at <- lcl_block_mixture(block, theta, classes, curvature = TRUE)
  layout <- at$layout
  terms <- at$terms
  log_terms <- at$log_terms
  units <- block$units
  n_par <- layout$n_par
  stacked_class <- rep(seq_len(classes), each = units)
  gradients <- matrix(0, units * classes, n_par)
  hessians <- matrix(0, units * classes, n_par * n_par)
  pairs <- pair_index(layout$n_x)
  for (c in seq_len(classes)) {
    rows <- stacked_class == c
    index <- layout$beta_index[, c]
    gradients[rows, index] <- terms$score[rows, , drop = FALSE]
    for (k in seq_len(nrow(pairs))) {
      a <- index[pairs[k, 1]]
      b <- index[pairs[k, 2]]
      hessians[rows, c(a + (b - 1) * n_par, b + (a - 1) * n_par)] <- terms$curvature[rows, k]
    }
  }
  share <- at$shares$prob
  for (k in seq_len(classes)[-1]) {
    index_k <- layout$gamma_index[, k - 1]
    gradients[, index_k] <- ((stacked_class == k) - share[, k]) * block$z[rep.int(seq_len(units), classes), , drop = FALSE]
    for (l in seq_len(classes)[-1]) {
      index_l <- layout$gamma_index[, l - 1]
      weight <- share[, k] * share[, l] - (k == l) * share[, k]
      for (a in seq_len(layout$n_z)) {
        for (b in seq_len(layout$n_z)) {
          hessians[, index_k[a] + (index_l[b] - 1) * n_par] <-
            weight * block$z[, a] * block$z[, b]
        }
      }
    }
  }
  sums <- mixture_hessian(log_terms = log_terms, gradients = gradients, hessians = hessians,
                          mixture_rows = units, chunk_rows = units)
  unit_scores <- .Call(`_Quillfern_logsum_score_cpp`, log_terms, gradients, units)[, -1, drop = FALSE]
  # d share_c / d gamma = share_c * d log share_c / d gamma.
  share_jacobian <- matrix(0, classes, n_par)
  for (c in seq_len(classes)) {
    share_jacobian[c, layout$gamma_index] <-
      colSums(gradients[stacked_class == c, layout$gamma_index, drop = FALSE] * share[, c])
  }
  list(value = sums$value, gradient = sums$gradient, hessian = sums$hessian,
       meat = crossprod(unit_scores), share_sum = colSums(share),
       share_jacobian = share_jacobian)
}

# Posterior class probabilities of a block's units and, for each of its rows
# in sorted order, the probability of the outcome 1 (binary) or of the
# alternative (choice) mixed over the classes by the unit's shares.
lcl_block_posterior <- function(block, theta, classes) {
  at <- lcl_block_mixture(block, theta, classes)
  beta <- at$par$beta
  if (is.null(block$padded)) {
    class_probability <- stats::plogis(block$signed_x %*% beta)
    class_probability[!block$positive, ] <- 1 - class_probability[!block$positive, ]
  } else {
    class_probability <- vapply(seq_len(classes), function(c) {
      utility <- block$padded %*% beta[, c]
      utility[block$absent] <- -Inf
      as.vector(.Call(`_Quillfern_logsum_weights_cpp`, utility, block$sets)$weights)
    }, numeric(nrow(block$padded)))
    class_probability <- class_probability[block$padded_row, , drop = FALSE]
  }
  unit_of_row <- rep.int(seq_len(block$units), diff(block$row_bounds))
  list(posterior = at$mix$weights,
       response = rowSums(class_probability * at$shares$prob[unit_of_row, , drop = FALSE]))
}

# ---- Likelihood per chunk -------------------------------------------------------

# The chunk functions the engine runs: a block function over the chunk's
# blocks, with the results added up in block order (or stacked, for the
# posterior).
lcl_chunk_gradient <- function(chunk, theta, classes) {
  add_in_order(lapply(chunk$blocks, lcl_block_gradient, theta = theta, classes = classes))
}

lcl_chunk_hessian <- function(chunk, theta, classes) {
  add_in_order(lapply(chunk$blocks, lcl_block_hessian, theta = theta, classes = classes))
}

lcl_chunk_shares <- function(chunk, theta, classes) {
  add_in_order(lapply(chunk$blocks, lcl_block_shares, theta = theta, classes = classes))
}

lcl_chunk_posterior <- function(chunk, theta, classes) {
  stack_predictions(lapply(chunk$blocks, lcl_block_posterior, theta = theta,
                           classes = classes))
}

# Posterior probabilities (rbind) and responses (concatenated) of a list of
# results of lcl_block_posterior or lcl_chunk_posterior, in list order.
stack_predictions <- function(results) {
  list(posterior = do.call(rbind, lapply(results, `[[`, "posterior")),
       response = unlist(lapply(results, `[[`, "response")))
}

# ---- Estimation ---------------------------------------------------------------------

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

# Newton's method with step halving from theta, while the Hessian is
# negative definite. Stops when half the Newton decrement (the
# log-likelihood still to gain on a quadratic) is below `tolerance`. `at`
# holds the sums of lcl_chunk_hessian at the returned theta (NULL when the
# steps ran out), so that the standard errors need no further evaluation.
lcl_newton <- function(theta, evaluate, hessian_at, steps, tolerance) {
  stopped <- function(converged, iterations, message) {
    list(theta = theta, at = at, converged = converged, iterations = iterations,
         message = message)
  }
  for (iteration in seq_len(steps)) {
    at <- hessian_at(theta)
    root <- tryCatch(chol(-at$hessian), error = function(e) NULL)
    if (is.null(root)) {
      return(stopped(FALSE, iteration - 1, "the Hessian is not negative definite"))
    }
    step <- drop(chol2inv(root) %*% at$gradient)
    decrement <- sum(step * at$gradient)
    if (!is.finite(decrement)) break
    if (decrement / 2 < tolerance) return(stopped(TRUE, iteration - 1, ""))
    # Accept a step that does not lose more than rounding can explain.
    slack <- 1e-12 * max(1, abs(at$value))
    step_length <- 1
    repeat {
      candidate <- theta + step_length * step
      value <- evaluate(candidate)$value
      if (is.finite(value) && value >= at$value - slack) break
      step_length <- step_length / 2
      if (step_length < 1e-8) {
        return(stopped(FALSE, iteration - 1, "no Newton step increases the log-likelihood"))
      }
    }
    theta <- candidate
  }
  at <- NULL
  stopped(FALSE, steps, sprintf("%d Newton steps did not reach the tolerance", steps))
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
  one_class <- lcl_setup(setup$model == "choice", 1, setup$x_names, setup$z_names)
  pooled <- lcl_newton(numeric(one_class$n_par), lcl_evaluator(engine, one_class),
                       function(theta) lcl_hessian_at(engine, one_class, theta),
                       control$newton_steps, control$tolerance)
  if (setup$classes == 1) {
    say("one class: %d Newton steps", pooled$iterations)
    return(list(theta = structure(pooled$theta, names = setup$par_names), at = pooled$at,
                starts = data.frame(start = 1L, loglik = NA_real_,
                                    iterations = pooled$iterations, code = 0L),
                best_starts = 1L,
                convergence = pooled[c("converged", "iterations", "message")]))
  }

  evaluate <- lcl_evaluator(engine, setup)
  hessian_at <- function(theta) lcl_hessian_at(engine, setup, theta)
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
  polished <- lcl_newton(theta, evaluate, hessian_at, control$newton_steps, control$tolerance)
  say("Newton polish: log-likelihood %.6f after %d steps", evaluate(polished$theta)$value,
      polished$iterations)
  list(theta = structure(polished$theta, names = setup$par_names), at = polished$at,
       starts = data.frame(start = seq_len(starts), loglik = loglik,
                           iterations = vapply(runs, `[[`, 0L, "iterations"),
                           code = vapply(runs, `[[`, 0L, "code")),
       best_starts = sum(loglik >= max(loglik) - 1e-3),
       convergence = list(converged = polished$converged, iterations = polished$iterations,
                          message = polished$message))
}

# Summed class shares of a block's units (for ordering the classes).
lcl_block_shares <- function(block, theta, classes) {
  layout <- lcl_block_layout(block, classes)
  colSums(lcl_shares(block$z, lcl_unpack(theta, layout)$gamma)$prob)
}

# ---- Inference -------------------------------------------------------------------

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

# Posterior class probabilities (units x classes) and the rows' predicted
# probabilities in the order of the model frame, from the chunk results.
lcl_predict_chunks <- function(results, prepared) {
  stacked <- stack_predictions(results)
  posterior <- stacked$posterior
  dimnames(posterior) <- list(as.character(prepared$unit_ids),
                              paste0("class", seq_len(ncol(posterior))))
  response <- numeric(prepared$n_obs)
  response[prepared$order] <- stacked$response
  list(posterior = posterior, response = response)
}

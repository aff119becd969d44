# The latent class model's data: the model frame, the outcome and the
# designs, units sorted into place, the checks of what the likelihood can
# identify, and the chunks and blocks that the likelihood is evaluated on.
# What differs between outcome types is behind the interface of the
# latent_class_outcome_*.R files.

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

# The outcome type of a model frame: a choice model when it has choice sets.
lcl_outcome_name <- function(frame) {
  if (is.null(frame[["(choice_set)"]])) "binary" else "choice"
}

# The outcome type `name`: the object lcl_outcome_<name> of its
# latent_class_outcome_<name>.R file, a list of the functions that the rest
# of the model calls (see latent_class_outcome_binary.R).
lcl_outcome <- function(name) {
  get(paste0("lcl_outcome_", name), envir = asNamespace("Quillfern"), inherits = FALSE)
}

# Sorts the rows of the model frame into units (and, for some outcome
# types, groups such as choice sets within units), checks what the
# likelihood needs, and splits the units into chunks. Without the response
# (prediction) the outcome type fills in a placeholder outcome.
lcl_prepare <- function(frame, terms_x, membership, classes, response) {
  n_obs <- nrow(frame)
  if (n_obs == 0) stop("\"data\" has no complete rows", call. = FALSE)
  outcome <- lcl_outcome(lcl_outcome_name(frame))
  # The response is the frame's first column, as model.response() takes it,
  # but without the row names that model.response() adds: they are turned
  # into strings when the vector is read (a second at two million rows).
  y <- if (response) outcome$response(frame[[1L]]) else numeric(n_obs)
  x <- outcome$design(stats::model.matrix(stats::delete.response(terms_x), frame))
  if (ncol(x) == 0) stop("\"formula\" has no covariates", call. = FALSE)
  z <- if (classes > 1) stats::model.matrix(stats::terms(membership), frame) else
    matrix(1, n_obs, 1, dimnames = list(NULL, "(Intercept)"))

  index <- panel_index(frame[["(id)"]])
  arranged <- outcome$arrange(frame, y, index, response)
  order <- arranged$order
  y <- y[order]
  x <- x[order, , drop = FALSE]
  z <- z[order, , drop = FALSE]
  n_units <- length(index$id)
  first_row <- index$bounds[-(n_units + 1)] + 1
  z_unit <- z[first_row, , drop = FALSE]
  lcl_check_membership(z, z_unit, index)

  setup <- lcl_setup(outcome$name, classes, colnames(x), colnames(z))
  chunks <- lcl_chunks(x, y, z_unit, index$bounds, arranged$groups, setup)
  list(chunks = chunks, setup = setup, order = order, unit_ids = index$id,
       n_units = n_units, n_obs = n_obs, n_sets = arranged$groups$count,
       y = y, x = x, z_unit = z_unit, groups = arranged$groups,
       x_moments = lcl_moments(x), z_moments = lcl_moments(z_unit))
}

# Parameter layout of a model with n_x class covariates, n_common covariates
# whose coefficients all classes share and n_z membership covariates. Class
# c's own coefficients are theta[beta_index[, c]], the common ones
# theta[common_index]; class_index[, c] gives both, in that order. The
# membership log-odds of class c (c >= 2) are theta[gamma_index[, c - 1]].
lcl_layout <- function(classes, n_x, n_z, n_common = 0) {
  n_beta <- n_x * classes
  n_gamma <- n_z * (classes - 1)
  beta_index <- matrix(seq_len(n_beta), n_x)
  common_index <- n_beta + seq_len(n_common)
  list(classes = classes, n_x = n_x, n_z = n_z, n_common = n_common,
       n_par = n_beta + n_common + n_gamma, beta_index = beta_index,
       common_index = common_index,
       class_index = rbind(beta_index, matrix(common_index, n_common, classes)),
       gamma_index = matrix(n_beta + n_common + seq_len(n_gamma), n_z))
}

# The layout with the outcome type and the names of covariates and
# parameters.
lcl_setup <- function(model, classes, x_names, z_names) {
  class_names <- paste0("class", rep(seq_len(classes), each = length(x_names)), ":", x_names)
  share_names <- if (classes > 1) {
    paste0("share", rep(seq_len(classes)[-1], each = length(z_names)), ":", z_names)
  }
  c(lcl_layout(classes, length(x_names), length(z_names)),
    list(model = model, x_names = x_names, z_names = z_names,
         par_names = c(class_names, share_names)))
}

# Mean and scale (standard deviation, 1 for a constant) of each covariate.
lcl_moments <- function(x) {
  center <- colMeans(x)
  scale <- sqrt(pmax(colMeans(x^2) - center^2, 0))
  scale[scale < 1e-12] <- 1
  list(center = center, scale = scale)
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

# Errors for data the likelihood cannot identify: the outcome type's own
# checks of the outcome and the class covariates, then the membership
# covariates and the number of units.
lcl_check_data <- function(prepared) {
  setup <- prepared$setup
  lcl_outcome(setup$model)$check(prepared$x, prepared$y, prepared$groups)
  if (setup$classes > 1) {
    lcl_check_rank(prepared$z_unit, "membership", "constant or collinear with others")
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

# The units in chunks of consecutive units, and each chunk in blocks of
# consecutive units. A block holds what the block functions read: the rows
# of its units, their unit-level membership covariates, their panel bounds
# and what its outcome type adds. Fresh memory pages are costly, so an
# evaluation works through a chunk block by block, within the option
# `Quillfern.block_bytes` of working memory (16 MiB unless set), and R
# reuses the blocks' temporaries. Chunks and blocks depend on the data alone.
lcl_chunks <- function(x, y, z_unit, bounds, groups, setup) {
  outcome <- lcl_outcome(setup$model)
  n_units <- nrow(z_unit)
  classes <- setup$classes
  n_class_par <- setup$n_x + setup$n_common
  rows_per_unit <- outcome$cells(x, groups) / n_units
  # Working memory of a Hessian evaluation per unit, with room for copies:
  # each class's rows of score and membership terms, the unit scores and
  # mixture terms, and per row the design, a weighted copy and a few values
  # per class.
  bytes_per_unit <- 16 * (3 * classes * (n_class_par + (classes - 1) * setup$n_z) +
                            2 * setup$n_par + 6 * classes +
                            rows_per_unit * (2 * n_class_par + 6 * classes))
  block_bytes <- getOption("Quillfern.block_bytes", 16 * 2^20)
  block_units <- chunk_size(bytes_per_unit, block_bytes)
  # Chunks of near-equal rows, and in large data at least a block's working
  # memory each.
  plan <- chunk_plan(diff(bounds), bytes_per_unit * n_units, least = block_bytes)
  lapply(plan, function(units) {
    list(units = length(units),
         blocks = lapply(chunk_ranges(length(units), block_units), function(in_chunk) {
           lcl_block(x, y, z_unit, bounds, groups, units[in_chunk], outcome)
         }))
  })
}

# The block of the consecutive units `units`.
lcl_block <- function(x, y, z_unit, bounds, groups, units, outcome) {
  rows <- seq.int(bounds[units[1]] + 1, length.out = bounds[units[length(units)] + 1] -
                    bounds[units[1]])
  row_bounds <- bounds[c(units, units[length(units)] + 1)] - bounds[units[1]]
  c(list(outcome = outcome$name, units = length(units), n_x = ncol(x), n_common = 0,
         z = z_unit[units, , drop = FALSE], row_bounds = row_bounds),
    outcome$block(x[rows, , drop = FALSE], y[rows], groups, rows, units))
}

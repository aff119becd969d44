# The latent class model's side of the prepared data: the design of the
# common covariates, the check of the membership covariates, the numbers of
# units and parameters, the layout and names of the parameters, and the
# chunks and blocks that the latent class likelihood is evaluated on.
# prepare_units() (model_frame.R) calls these for both estimators: the
# mixed logit takes one class and builds chunks of its own.

# The design of the common covariates (no intercept: it would repeat the
# classes' own), or a matrix without columns.
lcl_common_design <- function(terms, frame) {
  if (is.null(terms)) return(matrix(0, nrow(frame), 0))
  common <- stats::model.matrix(terms, frame)
  common <- common[, colnames(common) != "(Intercept)", drop = FALSE]
  if (ncol(common) == 0) stop("\"common\" has no covariates", call. = FALSE)
  common
}

# The number of parameters against the number of units (with a positive
# weight, when weighted), before anything that grows with the number of
# classes is allocated.
lcl_check_counts <- function(classes, n_x, n_z, n_common, unit_weights, n_units) {
  n_par <- classes * n_x + n_common + (classes - 1) * n_z
  units <- if (is.null(unit_weights)) n_units else sum(unit_weights > 0)
  if (units < n_par) {
    stop(sprintf("\"data\" has fewer units (%.0f) than parameters (%.0f)", units, n_par),
         call. = FALSE)
  }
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
# parameters: classC:name, common:name, shareC:name.
lcl_setup <- function(outcome, classes, x_names, z_names, common_names = character()) {
  class_names <- paste0("class", rep(seq_len(classes), each = length(x_names)), ":", x_names)
  share_names <- if (classes > 1) {
    paste0("share", rep(seq_len(classes)[-1], each = length(z_names)), ":", z_names)
  }
  c(lcl_layout(classes, length(x_names), length(z_names), length(common_names)),
    list(outcome = outcome, x_names = x_names, z_names = z_names,
         common_names = common_names,
         par_names = c(class_names, if (length(common_names)) paste0("common:", common_names),
                       share_names)))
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

# The units in chunks of consecutive units, and each chunk in blocks of
# consecutive units. A block holds what the block functions read: the rows
# of its units, their unit-level membership covariates and weights, their
# panel bounds and what its outcome type adds. Fresh memory pages are
# costly, so an evaluation works through a chunk block by block, within the
# option `Quillfern.block_bytes` of working memory (16 MiB unless set), and
# R reuses the blocks' temporaries. Chunks and blocks depend on the data
# alone.
lcl_chunks <- function(sorted, setup) {
  outcome <- outcome_type(setup$outcome)
  n_units <- nrow(sorted$z)
  classes <- setup$classes
  n_class_par <- setup$n_x + setup$n_common
  rows_per_unit <- outcome$cells(sorted$x, sorted$groups) / n_units
  # Working memory of a Hessian evaluation per unit, with room for copies:
  # each class's scores over all parameters, the unit scores and their
  # centred and scaled copies, a class's score and membership terms, the
  # mixture terms, and per row the design, a weighted copy and a few values
  # per class.
  bytes_per_unit <- 16 * ((classes + 4) * setup$n_par +
                            2 * (n_class_par + (classes - 1) * setup$n_z) + 6 * classes +
                            rows_per_unit * (2 * n_class_par + 6 * classes))
  block_bytes <- byte_option("Quillfern.block_bytes")
  block_units <- chunk_size(bytes_per_unit, block_bytes)
  # Chunks of near-equal rows, and in large data at least a block's working
  # memory each.
  plan <- chunk_plan(diff(sorted$bounds), bytes_per_unit * n_units, least = block_bytes)
  lapply(plan, function(units) {
    list(units = length(units),
         blocks = lapply(chunk_ranges(length(units), block_units), function(in_chunk) {
           lcl_block(sorted, units[in_chunk], outcome, setup)
         }))
  })
}

# The block of the consecutive units `units`.
lcl_block <- function(sorted, units, outcome, setup) {
  bounds <- sorted$bounds
  rows <- seq.int(bounds[units[1]] + 1, length.out = bounds[units[length(units)] + 1] -
                    bounds[units[1]])
  row_bounds <- bounds[c(units, units[length(units)] + 1)] - bounds[units[1]]
  c(list(outcome = outcome$name, units = length(units), n_x = setup$n_x,
         n_common = setup$n_common, z = sorted$z[units, , drop = FALSE],
         row_bounds = row_bounds, weight = sorted$weight[units]),
    outcome$block(sorted$x[rows, , drop = FALSE], outcome_rows(sorted$y, rows), sorted$offset[rows],
                  sorted$groups, rows, units))
}

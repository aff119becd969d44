# The mixed logit's parameters and data: the distributions of the random
# coefficients, the layout of the parameter vector, the map between the
# coefficients of scaled covariates and those of the covariates' own units,
# and the chunks and blocks of units with their draws.

# Distributions by full name, with their abbreviations as names.
mxl_distribution_names <- c(n = "normal", ln = "lognormal", t = "triangular", u = "uniform",
                            cn = "censored")

# `random` as full distribution names, named by coefficient, after checking
# it against the model's coefficients `x_names` and the covariates `aliased`
# that were left out of them.
mxl_random <- function(random, x_names, correlated, aliased) {
  if (!is.character(random) || !length(random) || is.null(names(random)) ||
      any(!nzchar(names(random))) || anyNA(random)) {
    stop("\"random\" must be a character vector naming distributions by coefficient, such as c(price = \"normal\")",
         call. = FALSE)
  }
  full <- ifelse(random %in% names(mxl_distribution_names),
                 mxl_distribution_names[random], random)
  unknown <- !full %in% mxl_distribution_names
  if (any(unknown)) {
    stop(sprintf("\"random\": unknown distribution %s; use %s", 
                 paste(sprintf("\"%s\"", random[unknown]), collapse = ", "),
                 paste(sprintf("\"%s\" (\"%s\")", mxl_distribution_names,
                               names(mxl_distribution_names)), collapse = ", ")),
         call. = FALSE)
  }
  dropped <- intersect(names(random), aliased)
  if (length(dropped)) {
    stop(sprintf("\"random\": %s %s dropped as aliased (the data cannot identify %s): %s NA and cannot be random",
                 paste(dropped, collapse = ", "), ngettext(length(dropped), "was", "were"),
                 ngettext(length(dropped), "its coefficient", "their coefficients"),
                 ngettext(length(dropped), "it is", "they are")), call. = FALSE)
  }
  absent <- setdiff(names(random), x_names)
  if (length(absent)) {
    stop(sprintf("\"random\": %s %s not a coefficient of the model; its coefficients are %s",
                 paste(absent, collapse = ", "), if (length(absent) == 1) "is" else "are",
                 paste(x_names, collapse = ", ")), call. = FALSE)
  }
  if (anyDuplicated(names(random))) {
    stop(sprintf("\"random\" names %s more than once",
                 names(random)[duplicated(names(random))][1]), call. = FALSE)
  }
  if (correlated) {
    if (length(random) < 2) {
      stop("\"correlated\" needs at least two random coefficients in \"random\"", call. = FALSE)
    }
    if (any(full %in% c("triangular", "uniform"))) {
      stop("\"correlated\": triangular and uniform coefficients cannot be correlated; use normal, lognormal or censored ones",
           call. = FALSE)
    }
  }
  # In the order of the coefficients.
  order <- order(match(names(random), x_names))
  structure(unname(full)[order], names = names(random)[order])
}

# The layout of the parameters of K coefficients named `x_names`, of which
# `random` (full names by coefficient) are random. Coefficient k is
# beta_k = f_k(z_k), z_k = mean_k + sum_j L_kj eta_j, with f the identity
# (normal, triangular, uniform), exp (lognormal) or max(0, .) (censored), eta
# the unit's draws of the random coefficients (standard normal, or through
# pnorm for triangular and uniform ones) and L the lower triangular factor
# (diagonal: the sds, unless `correlated`). The parameters are the K means
# (a fixed coefficient is its own mean), then the nonzero entries of L.
# Parameter p belongs to coefficient coef[p] and multiplies draw column
# draw[p] (0 for the means), so that dz_k / dtheta_p = eta_draw[p].
mxl_layout <- function(x_names, random, correlated) {
  n_x <- length(x_names)
  kind <- rep("fixed", n_x)
  kind[match(names(random), x_names)] <- random
  random_coef <- which(kind != "fixed")
  n_random <- length(random_coef)
  if (correlated) {
    entries <- which(lower.tri(diag(n_random), diag = TRUE), arr.ind = TRUE)
    spread_coef <- random_coef[entries[, 1]]
    spread_draw <- entries[, 2]
    spread_names <- paste0("chol:", x_names[spread_coef], ":", x_names[random_coef[spread_draw]])
  } else {
    spread_coef <- random_coef
    spread_draw <- seq_len(n_random)
    spread_names <- paste0("sd:", x_names[random_coef])
  }
  coef <- c(seq_len(n_x), spread_coef)
  draw <- c(integer(n_x), spread_draw)
  n_par <- length(coef)
  # Pairs (k <= l) of coefficients and (p <= q) of parameters, for the
  # Hessian's unique entries.
  coef_pairs <- which(upper.tri(diag(n_x), diag = TRUE), arr.ind = TRUE)
  par_pairs <- which(upper.tri(diag(n_par), diag = TRUE), arr.ind = TRUE)
  pair_of <- matrix(0L, n_x, n_x)
  pair_of[coef_pairs] <- seq_len(nrow(coef_pairs))
  pair_of[coef_pairs[, 2:1, drop = FALSE]] <- seq_len(nrow(coef_pairs))
  list(n_x = n_x, x_names = x_names, kind = kind, random_coef = random_coef,
       n_random = n_random, correlated = correlated, coef = coef, draw = draw, n_par = n_par,
       par_names = c(ifelse(kind == "fixed", x_names, paste0("mean:", x_names)), spread_names),
       # The entries of L on its diagonal: the sds, reported as positive.
       diagonal = n_x + which(spread_coef == random_coef[spread_draw]),
       coef_pairs = unname(coef_pairs), par_pairs = unname(par_pairs),
       par_coef_pair = pair_of[cbind(coef[par_pairs[, 1]], coef[par_pairs[, 2]])],
       # Pairs of parameters of one lognormal coefficient, whose beta is
       # not linear in them.
       curved_pairs = which(coef[par_pairs[, 1]] == coef[par_pairs[, 2]] &
                              kind[coef[par_pairs[, 1]]] == "lognormal"))
}

# The parameters of coef(), those of `layout` and the fixed coefficients of
# the covariates left out as aliased, in the layout of all the formula's
# `covariates` (named, TRUE for the aliased ones).
mxl_aliased <- function(layout, covariates, random) {
  full <- mxl_layout(covariates, random, layout$correlated)$par_names
  structure(!full %in% layout$par_names, names = full)
}

# The unit's draws as the coefficients read them: standard normal draws of
# triangular and uniform coefficients taken through pnorm to the triangular
# and uniform distributions on [-1, 1] (columns in the order of the random
# coefficients).
mxl_transform_draws <- function(draws, layout) {
  kind <- layout$kind[layout$random_coef]
  for (j in which(kind %in% c("triangular", "uniform"))) {
    u <- stats::pnorm(draws[, j])
    draws[, j] <- if (kind[j] == "uniform") 2 * u - 1 else
      ifelse(u < 0.5, sqrt(2 * u) - 1, 1 - sqrt(2 * (1 - u)))
  }
  draws
}

# The coefficients of every draw of a block from `eta1`, its draws (rows
# u + U (r - 1)) with a column of ones in front, the factor of each
# parameter in z: beta (rows x K) and their derivatives in the parameters,
# dbeta (rows x P).
mxl_draw_coefficients <- function(eta1, theta, layout) {
  loading <- matrix(0, layout$n_x, layout$n_random + 1)
  loading[cbind(layout$coef, layout$draw + 1L)] <- theta
  beta <- tcrossprod(eta1, loading)
  dbeta <- eta1[, layout$draw + 1L, drop = FALSE]
  for (k in which(layout$kind %in% c("lognormal", "censored"))) {
    z <- beta[, k]
    slope <- if (layout$kind[k] == "lognormal") exp(z) else as.numeric(z > 0)
    beta[, k] <- if (layout$kind[k] == "lognormal") slope else z * slope
    of_k <- layout$coef == k
    dbeta[, of_k] <- dbeta[, of_k, drop = FALSE] * slope
  }
  list(beta = beta, dbeta = dbeta)
}

# The map between parameters of the scaled covariates (x / scale, as the
# likelihood sees them) and of the covariates' own units: theta = a * scaled
# + shift. A coefficient of a covariate scaled by s is beta / s: its mean and
# L row divide by s, except a lognormal's, whose z takes -log(s) in the mean.
mxl_parameter_map <- function(layout, scale) {
  lognormal <- layout$kind[layout$coef] == "lognormal"
  factor <- ifelse(lognormal, 1, 1 / scale[layout$coef])
  shift <- ifelse(lognormal & layout$draw == 0, -log(scale[layout$coef]), 0)
  list(factor = factor, shift = shift)
}

# ---- Chunks and blocks ---------------------------------------------------

# The rows each outcome type evaluates, from the sorted and scaled data of
# prepare_units(): `x`, the design whose products with the coefficients give
# what the outcome's terms need, `offset` (NULL for none) and `row_unit`.
# Binary rows are multiplied by 2 y - 1. A choice set is evaluated by the
# other alternatives' covariates less the chosen one's, d_j, as
# P(chosen) = 1 / (1 + sum_j exp(v_j)): each unit's rows are laid out
# position by position, each position (the other alternatives in order)
# holding a row for every set of the unit (a zero row with offset -Inf
# where a set has fewer alternatives than the unit's largest). `positions`
# and `sets` are each unit's numbers of positions and sets. `fitted` puts
# the rows' probabilities of mxl_chunk_probabilities() in the sorted rows'
# order (mxl_fitted()).
mxl_rows <- function(sorted, outcome) {
  x <- sorted$x
  offset <- sorted$offset
  units <- length(sorted$bounds) - 1
  if (outcome != "choice") {
    row_unit <- rep.int(seq_len(units), diff(sorted$bounds))
    if (outcome == "binary") {
      sign <- 2 * sorted$y - 1
      # The probability of the observed outcome, turned into that of a 1.
      return(list(x = sign * x, offset = if (!is.null(offset)) sign * offset,
                  row_unit = row_unit, fitted = list(positive = sign > 0)))
    }
    # Without the response (prediction), `y` is a vector of zeros.
    y <- if (is.matrix(sorted$y)) sorted$y else cbind(sorted$y, 1 - sorted$y)
    return(list(x = x, offset = offset, row_unit = row_unit, successes = y[, 1],
                failures = y[, 2], fitted = list()))
  }
  groups <- sorted$groups
  set <- groups$set
  chosen <- groups$chosen_row[set]
  chosen_position <- groups$position[chosen]
  other <- seq_along(set) != chosen
  position <- (groups$position - (groups$position > chosen_position))[other]
  set <- set[other]
  sets <- tabulate(groups$unit, units)
  positions <- vapply(split(groups$size - 1L, factor(groups$unit, seq_len(units))),
                      function(size) if (length(size)) max(size) else 0L, 0L)
  first_set <- cumsum(c(0, sets))[seq_len(units)]
  first_row <- cumsum(c(0, sets * positions))[seq_len(units)]
  unit <- groups$unit[set]
  place <- first_row[unit] + (position - 1) * sets[unit] + set - first_set[unit]
  n_rows <- sum(sets * positions)
  laid_out <- matrix(0, n_rows, ncol(x), dimnames = list(NULL, colnames(x)))
  laid_out[place, ] <- x[other, , drop = FALSE] - x[chosen[other], , drop = FALSE]
  padded <- n_rows > length(place)
  if (padded || !is.null(offset)) {
    laid_offset <- rep(-Inf, n_rows)
    laid_offset[place] <- if (is.null(offset)) 0 else offset[other] - offset[chosen[other]]
  }
  list(x = laid_out, offset = if (padded || !is.null(offset)) laid_offset,
       row_unit = rep.int(seq_len(units), sets * positions), sets = sets,
       positions = positions,
       fitted = list(chosen_row = groups$chosen_row, other = which(other), place = place))
}

# The rows' probabilities (of a 1, a success or the alternative) in the
# sorted rows' order, from the results of mxl_chunk_probabilities() and the
# `fitted` map of mxl_rows().
mxl_fitted <- function(results, map) {
  rows <- unlist(lapply(results, `[[`, "rows"))
  if (!is.null(map$positive)) return(ifelse(map$positive, rows, 1 - rows))
  if (is.null(map$place)) return(rows)
  fitted <- numeric(length(map$other) + length(map$chosen_row))
  fitted[map$chosen_row] <- unlist(lapply(results, `[[`, "chosen"))
  fitted[map$other] <- rows[map$place]
  fitted
}

# The units in chunks and each chunk in blocks of consecutive units, within
# option Quillfern.block_bytes (4 MiB unless set) of working memory per
# block, so that an evaluation's temporaries stay in cache and R reuses
# them. A block holds its rows, the products of their covariates in pairs
# (for the Hessian) and its units' weights. Its units' draws are made by
# mxl_prepare_chunks() where the chunk is evaluated, from the chunk's
# `plan`; draws given per unit are not in the plan (it would hold all of
# them), and come with the block instead.
mxl_chunks <- function(rows, n_units, weights, plan, layout, outcome) {
  n_draws <- plan$n_draws
  rows_per_unit <- tabulate(rows$row_unit, n_units)
  sets_per_unit <- if (outcome == "choice") rows$sets else 0
  n_pairs <- nrow(layout$coef_pairs)
  # Per unit and draw: the utilities and a few values per row, the sums per
  # set and the terms per draw (gradients, Hessian pairs).
  per_draw <- 8 * (4 * mean(rows_per_unit) + mean(sets_per_unit) * 2 * (layout$n_x + n_pairs + 2) +
                     layout$n_random + 3 * layout$n_par + 2 * nrow(layout$par_pairs) + n_pairs)
  bytes_per_unit <- n_draws * per_draw
  block_bytes <- byte_option("Quillfern.block_bytes", default = 4 * 2^20)
  block_units <- chunk_size(bytes_per_unit, block_bytes)
  chunk_plan <- chunk_plan(pmax(1, rows_per_unit), bytes_per_unit * n_units, least = block_bytes)
  row_bounds <- c(0, cumsum(rows_per_unit))
  per_unit <- !is.null(plan$per_unit)
  lapply(chunk_plan, function(units) {
    list(units = length(units), layout = layout, plan = if (!per_unit) plan,
         blocks = lapply(chunk_ranges(length(units), block_units), function(in_chunk) {
           block <- mxl_block(rows, units[in_chunk], row_bounds, weights, n_draws, outcome, layout)
           if (per_unit) mxl_block_draws_made(block, plan, layout) else block
         }))
  })
}

# The block of the consecutive units `units`.
mxl_block <- function(rows, units, row_bounds, weights, n_draws, outcome, layout) {
  n_units <- length(units)
  in_block <- seq.int(row_bounds[units[1]] + 1, length.out = row_bounds[units[n_units] + 1] -
                        row_bounds[units[1]])
  x <- rows$x[in_block, , drop = FALSE]
  pairs <- layout$coef_pairs
  block <- list(outcome = outcome, units = n_units, draws = n_draws, draw_units = units, x = x,
                pair_x = x[, pairs[, 1], drop = FALSE] * x[, pairs[, 2], drop = FALSE],
                offset = rows$offset[in_block],
                unit_bounds = row_bounds[units[1]:(units[n_units] + 1)] - row_bounds[units[1]],
                weight = if (!is.null(weights)) weights[units])
  if (outcome == "choice") {
    block$sets <- rows$sets[units]
    block$positions <- rows$positions[units]
  } else if (outcome == "binomial") {
    block$successes <- rows$successes[in_block]
    block$failures <- rows$failures[in_block]
  }
  block
}

# The block with its units' draws, `eta1` (rows u + U (r - 1)): transformed,
# with a column of ones in front (mxl_draw_coefficients()).
mxl_block_draws_made <- function(block, plan, layout) {
  eta <- mixed_draws(plan, block$draw_units)
  dim(eta) <- c(block$units * block$draws, dim(eta)[3])
  block$eta1 <- cbind(1, mxl_transform_draws(eta, layout), deparse.level = 0)
  block
}

# Chunks ready to evaluate in this process: their blocks' draws made from
# the chunks' plans (taking less time than sending them to a worker), and
# the memory R frees kept for reuse (mxl_keep_freed_memory()). The chunk
# engine calls it where the chunks are evaluated.
mxl_prepare_chunks <- function(chunks) {
  mxl_keep_freed_memory()
  lapply(chunks, function(chunk) {
    if (!is.null(chunk$plan)) {
      chunk$blocks <- lapply(chunk$blocks, mxl_block_draws_made, plan = chunk$plan,
                             layout = chunk$layout)
    }
    chunk
  })
}

# The bytes of chunks once prepared: the chunks and, unless they came with
# the blocks, the draws of n_units.
mxl_prepared_bytes <- function(chunks, n_units, n_draws, layout) {
  made_there <- !is.null(chunks[[1]]$plan)
  data_bytes(chunks) + made_there * 8 * n_units * n_draws * (layout$n_random + 1)
}

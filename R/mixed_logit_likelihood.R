# The mixed logit's simulated likelihood per block of units, with its
# gradient and Hessian, and the chunk functions that add up the blocks of a
# chunk. Unit i's log-likelihood is l_i = log((1/R) sum_r exp(a_ir)), a_ir
# the log-likelihood of its outcomes given its r-th draw of coefficients:
# a log-sum over R equal components, whose weights w_ir are the unit's
# conditional distribution over its draws. Its gradient is the weighted
# mean of the draws' gradients and its Hessian the weighted mean of the
# draws' Hessians plus the weighted covariance of their gradients.
#
# Per block, everything per draw is laid out draw-major: unit u's draw r at
# u + U (r - 1), as logsum_weights() takes the units x draws log terms.
# The one product that differs per unit is each unit's rows times its
# draws' coefficients (rows x draws); the rest runs over the whole block.

# Each row's linear predictor for each draw of a binary or binomial block:
# rows x draws.
mxl_utilities <- function(block, beta) {
  units <- block$units
  bounds <- block$unit_bounds
  draw_rows <- units * (seq_len(block$draws) - 1)
  x <- block$x
  if (units == 1) {
    utility <- tcrossprod(x, beta)
    return(if (is.null(block$offset)) utility else utility + block$offset)
  }
  utility <- matrix(0, nrow(x), block$draws)
  for (u in seq_len(units)) {
    if (bounds[u + 1] == bounds[u]) next
    rows <- seq.int(bounds[u] + 1, bounds[u + 1])
    utility[rows, ] <- tcrossprod(x[rows, , drop = FALSE], beta[u + draw_rows, , drop = FALSE])
  }
  if (is.null(block$offset)) utility else utility + block$offset
}

# The outcome types' terms per unit and draw, from the draws' coefficients
# beta: `loglik` (a_ir), `score` (its gradient in beta, a column per
# coefficient) and with `hessian`, `curvature` (its Hessian in beta, a
# column per pair of coefficients in layout$coef_pairs). The exps and logs
# one evaluation takes: binary and binomial, one of each per row and draw;
# choice, one exp per alternative other than the chosen one and draw, and
# one log per set and draw.
mxl_terms <- list(
  # log P(chosen) = -log(1 + sum_j e_j), e_j = exp(v_j) with v_j the
  # utility of another alternative less the chosen one's and d_j its
  # covariates less the chosen one's; with p_j = e_j / (1 + sum e) and
  # dbar = sum_j p_j d_j, its gradient is -dbar and its Hessian
  # -(sum_j p_j d_j d_j' - dbar dbar'), summed over the unit's sets by
  # products with its design (mxl_choice_unit()).
  choice = function(block, beta, hessian) {
    units <- block$units
    draws <- block$draws
    n_x <- ncol(block$x)
    loglik <- matrix(0, units, draws)
    score <- matrix(0, units * draws, n_x)
    if (hessian) {
      pairs <- block_pairs(n_x)
      pair_columns <- pairs[, 1] + n_x * (pairs[, 2] - 1)
      curvature <- matrix(0, units * draws, nrow(pairs))
    }
    draw_rows <- units * (seq_len(draws) - 1)
    for (u in seq_len(units)) {
      at <- mxl_choice_unit(block, u, beta)
      if (is.null(at)) next
      sets <- block$sets[u]
      log_denominator <- log(at$denominator)
      dim(log_denominator) <- c(draws, sets)
      loglik[u, ] <- -(log_denominator %*% rep(1, sets))
      score[u + draw_rows, ] <- -(at$probability %*% at$x)
      if (hessian) {
        # dbar per draw and set (draws * sets rows, sets first) from the
        # probabilities of the rows in set order.
        positions <- block$positions[u]
        set_order <- order(rep(seq_len(sets), positions))
        mean_x <- kernel_group_weighted_design(at$x[set_order, , drop = FALSE],
                                               t(at$probability)[set_order, , drop = FALSE],
                                               positions * (0:sets))[, seq_len(n_x), drop = FALSE]
        # The sum over the sets of dbar dbar' per draw, the rows of a draw's
        # sets being a group of mean_x's: rows (draw, k), columns l.
        between <- kernel_group_weighted_design(mean_x, mean_x, sets * (0:draws))[, seq_len(n_x)]
        dim(between) <- c(draws, n_x * n_x)
        curvature[u + draw_rows, ] <- between[, pair_columns, drop = FALSE] -
          at$probability %*% block$pair_x[at$rows, , drop = FALSE]
      }
    }
    list(loglik = as.vector(loglik), score = score, curvature = if (hessian) curvature)
  },

  # Rows of the design times 2 y - 1, t = their linear predictor: log P is
  # log plogis(t) = -log1p(exp(-t)), its gradient (1 - plogis(t)) x and its
  # Hessian -p (1 - p) x x'.
  binary = function(block, beta, hessian) {
    index <- mxl_utilities(block, beta)
    exp_minus <- exp(-index)
    row_loglik <- -log1p(exp_minus)
    observed <- 1 / (1 + exp_minus)
    unobserved <- exp_minus * observed
    if (min(index) < -700) {
      # exp(-t) overflows: log plogis(t) is t, and 1 - plogis(t) is 1.
      far <- index < -700
      row_loglik[far] <- index[far]
      unobserved[far] <- 1
    }
    mxl_row_terms(block, row_loglik, unobserved, if (hessian) observed * unobserved)
  },

  # A row of s successes and f failures in n trials: n log p - f t, its
  # gradient (s - n p) x and its Hessian -n p (1 - p) x x'.
  binomial = function(block, beta, hessian) {
    index <- mxl_utilities(block, beta)
    exp_minus <- exp(-index)
    probability <- 1 / (1 + exp_minus)
    log_probability <- -log1p(exp_minus)
    if (min(index) < -700) {
      far <- index < -700
      log_probability[far] <- index[far]
    }
    trials <- block$successes + block$failures
    mxl_row_terms(block, trials * log_probability - block$failures * index,
                  block$successes - trials * probability,
                  if (hessian) trials * probability * exp_minus * probability)
  }
)

# Choice probabilities of unit u of a choice block for each of its draws'
# coefficients `beta`: `probability`, draws x rows, of the other
# alternatives (the chosen one's is 1 / denominator), `denominator`,
# 1 + sum_j e_j per draw and set ((draws * sets) values, draws first), and
# the unit's `rows` of the block and their design `x`; NULL for a unit
# whose sets have one alternative each. The utilities are a draws x rows
# matrix whose columns run over the sets within each position, so that
# sums over the alternatives of a set are row sums of a (draws * sets) x
# positions matrix.
mxl_choice_unit <- function(block, u, beta) {
  bounds <- block$unit_bounds
  if (bounds[u + 1] == bounds[u]) return(NULL)
  draws <- block$draws
  rows <- seq.int(bounds[u] + 1, bounds[u + 1])
  x <- if (block$units == 1) block$x else block$x[rows, , drop = FALSE]
  if (block$units > 1) beta <- beta[u + block$units * (seq_len(draws) - 1), , drop = FALSE]
  utility <- tcrossprod(beta, x)
  if (!is.null(block$offset)) utility <- utility + rep(block$offset[rows], each = draws)
  probability <- exp(utility)
  dim(probability) <- c(draws * block$sets[u], block$positions[u])
  # Sums by matrix products, several times quicker than rowSums().
  denominator <- as.vector(1 + probability %*% rep(1, block$positions[u]))
  probability <- probability / denominator
  dim(probability) <- c(draws, length(rows))
  list(probability = probability, denominator = denominator, rows = rows, x = x)
}

# Terms of rows that are independent given the draw: each row's log term,
# the weight of its covariates in the gradient and, for the Hessian, in the
# curvature (minus the weighted products of covariates), summed per unit
# and draw.
mxl_row_terms <- function(block, row_loglik, score_weight, curvature_weight) {
  n_x <- ncol(block$x)
  list(loglik = as.vector(kernel_group_sum(row_loglik, block$unit_bounds)),
       score = kernel_group_weighted_design(block$x, score_weight,
                                            block$unit_bounds)[, seq_len(n_x), drop = FALSE],
       curvature = if (!is.null(curvature_weight)) {
         -kernel_group_weighted_design(block$pair_x, curvature_weight,
                                       block$unit_bounds)[, seq_len(ncol(block$pair_x)), drop = FALSE]
       })
}

# The pairs (k <= l) of n covariates, in the order of layout$coef_pairs.
block_pairs <- function(n) unname(which(upper.tri(diag(n), diag = TRUE), arr.ind = TRUE))

# A block's terms per unit and draw at theta, and the gradients of the draws'
# log terms in the parameters (draws' rows x P).
mxl_block_draws <- function(block, theta, layout, hessian) {
  at <- mxl_draw_coefficients(block$eta1, theta, layout)
  terms <- mxl_terms[[block$outcome]](block, at$beta, hessian)
  terms$gradient <- terms$score[, layout$coef, drop = FALSE] * at$dbeta
  c(terms, at)
}

# Log-likelihood and gradient of a block, as one vector (small to send back
# from a worker).
mxl_block_gradient <- function(block, theta, layout) {
  at <- mxl_block_draws(block, theta, layout, hessian = FALSE)
  unit <- kernel_logsum_score(at$loglik, at$gradient, block$units)
  weight <- block_weights(block)
  c(sum(weight * (unit[, 1] - log(block$draws))), colSums(weight * unit[, -1, drop = FALSE]))
}

# Log-likelihood, gradient, Hessian and outer product of the unit scores of
# a block. With v_i the unit weights and w_ir the draws' weights, the
# Hessian is sum_i v_i sum_r w_ir (H_ir + (g_ir - g_i)(g_ir - g_i)'), where
# the draw's Hessian in the parameters is
# H_ir[p, q] = dbeta_p' C_ir dbeta_q (C the curvature in beta) plus, for two
# parameters of one lognormal coefficient k, score_k * beta_k * eta_p * eta_q.
mxl_block_hessian <- function(block, theta, layout) {
  at <- mxl_block_draws(block, theta, layout, hessian = TRUE)
  units <- block$units
  unit <- kernel_logsum_score(at$loglik, at$gradient, units)
  draw_weight <- kernel_logsum_weights(at$loglik, units)$weights
  weight <- block_weights(block)
  unit_score <- unit[, -1, drop = FALSE]
  weighted <- as.vector(weight * draw_weight)
  centred <- at$gradient - unit_score[rep.int(seq_len(units), block$draws), , drop = FALSE]
  pairs <- layout$par_pairs
  mean_curvature <- at$curvature[, layout$par_coef_pair, drop = FALSE] *
    at$dbeta[, pairs[, 1], drop = FALSE] * at$dbeta[, pairs[, 2], drop = FALSE]
  for (pair in layout$curved_pairs) {
    k <- layout$coef[pairs[pair, 1]]
    mean_curvature[, pair] <- mean_curvature[, pair] + at$score[, k] * at$beta[, k] *
      block$eta1[, layout$draw[pairs[pair, 1]] + 1] * block$eta1[, layout$draw[pairs[pair, 2]] + 1]
  }
  hessian <- matrix(0, layout$n_par, layout$n_par)
  hessian[pairs] <- drop(crossprod(weighted, mean_curvature))
  hessian[pairs[, 2:1, drop = FALSE]] <- hessian[pairs]
  list(value = sum(weight * (unit[, 1] - log(block$draws))),
       gradient = colSums(weight * unit_score),
       hessian = hessian + crossprod(centred * sqrt(weighted)),
       meat = crossprod(weight * unit_score))
}

# Each unit's conditional mean coefficients given its outcomes (units x
# coefficients): the draws' coefficients weighted by the draws' weights.
mxl_block_conditional <- function(block, theta, layout) {
  at <- mxl_block_draws(block, theta, layout, hessian = FALSE)
  draw_weight <- kernel_logsum_weights(at$loglik, block$units)$weights
  units <- block$units
  vapply(seq_len(layout$n_x), function(k) {
    rowSums(draw_weight * matrix(at$beta[, k], units))
  }, numeric(units))
}

# Each row's probability averaged over its unit's draws: binary, of the
# observed outcome (rows in the block's order); binomial, of a success;
# choice, of each other alternative (`rows`, in the block's layout) and of
# the chosen one (`chosen`, per set).
mxl_block_probabilities <- function(block, theta, layout) {
  beta <- mxl_draw_coefficients(block$eta1, theta, layout)$beta
  if (block$outcome != "choice") {
    return(list(rows = rowMeans(1 / (1 + exp(-mxl_utilities(block, beta))))))
  }
  per_unit <- lapply(seq_len(block$units), function(u) {
    at <- mxl_choice_unit(block, u, beta)
    if (is.null(at)) return(list(rows = numeric(), chosen = rep(1, block$sets[u])))
    list(rows = colMeans(at$probability),
         chosen = colMeans(matrix(1 / at$denominator, block$draws)))
  })
  list(rows = unlist(lapply(per_unit, `[[`, "rows")),
       chosen = unlist(lapply(per_unit, `[[`, "chosen")))
}

# A block's first `draws` draws of each unit (all with NULL): the rows of
# eta are draw-major, so these are its first units x draws rows. The search
# climbs on fewer draws than the fit's (mxl_estimate()).
mxl_block_draws_subset <- function(block, draws) {
  if (is.null(draws) || draws >= block$draws) return(block)
  block$eta1 <- block$eta1[seq_len(block$units * draws), , drop = FALSE]
  block$draws <- draws
  block
}

# The chunk functions the engine runs by name: a block function over the
# chunk's blocks, added up in block order (or stacked by unit).
mxl_chunk_gradient <- function(chunk, theta, draws = NULL) {
  add_in_order(lapply(chunk$blocks, function(block) {
    mxl_block_gradient(mxl_block_draws_subset(block, draws), theta, chunk$layout)
  }))
}

mxl_chunk_hessian <- function(chunk, theta, draws = NULL) {
  add_in_order(lapply(chunk$blocks, function(block) {
    mxl_block_hessian(mxl_block_draws_subset(block, draws), theta, chunk$layout)
  }))
}

mxl_chunk_probabilities <- function(chunk, theta) {
  results <- lapply(chunk$blocks, mxl_block_probabilities, theta = theta, layout = chunk$layout)
  list(rows = unlist(lapply(results, `[[`, "rows")),
       chosen = unlist(lapply(results, `[[`, "chosen")))
}

mxl_chunk_conditional <- function(chunk, theta) {
  do.call(rbind, lapply(chunk$blocks, function(block) {
    matrix(mxl_block_conditional(block, theta, chunk$layout), block$units)
  }))
}

# The latent class model's likelihood: the mixture over classes of the
# outcome type's class terms, per block of units, with its gradient and
# Hessian, and the chunk functions that add up the blocks of a chunk. The
# chunk engine runs the chunk functions by name, locally or on workers; they
# get only theta and the number of classes, so that an evaluation sends a
# cluster little.

# Class coefficients as a matrix with a column per class (the class's own
# coefficients, then the common ones, which every column repeats) and
# membership coefficients as an n_z x C matrix whose first column (the
# reference class) is zero.
lcl_unpack <- function(theta, layout) {
  gamma <- matrix(0, layout$n_z, layout$classes)
  if (layout$classes > 1) gamma[, -1] <- theta[layout$gamma_index]
  list(beta = matrix(theta[layout$class_index], nrow(layout$class_index)), gamma = gamma)
}

# Class shares of each unit: the log shares and the shares, units x classes.
lcl_shares <- function(z, gamma) {
  index <- z %*% gamma
  mix <- kernel_logsum_weights(index, nrow(z))
  list(log = index - mix$value, prob = mix$weights)
}

# The layout of a block's model.
lcl_block_layout <- function(block, classes) {
  lcl_layout(classes, block$n_x, ncol(block$z), block$n_common)
}

# A block's mixture at theta: the layout and unpacked parameters, the class
# terms, the class shares, each unit's log terms (units x classes) and
# their log-sums and posterior weights.
lcl_block_mixture <- function(block, theta, classes, curvature = FALSE) {
  layout <- lcl_block_layout(block, classes)
  par <- lcl_unpack(theta, layout)
  terms <- outcome_type(block$outcome)$class_terms(block, par$beta, curvature)
  shares <- lcl_shares(block$z, par$gamma)
  log_terms <- terms$loglik + shares$log
  list(layout = layout, par = par, terms = terms, shares = shares, log_terms = log_terms,
       mix = kernel_logsum_weights(log_terms, block$units))
}

# The sums over classes of class-level rows (classes x columns, one row per
# class) put into the parameter vector: class c's row adds to the places of
# its coefficients, so common coefficients collect all classes.
lcl_class_gradient <- function(class_sums, layout) {
  gradient <- numeric(layout$n_par)
  for (c in seq_len(layout$classes)) {
    index <- layout$class_index[, c]
    gradient[index] <- gradient[index] + class_sums[c, ]
  }
  gradient
}

# Log-likelihood and gradient of a block, as one vector (small to send back
# from a worker). The gradient of a unit's log-sum is the posterior-weighted
# average of its log terms' gradients: in class c's coefficients the
# posterior times the class score, in the membership coefficients of class k
# (posterior_k - share_k) z.
lcl_block_gradient <- function(block, theta, classes) {
  at <- lcl_block_mixture(block, theta, classes)
  weight <- block_weights(block)
  posterior <- weight * at$mix$weights
  class_bounds <- block$units * (0:classes)
  class_sums <- kernel_group_sum(as.vector(posterior) * at$terms$score, class_bounds)
  gradient <- lcl_class_gradient(class_sums, at$layout)
  if (classes > 1) {
    gradient[at$layout$gamma_index] <-
      crossprod(block$z, posterior - weight * at$shares$prob)[, -1]
  }
  c(sum(weight * at$mix$value), gradient)
}

# Log-likelihood, gradient, Hessian and the outer product of the unit scores
# of a block, with the sums behind the average class shares and their
# derivatives.
#
# With s_ic the gradient of unit i's log term in class c (its log share
# plus its log-likelihood given the class), H_ic its Hessian and w_ic the
# posterior, the Hessian of the unit's log-sum is
#   sum_c w_ic (H_ic + (s_ic - s_i) (s_ic - s_i)'),   s_i = sum_c w_ic s_ic,
# the form of sum_c w_ic (H_ic + s_ic s_ic') - s_i s_i' that subtracts no
# outer products: those grow with the square of the scores (of many trials
# of a binomial row, say) and would take the curvature's digits with them.
# s_ic is the class score in class c's coefficients and (e_c - share_i) z_i
# in the membership coefficients, and zero elsewhere. H_ic
# is the class's curvature, which the outcome type sums over units with the
# posterior as weights, and the membership block
# -(diag(share_i) - share_i share_i') z_i z_i', the same for every class.
# Products of rows scaled by the square roots of non-negative weights keep
# each sum symmetric to the last bit. Unit weights multiply each unit's
# terms, and their squares the outer product of the unit scores.
#
# `complete` is the Hessian of EM's surrogate, the complete-data
# log-likelihood sum_ic w_ic (log share_ic + log L_ic) with the posteriors
# w held fixed: the class curvatures and the membership block above,
# without the outer products of scores. Its negative is positive definite
# wherever each class's logit is identified, even far from a maximum, and a
# Newton step on the surrogate is an EM step (lcl_em_steps()).
lcl_block_hessian <- function(block, theta, classes) {
  at <- lcl_block_mixture(block, theta, classes, curvature = TRUE)
  layout <- at$layout
  weight <- block_weights(block)
  posterior <- at$mix$weights
  weighted <- weight * posterior
  share <- at$shares$prob
  z <- block$z
  gamma_index <- as.vector(layout$gamma_index)
  share_z <- lcl_share_z(share, z, classes)
  class_scores <- lcl_class_scores(at, block, classes, share_z)
  unit_scores <- lcl_unit_scores(class_scores, posterior)
  hessian <- matrix(0, layout$n_par, layout$n_par)
  complete <- hessian
  share_jacobian <- matrix(0, classes, layout$n_par)
  curvature <- at$terms$curvature(weighted)
  for (c in seq_len(classes)) {
    own <- layout$class_index[, c]
    hessian <- hessian + crossprod((class_scores[[c]] - unit_scores) * sqrt(weighted[, c]))
    hessian[own, own] <- hessian[own, own] + curvature[[c]]
    complete[own, own] <- complete[own, own] + curvature[[c]]
    share_jacobian[c, gamma_index] <- colSums(class_scores[[c]][, gamma_index, drop = FALSE] *
                                                (weight * share[, c]))
  }
  if (classes > 1) {
    membership <- crossprod(share_z * sqrt(weight))
    for (k in 2:classes) {
      columns <- (k - 2) * ncol(z) + seq_len(ncol(z))
      membership[columns, columns] <- membership[columns, columns] -
        crossprod(z * sqrt(weight * share[, k]))
    }
    hessian[gamma_index, gamma_index] <- hessian[gamma_index, gamma_index] + membership
    complete[gamma_index, gamma_index] <- membership
  }
  list(value = sum(weight * at$mix$value), gradient = colSums(weight * unit_scores),
       hessian = hessian, complete = complete,
       meat = crossprod(weight * unit_scores), share_sum = colSums(weight * share),
       share_jacobian = share_jacobian)
}

# Each unit's membership covariates times its shares of classes 2..C.
lcl_share_z <- function(share, z, classes) {
  if (classes == 1) return(matrix(0, nrow(z), 0))
  share[, rep(2:classes, each = ncol(z)), drop = FALSE] *
    z[, rep(seq_len(ncol(z)), classes - 1), drop = FALSE]
}

# The scores s_ic of a block's mixture `at` (see lcl_block_hessian()), a
# units x parameters matrix per class, zero outside the class's places.
lcl_class_scores <- function(at, block, classes, share_z) {
  layout <- at$layout
  units <- block$units
  z <- block$z
  lapply(seq_len(classes), function(c) {
    membership <- -share_z
    if (c > 1) {
      columns <- (c - 2) * ncol(z) + seq_len(ncol(z))
      membership[, columns] <- membership[, columns] + z
    }
    score <- matrix(0, units, layout$n_par)
    score[, c(layout$class_index[, c], layout$gamma_index)] <-
      cbind(at$terms$score[(c - 1) * units + seq_len(units), , drop = FALSE], membership)
    score
  })
}

# The units' scores s_i = sum_c w_ic s_ic.
lcl_unit_scores <- function(class_scores, posterior) {
  scores <- class_scores[[1]] * posterior[, 1]
  for (c in seq_along(class_scores)[-1]) scores <- scores + class_scores[[c]] * posterior[, c]
  scores
}

# Each unit's score times its weight, units x parameters: the terms of the
# gradient, and of the meat of the robust covariance.
lcl_block_scores <- function(block, theta, classes) {
  at <- lcl_block_mixture(block, theta, classes)
  share_z <- lcl_share_z(at$shares$prob, block$z, classes)
  block_weights(block) *
    lcl_unit_scores(lcl_class_scores(at, block, classes, share_z), at$mix$weights)
}

# Posterior class probabilities of a block's units and, for each of its rows
# in sorted order, the probability of the outcome 1 (binary) or of the
# alternative (choice) mixed over the classes by the unit's shares (`mixing`
# "prior") or by its posterior class probabilities ("posterior").
lcl_block_posterior <- function(block, theta, classes, mixing = "prior") {
  at <- lcl_block_mixture(block, theta, classes)
  class_probability <- outcome_type(block$outcome)$row_probabilities(block, at$par$beta)
  unit_of_row <- rep.int(seq_len(block$units), diff(block$row_bounds))
  weights <- if (mixing == "posterior") at$mix$weights else at$shares$prob
  list(posterior = at$mix$weights,
       response = rowSums(class_probability * weights[unit_of_row, , drop = FALSE]))
}

# For each row of a choice block in sorted order, the unit's class shares
# (rows x classes), the class choice probabilities and the mixed one, and
# the mixed probability's derivatives in the parameters (rows x
# parameters): in class c's coefficients share_c dp_c, in the membership
# coefficients of class k share_k (p_k - p) z.
lcl_block_choice_probabilities <- function(block, theta, classes) {
  layout <- lcl_block_layout(block, classes)
  par <- lcl_unpack(theta, layout)
  unit_of_row <- rep.int(seq_len(block$units), diff(block$row_bounds))
  share <- lcl_shares(block$z, par$gamma)$prob[unit_of_row, , drop = FALSE]
  by_class <- choice_probability_derivatives(block, par$beta)
  mixed <- rowSums(share * by_class$probability)
  jacobian <- matrix(0, length(mixed), layout$n_par)
  for (c in seq_len(classes)) {
    own <- layout$class_index[, c]
    jacobian[, own] <- jacobian[, own] + share[, c] * by_class$derivative[[c]]
    if (c > 1) {
      jacobian[, layout$gamma_index[, c - 1]] <- share[, c] * (by_class$probability[, c] - mixed) *
        block$z[unit_of_row, , drop = FALSE]
    }
  }
  list(share = share, by_class = by_class$probability, probability = mixed,
       jacobian = jacobian)
}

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

lcl_chunk_scores <- function(chunk, theta, classes) {
  do.call(rbind, lapply(chunk$blocks, lcl_block_scores, theta = theta, classes = classes))
}

lcl_chunk_posterior <- function(chunk, theta, classes, mixing = "prior") {
  stack_predictions(lapply(chunk$blocks, lcl_block_posterior, theta = theta,
                           classes = classes, mixing = mixing))
}

# Posterior probabilities (rbind) and responses (concatenated) of a list of
# results of lcl_block_posterior or lcl_chunk_posterior, in list order.
stack_predictions <- function(results) {
  list(posterior = do.call(rbind, lapply(results, `[[`, "posterior")),
       response = unlist(lapply(results, `[[`, "response")))
}

# Summed class shares of a block's units (for ordering the classes).
lcl_block_shares <- function(block, theta, classes) {
  layout <- lcl_block_layout(block, classes)
  colSums(lcl_shares(block$z, lcl_unpack(theta, layout)$gamma)$prob)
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

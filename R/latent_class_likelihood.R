# The latent class model's likelihood: the mixture over classes of the
# outcome type's class terms, per block of units, with its gradient and
# Hessian, and the chunk functions that add up the blocks of a chunk. The
# chunk engine runs the chunk functions by name, locally or on workers; they
# get only theta and the number of classes, so that an evaluation sends a
# cluster little.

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
  mix <- kernel_logsum_weights(index, nrow(z))
  list(log = index - mix$value, prob = mix$weights)
}

# The layout of a block's model.
lcl_block_layout <- function(block, classes) {
  lcl_layout(classes, block$n_x, ncol(block$z))
}

# Rows a and b (a <= b) of the upper triangle, with the diagonal, of an
# n x n matrix.
pair_index <- function(n) which(upper.tri(diag(n), diag = TRUE), arr.ind = TRUE)

column_products <- function(x) {
  pairs <- pair_index(ncol(x))
  x[, pairs[, 1], drop = FALSE] * x[, pairs[, 2], drop = FALSE]
}

# A block's mixture at theta: the layout and unpacked parameters, the class
# terms, the class shares, each unit's log terms (units x classes) and
# their log-sums and posterior weights.
lcl_block_mixture <- function(block, theta, classes, curvature = FALSE) {
  layout <- lcl_block_layout(block, classes)
  par <- lcl_unpack(theta, layout)
  terms <- lcl_outcome(block$outcome)$class_terms(block, par$beta, curvature)
  shares <- lcl_shares(block$z, par$gamma)
  log_terms <- terms$loglik + shares$log
  list(layout = layout, par = par, terms = terms, shares = shares, log_terms = log_terms,
       mix = kernel_logsum_weights(log_terms, block$units))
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
  beta_gradient <- kernel_group_sum(as.vector(mix$weights) * at$terms$score, class_bounds)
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
  unit_scores <- kernel_logsum_score(log_terms, gradients, units)[, -1, drop = FALSE]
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
  class_probability <- lcl_outcome(block$outcome)$row_probabilities(block, at$par$beta)
  unit_of_row <- rep.int(seq_len(block$units), diff(block$row_bounds))
  list(posterior = at$mix$weights,
       response = rowSums(class_probability * at$shares$prob[unit_of_row, , drop = FALSE]))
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

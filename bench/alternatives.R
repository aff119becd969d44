# What an R user can write today without the package: the fastest plain R,
# matrixStats or collapse code for each kernel's job. Each returns the
# kernel's result shape so that the runner can check the two agree before it
# times them. Groupings (collapse GRP objects, row ids) are built once with
# the inputs, as a user calling these inside an optimiser would. The runner
# attaches matrixStats and collapse, so their functions are called without
# `::`, whose lookup alone would cost microseconds at the tiny size.

# Row log-sum-exp of the R x K matrix of log terms, with the weights.
lse_weights_base <- function(log_terms, rows) {
  m <- matrix(log_terms, rows)
  top <- m[, 1]
  for (k in seq_len(ncol(m))[-1]) top <- pmax(top, m[, k])
  e <- exp(m - top)
  s <- rowSums(e)
  list(value = log(s) + top, weights = e / s)
}

lse_weights_matrixstats <- function(log_terms, rows) {
  m <- matrix(log_terms, rows)
  value <- rowLogSumExps(m)
  list(value = value, weights = exp(m - value))
}

# Weight average of the K stacked R-row blocks of a matrix.
block_average <- function(weights, x) {
  rows <- nrow(weights)
  acc <- weights[, 1] * x[seq_len(rows), , drop = FALSE]
  for (k in seq_len(ncol(weights))[-1]) {
    acc <- acc + weights[, k] * x[(k - 1) * rows + seq_len(rows), , drop = FALSE]
  }
  acc
}

lse_score_base <- function(log_terms, scores, rows) {
  lw <- lse_weights_base(log_terms, rows)
  cbind(lw$value, block_average(lw$weights, scores))
}

# `g` groups the stacked rows by mixture row.
lse_score_collapse <- function(log_terms, scores, rows, g) {
  lw <- lse_weights_base(log_terms, rows)
  cbind(lw$value, fsum(scores, g, w = as.vector(lw$weights), na.rm = FALSE,
                                 use.g.names = FALSE))
}

row_contract_rowsums <- function(left, right, blocks) {
  w <- ncol(left)
  vapply(seq_len(blocks), function(i) {
    rowSums(left * right[, (i - 1) * w + seq_len(w), drop = FALSE])
  }, numeric(nrow(left)))
}

row_contract_columns <- function(left, right, blocks) {
  w <- ncol(left)
  out <- matrix(0, nrow(left), blocks)
  for (i in seq_len(blocks)) {
    acc <- left[, 1] * right[, (i - 1) * w + 1]
    for (j in seq_len(w)[-1]) acc <- acc + left[, j] * right[, (i - 1) * w + j]
    out[, i] <- acc
  }
  out
}

# Log-sum, weight averages and weighted central moments of a mixture, over
# components in a loop and vectorised over mixture rows and columns.
mixture_moments_base <- function(log_terms, gradients, hessians, third_derivatives,
                                 mixture_rows, latent_count) {
  rows <- mixture_rows
  q <- latent_count
  p <- ncol(gradients)
  lw <- lse_weights_base(log_terms, rows)
  w <- lw$weights
  mean_gradient <- block_average(w, gradients)
  mean_hessian <- block_average(w, hessians)
  mean_third <- block_average(w, third_derivatives)
  cov_gradient <- matrix(0, rows, ncol(hessians))
  third <- matrix(0, rows, ncol(third_derivatives))
  cov_latent <- cov_mixed <- central <- third
  # Column u = i + j q + p q^2 (zero-based) of the third-order layout.
  ii <- rep(seq_len(q), q * p)
  jj <- rep(rep(seq_len(q), each = q), p)
  pp <- rep(seq_len(p), each = q * q)
  for (k in seq_len(ncol(w))) {
    stacked <- (k - 1) * rows + seq_len(rows)
    a <- gradients[stacked, , drop = FALSE] - mean_gradient
    x <- w[, k] * a
    if (ncol(hessians) > 0) {
      b <- hessians[stacked, , drop = FALSE] - mean_hessian
      cov_gradient <- cov_gradient + a[, rep(seq_len(q), p), drop = FALSE] *
        x[, rep(seq_len(p), each = q), drop = FALSE]
    }
    if (ncol(third_derivatives) > 0) {
      cov_latent <- cov_latent + b[, ii + (jj - 1) * q, drop = FALSE] * x[, pp, drop = FALSE]
      cov_mixed <- cov_mixed + (w[, k] * a[, jj, drop = FALSE]) *
        b[, ii + (pp - 1) * q, drop = FALSE]
      central <- central + (a[, ii, drop = FALSE] * a[, jj, drop = FALSE]) * x[, pp, drop = FALSE]
    }
  }
  list(value = lw$value, mean_gradient = mean_gradient, mean_hessian = mean_hessian,
       cov_gradient = cov_gradient, mean_third = mean_third,
       cov_latent_hessian_score = cov_latent, cov_mixed_hessian_score = cov_mixed,
       central_third = central)
}

# Column blocks of the v points, each small enough that its n_u x width
# temporaries stay within a few MB and are reused by the allocator.
v_chunks <- function(n_u, n_v) {
  width <- max(1L, as.integer(2^18 %/% n_u))
  split(seq_len(n_v), ceiling(seq_len(n_v) / width))
}

bilinear_terms <- function(log_weight_u, log_weight_v, u, v, interaction, m) {
  outer(log_weight_u, log_weight_v[m], "+") + tcrossprod(u, v[m] * interaction)
}

# Log total mass of the pair grid by chunked BLAS products and log-sum-exp;
# with `moments`, the normalised marginal masses and cross-weighted sums too.
bilinear_reduce_blas <- function(log_weight_u, log_weight_v, u, v, interaction,
                                 moments = FALSE) {
  chunks <- v_chunks(length(u), length(v))
  top <- -Inf
  for (m in chunks) top <- max(top, bilinear_terms(log_weight_u, log_weight_v, u, v,
                                                   interaction, m))
  total <- 0
  mu <- weighted_v <- numeric(if (moments) length(u) else 0)
  mv <- weighted_u <- numeric(if (moments) length(v) else 0)
  for (m in chunks) {
    e <- exp(bilinear_terms(log_weight_u, log_weight_v, u, v, interaction, m) - top)
    total <- total + sum(e)
    if (moments) {
      mu <- mu + rowSums(e)
      weighted_v <- weighted_v + drop(e %*% v[m])
      mv[m] <- colSums(e)
      weighted_u[m] <- drop(crossprod(e, u))
    }
  }
  list(value = top + log(total), mu = mu / total, mv = mv / total,
       weighted_v = weighted_v / total, weighted_u = weighted_u / total)
}

# Per-cell log mass and weight-averaged scores, one cell at a time: the
# points are split by their cell labels, so each cell is one sub-grid of
# terms, and its score sums follow from the weight matrix by BLAS products
# (sum of w * (su + sv + si u v) = su'(row sums) + sv'(column sums) + si u'Wv).
bilinear_cells_blocks <- function(log_weight_u, log_weight_v, u, v, interaction, score_u,
                                  score_v, score_interaction, cell_u, cell_v, n_cells_u,
                                  n_cells_v) {
  by_u <- split(seq_along(u), factor(cell_u, levels = seq_len(n_cells_u)))
  by_v <- split(seq_along(v), factor(cell_v, levels = seq_len(n_cells_v)))
  out <- matrix(0, n_cells_u * n_cells_v, 1 + ncol(score_u))
  out[, 1] <- -Inf
  for (b in seq_len(n_cells_v)) {
    m <- by_v[[b]]
    for (a in seq_len(n_cells_u)) {
      l <- by_u[[a]]
      if (length(l) == 0 || length(m) == 0) next
      g <- outer(log_weight_u[l], log_weight_v[m], "+") + tcrossprod(u[l], v[m] * interaction)
      top <- max(g)
      if (top == -Inf) next
      w <- exp(g - top)
      total <- sum(w)
      scores <- crossprod(score_u[l, , drop = FALSE], rowSums(w)) +
        crossprod(score_v[m, , drop = FALSE], colSums(w)) +
        score_interaction * sum(u[l] * (w %*% v[m]))
      cell <- a + n_cells_u * (b - 1)
      out[cell, ] <- c(log(total) + top, scores / total)
    }
  }
  out
}

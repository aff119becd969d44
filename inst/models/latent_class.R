# Latent class panel logit, estimated with the Quillfern kernels.
#
# Unit i belongs to one of C classes with probability pi_c, the softmax of
# alpha = (0, alpha_2, ..., alpha_C) (class 1 is the reference). Given class
# c, its outcomes are independent with P(y_it = 1) = plogis(x_it' beta_c).
# The parameter vector stacks c(beta_1, ..., beta_C, alpha_2, ..., alpha_C).
#
# Source this file after library(Quillfern); it defines functions only.

# Simulates `n_units` panels of `n_periods` rows: an intercept and standard
# normal covariates, one class per unit drawn with probabilities `shares`,
# and binary outcomes from the class's coefficients (the columns of `beta`).
latent_class_simulate <- function(n_units, n_periods, beta, shares) {
  n_rows <- n_units * n_periods
  x <- cbind(1, matrix(rnorm(n_rows * (nrow(beta) - 1)), n_rows))
  colnames(x) <- rownames(beta)
  class <- sample.int(ncol(beta), n_units, replace = TRUE, prob = shares)
  eta <- rowSums(x * t(beta)[rep(class, each = n_periods), , drop = FALSE])
  list(y = as.numeric(runif(n_rows) < plogis(eta)), x = x,
       bounds = seq(0, n_rows, by = n_periods), class = class)
}

# The model on data `y` (0/1), design `x` and panel bounds `bounds`, as a
# list of functions of the parameter vector. The expensive per-row work of
# the last parameter vector is kept, so optim's paired fn/gr calls at one
# point pay for it once.
latent_class_model <- function(y, x, bounds, n_classes, chunk_units = 4096) {
  n_units <- length(bounds) - 1
  n_x <- ncol(x)
  n_beta <- n_x * n_classes
  n_par <- n_beta + n_classes - 1
  share_cols <- n_beta + seq_len(n_classes - 1)
  beta_cols <- function(c) (c - 1) * n_x + seq_len(n_x)
  xnames <- if (is.null(colnames(x))) paste0("x", seq_len(n_x) - 1) else colnames(x)
  par_names <- c(paste0("class", rep(seq_len(n_classes), each = n_x), ":", xnames),
                 if (n_classes > 1) paste0("alpha", seq(2, n_classes)))
  # Stacked rows (unit i, class c) sit at (c - 1) * n_units + i.
  class_of_row <- rep(seq_len(n_classes), each = n_units)

  shares <- function(theta) {
    alpha <- c(0, unname(theta[share_cols]))
    e <- exp(alpha - max(alpha))
    e / sum(e)
  }

  last <- NULL
  # Row probabilities per class, each unit's log terms log pi_c + sum_t
  # log f(y_it | c) in component-major order, the log-likelihood and the
  # posterior class weights.
  terms <- function(theta) {
    if (!is.null(last) && identical(theta, last$theta)) return(last)
    eta <- x %*% matrix(theta[seq_len(n_beta)], n_x)
    row_loglik <- plogis((2 * y - 1) * eta, log.p = TRUE)
    pi <- shares(theta)
    log_terms <- as.vector(group_sum(row_loglik, bounds)) + log(pi)[class_of_row]
    mix <- logsum_weights(log_terms, n_units)
    last <<- list(theta = theta, p = plogis(eta), pi = pi, log_terms = log_terms,
                  loglik = sum(mix$value), posterior = mix$weights)
    last
  }

  # Gradient of each stacked log term, one column per parameter: the
  # panel sums of (y - p) x in the class's own coefficient block, and
  # d log pi_c / d alpha_k = 1{c = k} - pi_k in the share block.
  term_scores <- function(t) {
    design_sums <- group_weighted_design(x, y - t$p, bounds)
    scores <- matrix(0, n_units * n_classes, n_par)
    for (c in seq_len(n_classes)) {
      rows <- class_of_row == c
      scores[rows, beta_cols(c)] <- design_sums[rows, seq_len(n_x)]
    }
    scores[, share_cols] <- outer(class_of_row, seq(2, length.out = n_classes - 1), "==") -
      rep(t$pi[-1], each = n_units * n_classes)
    scores
  }

  loglik <- function(theta) terms(theta)$loglik

  gradient <- function(theta) {
    t <- terms(theta)
    unit_scores <- logsum_score(t$log_terms, term_scores(t), n_units)
    structure(colSums(unit_scores[, -1, drop = FALSE]), names = par_names)
  }

  # Observed Hessian of the log-likelihood. The Hessian of a unit's log-sum
  # is the posterior mean of its log terms' Hessians plus the posterior
  # covariance of their gradients, both from mixture_moments. A log term's
  # Hessian is -sum_t p(1 - p) x x' in its class's coefficient block
  # (panel sums of products of design columns with weights p(1 - p)) and
  # -(diag(pi) - pi pi') in the share block; the units are taken in chunks
  # to bound the memory of the n_par^2 Hessian columns per stacked row.
  hessian <- function(theta) {
    t <- terms(theta)
    scores <- term_scores(t)
    pairs <- which(upper.tri(diag(n_x), diag = TRUE), arr.ind = TRUE)
    products <- x[, pairs[, 1], drop = FALSE] * x[, pairs[, 2], drop = FALSE]
    curvature <- group_weighted_design(products, t$p * (1 - t$p), bounds)[, seq_len(nrow(pairs))]
    share_block <- -(diag(t$pi[-1], n_classes - 1) - tcrossprod(t$pi[-1]))
    share_hessian_cols <- as.vector(outer(share_cols, (share_cols - 1) * n_par, "+"))
    total <- numeric(n_par * n_par)
    for (first in seq(1, n_units, by = chunk_units)) {
      units <- seq(first, min(first + chunk_units - 1, n_units))
      rows <- as.vector(outer(units, (seq_len(n_classes) - 1) * n_units, "+"))
      hessians <- matrix(0, length(rows), n_par * n_par)
      for (c in seq_len(n_classes)) {
        block <- class_of_row[rows] == c
        cols <- beta_cols(c)
        for (k in seq_len(nrow(pairs))) {
          a <- cols[pairs[k, 1]]
          b <- cols[pairs[k, 2]]
          value <- -curvature[rows[block], k]
          hessians[block, a + (b - 1) * n_par] <- value
          hessians[block, b + (a - 1) * n_par] <- value
        }
      }
      hessians[, share_hessian_cols] <- rep(as.vector(share_block), each = length(rows))
      moments <- mixture_moments(t$log_terms[rows], scores[rows, , drop = FALSE], hessians,
                                 mixture_rows = length(units), latent_count = n_par)
      total <- total + colSums(moments$mean_hessian) + colSums(moments$cov_gradient)
    }
    matrix(total, n_par, n_par, dimnames = list(par_names, par_names))
  }

  # The same model with the classes renumbered: new class j is old class
  # order[j], and the shares are re-expressed against the new class 1.
  relabel <- function(theta, order) {
    alpha <- c(0, theta[share_cols])
    beta <- matrix(theta[seq_len(n_beta)], n_x)[, order, drop = FALSE]
    structure(c(as.vector(beta), (alpha[order] - alpha[order[1]])[-1]), names = par_names)
  }

  list(n_par = n_par, par_names = par_names, shares = shares, loglik = loglik,
       gradient = gradient, hessian = hessian,
       posterior = function(theta) terms(theta)$posterior, relabel = relabel)
}

# Central finite-difference derivative of the function `f` (scalar or
# vector valued) at `theta`, one column per parameter.
finite_difference <- function(f, theta, step = 1e-5) {
  columns <- lapply(seq_along(theta), function(j) {
    h <- step * max(1, abs(theta[j]))
    up <- down <- theta
    up[j] <- up[j] + h
    down[j] <- down[j] - h
    (f(up) - f(down)) / (2 * h)
  })
  drop(do.call(cbind, columns))
}

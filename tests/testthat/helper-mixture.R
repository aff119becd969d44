# R versions of the mixture kernels doing the same operations in the same
# order. R rounds every operation on its own, so they are exact oracles.

ref_logsum_weights <- function(log_terms, mixture_rows) {
  n_comp <- if (mixture_rows == 0) 0 else length(log_terms) / mixture_rows
  weights <- matrix(log_terms, mixture_rows, n_comp)
  value <- rep(-Inf, mixture_rows)
  for (r in seq_len(if (n_comp == 0) 0 else mixture_rows)) {
    x <- weights[r, ]
    if (anyNA(x) || any(x == Inf)) {
      weights[r, ] <- NaN
      value[r] <- NaN
      next
    }
    m <- max(x)
    if (m == -Inf) {
      weights[r, ] <- 0
      next
    }
    e <- exp(x - m)
    s <- two_lane_sum(e)
    weights[r, ] <- e / s
    value[r] <- log(s) + m
  }
  list(value = value, weights = weights)
}

ref_weighted_rows <- function(scores, weights) {
  n_rows <- nrow(weights)
  n_comp <- ncol(weights)
  result <- matrix(0, n_rows, ncol(scores))
  if (n_rows * n_comp == 0) return(result)
  zero <- !is.na(weights) & weights == 0
  for (p in seq_len(ncol(scores))) {
    m <- matrix(scores[, p], n_rows, n_comp)
    m[zero] <- 0
    g <- m[, 1] * weights[, 1]
    for (k in seq_len(n_comp)[-1]) g <- g + m[, k] * weights[, k]
    result[, p] <- g
  }
  result
}

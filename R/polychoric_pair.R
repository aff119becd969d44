# One table: the likelihood and its maximisation (two-step or joint), the
# boundary cases, the start, and the fit as the front end reports it.

# The log-likelihood at rho = direction (1 or -1), in closed form.
boundary_loglik <- function(counts, a, b, direction) {
  observed <- counts > 0
  sum(counts[observed] * log(boundary_probabilities(a, b, direction)[observed]))
}

# The direction, 1 or -1, of the boundary where the likelihood has its
# supremum, or 0 for an interior maximum. At rho = 1 with the thresholds
# from the margins, cell (i, j) gets the overlap of row i's and column j's
# share of the cumulative counts, so a table whose observed cells all have
# an overlap (they lie on a monotone path) is reproduced exactly: the
# saturated likelihood, above that of every |rho| < 1, which gives the
# empty cells some probability. Any other table has likelihood -Inf at
# both boundaries whatever the thresholds, which leaves its maximum inside.
# Counts are whole numbers, so the comparison is exact.
boundary_direction <- function(counts) {
  on_path <- function(counts) {
    rows <- cumsum(rowSums(counts))
    columns <- cumsum(colSums(counts))
    lower <- outer(c(0, rows[-length(rows)]), c(0, columns[-length(columns)]), pmax)
    upper <- outer(rows, columns, pmin)
    observed <- counts > 0
    all(lower[observed] < upper[observed])
  }
  if (on_path(counts)) 1 else if (on_path(counts[, ncol(counts):1, drop = FALSE])) -1 else 0
}

# Log-likelihood of a table at thresholds a, b and correlation rho, with
# its gradient and information in z = atanh(rho) (and in the thresholds
# when `joint`). The information is the observed one for the two-step
# estimate (when it is positive) and the expected one for the joint fit.
# `memo` goes to cell_log_probabilities().
table_likelihood <- function(counts, a, b, rho, joint, memo = NULL) {
  log_prob <- cell_log_probabilities(a, b, rho, memo)
  prob <- exp(log_prob)
  observed <- counts > 0
  loglik <- sum(counts[observed] * log_prob[observed])
  # Empty cells add nothing to the score.
  ratio <- counts / prob
  ratio[!observed] <- 0
  corners <- corner_densities(a, b, rho)
  d_rho <- corner_difference(corners$density)
  dz <- 1 - rho^2
  if (joint) {
    jacobian <- cbind(as.vector(d_rho) * dz, threshold_jacobian(a, b, rho),
                      t_threshold_jacobian(a, b, rho))
    gradient <- drop(crossprod(jacobian, as.vector(ratio)))
    # Cells whose probability underflows to 0 (far from the diagonal at a
    # correlation near +-1) add nothing: their derivatives vanish faster.
    kept <- as.vector(prob) > 0
    information <- sum(counts) *
      crossprod(jacobian[kept, , drop = FALSE] / prob[kept], jacobian[kept, , drop = FALSE])
  } else {
    gradient <- sum(ratio * d_rho) * dz
    # -d2 l / dz2 = -(l_rho_rho dz^2 + l_rho d2rho/dz2), d2rho/dz2 = -2 rho dz.
    # Sums over the observed cells only: an empty cell's probability may
    # underflow to 0.
    l_rho_rho <- sum(ratio * corner_difference(corners$slope)) -
      sum((ratio * d_rho^2 / prob)[observed])
    curvature <- -(l_rho_rho * dz^2 - 2 * rho * gradient)
    information <- matrix(if (curvature > 0) curvature else {
      sum(counts) * sum((d_rho^2 / prob)[prob > 0]) * dz^2
    })
  }
  list(loglik = loglik, gradient = gradient, information = information, rho = rho, a = a, b = b)
}
# atanh(rho) is searched within +-search_limit (|rho| <= 0.99999).
search_limit <- atanh(0.99999)

# Maximises the likelihood of a table from thresholds a, b and correlation
# rho by newton_ascent(), in z = atanh(rho) (and the thresholds when
# `joint`, kept in increasing order), with steps of at most 2 and z within
# +-search_limit. Returns the evaluation at the estimate, the number of
# steps taken, whether the search converged or stopped at the limit of z
# with the likelihood still rising outward, and why it stopped otherwise.
maximise_table <- function(counts, a, b, rho, joint, options) {
  n_a <- length(a)
  unpack <- function(theta) {
    list(rho = tanh(theta[1]), a = if (joint) theta[1 + seq_len(n_a)] else a,
         b = if (joint) theta[-(1:(1 + n_a))] else b)
  }
  memo <- new.env(parent = emptyenv())
  evaluate <- function(theta) {
    p <- unpack(theta)
    fit <- table_likelihood(counts, p$a, p$b, p$rho, joint, memo)
    fit$value <- fit$loglik
    fit
  }
  ordered <- if (joint) {
    function(theta) {
      p <- unpack(theta)
      !is.unsorted(p$a, strictly = TRUE) && !is.unsorted(p$b, strictly = TRUE)
    }
  }
  limit <- c(search_limit, rep(Inf, if (joint) length(a) + length(b) else 0))
  search <- newton_ascent(c(atanh(rho), if (joint) c(a, b)), evaluate,
                          tolerance = options$tolerance * sum(counts), max_steps = options$max_iterations,
                          max_step = 2, feasible = ordered, lower = -limit, upper = limit)
  list(fit = search$at, iterations = search$iterations, converged = search$converged,
       at_limit = search$at_bound, message = search$message)
}

# solve(matrix, right) for the small systems of a fit (the inverse by
# default), by a division when there is one unknown; NULL when the matrix is
# singular or the answer not finite.
solve_small <- function(matrix, right = diag(nrow(matrix))) {
  answer <- if (nrow(matrix) == 1) right / matrix[1] else {
    tryCatch(solve(matrix, right), error = function(e) NULL)
  }
  if (is.null(answer) || !all(is.finite(answer))) NULL else answer
}

# Starting correlation, from the tetrachoric series: with each variable
# scored by the mean of its latent normal within the category, the
# covariance of the scores is sum_k rho^k / k! E[s_x He_k(X)] E[s_y He_k(Y)]
# (He_k the Hermite polynomials). The series to k = 3, solved for rho by
# Newton steps from its first term, is within about 0.01 of the estimate
# for moderate correlations; kept away from the boundary.
start_correlation <- function(counts, a, b) {
  n <- sum(counts)
  x <- category_mean_moments(a, rowSums(counts) / n)
  y <- category_mean_moments(b, colSums(counts) / n)
  covariance <- sum(x$score * (counts %*% y$score)) / n
  coefficient <- x$moments * y$moments / c(1, 2, 6)
  r <- covariance / coefficient[1]
  for (newton in 1:4) {
    r <- r - (sum(coefficient * r^(1:3)) - covariance) / sum(coefficient * (1:3) * r^(0:2))
    r <- max(-0.95, min(0.95, r))
  }
  if (is.finite(r)) r else 0
}

# The category means of a standard normal cut at `thresholds` into
# categories of probabilities `p`, and the moments E[s He_k(X)], k = 1..3,
# of that score s: over a category, the integral of He_k phi is
# He_(k-1) phi at the lower edge minus at the upper one.
category_mean_moments <- function(thresholds, p) {
  edges <- c(0, thresholds, 0)
  density <- c(0, dnorm(thresholds), 0)
  across <- function(at_edges) at_edges[-length(at_edges)] - at_edges[-1]
  score <- across(density) / p
  list(score = score,
       moments = c(sum(score * across(density)), sum(score * across(edges * density)),
                   sum(score * across((edges^2 - 1) * density))))
}

# The fit of one table: estimates, standard errors, the log-likelihood,
# the convergence record and the warnings to give (as text, so that the
# caller gives them in the same order however the pairs were computed).
# Thresholds, score and covariance matrix are unnamed.
fit_table <- function(counts, method, std_err, options) {
  if (nrow(counts) < 2 || ncol(counts) < 2) {
    return(list(rho = NA_real_, std_err = NA_real_, nobs = as.integer(sum(counts)),
                convergence = NA_integer_, boundary = FALSE,
                warnings = "a variable has a single observed category: the correlation is NA"))
  }
  joint <- method == "ml"
  a <- margin_thresholds(rowSums(counts))
  b <- margin_thresholds(colSums(counts))
  direction <- boundary_direction(counts)
  boundary <- direction != 0
  if (boundary) {
    # Nothing to search. The one evaluation, at the limit of the search,
    # gives the score there.
    search <- list(fit = table_likelihood(counts, a, b, direction * tanh(search_limit), joint),
                   iterations = 0, converged = FALSE, at_limit = FALSE)
  } else {
    search <- maximise_table(counts, a, b, start_correlation(counts, a, b), FALSE, options)
    if (joint) search <- maximise_table(counts, a, b, search$fit$rho, TRUE, options)
  }
  fit <- search$fit
  warnings <- if (boundary) {
    sprintf("the likelihood rises toward rho = %d: the estimate is that boundary value",
            direction)
  } else if (search$at_limit) {
    sprintf("the likelihood still rises at rho = %.5f, the limit of the search", fit$rho)
  } else if (!search$converged) {
    sprintf("the search did not converge: %s", search$message)
  } else character(0)
  score <- fit$gradient
  score[1] <- score[1] / (1 - fit$rho^2)
  vcov <- NULL
  if (std_err && !boundary) {
    information <- fit$information
    # To the rho scale: d z / d rho = 1 / (1 - rho^2).
    scale <- c(1 - fit$rho^2, rep(1, nrow(information) - 1))
    vcov <- solve_small(information / tcrossprod(scale))
    if (is.null(vcov)) {
      warnings <- c(warnings, "the information matrix is singular: no standard errors")
    }
  }
  se <- if (is.null(vcov)) NA_real_ else sqrt(vcov[1, 1])
  loglik <- if (boundary) boundary_loglik(counts, a, b, direction) else fit$loglik
  list(rho = if (boundary) direction else fit$rho, std_err = se,
       nobs = as.integer(sum(counts)),
       convergence = if (boundary) 2L else if (search$converged) 0L else 1L,
       boundary = boundary, warnings = warnings, thresholds = list(fit$a, fit$b),
       vcov = vcov, loglik = loglik, score = score, iterations = search$iterations)
}

polychoric_pair <- function(counts, method, std_err, options, call) {
  fit <- fit_table(counts, method, std_err, options)
  for (text in fit$warnings) warning(text, call. = FALSE)
  fit$warnings <- NULL
  labels <- dimnames(counts)
  if (is.na(fit$convergence)) {
    fit$thresholds <- list(numeric(0), numeric(0))
    fit$coefficients <- c(rho = NA_real_)
  } else {
    for (k in 1:2) names(fit$thresholds[[k]]) <- threshold_names(labels[[k]])
    fit$coefficients <- c(rho = fit$rho, if (method == "ml") {
      unlist(lapply(1:2, function(k) {
        cuts <- fit$thresholds[[k]]
        stats::setNames(cuts, paste0(names(labels)[k], ":", names(cuts)))
      }))
    })
    names(fit$score) <- c("rho", names(fit$coefficients)[-1])
    if (!is.null(fit$vcov)) dimnames(fit$vcov) <- rep(list(names(fit$coefficients)), 2)
  }
  names(fit$thresholds) <- names(labels)
  fit$counts <- counts
  fit$method <- method
  fit$call <- call
  structure(fit, class = "polychoric")
}

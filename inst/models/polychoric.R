# Polychoric-type correlation of two ordinal variables, estimated with the
# bilinear kernels of Quillfern.
#
# Each ordinal variable is a latent standard normal cut at thresholds; the
# two latent variables are bivariate normal with correlation rho. The
# bivariate normal log density splits into a part of x, a part of y and a
# bilinear part:
#   log phi(x) - c x^2 + log phi(y) - c y^2 + a x y (+ a constant)
# with c = rho^2 / (2 (1 - rho^2)) and a = rho / (1 - rho^2). On a grid of
# quadrature points per variable, the log weights are the standard normal
# log density plus the log quadrature weight minus c x^2, and the bilinear
# interaction is a. A cell's probability is its mass divided by the mass of the whole
# grid, so the dropped constant cancels.
#
# Source this file after library(Quillfern); it defines functions only.

# Thresholds of an ordinal variable coded 1..K from its observed margin.
ordinal_thresholds <- function(x, n_categories = max(x)) {
  counts <- tabulate(x, n_categories)
  if (any(counts == 0)) stop("Every category must be observed")
  qnorm(cumsum(counts)[-n_categories] / length(x))
}

# Quadrature on [-limit, limit] that puts the thresholds on cell edges:
# each interval between neighbouring cut points is split into equal pieces
# no wider than `spacing`, and each piece gets the two Gauss-Legendre points
# at its centre +- width / (2 sqrt(3)), each weighted by half its width
# (exact for cubics, so the error falls as the fourth power of the width).
# Returns the points, their log weights (standard normal log density plus the
# log of the quadrature weight), their categories and the number of categories.
polychoric_grid <- function(thresholds, spacing = 0.04, limit = 7) {
  breaks <- c(-limit, thresholds, limit)
  if (is.unsorted(breaks, strictly = TRUE)) stop("Thresholds must increase within the limits")
  n_pieces <- ceiling(diff(breaks) / spacing)
  width <- rep(diff(breaks) / n_pieces, n_pieces)
  centre <- rep(breaks[-length(breaks)], n_pieces) + width * (sequence(n_pieces) - 0.5)
  offset <- width / (2 * sqrt(3))
  points <- as.vector(rbind(centre - offset, centre + offset))
  list(points = points, log_weight = dnorm(points, log = TRUE) + log(rep(width / 2, each = 2)),
       cell = findInterval(points, thresholds) + 1, n_cells = length(thresholds) + 1)
}

# The model for a table of counts (rows: categories of the first variable,
# columns: of the second) on the grids of the two variables.
polychoric_model <- function(counts, grid_x, grid_y) {
  counts <- as.vector(counts)
  used <- counts > 0
  n <- sum(counts)
  x <- grid_x$points
  y <- grid_y$points

  # Log weights and interaction at rho, with their derivatives in rho.
  setup <- function(rho) {
    d <- 1 - rho^2
    c <- rho^2 / (2 * d)
    dc <- rho / d^2
    list(log_weight_x = grid_x$log_weight - c * x^2, log_weight_y = grid_y$log_weight - c * y^2,
         interaction = rho / d, score_x = cbind(-dc * x^2), score_y = cbind(-dc * y^2),
         score_interaction = (1 + rho^2) / d^2)
  }

  # Log mass of every cell (first-variable category fastest) and the
  # cell's mean derivative of the pair log terms in rho.
  cells <- function(s) {
    bilinear_cells(s$log_weight_x, s$log_weight_y, x, y, s$interaction, s$score_x, s$score_y,
                   s$score_interaction, grid_x$cell, grid_y$cell, grid_x$n_cells, grid_y$n_cells)
  }

  # Log-likelihood and its derivative in rho. With the normalised cell
  # probabilities P_ij = M_ij / M, d log P_ij = E_ij[h] - E[h], where h is
  # the derivative of a pair's log term and E[h] = sum_ij P_ij E_ij[h].
  # Outside (-1, 1) the likelihood is -Inf, which sends optim back.
  evaluate <- function(rho) {
    if (!(abs(rho) < 1)) return(list(loglik = -Inf, score = NaN, prob = NULL))
    s <- setup(rho)
    cell <- cells(s)
    total <- bilinear_reduce(s$log_weight_x, s$log_weight_y, x, y, s$interaction)$value
    log_prob <- cell[, 1] - total
    mean_score <- sum(exp(log_prob) * cell[, 2])
    list(loglik = sum(counts[used] * log_prob[used]),
         score = sum(counts[used] * cell[used, 2]) - n * mean_score,
         prob = matrix(exp(log_prob), grid_x$n_cells, grid_y$n_cells))
  }

  # Normalising mass and the two margins of the grid at rho; the margins
  # should be the normalised standard normal quadrature weights.
  margins <- function(rho) {
    s <- setup(rho)
    reduced <- bilinear_reduce(s$log_weight_x, s$log_weight_y, x, y, s$interaction,
                               moments = TRUE)
    normal <- function(grid) exp(grid$log_weight) / sum(exp(grid$log_weight))
    list(value = reduced$value, mu = reduced$mu, mv = reduced$mv,
         normal_x = normal(grid_x), normal_y = normal(grid_y),
         cell_value = cells(s)[, 1])
  }

  list(evaluate = evaluate, margins = margins,
       loglik = function(rho) evaluate(rho)$loglik, score = function(rho) evaluate(rho)$score)
}

# Two-step estimate from ordinal vectors coded 1..K: thresholds from the
# margins, then rho by BFGS on atanh(rho) with the analytic score, on a
# per-observation scale so that the first step is of a sensible size. The
# standard error is from the observed information, the central difference
# of the analytic score, with the thresholds held fixed.
polychoric_fit <- function(x, y, spacing = 0.04) {
  grid_x <- polychoric_grid(ordinal_thresholds(x), spacing)
  grid_y <- polychoric_grid(ordinal_thresholds(y), spacing)
  counts <- table(factor(x, seq_len(grid_x$n_cells)), factor(y, seq_len(grid_y$n_cells)))
  model <- polychoric_model(counts, grid_x, grid_y)
  fit <- optim(atanh(cor(x, y)), function(z) -model$loglik(tanh(z)),
               function(z) -model$score(tanh(z)) * (1 - tanh(z)^2),
               method = "BFGS", control = list(reltol = 1e-14, fnscale = length(x)))
  rho <- tanh(fit$par)
  h <- 1e-5
  information <- -(model$score(rho + h) - model$score(rho - h)) / (2 * h)
  list(rho = rho, se = 1 / sqrt(information), loglik = -fit$value, counts = counts,
       iterations = fit$counts, convergence = fit$convergence, model = model,
       grid_x = grid_x, grid_y = grid_y)
}

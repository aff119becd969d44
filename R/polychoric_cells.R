# Cell probabilities of a table under the bivariate normal model: the
# quadrature grid, the cells' log probabilities through the bilinear cell
# kernel, their closed forms at rho = +-1, and the exact derivatives in rho
# (corner densities) and in the thresholds.

# Gauss-Legendre nodes and weights on [-1, 1] (Golub-Welsch).
gauss_legendre <- function(n) {
  k <- seq_len(n - 1)
  off_diagonal <- k / sqrt(4 * k^2 - 1)
  jacobi <- matrix(0, n, n)
  jacobi[cbind(k, k + 1)] <- off_diagonal
  jacobi[cbind(k + 1, k)] <- off_diagonal
  decomposition <- eigen(jacobi, symmetric = TRUE)
  order <- order(decomposition$values)
  list(node = decomposition$values[order], weight = 2 * decomposition$vectors[1, order]^2)
}

# Grid constants, tuned so that every cell is within about 1e-10 of the
# exact rectangle probability at the fewest pairs: the nodes of a piece
# (moved to [0, 1], with the logs of their weights), the widest piece, the
# widest piece relative to the conditional spread on the fine side, and the
# graded breakpoints (in units of the spread) around the places where the
# coarse side must resolve a step.
grid_nodes <- with(gauss_legendre(10), list(unit = (node + 1) / 2, log_weight = log(weight / 2)))
grid_piece_width <- 3
grid_spread_pieces <- 4
grid_step_breaks <- c(0, 2, 4, 6, 9)
# Normal mass beyond 8.3 is below 1e-16 on each side.
grid_tail <- 8.3

# Quadrature points of one side: every interval between consecutive breaks
# (sorted, possibly repeated) split into equal pieces no wider than `width`,
# each with the nodes of grid_nodes. Returns the points, the log of their
# weights and the category of each point (by the thresholds, which are
# among the breaks).
quadrature_side <- function(breaks, thresholds, width) {
  last <- length(breaks)
  gap <- breaks[-1] - breaks[-last]
  n_pieces <- ceiling(gap / width)
  piece_width <- rep.int(gap / n_pieces, n_pieces)
  piece_start <- rep.int(breaks[-last], n_pieces) + piece_width * (sequence(n_pieces) - 1)
  piece_cell <- rep.int(findInterval(breaks[-last], thresholds) + 1, n_pieces)
  n_nodes <- length(grid_nodes$unit)
  point <- rep(piece_start, each = n_nodes) + rep(piece_width, each = n_nodes) * grid_nodes$unit
  list(point = point, square = point^2,
       log_weight = rep(log(piece_width), each = n_nodes) + grid_nodes$log_weight,
       cell = rep(piece_cell, each = n_nodes), n_cells = length(thresholds) + 1,
       no_scores = matrix(0, length(point), 0))
}

# The grid for cell probabilities at correlation rho. For a fixed point x of
# the coarse side, the other variable is normal with spread
# s = sqrt(1 - rho^2), so the fine side has pieces of a few s everywhere;
# summed over it, the coarse side sees a smooth integrand except for a step
# of width s / |rho| at each x = b / rho (b a fine-side threshold), where
# its pieces are graded down. The fine side is the variable with fewer
# thresholds, which keeps the number of such steps small.
polychoric_grid <- function(coarse_thresholds, fine_thresholds, rho, memo = NULL) {
  shape <- grid_shape(rho, length(fine_thresholds))
  limit <- grid_limit(coarse_thresholds, fine_thresholds)
  fine_breaks <- c(-limit, fine_thresholds, limit)
  fine <- if (shape$fine_width == grid_piece_width) {
    plain_side(fine_breaks, fine_thresholds, grid_piece_width)
  } else remembered_side(memo, "fine", fine_breaks, fine_thresholds, shape$fine_width)
  coarse_breaks <- c(-limit, coarse_thresholds, limit)
  coarse <- if (shape$stepped) {
    offsets <- c(-rev(grid_step_breaks[-1]), grid_step_breaks) * shape$step_width
    steps <- rep.int(offsets, length(fine_thresholds)) +
      rep(fine_thresholds / rho, each = length(offsets))
    coarse_breaks <- sort.int(c(coarse_breaks, steps[abs(steps) < limit]), method = "quick")
    remembered_side(memo, "coarse", coarse_breaks, coarse_thresholds, grid_piece_width)
  } else plain_side(coarse_breaks, coarse_thresholds, grid_piece_width)
  list(fine = fine, coarse = coarse)
}

# The fine side's piece width, the width of the coarse side's steps and
# whether it has any, at correlations rho with `n_fine` fine-side
# thresholds; vectorised. A grid is plain, both sides of the widest pieces
# and without steps, when the width is grid_piece_width and there are no
# steps.
grid_shape <- function(rho, n_fine) {
  spread <- sqrt((1 - rho) * (1 + rho))
  step_width <- spread / abs(rho)
  list(fine_width = pmin.int(grid_piece_width, grid_spread_pieces * spread),
       step_width = step_width,
       stepped = rho != 0 & step_width < 0.3 * grid_piece_width & n_fine > 0)
}

# Where the grid's sides end.
grid_limit <- function(coarse_thresholds, fine_thresholds) {
  max(grid_tail, abs(coarse_thresholds) + 2, abs(fine_thresholds) + 2)
}

# Sides of the widest pieces without steps, kept by their breaks and width:
# such a side depends on one variable's thresholds alone, which a matrix
# meets in every pair of that variable. Cleared when it holds many. Found
# under a sum of the breaks with irrational weights, and checked against
# the breaks and width kept with the side.
plain_sides <- new.env(parent = emptyenv())

plain_side <- function(breaks, thresholds, width) {
  key <- sprintf("%a", sum(breaks * sqrt(seq_along(breaks) + 1)) + pi * width)
  side <- plain_sides[[key]]
  if (is.null(side) || !identical(side$breaks, breaks) || side$width != width) {
    if (length(plain_sides) >= 4096) rm(list = ls(plain_sides), envir = plain_sides)
    side <- c(quadrature_side(breaks, thresholds, width), list(breaks = breaks, width = width))
    assign(key, side, envir = plain_sides)
  }
  side
}

# quadrature_side() through `memo` (an environment, or NULL for none),
# which keeps the side last built under `name`. Within a search for rho
# the thresholds stay fixed, and the sides change only when the fine
# side's piece width or the coarse side's steps do, which moderate
# correlations have none of.
remembered_side <- function(memo, name, breaks, thresholds, width) {
  if (is.null(memo)) return(quadrature_side(breaks, thresholds, width))
  key <- c(width, breaks, thresholds)
  if (!identical(memo[[name]]$key, key)) {
    memo[[name]] <- list(key = key, side = quadrature_side(breaks, thresholds, width))
  }
  memo[[name]]$side
}

# Log probabilities of the cells of thresholds a (rows) and b (columns) at
# correlation rho, |rho| < 1: a matrix of (length(a) + 1) x (length(b) + 1).
# Each cell's mass is divided by the grid's total, so the constant of the
# density cancels and the probabilities sum to 1; every cell holds pairs,
# so each is positive. `memo` keeps the grid's sides from one call to the
# next (see remembered_side()).
cell_log_probabilities <- function(a, b, rho, memo = NULL) {
  log_mass <- cell_log_masses(a, b, rho, memo)
  largest <- max(log_mass)
  log_mass - (largest + log(sum(exp(log_mass - largest))))
}

# The logs of the masses of the cells on the grid, up to a constant: a
# matrix as cell_log_probabilities() returns.
cell_log_masses <- function(a, b, rho, memo = NULL) {
  masses <- tables_log_masses(list(a, b), matrix(1:2, 2), rho, list(memo))
  if (masses$fine_is_b) {
    t(matrix(masses$log_mass[[1]], length(b) + 1, length(a) + 1))
  } else matrix(masses$log_mass[[1]], length(a) + 1, length(b) + 1)
}

# The logs of the masses of the cells on the grid, up to a constant, of
# tables at correlations rho, through the bilinear cell kernel: the
# bivariate normal log density is, up to a constant, -x^2 / (2 s^2) -
# y^2 / (2 s^2) + (rho / s^2) x y; the first two terms go into the log
# weights, the last is the bilinear term. Table k's rows are cut at
# cuts[[variables[1, k]]] and its columns at cuts[[variables[2, k]]].
# Each table's masses (`log_mass`, a list) come as the kernel gives them,
# the categories of the fine side fastest, and `fine_is_b` says whether
# that side is the columns'. Plain grids (see grid_shape()) within the
# normal tails are made of sides of one variable each, built once for all
# tables; the others come from polychoric_grid() with the table's memo
# (`memos`, a list, or NULL).
tables_log_masses <- function(cuts, variables, rho, memos = NULL) {
  n_cuts <- lengths(cuts)
  fine_is_b <- n_cuts[variables[2, ]] <= n_cuts[variables[1, ]]
  fine_row <- 1L + fine_is_b
  fine <- variables[cbind(fine_row, seq_along(rho))]
  coarse <- variables[cbind(3L - fine_row, seq_along(rho))]
  variance <- (1 - rho) * (1 + rho)
  shape <- grid_shape(rho, n_cuts[fine])
  largest <- vapply(cuts, function(cut) max(abs(cut), 0), 0)
  plain <- !shape$stepped & shape$fine_width == grid_piece_width &
    pmax.int(largest[fine], largest[coarse]) + 2 <= grid_tail
  sides <- vector("list", length(cuts))
  shared <- unique(c(fine[plain], coarse[plain]))
  sides[shared] <- lapply(cuts[shared], function(cut) {
    plain_side(c(-grid_tail, cut, grid_tail), cut, grid_piece_width)
  })
  log_mass <- vector("list", length(rho))
  for (k in seq_along(rho)) {
    grid <- if (plain[k]) list(fine = sides[[fine[k]]], coarse = sides[[coarse[k]]]) else {
      polychoric_grid(cuts[[coarse[k]]], cuts[[fine[k]]], rho[k], memos[[k]])
    }
    u <- grid$fine
    v <- grid$coarse
    log_mass[[k]] <- kernel_bilinear_cells(
      log_weight_u = u$log_weight - u$square / (2 * variance[k]),
      log_weight_v = v$log_weight - v$square / (2 * variance[k]),
      u = u$point, v = v$point, interaction = rho[k] / variance[k],
      score_u = u$no_scores, score_v = v$no_scores,
      score_interaction = numeric(0), cell_u = u$cell, cell_v = v$cell,
      n_cells_u = u$n_cells, n_cells_v = v$n_cells)[, 1]
  }
  list(log_mass = log_mass, fine_is_b = fine_is_b)
}

# The probabilities of the categories of a standard normal cut at
# `thresholds`.
category_probabilities <- function(thresholds) {
  normal_between(c(-Inf, thresholds), c(thresholds, Inf))
}

# Phi(hi) - Phi(lo) for lo <= hi, from the upper tail where that is more
# accurate.
normal_between <- function(lo, hi) {
  p <- pnorm(hi) - pnorm(lo)
  upper <- which(lo > 0)
  if (length(upper)) {
    p[upper] <- pnorm(lo[upper], lower.tail = FALSE) - pnorm(hi[upper], lower.tail = FALSE)
  }
  p
}

# Second difference over the corners of each cell: the value of a function
# of the cell's corners, upper-upper - lower-upper - upper-lower + lower-lower.
corner_difference <- function(corners) {
  r <- nrow(corners)
  k <- ncol(corners)
  corners[-1, -1] - corners[-r, -1] - corners[-1, -k] + corners[-r, -k]
}

# The bivariate normal density at the finite corners (a_i, b_j) and its
# derivative in rho, each as a matrix over all edges (0 where an edge is
# infinite). d phi2 / d rho = phi2 * (rho / s^2 + (x - rho y)(y - rho x) / s^4).
corner_densities <- function(a, b, rho) {
  variance <- (1 - rho) * (1 + rho)
  density <- slope <- matrix(0, length(a) + 2, length(b) + 2)
  if (length(a) && length(b)) {
    x <- matrix(a, length(a), length(b))
    y <- matrix(b, length(a), length(b), byrow = TRUE)
    inner <- exp(-(x * x - 2 * rho * x * y + y * y) / (2 * variance)) /
      (2 * pi * sqrt(variance))
    density[2:(length(a) + 1), 2:(length(b) + 1)] <- inner
    slope[2:(length(a) + 1), 2:(length(b) + 1)] <-
      inner * (rho / variance + (x - rho * y) * (y - rho * x) / variance^2)
  }
  list(density = density, slope = slope)
}

# Derivatives of the cell probabilities in the thresholds a: the
# probability of row-k cells rises and of row-(k + 1) cells falls by
# phi(a_k) * P(b_{j-1} < Y < b_j | X = a_k). A matrix with one row per cell
# (rows fastest) and one column per threshold.
threshold_jacobian <- function(a, b, rho) {
  spread <- sqrt((1 - rho) * (1 + rho))
  eb <- c(-Inf, b, Inf)
  ka <- length(a) + 1
  kb <- length(b) + 1
  jacobian <- matrix(0, ka * kb, length(a))
  for (k in seq_along(a)) {
    along <- dnorm(a[k]) * normal_between((eb[-(kb + 1)] - rho * a[k]) / spread,
                                          (eb[-1] - rho * a[k]) / spread)
    jacobian[k + ka * (seq_len(kb) - 1), k] <- along
    jacobian[k + 1 + ka * (seq_len(kb) - 1), k] <- -along
  }
  jacobian
}

# Threshold derivatives for b: those for a of the transposed table, with
# the cells put back in the order of the original one.
t_threshold_jacobian <- function(a, b, rho) {
  transposed <- threshold_jacobian(b, a, rho)
  order <- as.vector(t(matrix(seq_len(nrow(transposed)), length(b) + 1, length(a) + 1)))
  transposed[order, , drop = FALSE]
}


# Taylor coefficients in t of the bivariate normal density at corners
# (x, y) at correlation rho + t, to t^order: a list with a vector over the
# corners for each power, from `product` = x y, `squares` = x^2 + y^2 and
# the correlation of each corner (|rho| < 1). With a = 1 - rho and
# b = 1 + rho, the log density is -log(2 pi) - log(q) / 2 - N / (2 q),
# q = (a - t)(b + t), N = squares - 2 product (rho + t), whose series are
# closed forms: 1 / q = (1 / (a - t) + 1 / (b + t)) / 2 and
# log q = log(a b) + log(1 - t / a) + log(1 + t / b); the density is the
# exponential of that series, by the recurrence m F_m = sum_k k G_k F_(m-k).
# The series converges for |t| < 1 - |rho|; the coefficients grow like
# (1 - |rho|)^-m, and so do their rounding errors. Vectors rather than
# matrices keep every allocation small, which the allocator serves from
# memory it holds.
corner_density_series <- function(product, squares, rho, order) {
  # The coefficients of 1 / q and log q, for each distinct rho (a column
  # per power).
  distinct <- unique(rho)
  at <- match(rho, distinct)
  a <- 1 - distinct
  b <- 1 + distinct
  power <- 0:order
  inverse <- (outer(a, -(power + 1), `^`) - outer(-b, -(power + 1), `^`)) / 2
  log_q <- cbind(log(a * b), -(outer(a, -power[-1], `^`) + outer(-b, -power[-1], `^`)) /
                   rep(power[-1], each = length(a)))
  quadratic <- squares - 2 * product * rho
  linear <- -2 * product
  # k G_k, the exponent's coefficients times their power.
  weighted <- lapply(seq_len(order), function(k) {
    -k * (quadratic * inverse[at, k + 1] + linear * inverse[at, k] + log_q[at, k + 1]) / 2
  })
  series <- list(exp(-(quadratic * inverse[at, 1] + log_q[at, 1]) / 2 - log(2 * pi)))
  for (m in seq_len(order)) {
    total <- weighted[[1]] * series[[m]]
    for (k in seq_len(m)[-1]) total <- total + weighted[[k]] * series[[m + 1 - k]]
    series[[m + 1]] <- total / m
  }
  series
}

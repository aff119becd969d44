#' Polychoric and tetrachoric correlations
#'
#' Estimates the correlation of two ordinal variables under the model that
#' each is a standard normal latent variable cut at thresholds, the two
#' latent variables being bivariate normal with correlation `rho`. With two
#' categories on both sides this is the tetrachoric correlation. Given a data
#' frame or matrix of ordinal columns, estimates the correlation of every
#' pair of columns from the observations complete on that pair.
#'
#' The cell probabilities are bivariate normal rectangle probabilities,
#' computed by [bilinear_cells()] on a Gauss-Legendre grid whose cell edges
#' lie exactly on the thresholds and whose spacing follows the conditional
#' spread `sqrt(1 - rho^2)`; they are accurate to about 1e-10 for every
#' `|rho| <= 0.99999`. Derivatives in `rho` and in the thresholds are exact
#' closed forms. `rho` is searched on the `atanh` scale, by Newton steps for
#' the two-step estimate and by Fisher scoring for joint maximum likelihood.
#'
#' `method = "two-step"` takes the thresholds from the margins and then
#' maximises the likelihood in `rho`; its standard error, from the observed
#' information, holds the thresholds fixed. `method = "ml"` maximises the
#' likelihood in the thresholds and `rho` together; its covariance matrix is
#' the inverse of the expected (Fisher) information.
#'
#' The likelihood keeps rising toward `rho = 1` (or `-1`) exactly when the
#' observed cells lie on a path through the table that moves only down and
#' right (down and left): for example a 2 x 2 table with an empty cell, or a
#' 3 x 2 table with both off-diagonal corners empty. The latent variables
#' being then identical (opposite) reproduces the table exactly. Such a
#' table is recognised from its counts before any search; the estimate is
#' reported as that boundary value with a warning, a standard error of `NA`
#' and convergence code 2, for both methods, with the thresholds from the
#' margins.
#'
#' @param x Ordinal data: a vector (ordered factor, factor or integer
#'   codes) together with `y`; a two-way contingency table (class `"table"`,
#'   for example from [table()] or [xtabs()]; use [as.table()] for a plain
#'   matrix of counts); or a data frame or matrix whose columns are ordinal
#'   variables.
#' @param y An ordinal vector as long as `x`, or `NULL`.
#' @param method `"two-step"` or `"ml"` (joint maximum likelihood).
#' @param std_err If `TRUE`, compute standard errors.
#' @param cluster `NULL`, or a cluster of the \pkg{parallel} package over
#'   whose workers the pairs of a matrix are spread. Results are the same as
#'   without it. Workers load Quillfern from the caller's library paths.
#' @param ... Options: `progress` (default `interactive()`) reports the
#'   progress of a matrix; `max_iterations` (default 100) and `tolerance`
#'   (default 1e-10, on the step in `atanh(rho)` and the thresholds) control
#'   the search.
#' @return For two variables or a table, an object of class `"polychoric"`
#'   with elements `rho`, `std_err`, `thresholds` (a list of two named
#'   vectors), `coefficients` (`rho` for the two-step method; `rho` and the
#'   thresholds for `"ml"`), `vcov`, `loglik`, `counts` (the table used,
#'   without categories that no observation takes), `nobs`, `score` (the
#'   gradient of the log-likelihood at the estimate; for a boundary estimate,
#'   at `|rho| = 0.99999`, the limit of the search), `boundary`,
#'   `convergence` (0 converged, 1 not converged, 2 boundary estimate),
#'   `iterations`, `method` and `call`. Methods: `print`, `summary`, `coef`,
#'   `vcov`, `logLik`, `nobs`.
#'
#'   For a data frame or matrix, an object of class `"polychoric_matrix"`
#'   with elements `rho` (the correlation matrix), `std_err`, `nobs` (the
#'   number of complete observations of each pair), `thresholds` (of every
#'   variable, from its own non-missing values), `convergence` (a matrix of
#'   codes), `min_eigenvalue`, `method` and `call`; a matrix that is not
#'   positive definite gets a warning. Methods: `print`, `summary`,
#'   `as.matrix`.
#'
#'   A variable with a single observed category gives `NA` for its pairs,
#'   with a warning.
#' @examples
#' set.seed(1)
#' latent <- matrix(rnorm(2000), ncol = 2) %*% chol(matrix(c(1, 0.6, 0.6, 1), 2))
#' x <- cut(latent[, 1], c(-Inf, -0.5, 0.4, Inf), labels = c("low", "mid", "high"),
#'          ordered_result = TRUE)
#' y <- findInterval(latent[, 2], c(-1, 0, 1))
#' fit <- polychoric(x, y)
#' fit
#' summary(polychoric(x, y, method = "ml"))
#'
#' # Tetrachoric correlation from a 2 x 2 table
#' polychoric(as.table(matrix(c(40, 10, 15, 35), 2)))
#'
#' # A correlation matrix
#' items <- data.frame(a = x, b = y, c = findInterval(latent[, 1] + rnorm(1000), 0))
#' polychoric(items)
#' @importFrom stats dnorm pnorm qnorm
#' @export
polychoric <- function(x, y = NULL, method = c("two-step", "ml"), std_err = TRUE,
                       cluster = NULL, ...) {
  method <- match.arg(method)
  check_flag(std_err, "std_err")
  options <- polychoric_options(...)
  call <- match.call()
  if (!is.null(y)) {
    x_name <- deparse1(substitute(x))
    y_name <- deparse1(substitute(y))
    x <- ordinal_codes(x, "x")
    y <- ordinal_codes(y, "y")
    if (length(x$codes) != length(y$codes)) {
      stop("\"x\" and \"y\" must have the same length", call. = FALSE)
    }
    counts <- pair_table(x, y)
    names(dimnames(counts)) <- c(x_name, y_name)
    return(polychoric_pair(counts, method, std_err, options, call))
  }
  if (inherits(x, "table")) {
    if (length(dim(x)) != 2) stop("\"x\" must be a two-way table", call. = FALSE)
    counts <- unclass(x)
    if (!is.numeric(counts) || anyNA(counts) || any(counts < 0) ||
        any(counts != floor(counts))) {
      stop("\"x\" must hold counts: non-negative whole numbers", call. = FALSE)
    }
    if (is.null(dimnames(counts))) dimnames(counts) <- list(NULL, NULL)
    for (k in 1:2) {
      if (is.null(dimnames(counts)[[k]])) dimnames(counts)[[k]] <- seq_len(dim(counts)[k])
    }
    if (is.null(names(dimnames(counts))) || !all(nzchar(names(dimnames(counts))))) {
      names(dimnames(counts)) <- c("x", "y")
    }
    storage.mode(counts) <- "double"
    # Categories that no observation takes are left out, as for vectors.
    counts <- counts[rowSums(counts) > 0, colSums(counts) > 0, drop = FALSE]
    return(polychoric_pair(counts, method, std_err, options, call))
  }
  if (is.data.frame(x) || is.matrix(x)) {
    return(polychoric_matrix(x, method, std_err, cluster, options, call))
  }
  stop("\"x\" must be an ordinal vector (with \"y\"), a two-way table, ",
       "or a data frame or matrix of ordinal columns", call. = FALSE)
}

# The options that `...` of polychoric() may carry, checked by their full
# names.
polychoric_options <- function(...) {
  given <- list(...)
  given_names <- if (is.null(names(given))) rep("", length(given)) else names(given)
  unknown <- setdiff(given_names, c("progress", "max_iterations", "tolerance"))
  if (length(unknown)) {
    stop(sprintf("unknown argument \"%s\"", unknown[1]), call. = FALSE)
  }
  do.call(checked_options, given)
}

checked_options <- function(progress = interactive(), max_iterations = 100, tolerance = 1e-10) {
  check_flag(progress, "progress")
  if (!is.numeric(max_iterations) || length(max_iterations) != 1 || !(max_iterations >= 1)) {
    stop("\"max_iterations\" must be a number of at least 1", call. = FALSE)
  }
  if (!is.numeric(tolerance) || length(tolerance) != 1 || !(tolerance > 0)) {
    stop("\"tolerance\" must be a positive number", call. = FALSE)
  }
  list(progress = progress, max_iterations = max_iterations, tolerance = tolerance)
}

# ---- Data ---------------------------------------------------------------

# Integer codes 1..K of an ordinal vector (NA kept) and the labels of its
# categories: factor levels in order, or the sorted distinct values.
ordinal_codes <- function(values, argument) {
  if (is.factor(values)) {
    return(list(codes = as.integer(values), labels = levels(values)))
  }
  if (!(is.numeric(values) || is.logical(values)) || !is.null(dim(values))) {
    stop(sprintf("\"%s\" must be an ordinal vector: an ordered factor, a factor or integer codes",
                 argument), call. = FALSE)
  }
  if (!length(values) || (anyNA(values) && all(is.na(values)))) {
    return(list(codes = as.integer(values), labels = character(0)))
  }
  low <- min(values, na.rm = TRUE)
  high <- max(values, na.rm = TRUE)
  if (is.infinite(low) || is.infinite(high)) {
    stop(sprintf("\"%s\" has infinite values", argument), call. = FALSE)
  }
  if (high - low < 1e5) {
    # Whole numbers are coded by their offset from the smallest, without
    # sorting; values the range skips are then taken out of the codes.
    # Every vector as long as the data costs a page fault per 4 KiB on
    # some machines, so wholeness is checked without one where it can be:
    # as.integer() truncates toward zero, so for values on one side of
    # zero the codes add up to the values' sum only if all are whole (to
    # the precision of the sum).
    codes <- as.integer(values)
    whole <- is.integer(values) || is.logical(values) || if (low >= 0 || high <= 0) {
      sum(values, na.rm = TRUE) == sum(codes, 0, na.rm = TRUE)
    } else all(codes == values, na.rm = TRUE)
    if (whole) {
      if (low != 1) codes <- codes - as.integer(low - 1)
      present <- tabulate(codes, high - low + 1) > 0
      labels <- as.character(low - 1 + which(present))
      if (!all(present)) codes <- cumsum(present)[codes]
      return(list(codes = codes, labels = labels))
    }
  }
  labels <- sort(unique(values[!is.na(values)]))
  list(codes = match(values, labels), labels = as.character(labels))
}

# The table of counts of two coded variables over the observations complete
# on both, without categories that none of them takes.
pair_table <- function(x, y) {
  kx <- length(x$labels)
  ky <- length(y$labels)
  # A missing code makes the cell missing, which tabulate() leaves out.
  counts <- matrix(as.double(tabulate(x$codes + kx * (y$codes - 1L), kx * ky)), kx, ky,
                   dimnames = list(x$labels, y$labels))
  counts[rowSums(counts) > 0, colSums(counts) > 0, drop = FALSE]
}

# Thresholds from the margin of a count vector.
margin_thresholds <- function(margin) {
  qnorm(cumsum(margin)[-length(margin)] / sum(margin))
}

# Names "a|b" of the thresholds between consecutive category labels.
threshold_names <- function(labels) {
  if (length(labels) < 2) return(character(0))
  paste(labels[-length(labels)], labels[-1], sep = "|")
}

# ---- Cell probabilities -------------------------------------------------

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
  list(point = rep(piece_start, each = n_nodes) +
         rep(piece_width, each = n_nodes) * grid_nodes$unit,
       log_weight = rep(log(piece_width), each = n_nodes) + grid_nodes$log_weight,
       cell = rep(piece_cell, each = n_nodes), n_cells = length(thresholds) + 1)
}

# The grid for cell probabilities at correlation rho. For a fixed point x of
# the coarse side, the other variable is normal with spread
# s = sqrt(1 - rho^2), so the fine side has pieces of a few s everywhere;
# summed over it, the coarse side sees a smooth integrand except for a step
# of width s / |rho| at each x = b / rho (b a fine-side threshold), where
# its pieces are graded down. The fine side is the variable with fewer
# thresholds, which keeps the number of such steps small.
polychoric_grid <- function(coarse_thresholds, fine_thresholds, rho, memo = NULL) {
  limit <- max(grid_tail, abs(coarse_thresholds) + 2, abs(fine_thresholds) + 2)
  spread <- sqrt((1 - rho) * (1 + rho))
  fine <- remembered_side(memo, "fine", c(-limit, fine_thresholds, limit), fine_thresholds,
                          min(grid_piece_width, grid_spread_pieces * spread))
  coarse_breaks <- c(-limit, coarse_thresholds, limit)
  step_width <- spread / abs(rho)
  if (rho != 0 && step_width < 0.3 * grid_piece_width && length(fine_thresholds)) {
    offsets <- c(-rev(grid_step_breaks[-1]), grid_step_breaks) * step_width
    steps <- rep.int(offsets, length(fine_thresholds)) +
      rep(fine_thresholds / rho, each = length(offsets))
    coarse_breaks <- sort.int(c(coarse_breaks, steps[abs(steps) < limit]), method = "quick")
  }
  coarse <- remembered_side(memo, "coarse", coarse_breaks, coarse_thresholds, grid_piece_width)
  list(fine = fine, coarse = coarse)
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
# The bivariate normal log density is, up to a constant,
# -x^2 / (2 s^2) - y^2 / (2 s^2) + (rho / s^2) x y: the first two terms go
# into the log weights, the last is the bilinear term. Each cell's mass is
# divided by the grid's total, so the constant cancels and the
# probabilities sum to 1; every cell holds pairs, so each is positive.
# `memo` keeps the grid's sides from one call to the next (see
# remembered_side()).
cell_log_probabilities <- function(a, b, rho, memo = NULL) {
  fine_is_b <- length(b) <= length(a)
  grid <- if (fine_is_b) polychoric_grid(a, b, rho, memo) else polychoric_grid(b, a, rho, memo)
  variance <- (1 - rho) * (1 + rho)
  u <- grid$fine
  v <- grid$coarse
  log_mass <- kernel_bilinear_cells(
    log_weight_u = u$log_weight - u$point^2 / (2 * variance),
    log_weight_v = v$log_weight - v$point^2 / (2 * variance),
    u = u$point, v = v$point, interaction = rho / variance,
    score_u = matrix(0, length(u$point), 0), score_v = matrix(0, length(v$point), 0),
    score_interaction = numeric(0), cell_u = u$cell, cell_v = v$cell,
    n_cells_u = u$n_cells, n_cells_v = v$n_cells)[, 1]
  largest <- max(log_mass)
  log_prob <- matrix(log_mass - (largest + log(sum(exp(log_mass - largest)))),
                     u$n_cells, v$n_cells)
  if (fine_is_b) t(log_prob) else log_prob
}

# Cell probabilities at rho = 1 or -1, where the latent variables coincide
# (or are opposite); zero for cells the line misses.
boundary_probabilities <- function(a, b, sign) {
  ea <- c(-Inf, a, Inf)
  eb <- c(-Inf, b, Inf)
  ka <- length(ea) - 1
  kb <- length(eb) - 1
  lower_b <- if (sign > 0) eb[-(kb + 1)] else -eb[-1]
  upper_b <- if (sign > 0) eb[-1] else -eb[-(kb + 1)]
  lower <- outer(ea[-(ka + 1)], lower_b, pmax)
  upper <- outer(ea[-1], upper_b, pmin)
  pmax(0, pnorm(upper) - pnorm(lower))
}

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

# Phi(hi) - Phi(lo) for lo <= hi, from the upper tail where that is more
# accurate.
normal_between <- function(lo, hi) {
  upper <- lo > 0
  ifelse(upper, pnorm(lo, lower.tail = FALSE) - pnorm(hi, lower.tail = FALSE),
         pnorm(hi) - pnorm(lo))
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

# ---- Likelihood and its maximisation ------------------------------------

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
    information <- sum(counts) * crossprod(jacobian / as.vector(prob), jacobian)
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

# Threshold derivatives for b: those for a of the transposed table, with
# the cells put back in the order of the original one.
t_threshold_jacobian <- function(a, b, rho) {
  transposed <- threshold_jacobian(b, a, rho)
  order <- as.vector(t(matrix(seq_len(nrow(transposed)), length(b) + 1, length(a) + 1)))
  transposed[order, , drop = FALSE]
}

# atanh(rho) is searched within +-search_limit (|rho| <= 0.99999).
search_limit <- atanh(0.99999)

# Maximises the likelihood of a table from thresholds a, b and correlation
# rho, moving rho (and the thresholds when `joint`) by scoring steps
# z + solve(information, gradient) with step halving, until the step falls
# below the tolerance (the current point is then the estimate). Returns the
# last evaluation, the number of steps taken, and whether the search
# converged or stopped at the limit of z with the likelihood still rising
# outward.
maximise_table <- function(counts, a, b, rho, joint, options) {
  n_a <- length(a)
  unpack <- function(theta) {
    list(rho = tanh(theta[1]), a = if (joint) theta[1 + seq_len(n_a)] else a,
         b = if (joint) theta[-(1:(1 + n_a))] else b)
  }
  memo <- new.env(parent = emptyenv())
  evaluate <- function(theta) {
    p <- unpack(theta)
    table_likelihood(counts, p$a, p$b, p$rho, joint, memo)
  }
  theta <- c(atanh(rho), if (joint) c(a, b))
  current <- evaluate(theta)
  converged <- at_limit <- FALSE
  iterations <- 0
  repeat {
    step <- solve_small(current$information, current$gradient)
    if (is.null(step)) break
    if (max(abs(step)) < options$tolerance) {
      converged <- TRUE
      break
    }
    if (iterations >= options$max_iterations) break
    iterations <- iterations + 1
    step <- step * min(1, 2 / max(abs(step)))
    accepted <- FALSE
    for (halving in 1:40) {
      proposal <- theta + step
      proposal[1] <- max(-search_limit, min(search_limit, proposal[1]))
      p <- unpack(proposal)
      if (!is.unsorted(p$a, strictly = TRUE) && !is.unsorted(p$b, strictly = TRUE)) {
        candidate <- evaluate(proposal)
        if (candidate$loglik >= current$loglik - 1e-12 * abs(current$loglik)) {
          accepted <- TRUE
          break
        }
      }
      step <- step / 2
    }
    if (!accepted) break
    theta <- proposal
    current <- candidate
    if (abs(theta[1]) == search_limit && sign(theta[1]) * current$gradient[1] >= 0) {
      at_limit <- TRUE
      break
    }
  }
  list(fit = current, iterations = iterations, converged = converged, at_limit = at_limit)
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
    "the search did not converge"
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

# ---- Pairs --------------------------------------------------------------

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

#' @export
print.polychoric <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  kind <- if (all(dim(x$counts) == 2)) "Tetrachoric" else "Polychoric"
  cat(sprintf("%s correlation (%s), %d x %d table, n = %s\n", kind, method_label(x$method),
              nrow(x$counts), ncol(x$counts), format(x$nobs)))
  cat(sprintf("rho = %s", format(x$rho, digits = digits)))
  if (!is.na(x$std_err)) {
    cat(sprintf(" (standard error %s%s)", format(x$std_err, digits = digits),
                if (x$method == "two-step") ", conditional on the thresholds" else ""))
  }
  cat("\n")
  if (isTRUE(x$boundary)) cat("The estimate is on the boundary.\n")
  invisible(x)
}

method_label <- function(method) {
  if (method == "ml") "joint maximum likelihood" else "two-step"
}

#' @export
summary.polychoric <- function(object, ...) {
  rho_row <- c(object$rho, object$std_err)
  thresholds <- lapply(names(object$thresholds), function(variable) {
    cuts <- object$thresholds[[variable]]
    se <- if (object$method == "ml" && !is.null(object$vcov)) {
      sqrt(diag(object$vcov))[paste0(variable, ":", names(cuts))]
    } else rep(NA_real_, length(cuts))
    cbind(Estimate = cuts, `Std. Error` = se)
  })
  names(thresholds) <- names(object$thresholds)
  structure(list(call = object$call, method = object$method,
                 correlation = rbind(rho = c(Estimate = rho_row[1], `Std. Error` = rho_row[2])),
                 thresholds = thresholds, counts = object$counts, nobs = object$nobs,
                 loglik = object$loglik, convergence = object$convergence,
                 iterations = object$iterations, score = object$score),
            class = "summary.polychoric")
}

#' @export
print.summary.polychoric <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("Method: %s; n = %s\n\n", method_label(x$method), format(x$nobs)))
  cat("Correlation:\n")
  print(x$correlation, digits = digits)
  if (x$method == "two-step") cat("(standard error conditional on the thresholds)\n")
  for (variable in names(x$thresholds)) {
    cat(sprintf("\nThresholds of %s:\n", variable))
    print(x$thresholds[[variable]], digits = digits)
  }
  if (!is.null(x$loglik)) {
    cat(sprintf("\nLog-likelihood: %s; %d iterations; convergence %d",
                format(x$loglik, digits = digits + 3), x$iterations, x$convergence))
    cat(sprintf(" (%s)\n", c("converged", "not converged", "boundary estimate")[x$convergence + 1]))
    cat("Score at the estimate:", format(x$score, digits = 3), "\n")
  }
  invisible(x)
}

#' @export
vcov.polychoric <- function(object, ...) object$vcov

#' @export
logLik.polychoric <- function(object, ...) {
  structure(object$loglik, df = length(object$coefficients), nobs = object$nobs,
            class = "logLik")
}

#' @export
nobs.polychoric <- function(object, ...) object$nobs

# ---- Matrices -----------------------------------------------------------

polychoric_matrix <- function(data, method, std_err, cluster, options, call) {
  data <- as.data.frame(data, stringsAsFactors = FALSE)
  if (ncol(data) < 2) stop("\"x\" must have at least two columns", call. = FALSE)
  variables <- make.unique(names(data))
  coded <- lapply(seq_along(data), function(k) {
    ordinal_codes(data[[k]], sprintf("x[, %d]", k))
  })
  p <- length(coded)
  pairs <- which(upper.tri(diag(p)), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
  tables <- lapply(seq_len(nrow(pairs)), function(k) {
    pair_table(coded[[pairs[k, 1]]], coded[[pairs[k, 2]]])
  })
  # Chunks of pairs fixed by the data alone.
  ranges <- chunk_ranges(length(tables), 16)
  chunks <- lapply(ranges, function(range) pack_tables(tables[range]))
  engine <- chunk_engine(chunks, cluster)
  on.exit(engine$close(), add = TRUE)
  progress <- if (options$progress && engine$workers == 0) {
    bar <- utils::txtProgressBar(max = length(chunks), style = 3)
    on.exit(close(bar), add = TRUE)
    bar
  }
  # By name, so that a run sends the workers a short message.
  results <- engine$run("fit_packed_tables", method = method, std_err = std_err,
                        options = options, progress = progress)
  if (options$progress && engine$workers > 0) {
    message(sprintf("%d pairs estimated on %d workers", length(tables), engine$workers))
  }
  pair_names <- sprintf("%s-%s", variables[pairs[, 1]], variables[pairs[, 2]])
  for (k in seq_along(results)) {
    warned <- ranges[[k]][results[[k]]$warned]
    for (j in seq_along(warned)) {
      for (text in results[[k]]$warnings[[j]]) {
        warning(sprintf("%s: %s", pair_names[warned[j]], text), call. = FALSE)
      }
    }
  }
  estimates <- do.call(cbind, lapply(results, `[[`, "estimates"))
  fill <- function(values, diagonal) {
    m <- matrix(NA_real_, p, p, dimnames = list(variables, variables))
    m[pairs] <- values
    m[pairs[, 2:1, drop = FALSE]] <- values
    diag(m) <- diagonal
    m
  }
  rho <- fill(estimates[1, ], 1)
  se <- fill(if (std_err) estimates[2, ] else NA_real_, NA)
  nobs <- fill(vapply(tables, sum, 0), vapply(coded, function(v) sum(!is.na(v$codes)), 0))
  storage.mode(nobs) <- "integer"
  convergence <- fill(estimates[3, ], NA)
  thresholds <- lapply(coded, function(v) {
    counts <- tabulate(v$codes, length(v$labels))
    labels <- v$labels[counts > 0]
    stats::setNames(margin_thresholds(counts[counts > 0]), threshold_names(labels))
  })
  names(thresholds) <- variables
  min_eigenvalue <- if (anyNA(rho)) NA_real_ else {
    min(eigen(rho, symmetric = TRUE, only.values = TRUE)$values)
  }
  if (!is.na(min_eigenvalue) && min_eigenvalue <= 0) {
    warning(sprintf("the correlation matrix is not positive definite (smallest eigenvalue %.3g)",
                    min_eigenvalue), call. = FALSE)
  }
  structure(list(rho = rho, std_err = se, nobs = nobs, thresholds = thresholds,
                 convergence = convergence, min_eigenvalue = min_eigenvalue,
                 method = method, call = call),
            class = "polychoric_matrix")
}

# Fits the packed tables of one chunk of pairs. Returns the estimates as a
# matrix with rows rho, standard error and convergence code and a column
# per table, and the warnings of the tables (by position) that have any.
fit_packed_tables <- function(chunk, method, std_err, options, progress = NULL) {
  fits <- lapply(unpack_tables(chunk), fit_table, method, std_err, options)
  if (!is.null(progress)) utils::setTxtProgressBar(progress, utils::getTxtProgressBar(progress) + 1)
  warnings <- lapply(fits, `[[`, "warnings")
  warned <- which(lengths(warnings) > 0)
  list(estimates = vapply(fits, function(fit) c(fit$rho, fit$std_err, fit$convergence), 0[1:3]),
       warned = warned, warnings = warnings[warned])
}

# A chunk of tables packed for the trip to a worker: the number of tables,
# the rows and columns of each, then the counts, as unsigned integers of
# the fewest bytes (1, 2 or 4, given first) that hold them all. A worker's
# share of a matrix of a few thousand observations then fits one socket
# write, which spares it the wait (about 40 ms) that TCP's delayed
# acknowledgement adds to messages written in several pieces.
pack_tables <- function(tables) {
  values <- as.integer(c(length(tables), vapply(tables, dim, 0L[1:2]),
                         unlist(tables, use.names = FALSE)))
  width <- if (max(values) < 2^8) 1L else if (max(values) < 2^16) 2L else 4L
  c(as.raw(width), writeBin(values, raw(), size = width, endian = "little"))
}

# The tables (matrices of counts, without names) of a packed chunk.
unpack_tables <- function(packed) {
  width <- as.integer(packed[1])
  values <- readBin(packed[-1], "integer", n = (length(packed) - 1) / width, size = width,
                    signed = width == 4, endian = "little")
  n_tables <- values[1]
  dims <- matrix(values[1 + seq_len(2 * n_tables)], 2)
  size <- dims[1, ] * dims[2, ]
  start <- 1 + 2 * n_tables + cumsum(size) - size
  lapply(seq_len(n_tables), function(k) {
    matrix(as.double(values[start[k] + seq_len(size[k])]), dims[1, k], dims[2, k])
  })
}

#' @export
print.polychoric_matrix <- function(x, digits = max(3L, getOption("digits") - 4L), ...) {
  cat(sprintf("Polychoric correlation matrix (%s), %d variables\n", method_label(x$method),
              nrow(x$rho)))
  print(round(x$rho, digits))
  invisible(x)
}

#' @export
summary.polychoric_matrix <- function(object, ...) {
  structure(object, class = "summary.polychoric_matrix")
}

#' @export
print.summary.polychoric_matrix <- function(x, digits = max(3L, getOption("digits") - 4L), ...) {
  print.polychoric_matrix(x, digits = digits)
  cat("\nStandard errors",
      if (x$method == "two-step") "(conditional on the thresholds)", ":\n", sep = " ")
  print(round(x$std_err, digits))
  counts <- x$nobs[upper.tri(x$nobs)]
  cat(sprintf("\nObservations per pair: %s to %s\n", format(min(counts)), format(max(counts))))
  cat(sprintf("Smallest eigenvalue: %s\n", format(x$min_eigenvalue, digits = digits)))
  codes <- x$convergence[upper.tri(x$convergence)]
  cat(sprintf("Pairs: %d converged, %d on the boundary, %d not converged, %d not estimable\n",
              sum(codes == 0, na.rm = TRUE), sum(codes == 2, na.rm = TRUE),
              sum(codes == 1, na.rm = TRUE), sum(is.na(codes))))
  cat("\nThresholds:\n")
  for (variable in names(x$thresholds)) {
    cat(sprintf("  %s: %s\n", variable,
                paste(format(x$thresholds[[variable]], digits = digits), collapse = " ")))
  }
  invisible(x)
}

#' @export
as.matrix.polychoric_matrix <- function(x, ...) x$rho

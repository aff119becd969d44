#' Log total mass of a bilinear product grid
#'
#' Reduces the grid of all pairs of a u-point l and a v-point m to the log of
#' its total mass, where the pair carries the log term
#' `g(l, m) = (log_weight_u[l] + log_weight_v[m]) + u[l] * (v[m] * interaction)`
#' and the mass is `sum(exp(g))` over all pairs. The grid is never stored.
#'
#' Every operation of the log term is rounded on its own (no fused
#' multiply-add), and the terms are shifted by the largest one before they
#' are exponentiated, so large log weights do not overflow. Sums are
#' compensated (Kahan) and taken with v-points outer and u-points inner, so
#' the result is the same bit for bit on every platform. A long reduction
#' can be interrupted.
#'
#' @section Where the bilinear kernels fit:
#' They sum over a fixed grid of weighted points: the quadrature of a density
#' on the plane that factors into a part in u, a part in v and
#' `exp(interaction * u * v)`. A bivariate normal of correlation rho is one:
#' on grid points x with log weights `log w(x)` of the standard normal, the
#' log weights `log w(x) - rho^2 * x^2 / (2 * (1 - rho^2))` and the
#' interaction `rho / (1 - rho^2)` give it up to a constant factor. One call
#' serves every observation that shares the grid, such as the cells of a
#' contingency table with common thresholds; [bilinear_cells()] splits the
#' grid into cells whose edges are boundaries between grid points.
#'
#' They do not fit integrals whose limits change from observation to
#' observation, such as a bivariate probit or an ordinal model with
#' observation-specific thresholds: a grid would have to be rebuilt for
#' each observation, and a bivariate normal distribution function (from the
#' mvtnorm or pbivnorm packages, for instance) gives each rectangle
#' probability directly and far faster.
#'
#' @param log_weight_u,log_weight_v Numeric vectors of log weights of the
#'   u-points and the v-points, each of length at least 1. `-Inf` gives a
#'   point zero weight; `NaN` and `Inf` are not allowed.
#' @param u,v Numeric vectors of finite point values, as long as
#'   `log_weight_u` and `log_weight_v`.
#' @param interaction A finite number: the coefficient of the bilinear term.
#' @param moments If `TRUE`, also return the normalised marginal masses and
#'   the cross-weighted sums.
#' @return A list with elements, each a numeric vector (named after `u` or
#'   `log_weight_u`, and `v` or `log_weight_v`, when those have names):
#'   \describe{
#'     \item{`value`}{`log(sum(exp(g)))`, length 1.}
#'     \item{`mu`}{for each u-point l, `sum_m p(l, m)` where
#'       `p = exp(g - value)` is the normalised weight of a pair.}
#'     \item{`mv`}{for each v-point m, `sum_l p(l, m)`.}
#'     \item{`weighted_v`}{for each u-point l, `sum_m v[m] * p(l, m)`.}
#'     \item{`weighted_u`}{for each v-point m, `sum_l u[l] * p(l, m)`.}
#'   }
#'   Without `moments` the last four have length 0; `value` is the same.
#' @section Errors:
#' \describe{
#'   \item{"Bilinear reduction inputs have invalid dimensions or nonfinite values"}{
#'     a side has no points, `u` or `v` differs in length from its log
#'     weights, an element of `u` or `v` or `interaction` is not finite, or a
#'     log weight is `NaN` or `Inf`.}
#'   \item{"Bilinear reduction has a nonfinite log term"}{a log term
#'     overflows to `Inf`, or is `NaN` (an overflowing product next to a
#'     `-Inf` log weight, or `v[m] * interaction` overflowing where `u[l]` is
#'     0).}
#'   \item{"Bilinear reduction has no finite mass"}{every log term is
#'     `-Inf`.}
#'   \item{"Bilinear reduction mass is invalid"}{the total of the shifted
#'     weights is not a finite positive number.}
#' }
#' Errors carry the classes
#' `c("Rcpp::exception", "C++Error", "error", "condition")`. Arguments of the
#' wrong kind (a factor or character data for a vector, more than one number
#' for `interaction`, a `moments` that is not `TRUE` or `FALSE`) fail before
#' the kernel runs, with a message that names the argument.
#' @examples
#' r <- bilinear_reduce(log_weight_u = log(c(0.2, 0.3, 0.5)),
#'                      log_weight_v = log(c(0.5, 0.5)),
#'                      u = c(-1, 0, 1), v = c(-0.5, 0.5),
#'                      interaction = 0.8, moments = TRUE)
#' r$value
#' sum(r$mu)
#' @export
bilinear_reduce <- function(log_weight_u, log_weight_v, u, v, interaction,
                            moments = FALSE) {
  check_numeric(log_weight_u, "log_weight_u")
  check_numeric(log_weight_v, "log_weight_v")
  check_numeric(u, "u")
  check_numeric(v, "v")
  check_number(interaction, "interaction")
  check_flag(moments, "moments")
  result <- .Call(`_Quillfern_bilinear_reduce_cpp`, log_weight_u, log_weight_v, u, v,
                  interaction, moments)
  names_u <- names(u) %||% names(log_weight_u)
  names_v <- names(v) %||% names(log_weight_v)
  if (moments && !is.null(names_u)) {
    names(result$mu) <- names_u
    names(result$weighted_v) <- names_u
  }
  if (moments && !is.null(names_v)) {
    names(result$mv) <- names_v
    names(result$weighted_u) <- names_v
  }
  result
}

#' Bilinear grid reduction per cell, with weight-averaged scores
#'
#' Performs the reduction of [bilinear_reduce()] separately on each cell of a
#' grid of cells and, optionally, carries P scores along. Every u-point has
#' a u-cell label and every v-point a v-cell label; the pair of u-point l and
#' v-point m falls into cell `(cell_u[l], cell_v[m])`. The score of a pair
#' for component k is
#' `(score_u[l, k] + score_v[m, k]) + (score_interaction[k] * u[l]) * v[m]`.
#'
#' Each cell is stabilised by its own largest log term. Points with a log
#' weight of `-Inf` are skipped before their log terms are formed, and pairs
#' whose weight underflows to 0 are left out, so non-finite scores attached
#' to them are ignored. Arithmetic is rounded operation by operation and
#' sums are compensated and taken with v-points outer, so the result is the
#' same bit for bit on every platform. A long reduction can be interrupted.
#'
#' @section Cells and the grid:
#' Each grid point stands for the stretch of the axis around it, and its
#' weight is that stretch's mass. A cell's mass is right (to the accuracy of
#' the quadrature) only when every cell edge, such as a threshold of an
#' ordinal variable, is a boundary between the stretches of two neighbouring
#' points. Build the grid from the edges: put the points at the midpoints of
#' equal steps within each interval between edges, and label each point with
#' the interval it lies in (`cut(points, edges)` or `findInterval()`). A
#' threshold that falls inside a point's stretch moves that whole stretch to
#' one side, an error of the order of its mass (about 1e-3 near the centre
#' of a grid of step 0.01) that no check can see: the kernel knows the
#' labels, not the thresholds. Where the thresholds differ between
#' observations, see "Where the bilinear kernels fit" in [bilinear_reduce()].
#'
#' @inheritParams bilinear_reduce
#' @param log_weight_u,log_weight_v Numeric vectors of log weights, possibly
#'   empty. `-Inf` gives a point zero weight; `NaN` and `Inf` are not allowed.
#' @param score_u,score_v `NULL` (no scores), or numeric matrices with one
#'   row per u-point and per v-point and P columns each (a vector is one
#'   column). Give both or neither.
#' @param score_interaction A numeric vector of length P: the coefficients
#'   of the bilinear part of the scores; `NULL` is zero for every score.
#' @param cell_u,cell_v The cell of each u-point and v-point: a factor, whose
#'   levels are the cells (in the order of the levels, empty ones included),
#'   or whole numbers from 1 to `n_cells_u` and `n_cells_v`.
#' @param n_cells_u,n_cells_v The numbers of u-cells and v-cells, whole
#'   numbers with a product of at most 2147483647. `NULL` (the default) is
#'   the number of levels of a factor, else the largest label (0 when there
#'   are no labels). A count that contradicts a factor's levels is an error.
#' @return A numeric matrix of `n_cells_u * n_cells_v` rows and P + 1
#'   columns. Cell `(i, j)` is row `i + n_cells_u * (j - 1)`, so u-cells run
#'   fastest. Column `value` is the log mass of the cell, `log(sum(exp(g)))`
#'   over its pairs; column k + 1 is the weight-averaged score of component
#'   k, named as the columns of `score_u` (or `score_v`). A cell without any
#'   pair of nonzero weight has the row `c(-Inf, 0, ..., 0)`. When a side's
#'   cells are a factor, rows are named `"<u-cell>:<v-cell>"` by the levels
#'   (and the numbers of a side given as numbers).
#' @section Errors:
#' Checked in this order:
#' \describe{
#'   \item{"Bilinear cell reduction dimensions do not agree"}{the product of
#'     the cell counts exceeds 2147483647, or the lengths and shapes of the
#'     arguments do not agree with the numbers of points and of score
#'     columns.}
#'   \item{"Bilinear cell reduction inputs have nonfinite values"}{an element
#'     of `u` or `v` or `interaction` is not finite, or a log weight is `NaN`
#'     or `Inf`.}
#'   \item{"Bilinear cell labels must be one-based integers within their cell counts"}{
#'     a label is missing, not whole, less than 1 or greater than its cell
#'     count.}
#'   \item{"Bilinear cell reduction has a nonfinite log term"}{the log term
#'     of a pair with finite log weights overflows to `Inf` or is `NaN`.}
#'   \item{"Bilinear cell reduction has a nonfinite positive-weight score"}{
#'     the score of a pair with nonzero weight is `NaN` or infinite.}
#'   \item{"Bilinear cell reduction mass is invalid"}{the total of a cell's
#'     shifted weights is not a finite positive number.}
#'   \item{"Bilinear cell reduction normalized score is invalid"}{a
#'     weight-averaged score is `NaN` or infinite, for example when the
#'     weighted score sum overflows.}
#'   \item{"Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD"}{
#'     the result would have more than 4294967295 elements (class
#'     `"std::logic_error"`).}
#'   \item{"Bilinear cell reduction result exceeds 32-bit matrix limits"}{
#'     `score_u` has 2147483647 columns, so the result would have more
#'     columns than an R matrix can.}
#' }
#' The other errors carry the classes
#' `c("Rcpp::exception", "C++Error", "error", "condition")`. Before the
#' kernel runs, arguments of the wrong kind, a cell count that is not a
#' whole number from 0 to 2147483647 or contradicts a factor's levels, and
#' scores given on one side only fail with a message that names the
#' argument.
#' @examples
#' u <- c(-1, 0, 1, 2)
#' v <- c(-0.5, 0.5, 1)
#' cells <- bilinear_cells(log_weight_u = rep(0, 4), log_weight_v = rep(0, 3),
#'                         u = u, v = v, interaction = 0.5,
#'                         score_u = cbind(u), score_v = cbind(u = 0 * v),
#'                         cell_u = c(1, 1, 2, 2), cell_v = c(1, 2, 2))
#' cells
#' # The cells' log masses combine into the log mass of the whole grid.
#' log(sum(exp(cells[, "value"])))
#' bilinear_reduce(rep(0, 4), rep(0, 3), u, v, 0.5)$value
#'
#' # Cell probabilities of a standard bivariate normal of correlation 0.5
#' # cut at -0.5 and 0.8 on both axes. The points are midpoints of equal
#' # steps between the edges, so each threshold lies between two points, and
#' # each point's weight is the normal mass of its step.
#' edges <- c(-7, -0.5, 0.8, 7)
#' breaks <- unlist(lapply(1:3, function(i) {
#'   seq(edges[i], edges[i + 1], length.out = 201)[-201]
#' }))
#' breaks <- c(breaks, 7)
#' x <- (breaks[-1] + breaks[-length(breaks)]) / 2
#' log_w <- log(diff(pnorm(breaks)))
#' rho <- 0.5
#' shrink <- rho^2 * x^2 / (2 * (1 - rho^2))
#' cell <- cut(x, edges)
#' by_cell <- bilinear_cells(log_w - shrink, log_w - shrink, x, x,
#'                           interaction = rho / (1 - rho^2),
#'                           cell_u = cell, cell_v = cell)
#' total <- bilinear_reduce(log_w - shrink, log_w - shrink, x, x,
#'                          interaction = rho / (1 - rho^2))
#' round(exp(by_cell[, "value"] - total$value), 4)
#' @export
bilinear_cells <- function(log_weight_u, log_weight_v, u, v, interaction, cell_u, cell_v,
                           score_u = NULL, score_v = NULL, score_interaction = NULL,
                           n_cells_u = NULL, n_cells_v = NULL) {
  check_numeric(log_weight_u, "log_weight_u")
  check_numeric(log_weight_v, "log_weight_v")
  check_numeric(u, "u")
  check_numeric(v, "v")
  check_number(interaction, "interaction")
  if (is.null(score_u) != is.null(score_v)) {
    argument_error(if (is.null(score_u)) "score_u" else "score_v",
                   "is missing: give \"score_u\" and \"score_v\" together, or neither")
  }
  if (is.null(score_u)) {
    if (!is.null(score_interaction)) {
      argument_error("score_interaction", "needs \"score_u\" and \"score_v\"")
    }
    score_u <- no_columns(length(u))
    score_v <- no_columns(length(v))
    score_interaction <- numeric(0)
  } else {
    score_u <- as_numeric_matrix(score_u, "score_u")
    score_v <- as_numeric_matrix(score_v, "score_v")
    score_interaction <- if (is.null(score_interaction)) numeric(ncol(score_u)) else {
      check_numeric(score_interaction, "score_interaction")
    }
  }
  side_u <- cell_side(cell_u, n_cells_u, "cell_u", "n_cells_u")
  side_v <- cell_side(cell_v, n_cells_v, "cell_v", "n_cells_v")
  result <- .Call(`_Quillfern_bilinear_cells_cpp`, log_weight_u, log_weight_v, u, v,
                  interaction, score_u, score_v, score_interaction, side_u$labels,
                  side_v$labels, side_u$count, side_v$count)
  cell_names <- if (!is.null(side_u$names) || !is.null(side_v$names)) {
    names_u <- side_u$names %||% as.character(seq_len(side_u$count))
    names_v <- side_v$names %||% as.character(seq_len(side_v$count))
    paste(rep(names_u, times = length(names_v)), rep(names_v, each = length(names_u)),
          sep = ":")
  }
  dimnames(result) <- result_dimnames(
    cell_names, result_columns(colnames(score_u) %||% colnames(score_v), ncol(score_u),
                               nrow(result), first = "value"))
  result
}

# The labels and cell count of one side, as the kernel takes them: a
# factor's codes and number of levels, or numeric labels with the given
# count or, by default, the largest label. `names` are a factor's levels.
cell_side <- function(labels, n_cells, arg, count_arg) {
  if (!is.null(n_cells)) check_count(n_cells, count_arg)
  if (is.factor(labels)) {
    if (!is.null(n_cells) && n_cells != nlevels(labels)) {
      argument_error(count_arg, "is %s but \"%s\" is a factor of %d levels, which are its cells",
                     describe_value(n_cells), arg, nlevels(labels))
    }
    return(list(labels = as.integer(labels), count = nlevels(labels), names = levels(labels)))
  }
  check_numeric(labels, arg, "a factor or whole numbers from 1 to the number of cells")
  list(labels = labels, count = if (is.null(n_cells)) cell_count(labels) else n_cells,
       names = NULL)
}

# Default cell count: the largest label, and 0 when there are no labels.
# Non-finite and fractional labels are left to the kernel's label check,
# which names the fault, instead of turning into an invalid count.
cell_count <- function(labels) {
  max(0, floor(labels[is.finite(labels)]))
}

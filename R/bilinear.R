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
#' @param log_weight_u,log_weight_v Numeric vectors of log weights of the
#'   u-points and the v-points, each of length at least 1. `-Inf` gives a
#'   point zero weight; `NaN` and `Inf` are not allowed.
#' @param u,v Numeric vectors of finite point values, as long as
#'   `log_weight_u` and `log_weight_v`.
#' @param interaction A finite number: the coefficient of the bilinear term.
#' @param moments If `TRUE`, also return the normalised marginal masses and
#'   the cross-weighted sums.
#' @return A list with elements, each a plain numeric vector:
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
#' wrong type fail with "Not compatible with requested type: ..." or
#' "Expecting a single value: ..." as for [group_sum()].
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
  .Call(`_Quillfern_bilinear_reduce_cpp`, log_weight_u, log_weight_v, u, v,
        interaction, moments)
}

#' Bilinear grid reduction per cell, with weight-averaged scores
#'
#' Performs the reduction of [bilinear_reduce()] separately on each cell of a
#' grid of cells and carries P scores along. Every u-point has a u-cell
#' label and every v-point a v-cell label; the pair of u-point l and v-point
#' m falls into cell `(cell_u[l], cell_v[m])`. The score of a pair for
#' component k is
#' `(score_u[l, k] + score_v[m, k]) + (score_interaction[k] * u[l]) * v[m]`.
#'
#' Each cell is stabilised by its own largest log term. Points with a log
#' weight of `-Inf` are skipped before their log terms are formed, and pairs
#' whose weight underflows to 0 are left out, so non-finite scores attached
#' to them are ignored. Arithmetic is rounded operation by operation and
#' sums are compensated and taken with v-points outer, so the result is the
#' same bit for bit on every platform. A long reduction can be interrupted.
#'
#' @inheritParams bilinear_reduce
#' @param log_weight_u,log_weight_v Numeric vectors of log weights, possibly
#'   empty. `-Inf` gives a point zero weight; `NaN` and `Inf` are not allowed.
#' @param score_u A numeric matrix with one row per u-point and P columns
#'   (P may be 0).
#' @param score_v A numeric matrix with one row per v-point and P columns.
#' @param score_interaction A numeric vector of length P.
#' @param cell_u,cell_v The cell label of each u-point and v-point: whole
#'   numbers from 1 to `n_cells_u` and `n_cells_v`.
#' @param n_cells_u,n_cells_v The numbers of u-cells and v-cells, whole
#'   numbers with a product of at most 2147483647. They default to the
#'   largest label, and to 0 when there are no labels.
#' @return A numeric matrix of `n_cells_u * n_cells_v` rows and P + 1
#'   columns. Cell `(i, j)` is row `i + n_cells_u * (j - 1)`, so u-cells run
#'   fastest. Column 1 is the log mass of the cell, `log(sum(exp(g)))` over
#'   its pairs; column k + 1 is the weight-averaged score of component k. A
#'   cell without any pair of nonzero weight has the row `c(-Inf, 0, ..., 0)`.
#' @section Errors:
#' Checked in this order:
#' \describe{
#'   \item{"Bilinear cell reduction dimensions do not agree"}{a cell count is
#'     not a whole number from 0 to 2147483647, their product exceeds
#'     2147483647, or the lengths and shapes of the arguments do not agree
#'     with the numbers of points and of score columns.}
#'   \item{"Bilinear cell reduction inputs have nonfinite values"}{an element
#'     of `u` or `v` or `interaction` is not finite, or a log weight is `NaN`
#'     or `Inf`.}
#'   \item{"Bilinear cell labels must be one-based integers within their cell counts"}{
#'     a label is not finite, not whole, less than 1 or greater than its cell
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
#' `c("Rcpp::exception", "C++Error", "error", "condition")`. Arguments of the
#' wrong type or shape fail with the conversion messages of [group_sum()].
#' @examples
#' u <- c(-1, 0, 1, 2)
#' v <- c(-0.5, 0.5, 1)
#' cells <- bilinear_cells(log_weight_u = rep(0, 4), log_weight_v = rep(0, 3),
#'                         u = u, v = v, interaction = 0.5,
#'                         score_u = cbind(u), score_v = cbind(v),
#'                         score_interaction = 1,
#'                         cell_u = c(1, 1, 2, 2), cell_v = c(1, 2, 2))
#' cells
#' # The cells' log masses combine into the log mass of the whole grid.
#' log(sum(exp(cells[, 1])))
#' bilinear_reduce(rep(0, 4), rep(0, 3), u, v, 0.5)$value
#' @export
bilinear_cells <- function(log_weight_u, log_weight_v, u, v, interaction,
                           score_u, score_v, score_interaction, cell_u, cell_v,
                           n_cells_u = cell_count(cell_u),
                           n_cells_v = cell_count(cell_v)) {
  .Call(`_Quillfern_bilinear_cells_cpp`, log_weight_u, log_weight_v, u, v,
        interaction, score_u, score_v, score_interaction, cell_u, cell_v,
        n_cells_u, n_cells_v)
}

# Default cell count: the largest label, and 0 when there are no labels.
# Non-finite and fractional labels are left to the kernel's label check,
# which names the fault, instead of turning into an invalid count.
cell_count <- function(labels) {
  max(0, floor(labels[is.finite(labels)]))
}

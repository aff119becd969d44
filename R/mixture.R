#' Log-sum values and normalised weights of a mixture
#'
#' For R mixture rows of K components each, turns the log terms of every
#' row-and-component pair into the log of each row's sum of exponentiated
#' terms (computed stably by shifting with the row's largest term) and the K
#' normalised component weights of each row.
#'
#' In a row with largest term m the weights are `exp(x - m) / s`, where `s` is
#' the sum of the `exp(x - m)` taken as two running sums (over the odd and
#' over the even components) added at the end, and the value is
#' `log(s) + m`; the result is the same bit for bit on every platform. A row
#' holding `NaN`, `NA` or `Inf` is undefined: its value and all its weights
#' are `NaN`. A row whose terms are all `-Inf` is empty: its value is `-Inf`
#' and its weights are 0. A `-Inf` term in any other row gets weight exactly
#' 0.
#'
#' @param log_terms The log terms of R mixture rows and K components: an
#'   R x K numeric matrix (or a data frame of K numeric columns), or a vector
#'   of its R * K elements in component-major order, where element
#'   `(k - 1) * R + r` is the log term of mixture row r in component k (the
#'   first R elements belong to component 1; `as.vector(L)` of a matrix `L`,
#'   not `as.vector(t(L))`).
#' @param mixture_rows The number of mixture rows R, a whole number between 0
#'   and 2147483647. For a matrix of log terms it is `nrow(log_terms)` and
#'   can be left out (a different number is an error); for a vector it must
#'   be given.
#' @return A list with elements `value`, a numeric vector of the R log-sum
#'   values, and `weights`, the R x K matrix of weights. Row and column names
#'   of a matrix of log terms carry over to the values and the weights. With
#'   R = 0 the weights are a 0 x 0 matrix.
#' @section Errors:
#' Checked in this order:
#' \describe{
#'   \item{"Mixture rows must be a nonnegative integer within matrix limits"}{
#'     `mixture_rows` is not finite, negative, fractional or above
#'     2147483647.}
#'   \item{"Log terms and mixture rows must agree"}{`length(log_terms)` is
#'     not a multiple of `mixture_rows` (or not 0 when `mixture_rows` is 0).}
#'   \item{"Log-sum weights result exceeds 32-bit matrix limits"}{there
#'     would be more than 2147483647 components, more columns than an R
#'     matrix can have (refused before any weight is computed).}
#'   \item{"Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD"}{
#'     `log_terms` has more than 4294967295 elements (refused before it is
#'     read, class `"std::logic_error"`).}
#' }
#' The first three carry the classes
#' `c("Rcpp::exception", "C++Error", "error", "condition")`. Mistakes the
#' wrapper sees before the kernel runs fail with a message that
#' names the argument: log terms that are not numbers, a `mixture_rows` that
#' is not a whole number from 0 to 2147483647, that is missing for a vector
#' of log terms or that contradicts the rows of a matrix.
#' @examples
#' # Two mixture rows, two components: rows (0, 0) and (0, log 3).
#' log_terms <- rbind(unit1 = c(0, 0), unit2 = c(0, log(3)))
#' logsum_weights(log_terms)
#' # The same terms as a vector in component-major order.
#' logsum_weights(c(0, 0, 0, log(3)), mixture_rows = 2)
#' @export
logsum_weights <- function(log_terms, mixture_rows = NULL) {
  log_terms <- as_log_terms(log_terms)
  mixture_rows <- mixture_row_count(log_terms, mixture_rows)
  result <- .Call(`_Quillfern_logsum_weights_cpp`, log_terms, mixture_rows)
  if (is.matrix(log_terms) && !is.null(dimnames(log_terms)) &&
      identical(dim(result$weights), dim(log_terms))) {
    names(result$value) <- rownames(log_terms)
    dimnames(result$weights) <- dimnames(log_terms)
  }
  result
}

#' Log-sum values with weight-averaged scores
#'
#' Computes the log-sum values and weights of a mixture as
#' [logsum_weights()] does and, beside each value, the weight average of the
#' rows of scores (derivatives of the log terms) that belong to its mixture
#' row: the gradient of the row's log-sum value when the scores are the
#' gradients of the log terms.
#'
#' Score p of mixture row r is the sum over the components k of
#' `weight[r, k] * scores[(k - 1) * R + r, p]`, taken in component order
#' starting with the first product, so the result is the same bit for bit on
#' every platform. A component whose weight is exactly 0 is left out, so
#' `NaN` or infinite scores attached to it do not reach the result; an
#' undefined row (see [logsum_weights()]) is `NaN` throughout.
#'
#' @inheritParams logsum_weights
#' @param scores A numeric matrix with R * K rows in the order of
#'   `as.vector(log_terms)` and one column per score; a vector is a single
#'   score.
#' @return A numeric matrix with R rows and `1 + ncol(scores)` columns: the
#'   log-sum values in column `value`, then the averaged scores, named as the
#'   columns of `scores`. Rows are named as the rows of a matrix of log
#'   terms.
#' @section Errors:
#' Checked in this order:
#' \describe{
#'   \item{"Mixture rows must be a nonnegative integer within matrix limits"}{
#'     as for [logsum_weights()].}
#'   \item{"Log terms and mixture rows must agree"}{as for
#'     [logsum_weights()].}
#'   \item{"Log terms and score rows must agree"}{`nrow(scores)` is not
#'     `length(log_terms)` (also when `scores` has no columns).}
#'   \item{"Log-sum score result exceeds 32-bit matrix limits"}{`scores`
#'     has 2147483647 columns, so the result would have more columns than
#'     an R matrix can.}
#' }
#' Arguments of the wrong kind fail before these, as for [logsum_weights()].
#' @examples
#' # Two units, two classes; the score of each log term in one parameter.
#' log_terms <- cbind(class1 = c(0, 0), class2 = c(0, log(3)))
#' logsum_score(log_terms, scores = cbind(theta = c(1, 2, 3, 4)))
#' @export
logsum_score <- function(log_terms, scores, mixture_rows = NULL) {
  log_terms <- as_log_terms(log_terms)
  scores <- as_numeric_matrix(scores, "scores")
  mixture_rows <- mixture_row_count(log_terms, mixture_rows)
  result <- .Call(`_Quillfern_logsum_score_cpp`, log_terms, scores, mixture_rows)
  dimnames(result) <- result_dimnames(mixture_row_names(log_terms),
                                      result_columns(colnames(scores), ncol(scores),
                                                     nrow(result), first = "value"))
  result
}

#' Row-wise contraction against column blocks
#'
#' Reads `right` as `blocks` column blocks of the width of `left` and, for
#' every row, takes the inner product of the row of `left` with the same row
#' of each block.
#'
#' Entry (r, i) is `sum(left[r, j] * right[r, (i - 1) * w + j])` over j =
#' 1, ..., w (w = `ncol(left)`), taken in that order starting with the first
#' product, so the result is the same bit for bit on every platform. `NaN`
#' and infinite values propagate by IEEE arithmetic.
#'
#' @param left A numeric matrix, n x w (a vector is one column).
#' @param right A numeric matrix, n x (`blocks` * w).
#' @param blocks The number of blocks, a whole number of at least 0; by
#'   default `ncol(right) / ncol(left)`, which must then be whole. It must be
#'   given when `left` has no columns.
#' @return A numeric matrix, n x `blocks`, with the row names of `left`; all
#'   zero when w is 0.
#' @section Errors:
#' \describe{
#'   \item{"Contraction dimensions do not agree"}{`blocks` is negative or
#'     `NA`, the row counts of `left` and `right` differ, or `ncol(right)`
#'     is not exactly `blocks * ncol(left)`.}
#'   \item{"Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD"}{
#'     the result would have more than 4294967295 entries (possible only
#'     when w is 0); class `"std::logic_error"`.}
#' }
#' Arguments of the wrong kind, a `blocks` that is not a whole number from 0
#' to 2147483647 and a `blocks` that contradicts the column counts fail
#' before the kernel runs, with a message that names the argument.
#' @examples
#' row_contract(matrix(c(1, 2), 1), matrix(c(3, 4, 5, 6), 1))
#' @export
row_contract <- function(left, right, blocks = NULL) {
  left <- as_numeric_matrix(left, "left")
  right <- as_numeric_matrix(right, "right")
  width <- ncol(left)
  if (is.null(blocks)) {
    if (width == 0) argument_error("blocks", "is needed when \"left\" has no columns")
    blocks <- ncol(right) / width
    if (blocks != trunc(blocks)) {
      argument_error("right", "has %d columns, which is not a whole number of blocks of the %d columns of \"left\"",
                     ncol(right), width)
    }
  } else {
    check_count(blocks, "blocks")
    if (as.numeric(blocks) * width != ncol(right)) {
      argument_error("blocks", "is %s but \"right\" has %d columns, not %s blocks of the %d columns of \"left\"",
                     describe_value(blocks), ncol(right), describe_value(blocks), width)
    }
  }
  result <- .Call(`_Quillfern_row_contract_cpp`, left, right, as.integer(blocks))
  dimnames(result) <- result_dimnames(rownames(left), NULL)
  result
}

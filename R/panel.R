#' Per-panel column sums
#'
#' Sums the rows of a matrix within each panel. Panels are consecutive blocks
#' of rows described by their boundaries (see [panel_index()] for data whose
#' panels are not yet contiguous).
#'
#' Each column of a panel is summed as two running sums, one over the rows at
#' even and one over the rows at odd offsets from the panel's first row,
#' added at the end; the result is the same bit for bit on every platform.
#' `NaN` and infinite values propagate into the sum of their own panel and
#' column only.
#'
#' @param values A numeric matrix, one row per data row; a numeric vector is
#'   taken as a one-column matrix and a data frame of numeric columns as the
#'   matrix of its columns. Integer and logical values count as numbers.
#' @param panel_bounds A numeric vector of G + 1 whole-number row offsets:
#'   first 0, last `nrow(values)`, never decreasing. Panel g (1-based) holds
#'   rows `panel_bounds[g] + 1` to `panel_bounds[g + 1]`; equal neighbours
#'   form an empty panel. `panel_index(id)$bounds` gives them for panel ids.
#' @return A numeric matrix with G rows and `ncol(values)` columns, named as
#'   the columns of `values`; rows of empty panels are zero.
#' @section Errors:
#' \describe{
#'   \item{"Panel boundaries must be ordered integers spanning all rows"}{
#'     `panel_bounds` is empty, holds a non-finite or fractional value, does
#'     not start at 0 or end at `nrow(values)`, or decreases.}
#'   \item{"Group sum result exceeds 32-bit matrix limits"}{`panel_bounds`
#'     has more than 2147483648 elements, so the result would have more rows
#'     than an R matrix can (refused before the bounds are read).}
#'   \item{"Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD"}{
#'     an argument has more than 4294967295 elements (refused before it is
#'     read or coerced), or so would the result; class `"std::logic_error"`.}
#' }
#' The first two carry the classes
#' `c("Rcpp::exception", "C++Error", "error", "condition")`. Arguments of the
#' wrong kind (a factor, character data, a data frame with non-numeric
#' columns, a list) fail before the kernel runs, with a message that names
#' the argument.
#' @examples
#' x <- cbind(a = 1:5, b = 6:10)
#' group_sum(x, c(0, 2, 5))
#' group_sum(c(1.5, 2.5, 4), panel_bounds = c(0, 1, 3))
#' @export
group_sum <- function(values, panel_bounds) {
  values <- as_numeric_matrix(values, "values")
  check_panel_bounds(panel_bounds)
  result <- .Call(`_Quillfern_group_sum_cpp`, values, panel_bounds)
  dimnames(result) <- result_dimnames(NULL, colnames(values))
  result
}

#' Per-panel weighted sums of a design matrix
#'
#' For each panel and each weight column, forms the weighted sum of the
#' panel's design rows and, beside it, the total of the weights. The weight
#' columns are mixture components: with `mixture_weights` they are first
#' combined, row by row, with the panel's own mixture weights.
#'
#' With a single weight column and no mixture weights the sums are dot
#' products over the panel's rows, computed in a fixed order (two running
#' sums up to 32 rows, the BLAS `ddot` beyond). Otherwise they are matrix
#' products handed to the BLAS. A component whose mixture weight in a panel is
#' exactly zero is left out of that panel, so non-finite weights attached to
#' it do not reach the result; a `NaN` mixture weight is not zero.
#'
#' @param design A numeric matrix, N x P (a vector is one column, a data
#'   frame of numeric columns the matrix of its columns).
#' @param weights A numeric matrix, N x K: column k is the weight of each
#'   data row for component k. A vector is a single component.
#' @param panel_bounds Panel boundaries over the N rows, as in [group_sum()].
#' @param mixture_weights `NULL`, or a G x K numeric matrix whose entry
#'   (g, k) is the weight of component k in panel g.
#' @return A numeric matrix with P + 1 columns: the weighted design sums,
#'   named as the columns of `design`, then the weight total, named
#'   `weight_sum`. Without `mixture_weights` it has G * K rows in
#'   component-major order (row `(k - 1) * G + g` belongs to component k and
#'   panel g); with them, G rows, named as the rows of `mixture_weights`.
#'   Rows of empty panels are zero.
#' @section Errors:
#' Checked in this order:
#' \describe{
#'   \item{"Panel boundaries must be ordered integers spanning all rows"}{
#'     `panel_bounds` is not valid for `nrow(design)` rows.}
#'   \item{"Design and weights must have matching rows"}{
#'     `nrow(weights) != nrow(design)`.}
#'   \item{"Mixture weight dimensions do not agree"}{`mixture_weights` is
#'     not G x K.}
#'   \item{"Group-weighted design result exceeds 32-bit matrix limits"}{
#'     the result would have more than 2147483647 rows or columns (the
#'     largest "dim" R holds) or more than 4294967295 elements.}
#' }
#' Arguments of the wrong kind fail first, as for [group_sum()].
#' @examples
#' design <- cbind(const = 1, x = c(0.5, 1.5, 2.5, 3.5, 4.5))
#' weights <- cbind(c(1, 1, 2, 2, 2), c(0, 1, 0, 1, 0))
#' bounds <- c(0, 2, 5)
#' group_weighted_design(design, weights, bounds)
#' group_weighted_design(design, weights, bounds,
#'                       mixture_weights = rbind(c(0.5, 0.5), c(0.2, 0.8)))
#' @export
group_weighted_design <- function(design, weights, panel_bounds,
                                  mixture_weights = NULL) {
  design <- as_numeric_matrix(design, "design")
  weights <- as_numeric_matrix(weights, "weights")
  check_panel_bounds(panel_bounds)
  use_mixture <- !is.null(mixture_weights)
  mixture_weights <- if (use_mixture) {
    as_numeric_matrix(mixture_weights, "mixture_weights")
  } else no_mixture_weights
  result <- .Call(`_Quillfern_group_weighted_design_cpp`, design, weights, panel_bounds,
                  mixture_weights, use_mixture)
  dimnames(result) <- result_dimnames(if (use_mixture) rownames(mixture_weights),
                                      result_columns(colnames(design), ncol(design),
                                                     nrow(result), last = "weight_sum"))
  result
}

#' Panel boundaries from a panel-id vector
#'
#' Turns a vector of panel ids, one per data row, into the boundary vector
#' that [group_sum()] and [group_weighted_design()] take. The rows of each
#' panel must be contiguous.
#'
#' @param id An atomic vector or factor of panel ids without missing values.
#' @return A numeric vector of G + 1 row offsets: 0, the cumulative panel
#'   sizes, `length(id)`.
#' @examples
#' panel_bounds_from_id(c("a", "a", "b", "c", "c", "c"))
#' @export
panel_bounds_from_id <- function(id) {
  check_panel_ids(id)
  if (is.factor(id)) id <- as.integer(id)
  runs <- rle(as.vector(id))
  again <- anyDuplicated(runs$values)
  if (again) {
    argument_error("id", "must hold each panel's rows together, but id %s appears again after another id; panel_index(id) gives the order that sorts them",
                   format(runs$values[again]))
  }
  c(0, cumsum(as.numeric(runs$lengths)))
}

#' Sort rows into contiguous panels
#'
#' For panel ids in any order, finds the row order that makes every panel a
#' consecutive block, and the panel boundaries of the reordered rows. Panels
#' keep the order in which their ids first appear, and rows keep their order
#' within a panel, so ids that are already contiguous give the identity
#' order.
#'
#' @param id An atomic vector or factor of panel ids, one per data row,
#'   without missing values.
#' @return A list with elements
#'   \describe{
#'     \item{`order`}{integer row indices: `x[order, ]` has contiguous
#'       panels. Results computed on the reordered rows go back to the
#'       original order with `result[order] <- sorted_result`.}
#'     \item{`bounds`}{the G + 1 panel boundaries of the reordered rows, as
#'       [group_sum()] takes them.}
#'     \item{`id`}{the G panel ids in panel order (of the type of `id`).}
#'     \item{`size`}{the G panel sizes, an integer vector.}
#'   }
#' @examples
#' id <- c("b", "a", "b", "c", "a")
#' index <- panel_index(id)
#' index$order                  # 1 3 2 5 4
#' id[index$order]              # b b a a c
#' group_sum(cbind(1:5)[index$order, , drop = FALSE], index$bounds)
#' @export
panel_index <- function(id) {
  check_panel_ids(id)
  first <- unique(id)
  panel <- match(id, first)
  size <- tabulate(panel, length(first))
  list(order = order(panel, method = "radix"),
       bounds = c(0, cumsum(as.numeric(size))),
       id = first, size = size)
}

check_panel_ids <- function(id) {
  if (!is.atomic(id) || !is.null(dim(id))) {
    argument_error("id", "must be a vector or factor of panel ids, not %s", describe_value(id))
  }
  if (anyNA(id)) argument_error("id", "must not contain missing values")
}

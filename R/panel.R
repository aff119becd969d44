#' Per-panel column sums
#'
#' Sums the rows of a matrix within each panel. Panels are consecutive blocks
#' of rows described by their boundaries (see [panel_bounds_from_id()]).
#'
#' Each column of a panel is summed as two running sums, one over the rows at
#' even and one over the rows at odd offsets from the panel's first row,
#' added at the end; the result is the same bit for bit on every platform.
#' `NaN` and infinite values propagate into the sum of their own panel and
#' column only.
#'
#' @param values A numeric matrix, one row per data row. Integer and logical
#'   matrices are converted to double.
#' @param panel_bounds A numeric vector of G + 1 whole-number row offsets:
#'   first 0, last `nrow(values)`, never decreasing. Panel g (1-based) holds
#'   rows `panel_bounds[g] + 1` to `panel_bounds[g + 1]`; equal neighbours
#'   form an empty panel.
#' @return A numeric matrix with G rows and `ncol(values)` columns; rows of
#'   empty panels are zero.
#' @section Errors:
#' \describe{
#'   \item{"Panel boundaries must be ordered integers spanning all rows"}{
#'     `panel_bounds` is empty, holds a non-finite or fractional value, does
#'     not start at 0 or end at `nrow(values)`, or decreases.}
#'   \item{"Group sum result exceeds 32-bit matrix limits"}{`panel_bounds`
#'     has more than 2147483648 elements, so the result would have more rows
#'     than an R matrix can (refused before the bounds are read).}
#'   \item{"Not a matrix."}{`values` has no two-element "dim" attribute.}
#'   \item{"Not compatible with requested type: \[type=...; target=double\]."}{
#'     an argument is not numeric, integer, logical, complex or raw.}
#'   \item{"Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD"}{
#'     an argument has more than 4294967295 elements (refused before it is
#'     read or coerced), or so would the result.}
#' }
#' Errors carry the classes `c(<type>, "C++Error", "error", "condition")`,
#' where `<type>` is `"Rcpp::exception"` for the first two messages above
#' and `"std::logic_error"` for the last.
#' @examples
#' x <- matrix(as.numeric(1:10), nrow = 5)
#' group_sum(x, c(0, 2, 5))
#' @export
group_sum <- function(values, panel_bounds) {
  .Call(`_Quillfern_group_sum_cpp`, values, panel_bounds)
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
#' @param design A numeric matrix, N x P.
#' @param weights A numeric matrix, N x K: column k is the weight of each
#'   data row for component k.
#' @param panel_bounds Panel boundaries over the N rows, as in [group_sum()].
#' @param mixture_weights `NULL`, or a G x K numeric matrix whose entry
#'   (g, k) is the weight of component k in panel g.
#' @return A numeric matrix with P + 1 columns: the weighted design sums,
#'   then the weight total. Without `mixture_weights` it has G * K rows in
#'   component-major order (row `(k - 1) * G + g` belongs to component k and
#'   panel g); with them, G rows. Rows of empty panels are zero.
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
#' Conversion errors ("Not a matrix.", "Not compatible with requested
#' type: ...") are raised as for [group_sum()].
#' @examples
#' design <- cbind(1, c(0.5, 1.5, 2.5, 3.5, 4.5))
#' weights <- cbind(c(1, 1, 2, 2, 2), c(0, 1, 0, 1, 0))
#' bounds <- c(0, 2, 5)
#' group_weighted_design(design, weights, bounds)
#' group_weighted_design(design, weights, bounds,
#'                       mixture_weights = rbind(c(0.5, 0.5), c(0.2, 0.8)))
#' @export
group_weighted_design <- function(design, weights, panel_bounds,
                                  mixture_weights = NULL) {
  use_mixture <- !is.null(mixture_weights)
  if (!use_mixture) mixture_weights <- no_mixture_weights
  .Call(`_Quillfern_group_weighted_design_cpp`, design, weights, panel_bounds,
        mixture_weights, use_mixture)
}

# The kernel's placeholder for absent mixture weights (it is not read), made
# once rather than on every call.
no_mixture_weights <- matrix(0, 0, 0)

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
  if (is.factor(id)) id <- as.integer(id)
  if (!is.atomic(id)) stop("Panel ids must be an atomic vector")
  if (anyNA(id)) stop("Panel ids must not be missing")
  runs <- rle(as.vector(id))
  again <- anyDuplicated(runs$values)
  if (again) {
    stop(sprintf("Panel ids must be contiguous: id %s appears again after another id",
                 format(runs$values[again])))
  }
  c(0, cumsum(as.numeric(runs$lengths)))
}

#' Log-sum, averaged derivatives and central moments of a mixture
#'
#' For a mixture of R rows and K components, takes the log term of every
#' row-and-component pair with its gradient in P parameters and, optionally,
#' its second and third derivatives in the first q (latent) parameters. For
#' each mixture row it returns the log-sum of the row's terms, the weight
#' averages of the derivatives and the weighted central moments from which
#' the derivatives of the log-sum follow: the log-sum's Hessian rows for the
#' latent parameters are `mean_hessian + cov_gradient`, and its third
#' derivative (i, j, p) is `mean_third + cov_latent_hessian_score +
#' central_third` plus `cov_mixed_hessian_score` at (i, j, p) and at (j, i, p).
#'
#' The log-sums, weights and averages are those of [logsum_weights()] and
#' [logsum_score()], bit for bit. The central moments are sums over the
#' components of nonzero weight whose order of summation is not part of the
#' result's definition, so their last bits may change between versions of
#' the package. A component of weight exactly 0 takes part in no sum,
#' so its derivative rows may hold anything; a mixture row with a `NaN` or
#' `Inf` log term is `NaN` in every element, and one whose log terms are all
#' `-Inf` has value `-Inf` and zeros elsewhere.
#'
#' Column layouts: a second-order block stores entry (i, p) (latent i,
#' any parameter p, 1-based) in column `i + (p - 1) * q`; a third-order block
#' stores entry (i, j, p) in column `i + (j - 1) * q + (p - 1) * q^2`.
#'
#' @inheritParams logsum_weights
#' @param gradients A numeric matrix with R * K rows in the order of
#'   `log_terms` and P columns: the gradients of the log terms.
#' @param hessians `NULL`, or a numeric matrix with R * K rows and q * P
#'   columns in the second-order layout. `NULL` (or no columns) switches off
#'   all second- and third-order terms.
#' @param third_derivatives `NULL`, or a numeric matrix with R * K rows and
#'   q^2 * P columns in the third-order layout. `NULL` (or no columns)
#'   switches off the third-order terms.
#' @param latent_count The number q of latent parameters, 0 <= q <= P.
#' @return A list of eight elements: `value`, the R log-sums; the R-row
#'   matrices `mean_gradient` (P columns), `mean_hessian` and `cov_gradient`
#'   (the columns of `hessians`), and `mean_third`,
#'   `cov_latent_hessian_score` (covariance of Hessian entry (i, j) with
#'   gradient entry p), `cov_mixed_hessian_score` (covariance of gradient
#'   entry j with Hessian entry (i, p)) and `central_third` (third central
#'   moment of gradient entries i, j and p), with the columns of
#'   `third_derivatives`.
#' @section Errors:
#' Checked in this order:
#' \describe{
#'   \item{"Mixture derivative dimensions do not agree"}{`latent_count` is
#'     negative, `NA` or larger than `ncol(gradients)`; `hessians` has
#'     columns but not q * P of them; `hessians` and `third_derivatives` have
#'     columns but `third_derivatives` not q^2 * P of them; or
#'     `third_derivatives` has columns while `hessians` has none.}
#'   \item{"Mixture rows must be a nonnegative integer within matrix limits"}{
#'     as for [logsum_weights()].}
#'   \item{"Log terms and mixture rows must agree"}{as for
#'     [logsum_weights()].}
#'   \item{"Log terms and score rows must agree"}{`gradients`, then
#'     `hessians`, then `third_derivatives` does not have
#'     `length(log_terms)` rows.}
#' }
#' Conversion errors ("Not a matrix.", "Not compatible with requested
#' type: ...", "Expecting a single value: ...") come before these, as for
#' [logsum_weights()].
#' @examples
#' # One mixture row, two equally weighted components, one parameter.
#' mixture_moments(c(0, 0), gradients = matrix(c(1, 3)),
#'                 hessians = matrix(c(10, 20)),
#'                 third_derivatives = matrix(c(7, 9)),
#'                 mixture_rows = 1, latent_count = 1L)
#' @export
mixture_moments <- function(log_terms, gradients, hessians = NULL,
                            third_derivatives = NULL, mixture_rows,
                            latent_count = 0L) {
  # A missing block is a matrix of R * K rows and no columns; built with
  # primitives only, so that small calls stay cheap.
  if (is.null(hessians) || is.null(third_derivatives)) {
    no_columns <- numeric(0)
    dim(no_columns) <- c(length(log_terms), 0L)
    if (is.null(hessians)) hessians <- no_columns
    if (is.null(third_derivatives)) third_derivatives <- no_columns
  }
  .Call(`_Quillfern_mixture_moments_cpp`, log_terms, gradients, hessians,
        third_derivatives, mixture_rows, latent_count)
}

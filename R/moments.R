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
  if (is.null(hessians)) hessians <- no_columns(length(log_terms))
  if (is.null(third_derivatives)) third_derivatives <- no_columns(length(log_terms))
  .Call(`_Quillfern_mixture_moments_cpp`, log_terms, gradients, hessians,
        third_derivatives, mixture_rows, latent_count)
}

#' Summed log-sum, gradient and Hessian of a mixture over all its rows
#'
#' For a model whose log-likelihood is the sum over R mixture rows (units)
#' of the log-sum of K log terms, adds up each row's log-sum, its gradient
#' and its Hessian in all P parameters. A row's Hessian is the weight average
#' of its terms' Hessians plus the weighted covariance of their gradients
#' ([mixture_moments()] with `latent_count` = P). The rows are taken in
#' chunks of `chunk_rows`, so the memory of the per-row moments (2 P^2
#' numbers per row) stays bounded; the chunk sums are added in row order.
#'
#' @param log_terms The R x K log terms: a matrix, or a vector of R * K terms
#'   in component-major order (all rows of component 1 first).
#' @param gradients A numeric matrix with R * K rows in the order of
#'   `as.vector(log_terms)` and P columns: the gradients of the log terms.
#' @param hessians A numeric matrix with R * K rows and P^2 columns: the
#'   Hessian of each log term, entry (i, p) in column `i + (p - 1) * P`.
#' @param mixture_rows The number of mixture rows R; defaults to
#'   `nrow(log_terms)` for a matrix.
#' @param chunk_rows The number of mixture rows per kernel call; by default
#'   as many as fit into 256 MiB of moments (option `Quillfern.chunk_bytes`).
#' @return A list with `value`, the sum of the R log-sums; `gradient`, the P
#'   summed gradients; and `hessian`, the P x P summed Hessian. Names come
#'   from `colnames(gradients)`.
#' @examples
#' # Two units, two classes, one parameter theta with log terms
#' # log(0.5) - (y - theta)^2 / 2 for class means shifted by +-1.
#' y <- c(0.3, 1.4)
#' theta <- 0.2
#' shift <- rep(c(-1, 1), each = 2)
#' resid <- rep(y, 2) - theta - shift
#' log_terms <- matrix(log(0.5) - resid^2 / 2, 2)
#' h <- mixture_hessian(log_terms, gradients = cbind(theta = resid),
#'                      hessians = cbind(rep(-1, 4)))
#' h$hessian
#' # The observed information is -h$hessian; its inverse the covariance.
#' solve(-h$hessian)
#' @export
mixture_hessian <- function(log_terms, gradients, hessians,
                            mixture_rows = NROW(log_terms), chunk_rows = NULL) {
  n_par <- ncol(gradients)
  n_terms <- length(log_terms)
  n_components <- if (mixture_rows > 0) n_terms %/% mixture_rows else 0
  if (is.null(chunk_rows)) {
    chunk_rows <- chunk_size(8 * (2 * n_par^2 + n_par) * max(1, n_components))
  }
  log_terms <- as.vector(log_terms)
  whole <- chunk_rows >= mixture_rows
  sums <- lapply(chunk_ranges(mixture_rows, chunk_rows), function(units) {
    m <- if (whole) {
      .Call(`_Quillfern_mixture_moments_cpp`, log_terms, gradients, hessians,
            no_columns(n_terms), mixture_rows, n_par)
    } else {
      rows <- as.vector(outer(units, (seq_len(n_components) - 1) * mixture_rows, "+"))
      .Call(`_Quillfern_mixture_moments_cpp`, log_terms[rows],
            gradients[rows, , drop = FALSE], hessians[rows, , drop = FALSE],
            no_columns(length(rows)), length(units), n_par)
    }
    list(value = sum(m$value), gradient = colSums(m$mean_gradient),
         hessian = colSums(m$mean_hessian) + colSums(m$cov_gradient))
  })
  total <- if (length(sums)) add_in_order(sums) else
    list(value = 0, gradient = numeric(n_par), hessian = numeric(n_par^2))
  par_names <- colnames(gradients)
  list(value = total$value,
       gradient = structure(total$gradient, names = par_names),
       hessian = matrix(total$hessian, n_par, n_par,
                        dimnames = if (!is.null(par_names)) list(par_names, par_names)))
}

# A derivative block of n rows and no columns (switched off); built with
# primitives only, so that small calls stay cheap.
no_columns <- function(n) {
  block <- numeric(0)
  dim(block) <- c(n, 0L)
  block
}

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
#' For the Hessian of a whole model in all its parameters, summed over the
#' mixture rows, [mixture_hessian()] calls this in chunks of rows.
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
#'   `as.vector(log_terms)` and P columns: the gradients of the log terms.
#' @param hessians `NULL`, or a numeric matrix with R * K rows and q * P
#'   columns in the second-order layout. `NULL` (or no columns) switches off
#'   all second- and third-order terms. For the full Hessian of every
#'   parameter, q = P: entry (i, p) in column `i + (p - 1) * P`.
#' @param third_derivatives `NULL`, or a numeric matrix with R * K rows and
#'   q^2 * P columns in the third-order layout. `NULL` (or no columns)
#'   switches off the third-order terms.
#' @param latent_count The number q of latent parameters, 0 <= q <= P. By
#'   default `ncol(hessians) / ncol(gradients)` (0 without `hessians`); a
#'   given q must agree with the columns of `hessians`.
#' @return A list of eight elements: `value`, the R log-sums; the R-row
#'   matrices `mean_gradient` (P columns), `mean_hessian` and `cov_gradient`
#'   (the columns of `hessians`), and `mean_third`,
#'   `cov_latent_hessian_score` (covariance of Hessian entry (i, j) with
#'   gradient entry p), `cov_mixed_hessian_score` (covariance of gradient
#'   entry j with Hessian entry (i, p)) and `central_third` (third central
#'   moment of gradient entries i, j and p), with the columns of
#'   `third_derivatives`. Row names of a matrix of log terms name the
#'   values and the rows of the matrices; each matrix keeps the column names
#'   of the input block whose columns it has.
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
#' Arguments of the wrong kind fail before these, as for [logsum_weights()];
#' so does a `latent_count` that is not a whole number, exceeds
#' `ncol(gradients)` or contradicts the columns of `hessians`.
#' @examples
#' # One mixture row, two equally weighted components, one parameter.
#' mixture_moments(cbind(0, 0), gradients = cbind(theta = c(1, 3)),
#'                 hessians = matrix(c(10, 20)),
#'                 third_derivatives = matrix(c(7, 9)))
#' @export
mixture_moments <- function(log_terms, gradients, mixture_rows = NULL,
                            hessians = NULL, third_derivatives = NULL,
                            latent_count = NULL) {
  log_terms <- as_log_terms(log_terms)
  gradients <- as_numeric_matrix(gradients, "gradients")
  mixture_rows <- mixture_row_count(log_terms, mixture_rows)
  hessians <- if (is.null(hessians)) no_columns(length(log_terms)) else {
    as_numeric_matrix(hessians, "hessians")
  }
  third_derivatives <- if (is.null(third_derivatives)) no_columns(length(log_terms)) else {
    as_numeric_matrix(third_derivatives, "third_derivatives")
  }
  latent_count <- latent_parameter_count(latent_count, ncol(gradients), ncol(hessians))
  result <- .Call(`_Quillfern_mixture_moments_cpp`, log_terms, gradients, hessians,
                  third_derivatives, mixture_rows, latent_count)
  rows <- mixture_row_names(log_terms)
  if (!is.null(rows)) names(result$value) <- rows
  block_names <- list(colnames(gradients), colnames(hessians), colnames(third_derivatives))
  for (i in 2:8) {
    dimnames(result[[i]]) <- result_dimnames(rows, block_names[[c(1, 2, 2, 3, 3, 3, 3)[i - 1]]])
  }
  result
}

# The number q of latent parameters for P parameters and second-order blocks
# of `hessian_cols` = q * P columns: given, it must fit P and the blocks;
# otherwise it follows from the blocks. An integer, as the kernel reads it.
latent_parameter_count <- function(latent_count, n_par, hessian_cols) {
  if (is.null(latent_count)) {
    if (hessian_cols == 0) return(0L)
    latent_count <- hessian_cols / n_par
    if (n_par == 0 || latent_count != trunc(latent_count)) {
      argument_error("hessians", "has %d columns, which is not q * P for P = ncol(gradients) = %d",
                     hessian_cols, n_par)
    }
    return(as.integer(latent_count))
  }
  check_count(latent_count, "latent_count")
  if (latent_count > n_par) {
    argument_error("latent_count", "is %s but \"gradients\" has only %d columns",
                   describe_value(latent_count), n_par)
  }
  if (hessian_cols > 0 && as.numeric(latent_count) * n_par != hessian_cols) {
    argument_error("latent_count", "is %s but \"hessians\" has %d columns, not %s * P for P = ncol(gradients) = %d",
                   describe_value(latent_count), hessian_cols, describe_value(latent_count), n_par)
  }
  as.integer(latent_count)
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
#' @inheritParams logsum_weights
#' @param gradients A numeric matrix with R * K rows in the order of
#'   `as.vector(log_terms)` and P columns: the gradients of the log terms in
#'   every parameter. Its column names name the results.
#' @param hessians A numeric matrix with R * K rows and P^2 columns: the
#'   Hessian of each log term, entry (i, p) in column `i + (p - 1) * P`
#'   (`as.vector()` of the P x P matrix).
#' @param chunk_rows The number of mixture rows per kernel call, at least 1;
#'   by default as many as fit into 256 MiB of per-row moments (or the bytes
#'   of option `Quillfern.chunk_bytes`).
#' @return A list with `value`, the sum of the R log-sums; `gradient`, the P
#'   summed gradients; and `hessian`, the P x P summed Hessian. Names come
#'   from `colnames(gradients)`.
#' @section Observed information:
#' When the log-likelihood is `sum(log(sum_k exp(log_terms[r, k])))`, as in a
#' finite mixture or a latent class model where a log term is the log share
#' of class k plus the log-likelihood of unit r in that class, `value` is the
#' log-likelihood, `gradient` its gradient and `-hessian` the observed
#' information. `solve(-hessian)` estimates the covariance of the maximum
#' likelihood estimates and the square roots of its diagonal their standard
#' errors. Every log term needs its own gradient and Hessian in all P
#' parameters (zero where a parameter does not enter it), stacked in the
#' order of the log terms; `vignette("mixture-model", package = "Quillfern")`
#' works through a whole model.
#' @section Errors:
#' The arguments are checked before any kernel call: numbers in `log_terms`,
#' `gradients` and `hessians`; a `mixture_rows` as for [logsum_weights()],
#' with `length(log_terms)` a whole multiple of it; one row of `gradients`
#' and `hessians` per log term; P^2 columns of `hessians`; and a whole
#' `chunk_rows` of at least 1. Each message names the argument. The kernel's
#' own messages are those of [mixture_moments()].
#' @examples
#' # Two units, two classes of equal share, one parameter theta with log
#' # terms log(0.5) - (y - theta - shift)^2 / 2 for class shifts -1 and +1.
#' y <- c(0.3, 1.4)
#' theta <- 0.2
#' shift <- rep(c(-1, 1), each = 2)
#' resid <- rep(y, 2) - theta - shift
#' log_terms <- matrix(log(0.5) - resid^2 / 2, 2)
#' h <- mixture_hessian(log_terms, gradients = cbind(theta = resid),
#'                      hessians = cbind(rep(-1, 4)))
#' h$value      # the log-likelihood, up to the normal constant
#' h$gradient
#' # The observed information is -h$hessian; its inverse the covariance.
#' solve(-h$hessian)
#' @export
mixture_hessian <- function(log_terms, gradients, hessians,
                            mixture_rows = NULL, chunk_rows = NULL) {
  log_terms <- as_log_terms(log_terms)
  gradients <- as_numeric_matrix(gradients, "gradients")
  hessians <- as_numeric_matrix(hessians, "hessians")
  mixture_rows <- mixture_row_count(log_terms, mixture_rows)
  n_par <- ncol(gradients)
  n_terms <- length(log_terms)
  if (if (mixture_rows == 0) n_terms > 0 else n_terms %% mixture_rows != 0) {
    argument_error("log_terms", "has %d terms, which is not a whole number of components of %s mixture rows",
                   n_terms, describe_value(mixture_rows))
  }
  term_rows <- c(gradients = nrow(gradients), hessians = nrow(hessians))
  for (block in names(term_rows)[term_rows != n_terms]) {
    argument_error(block, "has %d rows, not one for each of the %d log terms",
                   term_rows[[block]], n_terms)
  }
  if (ncol(hessians) != as.numeric(n_par)^2) {
    argument_error("hessians", "has %d columns, not P^2 = %s for P = ncol(gradients) = %d",
                   ncol(hessians), format(as.numeric(n_par)^2), n_par)
  }
  n_components <- if (mixture_rows > 0) n_terms %/% mixture_rows else 0
  if (is.null(chunk_rows)) {
    chunk_rows <- chunk_size(8 * (2 * n_par^2 + n_par) * max(1, n_components))
  } else {
    check_count(chunk_rows, "chunk_rows", min = 1)
  }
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
       gradient = stats::setNames(total$gradient, par_names),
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

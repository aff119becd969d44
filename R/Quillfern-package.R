#' Quillfern: estimators and fast exact kernels for panel mixture and bilinear models
#'
#' Estimators for panel-data models with discrete mixtures and bilinear
#' interactions, and the compiled kernels they are built on, which R code can
#' also call inside an optimiser of its own. Every kernel validates its
#' input, computes in double precision in a stated order of arithmetic and
#' returns a numeric matrix or a named list.
#'
#' @section Estimators:
#' [latent_class_logit()] fits latent class logit models to binary panels
#' and choice data; [polychoric()] estimates polychoric and tetrachoric
#' correlations. Both spread their work over a cluster of the parallel
#' package with results identical to a run without one.
#'
#' @section Panel aggregation:
#' [group_sum()] and [group_weighted_design()]; [panel_index()] sorts rows
#' into contiguous panels and [panel_bounds_from_id()] reads the bounds of
#' rows that already are.
#'
#' @section Mixture weighting and moments:
#' [logsum_weights()], [logsum_score()], [row_contract()],
#' [mixture_moments()] and [mixture_hessian()], the summed Hessian of a
#' whole model. `vignette("mixture-model", package = "Quillfern")` writes a
#' finite mixture model with them, from the log-likelihood to standard
#' errors.
#'
#' @section Bilinear reductions:
#' [bilinear_reduce()] and [bilinear_cells()].
#'
#' @section Worked models:
#' `demo("quillfern", package = "Quillfern")` fits a latent class panel logit
#' and a polychoric correlation matrix on simulated data. The vignettes
#' `latent-class-logit` and `polychoric` show the estimators in use, and
#' `mixture-model` writes a model of one's own with the kernels.
#'
#' @section Arguments:
#' The functions take what R code holds: a numeric vector where a matrix is
#' expected is a one-column matrix, a data frame of numeric columns is the
#' matrix of its columns, and counts that a matrix's shape implies (such as
#' the number of mixture rows of an R x K matrix of log terms) default to
#' it. Row and column names of the inputs name the matching dimensions of
#' the results.
#'
#' @section Errors:
#' Arguments of the wrong kind (factors, character data, flags that are not
#' `TRUE` or `FALSE`, counts that are not whole numbers, counts that
#' contradict a matrix's shape) fail in R before any compiled code runs,
#' with a message that names the argument. Bad values inside the data end a
#' call in the kernel with an R error whose message is fixed and whose class
#' vector is `c(<type>, "C++Error", "error", "condition")`; `<type>` is
#' `"Rcpp::exception"` for the kernels' own messages and the C++ type name
#' (such as `"std::logic_error"`) for failures of the matrix library.
#'
#' @keywords internal
#' @useDynLib Quillfern, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"

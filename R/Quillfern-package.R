#' Quillfern: fast exact kernels for panel mixture and bilinear models
#'
#' Compiled kernels that R code calls inside an optimiser when it estimates
#' panel-data models with discrete mixtures and bilinear interactions. Every
#' kernel validates its input, computes in double precision in a stated order
#' of arithmetic and returns a numeric matrix or a named list.
#'
#' @section Panel aggregation:
#' [group_sum()], [group_weighted_design()] and [panel_bounds_from_id()].
#'
#' @section Mixture weighting and moments:
#' [logsum_weights()], [logsum_score()], [row_contract()] and
#' [mixture_moments()].
#'
#' @section Bilinear reductions:
#' [bilinear_reduce()] and [bilinear_cells()].
#'
#' @section Worked models:
#' `demo("quillfern", package = "Quillfern")` fits a latent class panel logit
#' and a polychoric-type correlation by maximum likelihood with the kernels.
#' The model code it uses, ready to adapt, is installed under
#' `system.file("models", package = "Quillfern")`.
#'
#' @section Errors:
#' Bad input ends a call with an R error whose message is fixed and whose
#' class vector is `c(<type>, "C++Error", "error", "condition")`; `<type>` is
#' `"Rcpp::exception"` for the kernels' own messages, `"Rcpp::not_a_matrix"`
#' or `"Rcpp::not_compatible"` for argument conversion, and the C++ type name
#' (such as `"std::logic_error"`) for failures of the matrix library.
#'
#' @keywords internal
#' @useDynLib Quillfern, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"

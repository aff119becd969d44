# The estimators' calls of the compiled kernels, one function per entry
# point with the entry point's argument names; no other internal code calls
# .Call. They pass their arguments on as they are: the estimators build
# arguments of the right types and shapes, and every kernel validates its
# input in compiled code all the same, so a wrong argument ends in the
# kernel's own error, never in a crash. The exported wrappers (panel.R,
# mixture.R, bilinear.R, moments.R) call their entry points themselves,
# after checking what users hand them: a kernel's error then names the
# user's call, not one of these functions.

# The kernels' placeholder for absent mixture weights (it is not read), made
# once rather than on every call.
no_mixture_weights <- matrix(0, 0, 0)

kernel_group_sum <- function(values, panel_bounds) {
  .Call(`_Quillfern_group_sum_cpp`, values, panel_bounds)
}

kernel_group_weighted_design <- function(design, weights, panel_bounds,
                                         mixture_weights = no_mixture_weights,
                                         use_mixture = FALSE) {
  .Call(`_Quillfern_group_weighted_design_cpp`, design, weights, panel_bounds,
        mixture_weights, use_mixture)
}

kernel_logsum_weights <- function(log_terms, mixture_rows) {
  .Call(`_Quillfern_logsum_weights_cpp`, log_terms, mixture_rows)
}

kernel_logsum_score <- function(log_terms, scores, mixture_rows) {
  .Call(`_Quillfern_logsum_score_cpp`, log_terms, scores, mixture_rows)
}

kernel_bilinear_cells <- function(log_weight_u, log_weight_v, u, v, interaction,
                                  score_u, score_v, score_interaction,
                                  cell_u, cell_v, n_cells_u, n_cells_v) {
  .Call(`_Quillfern_bilinear_cells_cpp`, log_weight_u, log_weight_v, u, v, interaction,
        score_u, score_v, score_interaction, cell_u, cell_v, n_cells_u, n_cells_v)
}

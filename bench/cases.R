# The benchmark table. `kernels` says, for each kernel (or kernel path), how
# to call it and what to race it against; `cases` holds one row per kernel
# and size with the generator of its inputs. A kernel whose wrapper is not
# exported by the installed package is skipped, so a new kernel starts running
# here as soon as it is merged.
#
# Fields of a kernel:
#   wrapper       exported function that must exist for the rows to run
#   entry         registered routine, without the `_Quillfern_` prefix
#   args          names of the .Call arguments, in order; the kernel must
#                 read all of them, which gives the bytes it streams
#   call          the call of the wrapper
#   alternatives  named R calls doing the same job; `pkg` names a package
#                 they need (skipped when it is not installed)
#   exps          number of exp() calls the kernel must make (NULL: none)
# All expressions are evaluated among the inputs of the row.

alt <- function(call, pkg = NULL) list(call = call, pkg = pkg)

# By default the routine is the wrapper's name with `_cpp` and the wrapper
# takes the .Call arguments in the same order.
kernel <- function(wrapper, args, alternatives, exps = NULL, call = NULL) {
  if (is.null(call)) call <- as.call(c(as.name(wrapper), lapply(args, as.name)))
  list(wrapper = wrapper, entry = paste0(wrapper, "_cpp"), args = args, call = call,
       alternatives = alternatives, exps = exps)
}

design_args <- c("design", "weights", "panel_bounds", "no_mixture", "use_mixture")
design_call <- quote(group_weighted_design(design, weights, panel_bounds))
pair_count <- quote(as.numeric(length(u)) * length(v))

kernels <- list(
  group_sum = kernel(
    "group_sum", c("values", "panel_bounds"),
    list("collapse::fsum" = alt(quote(fsum(values, g, na.rm = FALSE, use.g.names = FALSE)),
                                "collapse"),
         "base::rowsum" = alt(quote(rowsum(values, id, reorder = FALSE))))),

  "group_weighted_design" = kernel(
    "group_weighted_design", design_args, call = design_call,
    list("collapse::fsum" = alt(quote(cbind(fsum(design, g, w = w, na.rm = FALSE,
                                                 use.g.names = FALSE),
                                            fsum(w, g, na.rm = FALSE, use.g.names = FALSE))),
                                "collapse"),
         "base::rowsum" = alt(quote(rowsum(cbind(design * w, w), id, reorder = FALSE))))),

  "group_weighted_design K=3" = kernel(
    "group_weighted_design", design_args, call = design_call,
    list("collapse::fsum" = alt(quote(do.call(rbind, lapply(seq_len(ncol(weights)), function(k) {
      cbind(fsum(design, g, w = weights[, k], na.rm = FALSE, use.g.names = FALSE),
            fsum(weights[, k], g, na.rm = FALSE, use.g.names = FALSE))
    }))), "collapse"),
    "base::rowsum" = alt(quote(do.call(rbind, lapply(seq_len(ncol(weights)), function(k) {
      rowsum(cbind(design * weights[, k], weights[, k]), id, reorder = FALSE)
    })))))),

  "group_weighted_design mixture" = kernel(
    "group_weighted_design", c("design", "weights", "panel_bounds", "mixture_weights", "use_mixture"),
    call = quote(group_weighted_design(design, weights, panel_bounds, mixture_weights)),
    list("collapse::fsum" = alt(quote({
      wc <- rowSums(weights * mixture_weights[id, , drop = FALSE])
      cbind(fsum(design, g, w = wc, na.rm = FALSE, use.g.names = FALSE),
            fsum(wc, g, na.rm = FALSE, use.g.names = FALSE))
    }), "collapse"),
    "base::rowsum" = alt(quote({
      wc <- rowSums(weights * mixture_weights[id, , drop = FALSE])
      rowsum(cbind(design * wc, wc), id, reorder = FALSE)
    })))),

  logsum_weights = kernel(
    "logsum_weights", c("log_terms", "mixture_rows"),
    list("base R" = alt(quote(lse_weights_base(log_terms, mixture_rows))),
         "matrixStats::rowLogSumExps" = alt(quote(lse_weights_matrixstats(log_terms, mixture_rows)),
                                            "matrixStats")),
    exps = quote(length(log_terms))),

  logsum_score = kernel(
    "logsum_score", c("log_terms", "scores", "mixture_rows"),
    list("base R" = alt(quote(lse_score_base(log_terms, scores, mixture_rows))),
         "collapse::fsum" = alt(quote(lse_score_collapse(log_terms, scores, mixture_rows, g)),
                                "collapse")),
    exps = quote(length(log_terms))),

  row_contract = kernel(
    "row_contract", c("left", "right", "blocks"),
    list("base rowSums" = alt(quote(row_contract_rowsums(left, right, blocks))),
         "base column loop" = alt(quote(row_contract_columns(left, right, blocks))))),

  mixture_moments = kernel(
    "mixture_moments", c("log_terms", "gradients", "hessians", "third_derivatives",
                         "mixture_rows", "latent_count"),
    call = quote(mixture_moments(log_terms, gradients, hessians = hessians,
                                 third_derivatives = third_derivatives,
                                 mixture_rows = mixture_rows, latent_count = latent_count)),
    list("base R" = alt(quote(mixture_moments_base(log_terms, gradients, hessians,
                                                   third_derivatives, mixture_rows,
                                                   latent_count)))),
    exps = quote(length(log_terms))),

  bilinear_reduce = kernel(
    "bilinear_reduce", c("log_weight_u", "log_weight_v", "u", "v", "interaction", "moments"),
    list("chunked BLAS" = alt(quote(bilinear_reduce_blas(log_weight_u, log_weight_v, u, v,
                                                         interaction, moments)))),
    exps = pair_count),

  bilinear_cells = kernel(
    "bilinear_cells", c("log_weight_u", "log_weight_v", "u", "v", "interaction", "score_u",
                        "score_v", "score_interaction", "cell_u", "cell_v", "n_cells_u",
                        "n_cells_v"),
    list("per-cell BLAS" = alt(quote(bilinear_cells_blocks(
      log_weight_u, log_weight_v, u, v, interaction, score_u, score_v, score_interaction,
      cell_u, cell_v, n_cells_u, n_cells_v)))),
    exps = pair_count,
    call = quote(bilinear_cells(log_weight_u, log_weight_v, u, v, interaction, cell_u, cell_v,
                                score_u, score_v, score_interaction, n_cells_u, n_cells_v)))
)

# Input generators. Each returns a function that makes the inputs of a row
# (a list); all data are finite and every weight is positive, so that every
# alternative computes the same thing as the kernel.

# Panels of 1/2 to 3/2 times `panel` rows each.
panels <- function(rows, cols, panel, components = 1, mixture = FALSE) {
  function() {
    sizes <- sample(seq(ceiling(panel / 2), floor(panel * 3 / 2)), round(rows / panel), TRUE)
    n <- sum(sizes)
    id <- rep.int(seq_along(sizes), sizes)
    design <- matrix(runif(n * cols, -1, 1), n)
    weights <- matrix(runif(n * components), n)
    list(values = design, design = design, weights = weights, w = as.vector(weights),
         panel_bounds = c(0, cumsum(as.numeric(sizes))), id = id,
         g = if (requireNamespace("collapse", quietly = TRUE)) collapse::GRP(id),
         mixture_weights = if (mixture) matrix(runif(length(sizes) * components), length(sizes)),
         no_mixture = matrix(0, 0, 0), use_mixture = mixture)
  }
}

mixtures <- function(rows, components, cols = 0, latent = 0, derivatives = FALSE) {
  function() {
    n <- rows * components
    x <- list(log_terms = runif(n, -5, 5), mixture_rows = rows, latent_count = as.integer(latent),
              g = if (requireNamespace("collapse", quietly = TRUE)) {
                collapse::GRP(rep(seq_len(rows), components))
              })
    if (derivatives) {
      x$gradients <- matrix(runif(n * cols, -1, 1), n)
      x$hessians <- matrix(runif(n * latent * cols, -1, 1), n)
      x$third_derivatives <- matrix(runif(n * latent^2 * cols, -1, 1), n)
    } else if (cols > 0) {
      x$scores <- matrix(runif(n * cols, -1, 1), n)
    }
    x
  }
}

contraction <- function(rows, width, blocks) {
  function() {
    list(left = matrix(runif(rows * width, -1, 1), rows),
         right = matrix(runif(rows * width * blocks, -1, 1), rows), blocks = as.integer(blocks))
  }
}

bilinear <- function(n_u, n_v, moments = FALSE, cells = 0, scores = 0) {
  function() {
    x <- list(log_weight_u = runif(n_u, -3, 0), log_weight_v = runif(n_v, -3, 0),
              u = rnorm(n_u), v = rnorm(n_v), interaction = 0.5, moments = moments)
    if (cells > 0) {
      # Labels cycle through the cells so that every cell has pairs.
      x$cell_u <- as.numeric(sample(rep_len(seq_len(cells), n_u)))
      x$cell_v <- as.numeric(sample(rep_len(seq_len(cells), n_v)))
      x$n_cells_u <- x$n_cells_v <- cells
      x$score_u <- matrix(runif(n_u * scores, -1, 1), n_u)
      x$score_v <- matrix(runif(n_v * scores, -1, 1), n_v)
      x$score_interaction <- runif(scores, -1, 1)
    }
    x
  }
}

case <- function(kernel, size, make) list(kernel = kernel, size = size, make = make)

cases <- list(
  case("group_sum", "tiny", panels(50, 4, 10)),
  case("group_sum", "medium", panels(5e5, 10, 50)),
  case("group_sum", "large", panels(2e6, 10, 10)),
  case("group_weighted_design", "tiny", panels(50, 4, 10)),
  case("group_weighted_design", "medium", panels(5e5, 10, 50)),
  case("group_weighted_design", "large", panels(2e6, 10, 10)),
  case("group_weighted_design K=3", "tiny", panels(50, 4, 10, 3)),
  case("group_weighted_design K=3", "medium", panels(5e5, 10, 50, 3)),
  case("group_weighted_design K=3", "large", panels(2e6, 10, 10, 3)),
  case("group_weighted_design mixture", "tiny", panels(50, 4, 10, 3, TRUE)),
  case("group_weighted_design mixture", "medium", panels(5e5, 10, 50, 3, TRUE)),
  case("group_weighted_design mixture", "large", panels(2e6, 10, 10, 3, TRUE)),
  case("logsum_weights", "tiny", mixtures(50, 4)),
  case("logsum_weights", "medium", mixtures(1e6, 4)),
  case("logsum_weights", "large", mixtures(5e6, 4)),
  case("logsum_score", "tiny", mixtures(50, 3, 4)),
  case("logsum_score", "medium", mixtures(2.5e5, 4, 8)),
  case("logsum_score", "large", mixtures(1e6, 4, 8)),
  case("row_contract", "tiny", contraction(50, 4, 3)),
  case("row_contract", "medium", contraction(4e5, 5, 4)),
  case("row_contract", "large", contraction(2e6, 5, 4)),
  case("mixture_moments", "tiny", mixtures(50, 3, 4, 2, derivatives = TRUE)),
  case("mixture_moments", "medium", mixtures(5e4, 3, 6, 2, derivatives = TRUE)),
  case("mixture_moments", "large", mixtures(2e5, 3, 6, 2, derivatives = TRUE)),
  case("bilinear_reduce", "tiny", bilinear(7, 7)),
  case("bilinear_reduce", "medium", bilinear(5e3, 5e3)),
  case("bilinear_reduce", "large", bilinear(1e4, 1e4)),
  case("bilinear_cells", "tiny", bilinear(7, 7, cells = 2, scores = 2)),
  case("bilinear_cells", "medium", bilinear(5e3, 5e3, cells = 10, scores = 2)),
  case("bilinear_cells", "large", bilinear(1e4, 1e4, cells = 10, scores = 2))
)

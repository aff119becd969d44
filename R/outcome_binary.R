# The binary outcome type: a logit per row.
#
# An outcome type is a list of functions, named outcome_type_<name> and found
# by outcome_type(name); a new type is a new file like this one. Both
# estimators prepare their data through the type (prepare_units()); cells,
# block, class_terms and row_probabilities serve the latent class
# likelihood, while the mixed logit evaluates each type by terms of its own
# (mixed_logit_model.R and mixed_logit_likelihood.R).
#   name                   the type's name, kept in the fit as `outcome`
#   description            how print() and summary() name the model
#   response(y)            the model frame's response as the numbers the
#                          likelihood reads, or an error naming "formula"
#   design(x)              the class covariates from the model matrix
#   centred(names)         whether covariates (of these names) may be
#                          centred: the fit does not change with a
#                          constant added to a covariate
#   arrange(frame, y, index, response)
#                          the order of the rows (units together, as
#                          panel_index() gives them) and `groups`, the
#                          type's structure within units (NULL for none,
#                          else a list with `count`, reported as n_sets)
#   check(x, y, groups, term)
#                          errors for outcomes that the likelihood cannot
#                          identify, and the columns of the design `x`
#                          (sorted and standardised; the class covariates,
#                          then the common ones; `term` gives each column's
#                          term) that it cannot identify: a list of
#                          `aliased`, their positions, and `problem`, what
#                          is wrong with them
#   cells(x, groups)       the rows an evaluation works on, for the
#                          working memory of a block
#   block(x, y, offset, groups, rows, units)
#                          what a block of the consecutive units `units`
#                          (rows `rows` of the sorted data, given as x[rows, ],
#                          y[rows] and offset[rows], NULL without offsets)
#                          holds beyond the shared fields
#   class_terms(block, beta, curvature)
#                          beta: a column of coefficients per class (the
#                          class's own, then the common ones). Each
#                          unit's log-likelihood given each class (units x
#                          classes), its gradient in the class's
#                          coefficients (units * classes rows in
#                          component-major order, a column per coefficient)
#                          and, with `curvature`, a function of a units x
#                          classes matrix of weights that returns, for each
#                          class, the weighted sum over units of the Hessian
#                          of that log-likelihood (a list of matrices)
#   row_probabilities(block, beta)
#                          each row's probability of its outcome 1 (or of
#                          the alternative) in each class, rows x classes
# and optionally
#   empty(y)               from the model frame's response as it is, the
#                          rows that carry no information (a binomial row
#                          of no trials), dropped from the frame and counted
#   constant(y)            each row's term of the log-likelihood that does
#                          not depend on the parameters, added to logLik()
outcome_type_binary <- list(
  name = "binary",
  description = "logit (binary outcome)",

  response = function(y) binary_outcome(y),

  design = function(x) x,

  centred = function(names) "(Intercept)" %in% names,

  arrange = function(frame, y, index, response) list(order = index$order, groups = NULL),

  check = function(x, y, groups, term) {
    if (length(unique(y)) < 2) stop("\"formula\": the outcome does not vary", call. = FALSE)
    list(aliased = aliased_columns(x), problem = "constant or collinear with others")
  },

  cells = function(x, groups) nrow(x),

  # A binary block holds its design rows multiplied by 2 y - 1 (`signed_x`):
  # then q = plogis(signed_x beta) is the probability of the observed
  # outcome, the score sum_t (y - p) x is sum_t (1 - q) signed_x, and the
  # curvature -sum_t p (1 - p) x x' is -sum_t q (1 - q) signed_x signed_x'.
  # An offset adds to the linear predictor, signed likewise.
  block = function(x, y, offset, groups, rows, units) {
    list(signed_x = (2 * y - 1) * x, positive = y == 1,
         signed_offset = if (!is.null(offset)) (2 * y - 1) * offset)
  },

  class_terms = function(block, beta, curvature) {
    x <- block$signed_x
    signed_index <- binary_signed_index(block, beta)
    observed <- fast_plogis(signed_index)
    row_loglik <- log_plogis(signed_index, observed)
    unobserved <- 1 - observed
    terms <- list(
      loglik = kernel_group_sum(row_loglik, block$row_bounds),
      score = kernel_group_weighted_design(x, unobserved,
                                           block$row_bounds)[, seq_len(ncol(x)), drop = FALSE])
    if (curvature) {
      # The signs of signed_x cancel in x x'.
      terms$curvature <- logit_curvature(x, observed * unobserved, block$row_bounds)
    }
    terms
  },

  row_probabilities = function(block, beta) {
    probability <- stats::plogis(binary_signed_index(block, beta))
    probability[!block$positive, ] <- 1 - probability[!block$positive, ]
    probability
  }
)

# The linear predictor of each row of a binary block in each class, times
# 2 y - 1.
binary_signed_index <- function(block, beta) {
  signed_index <- block$signed_x %*% beta
  if (is.null(block$signed_offset)) signed_index else signed_index + block$signed_offset
}

# The curvature function of class_terms() for logit rows x of a block
# with `variance` p (1 - p) (times the trials) per row and class: for a
# units x classes matrix of weights, -sum_i w_i sum_t variance_t x_t x_t'
# per class, each unit's weight spread over its rows.
logit_curvature <- function(x, variance, row_bounds) {
  row_unit <- rep.int(seq_along(row_bounds[-1]), diff(row_bounds))
  function(weights) {
    lapply(seq_len(ncol(variance)), function(c) {
      -crossprod(x * sqrt(variance[, c] * weights[row_unit, c]))
    })
  }
}

# The linear predictor of each row of a block that holds its design `x`
# and offsets `offset` (NULL for none), in each class.
block_linear_predictor <- function(block, beta) {
  index <- block$x %*% beta
  if (is.null(block$offset)) index else index + block$offset
}

# plogis(t), in a form that R evaluates in less than half the time.
fast_plogis <- function(t) 1 / (1 + exp(-t))

# log plogis(t) from p = plogis(t): log(p), and t itself where p underflows
# to 0 (log plogis(t) is t to double precision there).
log_plogis <- function(t, p) {
  log_p <- log(p)
  if (isTRUE(min(p) == 0)) {
    underflow <- which(p == 0)
    log_p[underflow] <- t[underflow]
  }
  log_p
}

# The outcome as 0/1: numeric 0/1, logical, or a factor with two levels (the
# second is 1).
binary_outcome <- function(y) {
  if (is.factor(y)) {
    if (nlevels(y) != 2) {
      stop("\"formula\": the outcome must be 0/1, logical or a factor with two levels",
           call. = FALSE)
    }
    return(as.numeric(y == levels(y)[2]))
  }
  if ((is.numeric(y) || is.logical(y)) && is.null(dim(y)) && all(y %in% c(0, 1))) {
    return(as.numeric(y))
  }
  stop("\"formula\": the outcome must be 0/1, logical or a factor with two levels",
       call. = FALSE)
}

# The binary outcome type of the latent class model: a logit per row.
#
# An outcome type is a list of functions, named lcl_outcome_<name> and found
# by lcl_outcome(name); a new type is a new file like this one.
#   name                   the type's name, kept in the fit as `model`
#   description            how print() and summary() name the model
#   response(y)            the model frame's response as the numbers the
#                          likelihood reads, or an error naming "formula"
#   design(x)              the class covariates from the model matrix
#   arrange(frame, y, index, response)
#                          the order of the rows (units together, as
#                          panel_index() gives them) and `groups`, the
#                          type's structure within units (NULL for none,
#                          else a list with `count`, reported as n_sets)
#   check(x, y, groups)    errors for outcomes and covariates (sorted) that
#                          the likelihood cannot identify
#   cells(x, groups)       the rows an evaluation works on, for the
#                          working memory of a block
#   block(x, y, groups, rows, units)
#                          what a block of the consecutive units `units`
#                          (rows `rows` of the sorted data, given as x[rows, ]
#                          and y[rows]) holds beyond the shared fields
#   class_terms(block, beta, curvature)
#                          beta: a column of coefficients per class. Each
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
lcl_outcome_binary <- list(
  name = "binary",
  description = "logit (binary outcome)",

  response = function(y) binary_outcome(y),

  design = function(x) x,

  arrange = function(frame, y, index, response) list(order = index$order, groups = NULL),

  check = function(x, y, groups) {
    lcl_check_rank(x, "formula", "constant or collinear with others")
    if (length(unique(y)) < 2) stop("\"formula\": the outcome does not vary", call. = FALSE)
  },

  cells = function(x, groups) nrow(x),

  # A binary block holds its design rows multiplied by 2 y - 1 (`signed_x`):
  # then q = plogis(signed_x beta) is the probability of the observed
  # outcome, the score sum_t (y - p) x is sum_t (1 - q) signed_x, and the
  # curvature -sum_t p (1 - p) x x' is -sum_t q (1 - q) signed_x signed_x'.
  block = function(x, y, groups, rows, units) {
    list(signed_x = (2 * y - 1) * x, positive = y == 1)
  },

  class_terms = function(block, beta, curvature) {
    x <- block$signed_x
    signed_index <- x %*% beta
    # plogis, in a form that R evaluates in less than half the time.
    observed <- 1 / (1 + exp(-signed_index))
    row_loglik <- log(observed)
    if (isTRUE(min(observed) == 0)) {
      # log plogis(t) is t to double precision where plogis(t) underflows.
      underflow <- which(observed == 0)
      row_loglik[underflow] <- signed_index[underflow]
    }
    unobserved <- 1 - observed
    terms <- list(
      loglik = kernel_group_sum(row_loglik, block$row_bounds),
      score = kernel_group_weighted_design(x, unobserved,
                                           block$row_bounds)[, seq_len(ncol(x)), drop = FALSE])
    if (curvature) {
      # -sum_i w_i sum_t q (1 - q) x x', with each unit's weight spread over
      # its rows; the signs of signed_x cancel.
      row_unit <- rep.int(seq_along(block$row_bounds[-1]), diff(block$row_bounds))
      terms$curvature <- function(weights) {
        lapply(seq_len(ncol(beta)), function(c) {
          -crossprod(x * sqrt(observed[, c] * unobserved[, c] * weights[row_unit, c]))
        })
      }
    }
    terms
  },

  row_probabilities = function(block, beta) {
    probability <- stats::plogis(block$signed_x %*% beta)
    probability[!block$positive, ] <- 1 - probability[!block$positive, ]
    probability
  }
)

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

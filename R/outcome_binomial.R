# The binomial outcome type: aggregated binary data, a row holding s
# successes and f failures out of n = s + f trials of one unit (the
# formula's outcome cbind(successes, failures), as glm takes it). A row's
# log-likelihood is s log p + f log(1 - p) with p the logit probability of
# its linear predictor: the rows are not expanded, so the cost grows with
# the rows and not with the trials. The interface is described in
# outcome_binary.R; `empty(y)` marks the rows without trials, which the
# frame drops, and `constant(y)` gives each row's log binomial coefficient,
# which the fit adds to its log-likelihood as glm does. The design, the
# order of the rows and the cells are the binary type's.
outcome_type_binomial <- utils::modifyList(outcome_type_binary, list(
  name = "binomial",
  description = "logit (binomial outcome, successes out of trials)",

  # A matrix of successes and failures, checked to hold counts.
  response = function(y) {
    names <- colnames(y)
    if (is.null(names)) names <- c("", "")
    names[!nzchar(names)] <- c("successes", "failures")[!nzchar(names)]
    for (k in 1:2) {
      counts <- y[, k]
      bad <- which(!is.finite(counts) | counts < 0 | counts != round(counts))
      if (length(bad)) {
        stop(sprintf("\"formula\": the %s of cbind(successes, failures) (%s) must be counts, non-negative whole numbers, not %s in row %s",
                     c("successes", "failures")[k], names[k], format(counts[bad[1]]),
                     rownames(y)[bad[1]] %||% bad[1]), call. = FALSE)
      }
    }
    storage.mode(y) <- "double"
    y
  },

  empty = function(y) y[, 1] == 0 & y[, 2] == 0,

  constant = function(y) lchoose(y[, 1] + y[, 2], y[, 1]),

  check = function(x, y, groups, term) {
    if (all(y[, 1] == 0) || all(y[, 2] == 0)) {
      stop("\"formula\": the outcome does not vary", call. = FALSE)
    }
    outcome_type_binary$check(x, 0:1, groups, term)
  },

  # Without the response (prediction), `y` is a vector of zeros: one failure
  # per row.
  block = function(x, y, offset, groups, rows, units) {
    if (!is.matrix(y)) y <- cbind(y, 1 - y)
    list(x = x, successes = y[, 1], failures = y[, 2], trials = y[, 1] + y[, 2],
         offset = offset)
  },

  # With p = plogis(eta): log(1 - p) = log p - eta, so a row's term is
  # n log p - f eta; the score is sum_t (s - n p) x and the curvature
  # -sum_t n p (1 - p) x x'.
  class_terms = function(block, beta, curvature) {
    x <- block$x
    index <- block_linear_predictor(block, beta)
    probability <- fast_plogis(index)
    log_probability <- log_plogis(index, probability)
    terms <- list(
      loglik = kernel_group_sum(block$trials * log_probability - block$failures * index,
                                block$row_bounds),
      score = kernel_group_weighted_design(x, block$successes - block$trials * probability,
                                           block$row_bounds)[, seq_len(ncol(x)), drop = FALSE])
    if (curvature) {
      terms$curvature <- logit_curvature(x, block$trials * probability * (1 - probability),
                                         block$row_bounds)
    }
    terms
  },

  row_probabilities = function(block, beta) stats::plogis(block_linear_predictor(block, beta))
))

# The choice outcome type of the latent class model: a conditional logit per
# choice set, the sets of a unit in long format (one row per alternative).
# The interface is described in latent_class_outcome_binary.R.
lcl_outcome_choice <- list(
  name = "choice",
  description = "conditional logit (choice among alternatives)",

  # The chosen alternative is marked as a binary outcome is.
  response = function(y) binary_outcome(y),

  # An intercept is not identified within choice sets.
  design = function(x) x[, colnames(x) != "(Intercept)", drop = FALSE],

  # Rows sorted by unit, then by set within the unit. Sets are numbered in
  # order of first appearance within units; without the response, the first
  # alternative of each set is taken as chosen.
  arrange = function(frame, y, index, response) {
    unit <- match(frame[["(id)"]], index$id)
    set_label <- frame[["(choice_set)"]]
    key <- (unit - 1) * length(unique(set_label)) + match(set_label, unique(set_label))
    set <- match(key, unique(key))
    order <- order(unit, set, method = "radix")
    list(order = order, groups = lcl_sets(set[order], y[order], unit[order], response,
                                          set_label[order], index$id))
  },

  # Only differences between the alternatives of a set matter.
  check = function(x, y, groups) {
    set_bounds <- c(0, cumsum(groups$size))
    means <- kernel_group_sum(x, set_bounds) / groups$size
    lcl_check_rank(x - means[groups$set, , drop = FALSE], "formula",
                   "constant within every choice set or collinear with others")
  },

  cells = function(x, groups) groups$count * max(groups$size),

  # A block's alternatives as a padded sets x (largest size) layout in
  # component-major order: alternative j of set s at row (j - 1) * S + s.
  # Absent alternatives have zero covariates and get a utility of -Inf.
  block = function(x, y, groups, rows, units) {
    first_set <- groups$set[rows[1]]
    set <- groups$set[rows] - first_set + 1
    n_sets <- set[length(set)]
    global_set <- first_set - 1 + seq_len(n_sets)
    width <- max(groups$size[global_set])
    padded_row <- (groups$position[rows] - 1) * n_sets + set
    padded <- matrix(0, n_sets * width, ncol(x), dimnames = list(NULL, colnames(x)))
    padded[padded_row, ] <- x
    present <- logical(n_sets * width)
    present[padded_row] <- TRUE
    chosen <- padded_row[groups$chosen_row[global_set] - rows[1] + 1]
    sets_per_unit <- tabulate(groups$unit[global_set] - units[1] + 1, length(units))
    list(padded = padded, absent = which(!present), chosen = chosen, sets = n_sets,
         set_bounds = c(0, cumsum(sets_per_unit)), padded_row = padded_row)
  },

  # logsum_score gives each set's log-sum of utilities and the
  # probability-weighted mean covariates (and mean covariate products for
  # the Hessian), class by class.
  class_terms = function(block, beta, curvature) {
    n_x <- ncol(block$padded)
    scores <- if (curvature) cbind(block$padded, column_products(block$padded)) else block$padded
    chosen_x <- block$padded[block$chosen, , drop = FALSE]
    per_class <- lapply(seq_len(ncol(beta)), function(c) {
      utility <- block$padded %*% beta[, c]
      utility[block$absent] <- -Inf
      sums <- kernel_logsum_score(utility, scores, block$sets)
      mean_x <- sums[, 1 + seq_len(n_x), drop = FALSE]
      set_terms <- cbind(utility[block$chosen] - sums[, 1], chosen_x - mean_x)
      if (curvature) {
        set_terms <- cbind(set_terms, column_products(mean_x) -
                             sums[, -seq_len(1 + n_x), drop = FALSE])
      }
      kernel_group_sum(set_terms, block$set_bounds)
    })
    stacked <- do.call(rbind, per_class)
    terms <- list(loglik = matrix(stacked[, 1], block$units),
                  score = stacked[, 1 + seq_len(n_x), drop = FALSE])
    if (curvature) terms$curvature <- stacked[, -seq_len(1 + n_x), drop = FALSE]
    terms
  },

  row_probabilities = function(block, beta) {
    probability <- vapply(seq_len(ncol(beta)), function(c) {
      utility <- block$padded %*% beta[, c]
      utility[block$absent] <- -Inf
      as.vector(kernel_logsum_weights(utility, block$sets)$weights)
    }, numeric(nrow(block$padded)))
    probability[block$padded_row, , drop = FALSE]
  }
)

# Choice sets of the sorted rows: their sizes, the position of each row in
# its set, the chosen row of each set and the unit of each set. Every set
# must have exactly one chosen alternative.
lcl_sets <- function(set, y, unit, response, set_label, unit_ids) {
  # Sets were numbered in order of first appearance; renumber them in the
  # sorted order so that set s occupies the s-th run of rows.
  set <- cumsum(c(TRUE, set[-1] != set[-length(set)]))
  n_sets <- set[length(set)]
  size <- tabulate(set, n_sets)
  start <- cumsum(c(0, size[-n_sets]))
  if (response) {
    chosen <- tabulate(set[y == 1], n_sets)
    for (problem in list(list(chosen == 0, "no chosen alternative"),
                         list(chosen > 1, "more than one chosen alternative"))) {
      if (any(problem[[1]])) {
        first <- start[which(problem[[1]])[1]] + 1
        count <- sum(problem[[1]])
        stop(sprintf("\"choice_set\": %d %s with %s, the first set %s of unit %s", count,
                     ngettext(count, "choice set", "choice sets"), problem[[2]],
                     format(set_label[first]), format(unit_ids[unit[first]])), call. = FALSE)
      }
    }
    chosen_row <- which(y == 1)
  } else {
    chosen_row <- start + 1
  }
  list(set = set, size = size, position = seq_along(set) - start[set],
       chosen_row = chosen_row, unit = unit[start + 1], count = n_sets)
}

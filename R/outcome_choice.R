# The choice outcome type: a conditional logit per choice set, the sets of a
# unit in long format (one row per alternative). The interface is described
# in outcome_binary.R.
outcome_type_choice <- list(
  name = "choice",
  description = "conditional logit (choice among alternatives)",

  # The chosen alternative is marked as a binary outcome is.
  response = function(y) binary_outcome(y),

  # An intercept is not identified within choice sets.
  design = function(x) x[, colnames(x) != "(Intercept)", drop = FALSE],

  # A constant added to a covariate adds the same to every utility of a set.
  centred = function(names) TRUE,

  # Rows sorted by unit, then by set within the unit. Sets are numbered in
  # order of first appearance within units; without the response, the first
  # alternative of each set is taken as chosen.
  arrange = function(frame, y, index, response) {
    unit <- match(frame[["(id)"]], index$id)
    set_label <- frame[["(choice_set)"]]
    key <- (unit - 1) * length(unique(set_label)) + match(set_label, unique(set_label))
    set <- match(key, unique(key))
    order <- order(unit, set, method = "radix")
    list(order = order, groups = choice_sets(set[order], y[order], unit[order], response,
                                             set_label[order], index$id))
  },

  # Only differences between the alternatives of a set matter. Of the
  # columns of a term that are aliased together, the first are dropped
  # (the columns of a term are taken last first): of the dummies of the
  # alternatives, as in `0 + factor(alt)` or `factor(alt):income`, the
  # first alternative's, which makes it the reference.
  check = function(x, y, groups, term) {
    set_bounds <- c(0, cumsum(groups$size))
    means <- kernel_group_sum(x, set_bounds) / groups$size
    list(aliased = aliased_columns(x - means[groups$set, , drop = FALSE],
                                   order(term, -seq_along(term))),
         problem = "constant within every choice set or collinear with others")
  },

  cells = function(x, groups) nrow(x),

  # A block's alternatives with the sets of each size side by side, as the
  # mixture kernels take them: the sets of size k, S_k of them, form a run
  # of k * S_k rows in which alternative j of the s-th set is at
  # (j - 1) * S_k + s. A block then holds exactly its rows, however unequal
  # the sets. `x` is the design in that layout, `set_of_row` the set (in
  # set order) of each of its rows, `chosen` the row of each set's chosen
  # alternative, `place` the layout row of each of the block's rows, `runs`
  # the first row, number of sets and size of each run, and `set_order` the
  # sets in set order among the runs' results; `offset` holds the offsets
  # in that layout, added to the utilities.
  block = function(x, y, offset, groups, rows, units) {
    first_set <- groups$set[rows[1]]
    set <- groups$set[rows] - first_set + 1
    n_sets <- set[length(set)]
    global_set <- first_set - 1 + seq_len(n_sets)
    size <- groups$size[global_set]
    sizes <- sort(unique(size))
    run <- match(size, sizes)
    run_sets <- tabulate(run, length(sizes))
    run_start <- cumsum(c(0, run_sets * sizes))[seq_along(sizes)]
    by_run <- order(run, seq_len(n_sets))
    rank_in_run <- integer(n_sets)
    rank_in_run[by_run] <- sequence(run_sets)
    place <- run_start[run[set]] + (groups$position[rows] - 1) * run_sets[run[set]] +
      rank_in_run[set]
    laid_out <- matrix(0, length(rows), ncol(x), dimnames = list(NULL, colnames(x)))
    laid_out[place, ] <- x
    if (!is.null(offset)) {
      laid_offset <- numeric(length(rows))
      laid_offset[place] <- offset
    }
    set_of_row <- integer(length(rows))
    set_of_row[place] <- set
    sets_per_unit <- tabulate(groups$unit[global_set] - units[1] + 1, length(units))
    list(x = laid_out, offset = if (!is.null(offset)) laid_offset,
         set_of_row = set_of_row, place = place,
         chosen = place[groups$chosen_row[global_set] - rows[1] + 1], sets = n_sets,
         runs = list(start = run_start, sets = run_sets, size = sizes),
         set_order = order(by_run), set_bounds = c(0, cumsum(sets_per_unit)))
  },

  # Per class, each set's log-sum of utilities and probability-weighted mean
  # covariates (logsum_score), then the chosen alternative's utility and
  # covariates minus those, added up over each unit's sets.
  class_terms = function(block, beta, curvature) {
    x <- block$x
    utility <- block_linear_predictor(block, beta)
    per_class <- lapply(seq_len(ncol(beta)), function(c) {
      sums <- choice_set_sums(block, utility[, c])
      list(log_sum = sums[, 1], mean_x = sums[, -1, drop = FALSE])
    })
    stacked <- do.call(rbind, lapply(seq_len(ncol(beta)), function(c) {
      kernel_group_sum(cbind(utility[block$chosen, c] - per_class[[c]]$log_sum,
                             x[block$chosen, , drop = FALSE] - per_class[[c]]$mean_x),
                       block$set_bounds)
    }))
    terms <- list(loglik = matrix(stacked[, 1], block$units),
                  score = stacked[, -1, drop = FALSE])
    if (curvature) {
      # A set's curvature is minus the covariance of its covariates under the
      # choice probabilities: -(sum_j p_j x_j x_j' - mean mean'); a set takes
      # its unit's weight.
      set_unit <- rep.int(seq_len(block$units), diff(block$set_bounds))
      terms$curvature <- function(weights) {
        lapply(seq_len(ncol(beta)), function(c) {
          set_weight <- weights[set_unit, c]
          probability <- exp(utility[, c] - per_class[[c]]$log_sum[block$set_of_row])
          crossprod(per_class[[c]]$mean_x * sqrt(set_weight)) -
            crossprod(x * sqrt(probability * set_weight[block$set_of_row]))
        })
      }
    }
    terms
  },

  row_probabilities = function(block, beta) {
    utility <- block_linear_predictor(block, beta)
    probability <- vapply(seq_len(ncol(beta)), function(c) {
      exp(utility[, c] - choice_set_sums(block, utility[, c])[block$set_of_row, 1])
    }, numeric(nrow(utility)))
    probability[block$place, , drop = FALSE]
  }
)

# The log-sum of the utilities of each set of a choice block and the
# probability-weighted means of its covariates, sets x (1 + covariates) in
# set order: logsum_score on each run of sets of one size.
choice_set_sums <- function(block, utility) {
  runs <- block$runs
  sums <- lapply(seq_along(runs$size), function(r) {
    rows <- runs$start[r] + seq_len(runs$sets[r] * runs$size[r])
    kernel_logsum_score(utility[rows], block$x[rows, , drop = FALSE], runs$sets[r])
  })
  if (length(sums) == 1) sums[[1]] else do.call(rbind, sums)[block$set_order, , drop = FALSE]
}

# Choice sets of the sorted rows: their sizes, the position of each row in
# its set, the chosen row of each set and the unit of each set. Every set
# must have exactly one chosen alternative.
choice_sets <- function(set, y, unit, response, set_label, unit_ids) {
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

# Each row's choice probability in each class, rows in the block's sorted
# order x classes, and its derivatives in the class's coefficients,
# p (x - mean_x) with mean_x the probability-weighted mean of the set, a
# rows x coefficients matrix per class.
choice_probability_derivatives <- function(block, beta) {
  utility <- block_linear_predictor(block, beta)
  per_class <- lapply(seq_len(ncol(beta)), function(c) {
    sums <- choice_set_sums(block, utility[, c])
    probability <- exp(utility[, c] - sums[block$set_of_row, 1])
    list(probability = probability[block$place],
         derivative = (probability * (block$x - sums[block$set_of_row, -1, drop = FALSE]))[
           block$place, , drop = FALSE])
  })
  list(probability = vapply(per_class, `[[`, numeric(length(block$place)), "probability"),
       derivative = lapply(per_class, `[[`, "derivative"))
}

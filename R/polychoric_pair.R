# One pair: the likelihood of a table and its maximisation (two-step or
# joint), the boundary cases and the start; the polyserial correlation of an
# ordinal and a continuous variable and the correlation of two continuous
# ones (two-step, with the univariate estimates fixed); the result of a pair
# or table as the front end reports it.

# Tables laid end to end (see end_to_end()) for the two-step searches of
# many at once (a "set"), with the thresholds of their variables (`cuts`,
# a list), the variables of each table's rows and columns (`variables`, a
# row each, as indices into `cuts`), and the thresholds of each table's
# rows and then of its columns, table after table (`thresholds`).
table_set <- function(tables, cuts, variables = matrix(seq_along(cuts), 2)) {
  c(tables, list(cuts = cuts, variables = variables,
                 thresholds = unlist(cuts[as.vector(variables)], use.names = FALSE)))
}

# The set of tables `keep` (increasing) of a set.
set_subset <- function(set, keep) {
  c(some_tables(set, keep),
    list(cuts = set$cuts, variables = set$variables[, keep, drop = FALSE],
         thresholds = set$thresholds[end_to_end_parts(set$rows + set$columns - 2L, keep)]))
}

# Table k of a set: its counts (a matrix) and its thresholds (a list of
# the rows' and the columns').
set_table <- function(set, k) {
  before <- seq_len(k - 1)
  cells <- sum(set$rows[before] * set$columns[before]) + seq_len(set$rows[k] * set$columns[k])
  list(counts = matrix(set$counts[cells], set$rows[k], set$columns[k]),
       thresholds = set$cuts[set$variables[, k]])
}

# Sums of the rows of `values` (a vector or a matrix) over consecutive
# blocks of `sizes` rows: a matrix with a row per block.
block_sums <- function(values, sizes) {
  kernel_group_sum(as.matrix(values), c(0, cumsum(sizes)))
}

# The total count of each table of a set.
set_totals <- function(set) block_sums(set$counts, set$rows * set$columns)[, 1]

# The observed cells of a set, table after table: the table, row and
# column of each and its count, and their number in each table.
set_cells <- function(set) {
  size <- set$rows * set$columns
  observed <- which(set$counts > 0)
  table <- rep.int(seq_along(size), size)[observed]
  local <- observed - (cumsum(size) - size)[table] - 1L
  rows <- set$rows[table]
  list(table = table, n = set$counts[observed], row = local %% rows + 1L,
       column = local %/% rows + 1L, per_table = tabulate(table, length(size)))
}

# The edges of the categories of a set's tables: for each table -Inf, the
# thresholds of its rows, Inf, then -Inf, those of its columns, Inf; and
# where each table's edges start (row category i of table k lies between
# edges start[k] + i and start[k] + i + 1, column category j between
# start[k] + rows[k] + 1 + j and the next).
set_edges <- function(set) {
  n_edges <- set$rows + set$columns + 2L
  start <- cumsum(n_edges) - n_edges
  lower <- c(start + 1L, start + set$rows + 2L)
  upper <- c(start + set$rows + 1L, start + n_edges)
  edges <- double(sum(n_edges))
  edges[lower] <- -Inf
  edges[upper] <- Inf
  edges[-c(lower, upper)] <- set$thresholds
  list(edges = edges, start = start)
}

# The log-likelihood of each table of a set at rho = direction (1 or -1),
# in closed form: each observed cell's probability is the normal mass where
# the line x = direction * y crosses it, and the likelihood -Inf when the
# line misses one.
boundary_logliks <- function(set, direction) {
  cells <- set_cells(set)
  edges <- set_edges(set)
  at <- edges$start[cells$table]
  row_lower <- edges$edges[at + cells$row]
  row_upper <- edges$edges[at + cells$row + 1L]
  at <- at + set$rows[cells$table] + 1L + cells$column
  column <- if (direction > 0) list(edges$edges[at], edges$edges[at + 1L]) else {
    list(-edges$edges[at + 1L], -edges$edges[at])
  }
  lower <- pmax.int(row_lower, column[[1]])
  upper <- pmin.int(row_upper, column[[2]])
  met <- lower < upper
  terms <- rep(-Inf, length(met))
  terms[met] <- cells$n[met] * log(normal_between(lower[met], upper[met]))
  block_sums(terms, cells$per_table)[, 1]
}

# The log-likelihood of a table at rho = direction (1 or -1).
boundary_loglik <- function(counts, a, b, direction) {
  boundary_logliks(table_set(end_to_end(list(counts)), list(a, b)), direction)
}

# The direction, 1 or -1, of the boundary where the likelihood has its
# supremum, or 0 for an interior maximum. At rho = 1 with the thresholds
# from the margins, cell (i, j) gets the overlap of row i's and column j's
# share of the cumulative counts, so a table whose observed cells all have
# an overlap (they lie on a monotone path) is reproduced exactly: the
# saturated likelihood, above that of every |rho| < 1, which gives the
# empty cells some probability. Any other table has likelihood -Inf at
# both boundaries whatever the thresholds, which leaves its maximum inside.
# The comparison is exact for whole counts. A table without empty cells
# has no such path.
boundary_direction <- function(counts) {
  if (all(counts > 0)) return(0)
  on_path <- function(counts) {
    rows <- cumsum(rowSums(counts))
    columns <- cumsum(colSums(counts))
    lower <- outer(c(0, rows[-length(rows)]), c(0, columns[-length(columns)]), pmax)
    upper <- outer(rows, columns, pmin)
    observed <- counts > 0
    all(lower[observed] < upper[observed])
  }
  if (on_path(counts)) 1 else if (on_path(counts[, ncol(counts):1, drop = FALSE])) -1 else 0
}

# The boundary direction of each table of a set with thresholds other
# than the tables' margins (each variable's thresholds from all its
# answers): the likelihood at rho = +-1 is then not the saturated one, but
# finite when the line meets every observed cell, and the supremum when it
# is at least `loglik`, the searched maximum.
fixed_boundary_direction <- function(set, loglik) {
  up <- boundary_logliks(set, 1)
  down <- boundary_logliks(set, -1)
  ifelse(pmax.int(up, down) >= loglik, ifelse(up >= down, 1, -1), 0)
}

# Log-likelihood of a table at thresholds a, b and correlation rho, with
# its gradient and information in z = atanh(rho) (and in the thresholds
# when `joint`). The information is the observed one for the two-step
# estimate (when it is positive) and the expected one for the joint fit.
# `memo` goes to cell_log_probabilities().
table_likelihood <- function(counts, a, b, rho, joint, memo = NULL) {
  if (!joint) {
    return(two_step_likelihood(table_set(end_to_end(list(counts)), list(a, b)), list(memo))(rho))
  }
  log_prob <- cell_log_probabilities(a, b, rho, memo)
  prob <- exp(log_prob)
  observed <- counts > 0
  loglik <- sum(counts[observed] * log_prob[observed])
  # Empty cells add nothing to the score.
  ratio <- counts / prob
  ratio[!observed] <- 0
  d_rho <- corner_difference(corner_densities(a, b, rho)$density)
  dz <- 1 - rho^2
  jacobian <- cbind(as.vector(d_rho) * dz, threshold_jacobian(a, b, rho),
                    t_threshold_jacobian(a, b, rho))
  gradient <- drop(crossprod(jacobian, as.vector(ratio)))
  # Cells whose probability underflows to 0 (far from the diagonal at a
  # correlation near +-1) add nothing: their derivatives vanish faster.
  kept <- as.vector(prob) > 0
  information <- sum(counts) *
    crossprod(jacobian[kept, , drop = FALSE] / prob[kept], jacobian[kept, , drop = FALSE])
  list(loglik = loglik, value = loglik, gradient = gradient, information = information,
       rho = rho, a = a, b = b)
}

# The order of the Taylor series in rho of the cell probabilities that
# the two-step search takes between evaluations through the kernel.
series_order <- 12

# The first search of a two-step fit, on the Taylor series at the start,
# moves at most this far in atanh(rho).
series_reach <- 0.1

# The two-step log-likelihoods of the tables of a set (see table_set()) as
# a function of their correlations rho (a vector), with their thresholds
# fixed: each table's log-likelihood, and their sum as `value`, with the
# gradient and information in z = atanh(rho) of each (the information of
# the sum is diagonal), and whether each table's cell probabilities were
# exact (`exact`).
#
# The cell probabilities come from their Taylor series in rho (to
# series_order, every derivative in closed form: see
# corner_density_series()) at each table's last evaluation through the
# kernel, its anchor. The series is used only as far from the anchor as its
# last two terms stay below the rounding of every observed cell's
# probability (and within a quarter of the distance to +-1), where it is
# exact to rounding; a table whose rho is farther is evaluated through the
# kernel again. With `series`, the series is used wherever rho is, once
# every table has an anchor (value -Inf where a cell's probability is not
# positive).
#
# What does not change with rho is computed once, for all tables
# together: the observed cells, the coordinates of the finite corners
# (a_i, b_j) and where the corners of each cell lie among all corners, so
# that an evaluation is a few vector operations over the cells of all
# tables. The sums run over the observed cells only: an empty cell's
# probability may underflow to 0. `memos` (environments, one per table,
# or NULL) keep each table's grids.
two_step_likelihood <- function(set, memos = NULL) {
  m <- length(set$rows)
  n_a <- set$rows - 1L
  n_b <- set$columns - 1L
  cuts_at <- cumsum(n_a + n_b) - n_a - n_b
  cells <- set_cells(set)
  cell_table <- cells$table
  n_cells <- cells$n
  cells_per_table <- cells$per_table
  totals <- set_totals(set)
  # The finite corners (a_i, b_j) of each table, column by column, laid
  # end to end, and the four corners of each observed cell among them (0
  # for a corner on an infinite edge, where the density is 0).
  n_corners <- n_a * n_b
  corners_start <- cumsum(n_corners) - n_corners
  corner_table <- rep.int(seq_len(m), n_corners)
  corner <- sequence(n_corners) - 1L
  i <- corner %% n_a[corner_table] + 1L
  j <- corner %/% n_a[corner_table] + 1L
  x <- set$thresholds[cuts_at[corner_table] + i]
  y <- set$thresholds[cuts_at[corner_table] + n_a[corner_table] + j]
  product <- x * y
  squares <- x * x + y * y
  corner_at <- function(i, j) {
    table_a <- n_a[cell_table]
    (corners_start[cell_table] + i + (j - 1L) * table_a) *
      (i >= 1L & i <= table_a & j >= 1L & j <= n_b[cell_table])
  }
  row <- cells$row
  column <- cells$column
  cell_corners <- cbind(corner_at(row, column), corner_at(row - 1L, column),
                        corner_at(row, column - 1L), corner_at(row - 1L, column - 1L))
  cell_log_probability <- function(k, rho) {
    cuts <- set$cuts[set$variables[, k]]
    cell_log_probabilities(cuts[[1]], cuts[[2]], rho, memos[[k]])
  }
  # The probabilities of the observed cells `cells` of tables `far`
  # through the kernel.
  kernel_probabilities <- function(far, cells, rho) {
    masses <- tables_log_masses(set$cuts, set$variables[, far, drop = FALSE], rho[far],
                                memos[far])
    log_mass <- masses$log_mass
    largest <- vapply(log_mass, max, 0)
    log_total <- largest + log(vapply(seq_along(far), function(i) {
      sum(exp(log_mass[[i]] - largest[i]))
    }, 0))
    # Each observed cell among the kernel's, whose fine side's categories
    # run fastest.
    table <- rep.int(seq_along(far), cells_per_table[far])
    size <- lengths(log_mass)
    transposed <- masses$fine_is_b[table]
    at <- (cumsum(size) - size)[table] +
      transposed * (column[cells] + (row[cells] - 1L) * set$columns[far][table]) +
      (!transposed) * (row[cells] + (column[cells] - 1L) * set$rows[far][table])
    exp(unlist(log_mass, use.names = FALSE)[at] - log_total[table])
  }
  # The anchors: each table's rho and reach, and the coefficients of the
  # series of its observed cells' probabilities (a vector over the cells
  # for each power).
  anchor <- list(rho = rep(NA_real_, m), reach = double(m),
                 coefficients = rep(list(double(length(n_cells))), series_order + 1))
  # The anchors of tables `far` moved to their rho: cell probabilities
  # through the kernel, the other coefficients from the corner densities'
  # series (the derivative of a cell's probability in rho is the
  # difference over its corners of the density).
  anchored <- function(far, rho) {
    cells <- end_to_end_parts(cells_per_table, far)
    corners <- end_to_end_parts(n_corners, far)
    prob <- kernel_probabilities(far, cells, rho)
    density <- corner_density_series(product[corners], squares[corners],
                                     rho[corner_table[corners]], series_order - 1)
    # Each cell's corners among `corners`, after which comes a zero.
    position <- integer(length(corner_table) + 1L)
    position[corners + 1L] <- seq_along(corners)
    position[1] <- length(corners) + 1L
    at <- position[cell_corners[cells, , drop = FALSE] + 1L]
    coefficients <- c(list(prob), lapply(seq_len(series_order), function(power) {
      drop(matrix(c(density[[power]], 0)[at], ncol = 4) %*% c(1, -1, -1, 1)) / power
    }))
    # Where the last two terms reach the rounding of the probability.
    reach <- pmin.int((.Machine$double.eps * prob /
                         abs(coefficients[[series_order]]))^(1 / (series_order - 1)),
                      (.Machine$double.eps * prob /
                         abs(coefficients[[series_order + 1]]))^(1 / series_order))
    ends <- cumsum(cells_per_table[far])
    for (power in seq_along(coefficients)) {
      anchor$coefficients[[power]][cells] <- coefficients[[power]]
    }
    anchor$reach[far] <- pmin.int(vapply(seq_along(far), function(i) {
      min(reach[(ends[i] - cells_per_table[far[i]] + 1L):ends[i]])
    }, 0), (1 - abs(rho[far])) / 4)
    anchor$rho[far] <- rho[far]
    anchor <<- anchor
  }
  function(rho, series = FALSE) {
    delta <- rho - anchor$rho
    if (!series || anyNA(delta)) {
      far <- which(is.na(delta) | !(abs(delta) <= anchor$reach))
      if (length(far)) anchored(far, rho)
      delta <- rho - anchor$rho
    }
    # The polynomial and its first two derivatives at delta (Horner).
    t <- delta[cell_table]
    coefficients <- anchor$coefficients
    prob <- coefficients[[series_order + 1]]
    d_rho <- d2_rho <- 0
    for (power in series_order:1) {
      d2_rho <- d2_rho * t + d_rho
      d_rho <- d_rho * t + prob
      prob <- prob * t + coefficients[[power]]
    }
    d2_rho <- 2 * d2_rho
    if (!all(prob > 0)) return(list(value = -Inf))
    ratio <- n_cells / prob
    sums <- block_sums(cbind(n_cells * log(prob), ratio * d_rho, ratio * d2_rho,
                             ratio * d_rho^2 / prob), cells_per_table)
    dz <- 1 - rho^2
    gradient <- sums[, 2] * dz
    # -d2 l / dz2 = -(l_rho_rho dz^2 + l_rho d2rho/dz2), d2rho/dz2 = -2 rho dz.
    information <- -((sums[, 3] - sums[, 4]) * dz^2 - 2 * rho * gradient)
    for (k in which(!(information > 0))) {
      # The expected information, over all cells.
      all_cells <- exp(cell_log_probability(k, rho[k]))
      cuts <- set$cuts[set$variables[, k]]
      d_all <- corner_difference(corner_densities(cuts[[1]], cuts[[2]], rho[k])$density)
      information[k] <- totals[k] * sum((d_all^2 / all_cells)[all_cells > 0]) * dz[k]^2
    }
    loglik <- sums[, 1]
    list(loglik = unname(loglik), value = sum(loglik), gradient = unname(gradient),
         information = unname(information), rho = rho, exact = abs(delta) <= anchor$reach)
  }
}

# atanh(rho) is searched within +-search_limit (|rho| <= 0.99999).
search_limit <- atanh(0.99999)

# Maximises the joint likelihood of a table in z = atanh(rho) and the
# thresholds (kept in increasing order) by newton_ascent(), from thresholds
# a, b and correlation rho, with steps of at most 2 and z within
# +-search_limit. Returns what maximise_correlation() does.
maximise_table <- function(counts, a, b, rho, options, memo = NULL) {
  n_a <- length(a)
  unpack <- function(theta) {
    list(rho = tanh(theta[1]), a = theta[1 + seq_len(n_a)], b = theta[-(1:(1 + n_a))])
  }
  evaluate <- function(theta) {
    p <- unpack(theta)
    table_likelihood(counts, p$a, p$b, p$rho, TRUE, memo)
  }
  ordered <- function(theta) {
    p <- unpack(theta)
    !is.unsorted(p$a, strictly = TRUE) && !is.unsorted(p$b, strictly = TRUE)
  }
  limit <- c(search_limit, rep(Inf, length(a) + length(b)))
  search <- newton_ascent(c(atanh(rho), a, b), evaluate,
                          tolerance = options$tolerance * sum(counts),
                          max_steps = options$max_iterations, max_step = 2, feasible = ordered,
                          lower = -limit, upper = limit)
  list(fit = search$at, iterations = search$iterations, converged = search$converged,
       at_limit = search$at_bound, message = search$message)
}

# The inverse of the small matrix of a fit, by a division when it is 1 x 1;
# NULL when the matrix is singular or the inverse not finite.
solve_small <- function(matrix) {
  answer <- if (nrow(matrix) == 1) diag(1) / matrix[1] else {
    tryCatch(solve(matrix), error = function(e) NULL)
  }
  if (is.null(answer) || !all(is.finite(answer))) NULL else answer
}

# Starting correlations of the tables of a set, from the tetrachoric
# series: with each variable scored by the mean of its latent normal
# within the category, the covariance of the scores is
# sum_k rho^k / k! E[s_x He_k(X)] E[s_y He_k(Y)] (He_k the Hermite
# polynomials). The series to k = 3, solved for rho by Newton steps from
# its first term, is within about 0.01 of the estimate for moderate
# correlations; kept away from the boundary.
start_correlations <- function(set) {
  m <- length(set$rows)
  edges <- set_edges(set)
  # The categories of each table's rows, then of its columns, by their
  # lower edges; scores and moments of each such variable (2 per table).
  upper_ends <- c(edges$start + set$rows + 1L, edges$start + set$rows + set$columns + 2L)
  lower <- seq_along(edges$edges)[-upper_ends]
  lo <- edges$edges[lower]
  hi <- edges$edges[lower + 1L]
  density_lo <- dnorm(lo)
  density_hi <- dnorm(hi)
  score <- (density_lo - density_hi) / normal_between(lo, hi)
  # Differences over each category of functions of its edges times the
  # density, which is 0 at the infinite edges (taken as 0 there).
  lo[!is.finite(lo)] <- 0
  hi[!is.finite(hi)] <- 0
  moments <- block_sums(score * cbind(density_lo - density_hi, lo * density_lo - hi * density_hi,
                                      (lo^2 - 1) * density_lo - (hi^2 - 1) * density_hi),
                        as.vector(rbind(set$rows, set$columns)))
  coefficient <- moments[2 * seq_len(m) - 1, , drop = FALSE] *
    moments[2 * seq_len(m), , drop = FALSE] / rep(c(1, 2, 6), each = m)
  cells <- set_cells(set)
  first <- cumsum(c(0L, as.vector(rbind(set$rows, set$columns))))
  products <- cells$n * score[first[2 * cells$table - 1] + cells$row] *
    score[first[2 * cells$table] + cells$column]
  covariance <- block_sums(cbind(products, cells$n), cells$per_table)
  covariance <- covariance[, 1] / covariance[, 2]
  r <- covariance / coefficient[, 1]
  for (step in 1:4) {
    r <- r - (coefficient[, 1] * r + coefficient[, 2] * r^2 + coefficient[, 3] * r^3 - covariance) /
      (coefficient[, 1] + 2 * coefficient[, 2] * r + 3 * coefficient[, 3] * r^2)
    r <- pmax.int(-0.95, pmin.int(0.95, r))
  }
  ifelse(is.finite(r), r, 0)
}

# The fit of one table: estimates, standard errors, the log-likelihood,
# the convergence record and the warnings to give (as text, so that the
# caller gives them in the same order however the pairs were computed).
# `thresholds` (a list of two unnamed vectors) are those of the table's
# margins, or with `fixed` other ones to hold fixed (the two-step method
# with each variable's thresholds from all its answers); NULL takes them
# from the margins. Thresholds, score and covariance matrix are unnamed.
fit_table <- function(counts, method, std_err, options, thresholds = NULL, fixed = FALSE) {
  if (sum(counts) == 0) return(not_estimable("no observation is complete on the pair"))
  if (nrow(counts) < 2 || ncol(counts) < 2) {
    return(not_estimable("a variable has a single observed category"))
  }
  joint <- method == "ml"
  thresholds <- thresholds %||% table_margins(counts)
  a <- thresholds[[1]]
  b <- thresholds[[2]]
  direction <- if (fixed) 0 else boundary_direction(counts)
  if (direction == 0) {
    # Keeps the table's grids from one evaluation to the next.
    memo <- new.env(parent = emptyenv())
    set <- table_set(end_to_end(list(counts)), thresholds)
    search <- search_two_step(set, options, list(memo))
    if (joint) search <- maximise_table(counts, a, b, search$fit$rho, options, memo)
    if (fixed) direction <- fixed_boundary_direction(set, search$fit$loglik)
  }
  if (direction != 0) {
    # The one evaluation, at the limit of the search, gives the score there.
    limit <- table_likelihood(counts, a, b, direction * tanh(search_limit), joint)
    limit$loglik <- boundary_loglik(counts, a, b, direction)
    search <- list(fit = limit, iterations = if (fixed) search$iterations else 0L,
                   converged = FALSE, at_limit = FALSE)
  }
  if (!joint) search$fit[c("a", "b")] <- list(a, b)
  table_record(search, direction, std_err)
}

# The thresholds of a table's margins.
table_margins <- function(counts) {
  list(unname(margin_thresholds(rowSums(counts))), unname(margin_thresholds(colSums(counts))))
}

# The record of a table's fit from its search (see fit_table()), at the
# boundary `direction` when it is not 0.
table_record <- function(search, direction, std_err) {
  fit <- search$fit
  boundary <- direction != 0
  warnings <- if (boundary) {
    sprintf("the likelihood rises toward rho = %d: the estimate is that boundary value",
            direction)
  } else search_warnings(search, fit$rho)
  score <- fit$gradient
  score[1] <- score[1] / (1 - fit$rho^2)
  vcov <- NULL
  if (std_err && !boundary) {
    vcov <- rho_scale_vcov(as.matrix(fit$information), fit$rho)
    if (is.null(vcov)) {
      warnings <- c(warnings, "the information matrix is singular: no standard errors")
    }
  }
  list(rho = if (boundary) direction else fit$rho, std_err = if (is.null(vcov)) NA_real_ else {
         sqrt(vcov[1, 1])
       }, convergence = if (boundary) 2L else if (search$converged) 0L else 1L,
       boundary = boundary, warnings = warnings, thresholds = list(fit$a, fit$b),
       vcov = vcov, loglik = fit$loglik, score = score, iterations = search$iterations)
}

# Two-step searches of the tables of a set, all at once: their
# log-likelihoods add up, each in its own rho, so newton_ascent() over all
# their z = atanh(rho), with the diagonal information of the sum, finds the
# maximum of each while the work of a step is shared. Its rule is made as
# strict as that of a search of the table with the fewest observations
# alone. A first search on the Taylor series of the cell probabilities at
# the starts (each table's one evaluation through the kernel) ends where
# that series is exact for starts within a few hundredths of the estimates,
# and is then the search proper; otherwise the search proper continues
# from there, through the kernel where the series is not exact. Returns
# what maximise_correlation() does, and `settled`: whether each table's own
# half Newton decrement is at most its tolerance.
search_two_step <- function(set, options, memos = NULL) {
  n <- set_totals(set)
  likelihood <- two_step_likelihood(set, memos)
  near <- maximise_correlation(function(rho) likelihood(rho, series = TRUE),
                               start_correlations(set), min(n), options, reach = series_reach)
  search <- if (near$converged && isTRUE(all(near$fit$exact))) near else {
    proper <- maximise_correlation(likelihood, near$fit$rho, min(n), options)
    proper$iterations <- near$iterations + proper$iterations
    proper
  }
  fit <- search$fit
  search$settled <- fit$information > 0 &
    fit$gradient^2 / fit$information / 2 <= options$tolerance * n
  search
}

# The two-step fits of the tables of a set (see fit_table(); `fixed` a
# logical vector): rho, std_err, convergence and warnings (a list) of
# each. The tables that a joint search settles, inside the limits of rho
# and (with fixed thresholds) above the likelihood at +-1, take its
# estimates; the others, those on a monotone path and those that cannot be
# estimated are fitted one by one.
fit_tables <- function(set, fixed, std_err, options) {
  m <- length(set$rows)
  size <- set$rows * set$columns
  estimable <- set_totals(set) > 0 & set$rows > 1 & set$columns > 1
  # A table without empty cells has its maximum inside.
  searched <- estimable & (fixed | block_sums((set$counts == 0) + 0, size)[, 1] == 0)
  for (k in which(estimable & !searched)) {
    searched[k] <- boundary_direction(set_table(set, k)$counts) == 0
  }
  fits <- list(rho = rep(NA_real_, m), std_err = rep(NA_real_, m),
               convergence = rep(NA_integer_, m), warnings = vector("list", m))
  done <- logical(m)
  joint <- which(searched)
  if (length(joint)) {
    subset <- set_subset(set, joint)
    search <- search_two_step(subset, options)
    fit <- search$fit
    settled <- search$settled & abs(atanh(fit$rho)) < search_limit
    check <- which(settled & fixed[joint])
    if (length(check)) {
      settled[check] <- fixed_boundary_direction(set_subset(subset, check), fit$loglik[check]) == 0
    }
    k <- joint[settled]
    fits$rho[k] <- fit$rho[settled]
    # As rho_scale_vcov() computes it.
    if (std_err) {
      fits$std_err[k] <- sqrt(1 / (fit$information / ((1 - fit$rho^2) * (1 - fit$rho^2))))[settled]
    }
    fits$convergence[k] <- 0L
    done[k] <- TRUE
  }
  for (k in which(!done)) {
    table <- set_table(set, k)
    record <- fit_table(table$counts, "two-step", std_err, options, table$thresholds, fixed[k])
    fits$rho[k] <- record$rho
    fits$std_err[k] <- record$std_err
    fits$convergence[k] <- record$convergence
    fits$warnings[k] <- list(record$warnings)
  }
  fits
}

# The record of a pair whose correlation cannot be estimated.
not_estimable <- function(reason) {
  list(rho = NA_real_, std_err = NA_real_, convergence = NA_integer_, boundary = FALSE,
       warnings = paste0(reason, ": the correlation is NA"))
}

# The warning of a search that stopped at the limit of rho or did not
# converge, if any.
search_warnings <- function(search, rho) {
  if (search$at_limit) {
    sprintf("the likelihood still rises at rho = %.5f, the limit of the search", rho)
  } else if (!search$converged) {
    sprintf("the search did not converge: %s", search$message)
  } else character(0)
}

# The covariance matrix of (rho, ...) from the information in
# (atanh(rho), ...): d z / d rho = 1 / (1 - rho^2). NULL when singular.
rho_scale_vcov <- function(information, rho) {
  scale <- c(1 - rho^2, rep(1, nrow(information) - 1))
  solve_small(information / tcrossprod(scale))
}

# newton_ascent() over z = atanh(rho) alone, within +-search_limit (and
# within `reach` of the start) and with steps of at most 2, for a
# likelihood given as a function of rho; `n` (the number of observations)
# scales the tolerance. Returns the
# evaluation at the estimate, the number of steps taken, whether the
# search converged or stopped at the limit of z with the likelihood still
# rising outward, and why it stopped otherwise.
maximise_correlation <- function(likelihood, rho, n, options, reach = Inf) {
  z <- atanh(rho)
  search <- newton_ascent(z, function(z) likelihood(tanh(z)),
                          tolerance = options$tolerance * n, max_steps = options$max_iterations,
                          max_step = 2, lower = pmax.int(-search_limit, z - reach),
                          upper = pmin.int(search_limit, z + reach))
  list(fit = search$at, iterations = search$iterations, converged = search$converged,
       at_limit = search$at_bound, message = search$message)
}

# The record of a two-step fit of rho alone (polyserial, Pearson).
correlation_record <- function(search, std_err) {
  fit <- search$fit
  se <- NA_real_
  warnings <- search_warnings(search, fit$rho)
  if (std_err) {
    vcov <- rho_scale_vcov(fit$information, fit$rho)
    if (is.null(vcov)) {
      warnings <- c(warnings, "the information matrix is singular: no standard errors")
    } else se <- sqrt(vcov[1, 1])
  }
  list(rho = fit$rho, std_err = se, convergence = if (search$converged) 0L else 1L,
       boundary = FALSE, warnings = warnings, iterations = search$iterations)
}

# The log-likelihood of the ordinal part of a polyserial pair at rho, with
# its gradient and information in z = atanh(rho): observation i, with
# standardised continuous value x_i and category k_i, adds w_i log P_i, where
# P_i = Phi(u(t_k)) - Phi(u(t_(k-1))) and u(t) = (t - rho x_i) / s,
# s = sqrt(1 - rho^2) (the continuous part does not depend on rho).
# `lower` and `upper` are the thresholds around each observation's category
# (-Inf and Inf at the ends). The information is the observed one when
# positive, else the outer product of the scores.
polyserial_likelihood <- function(x, lower, upper, weights, rho) {
  s <- sqrt((1 - rho) * (1 + rho))
  hi <- polyserial_edge(upper, x, rho, s)
  lo <- polyserial_edge(lower, x, rho, s)
  p <- normal_between(lo$limit, hi$limit)
  score <- (hi$density * hi$du - lo$density * lo$du) / p
  curvature <- (hi$density * (hi$ddu - hi$u * hi$du^2) -
                  lo$density * (lo$ddu - lo$u * lo$du^2)) / p - score^2
  w <- weights %||% 1
  gradient <- sum(w * score)
  dz <- s * s
  information <- -(sum(w * curvature) * dz^2 - 2 * rho * dz * gradient)
  if (!(information > 0)) information <- sum(w * score^2) * dz^2
  list(loglik = sum(w * log(p)), value = sum(w * log(p)), gradient = gradient * dz,
       information = matrix(information), rho = rho, score = score)
}

# u = (t - rho x) / s at one edge of each observation's category (`limit`,
# infinite at an infinite edge), with its first two derivatives in rho and
# the normal density at u. At an infinite edge the density is 0 and the
# other terms, which it multiplies, are kept finite.
polyserial_edge <- function(edge, x, rho, s) {
  finite <- is.finite(edge)
  t <- edge
  t[!finite] <- 0
  u <- (t - rho * x) / s
  density <- dnorm(u)
  density[!finite] <- 0
  limit <- u
  limit[!finite] <- edge[!finite]
  list(u = u, limit = limit, du = (rho * t - x) / s^3,
       ddu = t / s^3 + 3 * rho * (rho * t - x) / s^5, density = density)
}

# The two-step polyserial correlation of standardised continuous values `x`
# and ordinal codes (1..K, no missing values) with thresholds `a`, both
# fixed. The start is the classical ad hoc estimate, the covariance of x
# and the codes over the sum of the normal densities at the thresholds.
fit_polyserial <- function(x, codes, a, weights, std_err, options) {
  n <- if (is.null(weights)) length(x) else sum(weights)
  if (n == 0) return(not_estimable("no observation is complete on the pair"))
  if (length(a) == 0) return(not_estimable("a variable has a single observed category"))
  edges <- c(-Inf, a, Inf)
  lower <- edges[codes]
  upper <- edges[codes + 1L]
  w <- weights %||% 1
  centred <- codes - sum(w * codes) / n
  start <- max(-0.95, min(0.95, sum(w * x * centred) / (n * sum(dnorm(a)))))
  if (!is.finite(start)) start <- 0
  search <- maximise_correlation(function(rho) {
    polyserial_likelihood(x, lower, upper, weights, rho)
  }, start, n, options)
  record <- correlation_record(search, std_err)
  record$loglik <- search$fit$loglik + normal_loglik(x, weights)
  record
}

# The log-likelihood of standardised values `x` as normal ones, in the
# units of their standardisation (the continuous part of a polyserial or
# Pearson likelihood; the Jacobian of the standardisation left out).
normal_loglik <- function(x, weights = NULL) sum((weights %||% 1) * dnorm(x, log = TRUE))

# The joint log-likelihood of the ordinal part of a polyserial pair in rho
# and the thresholds `a` (see polyserial_likelihood()), with its gradient
# and observed information in z = atanh(rho) and the thresholds. Each
# observation depends on rho and on the thresholds at the two edges of its
# category; its second derivatives are summed by category.
polyserial_joint_likelihood <- function(x, codes, a, weights, rho) {
  k <- length(a) + 1L
  edges <- c(-Inf, a, Inf)
  s <- sqrt((1 - rho) * (1 + rho))
  hi <- polyserial_edge(edges[codes + 1L], x, rho, s)
  lo <- polyserial_edge(edges[codes], x, rho, s)
  p <- normal_between(lo$limit, hi$limit)
  if (!all(p > 0)) return(list(value = -Inf))
  g_hi <- hi$density / p
  g_lo <- lo$density / p
  score <- g_hi * hi$du - g_lo * lo$du
  # Scores in the upper and lower edge's threshold, then the second
  # derivatives: in rho, rho and each edge, each edge, the two edges.
  s_hi <- g_hi / s
  s_lo <- -g_lo / s
  w <- weights %||% rep(1, length(x))
  terms <- w * cbind(log(p), score, s_hi, s_lo,
                     g_hi * (hi$ddu - hi$u * hi$du^2) - g_lo * (lo$ddu - lo$u * lo$du^2) - score^2,
                     g_hi * (rho / s^3 - hi$u * hi$du / s) - score * s_hi,
                     -g_lo * (rho / s^3 - lo$u * lo$du / s) - score * s_lo,
                     -g_hi * hi$u / s^2 - s_hi^2, g_lo * lo$u / s^2 - s_lo^2, -s_hi * s_lo)
  by_category <- matrix(0, k, ncol(terms))
  sums <- rowsum(terms, codes, reorder = TRUE)
  by_category[as.integer(rownames(sums)), ] <- sums
  upper <- seq_len(k - 1)
  lower <- upper + 1L
  g_rho <- sum(by_category[, 2])
  gradient <- c(g_rho, by_category[upper, 3] + by_category[lower, 4])
  hessian <- diag(c(sum(by_category[, 5]), by_category[upper, 8] + by_category[lower, 9]), k)
  hessian[1, -1] <- hessian[-1, 1] <- by_category[upper, 6] + by_category[lower, 7]
  if (k > 2) {
    # Thresholds m and m + 1 meet in category m + 1.
    between <- by_category[lower[-(k - 1)], 10]
    hessian[cbind(2 + seq_along(between), 1 + seq_along(between))] <- between
    hessian[cbind(1 + seq_along(between), 2 + seq_along(between))] <- between
  }
  # In z = atanh(rho): d rho / dz = 1 - rho^2, d2 rho / dz2 = -2 rho (1 - rho^2).
  dz <- s * s
  scale <- c(dz, rep(1, k - 1))
  information <- -hessian * tcrossprod(scale)
  information[1, 1] <- information[1, 1] + 2 * rho * dz * g_rho
  loglik <- sum(by_category[, 1])
  list(loglik = loglik, value = loglik, gradient = gradient * scale, information = information,
       rho = rho, a = a)
}

# The joint maximum likelihood polyserial correlation of standardised
# continuous values `x` and ordinal codes (1..K, every category taken, no
# missing values): rho and the thresholds together, from the two-step
# estimate. The likelihood of the pair is that of the continuous variable
# as normal times an ordinal probit of the codes on it, whose intercepts
# and slope are free: the mean and (maximum likelihood) variance that
# standardise `x` are then the joint estimates, and rho and the thresholds
# maximise the probit part. Their covariance matrix adds to the inverse
# information of that part what they inherit from the mean and the
# variance at a fixed probit: d rho / d log sd = rho (1 - rho^2),
# d a / d log sd = -rho^2 a and d a / d mean = -rho / sd, with
# var(log sd) = 1 / (2 n) and var(mean) = sd^2 / n.
fit_polyserial_joint <- function(x, codes, a, weights, std_err, options) {
  two_step <- fit_polyserial(x, codes, a, weights, FALSE, options)
  if (is.na(two_step$convergence)) return(two_step)
  n <- if (is.null(weights)) length(x) else sum(weights)
  n_a <- length(a)
  evaluate <- function(theta) {
    polyserial_joint_likelihood(x, codes, theta[-1], weights, tanh(theta[1]))
  }
  limit <- c(search_limit, rep(Inf, n_a))
  search <- newton_ascent(c(atanh(two_step$rho), a), evaluate,
                          tolerance = options$tolerance * n, max_steps = options$max_iterations,
                          max_step = 2, lower = -limit, upper = limit,
                          feasible = function(theta) !is.unsorted(theta[-1], strictly = TRUE))
  fit <- search$at
  score <- fit$gradient
  score[1] <- score[1] / (1 - fit$rho^2)
  record <- list(rho = fit$rho, std_err = NA_real_,
                 convergence = if (search$converged) 0L else 1L, boundary = FALSE,
                 warnings = search_warnings(list(at_limit = search$at_bound,
                                                 converged = search$converged,
                                                 message = search$message), fit$rho),
                 iterations = search$iterations, thresholds = fit$a,
                 loglik = fit$loglik + normal_loglik(x, weights), score = score)
  if (std_err) {
    vcov <- rho_scale_vcov(fit$information, fit$rho)
    if (is.null(vcov)) {
      record$warnings <- c(record$warnings, "the information matrix is singular: no standard errors")
    } else {
      rho <- fit$rho
      by_sd <- c(rho * (1 - rho^2), -rho^2 * fit$a)
      by_mean <- c(0, rep(-rho, n_a))
      record$vcov <- vcov + tcrossprod(by_sd) / (2 * n) + tcrossprod(by_mean) / n
      record$std_err <- sqrt(record$vcov[1, 1])
    }
  }
  record
}

# The bivariate normal log-likelihood of two standardised variables at
# correlation rho (means and variances fixed), from the sums
# `sums` = c(n, sum x^2, sum y^2, sum x y), with gradient and observed
# information in z = atanh(rho).
pearson_likelihood <- function(sums, rho) {
  n <- sums[1]
  v <- (1 - rho) * (1 + rho)
  q <- sums[2] - 2 * rho * sums[4] + sums[3]
  g_rho <- (n * rho + sums[4]) / v - q * rho / v^2
  h_rho <- (n * (1 + rho^2) + 4 * rho * sums[4] - q) / v^2 - 4 * rho^2 * q / v^3
  loglik <- -n / 2 * log(v) - q / (2 * v)
  list(loglik = loglik, value = loglik, gradient = g_rho * v,
       information = matrix(-(h_rho * v^2 - 2 * rho * v * g_rho)), rho = rho)
}

# The two-step correlation of two standardised continuous variables from
# their sums (see pearson_likelihood()); with each standardised by the
# moments of the pair's own observations it is the Pearson correlation,
# where the search starts.
fit_pearson <- function(sums, std_err, options) {
  if (sums[1] == 0) return(not_estimable("no observation is complete on the pair"))
  start <- sums[4] / sqrt(sums[2] * sums[3])
  if (!is.finite(start)) return(not_estimable("a continuous variable has no variation"))
  search <- maximise_correlation(function(rho) pearson_likelihood(sums, rho), start,
                                 sums[1], options)
  correlation_record(search, std_err)
}

# The "polychoric" object of one table: `counts` (with named dimnames),
# the number of observations `nobs`, the thresholds as fit_table() takes
# them, and the (weighted) numbers of observations they come from
# (`totals`, by default `nobs`).
polychoric_pair <- function(counts, nobs, settings, call, thresholds = NULL, fixed = FALSE,
                            totals = rep(nobs, 2)) {
  method <- settings$method
  fit <- fit_table(counts, method, settings$std_err, settings$options, thresholds, fixed)
  if (!is.na(fit$convergence) && nobs < few_observations) {
    fit$warnings <- c(few_observations_warning(nobs), fit$warnings)
  }
  for (text in fit$warnings) warning(text, call. = FALSE)
  fit$warnings <- NULL
  fit$nobs <- as_count(nobs)
  labels <- dimnames(counts)
  if (is.na(fit$convergence)) {
    fit$thresholds <- list(numeric(0), numeric(0))
    fit$coefficients <- c(rho = NA_real_)
  } else {
    for (k in 1:2) names(fit$thresholds[[k]]) <- threshold_names(labels[[k]])
    fit$threshold_nobs <- threshold_nobs(totals, settings)
    fit$coefficients <- c(rho = fit$rho, if (method == "ml") {
      unlist(lapply(1:2, function(k) {
        cuts <- fit$thresholds[[k]]
        stats::setNames(cuts, paste0(names(labels)[k], ":", names(cuts)))
      }))
    })
    names(fit$score) <- c("rho", names(fit$coefficients)[-1])
    if (!is.null(fit$vcov)) dimnames(fit$vcov) <- rep(list(names(fit$coefficients)), 2)
  }
  names(fit$thresholds) <- names(labels)
  fit$counts <- counts
  fit$method <- method
  fit$estimator <- "polychoric"
  fit$call <- call
  structure(fit, class = "polychoric")
}

# The fit of two vectors `x` and `y` (named `names`), whose types come
# from their values or `ordered` as those of the columns of a data frame:
# the polychoric correlation of their table when both are ordinal, else
# the polyserial or Pearson correlation as in a matrix.
polychoric_vectors <- function(x, y, names, ordered, weights, settings, call) {
  if (length(x) != length(y)) {
    stop("\"x\" and \"y\" must have the same length", call. = FALSE)
  }
  what <- c("\"x\"", "\"y\"")
  weights <- resolve_weights(weights, n = length(x), sampling = settings$sampling)$weights
  values <- list(x, y)
  if (!is.null(weights) && !all(weights > 0)) {
    values <- lapply(values, `[`, weights > 0)
    weights <- weights[weights > 0]
  }
  # Coded as ordinal first: the codes tell the type, and an ordinal pair
  # takes them.
  names <- make.unique(names)
  coded <- stats::setNames(Map(ordinal_codes, values, what), names)
  types <- column_types(stats::setNames(values, names), ordered, coded)
  global <- settings$thresholds == "global"
  if (all(types == "ordinal")) {
    pair <- vectors_table(unname(coded), weights, global, settings$sampling)
    names(dimnames(pair$counts)) <- names
    fit <- polychoric_pair(corrected_table(pair$counts, settings$correct), pair$nobs, settings,
                           call, pair$thresholds, isTRUE(pair$fixed),
                           pair$totals %||% rep(pair$nobs, 2))
    if (settings$sampling && settings$std_err && !is.na(fit$std_err)) {
      fit$std_err <- sampling_std_err(pair$columns[[1]], pair$columns[[2]], fit$rho,
                                      pair$weights)
      fit$vcov <- NULL
    }
    return(fit)
  }
  columns <- Map(code_column, values, types, list(weights), what)
  ordinal <- which(types == "ordinal")
  if (length(ordinal)) {
    partner <- columns[[ordinal]]
    continuous <- columns[[3 - ordinal]]
    if (!global) partner$thresholds <- NULL
    fit <- fit_polyserial_pair(continuous$values, partner,
                               c(continuous$mean, continuous$variance), weights,
                               settings$std_err, settings$options, settings$method)
    thresholds <- stats::setNames(list(fit$thresholds[[1]] %||% columns[[ordinal]]$thresholds),
                                  names[ordinal])
    totals <- if (global) observed_total(columns[ordinal], weights) else fit$nobs
    fit$threshold_nobs <- threshold_nobs(totals, settings)
  } else {
    fit <- fit_continuous_pair(columns[[1]], columns[[2]], weights, global, settings)
    thresholds <- list()
  }
  fit$estimator <- if (length(ordinal)) "polyserial" else "pearson"
  if (settings$sampling && settings$std_err && isTRUE(fit$convergence == 0)) {
    fit$std_err <- sampling_std_err(columns[[1]], columns[[2]], fit$rho, weights)
    fit$vcov <- NULL
  }
  nobs <- if (settings$sampling) sum(!is.na(values[[1]]) & !is.na(values[[2]])) else fit$nobs
  correlation_pair(fit, thresholds, nobs, settings, call, names)
}

# The "polychoric" object of a polyserial or Pearson pair from its fit
# (see fit_polyserial_pair()), with the thresholds of its ordinal variable
# (a named list of one vector, or empty).
correlation_pair <- function(fit, thresholds, nobs, settings, call, names) {
  if (!is.na(fit$convergence) && nobs < few_observations) {
    fit$warnings <- c(few_observations_warning(nobs), fit$warnings)
  }
  for (text in fit$warnings) warning(text, call. = FALSE)
  joint <- settings$method == "ml" && length(thresholds) > 0
  coefficients <- c(rho = fit$rho, if (joint) {
    cuts <- thresholds[[1]]
    stats::setNames(cuts, paste0(names(thresholds), ":", names(cuts)))
  })
  vcov <- if (joint) fit$vcov else if (!is.na(fit$std_err)) matrix(fit$std_err^2)
  if (!is.null(vcov)) dimnames(vcov) <- rep(list(names(coefficients)), 2)
  if (!is.null(fit$score)) names(fit$score) <- names(coefficients)
  structure(list(rho = fit$rho, std_err = fit$std_err, thresholds = thresholds,
                 threshold_nobs = fit$threshold_nobs,
                 coefficients = coefficients, vcov = vcov, loglik = fit$loglik,
                 nobs = as_count(nobs), score = fit$score, boundary = FALSE,
                 convergence = fit$convergence, iterations = fit$iterations,
                 method = settings$method, estimator = fit$estimator, variables = names,
                 call = call),
            class = "polychoric")
}

# The (weighted) numbers of observations that two-step thresholds come
# from, by variable, for their standard errors; NULL under sampling
# weights and without standard errors.
threshold_nobs <- function(totals, settings) {
  if (settings$method == "two-step" && settings$std_err && !settings$sampling) totals
}

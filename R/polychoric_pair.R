# One pair: the likelihood of a table and its maximisation (two-step or
# joint), the boundary cases and the start; the polyserial correlation of an
# ordinal and a continuous variable and the correlation of two continuous
# ones (two-step, with the univariate estimates fixed); the result of a pair
# or table as the front end reports it.

# The log-likelihood at rho = direction (1 or -1), in closed form.
boundary_loglik <- function(counts, a, b, direction) {
  observed <- which(counts > 0)
  i <- (observed - 1L) %% nrow(counts) + 1L
  j <- (observed - 1L) %/% nrow(counts) + 1L
  boundary_cells_loglik(counts[observed], a, b, direction, i, j)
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

# The boundary direction with thresholds other than the table's margins
# (each variable's thresholds from all its answers): the likelihood at
# rho = +-1 is then not the saturated one, but finite when the line meets
# every observed cell, and the supremum when it is at least `loglik`, the
# searched maximum.
fixed_boundary_direction <- function(counts, a, b, loglik) {
  ends <- c(boundary_loglik(counts, a, b, 1), boundary_loglik(counts, a, b, -1))
  if (max(ends) >= loglik) c(1, -1)[which.max(ends)] else 0
}

# Log-likelihood of a table at thresholds a, b and correlation rho, with
# its gradient and information in z = atanh(rho) (and in the thresholds
# when `joint`). The information is the observed one for the two-step
# estimate (when it is positive) and the expected one for the joint fit.
# `memo` goes to cell_log_probabilities().
table_likelihood <- function(counts, a, b, rho, joint, memo = NULL) {
  if (!joint) return(two_step_likelihood(list(counts), list(list(a, b)), list(memo))(rho))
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

# Evaluations of the two-step likelihood within this distance of the last
# one through the kernel, relative to 1 - rho^2, take the cell
# probabilities from their Taylor series there (to the third derivative,
# all in closed form): the last steps of a search are far shorter, and the
# series is then exact to rounding.
taylor_reach <- 1e-5

# The first search of a two-step fit, on the Taylor series at the start,
# moves at most this far in atanh(rho).
series_reach <- 0.1

# The two-step log-likelihoods of tables (a list) as a function of their
# correlations rho (a vector), with the thresholds of each (a list of
# pairs of vectors) fixed: each table's log-likelihood, and their sum as
# `value`, with the gradient and information in z = atanh(rho) of each (the
# information of the sum is diagonal); with `series`, those of the Taylor
# series of the cell probabilities at each table's last evaluation through
# the kernel, wherever rho is (value -Inf where a cell's probability is not
# positive). What does not change with rho is computed once: the observed
# cells, the coordinates of the finite corners (a_i, b_j) and where the
# corners of each cell lie among all edges, so that an evaluation is the
# cell probabilities and a few vector operations over the cells of all
# tables. The sums run over the observed cells only: an empty cell's
# probability may underflow to 0. `memos` (environments, one per table,
# or NULL) keep each table's grids.
two_step_likelihood <- function(tables, thresholds, memos = NULL) {
  m <- length(tables)
  memos <- memos %||% replicate(m, new.env(parent = emptyenv()), simplify = FALSE)
  layout <- lapply(seq_len(m), function(k) {
    a <- thresholds[[k]][[1]]
    b <- thresholds[[k]][[2]]
    observed <- which(tables[[k]] > 0)
    # The corners over all edges (-Inf, a, Inf) x (-Inf, b, Inf), column by
    # column; the density is 0 at an infinite edge. The upper-right corner
    # of each observed cell among them.
    rows <- length(a) + 2
    list(observed = observed, n = tables[[k]][observed], rows = rows,
         size = rows * (length(b) + 2), x = rep.int(a, length(b)), y = rep(b, each = length(a)),
         interior = rep.int(seq_along(a) + 1L, length(b)) +
           rep(seq_along(b) * rows, each = length(a)),
         upper = (observed - 1L) %% (rows - 1L) + 2L +
           ((observed - 1L) %/% (rows - 1L) + 1L) * rows)
  })
  part <- function(name) lapply(layout, `[[`, name)
  cells_per_table <- lengths(part("observed"))
  corners_per_table <- lengths(part("x"))
  cell_table <- rep.int(seq_len(m), cells_per_table)
  corner_table <- rep.int(seq_len(m), corners_per_table)
  offset <- cumsum(vapply(layout, `[[`, 0, "size")) - vapply(layout, `[[`, 0, "size")
  n_cells <- unlist(part("n"))
  totals <- vapply(tables, sum, 0)
  x <- unlist(part("x"))
  y <- unlist(part("y"))
  product <- x * y
  squares <- x * x + y * y
  interior <- unlist(part("interior")) + rep.int(offset, corners_per_table)
  upper_upper <- unlist(part("upper")) + rep.int(offset, cells_per_table)
  lower_upper <- upper_upper - 1L
  upper_lower <- upper_upper - rep.int(vapply(layout, `[[`, 0, "rows"), cells_per_table)
  lower_lower <- upper_lower - 1L
  edges <- double(sum(vapply(layout, `[[`, 0, "size")))
  # Corner values over all edges, differenced over each observed cell.
  across <- function(values) {
    edges[interior] <- values
    edges[upper_upper] - edges[lower_upper] - edges[upper_lower] + edges[lower_lower]
  }
  # Sums over the cells of each table, of each of the four columns of a
  # matrix over the cells: the cells laid out in a zero-padded column per
  # table.
  widest <- max(cells_per_table)
  padded_at <- sequence(cells_per_table) + rep.int((seq_len(m) - 1L) * widest, cells_per_table)
  padded_at <- padded_at + rep((0:3) * (widest * m), each = length(padded_at))
  padding <- array(0, c(widest, m, 4))
  table_sums <- function(values) {
    padding[padded_at] <- values
    colSums(padding)
  }
  cells_of <- split(seq_along(cell_table), cell_table)
  corner_density <- function(rho, variance) {
    exp((2 * rho * product - squares) / (2 * variance)) / (2 * pi * sqrt(variance))
  }
  cell_log_probability <- function(k, rho) {
    cell_log_probabilities(thresholds[[k]][[1]], thresholds[[k]][[2]], rho, memos[[k]])
  }
  anchor <- list(rho = rep(NA_real_, m))
  function(rho, series = FALSE) {
    variance <- (1 - rho) * (1 + rho)
    delta <- (rho - anchor$rho)[cell_table]
    if (series && !anyNA(delta)) {
      # The cubic in delta and its first two derivatives.
      prob <- anchor$prob + delta * (anchor$d1 + delta * (anchor$d2 / 2 + delta * anchor$d3 / 6))
      if (!all(prob > 0)) return(list(value = -Inf))
      d_rho <- anchor$d1 + delta * (anchor$d2 + delta * anchor$d3 / 2)
      d2_rho <- anchor$d2 + delta * anchor$d3
      log_prob <- log(prob)
    } else {
      # The bivariate normal density at the corners, whose differences over
      # a cell are the derivative of its probability in rho, and its first
      # two derivatives in rho: phi2 * h and phi2 * (h^2 + h') with
      # h = rho / s^2 + (x - rho y)(y - rho x) / s^4, s^2 = 1 - rho^2.
      r <- rho[corner_table]
      v <- variance[corner_table]
      density <- corner_density(r, v)
      numerator <- (1 + r^2) * product - r * squares
      h <- r / v + numerator / v^2
      d_rho <- across(density)
      d2_rho <- across(density * h)
      near <- !is.na(delta) & abs(delta) <= (taylor_reach * variance)[cell_table]
      prob <- log_prob <- double(length(n_cells))
      if (any(near)) {
        dn <- delta[near]
        prob[near] <- anchor$prob[near] +
          dn * (anchor$d1[near] + dn * (anchor$d2[near] / 2 + dn * anchor$d3[near] / 6))
        log_prob[near] <- log(prob[near])
      }
      far <- unique(cell_table[!near])
      if (length(far)) {
        for (k in far) {
          log_prob[cells_of[[k]]] <- cell_log_probability(k, rho[k])[layout[[k]]$observed]
        }
        cells <- unlist(cells_of[far], use.names = FALSE)
        prob[cells] <- exp(log_prob[cells])
        h_rho <- (1 + r^2 + 2 * r * product - squares) / v^2 + 4 * r * numerator / v^3
        d3_rho <- across(density * (h * h + h_rho))
        if (is.null(anchor$prob)) anchor$prob <- anchor$d1 <- anchor$d2 <- anchor$d3 <- prob
        anchor$rho[far] <- rho[far]
        anchor$prob[cells] <- prob[cells]
        anchor$d1[cells] <- d_rho[cells]
        anchor$d2[cells] <- d2_rho[cells]
        anchor$d3[cells] <- d3_rho[cells]
        anchor <<- anchor
      }
    }
    ratio <- n_cells / prob
    sums <- table_sums(cbind(n_cells * log_prob, ratio * d_rho, ratio * d2_rho,
                             ratio * d_rho^2 / prob))
    dz <- 1 - rho^2
    gradient <- sums[, 2] * dz
    # -d2 l / dz2 = -(l_rho_rho dz^2 + l_rho d2rho/dz2), d2rho/dz2 = -2 rho dz.
    information <- -((sums[, 3] - sums[, 4]) * dz^2 - 2 * rho * gradient)
    for (k in which(!(information > 0))) {
      # The expected information, over all cells.
      a <- thresholds[[k]][[1]]
      b <- thresholds[[k]][[2]]
      all_cells <- exp(cell_log_probability(k, rho[k]))
      d_all <- corner_difference(corner_densities(a, b, rho[k])$density)
      information[k] <- totals[k] * sum((d_all^2 / all_cells)[all_cells > 0]) * dz[k]^2
    }
    loglik <- sums[, 1]
    list(loglik = unname(loglik), value = sum(loglik), gradient = unname(gradient),
         information = unname(information), rho = rho)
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

# solve(matrix, right) for the small systems of a fit (the inverse by
# default), by a division when there is one unknown; NULL when the matrix is
# singular or the answer not finite.
solve_small <- function(matrix, right = diag(nrow(matrix))) {
  answer <- if (nrow(matrix) == 1) right / matrix[1] else {
    tryCatch(solve(matrix, right), error = function(e) NULL)
  }
  if (is.null(answer) || !all(is.finite(answer))) NULL else answer
}

# Starting correlation, from the tetrachoric series: with each variable
# scored by the mean of its latent normal within the category, the
# covariance of the scores is sum_k rho^k / k! E[s_x He_k(X)] E[s_y He_k(Y)]
# (He_k the Hermite polynomials). The series to k = 3, solved for rho by
# Newton steps from its first term, is within about 0.01 of the estimate
# for moderate correlations; kept away from the boundary. `x` and `y` are
# the category_mean_moments() of the two variables.
start_correlation <- function(counts, x, y) {
  n <- sum(counts)
  covariance <- sum(x$score * (counts %*% y$score)) / n
  coefficient <- x$moments * y$moments / c(1, 2, 6)
  r <- covariance / coefficient[1]
  for (newton in 1:4) {
    r <- r - (sum(coefficient * r^(1:3)) - covariance) / sum(coefficient * (1:3) * r^(0:2))
    r <- max(-0.95, min(0.95, r))
  }
  if (is.finite(r)) r else 0
}

category_mean_moments <- function(thresholds) {
  density <- dnorm(thresholds)
  # Differences over each category of a function of its edges that is 0
  # at the infinite ones.
  across <- function(at_thresholds) c(0, at_thresholds) - c(at_thresholds, 0)
  score <- across(density) / category_probabilities(thresholds)
  list(score = score,
       moments = c(sum(score * across(density)), sum(score * across(thresholds * density)),
                   sum(score * across((thresholds^2 - 1) * density))))
}

# The fit of one table: estimates, standard errors, the log-likelihood,
# the convergence record and the warnings to give (as text, so that the
# caller gives them in the same order however the pairs were computed).
# `thresholds` (a list of two unnamed vectors) are those of the table's
# margins, or with `fixed` other ones to hold fixed (the two-step method
# with each variable's thresholds from all its answers); NULL takes them
# from the margins. `memo` (an environment) keeps the table's grids.
# Thresholds, score and covariance matrix are unnamed.
fit_table <- function(counts, method, std_err, options, thresholds = NULL, fixed = FALSE,
                      memo = NULL) {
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
    memo <- memo %||% new.env(parent = emptyenv())
    search <- search_two_step(list(counts), list(thresholds), options, list(memo))
    if (joint) search <- maximise_table(counts, a, b, search$fit$rho, options, memo)
    if (fixed) direction <- fixed_boundary_direction(counts, a, b, search$fit$loglik)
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

# Two-step searches of tables with fixed thresholds, all at once: their
# log-likelihoods add up, each in its own rho, so newton_ascent() over all
# their z = atanh(rho), with the diagonal information of the sum, finds the
# maximum of each while the work of a step is shared. Its rule is made as
# strict as that of a search of the table with the fewest observations
# alone. A first search on the Taylor series of the cell probabilities at
# the starts, each table's one evaluation through the kernel, comes within
# about 1e-7 of the estimates from starts within about 0.01: the search
# proper then takes one more evaluation through the kernel per table, and
# the series at it for its last, short steps. Returns what
# maximise_correlation() does, and `settled`: whether each table's own half
# Newton decrement is at most its tolerance.
search_two_step <- function(tables, thresholds, options, memos = NULL) {
  n <- vapply(tables, sum, 0)
  likelihood <- two_step_likelihood(tables, thresholds, memos)
  # The tables of a matrix's chunk share their first variable.
  first <- NULL
  starts <- vapply(seq_along(tables), function(k) {
    a <- thresholds[[k]][[1]]
    if (!identical(a, first$cuts)) first <<- list(cuts = a, moments = category_mean_moments(a))
    start_correlation(tables[[k]], first$moments, category_mean_moments(thresholds[[k]][[2]]))
  }, 0)
  near <- maximise_correlation(function(rho) likelihood(rho, series = TRUE), starts, min(n),
                               options, reach = series_reach)
  search <- maximise_correlation(likelihood, near$fit$rho, min(n), options)
  search$iterations <- near$iterations + search$iterations
  fit <- search$fit
  search$settled <- fit$information > 0 &
    fit$gradient^2 / fit$information / 2 <= options$tolerance * n
  search
}

# The fits of a chunk's tables by the two-step method (see fit_table();
# `thresholds` a list with NULL for the margins, `fixed` a logical vector):
# rho, std_err, convergence, warnings and thresholds of each. The tables
# that a joint search settles, inside the limits of rho and (with fixed
# thresholds) above the likelihood at +-1, take its estimates; the others,
# those on a monotone path and those that cannot be estimated are fitted
# one by one.
fit_tables <- function(tables, thresholds, fixed, std_err, options) {
  records <- vector("list", length(tables))
  thresholds <- Map(function(counts, cuts) cuts %||% table_margins(counts), tables, thresholds)
  joint <- which(vapply(seq_along(tables), function(k) {
    counts <- tables[[k]]
    sum(counts) > 0 && nrow(counts) > 1 && ncol(counts) > 1 &&
      (fixed[k] || boundary_direction(counts) == 0)
  }, TRUE))
  if (length(joint)) {
    search <- search_two_step(tables[joint], thresholds[joint], options)
    fit <- search$fit
    # As rho_scale_vcov() computes it.
    se <- sqrt(1 / (fit$information / ((1 - fit$rho^2) * (1 - fit$rho^2))))
    for (i in seq_along(joint)) {
      k <- joint[i]
      inside <- search$settled[i] && abs(atanh(fit$rho[i])) < search_limit &&
        (!fixed[k] || fixed_boundary_direction(tables[[k]], thresholds[[k]][[1]],
                                               thresholds[[k]][[2]], fit$loglik[i]) == 0)
      if (inside) {
        records[[k]] <- list(rho = fit$rho[i], std_err = if (std_err) se[i] else NA_real_,
                             convergence = 0L, warnings = character(0),
                             thresholds = thresholds[[k]])
      }
    }
  }
  for (k in which(vapply(records, is.null, TRUE))) {
    records[[k]] <- fit_table(tables[[k]], "two-step", std_err, options, thresholds[[k]],
                              fixed[k])
  }
  records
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
                          max_step = 2, lower = max(-search_limit, z - reach),
                          upper = min(search_limit, z + reach))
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
  correlation_record(search, std_err)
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
# the number of observations `nobs`, and the thresholds as fit_table()
# takes them.
polychoric_pair <- function(counts, nobs, settings, call, thresholds = NULL, fixed = FALSE) {
  method <- settings$method
  fit <- fit_table(counts, method, settings$std_err, settings$options, thresholds, fixed)
  if (!is.na(fit$convergence) && nobs < few_observations) {
    fit$warnings <- c(sprintf("only %s complete observations", format(nobs)), fit$warnings)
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
  fit$call <- call
  structure(fit, class = "polychoric")
}

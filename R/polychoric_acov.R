# The asymptotic covariance of a two-step correlation matrix from the
# per-observation scores of its estimates (what vcov() of a matrix returns),
# and lavaan_stats(), which hands it to lavaan for WLS and DWLS fits.

# The asymptotic covariance of the univariate estimates (each ordinal
# variable's thresholds, each continuous variable's mean, then the
# continuous variables' variances) and the correlations (pairs in the
# order of the lower triangle, column by column) of a two-step matrix with
# global thresholds, times `scale`: the cross product of the
# per-observation influences of the estimates (see influence_parts()), as
# in lavaan, whose Gamma is N times this matrix. Frequency weights weight
# each observation's outer product; sampling weights scale its influence.
matrix_acov <- function(x, scale = 1) {
  if (x$method != "two-step" || x$threshold_source != "global") {
    stop("vcov() of a correlation matrix needs method = \"two-step\" and ",
         "thresholds = \"global\"", call. = FALSE)
  }
  rho <- x$unsmoothed %||% as.matrix(x)
  if (anyNA(rho)) stop("vcov() needs every correlation of the matrix estimated", call. = FALSE)
  pairs <- matrix_pairs(nrow(rho))
  on_boundary <- abs(rho[pairs]) >= 1
  if (any(on_boundary)) {
    stop(sprintf("vcov() is not defined with correlations on the boundary (%s)",
                 paste(rownames(rho)[pairs[on_boundary, 1]], rownames(rho)[pairs[on_boundary, 2]],
                       sep = "-", collapse = ", ")), call. = FALSE)
  }
  columns <- x$data$columns
  weights <- x$data$weights
  index <- univariate_index(columns)
  names <- c(index$names, correlation_names(rownames(rho), pairs))
  n <- length(columns[[1]]$codes %||% columns[[1]]$values)
  check_acov_memory(length(names))
  parts <- influence_parts(columns, pairs, rho[pairs], index, weights)
  row_scale <- if (is.null(weights)) 1 else if (isTRUE(x$data$sampling)) weights else {
    sqrt(weights)
  }
  factor <- sqrt(scale) * row_scale
  acov <- blocked_crossprod(n, length(names), function(rows) {
    # Each observation's influences are a column here.
    influence <- influence_columns(parts, rows)
    if (length(factor) > 1) influence * rep(factor[rows], each = nrow(influence)) else {
      influence * factor
    }
  })
  dimnames(acov) <- list(names, names)
  acov
}

# crossprod() of a matrix of n rows and p columns given transposed by
# blocks of rows (`block(rows)` returns the p x length(rows) transpose of
# the rows), added up block by block in order. A block of a few megabytes
# stays in the cache while BLAS adds each of its columns' outer product
# (tcrossprod() of the transposed block updates whole columns of the
# result, which vectorises, where crossprod() of the rows is a dot product
# per entry). Above `panel_columns` columns, where a fresh p x p result for
# every block would cost more than the products (fresh memory pages are
# slow here), each block adds its products into the upper triangle in
# place, a panel of columns at a time, and the lower triangle is filled in
# at the end.
blocked_crossprod <- function(n, p, block, panel_columns = crossprod_panel,
                              rows_per_block = max(crossprod_rows,
                                                   floor(crossprod_block_bytes / (8 * p)))) {
  blocks <- chunk_ranges(n, rows_per_block)
  total <- matrix(0, p, p)
  if (p <= panel_columns) {
    for (rows in blocks) total <- total + tcrossprod(block(rows))
    return(total)
  }
  panels <- chunk_ranges(p, panel_columns)
  for (rows in blocks) {
    b <- block(rows)
    for (panel in panels) {
      before <- seq_len(panel[1] - 1)
      if (length(before)) {
        total[before, panel] <- total[before, panel] +
          tcrossprod(b[before, , drop = FALSE], b[panel, , drop = FALSE])
      }
      total[panel, panel] <- total[panel, panel] + tcrossprod(b[panel, , drop = FALSE])
    }
  }
  for (panel in panels[-1]) {
    before <- seq_len(panel[1] - 1)
    total[panel, before] <- t(total[before, panel])
  }
  total
}

# Rows per block of blocked_crossprod(): as many as fill
# crossprod_block_bytes, at least crossprod_rows; columns per panel.
crossprod_rows <- 64
crossprod_block_bytes <- 4 * 2^20
crossprod_panel <- 2048

# The asymptotic covariance needs the covariance (estimates x estimates)
# and the influences of a block of observations in memory, within the
# memory of the machine. Counts are multiplied as doubles.
check_acov_memory <- function(estimates, bound = machine_memory()) {
  bytes <- 8 * as.double(estimates) * (estimates + crossprod_rows)
  if (bytes > bound) {
    stop(sprintf(paste("the asymptotic covariance of %s estimates needs %s of memory, more",
                       "than the %s of the machine"),
                 format(estimates, big.mark = ","), format_bytes(bytes), format_bytes(bound)),
         call. = FALSE)
  }
}

# What the influence of each observation on each estimate (a matrix with a
# row per observation and a column per estimate, in the order of
# matrix_acov()) is built from, by blocks of rows (influence_columns()). An
# estimate's influence is the score of its own likelihood (univariate, or
# the pair's bivariate one in rho) times the inverse of its information,
# less, for a correlation, what it inherits from the univariate estimates
# it holds fixed. Informations and cross informations are outer products
# of the scores (as in lavaan), weighted by `weights`; a missing
# observation has no score. The influence of an ordinal variable's
# observation on its thresholds depends on its category alone, and that of
# a pair of ordinal variables on their correlation on the pair's cell: both
# are looked up from tables by category, with missing as one more
# (`lookup`, with the codes of the ordinal variables, a row each), built
# from the weighted tables of the pairs; the influences on the estimates of
# continuous variables and their pairs are computed observation by
# observation (`dense`, a column per observation, with the estimates'
# positions).
influence_parts <- function(columns, pairs, rho, index, weights) {
  n <- length(columns[[1]]$codes %||% columns[[1]]$values)
  q <- length(index$names)
  ordinal <- vapply(columns, `[[`, "", "type") == "ordinal"
  # Codes with missing as the last category, a column per ordinal variable.
  extended <- vapply(columns[ordinal], function(column) {
    codes <- column$codes
    codes[is.na(codes)] <- length(column$thresholds) + 2L
    codes
  }, integer(n))
  dim(extended) <- c(n, sum(ordinal))
  at <- cumsum(ordinal)
  # Each ordinal variable's influence on its thresholds by category, the
  # last row (missing) 0.
  own <- vector("list", length(columns))
  for (v in which(ordinal)) {
    by_category <- category_scores(columns[[v]]$thresholds)
    counts <- weighted_tabulate(columns[[v]]$codes, nrow(by_category), weights)
    own[[v]] <- rbind(by_category %*% solve(crossprod(by_category, counts * by_category)), 0)
  }
  # A threshold's table has one column: its second variable is a last
  # row of codes, all 1.
  constant <- sum(ordinal) + 1L
  lookups <- list()
  for (v in which(ordinal)) {
    k <- ncol(own[[v]])
    lookups[[length(lookups) + 1]] <- list(
      values = as.vector(own[[v]]), first = rep(at[v], k), second = rep(constant, k),
      rows = rep(nrow(own[[v]]), k), columns = index$of[[v]],
      start = (seq_len(k) - 1L) * nrow(own[[v]]))
  }
  tabled <- which(ordinal[pairs[, 1]] & ordinal[pairs[, 2]])
  if (length(tabled)) {
    tables <- pair_influence_tables(columns, pairs[tabled, , drop = FALSE], rho[tabled], own,
                                    weights)
    lookups[[length(lookups) + 1]] <- c(tables, list(first = at[pairs[tabled, 1]],
                                                     second = at[pairs[tabled, 2]],
                                                     columns = q + tabled))
  }
  lookup <- list(values = NULL, first = NULL, second = NULL, rows = NULL, start = NULL,
                 columns = NULL)
  for (part in lookups) {
    part$start <- part$start + length(lookup$values)
    for (name in names(lookup)) lookup[[name]] <- c(lookup[[name]], part[[name]])
  }
  # Observation by observation: each continuous variable's influence on
  # its mean and variance, then that of the pairs with a continuous
  # variable, which inherit from the univariate estimates of both.
  w <- weights %||% rep(1, n)
  univariate <- function(v) {
    if (ordinal[v]) return(own[[v]][extended[, at[v]], , drop = FALSE])
    s <- univariate_scores(columns[[v]])
    s %*% solve(crossprod(s, w * s))
  }
  mixed <- which(!(ordinal[pairs[, 1]] & ordinal[pairs[, 2]]))
  continuous <- which(!ordinal)
  dense <- matrix(0, n, 2 * length(continuous) + length(mixed))
  dense_columns <- c(unlist(index$of[continuous]), q + mixed)
  if (length(continuous)) {
    dense[, seq_len(2 * length(continuous))] <- unlist(lapply(continuous, univariate))
  }
  for (m in seq_along(mixed)) {
    ends <- pairs[mixed[m], ]
    pair <- pair_scores(columns[[ends[1]]], columns[[ends[2]]], rho[mixed[m]])
    a21 <- crossprod(pair$rho, w * pair$univariate)
    a22 <- sum(w * pair$rho^2)
    inherited <- cbind(univariate(ends[1]), univariate(ends[2])) %*% t(a21)
    dense[, 2 * length(continuous) + m] <- (pair$rho - inherited) / a22
  }
  list(codes = rbind(t(extended), 1L), lookup = lookup, dense = t(dense),
       dense_columns = dense_columns, n_columns = q + nrow(pairs))
}

# The influences of the observations `rows` (see influence_parts()), a
# column each.
influence_columns <- function(parts, rows) {
  lookup <- parts$lookup
  influence <- matrix(0, parts$n_columns, length(rows))
  if (length(lookup$values)) {
    codes <- parts$codes[, rows, drop = FALSE]
    cell <- codes[lookup$first, , drop = FALSE] +
      lookup$rows * (codes[lookup$second, , drop = FALSE] - 1L) + lookup$start
    influence[lookup$columns, ] <- lookup$values[cell]
  }
  if (length(parts$dense_columns)) {
    influence[parts$dense_columns, ] <- parts$dense[, rows, drop = FALSE]
  }
  influence
}

# The influence tables of pairs of ordinal variables (rows of `pairs`) at
# correlations `rho`: for pair k a table over the cells of the categories
# of its first variable and one more for a missing answer (rows) by those
# of its second (columns), laid end to end in `values`, with the number of
# its rows (`rows`) and where each starts (`start`, 0-based). `own` holds
# each ordinal variable's influence table on its thresholds (see
# influence_matrix()). The informations come from the pairs' weighted
# tables.
pair_influence_tables <- function(columns, pairs, rho, own, weights) {
  counts <- table_matrices(pair_tables(columns, pairs, weights))
  tables <- lapply(seq_len(nrow(pairs)), function(k) {
    i <- pairs[k, 1]
    j <- pairs[k, 2]
    a <- unname(columns[[i]]$thresholds)
    by_cell <- table_cell_scores(a, unname(columns[[j]]$thresholds), rho[k])
    rho_score <- by_cell[, 1]
    counted <- as.vector(counts[[k]])
    a21 <- crossprod(rho_score, counted * by_cell[, -1, drop = FALSE])
    a22 <- sum(counted * rho_score^2)
    from_first <- own[[i]] %*% a21[seq_along(a)]
    from_second <- own[[j]] %*% a21[-seq_along(a)]
    scores <- matrix(0, length(from_first), length(from_second))
    scores[-length(from_first), -length(from_second)] <- rho_score
    (scores - outer(as.vector(from_first), as.vector(from_second), `+`)) / a22
  })
  sizes <- lengths(tables)
  list(values = unlist(tables, use.names = FALSE),
       rows = vapply(tables, nrow, 0L), start = as.integer(cumsum(sizes) - sizes))
}

# Where each variable's univariate parameters sit among them all (the
# thresholds or means of the variables in turn, then the variances of the
# continuous ones), with their names.
univariate_index <- function(columns) {
  variables <- names(columns)
  sizes <- vapply(columns, function(column) {
    if (column$type == "ordinal") length(column$thresholds) else 1L
  }, 0L)
  start <- cumsum(sizes) - sizes
  continuous <- which(vapply(columns, `[[`, "", "type") == "continuous")
  variance_at <- sum(sizes) + seq_along(continuous)
  of <- lapply(seq_along(columns), function(v) {
    c(start[v] + seq_len(sizes[v]), variance_at[continuous == v])
  })
  names <- c(unlist(lapply(seq_along(columns), function(v) {
    if (columns[[v]]$type == "ordinal") sprintf("%s|t%d", variables[v], seq_len(sizes[v]))
    else sprintf("%s~1", variables[v])
  })), sprintf("%s~~%s", variables[continuous], variables[continuous]))
  list(of = of, names = names)
}

# Scores of an ordinal variable's own (univariate) likelihood in its
# thresholds `a`, by category (a row each).
category_scores <- function(a) {
  density <- c(0, dnorm(a), 0)
  k <- length(a) + 1
  # Score of category c in threshold m: phi(a_m) / p_c for m = c, minus
  # phi(a_m) / p_c for m = c - 1.
  (outer(seq_len(k), seq_len(k - 1), `==`) * rep(density[2:k], each = k) -
     outer(seq_len(k), seq_len(k - 1) + 1, `==`) * rep(density[2:k], each = k)) /
    category_probabilities(a)
}

# Per-observation scores of a variable's own (univariate) likelihood: in
# the thresholds of an ordinal one, in the mean and variance of a
# continuous one; 0 for a missing observation.
univariate_scores <- function(column) {
  if (column$type == "ordinal") {
    return(category_rows(category_scores(column$thresholds), column$codes))
  }
  centred <- column$values - column$mean
  s <- cbind(centred / column$variance, (centred^2 / column$variance - 1) / (2 * column$variance))
  s[is.na(s)] <- 0
  s
}

# The rows of `by_category` (one per category) for each observation by its
# code, 0 for a missing one.
category_rows <- function(by_category, codes) {
  rows <- by_category[codes, , drop = FALSE]
  rows[is.na(codes), ] <- 0
  rows
}

# Per-observation scores of a pair's bivariate likelihood at rho: in rho,
# and in the univariate parameters of both variables (in the order of
# univariate_index()); 0 for an observation missing either value.
pair_scores <- function(first, second, rho) {
  types <- c(first$type, second$type)
  if (all(types == "ordinal")) {
    return(table_pair_scores(first, second, rho))
  }
  if (all(types == "continuous")) {
    return(continuous_pair_scores(first, second, rho))
  }
  if (types[1] == "ordinal") {
    scores <- polyserial_pair_scores(second, first, rho)
    # The ordinal variable's parameters come first here.
    k <- length(first$thresholds)
    scores$univariate <- scores$univariate[, c(2 + seq_len(k), 1:2), drop = FALSE]
    return(scores)
  }
  polyserial_pair_scores(first, second, rho)
}

table_pair_scores <- function(first, second, rho) {
  a <- unname(first$thresholds)
  by_cell <- table_cell_scores(a, unname(second$thresholds), rho)
  cells <- first$codes + (length(a) + 1L) * (second$codes - 1L)
  scores <- category_rows(by_cell, cells)
  list(rho = scores[, 1], univariate = scores[, -1, drop = FALSE])
}

# The scores of a table's bivariate likelihood at rho by cell (a row each,
# the row categories fastest): in rho, then in the thresholds a of the rows
# and b of the columns.
table_cell_scores <- function(a, b, rho) {
  prob <- as.vector(exp(cell_log_probabilities(a, b, rho)))
  d_rho <- as.vector(corner_difference(corner_densities(a, b, rho)$density))
  cbind(d_rho, threshold_jacobian(a, b, rho), t_threshold_jacobian(a, b, rho)) / prob
}

polyserial_pair_scores <- function(continuous, ordinal, rho) {
  sd <- sqrt(continuous$variance)
  z <- (continuous$values - continuous$mean) / sd
  complete <- !is.na(z) & !is.na(ordinal$codes)
  z <- z[complete]
  codes <- ordinal$codes[complete]
  edges <- c(-Inf, unname(ordinal$thresholds), Inf)
  s <- sqrt((1 - rho) * (1 + rho))
  hi <- polyserial_edge(edges[codes + 1L], z, rho, s)
  lo <- polyserial_edge(edges[codes], z, rho, s)
  p <- normal_between(lo$limit, hi$limit)
  score_rho <- (hi$density * hi$du - lo$density * lo$du) / p
  along <- (hi$density - lo$density) / p
  k <- length(edges) - 1
  thresholds <- (outer(codes, seq_len(k - 1), `==`) * hi$density -
                   outer(codes - 1L, seq_len(k - 1), `==`) * lo$density) / (s * p)
  univariate <- cbind(z / sd + along * rho / (sd * s),
                      (z^2 - 1) / (2 * sd^2) + along * rho * z / (2 * sd^2 * s),
                      thresholds)
  spread_rows(list(rho = score_rho, univariate = univariate), complete)
}

continuous_pair_scores <- function(first, second, rho) {
  sd <- sqrt(c(first$variance, second$variance))
  z1 <- (first$values - first$mean) / sd[1]
  z2 <- (second$values - second$mean) / sd[2]
  complete <- !is.na(z1) & !is.na(z2)
  z1 <- z1[complete]
  z2 <- z2[complete]
  v <- (1 - rho) * (1 + rho)
  q <- z1^2 - 2 * rho * z1 * z2 + z2^2
  univariate <- cbind((z1 - rho * z2) / (sd[1] * v),
                      -1 / (2 * sd[1]^2) + z1 * (z1 - rho * z2) / (2 * sd[1]^2 * v),
                      (z2 - rho * z1) / (sd[2] * v),
                      -1 / (2 * sd[2]^2) + z2 * (z2 - rho * z1) / (2 * sd[2]^2 * v))
  spread_rows(list(rho = (rho + z1 * z2) / v - rho * q / v^2, univariate = univariate),
              complete)
}

# Scores of the complete observations put back among all, 0 elsewhere.
spread_rows <- function(scores, complete) {
  rho <- double(length(complete))
  rho[complete] <- scores$rho
  univariate <- matrix(0, length(complete), ncol(scores$univariate))
  univariate[complete, ] <- scores$univariate
  list(rho = rho, univariate = univariate)
}

#' Sample statistics of a polychoric matrix for lavaan
#'
#' Returns the arguments with which \pkg{lavaan}'s model functions fit a
#' structural equation model by (diagonally) weighted least squares from a
#' matrix of [polychoric()] instead of the raw data, with the same estimates,
#' standard errors and test statistics as from the raw data (with
#' `missing = "pairwise"` when values are missing): pass them all, as in
#' the example, with `estimator = "WLSMV"` (or `"DWLS"`, `"WLS"`). When
#' binary variables have tables with an empty cell, lavaan corrects them;
#' `polychoric(correct = "lavaan")` does the same.
#'
#' lavaan works on the covariance scale for continuous variables, so
#' `sample.cov` holds the correlations of pairs of ordinal variables and the
#' covariances of pairs involving a continuous one, and `NACOV` is the
#' asymptotic covariance that `vcov()` gives (see [polychoric()]) carried over to that
#' scale (with lavaan's sign convention for the means of continuous
#' variables among the thresholds) and multiplied by the number of
#' observations. The statistics are those of the estimates: a matrix
#' smoothed by `smooth = TRUE` gives its estimates before smoothing.
#' `sample.cov` alone, as for a normal-theory maximum likelihood fit of a
#' covariance matrix, gives wrong standard errors and test statistics for
#' ordinal data, which are neither normal nor observed on the scale of the
#' latent variables.
#'
#' Measured on two shared cores (`bench/polychoric_sem.md` in the
#' sources), [polychoric()] and `lavaan_stats()` together took 3.1 to 83
#' times less CPU time than lavaan computing the same statistics from the
#' raw data, on 25, 50 and 100 items, complete and with missing answers (at
#' 100 items 3.4 times, and at least 4.0 times with missing answers, where
#' lavaan was stopped at four times our time).
#'
#' @section Observed covariates:
#' The statistics describe the joint distribution of all the variables: a
#' continuous covariate of a model (as `age` in `f =~ q1 + q2 + q3; f ~
#' age`, a MIMIC model) enters through its polyserial correlations with the
#' ordinal variables, its mean and its variance. That is lavaan's
#' `conditional.x = FALSE`, which the result carries as its element
#' `conditional.x`; passed with the others (by [do.call()], as in the
#' example), the fit equals lavaan's raw-data fit with `conditional.x =
#' FALSE` wherever lavaan's polyserial correlations are the two-step
#' maxima, as they are here: in the tests, to 1e-6. On psych's `bfi` with
#' missing answers, lavaan's correlations of `age` with A2 to A5 differ from
#' these by 0.002 to 0.004 (with A1 they agree), and the fits differ in the
#' same measure. lavaan's default for raw data, `conditional.x = TRUE`, models the
#' ordinal variables given the covariates instead (probit regressions on
#' them and residual correlations), with other estimates; it needs the raw
#' data, and without the setting lavaan stops with "is.matrix(sample.cov)
#' is not TRUE". Without covariates both settings give the same fit.
#'
#' @section Multiple groups:
#' For the matrices of groups (`polychoric(x, group = )`), each element is
#' a list by group, as lavaan takes the statistics of a multiple-group
#' analysis (the variables of the thresholds are the `th.idx` attribute of
#' the list `sample.th`): the fit equals lavaan's raw-data fit with the
#' same `group`. lavaan names the groups by `sample.cov`'s names.
#'
#' @param x A result of [polychoric()] for a data frame, with
#'   `method = "two-step"` and `thresholds = "global"`, or for groups of its
#'   rows (`group`).
#' @return A list with `sample.cov`, `sample.mean` (0 for ordinal
#'   variables; for continuous ones their means with the sign changed:
#'   lavaan reads them so next to thresholds, as the thresholds of the
#'   continuous variables), `sample.th` (thresholds of the ordinal variables and means
#'   of the continuous ones, with the attribute `th.idx` that lavaan reads:
#'   the variable of each threshold, 0 for a mean), `NACOV` (lavaan's Gamma),
#'   `WLS.V` (the weight matrix of diagonally weighted least squares, the
#'   inverse of the diagonal of `NACOV`), `sample.nobs` and `conditional.x`
#'   (`FALSE`: see Observed covariates).
#' @examples
#' \donttest{
#' if (requireNamespace("lavaan", quietly = TRUE)) {
#'   set.seed(1)
#'   age <- rnorm(500, 40, 10)
#'   factor_score <- 0.03 * (age - 40) + rnorm(500)
#'   items <- as.data.frame(sapply(c(0.5, 0.6, 0.7, 0.8), function(loading) {
#'     findInterval(loading * factor_score + sqrt(1 - loading^2) * rnorm(500), c(-1, 0, 1))
#'   }))
#'   names(items) <- paste0("q", 1:4)
#'   items$age <- age
#'   s <- lavaan_stats(polychoric(items, progress = FALSE))
#'   # lavaan's functions read their own name from the call: give it as text.
#'   fit <- do.call("sem", c(list("f =~ q1 + q2 + q3 + q4; f ~ age"), s, estimator = "WLSMV"),
#'                  envir = asNamespace("lavaan"))
#'   lavaan::fitMeasures(fit, c("chisq.scaled", "df.scaled"))
#' }
#' }
#' @export
lavaan_stats <- function(x) {
  if (inherits(x, "polychoric_groups")) return(group_lavaan_stats(x))
  if (!inherits(x, "polychoric_matrix")) {
    stop("\"x\" must be a correlation matrix from polychoric()", call. = FALSE)
  }
  columns <- x$data$columns
  variables <- names(columns)
  continuous <- vapply(columns, `[[`, "", "type") == "continuous"
  if (all(continuous)) {
    stop("\"x\" has no ordinal variable: lavaan fits continuous ones from the data or ",
         "their covariance matrix", call. = FALSE)
  }
  sd <- ifelse(continuous, sqrt(vapply(columns, function(column) column$variance %||% 1, 0)), 1)
  rho <- x$unsmoothed %||% as.matrix(x)
  n <- nobs(x)
  nacov <- lavaan_scale(matrix_acov(x, scale = n), columns, rho, sd)
  # lavaan takes the thresholds of the ordinal variables, and the position
  # of each variable's thresholds or mean from `th.idx` (0 for a mean),
  # whose names name them.
  th <- unlist(lapply(columns[!continuous], function(column) unname(column$thresholds)),
               use.names = FALSE)
  th_index <- unlist(lapply(seq_along(columns), function(v) {
    if (continuous[v]) 0L else rep(v, length(columns[[v]]$thresholds))
  }))
  names(th_index) <- unlist(lapply(seq_along(columns), function(v) {
    if (continuous[v]) variables[v] else sprintf("%s|t%d", variables[v], seq_along(columns[[v]]$thresholds))
  }))
  names(th) <- names(th_index)[th_index > 0]
  attr(th, "th.idx") <- th_index
  list(sample.cov = rho * outer(sd, sd),
       sample.mean = stats::setNames(-vapply(columns, function(column) column$mean %||% 0, 0),
                                     variables),
       sample.th = th, NACOV = nacov, WLS.V = diag(1 / diag(nacov)), sample.nobs = n,
       conditional.x = FALSE)
}

# The asymptotic covariance `acov` of a matrix with continuous variables
# carried over to lavaan's statistics J(theta), J A J' with J the Jacobian
# of these in ours: a covariance sd_i sd_j rho in rho and in the variances;
# a mean with its sign changed. J differs from the identity only in the
# rows of the means and of the pairs with a continuous variable (S), each
# with at most three entries, so J A J' is A but for its rows and columns
# S, which the entries give directly. `sd`: the standard deviation of each
# variable, 1 for an ordinal one.
lavaan_scale <- function(acov, columns, rho, sd) {
  continuous <- vapply(columns, `[[`, "", "type") == "continuous"
  if (!any(continuous)) return(acov)
  index <- univariate_index(columns)
  q <- length(index$names)
  pairs <- matrix_pairs(nrow(rho))
  # The entries of the rows S of J: row (among S), column, value.
  means <- vapply(index$of[continuous], `[`, 0, 1)
  entries <- list(cbind(means, means, -1))
  for (k in which(continuous[pairs[, 1]] | continuous[pairs[, 2]])) {
    ends <- pairs[k, ]
    entries[[length(entries) + 1]] <- cbind(q + k, q + k, prod(sd[ends]))
    for (e in which(continuous[ends])) {
      entries[[length(entries) + 1]] <- cbind(q + k, index$of[[ends[e]]][2],
                                              rho[ends[1], ends[2]] * sd[ends[3 - e]] /
                                                (2 * sd[ends[e]]))
    }
  }
  entries <- do.call(rbind, entries)
  rows <- unique(entries[, 1])
  at <- match(entries[, 1], rows)
  # J applied to the rows of a matrix, for the rows S.
  rows_s <- function(m) rowsum(entries[, 3] * m[entries[, 2], , drop = FALSE], at, reorder = TRUE)
  # Columns S of J A J' (A symmetric): J (A J_S'), whose rows outside S are
  # those of A J_S'.
  columns_s <- t(rows_s(acov))
  columns_s[rows, ] <- rows_s(columns_s)
  acov[, rows] <- columns_s
  acov[rows, ] <- t(columns_s)
  acov
}

# lavaan's statistics of several groups: each of lavaan_stats() as a list
# by group, and the variables of the thresholds (`th.idx`) of each group
# as an attribute of the list of thresholds.
group_lavaan_stats <- function(x) {
  by_group <- Map(function(m, label) {
    tryCatch(lavaan_stats(m), error = function(e) {
      stop(sprintf("group \"%s\": %s", label, conditionMessage(e)), call. = FALSE)
    })
  }, unclass(x), names(x))
  stats <- lapply(stats::setNames(nm = c("sample.cov", "sample.mean", "sample.th", "NACOV",
                                         "WLS.V", "sample.nobs")), function(name) {
    lapply(by_group, `[[`, name)
  })
  attr(stats$sample.th, "th.idx") <- lapply(by_group, function(s) attr(s$sample.th, "th.idx"))
  c(stats, conditional.x = FALSE)
}

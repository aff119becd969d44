# A correlation matrix over the columns of a data frame: the pairs of
# ordinal columns (tables, in fixed chunks of pairs), of an ordinal and a
# continuous column (in chunks by continuous column) and of two continuous
# columns, fitted by the chunk engine or on the caller; fits packed for
# the trip back from workers; the smoothing of a matrix that is not
# positive definite; and the result object.

# Pairs of ordinal columns per chunk, and ordinal partners per chunk of a
# continuous column.
tables_per_chunk <- 96
partners_per_chunk <- 16

# Eigenvalues below this are raised to it when a matrix is smoothed.
smoothing_floor <- 1e-6

polychoric_matrix <- function(data, ordered, weights, smooth, settings, cluster, call) {
  data <- as.data.frame(data, stringsAsFactors = FALSE)
  resolved <- resolve_weights(weights, data, sampling = settings$sampling)
  data <- resolved$data
  weights <- resolved$weights
  if (ncol(data) < 2) stop("\"x\" must have at least two columns", call. = FALSE)
  names(data) <- make.unique(names(data))
  if (!is.null(weights) && !all(weights > 0)) {
    data <- data[weights > 0, , drop = FALSE]
    weights <- weights[weights > 0]
  }
  types <- column_types(data, ordered)
  columns <- Map(code_column, data, types, list(weights),
                 sprintf("column \"%s\" of \"x\"", names(data)))
  variables <- names(data)
  p <- length(columns)
  pairs <- matrix_pairs(p)
  ordinal <- types == "ordinal"
  kind <- ifelse(ordinal[pairs[, 1]] & ordinal[pairs[, 2]], "polychoric",
                 ifelse(ordinal[pairs[, 1]] | ordinal[pairs[, 2]], "polyserial", "pearson"))
  fits <- fit_pairs(columns, pairs, kind, weights, settings, cluster)
  pair_names <- sprintf("%s-%s", variables[pairs[, 1]], variables[pairs[, 2]])
  for (k in which(lengths(fits$warnings) > 0)) {
    for (text in fits$warnings[[k]]) {
      warning(sprintf("%s: %s", pair_names[k], text), call. = FALSE)
    }
  }
  fill <- function(values, diagonal, type = NA_real_) {
    m <- matrix(type, p, p, dimnames = list(variables, variables))
    m[pairs] <- values
    m[pairs[, 2:1, drop = FALSE]] <- values
    diag(m) <- diagonal
    m
  }
  rho <- fill(fits$rho, 1)
  sampling <- settings$sampling && !is.null(weights)
  if (sampling) {
    # Sandwich standard errors; observations counted, not weighted.
    for (k in which(fits$convergence == 0 & settings$std_err)) {
      fits$std_err[k] <- sampling_std_err(columns[[pairs[k, 1]]], columns[[pairs[k, 2]]],
                                          fits$rho[k], weights)
    }
    fits$nobs <- vapply(seq_len(nrow(pairs)), function(k) {
      observed_total(columns[pairs[k, ]], NULL)
    }, 0)
  }
  std_err <- fill(if (settings$std_err) fits$std_err else NA_real_, NA)
  nobs <- as_count(fill(fits$nobs, vapply(columns, function(column) {
    observed_total(list(column), if (!sampling) weights)
  }, 0)))
  convergence <- fill(fits$convergence, NA_integer_, NA_integer_)
  estimator <- fill(kind, "", NA_character_)
  thresholds <- if (settings$thresholds == "global") {
    lapply(columns, function(column) column$thresholds %||% numeric(0))
  } else {
    stats::setNames(fits$thresholds, pair_names)
  }
  checked <- checked_definite(rho, smooth, settings$correct)
  structure(checked$values, class = c("polychoric_matrix", "matrix", "array"),
            std_err = std_err, nobs = nobs, thresholds = thresholds, estimator = estimator,
            types = stats::setNames(types, variables), convergence = convergence,
            min_eigenvalue = checked$min_eigenvalue, smoothed = checked$smoothed,
            unsmoothed = if (checked$smoothed) rho, method = settings$method,
            threshold_source = settings$thresholds, correct = settings$correct,
            observations = as_count(if (sampling || is.null(weights)) nrow(data) else sum(weights)),
            call = call, data = list(columns = columns, weights = weights, sampling = sampling))
}

# The pairs of p variables as the rows (first, second) of a matrix, in the
# order of the lower triangle of a correlation matrix, column by column.
matrix_pairs <- function(p) {
  pairs <- which(upper.tri(diag(p)), arr.ind = TRUE)
  pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
}

# The names of the correlations of `pairs` of `variables`, as lavaan's.
correlation_names <- function(variables, pairs) {
  sprintf("%s~~%s", variables[pairs[, 1]], variables[pairs[, 2]])
}

# The (weighted) number of observations of which no value is missing in
# the coded columns of a list.
observed_total <- function(columns, weights) {
  complete <- Reduce(`&`, lapply(columns, function(column) !is.na(column$codes %||% column$values)))
  if (is.null(weights)) sum(complete) else sum(weights[complete])
}

# The standard error of a two-step correlation under sampling weights,
# conditional on the univariate estimates: the sandwich of the scores s of
# rho, sqrt(sum(w^2 s^2)) / sum(w s^2), with the outer product of the
# scores for the information, as in lavaan's asymptotic covariance.
sampling_std_err <- function(first, second, rho, weights) {
  if (abs(rho) >= 1) return(NA_real_)
  score <- pair_scores(first, second, rho)$rho
  sqrt(sum((weights * score)^2)) / sum(weights * score^2)
}

# The fits of all pairs, in the order of `pairs`, as columns (see
# fit_columns()), with the number of observations of each and, for
# pairwise thresholds, the thresholds used (by variable). Ordinal pairs
# go to the chunk engine in chunks of pairs, sent with the codes of the
# ordinal columns, from which each chunk tabulates its own tables (the
# codes take less time to send than the tables, and tabulating is a good
# part of the work); the ordinal partners of each continuous column go in
# chunks with its values; pairs of continuous columns, a few sums each,
# are fitted here.
fit_pairs <- function(columns, pairs, kind, weights, settings, cluster) {
  global <- settings$thresholds == "global"
  n_pairs <- nrow(pairs)
  fits <- list(rho = rep(NA_real_, n_pairs), std_err = rep(NA_real_, n_pairs),
               convergence = rep(NA_integer_, n_pairs), nobs = rep(NA_real_, n_pairs),
               warnings = vector("list", n_pairs), thresholds = vector("list", n_pairs))
  # The fits `found` (columns) of the pairs `at`.
  record <- function(at, found) {
    for (name in c("rho", "std_err", "convergence", "nobs", "warnings")) {
      fits[[name]][at] <<- found[[name]]
    }
    if (!is.null(found$thresholds)) fits$thresholds[at] <<- found$thresholds
  }
  tabled <- which(kind == "polychoric")
  table_ranges <- chunk_ranges(length(tabled), tables_per_chunk)
  serial <- partner_chunks(columns, pairs, which(kind == "polyserial"), global)
  chunks <- c(lapply(table_ranges, function(range) list(pairs = pairs[tabled[range], , drop = FALSE])),
              serial$chunks)
  plan <- c(lapply(table_ranges, function(range) tabled[range]), serial$plan)
  if (length(chunks)) {
    results <- run_pair_chunks(chunks, ordinal_source(columns, weights, settings), settings,
                               cluster)
    for (k in seq_along(results)) record(plan[[k]], unpack_fits(results[[k]]))
  }
  variables <- names(columns)
  for (k in which(!vapply(fits$thresholds, is.null, TRUE))) {
    ordinal <- vapply(columns[pairs[k, ]], `[[`, "", "type") == "ordinal"
    names(fits$thresholds[[k]]) <- variables[pairs[k, ordinal]]
  }
  for (k in which(kind == "pearson")) {
    record(k, fit_columns(list(fit_continuous_pair(columns[[pairs[k, 1]]], columns[[pairs[k, 2]]],
                                                   weights, global, settings))))
  }
  for (k in which(!is.na(fits$convergence) & fits$nobs < few_observations)) {
    fits$warnings[k] <- list(c(few_observations_warning(fits$nobs[k]), fits$warnings[[k]]))
  }
  fits
}

# What the chunks of ordinal pairs tabulate from: the codes, labels and
# thresholds of the ordinal columns (NULL for the others), the weights, the
# (weighted) number of observations of each column, and the settings that
# shape the tables.
ordinal_source <- function(columns, weights, settings) {
  list(columns = lapply(columns, function(column) {
         if (column$type == "ordinal") column[c("codes", "labels", "thresholds")]
       }),
       totals = vapply(columns, function(column) observed_total(list(column), weights), 0),
       weights = weights, global = settings$thresholds == "global", correct = settings$correct)
}

# The tables of the ordinal `pairs` (rows of column indices) from `source`
# (see ordinal_source()), laid end to end and corrected, with their
# numbers of observations and whether the thresholds held fixed differ
# from the table's margins (`fixed`: global thresholds are the table's own
# when the pair has all the observations of both; pairwise ones always
# are). With global thresholds, those of the
# variables among the pairs (`cuts`) and the variables of each table among
# them; otherwise each table keeps only the categories its observations
# take, and `labels` are these.
tabulate_pairs <- function(pairs, source) {
  columns <- source$columns
  tables <- pair_tables(columns, pairs, source$weights)
  labels <- NULL
  if (!source$global) {
    kept <- Map(function(counts, i) {
      dimnames(counts) <- lapply(columns[pairs[i, ]], `[[`, "labels")
      counts[rowSums(counts) > 0, colSums(counts) > 0, drop = FALSE]
    }, table_matrices(tables), seq_len(nrow(pairs)))
    labels <- lapply(kept, dimnames)
    tables <- end_to_end(kept)
  }
  nobs <- block_sums(tables$counts, tables$rows * tables$columns)[, 1]
  tables <- corrected_tables(tables, source$correct)
  totals <- source$totals
  tabulated <- list(tables = tables, nobs = nobs, labels = labels,
                    fixed = source$global &
                      (nobs != totals[pairs[, 1]] | nobs != totals[pairs[, 2]]))
  if (source$global) {
    ends <- t(pairs)
    variables <- unique(as.vector(ends))
    tabulated$cuts <- lapply(columns[variables], function(column) unname(column$thresholds))
    tabulated$variables <- matrix(match(ends, variables), 2)
  }
  tabulated
}

# The chunks of the pairs `serial` of an ordinal and a continuous column:
# by continuous column, its values (and with global thresholds its mean
# and variance) with the indices of its ordinal partners, whose codes come
# with the ordinal source (see ordinal_source()).
partner_chunks <- function(columns, pairs, serial, global) {
  first_continuous <- vapply(columns[pairs[serial, 1]], `[[`, "", "type") == "continuous"
  continuous <- ifelse(first_continuous, pairs[serial, 1], pairs[serial, 2])
  chunks <- plan <- list()
  for (column in unique(continuous)) {
    of_column <- serial[continuous == column]
    for (range in chunk_ranges(length(of_column), partners_per_chunk)) {
      plan[[length(plan) + 1]] <- of_column[range]
      chunks[[length(chunks) + 1]] <- list(
        values = columns[[column]]$values,
        moments = if (global) c(columns[[column]]$mean, columns[[column]]$variance),
        partners = vapply(of_column[range], function(k) setdiff(pairs[k, ], column), 0L))
    }
  }
  list(chunks = chunks, plan = plan)
}

# The tables laid end to end (see end_to_end()) with `correct` added to
# their empty cells (none for 0); with "lavaan", each 2 x 2 table with an
# empty cell gets half an observation there and in the opposite cell, and
# loses half an observation in the other two, which keeps its margins, as
# lavaan's zero.add = c(0.5, 0) and zero.keep.margins = TRUE.
corrected_tables <- function(tables, correct) {
  if (identical(correct, "lavaan")) {
    size <- tables$rows * tables$columns
    start <- cumsum(size) - size
    for (k in which(size == 4 & tables$rows == 2)) {
      cells <- tables$counts[start[k] + 1:4]
      empty <- match(0, cells)
      if (!is.na(empty)) {
        # Cells 1 and 4 lie on one diagonal, 2 and 3 on the other.
        same_diagonal <- if (empty %in% c(1, 4)) c(1, 4) else c(2, 3)
        tables$counts[start[k] + 1:4] <- cells + ifelse(1:4 %in% same_diagonal, 0.5, -0.5)
      }
    }
  } else if (correct > 0) {
    tables$counts[tables$counts == 0] <- correct
  }
  tables
}

# A table (a matrix) with `correct` added as corrected_tables() does.
corrected_table <- function(counts, correct) {
  if (identical(correct, 0)) return(counts)
  counts[] <- corrected_tables(end_to_end(list(counts)), correct)$counts
  counts
}

# The fits of the chunks of pairs on the chunk engine, with progress;
# `source` goes to each worker once, with the request to fit its chunks.
run_pair_chunks <- function(chunks, source, settings, cluster) {
  engine <- chunk_engine(chunks, cluster)
  on.exit(engine$close(), add = TRUE)
  options <- settings$options
  progress <- if (options$progress && engine$workers == 0) {
    bar <- utils::txtProgressBar(max = length(chunks), style = 3)
    on.exit(close(bar), add = TRUE)
    bar
  }
  # By name, so that the request carries no byte code.
  results <- engine$run("fit_pair_chunk", source = source, method = settings$method,
                        std_err = settings$std_err, options = options, progress = progress)
  if (options$progress && engine$workers > 0) {
    message(sprintf("%d chunks of pairs estimated on %d workers", length(chunks),
                    engine$workers))
  }
  results
}

# Fits the pairs of one chunk: ordinal pairs, tabulated from `source`, or a
# continuous column with its ordinal partners; returns them packed by
# pack_fits().
fit_pair_chunk <- function(chunk, source, method, std_err, options, progress = NULL) {
  fits <- if (is.null(chunk$pairs)) {
    fit_columns(lapply(chunk$partners, function(k) {
      partner <- source$columns[[k]]
      # Each pair's own thresholds, unless global.
      partner$thresholds <- if (source$global) unname(partner$thresholds)
      fit_polyserial_pair(chunk$values, partner, chunk$moments, source$weights, std_err,
                          options, method)
    }))
  } else {
    tabulated <- tabulate_pairs(chunk$pairs, source)
    tables <- tabulated$tables
    fitted <- if (method == "two-step") {
      # Without global thresholds, each table's margins go back with it.
      margins <- if (!source$global) lapply(table_matrices(tables), table_margins)
      set <- if (is.null(margins)) {
        table_set(tables, unname(tabulated$cuts), tabulated$variables)
      } else table_set(tables, unlist(margins, recursive = FALSE))
      fitted <- fit_tables(set, tabulated$fixed, std_err, options)
      if (!is.null(margins)) {
        margins[is.na(fitted$convergence)] <- list(NULL)
        fitted$thresholds <- margins
      }
      fitted
    } else {
      fit_columns(Map(fit_table, table_matrices(tables), method, std_err, list(options),
                      list(NULL), tabulated$fixed))
    }
    if (!is.null(fitted$thresholds)) {
      # Named by the categories each table keeps.
      fitted$thresholds <- Map(function(cuts, labels) {
        if (!is.null(cuts)) Map(stats::setNames, cuts, lapply(labels, threshold_names))
      }, fitted$thresholds, tabulated$labels)
    }
    fitted$nobs <- tabulated$nobs
    fitted
  }
  if (!is.null(progress)) utils::setTxtProgressBar(progress, utils::getTxtProgressBar(progress) + 1)
  pack_fits(fits)
}

# The fits of pairs (a list of the records of fit_table() and the like)
# as columns: rho, std_err, convergence, nobs (NA where a record has
# none), warnings (a list) and the thresholds of each pair (a list), or
# NULL when no record has any.
fit_columns <- function(records) {
  field <- function(name) vapply(records, function(fit) as.double(fit[[name]] %||% NA), 0)
  thresholds <- lapply(records, `[[`, "thresholds")
  list(rho = field("rho"), std_err = field("std_err"),
       convergence = as.integer(field("convergence")), nobs = field("nobs"),
       warnings = lapply(records, `[[`, "warnings"),
       thresholds = if (!all(vapply(thresholds, is.null, TRUE))) thresholds)
}

# The fits of a chunk (columns, see fit_columns()), compact for the trip
# back from a worker (whose answer then fits one socket write): a matrix
# with rows rho, standard error, convergence code and number of
# observations and a column per pair, the warnings of the pairs (by position) that have any, and the
# thresholds of each pair, if any.
pack_fits <- function(fits) {
  warned <- which(lengths(fits$warnings) > 0)
  list(estimates = rbind(fits$rho, fits$std_err, fits$convergence,
                         fits$nobs, deparse.level = 0),
       warned = warned, warnings = fits$warnings[warned], thresholds = fits$thresholds)
}

# The fits packed by pack_fits(), as columns.
unpack_fits <- function(packed) {
  estimates <- packed$estimates
  warnings <- vector("list", ncol(estimates))
  warnings[packed$warned] <- packed$warnings
  list(rho = estimates[1, ], std_err = estimates[2, ], convergence = as.integer(estimates[3, ]),
       nobs = estimates[4, ], warnings = warnings, thresholds = packed$thresholds)
}

# The polyserial fit of a continuous column and one ordinal partner over
# their complete observations. With `moments` (mean and variance) and the
# partner's thresholds given, these are held fixed; otherwise both come
# from the pair's own observations, and `method = "ml"` estimates the
# thresholds with rho.
fit_polyserial_pair <- function(values, partner, moments, weights, std_err, options,
                                method = "two-step") {
  complete <- !is.na(values) & !is.na(partner$codes)
  values <- values[complete]
  codes <- partner$codes[complete]
  w <- if (!is.null(weights)) weights[complete]
  nobs <- if (is.null(w)) length(values) else sum(w)
  thresholds <- partner$thresholds
  own <- is.null(thresholds)
  if (own) {
    present <- present_categories(codes, partner$labels)
    codes <- present$codes
    thresholds <- stats::setNames(
      margin_thresholds(weighted_tabulate(codes, length(present$labels), w)),
      threshold_names(present$labels))
    moments <- weighted_moments(values, w)
  }
  fit <- if (nobs > 0 && !(moments[2] > 0)) {
    not_estimable("the continuous variable has no variation")
  } else {
    fitter <- if (method == "ml") fit_polyserial_joint else fit_polyserial
    fitter((values - moments[1]) / sqrt(moments[2]), codes, unname(thresholds), w, std_err,
           options)
  }
  if (!is.null(fit$thresholds)) {
    thresholds[] <- fit$thresholds
    fit$thresholds <- NULL
  }
  if (!is.null(fit$loglik)) {
    # The continuous part in the units of the values.
    fit$loglik <- fit$loglik - nobs * log(moments[2]) / 2
  }
  c(fit, list(thresholds = if (own) list(thresholds), nobs = nobs, moments = moments))
}

# The fit of two continuous columns over their complete observations,
# each standardised by its own moments (`global`) or the pair's.
fit_continuous_pair <- function(x, y, weights, global, settings) {
  complete <- !is.na(x$values) & !is.na(y$values)
  w <- if (!is.null(weights)) weights[complete]
  standardised <- lapply(list(x, y), function(column) {
    values <- column$values[complete]
    moments <- if (global) c(column$mean, column$variance) else weighted_moments(values, w)
    (values - moments[1]) / sqrt(moments[2])
  })
  ww <- w %||% 1
  sums <- c(if (is.null(w)) sum(complete) else sum(w), sum(ww * standardised[[1]]^2),
            sum(ww * standardised[[2]]^2), sum(ww * standardised[[1]] * standardised[[2]]))
  fit <- fit_pearson(sums, settings$std_err, settings$options)
  if (settings$method == "ml" && isTRUE(fit$convergence == 0) && settings$std_err) {
    # Jointly with the means and variances, as the joint fits of the other pairs.
    fit$std_err <- (1 - fit$rho^2) / sqrt(sums[1])
  }
  c(fit[c("rho", "std_err", "convergence", "warnings")], nobs = sums[1])
}

# The smallest eigenvalue of the estimates `rho`, and the matrix to
# report: `rho`, or when it is not positive definite and `smooth`, the
# smoothed one (flagged); a warning names the remedies when it is left
# (a correction of empty cells unless one was made).
checked_definite <- function(rho, smooth, correct) {
  min_eigenvalue <- if (anyNA(rho)) NA_real_ else {
    min(eigen(rho, symmetric = TRUE, only.values = TRUE)$values)
  }
  checked <- list(values = rho, smoothed = FALSE, min_eigenvalue = min_eigenvalue)
  if (smooth && anyNA(rho)) {
    warning("the correlation matrix has NA entries: it is not smoothed", call. = FALSE)
  } else if (!is.na(min_eigenvalue) && min_eigenvalue <= 0) {
    if (smooth) {
      checked$values <- smooth_correlation(rho)
      checked$smoothed <- TRUE
    } else {
      warning(sprintf(paste("the correlation matrix is not positive definite (smallest",
                            "eigenvalue %.3g): smooth = TRUE gives a positive definite one%s"),
                      min_eigenvalue, if (identical(correct, 0)) {
                        ", and correct = 0.5 keeps empty cells from pushing pairs to +-1"
                      } else ""), call. = FALSE)
    }
  }
  checked
}

# The correlation matrix with its eigenvalues below smoothing_floor
# raised to it, rescaled to a unit diagonal.
smooth_correlation <- function(rho) {
  decomposition <- eigen(rho, symmetric = TRUE)
  values <- pmax(decomposition$values, smoothing_floor)
  smoothed <- decomposition$vectors %*% (values * t(decomposition$vectors))
  scale <- sqrt(diag(smoothed))
  smoothed <- smoothed / outer(scale, scale)
  smoothed <- (smoothed + t(smoothed)) / 2
  diag(smoothed) <- 1
  dimnames(smoothed) <- dimnames(rho)
  smoothed
}

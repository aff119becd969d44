# A correlation matrix over the columns of a data frame: the pairs of
# ordinal columns (tables, in fixed chunks of pairs), of an ordinal and a
# continuous column (in chunks by continuous column) and of two continuous
# columns, fitted by the chunk engine or on the caller; chunks packed for
# the trip to workers; the smoothing of a matrix that is not positive
# definite; and the result object.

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
  pairs <- which(upper.tri(diag(p)), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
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
  nobs <- fill(fits$nobs, vapply(columns, function(column) {
    observed_total(list(column), if (!sampling) weights)
  }, 0))
  if (all(nobs <= .Machine$integer.max & nobs == round(nobs))) storage.mode(nobs) <- "integer"
  convergence <- fill(fits$convergence, NA_integer_, NA_integer_)
  estimator <- fill(kind, "", NA_character_)
  thresholds <- if (settings$thresholds == "global") {
    lapply(columns, function(column) column$thresholds %||% numeric(0))
  } else {
    stats::setNames(fits$thresholds, pair_names)
  }
  checked <- checked_definite(rho, smooth)
  structure(checked$values, class = c("polychoric_matrix", "matrix", "array"),
            std_err = std_err, nobs = nobs, thresholds = thresholds, estimator = estimator,
            types = stats::setNames(types, variables), convergence = convergence,
            min_eigenvalue = checked$min_eigenvalue, smoothed = checked$smoothed,
            unsmoothed = if (checked$smoothed) rho, method = settings$method,
            threshold_source = settings$thresholds, correct = settings$correct,
            observations = as_count(if (sampling || is.null(weights)) nrow(data) else sum(weights)),
            call = call, data = list(columns = columns, weights = weights, sampling = sampling))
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
# pairwise thresholds, the thresholds used (by variable). Tables of
# ordinal pairs and the ordinal partners of each continuous column travel
# in chunks to the chunk engine; pairs of continuous columns, a few sums
# each, are fitted here.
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
  tabled <- table_chunks(columns, pairs, which(kind == "polychoric"), weights, settings)
  serial <- partner_chunks(columns, pairs, which(kind == "polyserial"), weights, global)
  chunks <- c(tabled$chunks, serial$chunks)
  plan <- c(tabled$plan, serial$plan)
  if (length(chunks)) {
    results <- run_pair_chunks(chunks, settings, cluster)
    for (k in seq_along(results)) record(plan[[k]], unpack_fits(results[[k]]))
  }
  fits$nobs[tabled$pairs] <- tabled$nobs
  variables <- names(columns)
  for (i in which(!vapply(fits$thresholds[tabled$pairs], is.null, TRUE))) {
    k <- tabled$pairs[i]
    fits$thresholds[[k]] <- stats::setNames(
      Map(stats::setNames, fits$thresholds[[k]],
          lapply(dimnames(tabled$tables[[i]]), threshold_names)),
      variables[pairs[k, ]])
  }
  for (k in serial$pairs) {
    if (!is.null(fits$thresholds[[k]])) {
      ordinal <- vapply(columns[pairs[k, ]], `[[`, "", "type") == "ordinal"
      names(fits$thresholds[[k]]) <- variables[pairs[k, ordinal]]
    }
  }
  for (k in which(kind == "pearson")) {
    record(k, fit_columns(list(fit_continuous_pair(columns[[pairs[k, 1]]], columns[[pairs[k, 2]]],
                                                   weights, global, settings))))
  }
  for (k in which(!is.na(fits$convergence) & fits$nobs < few_observations)) {
    fits$warnings[k] <- list(c(sprintf("only %s complete observations", format(fits$nobs[k])),
                               fits$warnings[[k]]))
  }
  fits
}

# The chunks of the pairs `tabled` of ordinal columns: their (corrected)
# tables packed, with global thresholds those of their variables, and
# whether these differ from the tables' margins. Also the plan (the pairs
# of each chunk), the numbers of observations and, with pairwise
# thresholds, the tables (with their categories as dimnames).
table_chunks <- function(columns, pairs, tabled, weights, settings) {
  global <- settings$thresholds == "global"
  tables <- pair_tables(columns, pairs[tabled, , drop = FALSE], weights)
  kept <- NULL
  if (!global) {
    # Without the categories that none of the pair's observations takes.
    kept <- Map(function(counts, k) {
      dimnames(counts) <- lapply(columns[pairs[k, ]], `[[`, "labels")
      counts[rowSums(counts) > 0, colSums(counts) > 0, drop = FALSE]
    }, table_matrices(tables), tabled)
    tables <- end_to_end(kept)
  }
  nobs <- block_sums(tables$counts, tables$rows * tables$columns)[, 1]
  tables$counts <- corrected_table(tables$counts, settings$correct)
  # Each variable's thresholds are the table's own when the pair has all
  # the observations of both.
  totals <- vapply(columns, function(column) observed_total(list(column), weights), 0)
  fixed <- nobs != totals[pairs[tabled, 1]] | nobs != totals[pairs[tabled, 2]]
  ranges <- chunk_ranges(length(tabled), tables_per_chunk)
  chunks <- lapply(ranges, function(range) {
    chunk <- list(tables = pack_tables(some_tables(tables, range)), fixed = fixed[range])
    if (global) {
      # The thresholds of the chunk's variables, and the variables of each
      # table among them.
      ends <- t(pairs[tabled[range], , drop = FALSE])
      variables <- unique(as.vector(ends))
      chunk$cuts <- lapply(columns[variables], function(column) unname(column$thresholds))
      chunk$variables <- matrix(match(ends, variables), 2)
    }
    chunk
  })
  list(chunks = chunks, plan = lapply(ranges, function(range) tabled[range]), pairs = tabled,
       tables = kept, nobs = nobs)
}

# The chunks of the pairs `serial` of an ordinal and a continuous column:
# by continuous column, its values (and with global thresholds its mean
# and variance) with the codes (and thresholds) of its ordinal partners.
partner_chunks <- function(columns, pairs, serial, weights, global) {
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
        partners = lapply(of_column[range], function(k) {
          partner <- columns[[setdiff(pairs[k, ], column)]]
          list(codes = partner$codes, labels = partner$labels,
               thresholds = if (global) unname(partner$thresholds))
        }),
        weights = weights)
    }
  }
  list(chunks = chunks, plan = plan, pairs = serial)
}

# The table with `correct` added to its empty cells (none for 0).
corrected_table <- function(counts, correct) {
  if (correct > 0) counts[counts == 0] <- correct
  counts
}

# The fits of the chunks of pairs on the chunk engine, with progress.
run_pair_chunks <- function(chunks, settings, cluster) {
  engine <- chunk_engine(chunks, cluster)
  on.exit(engine$close(), add = TRUE)
  options <- settings$options
  progress <- if (options$progress && engine$workers == 0) {
    bar <- utils::txtProgressBar(max = length(chunks), style = 3)
    on.exit(close(bar), add = TRUE)
    bar
  }
  # By name, so that a run sends the workers a short message.
  results <- engine$run("fit_pair_chunk", method = settings$method,
                        std_err = settings$std_err, options = options, progress = progress)
  if (options$progress && engine$workers > 0) {
    message(sprintf("%d chunks of pairs estimated on %d workers", length(chunks),
                    engine$workers))
  }
  results
}

# Fits the pairs of one chunk: packed tables of ordinal pairs, or a
# continuous column with its ordinal partners; returns them packed by
# pack_fits().
fit_pair_chunk <- function(chunk, method, std_err, options, progress = NULL) {
  fits <- if (is.null(chunk$tables)) {
    fit_columns(lapply(chunk$partners, function(partner) {
      fit_polyserial_pair(chunk$values, partner, chunk$moments, chunk$weights, std_err, options)
    }))
  } else if (method == "two-step") {
    tables <- unpack_tables(chunk$tables)
    # Without global thresholds, each table's margins' go back with it.
    margins <- if (is.null(chunk$cuts)) lapply(table_matrices(tables), table_margins)
    set <- if (is.null(margins)) {
      table_set(tables, unname(chunk$cuts), chunk$variables)
    } else table_set(tables, unlist(margins, recursive = FALSE))
    fitted <- fit_tables(set, chunk$fixed, std_err, options)
    if (!is.null(margins)) {
      margins[is.na(fitted$convergence)] <- list(NULL)
      fitted$thresholds <- margins
    }
    fitted
  } else {
    fit_columns(Map(fit_table, table_matrices(unpack_tables(chunk$tables)), method, std_err,
                    list(options), list(NULL), chunk$fixed))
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
# back from a worker (whose answer then fits one socket write, see
# pack_tables()): a matrix with rows rho, standard error, convergence code
# and number of observations (NA if the caller has it) and a column per
# pair, the warnings of the pairs (by position) that have any, and the
# thresholds of each pair, if any.
pack_fits <- function(fits) {
  warned <- which(lengths(fits$warnings) > 0)
  list(estimates = rbind(fits$rho, fits$std_err, fits$convergence,
                         fits$nobs %||% NA_real_, deparse.level = 0),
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
# from the pair's own observations.
fit_polyserial_pair <- function(values, partner, moments, weights, std_err, options) {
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
    fit_polyserial((values - moments[1]) / sqrt(moments[2]), codes, thresholds, w, std_err,
                   options)
  }
  c(fit[c("rho", "std_err", "convergence", "warnings")],
    list(thresholds = if (own) list(thresholds), nobs = nobs))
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
  c(fit[c("rho", "std_err", "convergence", "warnings")], nobs = sums[1])
}

# The smallest eigenvalue of the estimates `rho`, and the matrix to
# report: `rho`, or when it is not positive definite and `smooth`, the
# smoothed one (flagged); a warning names the remedies when it is left.
checked_definite <- function(rho, smooth) {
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
                            "eigenvalue %.3g): smooth = TRUE gives a positive definite one,",
                            "and correct = 0.5 keeps empty cells from pushing pairs to +-1"),
                      min_eigenvalue), call. = FALSE)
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

# Tables (laid end to end) packed for the trip to a worker: their number,
# the rows and columns of each, then the counts, as unsigned integers of
# the fewest bytes (1, 2 or 4, given first) that hold them all, or as
# doubles (8) when a count is not a whole number below 2^31. A worker's
# share of a matrix of a few thousand observations then fits one socket
# write, which spares it the wait (about 40 ms) that TCP's delayed
# acknowledgement adds to messages written in several pieces.
pack_tables <- function(tables) {
  counts <- tables$counts
  values <- c(length(tables$rows), rbind(tables$rows, tables$columns), counts)
  largest <- max(values)
  width <- if (any(counts != round(counts)) || largest >= 2^31) 8L else {
    if (largest < 2^8) 1L else if (largest < 2^16) 2L else 4L
  }
  c(as.raw(width), if (width == 8L) {
    writeBin(as.double(values), raw(), size = 8, endian = "little")
  } else writeBin(as.integer(values), raw(), size = width, endian = "little"))
}

# The tables (laid end to end) of a packed chunk.
unpack_tables <- function(packed) {
  width <- as.integer(packed[1])
  values <- if (width == 8L) {
    readBin(packed[-1], "double", n = (length(packed) - 1) / 8, size = 8, endian = "little")
  } else {
    readBin(packed[-1], "integer", n = (length(packed) - 1) / width, size = width,
            signed = width == 4, endian = "little")
  }
  n_tables <- values[1]
  dims <- matrix(as.integer(values[1 + seq_len(2 * n_tables)]), 2)
  list(counts = as.double(values[-seq_len(1 + 2 * n_tables)]), rows = dims[1, ],
       columns = dims[2, ])
}

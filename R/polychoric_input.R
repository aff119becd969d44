# Input of polychoric(): ordinal columns coded 1..K, continuous columns,
# the type of each column, weights, weighted tables of a pair, the
# univariate statistics (thresholds from margins, means and variances) and
# the guards against input that is probably not what the user meant.

# Numeric columns of whole numbers with at most this many distinct values
# are taken as ordinal when `ordered` is NULL.
ordinal_max_categories <- 10

# Pairs with fewer complete observations than this get a warning.
few_observations <- 10

few_observations_warning <- function(nobs) {
  sprintf("only %s complete observations", format(nobs))
}

# Integer codes 1..K of an ordinal vector (NA kept) and the labels of its
# categories: factor levels in order, or the sorted distinct values; only
# the categories that some value takes; for numbers, whether they are
# whole numbers of integer range (`whole`). `what` names the vector in
# errors (quoted argument, or column of an argument).
ordinal_codes <- function(values, what) {
  if (is.factor(values)) {
    return(present_categories(as.integer(values), levels(values)))
  }
  if (!(is.numeric(values) || is.logical(values)) || !is.null(dim(values))) {
    stop(sprintf("%s must be an ordinal vector: an ordered factor, a factor or integer codes",
                 what), call. = FALSE)
  }
  if (!length(values) || (anyNA(values) && all(is.na(values)))) {
    return(list(codes = as.integer(values), labels = character(0), whole = FALSE))
  }
  low <- min(values, na.rm = TRUE)
  high <- max(values, na.rm = TRUE)
  if (is.infinite(low) || is.infinite(high)) {
    stop(sprintf("%s has infinite values", what), call. = FALSE)
  }
  if (high - low < 1e5) {
    # Whole numbers are coded by their offset from the smallest, without
    # sorting.
    codes <- whole_codes(values)
    if (!is.null(codes)) {
      if (low != 1) codes <- codes - as.integer(low - 1)
      return(c(present_categories(codes, as.character(seq(low, high))), whole = TRUE))
    }
  }
  labels <- sort(unique(values[!is.na(values)]))
  list(codes = match(values, labels), labels = as.character(labels),
       whole = !is.null(whole_codes(labels)))
}

# The values as integers when all that are not missing are whole numbers
# of integer range, else NULL; compared value by value, since a comparison
# of sums loses fractions smaller than its rounding.
whole_codes <- function(values) {
  codes <- suppressWarnings(as.integer(values))
  if (is.integer(values) || is.logical(values)) return(codes)
  # Values beyond the integer range become NA.
  whole <- all(codes == values, na.rm = TRUE) &&
    (!anyNA(codes) || sum(is.na(codes)) == sum(is.na(values)))
  if (whole) codes
}

# Codes 1..K and labels with the categories that no code takes left out.
present_categories <- function(codes, labels) {
  present <- tabulate(codes, length(labels)) > 0
  if (!all(present)) codes <- cumsum(present)[codes]
  list(codes = codes, labels = labels[present])
}

# The type of each column of a data frame, "ordinal" or "continuous".
# Factors and logicals are ordinal. Numeric columns are ordinal when
# `ordered` is TRUE or names them; with `ordered` NULL, when they hold
# whole numbers of at most ordinal_max_categories distinct values, which
# the columns' ordinal codes (see ordinal_codes()) tell when given as
# `coded` (a list by column).
column_types <- function(data, ordered, coded = NULL) {
  if (!is.null(ordered)) {
    if (is.character(ordered)) {
      unknown <- setdiff(ordered, names(data))
      if (length(unknown)) {
        stop(sprintf("\"ordered\" names columns that \"x\" does not have: %s",
                     paste0("\"", unknown, "\"", collapse = ", ")), call. = FALSE)
      }
    } else if (!(is.logical(ordered) && length(ordered) == 1 && !is.na(ordered))) {
      stop("\"ordered\" must be NULL, TRUE, FALSE or names of columns of \"x\"", call. = FALSE)
    }
  }
  vapply(names(data), function(name) {
    values <- data[[name]]
    if (is.factor(values) || is.logical(values)) return("ordinal")
    if (!is.numeric(values) || !is.null(dim(values))) {
      stop(sprintf(paste("column \"%s\" of \"x\" is neither numeric nor a factor: convert it",
                         "with factor() for an ordinal column or as.numeric() for a",
                         "continuous one"), name), call. = FALSE)
    }
    if (isTRUE(ordered) || name %in% ordered) return("ordinal")
    if (!is.null(ordered)) return("continuous")
    few <- if (is.null(coded)) few_whole_numbers(values) else {
      coded[[name]]$whole && length(coded[[name]]$labels) <= ordinal_max_categories
    }
    if (few) "ordinal" else "continuous"
  }, "", USE.NAMES = FALSE)
}

# Whether the values that are not missing (at least one) are whole numbers
# of integer range taking at most ordinal_max_categories distinct values.
# Whole numbers within that many of each other take no more, which
# settles the usual integer codes from their range alone.
few_whole_numbers <- function(values) {
  if (anyNA(values) && all(is.na(values))) return(FALSE)
  limits <- range(values, na.rm = TRUE)
  if (!all(abs(limits) <= .Machine$integer.max)) return(FALSE)
  whole <- is.integer(values) || all(values == trunc(values), na.rm = TRUE)
  if (!whole || limits[2] - limits[1] < ordinal_max_categories) return(whole)
  length(unique(values[!is.na(values)])) <= ordinal_max_categories
}

# A column coded for the pairs: for an ordinal one its codes and labels,
# its weighted category counts and thresholds; for a continuous one its
# values, weighted mean and (maximum likelihood) variance. All from the
# column's non-missing values.
code_column <- function(values, type, weights, what) {
  if (type == "ordinal") {
    coded <- ordinal_codes(values, what)
    counts <- weighted_tabulate(coded$codes, length(coded$labels), weights)
    return(c(coded, list(type = type, n_categories = length(coded$labels),
                         thresholds = stats::setNames(margin_thresholds(counts),
                                                      threshold_names(coded$labels)))))
  }
  values <- as.double(values)
  if (any(is.infinite(values))) stop(sprintf("%s has infinite values", what), call. = FALSE)
  moments <- weighted_moments(values, weights)
  list(type = type, values = values, mean = moments[1], variance = moments[2])
}

# Weighted mean and maximum likelihood variance of the non-missing values.
weighted_moments <- function(values, weights = NULL) {
  kept <- !is.na(values)
  w <- if (is.null(weights)) rep(1, sum(kept)) else weights[kept]
  v <- values[kept]
  total <- sum(w)
  mean <- sum(w * v) / total
  c(mean, sum(w * (v - mean)^2) / total)
}

# Counts of the codes 1..n_bins (NA left out), each observation counting
# its weight.
weighted_tabulate <- function(codes, n_bins, weights = NULL) {
  if (is.null(weights)) return(as.double(tabulate(codes, n_bins)))
  kept <- !is.na(codes)
  sums <- rowsum(weights[kept], codes[kept], reorder = TRUE)
  counts <- double(n_bins)
  counts[as.integer(rownames(sums))] <- sums[, 1]
  counts
}

# Values tabulated in one pass by pair_tables(), at most: vectors of
# integers below 128 kB, which the allocator takes from memory it holds
# (larger ones get fresh pages, whose first touch costs more than the
# work).
tabulated_per_pass <- 30000

# The tables of (weighted) counts of pairs of coded ordinal columns (rows
# of `pairs`, indices into `columns`, sorted by the first column and then
# the second) over the observations complete on each pair, with every
# category of both columns, laid end to end (see end_to_end()). The
# tables of a first column are tabulated together, in blocks of partners
# of at most tabulated_per_pass values: each partner's codes, shifted past
# the categories of the partners before it, plus the first column's code
# times the span of the partners' categories index the cells of their
# (transposed) tables laid end to end. A missing code makes the index
# missing, which tabulation leaves out.
pair_tables <- function(columns, pairs, weights = NULL) {
  sizes <- vapply(columns, function(column) length(column$labels), 0L, USE.NAMES = FALSE)
  rows <- sizes[pairs[, 1]]
  table_columns <- sizes[pairs[, 2]]
  size <- rows * table_columns
  table_start <- cumsum(size) - size
  counts <- double(sum(size))
  partner_columns <- sort(unique(pairs[, 2]))
  ends <- integer(length(columns))
  ends[partner_columns] <- cumsum(sizes[partner_columns])
  starts <- ends - sizes
  shifted <- list()
  shifted[partner_columns] <- lapply(partner_columns, function(v) columns[[v]]$codes + starts[v])
  for (these in runs(pairs[, 1])) {
    first <- columns[[pairs[these[1], 1]]]
    k1 <- length(first$labels)
    partners <- pairs[these, 2]
    per_block <- max(1L, tabulated_per_pass %/% length(first$codes))
    # Groups of partners whose cells stay well within the integers.
    for (group in runs(ends[partners] * as.double(k1) %/% 2^29)) {
      base <- starts[partners[group[1]]]
      span <- ends[partners[group[length(group)]]] - base
      offset <- span * first$codes - (span + base)
      for (block in runs((seq_along(group) - 1L) %/% per_block)) {
        partner <- partners[group[block]]
        cells <- unlist(shifted[partner], use.names = FALSE) + offset
        tabulated <- weighted_tabulate(cells, span * k1, if (!is.null(weights)) {
          rep.int(weights, length(partner))
        })
        # Cell (i, j) of the table of a partner is cell j of the partner's
        # categories in row i of the group's.
        k2 <- sizes[partner]
        at <- rep.int(starts[partner] - base, k1 * k2) + rep(sequence(k2), each = k1) +
          span * (rep.int(seq_len(k1), sum(k2)) - 1L)
        counts[table_start[these[group[block[1]]]] + seq_along(at)] <- tabulated[at]
      }
    }
  }
  list(counts = counts, rows = rows, columns = table_columns)
}

# The positions of the runs of equal values of a vector, a list.
runs <- function(x) {
  n <- length(x)
  starts <- which(c(n > 0, x[-1] != x[-n]))
  ends <- c(starts[-1] - 1L, n)
  lapply(seq_along(starts), function(i) starts[i]:ends[i])
}

# Tables laid end to end: the cells of each table column by column
# (`counts`), table after table, and the numbers of `rows` and `columns`
# of each.
end_to_end <- function(tables) {
  dims <- vapply(tables, dim, 0L[1:2])
  list(counts = as.double(unlist(tables, use.names = FALSE)), rows = dims[1, ],
       columns = dims[2, ])
}

# Tables laid end to end as a list of matrices.
table_matrices <- function(tables) {
  size <- tables$rows * tables$columns
  start <- cumsum(size) - size
  lapply(seq_along(size), function(k) {
    matrix(tables$counts[start[k] + seq_len(size[k])], tables$rows[k], tables$columns[k])
  })
}

# The tables `keep` (indices) of tables laid end to end.
some_tables <- function(tables, keep) {
  list(counts = tables$counts[end_to_end_parts(tables$rows * tables$columns, keep)],
       rows = tables$rows[keep], columns = tables$columns[keep])
}

# The indices of parts `keep` of a vector made of parts of `sizes`
# elements laid end to end.
end_to_end_parts <- function(sizes, keep) {
  sequence(sizes[keep], (cumsum(sizes) - sizes)[keep] + 1L)
}

# The table of two ordinal vectors coded by ordinal_codes() (`coded`, a
# list) over their complete observations (of positive `weights`), the
# (weighted) number of these, and with `global` the thresholds of each
# vector from all its answers (the table then keeping every category of
# each), the (weighted) number of these (`totals`) and whether they differ
# from the table's margins (`fixed`).
vectors_table <- function(coded, weights, global, sampling = FALSE) {
  counts <- table_matrices(pair_tables(coded, matrix(1:2, 1), weights))[[1]]
  dimnames(counts) <- list(coded[[1]]$labels, coded[[2]]$labels)
  if (!global) counts <- counts[rowSums(counts) > 0, colSums(counts) > 0, drop = FALSE]
  total <- sum(counts)
  nobs <- if (sampling) sum(!is.na(coded[[1]]$codes) & !is.na(coded[[2]]$codes)) else total
  if (!global) return(list(counts = counts, nobs = nobs))
  margins <- lapply(coded, function(v) weighted_tabulate(v$codes, length(v$labels), weights))
  thresholds <- lapply(margins, function(m) unname(margin_thresholds(m)))
  # The thresholds are the table's own unless a vector has answers where
  # the other is missing.
  list(counts = counts, nobs = nobs, thresholds = thresholds, totals = vapply(margins, sum, 0),
       fixed = any(vapply(margins, sum, 0) != total), weights = weights,
       columns = Map(function(v, cuts) c(v, list(type = "ordinal", thresholds = cuts)),
                     coded, thresholds))
}

# The counts of a two-way table, with names on its dimensions and
# without categories that no observation takes.
table_counts <- function(x) {
  if (length(dim(x)) != 2) stop("\"x\" must be a two-way table", call. = FALSE)
  counts <- unclass(x)
  if (!is.numeric(counts) || anyNA(counts) || any(counts < 0) ||
      any(counts != floor(counts))) {
    stop("\"x\" must hold counts: non-negative whole numbers", call. = FALSE)
  }
  if (is.null(dimnames(counts))) dimnames(counts) <- list(NULL, NULL)
  for (k in 1:2) {
    if (is.null(dimnames(counts)[[k]])) dimnames(counts)[[k]] <- seq_len(dim(counts)[k])
  }
  if (is.null(names(dimnames(counts))) || !all(nzchar(names(dimnames(counts))))) {
    names(dimnames(counts)) <- c("x", "y")
  }
  storage.mode(counts) <- "double"
  counts[rowSums(counts) > 0, colSums(counts) > 0, drop = FALSE]
}

# The standard errors of thresholds taken from the margin of `n`
# observations: qnorm of a cumulative share P, whose variance is
# P (1 - P) / n.
margin_threshold_std_err <- function(thresholds, n) {
  share <- pnorm(thresholds)
  sqrt(share * (1 - share) / n) / dnorm(thresholds)
}

# Thresholds from the margin of a count vector.
margin_thresholds <- function(margin) {
  qnorm(cumsum(margin)[-length(margin)] / sum(margin))
}

# Names "a|b" of the thresholds between consecutive category labels.
threshold_names <- function(labels) {
  if (length(labels) < 2) return(character(0))
  paste(labels[-length(labels)], labels[-1], sep = "|")
}

# The weights of the observations: NULL, a numeric vector as long as the
# data, or (for a data frame) the name of one of its columns, which then
# leaves the data. Sampling weights are scaled to add up to the number of
# observations with a positive weight. Returns the weights and the data.
resolve_weights <- function(weights, data = NULL, n = NROW(data), sampling = FALSE) {
  if (is.null(weights)) return(list(weights = NULL, data = data))
  if (is.character(weights) && length(weights) == 1 && !is.null(data)) {
    if (!weights %in% names(data)) {
      stop(sprintf("\"weights\" names a column that \"x\" does not have: \"%s\"", weights),
           call. = FALSE)
    }
    column <- weights
    weights <- data[[column]]
    data <- data[names(data) != column]
  }
  if (!(is.double(weights) || is.integer(weights)) || length(weights) != n) {
    stop(sprintf("\"weights\" must be a numeric vector of length %d (one per observation)%s",
                 n, if (!is.null(data)) " or the name of a column of \"x\"" else ""),
         call. = FALSE)
  }
  if (anyNA(weights) || any(!is.finite(weights)) || any(weights < 0)) {
    stop("\"weights\" must be non-negative finite numbers", call. = FALSE)
  }
  if (!any(weights > 0)) stop("\"weights\" are all zero", call. = FALSE)
  weights <- as.double(weights)
  if (sampling) weights <- weights * (sum(weights > 0) / sum(weights))
  list(weights = weights, data = data)
}

# Numbers of observations as counts: integers (of the same shape) when all
# fit one.
as_count <- function(n) {
  if (all(n <= .Machine$integer.max & n == round(n))) storage.mode(n) <- "integer"
  n
}

# Warns when a plain numeric matrix looks like a contingency table: few
# rows of non-negative whole numbers, which polychoric() would read as
# observations.
warn_if_counts <- function(x) {
  if (is.matrix(x) && is.numeric(x) && nrow(x) <= 20 && !anyNA(x) && all(x >= 0) &&
      !is.null(whole_codes(x))) {
    warning(sprintf(paste("\"x\" is a numeric matrix of %d rows of whole numbers, read as %d",
                          "observations of %d variables; for a contingency table of counts",
                          "pass as.table(x)"), nrow(x), nrow(x), ncol(x)), call. = FALSE)
  }
}

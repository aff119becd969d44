# Input of polychoric(): ordinal columns coded 1..K, tables of counts of a
# pair, thresholds from margins and their names.

# Integer codes 1..K of an ordinal vector (NA kept) and the labels of its
# categories: factor levels in order, or the sorted distinct values.
ordinal_codes <- function(values, argument) {
  if (is.factor(values)) {
    return(list(codes = as.integer(values), labels = levels(values)))
  }
  if (!(is.numeric(values) || is.logical(values)) || !is.null(dim(values))) {
    stop(sprintf("\"%s\" must be an ordinal vector: an ordered factor, a factor or integer codes",
                 argument), call. = FALSE)
  }
  if (!length(values) || (anyNA(values) && all(is.na(values)))) {
    return(list(codes = as.integer(values), labels = character(0)))
  }
  low <- min(values, na.rm = TRUE)
  high <- max(values, na.rm = TRUE)
  if (is.infinite(low) || is.infinite(high)) {
    stop(sprintf("\"%s\" has infinite values", argument), call. = FALSE)
  }
  if (high - low < 1e5) {
    # Whole numbers are coded by their offset from the smallest, without
    # sorting; values the range skips are then taken out of the codes.
    # Every vector as long as the data costs a page fault per 4 KiB on
    # some machines, so wholeness is checked without one where it can be:
    # as.integer() truncates toward zero, so for values on one side of
    # zero the codes add up to the values' sum only if all are whole (to
    # the precision of the sum).
    codes <- as.integer(values)
    whole <- is.integer(values) || is.logical(values) || if (low >= 0 || high <= 0) {
      sum(values, na.rm = TRUE) == sum(codes, 0, na.rm = TRUE)
    } else all(codes == values, na.rm = TRUE)
    if (whole) {
      if (low != 1) codes <- codes - as.integer(low - 1)
      present <- tabulate(codes, high - low + 1) > 0
      labels <- as.character(low - 1 + which(present))
      if (!all(present)) codes <- cumsum(present)[codes]
      return(list(codes = codes, labels = labels))
    }
  }
  labels <- sort(unique(values[!is.na(values)]))
  list(codes = match(values, labels), labels = as.character(labels))
}

# The table of counts of two coded variables over the observations complete
# on both, without categories that none of them takes.
pair_table <- function(x, y) {
  kx <- length(x$labels)
  ky <- length(y$labels)
  # A missing code makes the cell missing, which tabulate() leaves out.
  counts <- matrix(as.double(tabulate(x$codes + kx * (y$codes - 1L), kx * ky)), kx, ky,
                   dimnames = list(x$labels, y$labels))
  counts[rowSums(counts) > 0, colSums(counts) > 0, drop = FALSE]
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

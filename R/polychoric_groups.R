# Correlation matrices by group (polychoric(x, group = )): the rows of each
# group fitted as a data frame of their own, with the column types of the
# whole data, and the methods of the list of matrices.

# Each group needs at least this many rows.
group_min_rows <- 10

# The correlation matrix of each group of the rows of `data`: a list of
# "polychoric_matrix" results named by group, the groups in the order in
# which they first appear (as lavaan's), rows of missing group left out.
polychoric_groups <- function(data, group, ordered, weights, smooth, settings, cluster, call) {
  data <- as.data.frame(data, stringsAsFactors = FALSE)
  group_name <- NULL
  if (is.character(group) && length(group) == 1 && nrow(data) != 1) {
    if (!group %in% names(data)) {
      argument_error("group", "names a column that \"x\" does not have: \"%s\"", group)
    }
    group_name <- group
    group <- data[[group_name]]
    data <- data[names(data) != group_name]
  }
  if (!is.atomic(group) || !is.null(dim(group)) || length(group) != nrow(data)) {
    argument_error("group", paste("must be the name of a column of \"x\" or a vector with one",
                                  "value per row of \"x\" (%d), not %s"),
                   nrow(data), describe_value(group))
  }
  resolved <- resolve_weights(weights, data, sampling = settings$sampling)
  data <- resolved$data
  weights <- resolved$weights
  group <- as.character(group)
  if (anyNA(group)) {
    warning(sprintf("\"group\" is missing for %d rows: they are left out", sum(is.na(group))),
            call. = FALSE)
  }
  labels <- unique(group[!is.na(group)])
  rows <- lapply(labels, function(label) which(group == label))
  size <- lengths(rows)
  if (!length(labels) || any(size < group_min_rows)) {
    small <- size < group_min_rows
    argument_error("group", "must have at least %d rows in each group: %s", group_min_rows,
                   if (!length(labels)) "every value is missing" else {
                     paste(sprintf("\"%s\" has %d", labels[small], size[small]), collapse = ", ")
                   })
  }
  # The column types of all the rows, so that every group has the same.
  types <- column_types(data, ordered)
  ordinal <- names(data)[types == "ordinal"]
  matrices <- Map(function(label, kept) {
    withCallingHandlers(
      polychoric_matrix(data[kept, , drop = FALSE], ordinal, weights[kept], smooth, settings,
                        cluster, call),
      warning = function(w) {
        warning(sprintf("group \"%s\": %s", label, conditionMessage(w)), call. = FALSE)
        invokeRestart("muffleWarning")
      })
  }, labels, rows)
  structure(stats::setNames(matrices, labels), class = "polychoric_groups",
            group = group_name, call = call)
}

#' @export
print.polychoric_groups <- function(x, ...) {
  cat(sprintf("Correlation matrices of %d groups%s\n", length(x),
              if (!is.null(attr(x, "group"))) sprintf(" by \"%s\"", attr(x, "group")) else ""))
  for (label in names(x)) {
    cat(sprintf("\nGroup \"%s\":\n", label))
    print(x[[label]], ...)
  }
  invisible(x)
}

#' @export
coef.polychoric_groups <- function(object, ...) lapply(unclass(object), stats::coef)

#' @export
vcov.polychoric_groups <- function(object, ...) lapply(unclass(object), stats::vcov)

#' @export
nobs.polychoric_groups <- function(object, ...) {
  as_count(sum(vapply(unclass(object), function(m) as.double(stats::nobs(m)), 0)))
}

#' @export
summary.polychoric_groups <- function(object, ...) {
  structure(lapply(unclass(object), summary, ...), class = "summary.polychoric_groups")
}

#' @export
print.summary.polychoric_groups <- function(x, ...) {
  for (label in names(x)) {
    cat(sprintf("Group \"%s\":\n", label))
    print(x[[label]], ...)
    cat("\n")
  }
  invisible(x)
}

#' @export
confint.polychoric_groups <- function(object, parm, level = 0.95, ...) {
  if (missing(parm)) return(lapply(unclass(object), stats::confint, level = level, ...))
  lapply(unclass(object), stats::confint, parm = parm, level = level, ...)
}

# One heat map per group, in turn (asking before each new page on screen).
#' @export
plot.polychoric_groups <- function(x, main = "Correlations", ...) {
  if (length(x) > 1 && grDevices::dev.interactive()) {
    asked <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(asked))
  }
  for (label in names(x)) {
    plot(x[[label]], main = sprintf("%s, group \"%s\"", main, label), ...)
  }
  invisible(x)
}

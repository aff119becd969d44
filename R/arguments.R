# Argument checks of the wrappers. They look at types, shapes and single
# numbers only and name the argument in every message; the values inside
# vectors and matrices are left to the kernels, which check them in compiled
# code at no extra pass over the data.

largest_count <- 2147483647

# `x`, or `y` when `x` is NULL (as base R's operator from version 4.4).
`%||%` <- function(x, y) if (is.null(x)) y else x

# A short description of `x` for a message: the value itself when it is a
# single atomic value, else its class and length.
describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.factor(x)) return("a factor")
  if (is.atomic(x) && length(x) == 1) return(deparse1(unname(x)))
  sprintf("a %s of length %s", class(x)[1], format(length(x), scientific = FALSE))
}

argument_error <- function(arg, text, ...) {
  stop(sprintf(paste0("\"%s\" ", text), arg, ...), call. = FALSE)
}

# Numbers stored as double, integer or logical (logical values count as 0
# and 1, as in R's arithmetic); factors (integer codes, but not numbers),
# character data, lists and the like are refused. Returns `x` unchanged.
check_numeric <- function(x, arg, what = "numeric") {
  if (is.double(x) || is.integer(x) || is.logical(x)) return(x)
  fix <- if (is.factor(x)) {
    "; use as.integer() for its codes or as.numeric(as.character()) for numbers stored as levels"
  } else if (is.character(x)) {
    "; convert it with as.numeric()"
  } else ""
  argument_error(arg, "must be %s, not %s%s", what,
                 if (is.character(x)) "character data" else describe_value(x), fix)
}

# `x` as a numeric matrix: a matrix is returned as it is, a vector becomes a
# one-column matrix (its names the row names) and a data frame of numeric
# columns a matrix with the data frame's names.
as_numeric_matrix <- function(x, arg) {
  if (is.matrix(x) && (is.double(x) || is.integer(x) || is.logical(x))) return(x)
  if (is.data.frame(x)) {
    numeric_cols <- vapply(x, function(col) is.double(col) || is.integer(col) || is.logical(col), TRUE)
    if (!all(numeric_cols)) {
      argument_error(arg, "is a data frame with columns that are not numeric (%s); convert them (model.matrix() expands factors) or pass a numeric matrix",
                     paste(names(x)[!numeric_cols], collapse = ", "))
    }
    return(as.matrix(x))
  }
  check_numeric(x, arg, "a numeric matrix")
  if (length(dim(x)) > 2) {
    argument_error(arg, "must be a matrix, not an array of %d dimensions", length(dim(x)))
  }
  row_names <- names(x)
  attributes(x) <- NULL
  dim(x) <- c(length(x), 1L)
  if (!is.null(row_names)) dimnames(x) <- list(row_names, NULL)
  x
}

# A count: a whole number from `min` to 2147483647, the largest "dim" R holds.
check_count <- function(x, arg, min = 0) {
  if (!(is.double(x) || is.integer(x)) || length(x) != 1 ||
      is.na(x) || x < min || x > largest_count || x != trunc(x)) {
    argument_error(arg, "must be a whole number from %d to 2147483647, not %s",
                   min, describe_value(x))
  }
  x
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) {
    argument_error(arg, "must be TRUE or FALSE, not %s", describe_value(x))
  }
  x
}

check_number <- function(x, arg) {
  check_numeric(x, arg, "a number")
  if (length(x) != 1) argument_error(arg, "must be a single number, not %s", describe_value(x))
  x
}

# A confidence level: a single number strictly between 0 and 1.
check_level <- function(level, arg = "level") {
  if (!is.double(level) || length(level) != 1 || is.na(level) || level <= 0 || level >= 1) {
    argument_error(arg, "must be a number between 0 and 1, such as 0.95, not %s",
                   describe_value(level))
  }
  level
}

check_panel_bounds <- function(panel_bounds) {
  if (is.factor(panel_bounds) || is.character(panel_bounds)) {
    argument_error("panel_bounds", "must be numeric row offsets, not %s; panel_index(id)$bounds gives the bounds of panel ids",
                   if (is.factor(panel_bounds)) "a factor" else "character data")
  }
  check_numeric(panel_bounds, "panel_bounds", "numeric row offsets")
}

# The number of mixture rows R of `log_terms`: the row count of an R x K
# matrix (a given `mixture_rows` must agree with it); for a vector of terms
# `mixture_rows` itself, which is then required.
mixture_row_count <- function(log_terms, mixture_rows) {
  if (is.matrix(log_terms)) {
    if (is.null(mixture_rows)) return(nrow(log_terms))
    check_count(mixture_rows, "mixture_rows")
    if (mixture_rows != nrow(log_terms)) {
      argument_error("mixture_rows", "is %s but \"log_terms\" is a matrix of %d rows; leave \"mixture_rows\" out for an R x K matrix of log terms",
                     describe_value(mixture_rows), nrow(log_terms))
    }
    return(mixture_rows)
  }
  if (is.null(mixture_rows)) {
    argument_error("mixture_rows", "is needed when \"log_terms\" is a vector; give it, or pass \"log_terms\" as an R x K matrix (mixture rows by components)")
  }
  check_count(mixture_rows, "mixture_rows")
}

# The log terms as the kernels read them: numbers in a vector or a matrix;
# a data frame of numeric columns becomes a matrix.
as_log_terms <- function(log_terms) {
  if (is.data.frame(log_terms)) return(as_numeric_matrix(log_terms, "log_terms"))
  check_numeric(log_terms, "log_terms", "a numeric vector or matrix")
}

# Row names of the mixture rows, when the log terms are a matrix.
mixture_row_names <- function(log_terms) {
  if (is.matrix(log_terms)) rownames(log_terms)
}

# Column names of a result that puts the column `first` before, or `last`
# after, `n` columns named `names`. Unnamed columns get blank names, except in
# a result without rows, which stays unnamed: the names of a wide empty
# result would take memory that its inputs do not.
result_columns <- function(names, n, n_rows, first = NULL, last = NULL) {
  if (is.null(names)) {
    if (n_rows == 0) return(NULL)
    names <- character(n)
  }
  c(first, names, last)
}

# Dimnames of a result, NULL when there are neither row nor column names.
result_dimnames <- function(rows, cols) {
  if (!is.null(rows) || !is.null(cols)) list(rows, cols)
}

# A single finite number above zero.
check_positive <- function(x, arg) {
  if (!(is.double(x) || is.integer(x)) || length(x) != 1 || !is.finite(x) || x <= 0) {
    argument_error(arg, "must be a positive number, not %s", describe_value(x))
  }
  x
}

# An error naming `arg` when `bytes` (a double, so that products of counts
# do not overflow) exceed the memory available, by default the machine's.
check_memory <- function(bytes, arg, what, available = machine_memory()) {
  if (bytes > available) {
    argument_error(arg, "asks for %s, which would take %s of memory, more than the %s available",
                   what, format_bytes(bytes), format_bytes(available))
  }
  invisible(bytes)
}

# The physical memory of the machine in bytes, from /proc/meminfo where there
# is one, else 16 GiB.
machine_memory <- function() {
  info <- tryCatch(readLines("/proc/meminfo", n = 1, warn = FALSE), error = function(e) "",
                   warning = function(w) "")
  kib <- suppressWarnings(as.double(sub("^MemTotal:\\s*([0-9]+) kB.*$", "\\1", info)))
  if (length(kib) == 1 && is.finite(kib)) kib * 1024 else 16 * 2^30
}

format_bytes <- function(bytes) {
  units <- c("bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB")
  power <- max(0, min(length(units) - 1, floor(log(bytes, 1024))))
  sprintf("%.3g %s", bytes / 1024^power, units[power + 1])
}

# Methods of the results of polychoric(): a pair or table ("polychoric")
# and a matrix ("polychoric_matrix").

#' @export
print.polychoric <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  kind <- if (all(dim(x$counts) == 2)) "Tetrachoric" else "Polychoric"
  cat(sprintf("%s correlation (%s), %d x %d table, n = %s\n", kind, method_label(x$method),
              nrow(x$counts), ncol(x$counts), format(x$nobs)))
  cat(sprintf("rho = %s", format(x$rho, digits = digits)))
  if (!is.na(x$std_err)) {
    cat(sprintf(" (standard error %s%s)", format(x$std_err, digits = digits),
                if (x$method == "two-step") ", conditional on the thresholds" else ""))
  }
  cat("\n")
  if (isTRUE(x$boundary)) cat("The estimate is on the boundary.\n")
  invisible(x)
}

method_label <- function(method) {
  if (method == "ml") "joint maximum likelihood" else "two-step"
}

#' @export
summary.polychoric <- function(object, ...) {
  rho_row <- c(object$rho, object$std_err)
  thresholds <- lapply(names(object$thresholds), function(variable) {
    cuts <- object$thresholds[[variable]]
    se <- if (object$method == "ml" && !is.null(object$vcov)) {
      sqrt(diag(object$vcov))[paste0(variable, ":", names(cuts))]
    } else rep(NA_real_, length(cuts))
    cbind(Estimate = cuts, `Std. Error` = se)
  })
  names(thresholds) <- names(object$thresholds)
  structure(list(call = object$call, method = object$method,
                 correlation = rbind(rho = c(Estimate = rho_row[1], `Std. Error` = rho_row[2])),
                 thresholds = thresholds, counts = object$counts, nobs = object$nobs,
                 loglik = object$loglik, convergence = object$convergence,
                 iterations = object$iterations, score = object$score),
            class = "summary.polychoric")
}

#' @export
print.summary.polychoric <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("Method: %s; n = %s\n\n", method_label(x$method), format(x$nobs)))
  cat("Correlation:\n")
  print(x$correlation, digits = digits)
  if (x$method == "two-step") cat("(standard error conditional on the thresholds)\n")
  for (variable in names(x$thresholds)) {
    cat(sprintf("\nThresholds of %s:\n", variable))
    print(x$thresholds[[variable]], digits = digits)
  }
  if (!is.null(x$loglik)) {
    cat(sprintf("\nLog-likelihood: %s; %d iterations; convergence %d",
                format(x$loglik, digits = digits + 3), x$iterations, x$convergence))
    cat(sprintf(" (%s)\n", c("converged", "not converged", "boundary estimate")[x$convergence + 1]))
    cat("Score at the estimate:", format(x$score, digits = 3), "\n")
  }
  invisible(x)
}

#' @export
vcov.polychoric <- function(object, ...) object$vcov

#' @export
logLik.polychoric <- function(object, ...) {
  structure(object$loglik, df = length(object$coefficients), nobs = object$nobs,
            class = "logLik")
}

#' @export
nobs.polychoric <- function(object, ...) object$nobs

# The matrix result is the correlation matrix itself, so that it goes
# where a correlation matrix is expected; its other parts are attributes,
# read with `$` as the elements of a list. `$rho` is the plain matrix.
#' @export
`$.polychoric_matrix` <- function(x, name) {
  if (name == "rho") as.matrix(x) else attr(x, name, exact = TRUE)
}

#' @export
as.matrix.polychoric_matrix <- function(x, ...) {
  matrix(as.vector(x), nrow(x), ncol(x), dimnames = dimnames(x))
}

# Arithmetic and mathematical functions give plain matrices: the standard
# errors and the rest no longer describe the result.
#' @export
Ops.polychoric_matrix <- function(e1, e2) {
  plain <- function(e) if (inherits(e, "polychoric_matrix")) as.matrix(e) else e
  if (missing(e2)) get(.Generic)(plain(e1)) else get(.Generic)(plain(e1), plain(e2))
}

#' @export
Math.polychoric_matrix <- function(x, ...) get(.Generic)(as.matrix(x), ...)

# The kind of correlation of a matrix, from the estimators of its pairs.
matrix_title <- function(x) {
  kinds <- unique(x$estimator[upper.tri(x$estimator)])
  if (length(kinds) == 1 && kinds %in% c("polyserial", "pearson")) {
    return(c(polyserial = "Polyserial", pearson = "Pearson")[[kinds]])
  }
  if (length(kinds) > 1) {
    sprintf("Mixed (%s)", paste(c(polychoric = "polychoric", polyserial = "polyserial",
                                  pearson = "Pearson")[sort(kinds)], collapse = ", "))
  } else "Polychoric"
}

#' @export
print.polychoric_matrix <- function(x, digits = max(3L, getOption("digits") - 4L), ...) {
  cat(sprintf("%s correlation matrix (%s, %s thresholds), %d variables, n = %s\n",
              matrix_title(x), method_label(x$method), x$threshold_source, nrow(x),
              format(x$observations)))
  if (isTRUE(x$smoothed)) {
    cat(sprintf("Smoothed to be positive definite (smallest eigenvalue of the estimates %s)\n",
                format(x$min_eigenvalue, digits = 3)))
  }
  print(round(as.matrix(x), digits))
  invisible(x)
}

#' @export
summary.polychoric_matrix <- function(object, ...) {
  pairs <- upper.tri(object$estimator)
  structure(list(matrix = object, std_err = object$std_err, nobs = object$nobs[pairs],
                 min_eigenvalue = object$min_eigenvalue, smoothed = object$smoothed,
                 method = object$method, convergence = object$convergence[pairs],
                 estimator = table(factor(object$estimator[pairs],
                                          c("polychoric", "polyserial", "pearson"))),
                 thresholds = object$thresholds, threshold_source = object$threshold_source),
            class = "summary.polychoric_matrix")
}

#' @export
print.summary.polychoric_matrix <- function(x, digits = max(3L, getOption("digits") - 4L), ...) {
  print(x$matrix, digits = digits)
  cat("\nStandard errors", if (x$method == "two-step") " (conditional on the univariate estimates)",
      ":\n", sep = "")
  print(round(x$std_err, digits))
  cat(sprintf("\nObservations per pair: %s to %s\n", format(min(x$nobs)), format(max(x$nobs))))
  cat(sprintf("Smallest eigenvalue%s: %s\n", if (isTRUE(x$smoothed)) " before smoothing" else "",
              format(x$min_eigenvalue, digits = digits)))
  used <- x$estimator[x$estimator > 0]
  cat(sprintf("Estimators: %s\n", paste(used, names(used), collapse = ", ")))
  codes <- x$convergence
  cat(sprintf("Pairs: %d converged, %d on the boundary, %d not converged, %d not estimable\n",
              sum(codes == 0, na.rm = TRUE), sum(codes == 2, na.rm = TRUE),
              sum(codes == 1, na.rm = TRUE), sum(is.na(codes))))
  cat(sprintf("\nThresholds (%s):\n", x$threshold_source))
  print_thresholds(x$thresholds, digits)
  invisible(x)
}

# Thresholds, one line per variable (or per pair and variable).
print_thresholds <- function(thresholds, digits, indent = "  ") {
  for (name in names(thresholds)) {
    cuts <- thresholds[[name]]
    if (is.list(cuts)) {
      cat(sprintf("%s%s:\n", indent, name))
      print_thresholds(cuts, digits, paste0(indent, "  "))
    } else if (length(cuts)) {
      cat(sprintf("%s%s: %s\n", indent, name, paste(format(cuts, digits = digits), collapse = " ")))
    }
  }
}

#' @export
vcov.polychoric_matrix <- function(object, ...) matrix_acov(object)

# The estimates in the order of vcov(): thresholds of the ordinal
# variables and means of the continuous ones, variances of the continuous
# ones, then the correlations of the lower triangle, column by column.
#' @export
coef.polychoric_matrix <- function(object, ...) {
  columns <- object$data$columns
  rho <- object$unsmoothed %||% as.matrix(object)
  pairs <- matrix_pairs(nrow(rho))
  continuous <- Filter(function(column) column$type == "continuous", columns)
  index <- univariate_index(columns)
  stats::setNames(c(unlist(lapply(columns, function(column) {
    if (column$type == "ordinal") column$thresholds else column$mean
  }), use.names = FALSE), vapply(continuous, `[[`, 0, "variance"), rho[pairs[, 2:1]]),
  c(index$names, correlation_names(colnames(rho), pairs)))
}

#' @export
nobs.polychoric_matrix <- function(object, ...) object$observations

#' Heat map of a correlation matrix from polychoric()
#'
#' Draws the correlations of a [polychoric()] matrix as coloured cells on
#' a scale from -1 (blue) through 0 (white) to 1 (red), variables in the
#' order of the matrix from the top left, with a colour key. Cells of pairs
#' whose estimate is on the boundary (+-1) are marked "B", cells that
#' smoothing moved by more than 0.001 "S", and correlations that could not
#' be estimated are grey.
#'
#' @param x A correlation matrix from [polychoric()].
#' @param values If `TRUE` (the default for at most 12 variables), the
#'   correlations are written in their cells.
#' @param main Title of the plot.
#' @param ... Further graphical parameters for [graphics::image()].
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' common <- rnorm(500)
#' items <- as.data.frame(sapply(c(0.3, 0.5, 0.7, 0.8), function(loading) {
#'   findInterval(loading * common + sqrt(1 - loading^2) * rnorm(500), c(-1, 0, 1))
#' }))
#' plot(polychoric(items, progress = FALSE))
#' @export
plot.polychoric_matrix <- function(x, values = nrow(x) <= 12, main = "Correlations", ...) {
  check_flag(values, "values")
  rho <- as.matrix(x)
  p <- nrow(rho)
  labels <- rownames(rho) %||% as.character(seq_len(p))
  palette <- grDevices::hcl.colors(101, "Blue-Red 3")
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  graphics::layout(matrix(1:2, 1), widths = c(6, 1))
  label_lines <- max(3, max(nchar(labels)) * 0.6)
  graphics::par(mar = c(1, label_lines + 1, label_lines + 3, 1), las = 1)
  # image() draws z[i, j] at (i, j) from the bottom left: columns across,
  # rows from the top.
  shown <- t(rho)[, p:1, drop = FALSE]
  graphics::image(seq_len(p), seq_len(p), shown, zlim = c(-1, 1), col = palette, axes = FALSE,
                  xlab = "", ylab = "", ...)
  graphics::title(main, line = label_lines + 1.5)
  missing <- which(is.na(shown), arr.ind = TRUE)
  if (nrow(missing)) {
    graphics::rect(missing[, 1] - 0.5, missing[, 2] - 0.5, missing[, 1] + 0.5,
                   missing[, 2] + 0.5, col = "grey80", border = NA)
  }
  graphics::axis(3, seq_len(p), labels, tick = FALSE, las = 2, cex.axis = 0.8)
  graphics::axis(2, seq_len(p), rev(labels), tick = FALSE, cex.axis = 0.8)
  graphics::box()
  marks <- matrix("", p, p)
  if (values) marks[] <- ifelse(is.na(rho), "", formatC(rho, format = "f", digits = 2))
  boundary <- !is.na(x$convergence) & x$convergence == 2
  marks[boundary] <- paste(marks[boundary], "B")
  if (isTRUE(x$smoothed)) {
    moved <- abs(rho - x$unsmoothed) > 0.001
    marks[moved] <- paste(marks[moved], "S")
  }
  cells <- which(marks != "", arr.ind = TRUE)
  if (nrow(cells)) {
    # White on the darkest colours.
    dark <- !is.na(rho[cells]) & abs(rho[cells]) > 0.6
    graphics::text(cells[, 2], p + 1 - cells[, 1], trimws(marks[cells]),
                   cex = if (p > 8) 0.6 else 0.8, col = ifelse(dark, "white", "black"))
  }
  graphics::par(mar = c(1, 0.5, label_lines + 3, 3))
  graphics::image(1, seq(-1, 1, length.out = 101), matrix(seq(-1, 1, length.out = 101), 1),
                  zlim = c(-1, 1), col = palette, axes = FALSE, xlab = "", ylab = "")
  graphics::axis(4, seq(-1, 1, 0.5), cex.axis = 0.8)
  graphics::box()
  invisible(x)
}

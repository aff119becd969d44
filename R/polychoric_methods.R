# Methods of the results of polychoric(): a pair or table ("polychoric")
# and a matrix ("polychoric_matrix").

#' @export
print.polychoric <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("%s (%s), n = %s\n", pair_title(x), method_label(x$method), format(x$nobs)))
  cat(sprintf("rho = %s", format(x$rho, digits = digits)))
  if (!is.na(x$std_err)) {
    cat(sprintf(" (standard error %s%s)", format(x$std_err, digits = digits),
                if (x$method == "two-step") ", conditional on the univariate estimates" else ""))
  }
  cat("\n")
  if (isTRUE(x$boundary)) cat("The estimate is on the boundary.\n")
  invisible(x)
}

method_label <- function(method) {
  if (method == "ml") "joint maximum likelihood" else "two-step"
}

# What a pair's result estimates, and from what.
pair_title <- function(x) {
  estimator <- x$estimator %||% "polychoric"
  if (estimator == "polychoric") {
    kind <- if (all(dim(x$counts) == 2)) "Tetrachoric" else "Polychoric"
    return(sprintf("%s correlation, %d x %d table", kind, nrow(x$counts), ncol(x$counts)))
  }
  if (estimator == "pearson") {
    return(sprintf("Pearson correlation of %s", paste(x$variables, collapse = " and ")))
  }
  ordinal <- names(x$thresholds)
  sprintf("Polyserial correlation of %s (%d categories) and %s", ordinal,
          length(x$thresholds[[1]]) + 1L, setdiff(x$variables, ordinal))
}

#' @export
summary.polychoric <- function(object, ...) {
  thresholds <- Map(function(cuts, se) cbind(Estimate = cuts, `Std. Error` = se),
                    object$thresholds, threshold_std_errs(object))
  normality <- if (!is.null(object$counts)) bivariate_normality(object)
  structure(list(call = object$call, method = object$method, title = pair_title(object),
                 correlation = rbind(rho = c(Estimate = object$rho,
                                             `Std. Error` = object$std_err)),
                 thresholds = thresholds, nobs = object$nobs, loglik = object$loglik,
                 convergence = object$convergence, iterations = object$iterations,
                 score = object$score, normality = normality),
            class = "summary.polychoric")
}

# The standard errors of the thresholds of a pair (a list like its
# thresholds): from the joint covariance matrix, or for thresholds taken
# from margins from those of `threshold_nobs` observations; NA where
# neither is available.
threshold_std_errs <- function(object) {
  thresholds <- object$thresholds
  if (object$method == "ml" && !is.null(object$vcov)) {
    se <- unname(sqrt(diag(object$vcov))[-1])
    variable <- rep(seq_along(thresholds), lengths(thresholds))
    return(Map(function(cuts, k) cuts * 0 + se[variable == k], thresholds,
               seq_along(thresholds)))
  }
  if (is.null(object$threshold_nobs)) return(lapply(thresholds, `*`, NA))
  Map(margin_threshold_std_err, thresholds, object$threshold_nobs)
}

#' @export
print.summary.polychoric <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("%s\nMethod: %s; n = %s\n\n", x$title, method_label(x$method), format(x$nobs)))
  cat("Correlation:\n")
  print(x$correlation, digits = digits)
  if (x$method == "two-step") {
    cat("(standard error conditional on the univariate estimates, held fixed)\n")
  }
  for (variable in names(x$thresholds)) {
    cat(sprintf("\nThresholds of %s:\n", variable))
    print(x$thresholds[[variable]], digits = digits)
  }
  if (x$method == "two-step" && length(x$thresholds)) {
    cat("(from the margins; standard errors of the univariate model)\n")
  }
  if (!is.null(x$normality) && !is.na(x$normality$G2)) {
    test <- x$normality
    cat(sprintf(paste0("\nTest of bivariate normality against the saturated table, df = %d:\n",
                       "  likelihood ratio G2 = %s (%s), Pearson X2 = %s (%s)\n"),
                test$df, format(test$G2, digits = digits), format_p_value(test$p_G2),
                format(test$X2, digits = digits), format_p_value(test$p_X2)))
  }
  if (!is.null(x$loglik)) {
    cat(sprintf("\nLog-likelihood: %s", format(x$loglik, digits = digits + 3)))
    if (!is.null(x$iterations)) cat(sprintf("; %d iterations", x$iterations))
    cat(sprintf("; convergence %d (%s)\n", x$convergence,
                c("converged", "not converged", "boundary estimate")[x$convergence + 1]))
  }
  if (!is.null(x$score)) cat("Score at the estimate:", format(x$score, digits = 3), "\n")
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

# The observations of a matrix: n, or the range over the pairs when they
# differ, with the number of rows.
observations_label <- function(x) {
  per_pair <- range(x$nobs[upper.tri(x$nobs)])
  if (per_pair[1] == per_pair[2] && per_pair[1] == x$observations) {
    return(sprintf("n = %s", format(x$observations)))
  }
  sprintf("n = %s to %s per pair of %s", format(per_pair[1]), format(per_pair[2]),
          format(x$observations))
}

#' @export
print.polychoric_matrix <- function(x, digits = max(3L, getOption("digits") - 4L), ...) {
  cat(sprintf("%s correlation matrix (%s, %s thresholds), %d variables, %s\n",
              matrix_title(x), method_label(x$method), x$threshold_source, nrow(x),
              observations_label(x)))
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
                 thresholds = object$thresholds, threshold_source = object$threshold_source,
                 normality = if (any(object$estimator == "polychoric", na.rm = TRUE)) {
                   bivariate_normality(object)
                 }),
            class = "summary.polychoric_matrix")
}

#' @export
print.summary.polychoric_matrix <- function(x, digits = max(3L, getOption("digits") - 4L), ...) {
  print(x$matrix, digits = digits)
  cat("\nStandard errors", if (x$method == "two-step") {
    paste(" (conditional on the univariate estimates, held fixed; sqrt(diag(vcov(x)))",
          "gives the full ones, as lavaan's)")
  }, ":\n", sep = "")
  print(round(x$std_err, digits))
  cat(sprintf("\nObservations per pair: %s to %s\n", format(min(x$nobs)), format(max(x$nobs))))
  if (!is.null(x$normality) && any(!is.na(x$normality$p_G2))) {
    worst <- x$normality[which.min(x$normality$p_G2), ]
    cat(sprintf(paste("Bivariate normality: %d of %d tables rejected at 5%% (likelihood ratio);",
                      "smallest %s (%s-%s); see bivariate_normality()\n"),
                sum(x$normality$p_G2 < 0.05, na.rm = TRUE), sum(!is.na(x$normality$p_G2)),
                format_p_value(worst$p_G2), worst$x, worst$y))
  }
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

# "p = 0.0123", or "p < 2e-16" below the smallest p-value printed.
format_p_value <- function(p) {
  shown <- format.pval(p, digits = 3)
  if (startsWith(shown, "<")) paste("p <", substring(shown, 2)) else paste("p =", shown)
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
#' a scale from -1 (blue) through 0 (white) to 1 (red), with a colour key,
#' variables from the top left in the order `order` gives. Cells of pairs
#' whose estimate is on the boundary (+-1) are marked "B", cells that
#' smoothing moved by more than 0.001 "S", and correlations that could not
#' be estimated are grey; a line under the map explains the marks shown.
#'
#' @param x A correlation matrix from [polychoric()].
#' @param values If `TRUE` (the default for at most 12 variables), the
#'   correlations are written in their cells.
#' @param main Title of the plot.
#' @param order The order of the variables: `"none"` (that of the matrix),
#'   `"hclust"` (the leaves of a complete-linkage hierarchical clustering
#'   with distance `1 - r`, so that related variables come together) or
#'   `"eigen"` (by the angle of their loadings on the first two principal
#'   components, which puts clusters next to each other around a circle).
#'   Correlations not estimated count as 0 for ordering.
#' @param ... Further graphical parameters for [graphics::image()].
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' common <- rnorm(500)
#' items <- as.data.frame(sapply(c(0.3, 0.8, 0.5, 0.7), function(loading) {
#'   findInterval(loading * common + sqrt(1 - loading^2) * rnorm(500), c(-1, 0, 1))
#' }))
#' plot(polychoric(items, progress = FALSE), order = "hclust")
#' @export
plot.polychoric_matrix <- function(x, values = nrow(x) <= 12, main = "Correlations",
                                   order = c("none", "hclust", "eigen"), ...) {
  check_flag(values, "values")
  order <- match.arg(order)
  rho <- as.matrix(x)
  p <- nrow(rho)
  if (is.null(rownames(rho))) dimnames(rho) <- rep(list(as.character(seq_len(p))), 2)
  shown_order <- variable_order(rho, order)
  marks <- matrix("", p, p)
  if (values) marks[] <- ifelse(is.na(rho), "", formatC(rho, format = "f", digits = 2))
  boundary <- !is.na(x$convergence) & x$convergence == 2
  marks[boundary] <- paste(marks[boundary], "B")
  moved <- if (isTRUE(x$smoothed)) abs(rho - x$unsmoothed) > 0.001 else FALSE
  marks[moved] <- paste(marks[moved], "S")
  legend <- c(if (any(boundary)) "B: estimate on the boundary (+-1)",
              if (any(moved)) "S: moved by smoothing by more than 0.001",
              if (anyNA(rho)) "grey: not estimated")
  heat_map(rho[shown_order, shown_order, drop = FALSE],
           marks[shown_order, shown_order, drop = FALSE], c(-1, 1), main,
           paste(legend, collapse = "; "), ...)
  invisible(x)
}

# The order of the variables of a correlation matrix for its heat map.
variable_order <- function(rho, order) {
  if (order == "none" || nrow(rho) < 3) return(seq_len(nrow(rho)))
  rho[is.na(rho)] <- 0
  if (order == "hclust") {
    return(stats::hclust(stats::as.dist(1 - rho))$order)
  }
  vectors <- eigen(rho, symmetric = TRUE)$vectors[, 1:2]
  angle <- atan2(vectors[, 2], vectors[, 1])
  # Start the circle at the widest gap between angles.
  sorted <- sort(angle)
  gaps <- diff(c(sorted, sorted[1] + 2 * pi))
  start <- sorted[which.max(gaps) %% length(sorted) + 1]
  order((angle - start) %% (2 * pi))
}

# A heat map of the matrix `z` (rows from the top) on the colour scale
# `zlim`, with the text `marks` in its cells, a colour key and a `legend`
# line under the map.
heat_map <- function(z, marks, zlim, main, legend = "", ...) {
  rows <- rownames(z)
  columns <- colnames(z)
  palette <- grDevices::hcl.colors(101, "Blue-Red 3")
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  graphics::layout(matrix(1:2, 1), widths = c(6, 1))
  label_lines <- max(3, max(nchar(c(rows, columns))) * 0.6)
  bottom <- if (nzchar(legend)) 2.5 else 1
  graphics::par(mar = c(bottom, label_lines + 1, label_lines + 3, 1), las = 1)
  # image() draws z[i, j] at (i, j) from the bottom left: columns across,
  # rows from the top.
  n_rows <- nrow(z)
  n_columns <- ncol(z)
  shown <- t(z)[, n_rows:1, drop = FALSE]
  graphics::image(seq_len(n_columns), seq_len(n_rows), shown, zlim = zlim, col = palette,
                  axes = FALSE, xlab = "", ylab = "", ...)
  graphics::title(main, line = label_lines + 1.5)
  missing <- which(is.na(shown), arr.ind = TRUE)
  if (nrow(missing)) {
    graphics::rect(missing[, 1] - 0.5, missing[, 2] - 0.5, missing[, 1] + 0.5,
                   missing[, 2] + 0.5, col = "grey80", border = NA)
  }
  graphics::axis(3, seq_len(n_columns), columns, tick = FALSE, las = 2, cex.axis = 0.8)
  graphics::axis(2, seq_len(n_rows), rev(rows), tick = FALSE, cex.axis = 0.8)
  graphics::box()
  cells <- which(marks != "", arr.ind = TRUE)
  if (nrow(cells)) {
    # White on the darkest colours.
    dark <- !is.na(z[cells]) & abs(z[cells]) > 0.6 * max(abs(zlim))
    graphics::text(cells[, 2], n_rows + 1 - cells[, 1], trimws(marks[cells]),
                   cex = if (max(n_rows, n_columns) > 8) 0.6 else 0.8,
                   col = ifelse(dark, "white", "black"))
  }
  if (nzchar(legend)) graphics::mtext(legend, side = 1, line = 1, cex = 0.7)
  graphics::par(mar = c(bottom, 0.5, label_lines + 3, 3))
  key <- seq(zlim[1], zlim[2], length.out = 101)
  graphics::image(1, key, matrix(key, 1), zlim = zlim, col = palette, axes = FALSE, xlab = "",
                  ylab = "")
  graphics::axis(4, pretty(zlim), cex.axis = 0.8)
  graphics::box()
}

#' Residuals of a polychoric table
#'
#' Draws the table of a [polychoric()] pair as a heat map of its Pearson
#' residuals `(n - m) / sqrt(m)`, where `n` are the counts and `m` the
#' counts the estimates imply, with the counts written in the cells: red
#' cells hold more observations than a bivariate normal cut at the
#' thresholds gives, blue ones fewer. [bivariate_normality()] sums them up
#' as a test.
#'
#' @param x A result of [polychoric()] for two ordinal variables or a
#'   table.
#' @param main Title of the plot.
#' @param ... Further graphical parameters for [graphics::image()].
#' @return `x`, invisibly.
#' @examples
#' plot(polychoric(as.table(matrix(c(40, 12, 3, 10, 30, 9, 2, 11, 38), 3))))
#' @export
plot.polychoric <- function(x, main = "Pearson residuals", ...) {
  if (is.null(x$counts)) {
    stop("plot() draws the table of a pair of ordinal variables: a polyserial or Pearson ",
         "pair has none", call. = FALSE)
  }
  counts <- unclass(x$counts)
  residuals <- counts * NA
  if (isTRUE(abs(x$rho) < 1)) {
    expected <- sum(counts) * exp(cell_log_probabilities(unname(x$thresholds[[1]]),
                                                         unname(x$thresholds[[2]]), x$rho))
    residuals[] <- (counts - expected) / sqrt(expected)
  }
  limit <- max(2, abs(residuals), na.rm = TRUE)
  variables <- names(dimnames(counts))
  heat_map(residuals, matrix(format(c(counts)), nrow(counts)), c(-limit, limit), main,
           paste0(sprintf("rows: %s; columns: %s", variables[1], variables[2]),
                  if (anyNA(residuals)) "; grey: no residuals for an estimate on the boundary"),
           ...)
  invisible(x)
}

#' Tests of bivariate normality of polychoric correlations
#'
#' Tests, for each table of a [polychoric()] result, the model behind the
#' polychoric correlation (two latent variables, bivariate normal, cut at
#' thresholds) against the saturated model of the table, in which every
#' cell has its own probability: the likelihood-ratio statistic
#' `G2 = 2 sum n log(n / m)` and Pearson's `X2 = sum (n - m)^2 / m`, where
#' `n` are the counts and `m` the counts the estimates imply, each with
#' `R C - R - C` degrees of freedom for an `R x C` table (the thresholds
#' and the correlation estimated), as lavaan's `lavTables()` (its
#' unrestricted `G2.un` and `X2.un`) and polycor's joint fits report. A
#' 2 x 2 table leaves no degrees of freedom and gets no p-value. Small
#' p-values say that the table is not what a bivariate normal cut at
#' thresholds would give.
#'
#' The tables are those the correlations were estimated from (with
#' `correct` applied), and the expected counts come from the estimates: for
#' the default global thresholds, each variable's thresholds from all its
#' answers, which with missing answers are not the table's own margins.
#' Pairs with a continuous variable, pairs on the boundary (+-1) and pairs
#' that could not be estimated get `NA`.
#'
#' @param x A result of [polychoric()]: a pair or table, or a matrix.
#' @return A data frame with a row per pair of ordinal variables: `x` and
#'   `y` (the variables), `nobs`, `G2`, `X2`, `df`, `p_G2` and `p_X2`. For a
#'   matrix, the pairs in the order of the lower triangle, column by column.
#' @seealso [polychoric()]
#' @examples
#' set.seed(1)
#' latent <- matrix(rnorm(2000), ncol = 2) %*% chol(matrix(c(1, 0.6, 0.6, 1), 2))
#' x <- findInterval(latent[, 1], c(-0.5, 0.4))
#' y <- findInterval(latent[, 2], c(-1, 0, 1))
#' bivariate_normality(polychoric(x, y))
#' # A table far from a cut bivariate normal: all answers at the extremes
#' bivariate_normality(polychoric(as.table(matrix(c(40, 2, 40, 2, 1, 2, 40, 2, 40), 3))))
#' @export
bivariate_normality <- function(x) {
  if (inherits(x, "polychoric")) {
    if (is.null(x$counts)) {
      stop("\"x\" must have a table: a polyserial or Pearson pair has no test here",
           call. = FALSE)
    }
    test <- normality_statistics(x$counts, x$thresholds[[1]], x$thresholds[[2]], x$rho)
    variables <- names(dimnames(x$counts))
    return(data.frame(x = variables[1], y = variables[2], nobs = x$nobs, t(test)))
  }
  if (!inherits(x, "polychoric_matrix")) {
    stop("\"x\" must be a result of polychoric()", call. = FALSE)
  }
  columns <- x$data$columns
  variables <- names(columns)
  rho <- x$unsmoothed %||% as.matrix(x)
  pairs <- matrix_pairs(length(columns))
  pairs <- pairs[x$estimator[pairs] == "polychoric", , drop = FALSE]
  source <- ordinal_source(columns, x$data$weights,
                           list(thresholds = x$threshold_source, correct = x$correct))
  tabulated <- tabulate_pairs(pairs, source)
  tables <- table_matrices(tabulated$tables)
  global <- x$threshold_source == "global"
  tests <- vapply(seq_len(nrow(pairs)), function(k) {
    ends <- pairs[k, ]
    # Pairs not estimated have no thresholds of their own.
    cuts <- if (global) lapply(columns[ends], `[[`, "thresholds") else {
      x$thresholds[[sprintf("%s-%s", variables[ends[1]], variables[ends[2]])]] %||% list(NULL, NULL)
    }
    normality_statistics(tables[[k]], cuts[[1]], cuts[[2]], rho[ends[1], ends[2]])
  }, c(G2 = 0, X2 = 0, df = 0, p_G2 = 0, p_X2 = 0))
  data.frame(x = variables[pairs[, 1]], y = variables[pairs[, 2]],
             nobs = x$nobs[pairs], t(tests), row.names = NULL)
}

# G2, X2, their degrees of freedom and p-values for a table of counts
# against the cell probabilities at thresholds a, b and correlation rho
# (NA for rho on the boundary, and with the degrees of freedom for rho not
# estimated).
normality_statistics <- function(counts, a, b, rho) {
  counts <- unclass(counts)
  df <- length(counts) - nrow(counts) - ncol(counts)
  if (!isTRUE(abs(rho) < 1) || length(a) != nrow(counts) - 1 || length(b) != ncol(counts) - 1) {
    return(c(G2 = NA_real_, X2 = NA_real_, df = if (isTRUE(abs(rho) == 1)) df else NA_real_,
             p_G2 = NA_real_, p_X2 = NA_real_))
  }
  expected <- sum(counts) * exp(cell_log_probabilities(unname(a), unname(b), rho))
  observed <- counts > 0
  # At least 0, which rounding could cross for a saturated table.
  g2 <- max(0, 2 * sum(counts[observed] * log(counts[observed] / expected[observed])))
  x2 <- sum((counts - expected)^2 / expected)
  p <- function(statistic) if (df > 0) stats::pchisq(statistic, df, lower.tail = FALSE) else NA_real_
  c(G2 = g2, X2 = x2, df = df, p_G2 = p(g2), p_X2 = p(x2))
}

#' Confidence intervals for polychoric correlations
#'
#' Wald intervals for the estimates of a [polychoric()] result. By default
#' (`scale = "atanh"`) those of correlations are computed on the scale of
#' Fisher's z, `atanh(rho)`, where the estimate is closer to normal, and
#' carried back by `tanh()`, so that they stay within (-1, 1) and are
#' asymmetric near the bounds; `scale = "rho"` gives the symmetric
#' `rho +- q se` instead. Thresholds, means and variances get the symmetric
#' interval on their own scale.
#'
#' For a pair, the standard errors are those of the result (conditional on
#' the thresholds for the two-step method). For a matrix estimated by the
#' two-step method with global thresholds, they come from `vcov()`, which
#' carries the uncertainty of the thresholds, for every estimate of
#' `coef()`; for `method = "ml"`, from the joint fit of each pair, for the
#' correlations. Correlations on the boundary or not estimated get `NA`.
#'
#' @param object A result of [polychoric()].
#' @param parm Names or indices of the estimates (of `coef(object)`); all
#'   by default.
#' @param level The confidence level.
#' @param scale `"atanh"` or `"rho"`: the scale on which the intervals of
#'   correlations are symmetric.
#' @param ... Unused.
#' @return A matrix with a row per estimate and columns for the lower and
#'   upper limits.
#' @examples
#' fit <- polychoric(as.table(matrix(c(40, 10, 5, 45), 2)))
#' confint(fit)
#' confint(fit, scale = "rho")
#' @name confint.polychoric
#' @export
confint.polychoric <- function(object, parm, level = 0.95, scale = c("atanh", "rho"), ...) {
  scale <- match.arg(scale)
  estimates <- stats::coef(object)
  se <- if (is.null(object$vcov)) estimates * NA else sqrt(diag(object$vcov))
  se[["rho"]] <- object$std_err
  wald_intervals(estimates, se, names(estimates) == "rho", parm, level, scale)
}

#' @rdname confint.polychoric
#' @export
confint.polychoric_matrix <- function(object, parm, level = 0.95, scale = c("atanh", "rho"),
                                      ...) {
  scale <- match.arg(scale)
  rho <- object$unsmoothed %||% as.matrix(object)
  pairs <- matrix_pairs(nrow(rho))
  if (object$method == "ml") {
    estimates <- stats::setNames(rho[pairs[, 2:1, drop = FALSE]],
                                 correlation_names(colnames(rho), pairs))
    se <- object$std_err[pairs[, 2:1, drop = FALSE]]
    correlation <- rep(TRUE, length(estimates))
  } else {
    estimates <- stats::coef(object)
    se <- sqrt(diag(stats::vcov(object)))
    correlation <- names(estimates) %in% correlation_names(colnames(rho), pairs)
  }
  wald_intervals(estimates, se, correlation, parm, level, scale)
}

# Wald intervals of `estimates` with standard errors `se`; those of the
# `correlation` ones symmetric in atanh(rho) with `scale = "atanh"`.
wald_intervals <- function(estimates, se, correlation, parm, level, scale) {
  check_level(level)
  keep <- if (missing(parm)) seq_along(estimates) else {
    chosen <- if (is.character(parm)) match(parm, names(estimates)) else parm
    if (anyNA(chosen) || !all(chosen %in% seq_along(estimates))) {
      shown <- names(estimates)
      if (length(shown) > 4) shown <- c(shown[1:3], "...", shown[length(shown)])
      wrong <- parm[is.na(chosen) | !chosen %in% seq_along(estimates)]
      stop(sprintf("\"parm\" must name or index estimates of coef(object) (%s), not %s",
                   paste(shown, collapse = ", "),
                   paste(vapply(wrong, describe_value, ""), collapse = ", ")),
           call. = FALSE)
    }
    chosen
  }
  q <- stats::qnorm((1 + level) / 2)
  lower <- estimates - q * se
  upper <- estimates + q * se
  inside <- correlation & abs(estimates) < 1
  if (scale == "atanh") {
    half <- q * se[inside] / (1 - estimates[inside]^2)
    lower[inside] <- tanh(atanh(estimates[inside]) - half)
    upper[inside] <- tanh(atanh(estimates[inside]) + half)
  }
  lower[correlation & !inside] <- upper[correlation & !inside] <- NA
  shares <- c((1 - level) / 2, (1 + level) / 2)
  matrix(c(lower, upper)[c(keep, length(estimates) + keep)], ncol = 2,
         dimnames = list(names(estimates)[keep],
                         paste(format(100 * shares, trim = TRUE, scientific = FALSE, digits = 3),
                               "%")))
}

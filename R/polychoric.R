#' Polychoric, tetrachoric and polyserial correlations
#'
#' Estimates the correlation of two ordinal variables under the model that
#' each is a standard normal latent variable cut at thresholds, the two
#' latent variables being bivariate normal with correlation `rho`. With two
#' categories on both sides this is the tetrachoric correlation. Given a data
#' frame or matrix, estimates the correlation of every pair of columns from
#' the observations complete on that pair: polychoric for two ordinal
#' columns, polyserial for an ordinal and a continuous one, and the normal
#' maximum likelihood (Pearson) correlation for two continuous ones, as the
#' correlation matrix that factor analysis and structural equation models of
#' ordinal data start from. Two vectors are typed as two such columns.
#'
#' Quillfern's `polychoric()` and psych's have the same name: with both
#' packages attached, the one attached last masks the other; call
#' `Quillfern::polychoric()` or `psych::polychoric()` to be sure which runs.
#'
#' @section Estimation:
#' The cell probabilities are bivariate normal rectangle probabilities,
#' computed by [bilinear_cells()] on a Gauss-Legendre grid whose cell edges
#' lie exactly on the thresholds and whose spacing follows the conditional
#' spread `sqrt(1 - rho^2)`; they are accurate to about 1e-10 for every
#' `|rho| <= 0.99999`. Derivatives in `rho` and in the thresholds are exact
#' closed forms. `rho` is searched on the `atanh` scale, by Newton steps for
#' the two-step estimate and by Fisher scoring for joint maximum likelihood,
#' with step halving; the search stops when the log-likelihood still to gain
#' on the local quadratic (half the Newton decrement) is at most `tolerance`
#' per observation. Between evaluations on the grid, the two-step search
#' takes the cell probabilities from their Taylor series at the last one
#' (to the 12th power, all derivatives in closed form), only as far as the
#' series is exact to rounding, which from the usual starts takes one
#' evaluation on the grid per pair; the two-step pairs of a matrix are
#' searched in groups.
#'
#' `method = "two-step"` takes the thresholds from the margins and then
#' maximises the likelihood in `rho`; its standard error, from the observed
#' information, holds the thresholds fixed (it is conditional on the
#' univariate estimates, and so a little smaller than lavaan's, which
#' carry their uncertainty: for a matrix, `sqrt(diag(vcov(m)))` gives
#' those). `method = "ml"` maximises the likelihood in the thresholds and
#' `rho` together; its covariance matrix is the inverse of the expected
#' (Fisher) information. For a polyserial pair it maximises the likelihood
#' in the thresholds, `rho`, and the continuous variable's mean and
#' variance, whose estimates are then its sample mean and (maximum
#' likelihood, divided by `n`) variance; the covariance matrix of `rho` and
#' the thresholds, from the observed information, carries the uncertainty
#' of these. polycor's `polyserial(ML = TRUE)` standardises by the sample
#' standard deviation (divided by `n - 1`) instead, which moves `rho` by a
#' relative `O(1 / n)`. For two continuous variables `"ml"` gives the
#' standard error `(1 - rho^2) / sqrt(n)` of the joint fit.
#'
#' @section Thresholds:
#' With `thresholds = "global"` (the default, as lavaan's `lavCor()` with
#' `missing = "pairwise"` and psych's `polychoric()`), each ordinal
#' variable's thresholds come from all its observed answers, and each pair's
#' correlation is estimated with them held fixed (and, for a continuous
#' variable, its mean and variance from all its values). With
#' `"pairwise"`, each pair takes its thresholds (and means and variances)
#' from its own complete observations; without missing values both give the
#' same matrix. The result reports the thresholds used: by variable, or by
#' pair and variable. `method = "ml"` estimates each pair's thresholds with
#' its correlation, so it takes `"pairwise"`.
#'
#' @section Column types:
#' Ordered factors, factors and logical columns are ordinal (in the order
#' of their levels); so are numeric columns of whole numbers with at most
#' 10 distinct values, and every other numeric column is continuous.
#' `ordered` overrides the numeric columns' type, as lavaan's `lavCor()`:
#' `TRUE` makes them all ordinal, `FALSE` all continuous, and names of
#' columns make those ordinal and the other numeric ones continuous. The
#' estimator of each pair is reported in `estimator`. Two vectors `x` and
#' `y` are typed the same way (a vector of more than 10 distinct values,
#' or of values that are not whole numbers, is continuous unless
#' `ordered = TRUE`), so that `polychoric(x, y)` gives the same estimate as
#' the matrix of `data.frame(x, y)`. A two-step polyserial
#' correlation is the estimate with the ordinal variable's thresholds and
#' the continuous variable's mean and variance held fixed, as lavaan's;
#' `method = "ml"` estimates them jointly (see Estimation). Its cost is
#' linear in the number of observations. (lavaan
#' leaves out of the polyserial likelihood the observations whose joint
#' density is below `sqrt(.Machine$double.eps)`, which moves its estimate
#' when a continuous variable has outlying values.)
#'
#' @section Boundary estimates:
#' The likelihood keeps rising toward `rho = 1` (or `-1`) exactly when the
#' observed cells lie on a path through the table that moves only down and
#' right (down and left): for example a 2 x 2 table with an empty cell, or a
#' 3 x 2 table with both off-diagonal corners empty. The latent variables
#' being then identical (opposite) reproduces the table exactly. Such a
#' table is recognised from its counts before any search; the estimate is
#' reported as that boundary value with a warning, a standard error of `NA`
#' and convergence code 2, for both methods, with the thresholds from the
#' margins. With global thresholds other than the pair's margins, the
#' likelihood at `+-1` is compared with the searched maximum instead.
#' `correct = 0.5` adds half an observation to each empty cell of each
#' table, which keeps such pairs inside. psych's `polychoric()` also
#' corrects empty cells by default (its `correct = 0.5`), but by a
#' convention of its own, so that with empty cells its estimates differ
#' from these. `correct = "lavaan"` follows lavaan's default
#' (`zero.add = c(0.5, 0)`, `zero.keep.margins = TRUE`): only a 2 x 2
#' table with an empty cell is corrected, by half an observation added to
#' that cell and to the opposite one and taken from the other two, which
#' keeps its margins; larger tables are left as they are. The matrix and its
#' `vcov()` are then lavaan's from the raw data also when binary items have
#' empty cells; with the default `correct = 0` such pairs are on the
#' boundary (a correlation of 1 where lavaan reports, say, 0.93), and
#' `vcov()` refuses them.
#'
#' @section Weights:
#' `weights` weight each observation's contribution to the tables, the
#' thresholds, the means and variances and the scores. Frequency weights
#' (the default) count an observation as that many: integer weights give
#' exactly the result of replicated rows, and the numbers of observations
#' are sums of weights. Sampling weights (`weights_type = "sampling"`) are
#' scaled to add up to the number of observations, which are counted; the
#' estimates are the same, the standard errors are sandwich ones and
#' `vcov()` uses the weighted scores, as lavaan's `sampling.weights`.
#' Observations of weight 0 are left out.
#'
#' @section The matrix result:
#' For a data frame or matrix the result is the correlation matrix itself
#' (class `"polychoric_matrix"`), so that it goes where a correlation
#' matrix is expected: `factanal(covmat = m, n.obs = nobs(m))`,
#' `psych::fa(m)`, lavaan's `sample.cov`, [eigen()] or [solve()];
#' `as.matrix()` gives the plain matrix and arithmetic gives plain
#' matrices. Its other parts are read with `$` (they are attributes):
#' `rho` (the plain matrix), `std_err` (for the two-step method
#' conditional on the univariate estimates, which `vcov()` is not; for
#' `"ml"` those of each pair's joint fit), `nobs` (the complete
#' observations of each pair, and of each
#' variable on the diagonal), `thresholds`, `estimator`, `types`,
#' `convergence` (0 converged, 1 not converged, 2 boundary estimate, `NA`
#' not estimable), `min_eigenvalue` (of the estimates), `smoothed`,
#' `unsmoothed` (the estimates, when smoothed), `method`,
#' `threshold_source`, `correct`, `observations` and `call`.
#'
#' A matrix that is not positive definite (pairs estimated from different
#' observations need not fit together) gets a warning that names the
#' remedies. `smooth = TRUE` then raises its eigenvalues below 1e-6 to 1e-6
#' and rescales the matrix to a unit diagonal, which moves it as little as
#' that floor needs; the result is flagged, and its print says so. A
#' positive definite matrix is left as it is.
#'
#' `vcov()` returns the asymptotic covariance matrix of the estimates for
#' weighted least squares (`method = "two-step"`, global thresholds): the
#' thresholds of each variable in turn (`q1|t1`, ...; the mean `x~1` of a
#' continuous one), the variances of the continuous variables (`x~~x`),
#' then the correlations column by column of the lower triangle (`q1~~q2`,
#' ...), from the per-observation scores of the two-step estimator; `coef()`
#' returns the estimates in that order. `nobs()` times it is lavaan's Gamma.
#' It costs a product of the number of observations with the square of the
#' number of estimates (for 100 items of 5 categories, 5,350 estimates): the
#' cross product of the per-observation influences, built by blocks of
#' observations from tables by category and cell. Measured on two shared
#' cores (`bench/polychoric_sem.md` in the sources), the matrix and
#' [lavaan_stats()] of a 100-item bank of 5,000 observations took 90 to
#' 92 seconds of CPU time and at most 0.80 GB of memory at the peak.
#' [lavaan_stats()] turns it into the arguments of a lavaan fit from these
#' statistics. `plot()` draws a heat map ([plot.polychoric_matrix()]),
#' `confint()` gives intervals ([confint.polychoric()]) and
#' [bivariate_normality()] tests each table. Printed, the matrix gives the
#' range of the numbers of observations of its pairs when they differ.
#'
#' @section Groups:
#' With `group`, the rows of each group give a matrix of their own, with
#' its own thresholds, as lavaan's multiple-group analyses have them; every
#' group has the column types of all the rows. The result (class
#' `"polychoric_groups"`) is the list of the matrices, named by group, in
#' the order in which the groups first appear among the rows (lavaan's
#' order). Rows whose group is missing are left out with a warning; a
#' group of fewer than 10 rows is an error. `lavaan_stats()` gives lavaan's
#' multiple-group sample statistics; `coef()`, `vcov()` and `confint()`
#' give lists by group, `summary()` the summary of each group, `plot()` a
#' heat map per group, one after the other, and `nobs()` the total.
#'
#' @param x Ordinal data: a vector (ordered factor, factor or integer
#'   codes) together with `y`; a two-way contingency table (class `"table"`,
#'   for example from [table()] or [xtabs()]; use [as.table()] for a plain
#'   matrix of counts); or a data frame or matrix whose columns are ordinal
#'   or continuous variables.
#' @param y A vector as long as `x` (ordinal, or continuous as a column of
#'   a data frame would be; see Column types), or `NULL`.
#' @param method `"two-step"` or `"ml"` (joint maximum likelihood).
#' @param thresholds `"global"` (each variable's thresholds from all its
#'   answers, held fixed) or `"pairwise"` (each pair's own); see Thresholds.
#' @param ordered For vectors, a data frame or a matrix: `NULL` (types
#'   from the values), `TRUE`, `FALSE`, or the names of the columns (for
#'   vectors, as the call writes them) to treat as ordinal; see Column
#'   types.
#' @param weights `NULL`, a non-negative numeric vector with one weight per
#'   observation, or (for a data frame) the name of its column of weights.
#' @param weights_type `"frequency"` or `"sampling"`; see Weights.
#' @param group For a data frame or matrix: `NULL`, the name of a column of
#'   `x`, or a vector with one value per row: a matrix is estimated for each
#'   group of rows; see Groups.
#' @param correct A number of at least 0 added to each empty cell of each
#'   table (0 keeps the exact likelihood of the data), or `"lavaan"` for
#'   lavaan's correction of 2 x 2 tables that keeps their margins; see
#'   Boundary estimates.
#' @param smooth For a data frame or matrix: if `TRUE`, a matrix that is not
#'   positive definite is smoothed to one that is.
#' @param std_err If `TRUE`, compute standard errors.
#' @param cluster `NULL`; a PSOCK or FORK cluster of the \pkg{parallel}
#'   package, over whose workers the pairs of a matrix are spread; or a
#'   whole number `n`, for a cluster of `n` workers on this machine started
#'   for the call and stopped when it ends. Results are identical to those
#'   without a cluster. Workers load the copy of Quillfern this session has
#'   loaded, from its library, as described for [latent_class_logit()].
#'   Measured on two cores (`bench/polychoric.md` in the sources),
#'   two workers computed the matrix of a 100-item bank of 5,000
#'   observations 1.73 times as fast as one process, while a 20-item matrix
#'   (some 30 ms of work) took 1.6 times as long: a cluster pays off for large
#'   matrices.
#' @param ... Options: `progress` (default `interactive()`) reports the
#'   progress of a matrix; `max_iterations` (default 100) bounds the number
#'   of steps of a search, and `tolerance` (default 1e-21) the log-likelihood
#'   still to gain per observation where it stops. Per observation, so that
#'   the accuracy of the estimates does not depend on the number of
#'   observations and the rule can be met at any number of them; at the
#'   default, estimates are within about 1e-10 of the maximum.
#' @return For two variables or a table, an object of class `"polychoric"`
#'   with elements `rho`, `std_err`, `thresholds` (a list of two named
#'   vectors: those used), `coefficients` (`rho` for the two-step method;
#'   `rho` and the thresholds for `"ml"`), `vcov`, `loglik`, `counts` (the
#'   table used: without categories that no observation takes, except that
#'   global thresholds keep every category of each vector; with `correct`
#'   added), `nobs` (a number when above the largest integer), `score` (the
#'   gradient of the log-likelihood at the estimate; for a boundary
#'   estimate, at `|rho| = 0.99999`, the limit of the search), `boundary`,
#'   `convergence` (0 converged, 1 not converged, 2 boundary estimate),
#'   `iterations`, `method`, `estimator` (`"polychoric"`, `"polyserial"` or
#'   `"pearson"`), `threshold_nobs` (for the two-step method, the numbers
#'   of observations of each variable that its thresholds come from) and
#'   `call`. A polyserial or Pearson pair has no
#'   `counts`; its `thresholds` are those of its ordinal variable, if any.
#'   Methods: `print`, `summary` (with the thresholds' standard errors: of
#'   the univariate model for the two-step method, of the joint fit for
#'   `"ml"`; and, for a table, the test of [bivariate_normality()]), `coef`, `vcov`,
#'   `confint`, `logLik`, `nobs`, `plot` (the Pearson residuals of a
#'   table, [plot.polychoric()]).
#'
#'   For a data frame or matrix, the correlation matrix of class
#'   `"polychoric_matrix"`; see The matrix result. With `group`, a list of
#'   them; see Groups. Methods: `print`, `summary`, `as.matrix`, `coef`,
#'   `vcov`, `confint`, `nobs`, `plot`.
#'
#'   A variable with a single observed category gives `NA` for its pairs,
#'   with a warning; so does a pair without complete observations. Pairs
#'   with fewer than 10 complete observations get a warning, and so does a
#'   plain numeric matrix of few rows of whole numbers, probably a table of
#'   counts meant for [as.table()].
#' @seealso [lavaan_stats()] for lavaan's weighted least squares from the
#'   matrix, [bivariate_normality()], [confint.polychoric()],
#'   [plot.polychoric_matrix()], and `vignette("polychoric")`.
#' @examples
#' set.seed(1)
#' latent <- matrix(rnorm(2000), ncol = 2) %*% chol(matrix(c(1, 0.6, 0.6, 1), 2))
#' x <- cut(latent[, 1], c(-Inf, -0.5, 0.4, Inf), labels = c("low", "mid", "high"),
#'          ordered_result = TRUE)
#' y <- findInterval(latent[, 2], c(-1, 0, 1))
#' fit <- polychoric(x, y)
#' fit
#' summary(polychoric(x, y, method = "ml"))
#'
#' # Tetrachoric correlation from a 2 x 2 table
#' polychoric(as.table(matrix(c(40, 10, 15, 35), 2)))
#'
#' # A correlation matrix of ordinal and continuous columns
#' items <- data.frame(a = x, b = y, c = findInterval(latent[, 1] + rnorm(1000), 0),
#'                     score = latent[, 2] + rnorm(1000))
#' m <- polychoric(items, progress = FALSE)
#' m
#' m$estimator
#' factanal(covmat = m, factors = 1, n.obs = nobs(m))$loadings
#' @importFrom stats dnorm pnorm qnorm
#' @export
polychoric <- function(x, y = NULL, method = c("two-step", "ml"),
                       thresholds = c("global", "pairwise"), ordered = NULL, weights = NULL,
                       weights_type = c("frequency", "sampling"), group = NULL, correct = 0,
                       smooth = FALSE,
                       std_err = TRUE, cluster = NULL, ...) {
  method <- match.arg(method)
  if (method == "ml") {
    if (!missing(thresholds) && match.arg(thresholds) == "global") {
      stop("thresholds = \"global\" holds the thresholds fixed, which method = \"ml\" ",
           "estimates with each correlation: use thresholds = \"pairwise\" or ",
           "method = \"two-step\"", call. = FALSE)
    }
    thresholds <- "pairwise"
  }
  thresholds <- match.arg(thresholds)
  weights_type <- match.arg(weights_type)
  if (weights_type == "sampling" && !is.null(weights) && thresholds != "global") {
    stop("weights_type = \"sampling\" needs thresholds = \"global\" and method = \"two-step\"",
         call. = FALSE)
  }
  check_flag(std_err, "std_err")
  check_flag(smooth, "smooth")
  if (!identical(correct, "lavaan") && (!(is.double(correct) || is.integer(correct)) ||
                                         length(correct) != 1 || !is.finite(correct) ||
                                         correct < 0)) {
    argument_error("correct", "must be a number of at least 0 or \"lavaan\", not %s",
                   describe_value(correct))
  }
  if (!is.character(correct)) correct <- as.double(correct)
  settings <- list(method = method, thresholds = thresholds, std_err = std_err,
                   correct = correct, sampling = weights_type == "sampling",
                   options = polychoric_options(...))
  call <- match.call()
  if ((smooth || !is.null(group)) && !(is.null(y) && (is.data.frame(x) || is.matrix(x)))) {
    stop("\"smooth\" and \"group\" apply to a data frame or matrix \"x\"", call. = FALSE)
  }
  if (!is.null(ordered) && inherits(x, "table")) {
    stop("\"ordered\" applies to vectors or a data frame or matrix \"x\", not to a table",
         call. = FALSE)
  }
  # A misspelt column (data$colmn) gives NULL.
  if (is.null(x)) {
    argument_error("x", "is NULL: give ordinal data (a vector, a two-way table, or a data frame or matrix)")
  }
  if (!missing(y) && is.null(y) && is.atomic(x) && is.null(dim(x))) {
    argument_error("y", "is NULL: give an ordinal or continuous vector as long as \"x\" (%d)",
                   length(x))
  }
  if (!is.null(y)) {
    names <- c(deparse1(substitute(x)), deparse1(substitute(y)))
    return(polychoric_vectors(x, y, names, ordered, weights, settings, call))
  }
  if (inherits(x, "table")) {
    if (!is.null(weights)) {
      stop("\"weights\" apply to observations: a table holds counts already", call. = FALSE)
    }
    counts <- table_counts(x)
    return(polychoric_pair(corrected_table(counts, correct), sum(counts), settings, call))
  }
  if (is.data.frame(x) || is.matrix(x)) {
    warn_if_counts(x)
    if (!is.null(group)) {
      return(polychoric_groups(x, group, ordered, weights, smooth, settings, cluster, call))
    }
    return(polychoric_matrix(x, ordered, weights, smooth, settings, cluster, call))
  }
  stop("\"x\" must be an ordinal vector (with \"y\"), a two-way table, ",
       "or a data frame or matrix of ordinal and continuous columns", call. = FALSE)
}

# The options that `...` of polychoric() may carry, checked by their full
# names.
polychoric_options <- function(...) {
  given <- list(...)
  given_names <- if (is.null(names(given))) rep("", length(given)) else names(given)
  unknown <- setdiff(given_names, c("progress", "max_iterations", "tolerance"))
  if (length(unknown)) {
    stop(sprintf("unknown argument \"%s\"", unknown[1]), call. = FALSE)
  }
  do.call(checked_options, given)
}

checked_options <- function(progress = interactive(), max_iterations = 100, tolerance = 1e-21) {
  check_flag(progress, "progress")
  if (!is.numeric(max_iterations) || length(max_iterations) != 1 || !(max_iterations >= 1)) {
    stop("\"max_iterations\" must be a number of at least 1", call. = FALSE)
  }
  if (!is.numeric(tolerance) || length(tolerance) != 1 || !(tolerance > 0)) {
    stop("\"tolerance\" must be a positive number", call. = FALSE)
  }
  list(progress = progress, max_iterations = max_iterations, tolerance = tolerance)
}


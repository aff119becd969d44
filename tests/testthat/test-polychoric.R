cell_log_probabilities <- Quillfern:::cell_log_probabilities
table_likelihood <- Quillfern:::table_likelihood

# P(a1 < X < a2, b1 < Y < b2) for a standard bivariate normal with
# correlation rho: one-dimensional integration of the conditional normal,
# split where the inner probability changes fast.
rectangle_probability <- function(a, b, rho) {
  s <- sqrt((1 - rho) * (1 + rho))
  between <- function(lo, hi) {
    ifelse(lo > 0, pnorm(lo, lower.tail = FALSE) - pnorm(hi, lower.tail = FALSE),
           pnorm(hi) - pnorm(lo))
  }
  inner <- function(x) dnorm(x) * between((b[1] - rho * x) / s, (b[2] - rho * x) / s)
  lo <- max(a[1], -12)
  hi <- min(a[2], 12)
  steps <- outer(c(-8, -3, -1, 0, 1, 3, 8) * s / abs(rho), b[is.finite(b)] / rho, "+")
  splits <- sort(unique(c(lo, steps[steps > lo & steps < hi], hi)))
  sum(vapply(seq_len(length(splits) - 1), function(k) {
    integrate(inner, splits[k], splits[k + 1], rel.tol = 1e-11, abs.tol = 1e-250,
              subdivisions = 1000)$value
  }, 0))
}

exact_cells <- function(a, b, rho) {
  ea <- c(-Inf, a, Inf)
  eb <- c(-Inf, b, Inf)
  outer(seq_len(length(a) + 1), seq_len(length(b) + 1), Vectorize(function(i, j) {
    rectangle_probability(ea[i + 0:1], eb[j + 0:1], rho)
  }))
}

threshold_sets <- list(
  ordinary = list(c(-0.7, 0.2), c(-1.1, 0.5, 1.3)),
  extreme_margins = list(c(-3.5, 0, 4.2), c(-4.5, 3)),
  tetrachoric = list(0.3, -0.4)
)

test_that("cell probabilities are bivariate normal rectangle probabilities", {
  for (cuts in threshold_sets) {
    for (rho in c(-0.999, -0.6, 0, 0.3, 0.8, 0.95, 0.99, 0.999, -0.9999, 0.99999)) {
      log_prob <- cell_log_probabilities(cuts[[1]], cuts[[2]], rho)
      exact <- exact_cells(cuts[[1]], cuts[[2]], rho)
      expect_true(all(is.finite(log_prob)))
      prob <- exp(log_prob)
      if (abs(rho) <= 0.999) {
        expect_lt(max(abs(prob - exact)), 1e-9)
      }
      # Relative accuracy wherever the probability is not negligible.
      shown <- exact > 1e-12
      expect_lt(max(abs(prob - exact)[shown] / exact[shown]), 1e-6)
    }
  }
})

test_that("cell probabilities agree with mvtnorm's orthant probabilities", {
  skip_if_not_installed("mvtnorm")
  a <- c(-1.2, 0.4, 2.5)
  b <- c(-0.3, 1.7)
  for (rho in c(-0.9, 0.45, 0.999)) {
    cdf <- outer(c(-Inf, a, Inf), c(-Inf, b, Inf), Vectorize(function(x, y) {
      if (x == -Inf || y == -Inf) return(0)
      if (x == Inf || y == Inf) return(pnorm(min(x, y)))
      mvtnorm::pmvnorm(upper = c(x, y), corr = matrix(c(1, rho, rho, 1), 2),
                       algorithm = mvtnorm::TVPACK(abseps = 1e-14))[1]
    }))
    expect_lt(max(abs(exp(cell_log_probabilities(a, b, rho)) -
                        Quillfern:::corner_difference(cdf))), 1e-9)
  }
})

counts_3x4 <- matrix(c(30, 12, 5, 9, 25, 14, 2, 8, 40, 3, 0, 11), 3)

test_that("the gradient and the two-step curvature match finite differences", {
  a <- c(-0.6, 0.3)
  b <- c(-1, 0.2, 1.1)
  loglik <- function(theta) {
    table_likelihood(counts_3x4, theta[2:3], theta[4:6], tanh(theta[1]), FALSE)$loglik
  }
  for (rho in c(-0.5, 0.1, 0.97)) {
    theta <- c(atanh(rho), a, b)
    joint <- table_likelihood(counts_3x4, a, b, rho, TRUE)
    expect_equal(joint$gradient, finite_difference(loglik, theta), tolerance = 1e-6)
    two_step <- table_likelihood(counts_3x4, a, b, rho, FALSE)
    z <- atanh(rho)
    curvature <- -(loglik(theta + c(1e-4, rep(0, 5))) - 2 * loglik(theta) +
                     loglik(theta - c(1e-4, rep(0, 5)))) / 1e-8
    expect_equal(drop(two_step$information), curvature, tolerance = 1e-4)
  }
})

simulate_ordinal <- function(n, rho, cuts_x, cuts_y, seed) {
  set.seed(seed)
  latent_x <- rnorm(n)
  latent_y <- rho * latent_x + sqrt(1 - rho^2) * rnorm(n)
  list(x = findInterval(latent_x, cuts_x) + 1, y = findInterval(latent_y, cuts_y) + 1)
}

test_that("estimates recover the correlation; thresholds come from the margins", {
  d <- simulate_ordinal(4000, 0.4, c(-0.8, 0.3, 1.1), c(-0.2, 0.9), 7)
  fit <- polychoric(d$x, d$y)
  expect_identical(fit$convergence, 0L)
  expect_gt(fit$std_err, 0.005)
  expect_lt(fit$std_err, 0.05)
  expect_lt(abs(fit$rho - 0.4), 3 * fit$std_err)
  expect_lt(abs(fit$score[["rho"]]), 1e-6)
  expect_equal(unname(fit$thresholds$`d$x`), qnorm(cumsum(tabulate(d$x))[1:3] / 4000))
  ml <- polychoric(d$x, d$y, method = "ml")
  expect_identical(ml$convergence, 0L)
  expect_lt(max(abs(ml$score)), 1e-6)
  expect_identical(dim(vcov(ml)), c(6L, 6L))
  expect_identical(names(coef(ml))[1:2], c("rho", "d$x:1|2"))
  # The joint standard error also carries the uncertainty of the thresholds.
  expect_gt(ml$std_err, fit$std_err)
})

test_that("estimates agree with polycor, two-step and joint", {
  skip_if_not_installed("polycor")
  tables <- list(
    four_by_three = with(simulate_ordinal(3000, 0.55, c(-1, 0, 0.9), c(-0.4, 0.6), 3), table(x, y)),
    tetrachoric = as.table(matrix(c(40, 10, 15, 35), 2)),
    sparse_with_empty_cells = as.table(matrix(c(20, 5, 1, 0, 0, 8, 14, 3, 1, 0, 2, 6, 12, 4, 1,
                                                0, 1, 3, 9, 2, 0, 0, 1, 2, 3), 5)),
    negative = with(simulate_ordinal(800, -0.7, c(-0.5, 0.5), c(-1.5, -0.2, 0.7, 1.6), 11),
                    table(x, y))
  )
  for (name in names(tables)) {
    counts <- tables[[name]]
    two_step <- polycor::polychor(counts, std.err = TRUE, control = list(reltol = 1e-15))
    fit <- polychoric(counts)
    expect_equal(fit$rho, two_step$rho, tolerance = 1e-5, label = name)
    expect_equal(fit$std_err, sqrt(two_step$var[1, 1]), tolerance = 1e-4, label = name)
  }
  # polycor's joint fit (Nelder-Mead over pmvnorm) is slow and stops short
  # on some tables; a restart from its own estimate finishes the search.
  for (name in c("four_by_three", "tetrachoric")) {
    control <- list(reltol = 1e-10, maxit = 5000)
    ml <- polycor::polychor(tables[[name]], ML = TRUE, control = control, thresholds = TRUE)
    ml <- polycor::polychor(tables[[name]], ML = TRUE, control = control, thresholds = TRUE,
                            start = list(rho = ml$rho, row.thresholds = ml$row.cuts,
                                         col.thresholds = ml$col.cuts))
    fit <- polychoric(tables[[name]], method = "ml")
    expect_equal(fit$rho, ml$rho, tolerance = 1e-5, ignore_attr = TRUE, label = name)
    expect_equal(fit$thresholds[[1]], ml$row.cuts, tolerance = 1e-5, ignore_attr = TRUE)
  }
})

# The warnings a call gives, muffled, with its value.
with_warnings <- function(expr) {
  warnings <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = warnings)
}

# Tables whose observed cells lie on a monotone path: the likelihood rises
# toward the boundary, where the table is reproduced exactly. Several of them
# flatten out below |rho| = 0.999, where a search on atanh(rho) would crawl.
boundary_tables <- list(
  empty_cell_2x2 = list(counts = matrix(c(27, 31, 0, 14), 2), sign = 1),
  empty_corners_3x2 = list(counts = matrix(c(10, 25, 0, 0, 30, 12), 3), sign = 1),
  band_3x3 = list(counts = matrix(c(20, 0, 0, 5, 15, 6, 0, 0, 25), 3), sign = 1),
  empty_lower_left_4x4 = list(counts = matrix(c(4, 0, 0, 0, 11, 24, 11, 27, 0, 0, 0, 17,
                                                0, 0, 0, 11), 4), sign = 1),
  negative_2x2 = list(counts = matrix(c(0, 17, 35, 19), 2), sign = -1)
)

test_that("likelihoods rising toward rho = +-1 give the boundary value with a warning", {
  for (name in names(boundary_tables)) {
    case <- boundary_tables[[name]]
    counts <- case$counts
    saturated <- sum(counts[counts > 0] * log(counts[counts > 0] / sum(counts)))
    for (method in c("two-step", "ml")) {
      label <- paste(name, method)
      run <- with_warnings(polychoric(as.table(counts), method = method))
      fit <- run$value
      expect_identical(run$warnings, sprintf(
        "the likelihood rises toward rho = %d: the estimate is that boundary value", case$sign),
        label = label)
      expect_identical(unname(fit$rho), case$sign, label = label)
      expect_identical(fit$convergence, 2L, label = label)
      expect_true(fit$boundary, label = label)
      expect_identical(fit$std_err, NA_real_, label = label)
      # At the boundary the model reproduces the table.
      expect_equal(fit$loglik, saturated, tolerance = 1e-12, label = label)
      row_shares <- cumsum(rowSums(counts))[-nrow(counts)] / sum(counts)
      expect_equal(unname(fit$thresholds[[1]]), qnorm(row_shares), label = label)
      # The score at the limit of the search does not point inward.
      expect_gte(case$sign * fit$score[["rho"]], 0, label = label)
    }
  }
})

test_that("a maximum close to the boundary stays interior", {
  # Observations at rho = 0.995 cut at nearly the same thresholds: the cells
  # beside the diagonal are observed, so the likelihood falls toward rho = 1.
  # With extreme thresholds the far cells' probabilities underflow to 0.
  tables <- list(
    moderate_thresholds = matrix(c(3108, 175, 0, 0, 196, 6268, 318, 0, 0, 358, 6211, 211,
                                   0, 0, 191, 2964), 4),
    extreme_thresholds = matrix(c(16, 0, 0, 0, 0, 12, 758, 115, 0, 0, 0, 10, 3299, 124, 0,
                                  0, 0, 9, 630, 0, 0, 0, 0, 14, 13), 5))
  for (name in names(tables)) {
    for (method in c("two-step", "ml")) {
      label <- paste(name, method)
      run <- with_warnings(polychoric(as.table(tables[[name]]), method = method))
      expect_identical(run$warnings, character(0), label = label)
      expect_identical(run$value$convergence, 0L, label = label)
      expect_gt(run$value$rho, 0.99)
      expect_lt(run$value$rho, 0.999)
      expect_gt(run$value$std_err, 0)
      expect_lt(max(abs(run$value$score)), 1e-4)
    }
  }
})

test_that("boundary pairs of a matrix give the boundary value and no other warning", {
  counts <- boundary_tables$empty_lower_left_4x4$counts
  cells <- which(counts > 0, arr.ind = TRUE)
  x <- rep(cells[, 1], counts[cells])
  y <- rep(cells[, 2], counts[cells])
  items <- data.frame(x = x, y = y, reversed = 5 - y)
  expected <- matrix(c(1, 1, -1, 1, 1, -1, -1, -1, 1), 3, dimnames = rep(list(names(items)), 2))
  for (method in c("two-step", "ml")) {
    run <- with_warnings(polychoric(items, method = method, progress = FALSE))
    expect_identical(run$value$rho, expected)
    expect_true(all(run$value$convergence[upper.tri(expected)] == 2))
    rises <- grep("likelihood rises toward", run$warnings, value = TRUE)
    expect_identical(rises, paste0(c("x-y: ", "x-reversed: ", "y-reversed: "),
                                   "the likelihood rises toward rho = ", c("1", "-1", "-1"),
                                   ": the estimate is that boundary value"))
    expect_false(any(grepl("did not converge", run$warnings)))
  }
})

test_that("sparse categories, missing values and single categories get defined answers", {
  d <- simulate_ordinal(500, 0.5, c(-2.6, 0, 0.8), c(-0.5, 2.4), 5)
  expect_lte(min(table(d$x)), 5)
  sparse <- polychoric(d$x, d$y)
  expect_identical(sparse$convergence, 0L)
  # Missing values drop the observation from the pair's table; pairwise
  # thresholds come from the pair's complete observations too.
  x <- replace(d$x, c(3, 50), NA)
  y <- replace(d$y, 80, NA)
  keep <- !is.na(x) & !is.na(y)
  expect_equal(polychoric(x, y, thresholds = "pairwise")$rho, polychoric(x[keep], y[keep])$rho)
  expect_identical(polychoric(x, y)$nobs, sum(keep))
  # Vectors, factors and their table give the same fit.
  labelled <- factor(d$x, labels = c("never", "rarely", "often", "always"), ordered = TRUE)
  expect_equal(polychoric(labelled, d$y)$rho, polychoric(table(d$x, d$y))$rho)
  expect_named(polychoric(labelled, d$y)$thresholds[[1]], c("never|rarely", "rarely|often", "often|always"))
  # Values that are not whole numbers, taken as ordinal, keep their own
  # categories and labels.
  for (shift in c(0, -2.5)) {
    scaled <- polychoric((d$x + shift) * 1.5, d$y, ordered = TRUE)
    expect_equal(scaled$rho, sparse$rho)
    expect_identical(names(scaled$thresholds[[1]])[1],
                     sprintf("%g|%g", (1 + shift) * 1.5, (2 + shift) * 1.5))
  }
  # Empty categories of a table are left out, as those of vectors never appear.
  counts <- table(d$x, d$y)
  with_empty <- as.table(rbind(counts[1:2, ], 0, counts[3:4, ]))
  expect_equal(polychoric(with_empty)$rho, sparse$rho)
  # A variable with one category.
  expect_warning(one <- polychoric(rep(2, 10), 1:10), "single observed category")
  expect_identical(one$rho, NA_real_)
  expect_warning(one <- polychoric(as.table(cbind(c(5, 3), 0))), "single observed category")
  expect_identical(one$rho, NA_real_)
  items <- data.frame(a = d$x, constant = 1, b = d$y)
  run <- with_warnings(polychoric(items, progress = FALSE))
  m <- run$value
  expect_match(run$warnings, "^(a-constant|constant-b): .*single observed category", all = TRUE)
  expect_length(run$warnings, 2)
  expect_true(all(is.na(m$rho["constant", c("a", "b")])))
  expect_equal(m$rho["a", "b"], sparse$rho)
  expect_identical(m$min_eigenvalue, NA_real_)
})

test_that("arguments are checked by name", {
  expect_error(polychoric(1:3, 1:4), "\"x\" and \"y\" must have the same length")
  # A misspelt column, d$colmn, is NULL.
  d <- data.frame(a = 1:3, b = c(2, 1, 2))
  expect_error(polychoric(d$a, d$bb),
               "\"y\" is NULL: give an ordinal or continuous vector as long as \"x\" (3)", fixed = TRUE)
  expect_error(polychoric(d$aa, d$b), "\"x\" is NULL: give ordinal data", fixed = TRUE)
  expect_error(polychoric(letters[1:3], 1:3), "\"x\" must be an ordinal vector")
  expect_error(polychoric(1:3, c(1, Inf, 2)), "\"y\" has infinite values")
  expect_error(polychoric(as.table(matrix(c(1, -1, 2, 3), 2))), "\"x\" must hold counts")
  expect_error(polychoric(1:3, 1:3, method = "mle"), "'arg' should be one of")
  expect_error(polychoric(1:3, 1:3, std_err = NA), "\"std_err\" must be TRUE or FALSE")
  expect_error(polychoric(1:3, 1:3, progres = TRUE), "unknown argument \"progres\"")
  expect_error(polychoric(data.frame(a = 1:3)), "at least two columns")
  d <- data.frame(a = 1:3, b = c(2, 1, 2))
  cases <- list(
    list(quote(polychoric(d, correct = -1)),
         "\"correct\" must be a number of at least 0 or \"lavaan\", not -1"),
    list(quote(polychoric(d, correct = "psych")),
         "\"correct\" must be a number of at least 0 or \"lavaan\", not \"psych\""),
    list(quote(polychoric(d, smooth = "yes")), "\"smooth\" must be TRUE or FALSE, not \"yes\""),
    list(quote(polychoric(1:3, 1:3, smooth = TRUE)),
         "\"smooth\" and \"group\" apply to a data frame or matrix \"x\""),
    list(quote(polychoric(as.table(diag(2)), ordered = TRUE)),
         "\"ordered\" applies to vectors or a data frame or matrix \"x\", not to a table"),
    list(quote(polychoric(d, group = "g")),
         "\"group\" names a column that \"x\" does not have: \"g\""),
    list(quote(polychoric(d, group = 1:2)),
         paste("\"group\" must be the name of a column of \"x\" or a vector with one value per",
               "row of \"x\" (3), not a integer of length 2")),
    list(quote(polychoric(d[rep(1:3, 8), ], group = rep(c("a", "b", "c"), c(12, 9, 3)))),
         "\"group\" must have at least 10 rows in each group: \"b\" has 9, \"c\" has 3"),
    list(quote(polychoric(1:3, 1:3, method = "ml", thresholds = "global")),
         paste("thresholds = \"global\" holds the thresholds fixed, which method = \"ml\"",
               "estimates with each correlation: use thresholds = \"pairwise\" or",
               "method = \"two-step\"")),
    list(quote(polychoric(data.frame(a = 1:3, b = c("x", "y", "z")))),
         paste("column \"b\" of \"x\" is neither numeric nor a factor: convert it with",
               "factor() for an ordinal column or as.numeric() for a continuous one")),
    list(quote(polychoric(data.frame(a = 1:3, b = c(1, Inf, 2)))),
         "column \"b\" of \"x\" has infinite values"),
    list(quote(polychoric(d, ordered = "z")),
         "\"ordered\" names columns that \"x\" does not have: \"z\""),
    list(quote(polychoric(d, weights = "w")),
         "\"weights\" names a column that \"x\" does not have: \"w\""),
    list(quote(polychoric(d, weights = 1:2)),
         paste("\"weights\" must be a numeric vector of length 3 (one per observation) or the",
               "name of a column of \"x\"")),
    list(quote(polychoric(d, weights = c(1, -1, 1))), "\"weights\" must be non-negative finite numbers"),
    list(quote(polychoric(d, weights = 1:3, weights_type = "sampling", thresholds = "pairwise")),
         "weights_type = \"sampling\" needs thresholds = \"global\" and method = \"two-step\""),
    list(quote(polychoric(as.table(diag(2)), weights = 1:4)),
         "\"weights\" apply to observations: a table holds counts already"),
    list(quote(lavaan_stats(polychoric(data.frame(a = 1:12 + 0.5, b = c(2:7, 1:6) + 0.5),
                                       progress = FALSE))),
         paste("\"x\" has no ordinal variable: lavaan fits continuous ones from the data or",
               "their covariance matrix")),
    list(quote(vcov(polychoric(d[rep(1:3, 4), ], thresholds = "pairwise", progress = FALSE))),
         "vcov() of a correlation matrix needs method = \"two-step\" and thresholds = \"global\""))
  expect_error_cases(cases)
})

test_that("a matrix holds every pair; a cluster gives identical results", {
  set.seed(2)
  latent <- matrix(rnorm(300 * 5), 300) %*% chol(0.4 + 0.6 * diag(5))
  items <- as.data.frame(apply(latent, 2, findInterval, c(-1, 0, 1)) + 1)
  names(items) <- paste0("item", 1:5)
  items$item2[c(4, 9, 30)] <- NA
  m <- polychoric(items, progress = FALSE)
  expect_identical(dimnames(m$rho), list(names(items), names(items)))
  expect_equal(m$rho["item2", "item4"], polychoric(items$item2, items$item4)$rho)
  expect_equal(m$std_err["item4", "item2"], polychoric(items$item2, items$item4)$std_err)
  expect_identical(m$nobs["item1", "item2"], 297L)
  expect_equal(m$min_eigenvalue, min(eigen(m$rho)$values))
  expect_output(print(summary(m)), "Smallest eigenvalue")

  skip_on_cran()
  cluster <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cluster))
  without_call <- function(fit) structure(fit, call = NULL)
  expect_identical(without_call(polychoric(items, method = "ml", cluster = cluster, progress = FALSE)),
                   without_call(polychoric(items, method = "ml", progress = FALSE)))
  expect_identical(without_call(polychoric(items, cluster = cluster, progress = FALSE)),
                   without_call(m))
  # Workers started for the call.
  expect_identical(without_call(polychoric(items, cluster = 2, progress = FALSE)),
                   without_call(m))
  weights <- rep(1:3, 100)
  expect_identical(
    without_call(polychoric(items, thresholds = "pairwise", weights = weights,
                            cluster = cluster, progress = FALSE)),
    without_call(polychoric(items, thresholds = "pairwise", weights = weights, progress = FALSE)))
  # Polyserial and Pearson pairs too.
  mixed <- transform(items, score = rowSums(items, na.rm = TRUE) + rnorm(300),
                     other = rnorm(300))
  expect_identical(without_call(polychoric(mixed, cluster = cluster, progress = FALSE)),
                   without_call(polychoric(mixed, progress = FALSE)))
})

test_that("pairwise complete observations can give a matrix that is not positive definite", {
  d1 <- simulate_ordinal(600, 0.9, c(-0.5, 0.5), c(-0.5, 0.5), 21)
  d2 <- simulate_ordinal(600, 0.9, c(-0.5, 0.5), c(-0.5, 0.5), 22)
  d3 <- simulate_ordinal(600, -0.9, c(-0.5, 0.5), c(-0.5, 0.5), 23)
  items <- data.frame(a = c(d1$x, rep(NA, 600), d3$x),
                      b = c(d1$y, d2$x, rep(NA, 600)),
                      c = c(rep(NA, 600), d2$y, d3$y))
  expect_warning(m <- polychoric(items, progress = FALSE),
                 "not positive definite .*smooth = TRUE.*correct = 0.5")
  # Which it does not suggest when it is set.
  expect_warning(polychoric(items, correct = 0.5, progress = FALSE),
                 "smooth = TRUE gives a positive definite one$")
  expect_lt(m$min_eigenvalue, 0)
  expect_false(m$smoothed)

  # Smoothing: the nearest matrix with eigenvalues at least 1e-6 and a
  # unit diagonal, flagged; the estimates are kept.
  smoothed <- polychoric(items, smooth = TRUE, progress = FALSE)
  expect_true(smoothed$smoothed)
  expect_identical(smoothed$unsmoothed, m$rho)
  expect_equal(diag(smoothed$rho), rep(1, 3), ignore_attr = TRUE)
  expect_gt(min(eigen(smoothed$rho, only.values = TRUE)$values), 0)
  expect_output(print(smoothed), "Smoothed to be positive definite")
  # A positive definite matrix is left as it is.
  pd <- data.frame(a = d1$x, b = d1$y, c = d2$x)
  expect_identical(polychoric(pd, smooth = TRUE, progress = FALSE)$rho,
                   polychoric(pd, progress = FALSE)$rho)
})

# Questionnaire answers: items loading on one factor, cut into categories,
# some answers missing; optionally continuous columns.
simulate_questionnaire <- function(n, loadings, seed, missing = 0,
                                   cuts = c(-1.2, -0.3, 0.5, 1.4)) {
  set.seed(seed)
  common <- rnorm(n)
  items <- as.data.frame(lapply(loadings, function(loading) {
    answer <- findInterval(loading * common + sqrt(1 - loading^2) * rnorm(n), cuts) + 1
    replace(answer, runif(n) < missing, NA)
  }))
  names(items) <- paste0("q", seq_along(loadings))
  list(items = items, common = common)
}

test_that("global thresholds agree with lavaan's pairwise lavCor; pairwise ones are each pair's", {
  d <- simulate_questionnaire(500, c(0.4, 0.6, 0.7, 0.8), 31, missing = 0.05)$items
  m <- polychoric(d, progress = FALSE)
  expect_identical(m$threshold_source, "global")
  expect_identical(unname(m$thresholds$q2),
                   qnorm(cumsum(tabulate(d$q2))[1:4] / sum(!is.na(d$q2))))
  expect_equal(m$rho["q1", "q2"], polychoric(d$q1, d$q2)$rho)

  # Pairwise: the exact two-step estimate of the pair's complete
  # observations, from rectangle probabilities by numerical integration.
  pairwise <- polychoric(d, thresholds = "pairwise", progress = FALSE)
  complete_table <- function(x, y) {
    complete <- !is.na(x) & !is.na(y)
    unclass(table(x[complete], y[complete]))
  }
  margin_cuts <- function(counts) {
    lapply(list(rowSums(counts), colSums(counts)), function(margin) {
      qnorm(cumsum(margin)[-length(margin)] / sum(margin))
    })
  }
  # Every pair reports the thresholds of its own margins.
  expect_equal(unname(pairwise$thresholds),
               combn(d, 2, function(pair) margin_cuts(complete_table(pair[[1]], pair[[2]])),
                     simplify = FALSE), ignore_attr = TRUE)
  counts <- complete_table(d$q1, d$q3)
  cuts <- margin_cuts(counts)
  exact <- optimize(function(rho) sum(counts * log(exact_cells(cuts[[1]], cuts[[2]], rho))),
                    c(0, 0.6), maximum = TRUE, tol = 1e-10)$maximum
  expect_equal(pairwise$rho["q1", "q3"], exact, tolerance = 1e-7)

  skip_if_not_installed("lavaan")
  fit <- lavaan::lavCor(d, ordered = names(d), missing = "pairwise", output = "fit")
  expect_equal(m$rho, unclass(lavaan::lavInspect(fit, "sampstat")$cov), tolerance = 1e-6,
               ignore_attr = TRUE)
  expect_equal(unlist(m$thresholds, use.names = FALSE),
               as.vector(lavaan::lavInspect(fit, "sampstat")$th), tolerance = 1e-8)
})

test_that("mixed columns: polyserial and Pearson pairs agree with lavCor and cor()", {
  sim <- simulate_questionnaire(600, c(0.5, 0.7, 0.8), 32)
  d <- sim$items
  d$score <- sim$common + rnorm(600, sd = 0.6)
  d$income <- 0.3 * sim$common + rnorm(600, sd = 0.5)
  d$q1[1:25] <- NA
  d$score[20:50] <- NA
  m <- polychoric(d, progress = FALSE)
  expect_identical(unname(m$types), rep(c("ordinal", "continuous"), c(3, 2)))
  expect_identical(m$estimator[cbind(c("q1", "q1", "score"), c("q2", "score", "income"))],
                   c("polychoric", "polyserial", "pearson"))
  complete <- d[!is.na(d$score), c("score", "income")]
  expect_equal(polychoric(d, thresholds = "pairwise", progress = FALSE)$rho["score", "income"],
               cor(complete)[1, 2], tolerance = 1e-12)
  expect_equal(polychoric(complete, progress = FALSE)$rho[1, 2], cor(complete)[1, 2],
               tolerance = 1e-12)
  skip_if_not_installed("lavaan")
  reference <- lavaan::lavCor(d, ordered = c("q1", "q2", "q3"), missing = "pairwise")
  expect_equal(m$rho, unclass(reference), tolerance = 1e-6, ignore_attr = TRUE)
})

test_that("columns are ordinal or continuous by type, by their values or by `ordered`", {
  set.seed(4)
  d <- data.frame(likert = sample(1:5, 200, TRUE), scale = sample(0:10, 200, TRUE),
                  flag = sample(c(TRUE, FALSE), 200, TRUE), grade = factor(sample(letters[1:3], 200, TRUE)),
                  halves = sample(c(0.5, 1, 1.5), 200, TRUE))
  types <- function(...) unname(polychoric(d, progress = FALSE, ...)$types)
  cases <- list(
    list(ordered = NULL, expected = c("ordinal", "continuous", "ordinal", "ordinal", "continuous")),
    list(ordered = TRUE, expected = rep("ordinal", 5)),
    list(ordered = FALSE, expected = c("continuous", "continuous", "ordinal", "ordinal", "continuous")),
    list(ordered = "scale", expected = c("continuous", "ordinal", "ordinal", "ordinal", "continuous")))
  for (case in cases) {
    expect_identical(types(ordered = case$ordered), case$expected, label = deparse(case$ordered))
  }
})

test_that("vcov() of a matrix is lavaan's Gamma over N; lavaan_stats() gives the raw-data fit", {
  skip_if_not_installed("lavaan")
  sim <- simulate_questionnaire(500, c(0.5, 0.6, 0.7, 0.8), 33, missing = 0.04)
  d <- sim$items
  m <- polychoric(d, progress = FALSE)
  fit <- lavaan::lavCor(d, ordered = names(d), missing = "pairwise", output = "fit",
                        se = "robust.sem")
  gamma <- lavaan::lavInspect(fit, "gamma")
  expect_identical(dimnames(vcov(m)), dimnames(gamma))
  expect_equal(nobs(m) * vcov(m), gamma, tolerance = 1e-6, ignore_attr = TRUE)
  expect_equal(coef(m), lavaan::lavInspect(fit, "wls.obs"), tolerance = 1e-6, ignore_attr = TRUE)

  # With continuous columns lavaan works on covariances: lavaan_stats()
  # carries the asymptotic covariance over.
  mixed <- d
  # A continuous indicator of the factor (lavaan warns of its starting
  # values for a sum score of the items).
  mixed$score <- sim$common + rnorm(500, sd = 0.7)
  mixed$score[1:12] <- NA
  fit <- lavaan::lavCor(mixed, ordered = names(d), missing = "pairwise", output = "fit",
                        se = "robust.sem")
  stats <- lavaan_stats(polychoric(mixed, progress = FALSE))
  gamma <- lavaan::lavInspect(fit, "gamma")
  expect_equal(stats$NACOV, gamma[rownames(stats$NACOV), rownames(stats$NACOV)],
               tolerance = 1e-6)

  # The WLSMV fit from the statistics is the fit from the raw data.
  model <- "f =~ q1 + q2 + q3 + q4 + score"
  raw <- lavaan::cfa(model, data = mixed, ordered = names(d), estimator = "WLSMV",
                     missing = "pairwise")
  from_stats <- lavaan::cfa(model, sample.cov = stats$sample.cov, sample.mean = stats$sample.mean,
                            sample.th = stats$sample.th, NACOV = stats$NACOV, WLS.V = stats$WLS.V,
                            sample.nobs = stats$sample.nobs, estimator = "WLSMV")
  expect_equal(lavaan::coef(from_stats), lavaan::coef(raw), tolerance = 1e-5)
  measures <- c("chisq.scaled", "df.scaled", "cfi.scaled")
  expect_equal(lavaan::fitMeasures(from_stats, measures), lavaan::fitMeasures(raw, measures),
               tolerance = 1e-5)
  expect_equal(sqrt(diag(lavaan::vcov(from_stats))), sqrt(diag(lavaan::vcov(raw))),
               tolerance = 1e-5)
})

test_that("the cross product by blocks of rows and panels of columns is crossprod()", {
  set.seed(44)
  x <- matrix(rnorm(250 * 7), 250)
  rows_of <- function(rows) t(x[rows, , drop = FALSE])
  for (panel in c(3, 7)) {
    expect_equal(Quillfern:::blocked_crossprod(250, 7, rows_of, panel_columns = panel,
                                               rows_per_block = 60),
                 crossprod(x), tolerance = 1e-13, label = sprintf("panels of %d", panel))
  }
  expect_error(Quillfern:::check_acov_memory(5350, bound = 2^27),
               paste("^the asymptotic covariance of 5,350 estimates needs 2[0-9]{2} MiB of",
                     "memory, more than the 128 MiB of the machine$"))
})

test_that("a MIMIC model from lavaan_stats() is lavaan's raw-data fit with conditional.x = FALSE", {
  skip_if_not_installed("lavaan")
  sim <- simulate_questionnaire(600, c(0.6, 0.7, 0.8, 0.5), 41, missing = 0.03)
  d <- sim$items
  d$age <- 40 + 10 * (0.5 * sim$common + rnorm(600, sd = 0.8))
  d$age[3:9] <- NA
  model <- "A =~ q1 + q2 + q3 + q4\nA ~ age"
  stats <- lavaan_stats(polychoric(d, progress = FALSE))
  # The model as users write it, through do.call(), with nothing added.
  from_stats <- do.call("sem", c(list(model), stats, estimator = "WLSMV"),
                        envir = asNamespace("lavaan"))
  raw <- lavaan::sem(model, data = d, ordered = paste0("q", 1:4), estimator = "WLSMV",
                     missing = "pairwise", conditional.x = FALSE)
  expect_equal(lavaan::coef(from_stats), lavaan::coef(raw), tolerance = 1e-6)
  measures <- c("chisq.scaled", "df.scaled")
  expect_equal(lavaan::fitMeasures(from_stats, measures), lavaan::fitMeasures(raw, measures),
               tolerance = 1e-6)
})

test_that("matrices by group give lavaan's multiple-group raw-data fit", {
  d <- rbind(simulate_questionnaire(600, c(0.6, 0.7, 0.8, 0.5), 42, missing = 0.03)$items,
             simulate_questionnaire(300, c(0.7, 0.6, 0.8, 0.4), 43, missing = 0.03,
                                    cuts = c(-0.8, 0, 0.7, 1.6))$items)
  # Groups in the order of first appearance, not of the factor's levels.
  d$g <- factor(rep(c("b", "a", "c"), each = 300), levels = c("a", "b", "c"))
  m <- polychoric(d, group = "g", progress = FALSE)
  expect_s3_class(m, "polychoric_groups")
  expect_named(m, c("b", "a", "c"))
  expect_identical(unclass(m$a), unclass(polychoric(d[d$g == "a", 1:4], progress = FALSE)),
                   ignore_attr = "call")
  expect_identical(nobs(m), 900L)
  expect_warning(by_vector <- polychoric(d[1:4], group = replace(d$g, 1:5, NA), progress = FALSE),
                 "\"group\" is missing for 5 rows: they are left out")
  expect_identical(nobs(by_vector$b), 295L)
  # Summaries, intervals and heat maps by group.
  expect_equal(confint(m, "q1~~q2")$a, confint(m$a, "q1~~q2"))
  expect_named(confint(m), c("b", "a", "c"))
  expect_output(print(summary(m)), "Group \"c\":\nPolychoric correlation matrix", fixed = TRUE)
  pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(plot(m), m)

  skip_if_not_installed("lavaan")
  model <- "f =~ q1 + q2 + q3 + q4"
  stats <- lavaan_stats(m)
  expect_named(stats$NACOV, c("b", "a", "c"))
  from_stats <- do.call("cfa", c(list(model), stats, estimator = "WLSMV"),
                        envir = asNamespace("lavaan"))
  raw <- lavaan::cfa(model, data = d, group = "g", ordered = TRUE, estimator = "WLSMV",
                     missing = "pairwise")
  expect_identical(lavaan::lavInspect(from_stats, "group.label"), c("b", "a", "c"))
  expect_equal(lavaan::coef(from_stats), lavaan::coef(raw), tolerance = 1e-6)
  measures <- c("chisq.scaled", "df.scaled", "cfi.scaled")
  expect_equal(lavaan::fitMeasures(from_stats, measures), lavaan::fitMeasures(raw, measures),
               tolerance = 1e-6)
  expect_equal(sqrt(diag(lavaan::vcov(from_stats))), sqrt(diag(lavaan::vcov(raw))),
               tolerance = 1e-6)
})

test_that("integer weights give the result of replicated rows", {
  sim <- simulate_questionnaire(150, c(0.6, 0.7, 0.5), 34, missing = 0.05)
  d <- sim$items
  d$score <- sim$common + rnorm(150)
  d$w <- rep(1:3, 50)
  replicated <- d[rep(seq_len(150), d$w), names(d) != "w"]
  weighted <- polychoric(d, weights = "w", progress = FALSE)
  copies <- polychoric(replicated, progress = FALSE)
  expect_equal(weighted$rho, copies$rho, tolerance = 1e-10)
  expect_equal(weighted$std_err, copies$std_err, tolerance = 1e-8)
  expect_equal(weighted$nobs, copies$nobs, ignore_attr = TRUE)
  expect_identical(nobs(weighted), nobs(copies))
  expect_equal(vcov(weighted), vcov(copies), tolerance = 1e-8)
  pair <- polychoric(d$q1, d$q2, weights = d$w)
  expect_equal(pair$rho, polychoric(replicated$q1, replicated$q2)$rho, tolerance = 1e-10)
  expect_identical(pair$nobs, sum(d$w[!is.na(d$q1) & !is.na(d$q2)]))
})

test_that("sampling weights give lavaan's estimates and asymptotic covariance", {
  skip_if_not_installed("lavaan")
  d <- simulate_questionnaire(400, c(0.5, 0.6, 0.7, 0.8), 36, missing = 0.03)$items
  d$w <- runif(400, 0.2, 3)
  m <- polychoric(d, weights = "w", weights_type = "sampling", progress = FALSE)
  items <- names(d)[1:4]
  fit <- lavaan::cfa("f =~ q1 + q2 + q3 + q4", data = d, ordered = items, estimator = "WLSMV",
                     missing = "pairwise", sampling.weights = "w")
  expect_equal(m$rho, unclass(lavaan::lavInspect(fit, "sampstat")$cov), tolerance = 1e-6,
               ignore_attr = TRUE)
  expect_equal(nobs(m) * vcov(m), lavaan::lavInspect(fit, "gamma"), tolerance = 1e-6,
               ignore_attr = TRUE)
  # Observations are counted, and the scale of the weights does not matter.
  expect_identical(nobs(m), 400L)
  expect_identical(m$nobs["q1", "q1"], sum(!is.na(d$q1)))
  rescaled <- polychoric(d[items], weights = 10 * d$w, weights_type = "sampling", progress = FALSE)
  expect_equal(rescaled$std_err, m$std_err, tolerance = 1e-12)
})

test_that("correct adds to the empty cells of each table", {
  x <- rep(c(1, 1, 2, 2, 3, 3), c(30, 6, 9, 25, 0, 14))
  y <- rep(c(1, 2, 1, 2, 1, 2), c(30, 6, 9, 25, 0, 14))
  corrected <- as.table(rbind(c(30, 6), c(9, 25), c(0.5, 14)) * 2)
  fit <- polychoric(x, y, thresholds = "pairwise", correct = 0.5)
  expect_equal(fit$rho, polychoric(corrected)$rho, tolerance = 1e-10)
  expect_equal(fit$nobs, 84L)
  # An empty cell no longer puts a 2 x 2 table on the boundary.
  counts <- as.table(matrix(c(27, 31, 0, 14), 2))
  expect_warning(polychoric(counts), "rises toward rho = 1")
  interior <- expect_silent(polychoric(counts, correct = 0.5))
  expect_identical(interior$convergence, 0L)
  expect_lt(interior$rho, 1)
})

test_that("input that is probably not what was meant is guarded against", {
  run <- with_warnings(polychoric(matrix(c(20, 5, 3, 30), 2)))
  expect_match(run$warnings[1], "numeric matrix of 2 rows of whole numbers.*as.table\\(x\\)")
  expect_match(run$warnings[2], "^V1-V2: only 2 complete observations$")
  set.seed(5)
  few <- data.frame(a = c(1:3, 1:3, NA, NA, NA, 2), b = c(1, 2, 3, 1, 3, 2, 1, 2, 3, 3))
  expect_warning(polychoric(few$a, few$b, thresholds = "pairwise"), "^only 7 complete observations$")
  expect_warning(polychoric(few, progress = FALSE), "^a-b: only 7 complete observations$")
  # Values that differ from whole numbers by less than the sum of the
  # others can resolve stay categories of their own.
  x <- c(rep(1, 1e5), 1 + 2^-40, 2)
  expect_length(polychoric(x, rep(1:2, length.out = length(x)), ordered = TRUE)$thresholds$x, 2)
  huge <- polychoric(as.table(matrix(c(2e9, 1e9, 1e9, 2e9), 2)))
  expect_identical(huge$nobs, 6e9)
  expect_warning(small <- polychoric(as.table(matrix(c(2, 1, 1, 2), 2))),
                 "^only 6 complete observations$")
  expect_equal(huge$rho, small$rho, tolerance = 1e-10)
})

test_that("the matrix goes where a correlation matrix is expected", {
  d <- simulate_questionnaire(400, c(0.5, 0.6, 0.7, 0.8), 35)$items
  m <- polychoric(d, progress = FALSE)
  expect_identical(as.matrix(m), m$rho)
  expect_identical(class(m * 2), c("matrix", "array"))
  loadings <- factanal(covmat = m, factors = 1, n.obs = nobs(m))$loadings[, 1]
  expect_equal(loadings, factanal(covmat = m$rho, factors = 1, n.obs = 400)$loadings[, 1])
  if (requireNamespace("lavaan", quietly = TRUE)) {
    model <- "f =~ q1 + q2 + q3 + q4"
    expect_equal(lavaan::coef(lavaan::cfa(model, sample.cov = m, sample.nobs = 400)),
                 lavaan::coef(lavaan::cfa(model, sample.cov = m$rho, sample.nobs = 400)))
  }
  skip_if_not_installed("psych")
  expect_equal(unclass(psych::fa(m, 1, n.obs = 400)$loadings)[, 1],
               unclass(psych::fa(m$rho, 1, n.obs = 400)$loadings)[, 1])
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(m), m)
})

# An ordinal and a continuous variable from a bivariate normal with
# correlation rho, the ordinal one cut at `cuts`.
simulate_polyserial <- function(n, rho, cuts, seed) {
  set.seed(seed)
  latent <- rnorm(n)
  list(score = 40 + 10 * latent, answer = findInterval(rho * latent + sqrt(1 - rho^2) * rnorm(n),
                                                       cuts) + 1)
}

test_that("vectors take the types of matrix columns: a continuous one gives the polyserial", {
  d <- simulate_polyserial(800, 0.5, c(-1, 0, 0.8), 41)
  m <- polychoric(data.frame(answer = d$answer, score = d$score), progress = FALSE)
  pair <- polychoric(d$answer, d$score)
  expect_identical(pair$estimator, "polyserial")
  expect_identical(pair$rho, m$rho[1, 2])
  expect_identical(pair$std_err, m$std_err[1, 2])
  expect_output(print(pair), "Polyserial correlation of d\\$answer \\(4 categories\\) and d\\$score")
  expect_null(pair$counts)
  # ordered = TRUE tabulates the continuous values as categories, as before.
  expect_identical(dim(polychoric(d$answer, round(d$score, 1), ordered = TRUE)$counts)[1], 4L)
  # Two continuous vectors give the correlation of normal maximum likelihood.
  other <- d$score + rnorm(800, sd = 15)
  expect_equal(polychoric(d$score, other)$rho, cor(d$score, other), tolerance = 1e-12)
  expect_error(bivariate_normality(pair), "a polyserial or Pearson pair has no test here")
  pdf(NULL)
  on.exit(dev.off())
  expect_error(plot(pair), "a polyserial or Pearson pair has none")
})

test_that("joint maximum likelihood polyserial correlations agree with polycor's", {
  d <- simulate_polyserial(1000, -0.3, c(-1, -0.2, 0.5, 1.3), 42)
  fit <- polychoric(d$answer, d$score, method = "ml")
  expect_identical(fit$convergence, 0L)
  expect_lt(max(abs(fit$score)), 1e-6)
  # The full likelihood in rho, the thresholds, the mean and log sd, by
  # numerical differences: the covariance matrix carries what rho and the
  # thresholds inherit from the mean and the variance.
  n <- length(d$score)
  loglik <- function(theta) {
    rho <- tanh(theta[1])
    edges <- c(-Inf, theta[2:5], Inf)
    z <- (d$score - theta[6]) / exp(theta[7])
    s <- sqrt(1 - rho^2)
    sum(log(pnorm((edges[d$answer + 1] - rho * z) / s) - pnorm((edges[d$answer] - rho * z) / s))) +
      sum(dnorm(z, log = TRUE)) - n * theta[7]
  }
  theta <- c(atanh(fit$rho), fit$thresholds[[1]], mean(d$score),
             log(sqrt(mean((d$score - mean(d$score))^2))))
  expect_equal(fit$loglik, loglik(theta), tolerance = 1e-10, ignore_attr = TRUE)
  expect_lt(max(abs(finite_difference(loglik, theta))), 1e-4)
  jacobian <- diag(c(1 - fit$rho^2, rep(1, 6)))
  full <- jacobian %*% solve(-stats::optimHess(theta, function(t) loglik(t))) %*% jacobian
  expect_equal(unname(vcov(fit)), full[1:5, 1:5], tolerance = 1e-4)
  # The same pair of a matrix.
  m <- polychoric(data.frame(answer = d$answer, score = d$score), method = "ml", progress = FALSE)
  expect_equal(m$rho[1, 2], fit$rho, tolerance = 1e-12)
  expect_equal(m$std_err[1, 2], fit$std_err, tolerance = 1e-12)
  expect_equal(unname(m$thresholds[[1]]$answer), unname(fit$thresholds[[1]]), tolerance = 1e-12)

  skip_if_not_installed("polycor")
  reference <- polycor::polyserial(d$score, d$answer, ML = TRUE,
                                   control = list(reltol = 1e-14, maxit = 5000))
  # polycor standardises the continuous variable by its sample standard
  # deviation (n - 1); the maximum likelihood one (n) scales the probit
  # slope rho / sqrt(1 - rho^2) by sqrt((n - 1) / n) and leaves the
  # thresholds over sqrt(1 - rho^2) as they are.
  slope <- reference / sqrt(1 - reference^2) * sqrt((n - 1) / n)
  rho <- slope / sqrt(1 + slope^2)
  expect_equal(fit$rho, rho, tolerance = 1e-6, ignore_attr = TRUE)
  # The two-step estimate differs by more.
  expect_gt(abs(polychoric(d$answer, d$score)$rho - rho), 1e-5)
})

test_that("correct = \"lavaan\" keeps the margins of 2 x 2 tables and gives lavCor's results", {
  set.seed(43)
  z <- rnorm(300)
  d <- data.frame(a = as.integer(z > 1.2), b = as.integer(z + rnorm(300, sd = 0.3) > 0.5),
                  c = findInterval(z + rnorm(300), c(-1, 0, 1)), e = as.integer(z + rnorm(300) > 0))
  expect_identical(sum(table(d$a, d$b) == 0), 1L)
  counts <- matrix(c(50, 0, 20, 30), 2)
  expect_identical(Quillfern:::corrected_table(counts, "lavaan"), matrix(c(49.5, 0.5, 20.5, 29.5), 2))
  # Larger tables are left alone.
  expect_identical(Quillfern:::corrected_table(counts_3x4, "lavaan"), counts_3x4)
  run <- with_warnings(polychoric(d, progress = FALSE))
  expect_identical(run$value$convergence["a", "b"], 2L)
  m <- expect_silent(polychoric(d, correct = "lavaan", progress = FALSE))
  expect_lt(m$rho["a", "b"], 1)

  skip_if_not_installed("lavaan")
  fit <- lavaan::lavCor(d, ordered = names(d), output = "fit", se = "robust.sem")
  expect_equal(m$rho, unclass(lavaan::lavInspect(fit, "sampstat")$cov), tolerance = 1e-7,
               ignore_attr = TRUE)
  expect_equal(nobs(m) * vcov(m), lavaan::lavInspect(fit, "gamma"), tolerance = 1e-6,
               ignore_attr = TRUE)
})

test_that("tests of bivariate normality agree with lavTables and polycor", {
  set.seed(44)
  z <- rnorm(600)
  d <- data.frame(a = findInterval(z + rnorm(600), c(-1, 0, 1)),
                  b = findInterval(z + rnorm(600), c(-0.5, 0.7)),
                  # Not a cut normal: the extremes of z in one category.
                  c = as.integer(abs(z + rnorm(600, sd = 0.5)) > 1),
                  x = z + rnorm(600))
  m <- polychoric(d, progress = FALSE)
  tests <- bivariate_normality(m)
  expect_identical(tests$x, c("a", "a", "b"))
  expect_identical(tests$df, c(5, 2, 1))
  expect_lt(tests$p_G2[2], 1e-6)
  pair <- polychoric(d$a, d$b)
  expect_equal(unlist(bivariate_normality(pair)[-(1:2)]), unlist(tests[1, -(1:2)]),
               tolerance = 1e-12)
  expect_equal(summary(pair)$normality, bivariate_normality(pair))
  # A 2 x 2 table is saturated.
  expect_identical(bivariate_normality(polychoric(d$c, d$c[600:1]))$df, 0)

  skip_if_not_installed("lavaan")
  reference <- lavaan::lavTables(d[1:3], dimension = 2L, categorical = c("a", "b", "c"),
                                 type = "table", statistic = c("G2.un", "X2.un"))
  expect_equal(tests$G2, as.vector(reference$G2.un), tolerance = 1e-6)
  expect_equal(tests$X2, as.vector(reference$X2.un), tolerance = 1e-6)
  skip_if_not_installed("polycor")
  joint <- polycor::polychor(d$a, d$b, ML = TRUE, std.err = TRUE,
                             control = list(reltol = 1e-12, maxit = 5000))
  expect_equal(bivariate_normality(polychoric(d$a, d$b, method = "ml"))$G2, joint$chisq,
               tolerance = 1e-5)
})

test_that("intervals are symmetric in atanh(rho) and stay within the bounds", {
  near_one <- polychoric(as.table(matrix(c(60, 2, 1, 40), 2)))
  q <- qnorm(0.975)
  wald <- confint(near_one, scale = "rho")
  expect_equal(unname(wald[1, ]), near_one$rho + c(-1, 1) * q * near_one$std_err)
  expect_gt(wald[1, 2], 1)
  interval <- confint(near_one)
  expect_equal(unname(atanh(interval[1, ])),
               atanh(near_one$rho) + c(-1, 1) * q * near_one$std_err / (1 - near_one$rho^2))
  expect_lt(interval[1, 2], 1)
  expect_identical(colnames(confint(near_one, level = 0.9)), c("5 %", "95 %"))
  expect_error(confint(near_one, level = 95), "\"level\" must be a number between 0 and 1")
  expect_error(confint(near_one, "tau"),
               "\"parm\" must name or index estimates of coef(object) (rho), not \"tau\"",
               fixed = TRUE)
  three <- polychoric(simulate_questionnaire(200, c(0.6, 0.7, 0.8), 48)$items, progress = FALSE)
  expect_error(confint(three, c("q1-q2", "q1~~q3")),
               "(q1|t1, q1|t2, q1|t3, ..., q2~~q3), not \"q1-q2\"", fixed = TRUE)
  # A two-step matrix takes the standard errors of vcov(); a joint one
  # those of its pairs.
  d <- simulate_questionnaire(300, c(0.5, 0.7, 0.8), 45)$items
  m <- polychoric(d, progress = FALSE)
  se <- sqrt(diag(vcov(m)))
  intervals <- confint(m, c("q1|t1", "q1~~q2"))
  expect_equal(unname(intervals[1, ]), coef(m)[["q1|t1"]] + c(-1, 1) * q * se[["q1|t1"]])
  expect_equal(unname(tanh(atanh(m$rho[2, 1]) + c(-1, 1) * q * se[["q1~~q2"]] / (1 - m$rho[2, 1]^2))),
               unname(intervals[2, ]))
  joint <- polychoric(d, method = "ml", progress = FALSE)
  expect_equal(confint(joint, scale = "rho")["q2~~q3", ],
               joint$rho[2, 3] + c(-1, 1) * q * joint$std_err[2, 3], ignore_attr = TRUE)
})

test_that("prints say which standard errors they show and how many observations pairs have", {
  d <- simulate_questionnaire(300, c(0.5, 0.7, 0.8), 46, missing = 0.03)$items
  m <- polychoric(d, progress = FALSE)
  range <- range(m$nobs[upper.tri(m$nobs)])
  expect_output(print(m), sprintf("n = %d to %d per pair of 300", range[1], range[2]))
  expect_output(print(summary(m)), "conditional on the univariate estimates, held fixed")
  expect_output(print(summary(m)), "Bivariate normality: .* see bivariate_normality\\(\\)")
  # The thresholds of a pair are shown with their standard errors: those of
  # the univariate model, as in vcov() of a matrix without missing answers.
  complete <- d[complete.cases(d), ]
  pair <- summary(polychoric(complete$q1, complete$q2))
  se <- sqrt(diag(vcov(polychoric(complete[1:2], progress = FALSE))))
  expect_equal(unname(pair$thresholds$`complete$q1`[, 2]), unname(se[grep("^q1\\|", names(se))]),
               tolerance = 1e-8)
  expect_output(print(pair), "Test of bivariate normality against the saturated table, df = 15")
  # p-values below those printed read "p < 2e-16", never "p = <2e-16".
  checkerboard <- as.table(matrix(c(200, 0, 200, 0, 200, 0, 200, 0, 200), 3))
  expect_output(print(summary(polychoric(checkerboard))),
                "G2 = 1001 (p < 2e-16), Pearson X2 = 1000 (p < 2e-16)", fixed = TRUE)
  rows <- as.data.frame(checkerboard)
  rows <- data.frame(lapply(rows[rep(seq_len(9), rows$Freq), 1:2], as.integer))
  expect_output(print(summary(polychoric(rows, progress = FALSE))),
                "smallest p < 2e-16 (Var1-Var2)", fixed = TRUE)
  joint <- summary(polychoric(complete$q1, complete$q2, method = "ml"))
  expect_false(anyNA(joint$thresholds[[1]]))
})

test_that("heat maps order variables and draw single tables", {
  sim <- simulate_questionnaire(400, c(0.8, 0.1, 0.8, 0.1), 47)$items
  sim$q2 <- findInterval(sim$q4 + rnorm(400), c(2, 3, 4))
  m <- polychoric(sim, progress = FALSE)
  # The two related pairs come together.
  for (order in c("hclust", "eigen")) {
    shown <- Quillfern:::variable_order(as.matrix(m), order)
    expect_identical(abs(diff(match(c(1, 3), shown))), 1L, label = order)
    expect_identical(abs(diff(match(c(2, 4), shown))), 1L, label = order)
  }
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(m, order = "hclust"), m)
  expect_error(plot(m, order = "alphabet"), "'arg' should be one of")
  pair <- polychoric(sim$q1, sim$q3)
  expect_identical(plot(pair), pair)
})

# What the R wrappers add in front of the kernels: matrices and their shapes,
# argument checks that name the argument, names on results, factor cells,
# panel_index() and mixture_hessian().

set.seed(5)
terms <- matrix(rnorm(12), 4, 3)
term_scores <- matrix(rnorm(24), 12, 2)

test_that("counts default to the shapes of matrices", {
  expect_identical(logsum_weights(terms), logsum_weights(as.vector(terms), 4))
  expect_identical(logsum_score(terms, term_scores), logsum_score(as.vector(terms), term_scores, 4))
  hessians <- matrix(rnorm(48), 12, 4)
  expect_identical(mixture_moments(terms, term_scores, hessians = hessians),
                   mixture_moments(as.vector(terms), term_scores, mixture_rows = 4,
                                   hessians = hessians, latent_count = 2L))
  expect_identical(mixture_moments(terms, term_scores, hessians = hessians[, 1:2])$cov_gradient,
                   mixture_moments(terms, term_scores, hessians = hessians[, 1:2],
                                   latent_count = 1)$cov_gradient)
  left <- matrix(rnorm(8), 4)
  right <- matrix(rnorm(24), 4)
  expect_identical(row_contract(left, right), row_contract(left, right, 3))
  # A vector is a one-column matrix, a numeric data frame the matrix of its columns.
  x <- c(1.5, 2, 4, 8)
  expect_identical(group_sum(x, c(0, 1, 4)), matrix(c(1.5, 14), 2))
  frame <- data.frame(a = 1:4, b = c(0.5, 1, 2, 4))
  expect_identical(group_sum(frame, c(0, 1, 4)), group_sum(as.matrix(frame), c(0, 1, 4)))
  expect_identical(unname(group_weighted_design(cbind(1, x), x, c(0, 4))),
                   unname(group_weighted_design(cbind(1, x), cbind(x), c(0, 4))))
})

test_that("mistakes R code makes are refused with the argument's name", {
  long <- rnorm(8)
  cases <- list(
    list(quote(logsum_weights(terms, 3)),
         "\"mixture_rows\" is 3 but \"log_terms\" is a matrix of 4 rows; leave \"mixture_rows\" out for an R x K matrix of log terms"),
    list(quote(logsum_weights(as.vector(terms))),
         "\"mixture_rows\" is needed when \"log_terms\" is a vector; give it, or pass \"log_terms\" as an R x K matrix (mixture rows by components)"),
    list(quote(logsum_weights(long, 2.5)),
         "\"mixture_rows\" must be a whole number from 0 to 2147483647, not 2.5"),
    list(quote(logsum_weights(long, NA)),
         "\"mixture_rows\" must be a whole number from 0 to 2147483647, not NA"),
    list(quote(logsum_weights(long, 2147483648)),
         "\"mixture_rows\" must be a whole number from 0 to 2147483647, not 2147483648"),
    list(quote(logsum_weights(letters, 2)),
         "\"log_terms\" must be a numeric vector or matrix, not character data; convert it with as.numeric()"),
    list(quote(logsum_score(terms, term_scores, mixture_rows = c(4, 4))),
         "\"mixture_rows\" must be a whole number from 0 to 2147483647, not a numeric of length 2"),
    list(quote(group_sum(data.frame(a = 1:2, b = c("x", "y")), c(0, 2))),
         "\"values\" is a data frame with columns that are not numeric (b); convert them (model.matrix() expands factors) or pass a numeric matrix"),
    list(quote(group_sum(factor(1:3), c(0, 3))),
         "\"values\" must be a numeric matrix, not a factor; use as.integer() for its codes or as.numeric(as.character()) for numbers stored as levels"),
    list(quote(group_sum(array(0, c(2, 2, 2)), c(0, 2))),
         "\"values\" must be a matrix, not an array of 3 dimensions"),
    list(quote(group_sum(matrix(1, 3, 1), factor(c(1, 1, 2)))),
         "\"panel_bounds\" must be numeric row offsets, not a factor; panel_index(id)$bounds gives the bounds of panel ids"),
    list(quote(group_weighted_design(matrix(1, 3, 1), list(1, 2, 3), c(0, 3))),
         "\"weights\" must be a numeric matrix, not a list of length 3"),
    list(quote(row_contract(matrix(1, 2, 2), matrix(1, 2, 5))),
         "\"right\" has 5 columns, which is not a whole number of blocks of the 2 columns of \"left\""),
    list(quote(row_contract(matrix(1, 2, 2), matrix(1, 2, 4), blocks = 3)),
         "\"blocks\" is 3 but \"right\" has 4 columns, not 3 blocks of the 2 columns of \"left\""),
    list(quote(row_contract(matrix(1, 2, 2), matrix(1, 2, 4), blocks = 2.9)),
         "\"blocks\" must be a whole number from 0 to 2147483647, not 2.9"),
    list(quote(row_contract(matrix(0, 2, 0), matrix(0, 2, 0))),
         "\"blocks\" is needed when \"left\" has no columns"),
    list(quote(mixture_moments(terms, term_scores, latent_count = 1.7)),
         "\"latent_count\" must be a whole number from 0 to 2147483647, not 1.7"),
    list(quote(mixture_moments(terms, term_scores, latent_count = 3)),
         "\"latent_count\" is 3 but \"gradients\" has only 2 columns"),
    list(quote(mixture_moments(terms, term_scores, hessians = matrix(0, 12, 3))),
         "\"hessians\" has 3 columns, which is not q * P for P = ncol(gradients) = 2"),
    list(quote(mixture_moments(terms, term_scores, hessians = matrix(0, 12, 4), latent_count = 1)),
         "\"latent_count\" is 1 but \"hessians\" has 4 columns, not 1 * P for P = ncol(gradients) = 2"),
    list(quote(bilinear_reduce(0, 0, 1, 2, 1, moments = NA)),
         "\"moments\" must be TRUE or FALSE, not NA"),
    list(quote(bilinear_reduce(0, 0, 1, 2, 1, moments = "yes")),
         "\"moments\" must be TRUE or FALSE, not \"yes\""),
    list(quote(bilinear_reduce(0, 0, 1, 2, interaction = c(1, 2))),
         "\"interaction\" must be a single number, not a numeric of length 2"),
    list(quote(bilinear_reduce(0, 0, factor("a"), 2, 1)),
         "\"u\" must be numeric, not a factor; use as.integer() for its codes or as.numeric(as.character()) for numbers stored as levels"),
    list(quote(bilinear_cells(0, 0, 1, 2, 1, score_u = cbind(1), cell_u = 1, cell_v = 1)),
         "\"score_v\" is missing: give \"score_u\" and \"score_v\" together, or neither"),
    list(quote(bilinear_cells(0, 0, 1, 2, 1, score_interaction = 1, cell_u = 1, cell_v = 1)),
         "\"score_interaction\" needs \"score_u\" and \"score_v\""),
    list(quote(bilinear_cells(0, 0, 1, 2, 1, cell_u = 1, cell_v = 1, n_cells_u = 2.5)),
         "\"n_cells_u\" must be a whole number from 0 to 2147483647, not 2.5"),
    list(quote(bilinear_cells(0, 0, 1, 2, 1, cell_u = factor("a", c("a", "b")), cell_v = 1,
                              n_cells_u = 1)),
         "\"n_cells_u\" is 1 but \"cell_u\" is a factor of 2 levels, which are its cells"),
    list(quote(bilinear_cells(0, 0, 1, 2, 1, cell_u = "a", cell_v = 1)),
         "\"cell_u\" must be a factor or whole numbers from 1 to the number of cells, not character data; convert it with as.numeric()"),
    list(quote(panel_index(list(1, 2))), "\"id\" must be a vector or factor of panel ids, not a list of length 2"),
    list(quote(panel_index(c(1, NA))), "\"id\" must not contain missing values")
  )
  for (case in cases) expect_argument_error(eval(case[[1]]), case[[2]])
})

test_that("the kernels' own messages still reach the user", {
  expect_kernel_error(group_sum(1:5, c(0, 2, 4)),
                      "Panel boundaries must be ordered integers spanning all rows")
  expect_kernel_error(logsum_weights(rnorm(5), 2), "Log terms and mixture rows must agree")
  expect_kernel_error(logsum_score(terms, term_scores[-1, ]), "Log terms and score rows must agree")
  expect_kernel_error(bilinear_reduce(0, 0, 1, 2, NA),
                      "Bilinear reduction inputs have invalid dimensions or nonfinite values")
  expect_kernel_error(bilinear_cells(0, 0, 1, 2, 1, cell_u = factor(NA, "a"), cell_v = 1),
                      "Bilinear cell labels must be one-based integers within their cell counts")
})

test_that("names of the inputs name the results", {
  values <- cbind(a = 1:4, b = 5:8)
  expect_identical(colnames(group_sum(values, c(0, 2, 4))), c("a", "b"))
  mix <- rbind(p1 = c(0.5, 0.5), p2 = c(1, 0))
  design <- group_weighted_design(values, cbind(1:4, 4:1), c(0, 2, 4), mix)
  expect_identical(dimnames(design), list(c("p1", "p2"), c("a", "b", "weight_sum")))
  expect_identical(colnames(group_weighted_design(unname(values), 1:4, c(0, 4))),
                   c("", "", "weight_sum"))

  named_terms <- terms
  dimnames(named_terms) <- list(paste0("unit", 1:4), paste0("class", 1:3))
  weights <- logsum_weights(named_terms)
  expect_identical(names(weights$value), rownames(named_terms))
  expect_identical(dimnames(weights$weights), dimnames(named_terms))
  colnames(term_scores) <- c("beta", "gamma")
  scored <- logsum_score(named_terms, term_scores)
  expect_identical(dimnames(scored), list(rownames(named_terms), c("value", "beta", "gamma")))
  expect_identical(colnames(logsum_score(terms, unname(term_scores))), c("value", "", ""))
  moments <- mixture_moments(named_terms, term_scores, hessians = matrix(0, 12, 4))
  expect_identical(names(moments$value), rownames(named_terms))
  expect_identical(dimnames(moments$mean_gradient), list(rownames(named_terms), c("beta", "gamma")))
  expect_identical(dimnames(moments$cov_gradient), list(rownames(named_terms), NULL))
  left <- matrix(1, 2, 2, dimnames = list(c("r1", "r2"), NULL))
  expect_identical(rownames(row_contract(left, matrix(1, 2, 4))), c("r1", "r2"))

  grid <- bilinear_reduce(c(a = 0, b = 0), c(x = 0), c(1, 2), 3, 0.1, moments = TRUE)
  expect_identical(lapply(grid, names),
                   list(value = NULL, mu = c("a", "b"), mv = "x", weighted_v = c("a", "b"),
                        weighted_u = "x"))
  expect_null(names(bilinear_reduce(c(a = 0), 0, 1, 2, 0.1)$mu))
})

test_that("factor cells use their levels as cells, and scores are optional", {
  set.seed(9)
  u <- rnorm(12)
  v <- rnorm(9)
  lwu <- rnorm(12)
  lwv <- rnorm(9)
  # Level "empty" has no point; its cells have no mass.
  cell_u <- factor(rep(c("low", "high"), 6), levels = c("low", "high", "empty"))
  cell_v <- rep(1:3, 3)
  score_u <- cbind(s = u^2)
  score_v <- cbind(v)
  by_factor <- bilinear_cells(lwu, lwv, u, v, 0.4, cell_u, cell_v, score_u, score_v)
  by_number <- bilinear_cells(lwu, lwv, u, v, 0.4, as.integer(cell_u), cell_v, score_u, score_v,
                              n_cells_u = 3)
  expect_identical(unname(by_factor), unname(by_number))
  expect_identical(dimnames(by_factor),
                   list(paste(c("low", "high", "empty"), rep(1:3, each = 3), sep = ":"),
                        c("value", "s")))
  expect_identical(by_factor[c("empty:1", "empty:2", "empty:3"), "value"], rep(-Inf, 3),
                   ignore_attr = TRUE)
  no_scores <- bilinear_cells(lwu, lwv, u, v, 0.4, cell_u = cell_u, cell_v = cell_v)
  expect_identical(no_scores, by_factor[, "value", drop = FALSE])
  # Without a score of the bilinear part, score_interaction is zero.
  expect_identical(bilinear_cells(lwu, lwv, u, v, 0.4, cell_u, cell_v, score_u, score_v,
                                  score_interaction = 0),
                   by_factor)
  expect_identical(dim(bilinear_cells(lwu, lwv, u, v, 0.4, cell_u = rep(1, 12), cell_v = cell_v)),
                   c(3L, 1L))
})

test_that("panel_index sorts rows into panels and maps them back", {
  set.seed(3)
  id <- sample(c("x", "b", "q", "m"), 25, replace = TRUE)
  values <- matrix(rnorm(50), 25)
  index <- panel_index(id)
  sorted <- id[index$order]
  expect_identical(panel_bounds_from_id(sorted), index$bounds)
  expect_identical(index$id, unique(id))
  expect_identical(index$size, as.integer(table(id)[index$id]))
  # Rows keep their order within a panel.
  expect_identical(index$order, unlist(lapply(index$id, function(p) which(id == p)), use.names = FALSE))
  sums <- group_sum(values[index$order, ], index$bounds)
  expect_equal(sums, rowsum(values, id, reorder = FALSE), tolerance = 1e-14, ignore_attr = TRUE)
  # Row results go back to the original order.
  back <- numeric(25)
  back[index$order] <- sums[rep(seq_along(index$size), index$size), 1]
  expect_identical(back, unname(sums[match(id, index$id), 1]))
  expect_identical(panel_index(factor(c("b", "a", "b")))$id, factor(c("b", "a"), levels = c("a", "b")))
  expect_identical(panel_index(character(0))$bounds, 0)
})

# A mixture of two Poisson regressions on panels of counts: unit r in class k
# has log term log(share_k) + sum_t dpois(y_rt, exp(a_k + b_k x_rt), log = TRUE);
# theta = (a_1, b_1, a_2, b_2, alpha) with share_2 = plogis(alpha).
poisson_mixture <- local({
  set.seed(21)
  n_units <- 30
  n_periods <- 4
  unit <- rep(seq_len(n_units), each = n_periods)
  x <- rnorm(n_units * n_periods)
  class <- rep(sample(1:2, n_units, replace = TRUE), each = n_periods)
  y <- rpois(length(x), exp(c(0.2, 1)[class] + c(0.5, -0.3)[class] * x))
  terms_at <- function(theta) {
    share <- c(1 - plogis(theta[5]), plogis(theta[5]))
    derivs <- lapply(1:2, function(k) {
      block <- 2 * k - 1:0
      mu <- exp(theta[block[1]] + theta[block[2]] * x)
      design <- cbind(1, x)
      gradient <- matrix(0, n_units, 5)
      gradient[, block] <- rowsum((y - mu) * design, unit)
      gradient[, 5] <- if (k == 2) 1 - share[2] else -share[2]
      hessian <- matrix(0, n_units, 25)
      curvature <- rowsum(mu * cbind(1, x, x^2), unit)
      hessian[, block[1] + 5 * (block - 1)] <- -curvature[, 1:2]
      hessian[, block[2] + 5 * (block - 1)] <- -curvature[, 2:3]
      hessian[, 25] <- -share[1] * share[2]
      list(log_term = log(share[k]) + rowsum(dpois(y, mu, log = TRUE), unit)[, 1],
           gradient = gradient, hessian = hessian)
    })
    list(log_terms = cbind(derivs[[1]]$log_term, derivs[[2]]$log_term),
         gradients = rbind(derivs[[1]]$gradient, derivs[[2]]$gradient),
         hessians = rbind(derivs[[1]]$hessian, derivs[[2]]$hessian))
  }
  list(terms_at = terms_at,
       loglik = function(theta) {
         t <- terms_at(theta)$log_terms
         sum(log(exp(t[, 1]) + exp(t[, 2])))
       })
})

test_that("mixture_hessian gives the model's gradient and Hessian, in any chunks", {
  theta <- c(0.3, 0.4, 0.9, -0.2, 0.1)
  t <- poisson_mixture$terms_at(theta)
  colnames(t$gradients) <- c("a1", "b1", "a2", "b2", "alpha")
  whole <- mixture_hessian(t$log_terms, t$gradients, t$hessians)
  expect_equal(whole$value, poisson_mixture$loglik(theta), tolerance = 1e-13)
  # Central differences with step 1e-5 are good to about 1e-8 here.
  expect_equal(unname(whole$gradient), finite_difference(poisson_mixture$loglik, theta),
               tolerance = 1e-7)
  gradient_at <- function(theta) {
    t <- poisson_mixture$terms_at(theta)
    mixture_hessian(t$log_terms, t$gradients, t$hessians)$gradient
  }
  expect_equal(unname(whole$hessian), finite_difference(gradient_at, theta), tolerance = 1e-7)
  expect_identical(dimnames(whole$hessian), list(colnames(t$gradients), colnames(t$gradients)))
  for (rows in c(1, 7, 29)) {
    expect_equal(mixture_hessian(t$log_terms, t$gradients, t$hessians, chunk_rows = rows), whole,
                 tolerance = 1e-13)
  }
  expect_equal(mixture_hessian(as.vector(t$log_terms), t$gradients, t$hessians, mixture_rows = 30,
                               chunk_rows = 4), whole, tolerance = 1e-13)
  expect_identical(mixture_hessian(matrix(0, 0, 2), matrix(0, 0, 2), matrix(0, 0, 4)),
                   list(value = 0, gradient = numeric(2), hessian = matrix(0, 2, 2)))

  bad <- list(
    list(quote(mixture_hessian(t$log_terms, t$gradients, t$hessians[, -1])),
         "\"hessians\" has 24 columns, not P^2 = 25 for P = ncol(gradients) = 5"),
    list(quote(mixture_hessian(t$log_terms, t$gradients[-1, ], t$hessians)),
         "\"gradients\" has 59 rows, not one for each of the 60 log terms"),
    list(quote(mixture_hessian(as.vector(t$log_terms)[-1], t$gradients, t$hessians,
                               mixture_rows = 30)),
         "\"log_terms\" has 59 terms, which is not a whole number of components of 30 mixture rows"),
    list(quote(mixture_hessian(t$log_terms, t$gradients, t$hessians, chunk_rows = 0)),
         "\"chunk_rows\" must be a whole number from 1 to 2147483647, not 0")
  )
  for (case in bad) expect_argument_error(eval(case[[1]]), case[[2]])
})

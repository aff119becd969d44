bad_dims <- "Mixture derivative dimensions do not agree"

# The moments written out term by term from their definitions: sums over the
# components of nonzero weight of products of centred derivative entries.
ref_moments <- function(log_terms, gradients, hessians, third, mixture_rows, q) {
  weights <- ref_logsum_weights(log_terms, mixture_rows)$weights
  mean_gradient <- ref_weighted_rows(gradients, weights)
  mean_hessian <- ref_weighted_rows(hessians, weights)
  n_par <- ncol(gradients)
  cov <- matrix(0, mixture_rows, ncol(hessians))
  latent <- mixed <- central <- matrix(0, mixture_rows, ncol(third))
  if (ncol(hessians) == 0) return(list(cov, latent, mixed, central))
  for (r in seq_len(mixture_rows)) {
    for (k in which(is.na(weights[r, ]) | weights[r, ] != 0)) {
      row <- (k - 1) * mixture_rows + r
      w <- weights[r, k]
      a <- gradients[row, ] - mean_gradient[r, ]
      b <- hessians[row, ] - mean_hessian[r, ]
      for (p in seq_len(n_par)) {
        for (i in seq_len(q)) {
          cov[r, i + (p - 1) * q] <- cov[r, i + (p - 1) * q] + a[i] * w * a[p]
          for (j in seq_len(if (ncol(third) > 0) q else 0)) {
            u <- i + (j - 1) * q + (p - 1) * q^2
            latent[r, u] <- latent[r, u] + b[i + (j - 1) * q] * w * a[p]
            mixed[r, u] <- mixed[r, u] + w * a[j] * b[i + (p - 1) * q]
            central[r, u] <- central[r, u] + a[i] * a[j] * w * a[p]
          }
        }
      }
    }
  }
  list(cov, latent, mixed, central)
}

moment_names <- c("value", "mean_gradient", "mean_hessian", "cov_gradient", "mean_third",
                  "cov_latent_hessian_score", "cov_mixed_hessian_score", "central_third")

# Four mixture rows, three components, P = 3 parameters of which q = 2 are
# latent. Row 1 has a component of weight zero whose derivative rows hold
# NaN and infinities, row 2 is empty (all -Inf), row 3 is undefined (NaN).
set.seed(11)
n_rows <- 4
n_comp <- 3
n_par <- 3
q <- 2
stacked <- n_rows * n_comp
log_terms <- rnorm(stacked)
log_terms[c(1, 2, 6, 10)] <- -Inf
log_terms[3] <- NaN
gradients <- matrix(rnorm(stacked * n_par), stacked)
hessians <- matrix(rnorm(stacked * q * n_par), stacked)
third <- matrix(rnorm(stacked * q^2 * n_par), stacked)
gradients[1, ] <- c(NaN, Inf, -Inf)
hessians[1, 1:3] <- c(NaN, Inf, -Inf)
third[1, 1:3] <- c(NaN, Inf, -Inf)

test_that("log-sums and averages are exact, the moments match their definitions", {
  result <- mixture_moments(log_terms, gradients, hessians, third,
                            mixture_rows = n_rows, latent_count = q)
  expect_identical(names(result), moment_names)
  expect_null(attributes(result$value))
  reference <- ref_logsum_weights(log_terms, n_rows)
  expect_bits(result[c(1, 2, 3, 5)],
              list(value = reference$value,
                   mean_gradient = ref_weighted_rows(gradients, reference$weights),
                   mean_hessian = ref_weighted_rows(hessians, reference$weights),
                   mean_third = ref_weighted_rows(third, reference$weights)))
  # The order of the support-set sums is free.
  expect_equal(unname(result[c(4, 6, 7, 8)]),
               ref_moments(log_terms, gradients, hessians, third, n_rows, q),
               tolerance = 1e-13)
  expect_identical(vapply(result[-1], ncol, 1L), c(3L, 6L, 6L, 12L, 12L, 12L, 12L),
                   ignore_attr = TRUE)
  # The zero-weight component's NaN and infinities reach nothing; the empty
  # row is zero; the undefined row is NaN throughout.
  expect_true(all(is.finite(unlist(lapply(result[-1], function(m) m[1, ])))))
  expect_identical(unlist(lapply(result[-1], function(m) m[2, ]), use.names = FALSE),
                   numeric(63))
  expect_identical(result$value[2], -Inf)
  expect_true(all(is.nan(unlist(lapply(result, function(m) if (is.matrix(m)) m[3, ] else m[3])))))
})

test_that("averages stay exact over more rows than the kernel takes at once", {
  set.seed(12)
  rows <- 9000
  lt <- rnorm(rows * 2)
  lt[c(5, 4500, rows + 8191)] <- -Inf
  g <- matrix(rnorm(rows * 2 * 2), rows * 2)
  h <- matrix(rnorm(rows * 2 * 2), rows * 2)
  result <- mixture_moments(lt, g, h, NULL, mixture_rows = rows, latent_count = 1L)
  weights <- ref_logsum_weights(lt, rows)$weights
  expect_bits(result$mean_gradient, ref_weighted_rows(g, weights))
  expect_bits(result$mean_hessian, ref_weighted_rows(h, weights))
})

test_that("the documented two-component mixture", {
  result <- mixture_moments(c(0, 0), matrix(c(1, 3)), matrix(c(10, 20)), matrix(c(7, 9)),
                            mixture_rows = 1, latent_count = 1L)
  expect_equal(unlist(result), setNames(c(log(2), 2, 15, 1, 8, 5, 5, 0), moment_names),
               tolerance = 1e-15)
})

# A smooth mixture of three components in three parameters, two of them
# latent: log term c + b'theta - theta'A theta / 2 + 0.3 sin(d'theta), with
# its exact gradient, Hessian and third derivatives.
toy <- list(c = c(0.2, -0.4, 0.1),
            b = list(c(1, -0.5, 0.3), c(-0.2, 0.8, 0.1), c(0.4, 0.4, -0.6)),
            A = list(diag(c(1, 2, 0.5)), matrix(c(1.5, 0.3, 0.1, 0.3, 1, 0.2, 0.1, 0.2, 0.8), 3),
                     diag(0.7, 3)),
            d = list(c(0.5, -1, 0.3), c(1, 0.2, -0.4), c(-0.3, 0.6, 0.9)))
toy_log_term <- function(theta, k) {
  toy$c[k] + sum(toy$b[[k]] * theta) - sum(theta * (toy$A[[k]] %*% theta)) / 2 +
    0.3 * sin(sum(toy$d[[k]] * theta))
}
# The kernel's input for mixture rows at the parameter values `thetas`.
toy_moments <- function(thetas) {
  n <- length(thetas)
  rows <- expand.grid(r = seq_len(n), k = 1:3)
  derivs <- lapply(seq_len(nrow(rows)), function(s) {
    theta <- thetas[[rows$r[s]]]
    k <- rows$k[s]
    d <- toy$d[[k]]
    z <- sum(d * theta)
    hess <- -toy$A[[k]] - 0.3 * sin(z) * outer(d, d)
    list(log_term = toy_log_term(theta, k),
         gradient = toy$b[[k]] - drop(toy$A[[k]] %*% theta) + 0.3 * cos(z) * d,
         hessian = as.vector(hess[1:2, ]),
         third = as.vector(-0.3 * cos(z) * outer(outer(d[1:2], d[1:2]), d)))
  })
  pick <- function(name) do.call(rbind, lapply(derivs, `[[`, name))
  mixture_moments(as.vector(pick("log_term")), pick("gradient"), pick("hessian"), pick("third"),
                  mixture_rows = n, latent_count = 2L)
}

test_that("the moments assemble the log-sum's second and third derivatives", {
  thetas <- list(c(0.3, -0.2, 0.5), c(-1, 0.4, 0.1))
  result <- toy_moments(thetas)
  log_sum <- function(theta) log(sum(exp(vapply(1:3, toy_log_term, 1, theta = theta))))
  unit <- diag(3)
  for (r in seq_along(thetas)) {
    theta <- thetas[[r]]
    expect_equal(result$value[r], log_sum(theta), tolerance = 1e-14)
    # Central second differences of the log-sum with step 1e-3 are good to
    # about 1e-6 here (truncation; rounding adds about 1e-10).
    h <- 1e-3
    fd_hessian <- outer(1:2, 1:3, Vectorize(function(i, p) {
      step <- function(si, sp) log_sum(theta + si * h * unit[, i] + sp * h * unit[, p])
      (step(1, 1) - step(1, -1) - step(-1, 1) + step(-1, -1)) / (4 * h^2)
    }))
    expect_equal(result$mean_hessian[r, ] + result$cov_gradient[r, ], as.vector(fd_hessian),
                 tolerance = 1e-5)
    # Central differences of that Hessian give the third derivatives, with
    # the mixed covariance entering at (i, j, p) and at (j, i, p).
    hess_at <- function(t) {
      m <- toy_moments(replace(thetas, r, list(t)))
      m$mean_hessian[r, ] + m$cov_gradient[r, ]
    }
    h <- 1e-4
    fd_third <- sapply(1:2, function(i) {
      (hess_at(theta + h * unit[, i]) - hess_at(theta - h * unit[, i])) / (2 * h)
    })
    swapped <- as.vector(aperm(array(result$cov_mixed_hessian_score[r, ], c(2, 2, 3)), c(2, 1, 3)))
    assembled <- result$mean_third[r, ] + result$cov_latent_hessian_score[r, ] +
      result$central_third[r, ] + result$cov_mixed_hessian_score[r, ] + swapped
    # fd_third[j + 2 (p - 1), i] is the derivative (i, j, p).
    expect_equal(assembled, as.vector(aperm(array(fd_third, c(2, 3, 2)), c(3, 1, 2))),
                 tolerance = 1e-6)
  }
})

test_that("one component: averages equal the inputs and the moments are zero", {
  g <- matrix(rnorm(6), 2)
  h <- matrix(rnorm(6), 2)
  t3 <- matrix(rnorm(6), 2)
  result <- mixture_moments(c(0.5, -3), g, h, t3, mixture_rows = 2, latent_count = 1L)
  expect_bits(result[1:3], list(value = c(0.5, -3), mean_gradient = g, mean_hessian = h))
  expect_identical(result$mean_third, t3)
  expect_identical(unlist(result[c(4, 6:8)], use.names = FALSE), numeric(24))
})

test_that("missing derivative blocks switch off their terms", {
  g <- gradients[, 1:2]
  base <- mixture_moments(log_terms, g, mixture_rows = n_rows)
  expect_identical(vapply(base[-1], ncol, 1L), c(2L, rep(0L, 6)), ignore_attr = TRUE)
  expect_identical(vapply(base[-1], nrow, 1L), rep(4L, 7), ignore_attr = TRUE)
  second <- mixture_moments(log_terms, g, hessians[, 1:2], mixture_rows = n_rows, latent_count = 1L)
  expect_identical(second[1:2], base[1:2])
  expect_identical(vapply(second[-1], ncol, 1L), c(2L, 2L, 2L, 0L, 0L, 0L, 0L), ignore_attr = TRUE)
  empty <- mixture_moments(numeric(0), matrix(0, 0, 3), matrix(0, 0, 6), matrix(0, 0, 12),
                           mixture_rows = 0, latent_count = 2L)
  expect_identical(empty$value, numeric(0))
  expect_identical(lapply(empty[-1], dim),
                   lapply(setNames(c(3, 6, 6, 12, 12, 12, 12), moment_names[-1]),
                          function(n) c(0L, as.integer(n))))
})

test_that("derivative dimensions are checked first, without wrapped products", {
  g <- gradients
  cases <- list(
    # A negative count wins over bad mixture rows and log terms.
    list(log_terms, g, NULL, NULL, -1, -1L),
    list(log_terms[-1], g, NULL, NULL, n_rows, -1L),
    list(log_terms, g, NULL, NULL, n_rows, NA),
    list(log_terms, g, NULL, NULL, n_rows, 4L),
    list(log_terms, g, hessians[, -1], NULL, n_rows, 2L),
    list(log_terms, g, hessians, third[, -1], n_rows, 2L),
    list(log_terms, g, NULL, third, n_rows, 2L),
    list(log_terms, g, hessians, NULL, n_rows, 0L),
    # q P = 65536 * 65537 is 65536 modulo 2^32; with q = 4096, P = 4097,
    # q^2 P is 2^24 modulo 2^32.
    list(numeric(0), matrix(0, 0, 65537), matrix(0, 0, 65536), NULL, 0, 65536L),
    list(numeric(0), matrix(0, 0, 4097), matrix(0, 0, 4096 * 4097), matrix(0, 0, 2^24), 0, 4096L)
  )
  # The kernel itself: the wrapper refuses most of these with its own messages.
  moments_kernel <- kernel_call("mixture_moments_cpp")
  for (case in cases) {
    stacked_rows <- length(case[[1]])
    expect_kernel_error(moments_kernel(case[[1]], case[[2]],
                                       case[[3]] %||% matrix(0, stacked_rows, 0),
                                       case[[4]] %||% matrix(0, stacked_rows, 0),
                                       case[[5]], case[[6]]),
                        bad_dims)
  }
  expect_kernel_error(mixture_moments(log_terms, g, hessians, third, mixture_rows = 5,
                                      latent_count = 2L),
                      "Log terms and mixture rows must agree")
  expect_kernel_error(moments_kernel(log_terms, g, hessians, third, 0.5, 2L),
                      "Mixture rows must be a nonnegative integer within matrix limits")
  for (drop in 1:3) {
    args <- list(g, hessians, third)
    args[[drop]] <- args[[drop]][-1, , drop = FALSE]
    expect_kernel_error(mixture_moments(log_terms, args[[1]], args[[2]], args[[3]],
                                        mixture_rows = n_rows, latent_count = 2L),
                        "Log terms and score rows must agree")
  }
})

test_that("the moments leave their arguments unchanged", {
  copies <- list(log_terms + 0, gradients + 0, hessians + 0, third + 0)
  mixture_moments(log_terms, gradients, hessians, third, mixture_rows = n_rows, latent_count = 2L)
  expect_identical(list(log_terms, gradients, hessians, third), copies)
})

test_that("moments of several hundred rows match their definitions across the row range", {
  # The kernel works through the rows in chunks; empty, undefined and
  # partly zero-weight rows are spread over the range.
  n <- 300
  lt <- rnorm(n * 2)
  lt[c(1, 257, 300)] <- -Inf
  lt[c(1, 258) + n] <- c(-Inf, NaN)
  g <- matrix(rnorm(n * 2 * 2), n * 2)
  h <- matrix(rnorm(n * 2 * 2), n * 2)
  t3 <- matrix(rnorm(n * 2 * 2), n * 2)
  g[257, ] <- Inf
  result <- mixture_moments(lt, g, h, t3, mixture_rows = n, latent_count = 1L)
  weights <- ref_logsum_weights(lt, n)$weights
  expect_bits(result$mean_gradient, ref_weighted_rows(g, weights))
  expect_equal(unname(result[c(4, 6, 7, 8)]), ref_moments(lt, g, h, t3, n, 1), tolerance = 1e-13)
  expect_identical(unlist(lapply(result[-1], function(m) m[1, ])), numeric(14), ignore_attr = TRUE)
})

plan_of <- function(draws, draw_type = "halton", n_units = 50, n_random = 2, seed = 1) {
  set.seed(seed)
  mixed_draws_plan(draws, draw_type, n_units = n_units, n_random = n_random)
}

test_that("every type gives standard normal draws that depend on the unit alone", {
  for (type in mixed_draw_types) {
    plan <- plan_of(100, type, n_units = 400, n_random = 3)
    draws <- mixed_draws(plan, 1:400)
    expect_identical(dim(draws), c(400L, 100L, 3L), label = type)
    values <- matrix(draws, ncol = 3)
    expect_true(all(abs(colMeans(values)) < 0.01), label = type)
    expect_true(all(abs(apply(values, 2, sd) - 1) < 0.01), label = type)
    expect_true(all(abs(cor(values)[upper.tri(diag(3))]) < 0.02), label = type)
    # Any grouping of the units, in any order, gives each unit's own draws.
    pieces <- list(c(17, 3), 400, 1:399)
    for (units in pieces) {
      expect_identical(mixed_draws(plan, units), draws[units, , , drop = FALSE], label = type)
    }
    # The plan is made from R's generator; the draws leave it alone.
    expect_identical(plan_of(100, type, n_units = 400, n_random = 3), plan, label = type)
    state <- .Random.seed
    mixed_draws(plan, 1:5)
    expect_identical(.Random.seed, state, label = type)
    expect_false(identical(mixed_draws(plan_of(100, type, n_units = 400, n_random = 3, seed = 2), 1),
                           draws[1, , , drop = FALSE]), label = type)
  }
  # A plan for a million units stays small.
  for (type in mixed_draw_types) {
    expect_lt(object.size(plan_of(100, type, n_units = 1e6, n_random = 5)), 20000)
  }
})

test_that("each unit's quasi-random draws integrate a smooth function better than pseudo-random ones", {
  # E exp(a'z) = exp(|a|^2 / 2) over each unit's 256 draws of 4 coefficients.
  a <- c(0.5, 0.4, 0.3, 0.2)
  error <- vapply(mixed_draw_types, function(type) {
    draws <- mixed_draws(plan_of(256, type, n_units = 100, n_random = 4), 1:100)
    index <- 0
    for (k in 1:4) index <- index + a[k] * draws[, , k]
    sqrt(mean((rowMeans(exp(index)) - exp(sum(a^2) / 2))^2))
  }, 0)
  # Measured: about 0.2 of the pseudo-random error for Halton and Sobol, 0.5
  # for MLHS.
  expect_lt(error[["halton"]], 0.4 * error[["pseudo"]])
  expect_lt(error[["sobol"]], 0.4 * error[["pseudo"]])
  expect_lt(error[["mlhs"]], 0.75 * error[["pseudo"]])
})

test_that("Halton points are the scrambled radical inverses of consecutive indices", {
  plan <- plan_of(4, "halton", n_units = 3, n_random = 2)
  expect_identical(plan$bases, c(2L, 3L))
  # Identity permutations leave the radical inverse, up to half a cell.
  plan$permutations <- lapply(plan$bases, function(b) {
    matrix(seq_len(b) - 1, b, ncol(plan$permutations[[match(b, plan$bases)]]))
  })
  radical_inverse <- function(n, b) {
    value <- 0
    scale <- 1 / b
    while (n > 0) {
      value <- value + (n %% b) * scale
      n <- n %/% b
      scale <- scale / b
    }
    value
  }
  draws <- mixed_draws(plan, 1:3)
  for (unit in 1:3) for (r in 1:4) {
    index <- halton_burn_in + (unit - 1) * 4 + r
    expect_equal(pnorm(draws[unit, r, ]), c(radical_inverse(index, 2), radical_inverse(index, 3)),
                 tolerance = 1e-13)
  }
  # 11 and 12 in base 2 are 1101 and 0011 read backwards: 13/16 and 3/16.
  expect_equal(pnorm(draws[1, 1:2, 1]), c(13, 3) / 16, tolerance = 1e-13)
  # The permutations are those of the digits 0..b-1, one per digit position.
  set.seed(3)
  scrambling <- halton_scrambling(3, 1e6)
  expect_identical(scrambling$bases, c(2L, 3L, 5L))
  for (k in 1:3) {
    expect_true(all(apply(scrambling$permutations[[k]], 2, sort) == seq_len(scrambling$bases[k]) - 1))
  }
})

test_that("Sobol points follow the recurrence of their primitive polynomials", {
  # Dimension 3 (x^2 + x + 1, m = 1, 3): m_3 = 2 m_2 ^ 4 m_1 ^ m_1 = 3 and
  # m_4 = 2 m_3 ^ 4 m_2 ^ m_2 = 9.
  expect_identical(sobol_direction_numbers(3)[1:4] / 2^(31 - 1:4), c(1, 3, 3, 9))
  for (k in seq_len(sobol_max_dimensions)) {
    m <- sobol_direction_numbers(k) / 2^(31 - seq_len(31))
    expect_true(all(m %% 2 == 1 & m < 2^seq_len(31)), label = paste("dimension", k))
  }
  # Unshifted, the first 2^m points of any dimension fall one in each of the
  # 2^m intervals of length 2^-m, and points 1 to 3 of dimension 3 are the
  # XORs of v_1 = 1/2 and v_2 = 3/4.
  points <- vapply(seq_len(sobol_max_dimensions), function(k) shifted_sobol(0:255, 0L, k), numeric(256))
  expect_true(all(apply(floor(points * 256), 2, sort) == 0:255))
  expect_equal(points[2:4, 3], c(0.5, 0.75, 0.25) + 2^-32)
  # A shift XORs every point.
  expect_equal(shifted_sobol(0:3, 2^30, 3), (bitwXor(c(0, 2^30, 3 * 2^29, 2^29), 2^30) + 0.5) / 2^31)
})

test_that("MLHS draws put one draw in each of the unit's strata", {
  plan <- plan_of(20, "mlhs", n_units = 5, n_random = 2)
  strata <- floor(pnorm(mixed_draws(plan, 1:5)) * 20)
  for (unit in 1:5) for (k in 1:2) expect_identical(sort(strata[unit, , k]), as.double(0:19))
})

test_that("draws given as a matrix or an array are used as they are", {
  shared <- matrix(rnorm(6), 3, 2)
  plan <- mixed_draws_plan(shared, "sobol", n_units = 4, n_random = 2)
  expect_identical(plan[c("type", "n_draws", "n_random")], list(type = "given", n_draws = 3L, n_random = 2))
  draws <- mixed_draws(plan, c(4, 2))
  expect_identical(draws[2, , ], shared)
  expect_identical(draws[1, , ], shared)
  per_unit <- array(rnorm(4 * 3 * 2), c(4, 3, 2))
  plan <- mixed_draws_plan(per_unit, "halton", n_units = 4, n_random = 2)
  expect_identical(mixed_draws(plan, c(3, 1)), per_unit[c(3, 1), , , drop = FALSE])
  # One random coefficient takes a vector of draws.
  expect_identical(mixed_draws(mixed_draws_plan(c(-1, 1), n_units = 2, n_random = 1), 2),
                   array(c(-1, 1), c(1, 2, 1)))
})

test_that("bad draws get errors naming the argument", {
  expect_error_cases(list(
    list(quote(mixed_draws_plan(0, n_units = 5, n_random = 2)), "\"draws\" must be a whole number from 1"),
    list(quote(mixed_draws_plan(2.5, n_units = 5, n_random = 2)), "\"draws\" must be a whole number from 1"),
    list(quote(mixed_draws_plan(NA, n_units = 5, n_random = 2)), "\"draws\" must be a whole number from 1"),
    list(quote(mixed_draws_plan("100", n_units = 5, n_random = 2)), "\"draws\" must be a whole number from 1"),
    list(quote(mixed_draws_plan(matrix(0, 3, 3), n_units = 5, n_random = 2)),
         "\"draws\" given as a matrix must have one column per random coefficient (2) and a row per draw, not 3 x 3"),
    list(quote(mixed_draws_plan(matrix(c(0, NaN), 1, 2), n_units = 5, n_random = 2)),
         "\"draws\" must be finite standard normal draws, but 1 of them is not (the first at position 1, 2)"),
    list(quote(mixed_draws_plan(array(0, c(4, 3, 2)), n_units = 5, n_random = 2)),
         "\"draws\" given as an array must be units (5) x draws x random coefficients (2), not 4 x 3 x 2"),
    list(quote(mixed_draws_plan(array(Inf, c(5, 3, 2)), n_units = 5, n_random = 2)),
         "\"draws\" must be finite standard normal draws, but 30 of them are not"),
    list(quote(mixed_draws_plan(100, "random", n_units = 5, n_random = 2)),
         "\"draw_type\" must be one of \"halton\", \"sobol\", \"mlhs\", \"pseudo\", not \"random\""),
    list(quote(mixed_draws_plan(100, "sobol", n_units = 5, n_random = 21)),
         "\"draw_type\" \"sobol\" supports up to 20 random coefficients, not 21; use \"halton\""),
    list(quote(mixed_draws_plan(1e4, "sobol", n_units = 3e5, n_random = 1)),
         "\"draws\" of type \"sobol\" are limited to 2,147,483,648 points in all")
  ))
  # Huge counts are refused before anything is allocated; the product of the
  # counts overflows 32-bit integers.
  old <- options(Quillfern.draw_bytes = 2^30)
  expect_argument_error(
    mixed_draws_plan(2147483647L, n_units = 100000L, n_random = 8L),
    paste("\"draws\" asks for 2,147,483,647 draws per unit for 100,000 units and 8 random",
          "coefficients, which would take 12.2 PiB of memory, more than the 1 GiB available")
  )
  expect_argument_error(
    mixed_draws_plan(matrix(0, 1000, 2), n_units = 1e5, n_random = 2),
    paste("\"draws\" asks for 1,000 draws per unit for 100,000 units and 2 random",
          "coefficients, which would take 1.49 GiB of memory, more than the 1 GiB available")
  )
  options(old)
  # Without the option, the bound is the machine's memory.
  expect_error(mixed_draws_plan(2147483647L, n_units = 100000L, n_random = 8L),
               "of memory, more than the")
})

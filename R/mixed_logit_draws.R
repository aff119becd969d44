# Standard normal draws of the mixed logit, per unit (the panel standard).
#
# `mixed_draws_plan()` checks the `draws` argument and draws, from R's random
# number generator, whatever randomisation its type needs; the plan it returns
# is small (a few permutations, shifts or a seed) unless the user gave the
# draws themselves. `mixed_draws()` then computes the draws of any set of
# units from the plan and the units' indices alone, so a chunk can rebuild its
# own draws on a worker and the draws of a unit do not depend on which units
# are computed with it.
#
# Types of draws, each an R x K block per unit (R draws, K random
# coefficients; column k belongs to the k-th random coefficient):
# - "halton": Halton points in the first K prime bases, randomly scrambled:
#   every digit position of every base has its own random permutation of the
#   digits. Unit u takes the R consecutive points after the first
#   `halton_burn_in` + (u - 1) R of the sequence.
# - "sobol": Sobol points (direction numbers of Joe and Kuo, 2008, for up to
#   `sobol_max_dimensions` coefficients) with a random digital shift per
#   dimension; unit u takes points (u - 1) R to u R - 1.
# - "mlhs": modified Latin hypercube sampling, per unit and dimension the R
#   strata of (0, 1) at one uniform offset, in random order.
# - "pseudo": pseudo-random normal draws.
# The last two come from R's Mersenne-Twister seeded per unit from a seed of
# the plan, so that they too depend on the unit alone; the caller's random
# number generator and its state are left as they were.

mixed_draw_types <- c("halton", "sobol", "mlhs", "pseudo")

# Halton points skipped at the start of the sequence.
halton_burn_in <- 10

# Digits of the scrambled Halton points per base b: the largest D with
# b^-D >= 2^-50, so that sums of the digits' terms stay clear of 0 and 1.
halton_digits <- function(base) floor(50 * log(2) / log(base))

# Bits of the Sobol points; 31 keeps them positive R integers.
sobol_bits <- 31

# Direction numbers of the Sobol sequence in dimensions 2 to 20 (Joe and Kuo,
# 2008): the degree s and the inner coefficients a of the primitive
# polynomial, and the initial odd numbers m_1..m_s. Dimension 1 has m = 1.
sobol_directions <- list(
  list(s = 1, a = 0,  m = 1),
  list(s = 2, a = 1,  m = c(1, 3)),
  list(s = 3, a = 1,  m = c(1, 3, 1)),
  list(s = 3, a = 2,  m = c(1, 1, 1)),
  list(s = 4, a = 1,  m = c(1, 1, 3, 3)),
  list(s = 4, a = 4,  m = c(1, 3, 5, 13)),
  list(s = 5, a = 2,  m = c(1, 1, 5, 5, 17)),
  list(s = 5, a = 4,  m = c(1, 1, 5, 5, 5)),
  list(s = 5, a = 7,  m = c(1, 1, 7, 11, 19)),
  list(s = 5, a = 11, m = c(1, 1, 5, 1, 1)),
  list(s = 5, a = 13, m = c(1, 1, 1, 3, 11)),
  list(s = 5, a = 14, m = c(1, 3, 5, 5, 31)),
  list(s = 6, a = 1,  m = c(1, 3, 3, 9, 7, 49)),
  list(s = 6, a = 13, m = c(1, 1, 1, 15, 21, 21)),
  list(s = 6, a = 16, m = c(1, 3, 1, 13, 27, 49)),
  list(s = 6, a = 19, m = c(1, 1, 1, 15, 7, 5)),
  list(s = 6, a = 22, m = c(1, 3, 1, 15, 13, 25)),
  list(s = 6, a = 25, m = c(1, 1, 5, 5, 19, 61)),
  list(s = 7, a = 1,  m = c(1, 3, 7, 11, 23, 15, 103))
)

sobol_max_dimensions <- length(sobol_directions) + 1

# ---- The plan ----------------------------------------------------------------

# The plan of the draws of `n_units` units (in the order of their sorted ids)
# and `n_random` random coefficients. `draws` is a count of draws per unit, a
# draws x n_random matrix of standard normal draws shared by all units, or an
# n_units x draws x n_random array of each unit's draws; `draw_type` names
# how a count of draws is made. A list with the type ("given" for draws the
# user gave), `n_draws`, `n_random`, `n_units` and what the type needs.
mixed_draws_plan <- function(draws, draw_type = mixed_draw_types, n_units, n_random) {
  check_count(n_units, "n_units", min = 1)
  check_count(n_random, "n_random", min = 1)
  plan <- list(n_units = n_units, n_random = n_random)
  if (length(dim(draws)) == 3) {
    return(c(plan, given_draws_array(draws, n_units, n_random)))
  }
  if (is.matrix(draws) || is.data.frame(draws) || length(draws) > 1) {
    draws <- given_draws_matrix(draws, n_random)
    check_draw_memory(nrow(draws), n_units, n_random)
    return(c(plan, list(type = "given", n_draws = nrow(draws), shared = draws)))
  }
  check_count(draws, "draws", min = 1)
  draw_type <- match_draw_type(draw_type)
  check_draw_memory(draws, n_units, n_random)
  plan$type <- draw_type
  plan$n_draws <- as.integer(draws)
  switch(draw_type,
    halton = c(plan, halton_scrambling(n_random, halton_burn_in + as.double(n_units) * draws)),
    sobol = c(plan, sobol_shifts(n_random, as.double(n_units) * draws)),
    c(plan, list(seed = sample.int(.Machine$integer.max, 1)))
  )
}

match_draw_type <- function(draw_type) {
  if (identical(draw_type, mixed_draw_types)) return(draw_type[1])
  if (!is.character(draw_type) || length(draw_type) != 1 || !draw_type %in% mixed_draw_types) {
    argument_error("draw_type", "must be one of %s, not %s",
                   paste0("\"", mixed_draw_types, "\"", collapse = ", "), describe_value(draw_type))
  }
  draw_type
}

# The draws of all units together must fit in the memory of the machine
# (option "Quillfern.draw_bytes" sets another bound). Counts are multiplied
# as doubles, so that no product of counts overflows.
check_draw_memory <- function(n_draws, n_units, n_random) {
  bytes <- as.double(n_units) * as.double(n_draws) * as.double(n_random) * 8
  check_memory(bytes, "draws",
               sprintf("%s draws per unit for %s units and %d random coefficients",
                       format(n_draws, big.mark = ",", scientific = FALSE),
                       format(n_units, big.mark = ",", scientific = FALSE), as.integer(n_random)),
               getOption("Quillfern.draw_bytes", machine_memory()))
}

given_draws_matrix <- function(draws, n_random) {
  draws <- as_numeric_matrix(draws, "draws")
  if (ncol(draws) != n_random || nrow(draws) == 0) {
    argument_error("draws", "given as a matrix must have one column per random coefficient (%d) and a row per draw, not %d x %d",
                   as.integer(n_random), nrow(draws), ncol(draws))
  }
  check_finite_draws(draws)
  storage.mode(draws) <- "double"
  dimnames(draws) <- NULL
  draws
}

given_draws_array <- function(draws, n_units, n_random) {
  check_numeric(draws, "draws", "a numeric array")
  shape <- dim(draws)
  if (shape[1] != n_units || shape[2] == 0 || shape[3] != n_random) {
    argument_error("draws", "given as an array must be units (%s) x draws x random coefficients (%d), not %s",
                   format(n_units, scientific = FALSE), as.integer(n_random),
                   paste(shape, collapse = " x "))
  }
  check_finite_draws(draws)
  storage.mode(draws) <- "double"
  dimnames(draws) <- NULL
  list(type = "given", n_draws = shape[2], per_unit = draws)
}

check_finite_draws <- function(draws) {
  bad <- which(!is.finite(draws))
  if (length(bad) > 0) {
    argument_error("draws", "must be finite standard normal draws, but %s of them %s (the first at position %s)",
                   format(length(bad), big.mark = ","),
                   if (length(bad) == 1) "is not" else "are not",
                   paste(arrayInd(bad[1], dim(draws)), collapse = ", "))
  }
}

# Random digit permutations of the Halton points: per dimension k (base the
# k-th prime), one permutation of 0..b-1 per digit position, as a matrix of
# b rows (digit + 1) by digit positions. `last_index` is the largest point
# index any unit uses; its digit count fixes how many digits are computed for
# every point (so a point's value does not depend on the others computed with
# it), and the digits beyond it, always zero, add a constant.
halton_scrambling <- function(n_random, last_index) {
  bases <- first_primes(n_random)
  permutations <- lapply(bases, function(b) {
    positions <- max(halton_digits(b), index_digits(last_index, b))
    vapply(seq_len(positions), function(j) sample.int(b) - 1, numeric(b))
  })
  list(bases = bases, permutations = permutations,
       index_digits = vapply(bases, function(b) index_digits(last_index, b), 1))
}

# The number of digits of `n` in base `b`.
index_digits <- function(n, b) {
  digits <- 1
  while (b^digits <= n) digits <- digits + 1
  digits
}

first_primes <- function(n) {
  primes <- integer(0)
  candidate <- 2L
  while (length(primes) < n) {
    if (all(candidate %% primes[primes * primes <= candidate] != 0)) primes <- c(primes, candidate)
    candidate <- candidate + 1L
  }
  primes
}

# A random digital shift of each dimension's Sobol points (an integer of
# `sobol_bits` bits XOR-ed into every point).
sobol_shifts <- function(n_random, n_points) {
  if (n_random > sobol_max_dimensions) {
    argument_error("draw_type", "\"sobol\" supports up to %d random coefficients, not %d; use \"halton\"",
                   sobol_max_dimensions, as.integer(n_random))
  }
  if (n_points > 2^sobol_bits) {
    argument_error("draws", "of type \"sobol\" are limited to %s points in all (units x draws), not %s; use \"halton\"",
                   format(2^sobol_bits, big.mark = ","), format(n_points, big.mark = ",", scientific = FALSE))
  }
  list(shifts = as.integer(floor(stats::runif(n_random) * 2^sobol_bits)))
}

# ---- Draws of units ------------------------------------------------------------

# The standard normal draws of `units` (indices into the sorted units): an
# array length(units) x n_draws x n_random.
mixed_draws <- function(plan, units) {
  if (!is.numeric(units) || anyNA(units) || any(units < 1 | units > plan$n_units | units != trunc(units))) {
    stop("unit indices must be whole numbers from 1 to ", plan$n_units, call. = FALSE)
  }
  n <- length(units)
  R <- plan$n_draws
  K <- plan$n_random
  if (plan$type == "given") {
    if (!is.null(plan$shared)) {
      return(array(rep(plan$shared, each = n), dim = c(n, R, K)))
    }
    return(plan$per_unit[units, , , drop = FALSE])
  }
  # Point indices of the units' draws, unit-major: units vary fastest within
  # each draw, as in the array returned.
  point <- rep((units - 1) * as.double(R), times = R) + rep(seq_len(R), each = n)
  uniforms <- switch(plan$type,
    halton = vapply(seq_len(K), function(k) scrambled_halton(point + halton_burn_in, plan, k), point),
    sobol = vapply(seq_len(K), function(k) shifted_sobol(point - 1, plan$shifts[k], k), point),
    return(seeded_unit_draws(plan, units))
  )
  array(stats::qnorm(uniforms), dim = c(n, R, K))
}

# Scrambled radical inverses of the point indices `index` in dimension k.
scrambled_halton <- function(index, plan, k) {
  b <- plan$bases[k]
  # Integer division is several times quicker, where the indices allow it.
  if (max(index) <= .Machine$integer.max) {
    index <- as.integer(index)
    b <- as.integer(b)
  }
  permutation <- plan$permutations[[k]]
  digits <- plan$index_digits[k]
  value <- numeric(length(index))
  for (j in seq_len(digits)) {
    digit <- index %% b
    value <- value + permutation[digit + 1, j] * b^-j
    index <- index %/% b
  }
  # The digits beyond the index's are zero: their permuted values add a
  # constant, and half of the last digit's cell keeps the point inside (0, 1).
  positions <- ncol(permutation)
  if (positions > digits) {
    beyond <- (digits + 1):positions
    value <- value + sum(permutation[1, beyond] * b^-beyond)
  }
  value + 0.5 * b^-positions
}

# Sobol points of indices `index` (from 0) in dimension k, XOR-ed with
# `shift`, as numbers in (0, 1).
shifted_sobol <- function(index, shift, k) {
  directions <- sobol_direction_numbers(k)
  bits <- rep(shift, length(index))
  for (j in seq_len(sobol_bits)) {
    if (all(index == 0)) break
    bit <- index %% 2
    bits <- bitwXor(bits, directions[j] * as.integer(bit))
    index <- (index - bit) / 2
  }
  (bits + 0.5) / 2^sobol_bits
}

# The `sobol_bits` direction numbers v_j = m_j 2^(bits - j) of dimension k,
# from the recurrence of its primitive polynomial.
sobol_direction_numbers <- function(k) {
  m <- rep(1, sobol_bits)
  if (k > 1) {
    poly <- sobol_directions[[k - 1]]
    s <- poly$s
    m[seq_len(s)] <- poly$m
    coefficients <- as.integer(intToBits(poly$a))[rev(seq_len(s - 1))]
    for (j in seq(s + 1, length.out = sobol_bits - s)) {
      value <- bitwXor(as.integer(m[j - s] * 2^s), as.integer(m[j - s]))
      for (i in seq_len(s - 1)) {
        if (coefficients[i] == 1) value <- bitwXor(value, as.integer(m[j - i] * 2^i))
      }
      m[j] <- value
    }
  }
  as.integer(m * 2^(sobol_bits - seq_len(sobol_bits)))
}

# Pseudo-random or MLHS draws, each unit's from its own seed.
seeded_unit_draws <- function(plan, units) {
  n <- length(units)
  R <- plan$n_draws
  K <- plan$n_random
  out <- array(0, dim = c(n, R, K))
  with_preserved_rng({
    for (i in seq_len(n)) {
      seed <- (plan$seed + units[i] - 1) %% .Machine$integer.max
      set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
      out[i, , ] <- if (plan$type == "pseudo") {
        stats::rnorm(R * K)
      } else {
        vapply(seq_len(K), function(k) stats::qnorm((sample.int(R) - 1 + stats::runif(1)) / R),
               numeric(R))
      }
    }
  })
  out
}

# Evaluates `expr` and restores the random number generator's kinds and state
# (or its absence) afterwards.
with_preserved_rng <- function(expr) {
  kinds <- RNGkind()
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_seed) seed <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (had_seed) {
    # The state holds the kinds too.
    assign(".Random.seed", seed, envir = globalenv())
  } else {
    suppressWarnings(RNGkind(kinds[1], kinds[2], kinds[3]))
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
  })
  expr
}

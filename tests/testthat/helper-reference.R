# Reference sums shared by the tests. R rounds every operation on its own and
# never fuses a multiply and an add, so these are exact oracles.

# Bit-for-bit equality: unlike identical()'s default, -0 differs from +0.
expect_bits <- function(actual, expected) {
  expect_true(identical(actual, expected, num.eq = FALSE))
}

# The sum of x (or of the products x * y) as the kernels take it: two running
# sums over the odd and the even positions, the last value of an odd count
# going to the first; first plus second.
two_lane_sum <- function(x, y = NULL) {
  if (!is.null(y)) x <- x * y
  first <- 0
  second <- 0
  n <- length(x)
  i <- 1
  while (i < n) {
    first <- first + x[i]
    second <- second + x[i + 1]
    i <- i + 2
  }
  if (i == n) first <- first + x[i]
  first + second
}

# The rows of panel g under the panel bounds `bounds`.
panel_rows <- function(bounds, g) seq_len(bounds[g + 1] - bounds[g]) + bounds[g]

# The numbers of group_weighted_design(), without the names the wrapper adds.
design_sums <- function(...) unname(group_weighted_design(...))

# The registered routine `name` as a function, for tests of a kernel's own
# checks that the wrappers would catch earlier.
kernel_call <- function(name) {
  routine <- entry(name)
  function(...) .Call(routine, ...)
}

# Central finite-difference derivative of `f` (scalar or vector valued) at
# theta, one column per parameter, with steps relative to each parameter's size.
finite_difference <- function(f, theta, step = 1e-5) {
  drop(do.call(cbind, lapply(seq_along(theta), function(j) {
    h <- step * max(1, abs(theta[j]))
    up <- down <- theta
    up[j] <- up[j] + h
    down[j] <- down[j] - h
    (f(up) - f(down)) / (2 * h)
  })))
}

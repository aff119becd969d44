# The fitted distributions of a mixed logit's random coefficients, in base
# graphics.

#' Plot the fitted distributions of a mixed logit
#'
#' Draws, for each random coefficient, the density of its fitted
#' distribution across units, with a rug of the units' conditional means
#' (the means of their coefficients given their outcomes, as
#' `predict(type = "coefficients")` gives them) and a dashed line at the
#' distribution's mean. A censored normal's mass at zero is drawn as a
#' vertical bar whose height is that mass. With correlated coefficients each
#' panel is a margin of the joint distribution.
#'
#' @param x A `"mixed_logit"` fit.
#' @param which The random coefficients to draw, by name; all by default.
#' @param ... Not used.
#' @return `x`, invisibly.
#' @seealso [mixed_logit()]
#' @examples
#' set.seed(1)
#' units <- 200
#' panel <- data.frame(unit = rep(seq_len(units), each = 8), x = rnorm(units * 8))
#' slope <- rep(rnorm(units, 1, 0.8), each = 8)
#' panel$y <- rbinom(nrow(panel), 1, plogis(-0.5 + slope * panel$x))
#' fit <- mixed_logit(y ~ x, panel, id = unit, random = c(x = "normal"), draws = 100,
#'                    trace = FALSE)
#' plot(fit)
#' @export
plot.mixed_logit <- function(x, which = names(x$random), ...) {
  if (!is.character(which) || !length(which) || !all(which %in% names(x$random))) {
    stop(sprintf("\"which\" must name random coefficients of the fit (%s)",
                 paste(names(x$random), collapse = ", ")), call. = FALSE)
  }
  if (length(which) > 1) {
    # Side by side, in rows of up to three.
    old <- graphics::par(mfrow = rev(grDevices::n2mfrow(length(which))))
    on.exit(graphics::par(old))
  }
  theta <- coef(x)
  moments <- mxl_moments(theta, x)
  for (name in which) {
    normal <- mxl_normal_part(theta, x, name)
    curve <- mxl_density(x$random[[name]], normal[["mean"]], normal[["sd"]])
    conditional <- x$conditional[, name]
    limits <- range(curve$x, conditional)
    graphics::plot(curve$x, curve$density, type = "l", xlim = limits,
                   ylim = c(0, max(curve$density, curve$mass)),
                   xlab = name, ylab = "density",
                   main = sprintf("%s (%s)", name, x$random[[name]]))
    if (!is.null(curve$mass)) graphics::segments(0, 0, 0, curve$mass, lwd = 3)
    graphics::abline(v = moments[[paste(name, "mean")]], lty = 2)
    graphics::rug(conditional)
  }
  invisible(x)
}

# The density of a random coefficient with normal part of mean m and sd s
# on a grid covering its distribution; a censored normal also gives its mass
# at zero.
mxl_density <- function(distribution, m, s, points = 401) {
  s <- abs(s)
  switch(distribution,
    normal = {
      grid <- seq(m - 4 * s, m + 4 * s, length.out = points)
      list(x = grid, density = stats::dnorm(grid, m, s))
    },
    lognormal = {
      grid <- seq(0, stats::qlnorm(0.995, m, s), length.out = points)
      list(x = grid, density = stats::dlnorm(grid, m, s))
    },
    triangular = {
      grid <- seq(m - s, m + s, length.out = points)
      list(x = grid, density = pmax(0, 1 - abs(grid - m) / s) / s)
    },
    uniform = {
      grid <- c(m - s, m - s, m + s, m + s)
      list(x = grid, density = c(0, 1, 1, 0) / (2 * s))
    },
    censored = {
      grid <- seq(0, max(m + 4 * s, s), length.out = points)
      list(x = grid, density = stats::dnorm(grid, m, s), mass = stats::pnorm(-m / s))
    })
}

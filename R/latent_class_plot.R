# Plots of latent class fits in base graphics: the class coefficients with
# their confidence intervals, the certainty of the units' classes, and the
# information criteria of a selection by number of classes.

#' Plot a latent class logit fit
#'
#' `which = 1` draws the coefficients of each class with their confidence
#' intervals, the classes side by side for each covariate (a coefficient that
#' all classes share is drawn once, in black); `which = 2` draws a histogram
#' of each unit's largest posterior class probability, the bars split by the
#' unit's most likely class: units near 1 are assigned with little doubt,
#' units near 1 / classes could be in any class. Both panels are drawn side
#' by side by default (the second only with more than one class).
#'
#' @param x A `"latent_class_logit"` fit.
#' @param which The panels to draw: 1, 2 or both.
#' @param type `"observed"` or `"robust"` standard errors for the intervals,
#'   as for [vcov()][latent_class_logit-methods].
#' @param level The confidence level of the intervals.
#' @param ... Not used.
#' @return `x`, invisibly.
#' @seealso [latent_class_logit()]; [latent_class_selection] for the plot
#'   of information criteria by number of classes.
#' @examples
#' set.seed(1)
#' units <- 300
#' panel <- data.frame(unit = rep(seq_len(units), each = 6), x = rnorm(units * 6))
#' class <- rep(sample(1:2, units, replace = TRUE, prob = c(0.6, 0.4)), each = 6)
#' panel$y <- rbinom(nrow(panel), 1, plogis(c(-1, 1)[class] + c(1, -1)[class] * panel$x))
#' fit <- latent_class_logit(y ~ x, panel, id = unit, starts = 3, trace = FALSE)
#' plot(fit)
#' @export
plot.latent_class_logit <- function(x, which = if (x$classes > 1) 1:2 else 1,
                                    type = c("observed", "robust"), level = 0.95, ...) {
  type <- match.arg(type)
  check_level(level)
  if (!is.numeric(which) || length(which) == 0 || !all(which %in% 1:2)) {
    stop("\"which\" must be 1, 2 or both", call. = FALSE)
  }
  if (2 %in% which && x$classes == 1) {
    stop("\"which\": panel 2 needs a fit with more than one class", call. = FALSE)
  }
  if (length(which) > 1) {
    old <- graphics::par(mfrow = c(1, length(which)))
    on.exit(graphics::par(old))
  }
  for (panel in which) {
    if (panel == 1) lcl_plot_coefficients(x, type, level) else
      lcl_plot_certainty(x, legend = !1 %in% which)
  }
  invisible(x)
}

# Class colours that stay apart for readers with colour vision deficiency
# (Okabe-Ito without its black, which marks shared coefficients).
lcl_class_colours <- function(classes) {
  if (classes <= 8) grDevices::palette.colors(classes + 1, "Okabe-Ito")[-1] else
    grDevices::hcl.colors(classes, "Dark 3")
}

# Dots and interval bars, a band per covariate (the first on top) with the
# classes in order from the top of the band.
lcl_plot_coefficients <- function(x, type, level) {
  index <- lcl_coefficient_index(x)
  classes <- nrow(index)
  shared <- apply(index, 2, function(column) all(column == column[1])) & classes > 1
  estimate <- coef(x)[index]
  interval <- confint(x, as.vector(index), level = level, type = type)
  drawn_shared <- rep(shared, each = classes)
  band <- rep(rev(seq_len(ncol(index))), each = classes)
  offset <- if (classes > 1) rep(seq(0.25, -0.25, length.out = classes), ncol(index)) else 0
  keep <- !drawn_shared | row(index) == 1
  y <- band + ifelse(drawn_shared, 0, offset)
  colours <- lcl_class_colours(classes)
  colour <- ifelse(drawn_shared, "black", colours[row(index)])
  limits <- c(interval, 0)

  labels <- sprintf("class %d (%s%%)", seq_len(classes), format(round(100 * x$shares)))
  if (any(shared)) {
    labels <- c(labels, "common")
    colours <- c(colours, "black")
  }
  # The legend above the panel, in rows of at most three classes.
  legend_columns <- min(length(labels), 3)
  legend_rows <- if (classes > 1) ceiling(length(labels) / legend_columns) else 0
  margins <- graphics::par("mar")
  label_lines <- max(graphics::strwidth(colnames(index), "inches")) /
    graphics::par("csi") + 1.5
  old <- graphics::par(mar = c(margins[1], max(margins[2], label_lines),
                               margins[3] + 0.8 * legend_rows, margins[4]))
  on.exit(graphics::par(old))
  graphics::plot.new()
  graphics::plot.window(xlim = range(limits, finite = TRUE),
                        ylim = c(0.5, ncol(index) + 0.5), yaxs = "i")
  graphics::abline(h = seq_len(ncol(index) - 1) + 0.5, col = "grey90")
  graphics::abline(v = 0, lty = 2, col = "grey60")
  graphics::segments(interval[keep, 1], y[keep], interval[keep, 2], y[keep], col = colour[keep],
                     lwd = 2)
  graphics::points(estimate[keep], y[keep], pch = 19, col = colour[keep])
  graphics::axis(1)
  graphics::axis(2, at = rev(seq_len(ncol(index))), labels = colnames(index), las = 1,
                 tick = FALSE)
  graphics::box()
  graphics::title(xlab = sprintf("estimate with %s%% confidence interval", format(100 * level)))
  graphics::title(main = if (classes > 1) "Coefficients by class" else "Coefficients",
                  line = 1.5 + 0.8 * legend_rows)
  if (classes > 1) {
    graphics::legend("bottom", legend = labels, col = colours, pch = 19, lwd = 2,
                     ncol = legend_columns, bty = "n", xpd = NA, inset = c(0, 1),
                     cex = 0.85, seg.len = 1.5, x.intersp = 0.6)
  }
}

# Stacked histogram of the units' largest posterior probabilities, from
# 1 / classes to 1, split by most likely class; the legend of the classes
# when the coefficients are not drawn next to it.
lcl_plot_certainty <- function(x, legend) {
  posterior <- x$posterior
  classes <- ncol(posterior)
  largest <- apply(posterior, 1, max)
  breaks <- seq(1 / classes, 1, length.out = 21)
  counts <- table(factor(max.col(posterior, "first"), levels = seq_len(classes)),
                  cut(largest, breaks, include.lowest = TRUE))
  tops <- apply(counts, 2, cumsum)
  graphics::plot.new()
  graphics::plot.window(xlim = range(breaks), ylim = c(0, max(tops) * 1.04), yaxs = "i")
  colours <- lcl_class_colours(classes)
  for (c in seq_len(classes)) {
    bottom <- if (c == 1) 0 else tops[c - 1, ]
    graphics::rect(breaks[-21], bottom, breaks[-1], tops[c, ], col = colours[c],
                   border = "white")
  }
  graphics::axis(1)
  graphics::axis(2, las = 1)
  graphics::box()
  if (legend) {
    graphics::legend("topleft", legend = sprintf("class %d", seq_len(classes)), fill = colours,
                     border = "white", bty = "n", cex = 0.85)
  }
  graphics::title(main = "Certainty of the classes",
                  xlab = "largest posterior class probability", ylab = "units")
  graphics::mtext(sprintf("entropy %s; %d of %d units above 0.9",
                          format(lcl_entropy(x), digits = 3), sum(largest > 0.9),
                          length(largest)), side = 3, line = 0.3, cex = 0.85)
}

#' @rdname latent_class_selection
#' @export
plot.latent_class_selection <- function(x, ...) {
  table <- as.data.frame(x)
  criteria <- table[c("AIC", "BIC")]
  colours <- c("#0072B2", "#D55E00")
  margins <- graphics::par("mar")
  old <- graphics::par(mar = margins + c(0, 0, 0.8, 0))
  on.exit(graphics::par(old))
  graphics::matplot(table$classes, criteria, type = "b", lty = 1, lwd = 2, pch = 1,
                    col = colours, xaxt = "n", las = 1, xlab = "number of classes",
                    ylab = "criterion (lower is better)")
  graphics::title(main = "Information criteria by number of classes", line = 2.3)
  graphics::axis(1, at = table$classes)
  lowest <- vapply(criteria, which.min, 0L)
  graphics::points(table$classes[lowest], c(criteria$AIC[lowest[1]], criteria$BIC[lowest[2]]),
                   pch = 19, col = colours, cex = 1.4)
  graphics::legend("bottom", legend = c("AIC", "BIC", "lowest"), col = c(colours, "grey30"),
                   lty = c(1, 1, NA), lwd = 2, pch = c(1, 1, 19), horiz = TRUE, bty = "n",
                   xpd = NA, inset = c(0, 1), cex = 0.85)
  invisible(x)
}

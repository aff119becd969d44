# Quillfern demo: two models estimated by maximum likelihood with the kernels.
#
#   1. A latent class panel logit on simulated panels: group_sum,
#      logsum_weights, group_weighted_design and logsum_score give the
#      log-likelihood and its analytic gradient for optim's BFGS, and
#      mixture_moments the Hessian behind the standard errors.
#   2. A polychoric-type correlation of two ordinal variables: bilinear_cells
#      gives the cell probabilities of a bivariate normal on a quadrature
#      grid, bilinear_reduce the normalising mass and the margins.
#
# Run with `make demo`, `Rscript demo/quillfern.R` or demo("quillfern",
# package = "Quillfern"). Options, as arguments (--units=5000) or
# environment variables (QUILLFERN_DEMO_UNITS=5000): units, periods and
# seed for the panel model; obs and rho for the correlation.
library(Quillfern)

option <- function(name, default) {
  flag <- paste0("--", name, "=")
  given <- grep(flag, commandArgs(trailingOnly = TRUE), fixed = TRUE, value = TRUE)
  text <- if (length(given)) sub(flag, "", given[length(given)], fixed = TRUE)
          else Sys.getenv(paste0("QUILLFERN_DEMO_", toupper(name)))
  if (!nzchar(text)) return(default)
  value <- suppressWarnings(as.numeric(text))
  if (is.na(value)) stop(sprintf("Option %s must be a number, not '%s'", name, text))
  value
}
n_units <- option("units", 20000)
n_periods <- option("periods", 10)
seed <- option("seed", 1)
n_obs <- option("obs", 20000)
rho_true <- option("rho", 0.5)

for (model in c("latent_class.R", "polychoric.R")) {
  source(system.file("models", model, package = "Quillfern", mustWork = TRUE))
}
say <- function(...) cat(sprintf(...), "\n", sep = "")
elapsed <- function(expr) {
  start <- proc.time()[["elapsed"]]
  value <- expr
  list(value = value, seconds = proc.time()[["elapsed"]] - start)
}

say("Quillfern %s demo", format(packageVersion("Quillfern")))
say("")

## 1. Latent class panel logit -----------------------------------------------

set.seed(seed)
beta_true <- cbind(c(-1.0, 1.0, -0.5, 0.5, 0.0),
                   c(0.0, -0.5, 1.0, 0.0, 0.8),
                   c(1.0, 0.5, 0.5, -1.0, -0.5))
rownames(beta_true) <- c("(Intercept)", paste0("x", 1:4))
shares_true <- c(0.5, 0.3, 0.2)
n_classes <- ncol(beta_true)

say("1. Latent class panel logit")
say("   %d units x %d periods, %d classes, 4 covariates + intercept, seed %d",
    n_units, n_periods, n_classes, seed)
data <- latent_class_simulate(n_units, n_periods, beta_true, shares_true)
model <- latent_class_model(data$y, data$x, data$bounds, n_classes)
theta_true <- c(as.vector(beta_true), log(shares_true[-1] / shares_true[1]))

# Start from the pooled logit, the classes told apart by their intercepts.
pooled <- glm.fit(data$x, data$y, family = binomial())$coefficients
start <- c(as.vector(pooled + outer(c(1, rep(0, 4)), seq_len(n_classes) - (n_classes + 1) / 2)),
           rep(0, n_classes - 1))

check <- abs(model$gradient(start) - finite_difference(model$loglik, start))
say("   gradient at the start: max |analytic - finite difference| = %.2e (max |gradient| %.2e)",
    max(check), max(abs(model$gradient(start))))

timing <- elapsed(for (k in 1:5) {
  theta <- start + k * 1e-3
  model$loglik(theta)
  model$gradient(theta)
})
say("   time per log-likelihood + gradient evaluation: %.0f ms", 1000 * timing$seconds / 5)

# fnscale puts the objective on a per-unit scale, so BFGS's first steps,
# taken before it has learnt any curvature, are of a sensible size.
fit <- elapsed(optim(start, function(theta) -model$loglik(theta),
                     function(theta) -model$gradient(theta), method = "BFGS",
                     control = list(maxit = 1000, reltol = 1e-15, fnscale = n_units)))
opt <- fit$value
say("   BFGS: %s in %d iterations (gradient evaluations) and %d log-likelihood evaluations, %.1f s",
    if (opt$convergence == 0) "converged" else sprintf("stopped with code %d", opt$convergence),
    opt$counts[["gradient"]], opt$counts[["function"]], fit$seconds)

# The classes come out in any order; number them by increasing intercept,
# as the true classes are numbered.
theta_hat <- model$relabel(opt$par, order(opt$par[(seq_len(n_classes) - 1) * nrow(beta_true) + 1]))
say("   maximised log-likelihood: %.3f (at the truth: %.3f)",
    model$loglik(theta_hat), model$loglik(theta_true))
say("   max |gradient| at the optimum: %.2e", max(abs(model$gradient(theta_hat))))

hessian <- elapsed(model$hessian(theta_hat))
H <- hessian$value
fd_hessian <- finite_difference(model$gradient, theta_hat)
say("   Hessian from mixture_moments in %.1f s; max |assembled - finite difference| = %.2e (max |H| %.2e)",
    hessian$seconds, max(abs(H - fd_hessian)), max(abs(H)))
covariance <- solve(-H)
se <- sqrt(diag(covariance))

z <- (theta_hat - theta_true) / se
table <- data.frame(truth = sprintf("%.3f", theta_true), estimate = sprintf("%.4f", theta_hat),
                    s.e. = sprintf("%.4f", se), "(est - truth)/s.e." = sprintf("%.2f", z),
                    row.names = model$par_names, check.names = FALSE)
say("")
print(table, right = TRUE)
say("")
say("   class shares: truth %s; estimate %s", paste(format(shares_true, nsmall = 3), collapse = " "),
    paste(sprintf("%.3f", model$shares(theta_hat)), collapse = " "))
posterior <- model$posterior(theta_hat)
say("   posterior class weights: mean largest weight %.3f; units whose most likely class is their own: %.1f%%",
    mean(apply(posterior, 1, max)), 100 * mean(max.col(posterior, "first") == data$class))
say("   largest |estimate - truth| / s.e.: %.2f over %d parameters", max(abs(z)), length(z))
say("")

## 2. Polychoric correlation ---------------------------------------------------

cuts_x <- c(-1.0, 0.0, 0.8)
cuts_y <- c(-0.5, 0.4, 1.0, 1.6)
say("2. Polychoric correlation of two ordinal variables")
say("   %d observations from a bivariate normal with rho = %.2f, cut into %d and %d categories",
    n_obs, rho_true, length(cuts_x) + 1, length(cuts_y) + 1)
latent_x <- rnorm(n_obs)
latent_y <- rho_true * latent_x + sqrt(1 - rho_true^2) * rnorm(n_obs)
ordinal_x <- findInterval(latent_x, cuts_x) + 1
ordinal_y <- findInterval(latent_y, cuts_y) + 1

poly <- elapsed(polychoric_fit(ordinal_x, ordinal_y))
pc <- poly$value
say("   thresholds x: truth %s; from the margin %s", paste(format(cuts_x, nsmall = 2), collapse = " "),
    paste(sprintf("%.3f", ordinal_thresholds(ordinal_x)), collapse = " "))
say("   thresholds y: truth %s; from the margin %s", paste(format(cuts_y, nsmall = 2), collapse = " "),
    paste(sprintf("%.3f", ordinal_thresholds(ordinal_y)), collapse = " "))
say("   quadrature grid: %d x %d points, %d cells", length(pc$grid_x$points),
    length(pc$grid_y$points), pc$grid_x$n_cells * pc$grid_y$n_cells)
say("   rho: truth %.4f, estimate %.4f, s.e. %.4f (thresholds held fixed), (estimate - truth) / s.e. = %.2f",
    rho_true, pc$rho, pc$se, (pc$rho - rho_true) / pc$se)
say("   Pearson correlation of the category codes, for contrast: %.4f", cor(ordinal_x, ordinal_y))
say("   BFGS: %d log-likelihood evaluations, %.2f s in all; log-likelihood %.3f",
    pc$iterations[["function"]], poly$seconds, pc$loglik)

margins <- pc$model$margins(pc$rho)
lse <- function(a) max(a) + log(sum(exp(a - max(a))))
say("   check: log mass from bilinear_reduce %.12f, log-sum of the cells %.12f",
    margins$value, lse(margins$cell_value))
say("   check: max |margin - standard normal weights|: x %.1e, y %.1e",
    max(abs(margins$mu - margins$normal_x)), max(abs(margins$mv - margins$normal_y)))
fitted <- pc$model$evaluate(pc$rho)$prob
observed <- pc$counts / n_obs
say("   check: max |fitted - observed margin proportion|: x %.1e, y %.1e",
    max(abs(rowSums(fitted) - rowSums(observed))), max(abs(colSums(fitted) - colSums(observed))))
say("")
say("Done.")

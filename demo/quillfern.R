# A short tour of the kernels.
library(Quillfern)

id <- rep(1:4, times = c(3, 2, 4, 1))
bounds <- panel_bounds_from_id(id)
x <- cbind(intercept = 1, x = seq_along(id))
cat("Panel bounds:", bounds, "\n")
cat("Per-panel sums:\n")
print(group_sum(x, bounds))
cat("Per-panel weighted design sums (two components):\n")
print(group_weighted_design(x, cbind(0.25, rep(c(1, 2), 5)), bounds))

# Benchmark of polychoric() against the established CRAN routines, run so
# that they compute the same estimates. Writes bench/polychoric.md.
#
#   make bench-polychoric            (or Rscript bench/polychoric.R with
#                                     the package installed)
#
# Times are medians of process CPU time over repeated runs (elapsed time
# for the cluster rows, whose work happens in other processes).
library(Quillfern)
for (p in c("polycor", "psych")) {
  if (!requireNamespace(p, quietly = TRUE)) stop("bench/polychoric.R needs ", p)
}

# Median seconds per call over `repeats` batches; each batch repeats the
# call until it lasts at least 0.05 s, since the clock ticks in
# milliseconds. CPU time includes child processes (psych forks workers).
cpu_seconds <- function(expr_fun, repeats, clock = c("cpu", "elapsed")) {
  clock <- match.arg(clock)
  measure <- function(calls) {
    gc(FALSE)
    start <- proc.time()
    for (i in seq_len(calls)) expr_fun()
    used <- proc.time() - start
    if (clock == "cpu") sum(used[c("user.self", "sys.self", "user.child", "sys.child")], na.rm = TRUE)
    else used[["elapsed"]]
  }
  calls <- 1
  while ((first <- measure(calls)) < 0.05) calls <- calls * 4
  median(c(first, vapply(seq_len(repeats - 1), function(i) measure(calls), 0))) / calls
}

simulate_pair <- function(n, rho, seed) {
  set.seed(seed)
  latent_x <- rnorm(n)
  latent_y <- rho * latent_x + sqrt(1 - rho^2) * rnorm(n)
  data.frame(x = findInterval(latent_x, c(-1, 0, 0.8)) + 1,
             y = findInterval(latent_y, c(-1.2, -0.3, 0.4, 1.1)) + 1)
}

simulate_items <- function(n, items, seed) {
  set.seed(seed)
  loadings <- seq(0.4, 0.8, length.out = items)
  factor_score <- rnorm(n)
  latent <- outer(factor_score, loadings) +
    matrix(rnorm(n * items), n) %*% diag(sqrt(1 - loadings^2))
  cuts <- c(-1.3, -0.4, 0.4, 1.3)
  data <- as.data.frame(apply(latent, 2, function(v) findInterval(v, cuts) + 1))
  names(data) <- sprintf("item%02d", seq_len(items))
  data
}

rows <- list()
add_row <- function(case, contender, seconds, difference, note = "") {
  rows[[length(rows) + 1]] <<- data.frame(case = case, contender = contender, seconds = seconds,
                                          max_difference = difference, note = note)
}

# ---- A single pair ----
for (n in c(2000, 20000)) {
  d <- simulate_pair(n, 0.5, n)
  case <- sprintf("pair, 4 x 5 categories, n = %d", n)
  repeats <- if (n > 5000) 21 else 41
  ours <- polychoric(d$x, d$y)
  add_row(case, "Quillfern::polychoric (two-step, with SE)",
          cpu_seconds(function() polychoric(d$x, d$y), repeats), 0)
  add_row(case, "Quillfern::polychoric (two-step, no SE)",
          cpu_seconds(function() polychoric(d$x, d$y, std_err = FALSE), repeats), 0)
  # polycor's BFGS with a tight tolerance reaches the same estimate.
  control <- list(reltol = 1e-12)
  polycor_fit <- polycor::polychor(d$x, d$y, std.err = TRUE, control = control)
  add_row(case, "polycor::polychor (two-step, BFGS, with SE)",
          cpu_seconds(function() polycor::polychor(d$x, d$y, std.err = TRUE, control = control), 5),
          abs(polycor_fit$rho - ours$rho))
  # psych without its continuity correction of empty cells.
  psych_run <- function() psych::polychoric(d, correct = 0, progress = FALSE)
  psych_fit <- suppressWarnings(psych_run())
  add_row(case, "psych::polychoric (correct = 0, no SE)",
          cpu_seconds(function() suppressWarnings(psych_run()), repeats),
          abs(psych_fit$rho[1, 2] - ours$rho), "optimize() with its default tolerance")
}

# ---- A 20-item matrix ----
items <- simulate_items(2000, 20, 20)
case <- "matrix, 20 items x 5 categories, n = 2000"
ours <- polychoric(items, progress = FALSE)
add_row(case, "Quillfern::polychoric (two-step, with SE)",
        cpu_seconds(function() polychoric(items, progress = FALSE), 5), 0)
add_row(case, "Quillfern::polychoric (two-step, no SE)",
        cpu_seconds(function() polychoric(items, std_err = FALSE, progress = FALSE), 5), 0)
psych_fit <- psych::polychoric(items, correct = 0, progress = FALSE)
add_row(case, "psych::polychoric (correct = 0, no SE)",
        cpu_seconds(function() psych::polychoric(items, correct = 0, progress = FALSE), 3),
        max(abs(psych_fit$rho - ours$rho)), "optimize() with its default tolerance")
ordered_items <- as.data.frame(lapply(items, ordered))
hetcor_run <- function() polycor::hetcor(ordered_items, std.err = FALSE, use = "pairwise.complete.obs")
hetcor_fit <- hetcor_run()
add_row(case, "polycor::hetcor (two-step, no SE)", cpu_seconds(hetcor_run, 1),
        max(abs(hetcor_fit$correlations - ours$rho)), "optimise() with its default tolerance; one run")

# ---- The same matrix on a two-worker cluster ----
cluster <- parallel::makePSOCKcluster(2)
polychoric(items, cluster = cluster, progress = FALSE)  # workers load the package
clustered <- polychoric(items, cluster = cluster, progress = FALSE)
serial_elapsed <- cpu_seconds(function() polychoric(items, progress = FALSE), 7, "elapsed")
worker_cpu <- function() {
  vapply(parallel::clusterCall(cluster, function() {
    t <- proc.time()
    t[["user.self"]] + t[["sys.self"]]
  }), identity, 0)
}
cluster_elapsed <- cpu_seconds(function() polychoric(items, cluster = cluster, progress = FALSE), 7,
                               "elapsed")
before <- worker_cpu()
for (i in 1:5) polychoric(items, cluster = cluster, progress = FALSE)
busiest_worker <- max(worker_cpu() - before) / 5
parallel::stopCluster(cluster)
add_row(case, "Quillfern::polychoric, one process (elapsed)", serial_elapsed, 0)
add_row(case, "Quillfern::polychoric, two-worker cluster (elapsed)", cluster_elapsed,
        max(abs(clustered$rho - ours$rho), na.rm = TRUE))

load <- utils::head(readLines("/proc/loadavg", warn = FALSE), 1)
table <- do.call(rbind, rows)
table$ratio <- ave(table$seconds, table$case, FUN = function(s) s / s[1])
table$ratio[grepl("elapsed", table$contender)] <- serial_elapsed / table$seconds[grepl("elapsed", table$contender)]

# The targets: each case at least 5 times faster than the fastest established
# routine, the cluster at least 1.6 times faster than one process.
established <- !grepl("^Quillfern", table$contender)
target_lines <- c(vapply(unique(table$case[established]), function(this_case) {
  ratio <- min(table$ratio[established & table$case == this_case])
  sprintf("- %s: %.1f times faster than the fastest established routine (target 5): %s.",
          this_case, ratio, if (ratio >= 5) "met" else "missed")
}, ""), sprintf("- two-worker cluster: %.2f times faster than one process (target 1.6): %s.",
                serial_elapsed / cluster_elapsed,
                if (serial_elapsed / cluster_elapsed >= 1.6) "met" else "missed"))

format_row <- function(r) {
  sprintf("| %s | %s | %.4f | %.2f | %.1e | %s |", r$case, r$contender, r$seconds, r$ratio,
          r$max_difference, r$note)
}
lines <- c("# polychoric() benchmark", "",
           sprintf("One run of `make bench-polychoric` on %s, R %s, %s.", format(Sys.Date()),
                   getRversion(), paste(parallel::detectCores(), "cores")), "",
           "Seconds: median process CPU time (elapsed for the cluster rows). Ratio: time over",
           "Quillfern's with standard errors (cluster rows: one process over the cluster).",
           "Max difference: largest absolute difference of the correlations from Quillfern's.",
           sprintf("Load average during the run (other users share the machine): %s.", load),
           sprintf("Busiest worker's CPU time per cluster call: %.4f s.",
                   busiest_worker), "",
           "| case | contender | seconds | ratio | max difference | note |",
           "|---|---|---|---|---|---|",
           vapply(split(table, seq_len(nrow(table))), format_row, ""), "",
           "Targets:", "", target_lines)
writeLines(lines, "bench/polychoric.md")
writeLines(lines)

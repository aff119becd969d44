# Benchmark of polychoric() against the established CRAN routines (polycor,
# psych, lavaan), run so that they compute the same estimates, with the
# accuracy of all against exact two-step values. Writes bench/polychoric.md.
#
#   make bench-polychoric            (or Rscript bench/polychoric.R with
#                                     the package installed)
#
# Times are medians of process CPU time over repeated runs (elapsed time
# for the cluster rows, whose work happens in other processes).
library(Quillfern)
for (p in c("polycor", "psych", "lavaan", "mvtnorm")) {
  if (!requireNamespace(p, quietly = TRUE)) stop("bench/polychoric.R needs ", p)
}

# Seconds of `calls` calls of expr_fun after a garbage collection. CPU time
# includes child processes (psych forks workers).
measure <- function(expr_fun, calls = 1, clock = "cpu") {
  gc(FALSE)
  start <- proc.time()
  for (i in seq_len(calls)) expr_fun()
  used <- proc.time() - start
  if (clock == "cpu") sum(used[c("user.self", "sys.self", "user.child", "sys.child")], na.rm = TRUE)
  else used[["elapsed"]]
}

# Median seconds per call over `repeats` batches; each batch repeats the
# call until it lasts at least 0.05 s, since the clock ticks in
# milliseconds.
cpu_seconds <- function(expr_fun, repeats, clock = c("cpu", "elapsed")) {
  clock <- match.arg(clock)
  calls <- 1
  while ((first <- measure(expr_fun, calls, clock)) < 0.05) calls <- calls * 4
  median(c(first, vapply(seq_len(repeats - 1), function(i) measure(expr_fun, calls, clock), 0))) /
    calls
}

simulate_pair <- function(n, rho, seed) {
  set.seed(seed)
  latent_x <- rnorm(n)
  latent_y <- rho * latent_x + sqrt(1 - rho^2) * rnorm(n)
  data.frame(x = findInterval(latent_x, c(-1, 0, 0.8)) + 1,
             y = findInterval(latent_y, c(-1.2, -0.3, 0.4, 1.1)) + 1)
}

source("bench/item_banks.R")

# The exact two-step estimate of a pair with its thresholds fixed at
# `cuts` (a list of two): the root of the score, from rectangle
# probabilities of mvtnorm's TVPACK (absolute error 1e-14) and the
# bivariate normal density at the corners (the derivative of a rectangle
# probability in rho), found by uniroot() to 1e-13.
exact_two_step <- function(x, y, cuts, near) {
  complete <- !is.na(x) & !is.na(y)
  counts <- table(factor(x[complete], seq_len(length(cuts[[1]]) + 1)),
                  factor(y[complete], seq_len(length(cuts[[2]]) + 1)))
  edges <- lapply(cuts, function(cut) c(-Inf, cut, Inf))
  over_cells <- function(corners) {
    r <- nrow(corners)
    k <- ncol(corners)
    corners[-1, -1] - corners[-r, -1] - corners[-1, -k] + corners[-r, -k]
  }
  score <- function(rho) {
    sigma <- matrix(c(1, rho, rho, 1), 2)
    at_corners <- function(f) outer(edges[[1]], edges[[2]], Vectorize(f))
    cdf <- at_corners(function(a, b) {
      if (a == -Inf || b == -Inf) return(0)
      if (a == Inf || b == Inf) return(pnorm(min(a, b)))
      mvtnorm::pmvnorm(upper = c(a, b), corr = sigma,
                       algorithm = mvtnorm::TVPACK(abseps = 1e-14))[1]
    })
    density <- at_corners(function(a, b) {
      if (is.infinite(a) || is.infinite(b)) 0 else mvtnorm::dmvnorm(c(a, b), sigma = sigma)
    })
    observed <- counts > 0
    sum((counts / over_cells(cdf) * over_cells(density))[observed])
  }
  uniroot(score, near + c(-0.01, 0.01), tol = 1e-13)$root
}

# Times our matrix and lavaan's lavCor (missing = "pairwise", the global
# thresholds) in alternation, and checks both on `check` random pairs
# against the exact two-step values.
versus_lavaan <- function(case, items, repeats, check = 8) {
  ours <- polychoric(items, progress = FALSE)
  theirs <- lavaan::lavCor(items, ordered = names(items), missing = "pairwise")
  set.seed(1)
  pairs <- t(replicate(check, sort(sample(ncol(items), 2))))
  exact <- apply(pairs, 1, function(p) {
    exact_two_step(items[[p[1]]], items[[p[2]]], ours$thresholds[p], ours$rho[p[1], p[2]])
  })
  gap <- function(m) max(abs(as.matrix(m)[pairs] - exact))
  times <- replicate(repeats, c(
    measure(function() polychoric(items, progress = FALSE)),
    measure(function() lavaan::lavCor(items, ordered = names(items), missing = "pairwise"))))
  note <- sprintf("%d alternating runs; exact: %d pairs", repeats, check)
  add_row(case, "Quillfern::polychoric (two-step, with SE)", median(times[1, ]), 0,
          sprintf("%s, max error %.1e", note, gap(ours)))
  add_row(case, "lavaan::lavCor (missing = \"pairwise\", no SE)", median(times[2, ]),
          max(abs(as.matrix(ours) - unclass(theirs))), sprintf("max error %.1e", gap(theirs)))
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
lavaan_run <- function() lavaan::lavCor(items, ordered = names(items))
add_row(case, "lavaan::lavCor (no SE)", cpu_seconds(lavaan_run, 3),
        max(abs(unclass(lavaan_run()) - ours$rho)), "")

# ---- Questionnaire and item bank against lavaan ----
versus_lavaan("questionnaire, 25 items x 5 categories, n = 2800, 2% missing",
              simulate_items(2800, 25, 25, missing = 0.02), 9)
versus_lavaan("item bank, 100 items x 5 categories, n = 5000",
              simulate_items(5000, 100, 100), 5)

# ---- Two-worker cluster against one process ----
# Elapsed times; the chunks of pairs and the items' codes travel to the
# workers on every call.
cluster <- parallel::makePSOCKcluster(2)
invisible(polychoric(items, cluster = cluster, progress = FALSE))  # workers load the package
worker_cpu <- function() {
  vapply(parallel::clusterCall(cluster, function() {
    t <- proc.time()
    t[["user.self"]] + t[["sys.self"]]
  }), identity, 0)
}
cluster_rows <- list()
on_cluster <- function(case, data, repeats) {
  serial <- polychoric(data, progress = FALSE)
  clustered <- polychoric(data, cluster = cluster, progress = FALSE)
  serial_elapsed <- cpu_seconds(function() polychoric(data, progress = FALSE), repeats, "elapsed")
  cluster_elapsed <- cpu_seconds(function() polychoric(data, cluster = cluster, progress = FALSE),
                                 repeats, "elapsed")
  before <- worker_cpu()
  for (i in 1:3) polychoric(data, cluster = cluster, progress = FALSE)
  busiest <- max(worker_cpu() - before) / 3
  add_row(case, "Quillfern::polychoric, one process (elapsed)", serial_elapsed, 0)
  add_row(case, "Quillfern::polychoric, two-worker cluster (elapsed)", cluster_elapsed,
          max(abs(as.matrix(clustered) - as.matrix(serial)), na.rm = TRUE),
          sprintf("busiest worker %.3f s of CPU per call", busiest))
  cluster_rows[[length(cluster_rows) + 1]] <<- c(case = case, ratio = serial_elapsed / cluster_elapsed)
}
on_cluster("cluster: matrix, 20 items x 5 categories, n = 2000", items, 7)
on_cluster("cluster: item bank, 100 items x 5 categories, n = 5000",
           simulate_items(5000, 100, 100), 3)
parallel::stopCluster(cluster)

load <- utils::head(readLines("/proc/loadavg", warn = FALSE), 1)
table <- do.call(rbind, rows)
table$ratio <- ave(table$seconds, table$case, FUN = function(s) s / s[1])
elapsed <- grepl("elapsed", table$contender)
table$ratio[elapsed] <- ave(table$seconds[elapsed], table$case[elapsed],
                            FUN = function(s) s[1] / s)

# The targets: each case at least 5 times faster than the fastest established
# routine (lavaan for the questionnaire and the bank), the cluster at least
# 1.7 times faster than one process on the bank (the 20-item matrix, some
# 30 ms of work, is too small to share and is shown for that).
established <- !grepl("^Quillfern", table$contender) & !grepl("^cluster", table$case)
target_lines <- c(vapply(unique(table$case[established]), function(this_case) {
  ratio <- min(table$ratio[established & table$case == this_case])
  sprintf("- %s: %.1f times faster than the fastest established routine (target 5): %s.",
          this_case, ratio, if (ratio >= 5) "met" else "missed")
}, ""), vapply(cluster_rows, function(r) {
  ratio <- as.numeric(r[["ratio"]])
  if (grepl("item bank", r[["case"]])) {
    sprintf("- %s: %.2f times faster than one process (target 1.7): %s.", r[["case"]], ratio,
            if (ratio >= 1.7) "met" else "missed")
  } else sprintf("- %s: %.2f times as fast as one process (no target).", r[["case"]], ratio)
}, ""))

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
           "Errors against exact two-step values: thresholds of each variable from all its",
           "answers, rectangle probabilities of mvtnorm's TVPACK, maximised to 1e-12.",
           sprintf("Load average during the run (other users share the machine): %s.", load),
           "",
           "| case | contender | seconds | ratio | max difference | note |",
           "|---|---|---|---|---|---|",
           vapply(split(table, seq_len(nrow(table))), format_row, ""), "",
           "Targets:", "", target_lines)
writeLines(lines, "bench/polychoric.md")
writeLines(lines)

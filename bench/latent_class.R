# Benchmark of latent_class_logit() (not a test): at each size,
#   1. one log-likelihood + gradient evaluation against a plain base-R /
#      matrixStats implementation of the same function;
#   2. the whole fit with standard errors against flexmix (EM from the true
#      classes with a tight tolerance so that it reaches the same optimum,
#      then refit() for the standard errors);
#   3. fits of one and of ten starts on a two-worker PSOCK cluster against
#      one process, and one evaluation at the largest size;
#   4. with --memory-units=, the peak memory of a one-start fit at those
#      sizes, each in a fresh R process, and the largest panel that fits in
#      24 GiB at that rate.
#
# Run with `make bench-latent-class` (installs the package first) or, with
# the package installed, `Rscript bench/latent_class.R [--units=2000,20000]`.
# Writes bench/latent_class.md (or the file given by --out=). With
# --only=eval it runs the evaluations alone and prints their table.
#
# Times of one process are CPU times of this R process, so that other jobs
# on a shared machine stay out of them; the cluster comparison is in elapsed
# time, as the workers' CPU time is not this process's.
library(Quillfern)
# flexmix's summary of a refit is an S4 method.
suppressPackageStartupMessages(library(flexmix))
ns <- asNamespace("Quillfern")
source("bench/tables.R")

argument <- function(name, default) {
  flag <- paste0("--", name, "=")
  given <- grep(flag, commandArgs(trailingOnly = TRUE), fixed = TRUE, value = TRUE)
  if (length(given)) sub(flag, "", given[length(given)], fixed = TRUE) else default
}
sizes <- as.numeric(strsplit(argument("units", "2000,20000,200000"), ",")[[1]])
# flexmix's EM and refit() grow faster than linearly; it can be left out of
# the largest sizes.
flexmix_sizes <- as.numeric(strsplit(argument("flexmix-units", paste(sizes, collapse = ",")),
                                     ",")[[1]])
out_file <- argument("out", "bench/latent_class.md")
memory_sizes <- as.numeric(strsplit(argument("memory-units", ""), ",")[[1]])
script_file <- sub("--file=", "", grep("^--file=", commandArgs(), value = TRUE))
eval_only <- argument("only", "") == "eval"
periods <- 10
beta <- cbind(c(-1, 1, -0.5, 0.5), c(1, -0.5, 0.5, 0))
shares <- c(0.6, 0.4)

cpu <- function() sum(proc.time()[1:2])
cpu_time <- function(expr) {
  start <- cpu()
  value <- expr
  list(value = value, seconds = cpu() - start)
}
elapsed_time <- function(expr) {
  start <- proc.time()[["elapsed"]]
  value <- expr
  list(value = value, seconds = proc.time()[["elapsed"]] - start)
}
say <- function(...) cat(sprintf(...), "\n", sep = "")
# The median CPU time of `rounds` calls of `fit`, each after a full garbage
# collection, with the value of the last.
median_fit <- function(fit, rounds) {
  runs <- lapply(seq_len(rounds), function(r) {
    invisible(gc())
    cpu_time(fit())
  })
  list(value = runs[[rounds]]$value, seconds = stats::median(vapply(runs, `[[`, 0, "seconds")))
}

simulate <- function(units) {
  rows <- units * periods
  class <- sample.int(2, units, replace = TRUE, prob = shares)
  x <- cbind(1, matrix(rnorm(rows * 3), rows))
  eta <- rowSums(x * t(beta)[rep(class, each = periods), ])
  list(data = data.frame(unit = rep(seq_len(units), each = periods), x1 = x[, 2],
                         x2 = x[, 3], x3 = x[, 4], y = as.numeric(runif(rows) < plogis(eta))),
       class = class)
}

# A memory child: one fit in this fresh process; prints the bytes of the
# data frame, the peak resident memory, R's gc() maximum and the seconds.
memory_child <- as.numeric(argument("memory-child", "0"))
if (memory_child > 0) {
  set.seed(memory_child)
  data <- simulate(memory_child)$data
  invisible(gc(reset = TRUE))
  seconds <- elapsed_time(latent_class_logit(y ~ x1 + x2 + x3, data, id = unit, starts = 1,
                                             trace = FALSE))$seconds
  status <- readLines("/proc/self/status")
  peak <- 1024 * as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE)))
  gc_max <- sum(gc()[, ncol(gc())]) * 2^20
  cat(as.numeric(object.size(data)), peak, gc_max, seconds, "\n")
  quit(save = "no")
}

# The same log-likelihood and gradient in plain R: rows sorted by unit,
# `unit` = 1..G.
plain_loglik_gradient <- function(theta, y, x, unit, units) {
  n_x <- ncol(x)
  b <- matrix(theta[1:(2 * n_x)], n_x)
  alpha <- c(0, theta[2 * n_x + 1])
  log_share <- alpha - matrixStats::logSumExp(alpha)
  eta <- x %*% b
  row_loglik <- plogis((2 * y - 1) * eta, log.p = TRUE)
  unit_loglik <- rowsum(row_loglik, unit, reorder = FALSE) + rep(log_share, each = units)
  value <- matrixStats::rowLogSumExps(unit_loglik)
  posterior <- exp(unit_loglik - value)
  beta_gradient <- crossprod(x, (y - plogis(eta)) * posterior[unit, ])
  c(sum(value), beta_gradient, sum(posterior[, 2]) - units * exp(log_share[2]))
}

# Median time per call of each contender, timed in alternating rounds that
# each start after a full garbage collection; `per_batch` calls per batch.
time_rounds <- function(contenders, rounds, per_batch) {
  times <- matrix(NA_real_, rounds, length(contenders), dimnames = list(NULL, names(contenders)))
  for (r in seq_len(rounds)) {
    for (k in seq_along(contenders)) {
      invisible(gc())
      times[r, k] <- cpu_time(for (i in seq_len(per_batch)) contenders[[k]]())$seconds / per_batch
    }
  }
  apply(times, 2, stats::median)
}

flexmix_fit <- function(data, class) {
  fit <- flexmix::flexmix(cbind(y, 1 - y) ~ x1 + x2 + x3 | unit, data = data, k = 2,
                          cluster = rep(class, each = periods),
                          model = flexmix::FLXMRglm(family = "binomial"),
                          control = list(tolerance = 1e-10, iter.max = 10000))
  refitted <- flexmix::refit(fit)
  # The summary of a refit prints as it is made.
  utils::capture.output(refitted_summary <- summary(refitted))
  list(fit = fit, summary = refitted_summary)
}

# Seconds of a fixed loop pinned to each CPU (taskset and awk, when present):
# on a shared virtual machine the CPUs can differ, and what two workers
# gain is bounded by the slower.
cpu_speeds <- function() {
  if (!nzchar(Sys.which("taskset")) || !nzchar(Sys.which("awk"))) return(NA_character_)
  cpus <- seq_len(parallel::detectCores()) - 1
  seconds <- vapply(cpus, function(cpu) {
    elapsed_time(system2("taskset", c("-c", cpu, "awk", shQuote("BEGIN{for(i=0;i<3e7;i++)s+=i}"))))$seconds
  }, 0)
  paste(sprintf("CPU %d %.2f s", cpus, seconds), collapse = ", ")
}

say("Latent class logit benchmark: 2 classes, intercept + 3 covariates, %d periods", periods)
load_before <- readLines("/proc/loadavg")
speeds_before <- cpu_speeds()
evaluations <- list()
fits <- list()
# The chunks of the two-class fit of y ~ x1 + x2 + x3 to `data`, on the
# covariates as they are (so that they take the coefficients of a fit).
prepare_chunks <- function(data) {
  call <- quote(latent_class_logit(data = data, id = unit))
  model_terms <- ns$formula_terms(y ~ x1 + x2 + x3, ~1, NULL, data, call)
  ns$prepare_units(ns$model_frame(call, model_terms$frame, environment()), model_terms, 2,
                   response = TRUE, fitting = FALSE)
}

set.seed(20240601)
for (units in sizes) {
  sim <- simulate(units)
  data <- sim$data
  say("-- %d units", units)

  # 1. One evaluation, through the chunks the fit uses.
  prepared <- prepare_chunks(data)
  engine <- ns$chunk_engine(prepared$chunks)
  theta <- c(as.vector(beta), log(shares[2] / shares[1])) + 0.05
  x <- cbind(1, as.matrix(data[c("x1", "x2", "x3")]))
  ours <- function() ns$add_in_order(engine$run("lcl_chunk_gradient", theta = theta, classes = 2))
  plain <- function() plain_loglik_gradient(theta, data$y, x, data$unit, units)
  difference <- max(abs(ours() - plain()) / pmax(1, abs(plain())))
  per_batch <- max(1, round(1e6 / units))
  medians <- time_rounds(list(ours = ours, plain = plain), rounds = 15, per_batch = per_batch)
  evaluations[[length(evaluations) + 1]] <- data.frame(
    units = units, chunks = length(prepared$chunks),
    blocks = sum(vapply(prepared$chunks, function(chunk) length(chunk$blocks), 0L)), ours_ms = 1000 * medians[["ours"]],
    plain_ms = 1000 * medians[["plain"]], ratio = medians[["plain"]] / medians[["ours"]],
    max_rel_difference = difference)
  say("   evaluation: ours %.2f ms, plain R %.2f ms", 1000 * medians[["ours"]],
      1000 * medians[["plain"]])
  if (units == max(sizes)) {
    profile_file <- tempfile()
    Rprof(profile_file, interval = 0.005)
    for (i in 1:10) ours()
    Rprof(NULL)
    evaluation_profile <- head(summaryRprof(profile_file)$by.self, 8)
  }
  rm(engine, prepared, x)
  if (eval_only) next

  # 2. Whole fits with standard errors: the median of a few rounds below
  # 200,000 units (the first fit of a session takes longer).
  fit_rounds <- if (units <= 2000) 5 else if (units <= 20000) 3 else 1
  one_start <- median_fit(function() {
    set.seed(units)
    latent_class_logit(y ~ x1 + x2 + x3, data, id = unit, starts = 1, trace = FALSE)
  }, fit_rounds)
  ten_starts <- median_fit(function() {
    latent_class_logit(y ~ x1 + x2 + x3, data, id = unit, starts = 10, trace = FALSE)
  }, fit_rounds)
  fit <- one_start$value
  row <- data.frame(
    units = units, ours_s = one_start$seconds, ours_10_starts_s = ten_starts$seconds,
    best_of_10 = ten_starts$value$best_starts, flexmix_s = NA, flexmix_iterations = NA,
    ratio = NA, loglik_difference = NA, max_coef_difference = NA, max_se_rel_difference = NA)
  if (units %in% flexmix_sizes) {
    invisible(gc())
    reference <- cpu_time(flexmix_fit(data, sim$class))
    flex <- reference$value
    matched <- order(-flexmix::prior(flex$fit))
    flex_coef <- unlist(lapply(flex$summary@components[[1]][matched], function(t) t[, 1]))
    flex_se <- unlist(lapply(flex$summary@components[[1]][matched], function(t) t[, 2]))
    row[c("flexmix_s", "flexmix_iterations", "ratio", "loglik_difference",
          "max_coef_difference", "max_se_rel_difference")] <- list(
      reference$seconds, flex$fit@iter, reference$seconds / one_start$seconds,
      c(logLik(fit)) - c(flexmix::logLik(flex$fit)), max(abs(coef(fit)[1:8] - flex_coef)),
      max(abs(sqrt(diag(vcov(fit)))[1:8] / flex_se - 1)))
  }
  fits[[length(fits) + 1]] <- row
  say("   fit + SE: ours %.2f s (10 starts %.2f s), flexmix %s s", one_start$seconds,
      ten_starts$seconds, format(row$flexmix_s, digits = 3))
}

if (eval_only) {
  print(do.call(rbind, evaluations), row.names = FALSE)
  quit(save = "no")
}

# 3. Two workers against one process, elapsed time: fits of one and of ten
# starts at every size (the median of alternating rounds, fewer for larger
# data), and one evaluation at the largest size.
# The cluster that cluster = 2 would start (sockets without TCP's delay,
# native binary answers, memory kept for reuse), started beforehand.
cluster <- ns$start_workers(2)
# The workers load the package once.
invisible(latent_class_logit(y ~ x1 + x2 + x3, simulate(200)$data, id = unit, starts = 2,
                             trace = FALSE, cluster = cluster))
scaling <- list()
for (units in sizes) {
  set.seed(units)
  data <- simulate(units)$data
  for (starts in c(1, 10)) {
    # Workers touch fresh memory in their first fit of a size, so the
    # larger sizes take the median of three one-start fits as well.
    rounds <- if (units <= 2000) 5 else if (units <= 20000 || starts == 1) 3 else 1
    fit_on <- function(cluster) {
      invisible(gc())
      set.seed(1)
      elapsed_time(latent_class_logit(y ~ x1 + x2 + x3, data, id = unit, starts = starts,
                                      trace = FALSE, cluster = cluster))
    }
    serial <- parallel_fit <- list()
    for (r in seq_len(rounds)) {
      serial[[r]] <- fit_on(NULL)
      parallel_fit[[r]] <- fit_on(cluster)
    }
    same <- all(vapply(seq_len(rounds), function(r) {
      a <- serial[[r]]$value
      b <- parallel_fit[[r]]$value
      identical(coef(a), coef(b)) && identical(logLik(a), logLik(b)) &&
        identical(vcov(a), vcov(b)) && identical(a$starts, b$starts)
    }, TRUE))
    serial_s <- stats::median(vapply(serial, `[[`, 0, "seconds"))
    parallel_s <- stats::median(vapply(parallel_fit, `[[`, 0, "seconds"))
    evaluation <- parallel_fit[[1]]$value$evaluation
    scaling[[length(scaling) + 1]] <- data.frame(
      units = units, starts = starts, rounds = rounds, chunks = evaluation$chunks,
      starts_on = evaluation$tasks, evaluations_on = evaluation$evaluations,
      one_process_s = serial_s, two_workers_s = parallel_s, ratio = serial_s / parallel_s,
      identical = same)
    say("-- %d units, %d starts: one process %.2f s, two workers %.2f s (%.2f), identical: %s",
        units, starts, serial_s, parallel_s, serial_s / parallel_s, same)
  }
}
scaling <- do.call(rbind, scaling)

# The machine's own ceiling for this work: the same evaluations on one
# worker, and on two workers at once, each with all the data (median of 5).
units <- max(sizes)
set.seed(units)
data <- simulate(units)$data
prepared <- prepare_chunks(data)
theta <- c(as.vector(beta), log(shares[2] / shares[1]))
copies <- ns$chunk_engine(prepared$chunks, cluster, tasks = 2)
stopifnot(copies$record$tasks == "workers")
evaluations_on <- function(workers) {
  stats::median(replicate(5, elapsed_time(copies$run_tasks(function(task, run, theta) {
    for (i in 1:10) run("lcl_chunk_gradient", theta = theta, classes = 2)
  }, workers, theta))$seconds))
}
ceiling_ratio <- 2 * evaluations_on(1) / evaluations_on(2)
copies$close()
say("-- two workers at once do %.2f times the work of one", ceiling_ratio)

local_engine <- ns$chunk_engine(prepared$chunks)
cluster_engine <- ns$chunk_engine(prepared$chunks, cluster)
evaluation_seconds <- function(engine) {
  stats::median(replicate(9, elapsed_time(engine$run("lcl_chunk_gradient", theta = theta,
                                                     classes = 2))$seconds))
}
serial_evaluation <- evaluation_seconds(local_engine)
cluster_evaluation <- evaluation_seconds(cluster_engine)
cluster_engine$close()
parallel::stopCluster(cluster)
rm(prepared, local_engine, cluster_engine, data)

# 4. Memory: each size in a fresh R process, which reports its peak resident
# memory (VmHWM) and R's gc() maximum for a one-start fit with standard
# errors, the data frame included.
memory <- NULL
if (length(memory_sizes)) {
  memory <- do.call(rbind, lapply(memory_sizes, function(units) {
    say("-- memory at %d units", units)
    output <- system2(file.path(R.home("bin"), "Rscript"),
                      c(script_file, sprintf("--memory-child=%d", units)), stdout = TRUE)
    values <- as.numeric(strsplit(output[length(output)], " ")[[1]])
    data.frame(units = units, data_frame_gb = values[1] / 1e9, peak_rss_gb = values[2] / 1e9,
               gc_max_gb = values[3] / 1e9, fit_s = values[4])
  }))
  per_unit <- diff(range(memory$peak_rss_gb)) * 1e9 / diff(range(memory$units))
  fixed <- memory$peak_rss_gb[1] * 1e9 - per_unit * memory$units[1]
  largest <- floor((24 * 2^30 - fixed) / per_unit)
}

# ---- Report ---------------------------------------------------------------------
evaluations <- do.call(rbind, evaluations)
fits <- do.call(rbind, fits)
report <- c(
  "# Latent class logit benchmark",
  "",
  sprintf("One run of `bench/latent_class.R` on %s, R %s, Quillfern %s; load average before: %s, after: %s.",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), getRversion(),
          packageVersion("Quillfern"), paste(strsplit(load_before, " ")[[1]][1:3], collapse = " "),
          paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")),
  sprintf("Seconds of the same loop on each CPU (awk, pinned with taskset) before: %s; after: %s.",
          speeds_before, cpu_speeds()),
  sprintf("Binary panels of %d periods, 2 classes (shares 0.6, 0.4), intercept + 3 covariates: 9 parameters.", periods),
  "",
  "## One log-likelihood + gradient evaluation (CPU time per call, median of 15 rounds)",
  "",
  "`ours`: the fit's own evaluation over its chunks, block by block (kernels group_sum, group_weighted_design, logsum_weights);",
  "`plain`: base R + matrixStats (rowsum, rowLogSumExps, crossprod). `max_rel_difference`: largest difference of value and gradient.",
  "",
  format_table(evaluations),
  "",
  "## Whole fit with standard errors (CPU time)",
  "",
  "`ours_s`: `latent_class_logit(starts = 1)` including standard errors; `ours_10_starts_s`: the default 10 starts",
  "(medians of 5 fits at 2,000 units, of 3 at 20,000, one fit at 200,000; flexmix one fit)",
  "(`best_of_10`: starts that reached the best log-likelihood). `flexmix_s`: flexmix EM from the true classes",
  "(tolerance 1e-10, so that it reaches the same optimum) plus `refit()` for standard errors. `ratio` = flexmix_s / ours_s.",
  "Differences are ours minus flexmix, classes matched by share.",
  "",
  format_table(fits),
  "",
  "## Two workers against one process (elapsed time)",
  "",
  "A PSOCK cluster of two workers on this machine, started beforehand (starting one takes a few seconds).",
  "`rounds`: alternating fits of each kind; seconds are their medians. `starts_on`, `evaluations_on`: where the fit",
  "ran its random starts and its chunked evaluations (its `evaluation` record). `identical`: estimates,",
  "log-likelihood, covariance and the starts' table identical (`identical()`) to the fit in one process.",
  "",
  format_table(scaling),
  "",
  sprintf("One evaluation at %d units, median of 9: %.1f ms in one process, %.1f ms on two workers (%.2f).",
          units, 1000 * serial_evaluation, 1000 * cluster_evaluation,
          serial_evaluation / cluster_evaluation),
  "",
  sprintf(paste("The machine's ceiling: two workers evaluating at once, each 10 evaluations on all %d units,",
                "do %.2f times the work of one worker alone (2 would be two full cores)."),
          units, ceiling_ratio),
  "",
  if (!is.null(memory)) c(
    "## Memory of a one-start fit with standard errors",
    "",
    "Each size in a fresh R process: peak resident memory (VmHWM, the R process and the data frame included)",
    "and R's `gc()` maximum.",
    "",
    format_table(memory),
    "",
    sprintf("Peak memory per unit (slope between the sizes): %.2f kB, beyond %.2f GB; a panel of about %s units of %d rows fits in 24 GiB.",
            per_unit / 1e3, fixed / 1e9, format(largest, big.mark = ",", scientific = FALSE), periods),
    ""),
  sprintf("## Profile of the evaluation at %d units (Rprof, 10 calls, self time)", max(sizes)),
  "",
  "```",
  utils::capture.output(print(evaluation_profile)),
  "```")
writeLines(report, out_file)
say("written %s", out_file)

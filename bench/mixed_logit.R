# Benchmark of mixed_logit() (not a test) against logitr and mlogit on two
# panels of choices, 1,000 draws per unit:
#   - yogurt (logitr's data: 100 households, 2,412 choice sets of 4 brands):
#     price fixed, feat and the three brand dummies normal;
#   - Electricity (mlogit's data: 361 customers, 4,308 choice sets of 4
#     suppliers): the six attributes normal.
# Each fit runs in a fresh R process (`--child=`), which reports its CPU time
# (its own and its children's), its elapsed time, its peak resident memory
# (VmHWM) and the fit; the median over `--rounds=` processes is reported.
# Our fit on a two-worker PSOCK cluster is timed in elapsed time against
# the same fit in one process, within each child, and the two are checked
# to be identical. Memory is also measured on Electricity copied 10 times
# (3,610 customers) at the same draws.
#
# Run with `make bench-mixed-logit` (installs the package first) or, with the
# package installed, `Rscript bench/mixed_logit.R [--cases=REGEX]
# [--rounds=3]`. Results of every case run are kept in bench/mixed_logit.rds
# (with the time of their run), so that a case can be rerun alone; the
# table bench/mixed_logit.md is written from all of them. mlogit (about
# 200 s a fit) runs only when --cases= names it, once.
library(Quillfern)
source("bench/tables.R")

argument <- function(name, default) {
  flag <- paste0("--", name, "=")
  given <- grep(flag, commandArgs(trailingOnly = TRUE), fixed = TRUE, value = TRUE)
  if (length(given)) sub(flag, "", given[length(given)], fixed = TRUE) else default
}
script_file <- sub("--file=", "", grep("^--file=", commandArgs(), value = TRUE))
results_file <- argument("results", "bench/mixed_logit.rds")
log_file <- argument("log", tempfile(fileext = ".log"))
out_file <- argument("out", "bench/mixed_logit.md")
n_draws <- as.numeric(argument("draws", "1000"))
say <- function(...) cat(sprintf(...), "\n", sep = "")

# ---- Data ----------------------------------------------------------------------

yogurt_data <- function() {
  data <- as.data.frame(logitr::yogurt)
  data$brand <- factor(data$brand)
  data
}

# Electricity in long format: one row per choice set and supplier, sorted by
# choice set, with `copies` copies of every customer under new ids.
electricity_data <- function(copies = 1) {
  wide <- get(utils::data("Electricity", package = "mlogit", envir = environment()))
  attributes <- c("pf", "cl", "loc", "wk", "tod", "seas")
  sets <- nrow(wide)
  long <- data.frame(id = rep(wide$id, each = 4), chid = rep(seq_len(sets), each = 4),
                     alt = rep(1:4, sets), choice = as.numeric(rep(wide$choice, each = 4) == rep(1:4, sets)))
  for (a in attributes) long[[a]] <- as.vector(t(as.matrix(wide[paste0(a, 1:4)])))
  if (copies > 1) {
    long <- do.call(rbind, lapply(seq_len(copies) - 1, function(copy) {
      transform(long, id = id + copy * max(long$id), chid = chid + copy * sets)
    }))
  }
  long
}

electricity_attributes <- c("pf", "cl", "loc", "wk", "tod", "seas")
yogurt_random <- c("feat", "brandhiland", "brandweight", "brandyoplait")

# ---- Contenders: each fits with standard errors and returns list(loglik, coef) --

fit_logitr <- function(data_name) {
  data <- if (data_name == "yogurt") yogurt_data() else electricity_data()
  fit <- if (data_name == "yogurt") {
    logitr::logitr(data = data, outcome = "choice", obsID = "obsID", panelID = "id",
                   pars = c("price", "feat", "brand"), randPars = c(feat = "n", brand = "n"),
                   numDraws = n_draws, numCores = 1)
  } else {
    logitr::logitr(data = data, outcome = "choice", obsID = "chid", panelID = "id",
                   pars = electricity_attributes,
                   randPars = stats::setNames(rep("n", 6), electricity_attributes),
                   numDraws = n_draws, numCores = 1)
  }
  list(loglik = as.numeric(stats::logLik(fit)), coef = stats::coef(fit), se = sqrt(diag(stats::vcov(fit))))
}

fit_mlogit <- function(data_name) {
  if (data_name == "yogurt") {
    data <- dfidx::dfidx(transform(yogurt_data(), choice = choice == 1),
                         idx = list(c("obsID", "id"), "alt"), choice = "choice")
    formula <- choice ~ price + feat + brand | 0
    random <- stats::setNames(rep("n", 4), yogurt_random)
  } else {
    data <- dfidx::dfidx(transform(electricity_data(), choice = choice == 1),
                         idx = list(c("chid", "id"), "alt"), choice = "choice")
    formula <- choice ~ pf + cl + loc + wk + tod + seas | 0
    random <- stats::setNames(rep("n", 6), electricity_attributes)
  }
  fit <- mlogit::mlogit(formula, data, rpar = random, R = n_draws, halton = NA, panel = TRUE)
  list(loglik = as.numeric(stats::logLik(fit)), coef = stats::coef(fit),
       se = sqrt(diag(stats::vcov(fit))))
}

# Our model of each data set: the arguments of mixed_logit() and of
# mixed_logit_objective() (the same log-likelihood at given parameters).
ours_arguments <- function(data_name, copies = 1) {
  if (data_name == "yogurt") {
    list(formula = choice ~ price + feat + brand, data = yogurt_data(), id = as.name("id"),
         choice_set = as.name("obsID"), random = stats::setNames(rep("normal", 4), yogurt_random),
         draws = n_draws)
  } else {
    list(formula = choice ~ pf + cl + loc + wk + tod + seas, data = electricity_data(copies),
         id = as.name("id"), choice_set = as.name("chid"),
         random = stats::setNames(rep("normal", 6), electricity_attributes), draws = n_draws)
  }
}

fit_ours <- function(data_name, cluster = NULL, copies = 1, control = list()) {
  fit <- do.call(mixed_logit, c(ours_arguments(data_name, copies),
                                list(cluster = cluster, control = control, trace = FALSE)))
  list(loglik = as.numeric(stats::logLik(fit)), coef = stats::coef(fit),
       se = sqrt(diag(stats::vcov(fit))), fit = fit)
}

# The median CPU seconds of `rounds` calls of f().
median_cpu <- function(f, rounds) {
  stats::median(vapply(seq_len(rounds), function(r) {
    start <- cpu()
    f()
    cpu() - start
  }, 0))
}

# One evaluation of the log-likelihood and gradient at `theta` against its
# floor: the exp and log calls it cannot avoid at the rate of R's own exp()
# and log() over a vector that stays in cache. A choice set's probability of
# the chosen alternative against the others takes one exp per other
# alternative and one log per set and draw; the log-sum over each unit's
# draws one exp per unit and draw and one log per unit.
evaluation_cost <- function(data_name, theta) {
  arguments <- ours_arguments(data_name)
  objective <- do.call(asNamespace("Quillfern")$mixed_logit_objective, arguments)
  data <- arguments$data
  sets <- length(unique(data[[as.character(arguments$choice_set)]]))
  units <- length(unique(data[[as.character(arguments$id)]]))
  n_exp <- (nrow(data) - sets + units) * n_draws
  n_log <- sets * n_draws + units
  x <- stats::runif(1e4, -5, 0)
  per_exp <- median_cpu(function() for (i in 1:200) exp(x), 9) / (200 * length(x))
  per_log <- median_cpu(function() for (i in 1:200) log(x + 6), 9) / (200 * length(x))
  objective$value(theta)
  list(evaluation_s = median_cpu(function() objective$value(theta), 5),
       floor_s = n_exp * per_exp + n_log * per_log, n_exp = n_exp, n_log = n_log)
}

# Cases: what a child runs. The cluster case fits in one process and on two
# workers (same seed), in elapsed time, and checks that they agree bit for
# bit; the memory cases fit Electricity with its customers copied.
cases <- list(
  "logitr-yogurt" = function() fit_logitr("yogurt"),
  "logitr-electricity" = function() fit_logitr("electricity"),
  "mlogit-yogurt" = function() fit_mlogit("yogurt"),
  "mlogit-electricity" = function() fit_mlogit("electricity"),
  "ours-yogurt" = function() fit_ours("yogurt")[c("loglik", "coef", "se")],
  "ours-electricity" = function() fit_ours("electricity")[c("loglik", "coef", "se")],
  # Memory: a short fit (three BFGS iterations, one quasi-Newton and one
  # Newton step, then the covariance) reaches the peak of a whole fit at a tenth of its time.
  "ours-memory" = function() fit_ours("electricity", control = short_fit)[c("loglik", "coef", "se")],
  "ours-memory-x10" = function() {
    fit_ours("electricity", copies = 10, control = short_fit)[c("loglik", "coef", "se")]
  }
)
short_fit <- list(maxit = 3, newton_steps = 1)

cpu <- function() sum(proc.time()[c(1, 2, 4, 5)], na.rm = TRUE)
peak_memory <- function() {
  status <- readLines("/proc/self/status")
  1024 * as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE)))
}

# ---- A child: one case in this fresh process ------------------------------------

child <- argument("child", "")
if (nzchar(child)) {
  result_path <- argument("child-result", "")
  set.seed(1)
  if (child == "ours-cluster") {
    start <- proc.time()[["elapsed"]]
    serial <- fit_ours("electricity")
    serial_s <- proc.time()[["elapsed"]] - start
    cluster <- parallel::makePSOCKcluster(2)
    set.seed(1)
    start <- proc.time()[["elapsed"]]
    parallel_fit <- fit_ours("electricity", cluster = cluster)
    cluster_s <- proc.time()[["elapsed"]] - start
    # What the machine allows: five evaluations on all draws in one worker
    # alone, then in both workers at once, each on the whole data.
    parallel::clusterExport(cluster, c("ours_arguments", "yogurt_data", "electricity_data",
                                       "electricity_attributes", "yogurt_random", "n_draws"))
    evaluations <- function(theta) {
      objective <- do.call(asNamespace("Quillfern")$mixed_logit_objective,
                           ours_arguments("electricity"))
      objective$value(theta)
      system.time(for (i in 1:5) objective$value(theta))[["elapsed"]]
    }
    theta <- serial$coef
    alone_s <- parallel::clusterCall(cluster[1], evaluations, theta)[[1]]
    together_s <- stats::median(unlist(parallel::clusterCall(cluster, evaluations, theta)))
    parallel::stopCluster(cluster)
    # Everything the fit reports (the call and the record of the evaluations
    # aside).
    reported <- c("coefficients", "covariance", "robust_covariance", "hessian", "loglik",
                  "conditional", "starts", "convergence")
    result <- list(serial_s = serial_s, cluster_s = cluster_s, loglik = serial$loglik,
                   alone_s = alone_s, together_s = together_s,
                   identical = identical(serial$fit[reported], parallel_fit$fit[reported]),
                   differing = reported[!mapply(identical, serial$fit[reported],
                                                parallel_fit$fit[reported])])
  } else {
    invisible(gc(reset = TRUE))
    start_cpu <- cpu()
    start <- proc.time()[["elapsed"]]
    result <- cases[[child]]()
    result$elapsed_s <- proc.time()[["elapsed"]] - start
    result$cpu_s <- cpu() - start_cpu
    if (child %in% c("ours-yogurt", "ours-electricity")) {
      result$evaluation <- evaluation_cost(sub("ours-", "", child), result$coef)
    }
  }
  result$peak_bytes <- peak_memory()
  saveRDS(result, result_path)
  quit(save = "no")
}

# ---- The runs ------------------------------------------------------------------

run_child <- function(case) {
  path <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(script_file, paste0("--child=", case), paste0("--child-result=", path),
                      paste0("--draws=", n_draws)),
                    stdout = FALSE, stderr = log_file)
  if (status != 0 || !file.exists(path)) stop("case ", case, " failed (status ", status, ")")
  readRDS(path)
}

selected <- argument("cases", "^(logitr|ours)")
rounds <- as.integer(argument("rounds", "3"))
all_cases <- c(names(cases), "ours-cluster")
to_run <- grep(selected, all_cases, value = TRUE)
results <- if (file.exists(results_file)) readRDS(results_file) else list()
# mlogit takes minutes a fit, and the memory cases a large panel: once. The other cases run in rounds, each case once a
# round, so that a drift of the machine's speed falls on all of them alike;
# the ratios between contenders are also taken round by round.
once <- grepl("^mlogit|^ours-memory", to_run)
batch <- format(Sys.time(), "%Y-%m-%d %H:%M:%OS3")
record <- function(case, runs) {
  results[[case]] <<- list(runs = runs, date = format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
                           load = readLines("/proc/loadavg"), batch = batch)
  saveRDS(results, results_file)
}
rounds_of <- stats::setNames(rep(list(list()), sum(!once)), to_run[!once])
for (r in seq_len(rounds)) {
  for (case in names(rounds_of)) {
    say("-- %s, round %d of %d", case, r, rounds)
    rounds_of[[case]][[r]] <- run_child(case)
  }
}
for (case in names(rounds_of)) record(case, rounds_of[[case]])
for (case in to_run[once]) {
  say("-- %s, once", case)
  record(case, list(run_child(case)))
}

# ---- The table -----------------------------------------------------------------

median_of <- function(case, field) {
  if (is.null(results[[case]])) return(NA_real_)
  stats::median(vapply(results[[case]]$runs, function(run) as.numeric(run[[field]]), 0))
}
# The fit of the run with the median CPU time.
value_of <- function(case, field) {
  if (is.null(results[[case]])) return(NA_real_)
  runs <- results[[case]]$runs
  as.numeric(runs[[1]][[field]])
}

# Our simulated log-likelihood (the draws of our fit, same seed) at a
# contender's estimates, in our order of parameters (the means, then the
# sds, as logitr and mlogit order them): the contenders' optima on one
# objective, since each simulates with its own draws.
loglik_on_our_draws <- function(data_name, cases) {
  set.seed(1)
  objective <- do.call(asNamespace("Quillfern")$mixed_logit_objective, ours_arguments(data_name))
  vapply(cases, function(case) {
    if (is.null(results[[case]])) NA_real_ else objective$value(unname(results[[case]]$runs[[1]]$coef))
  }, 0)
}

fit_rows <- do.call(rbind, lapply(c("yogurt", "electricity"), function(data_name) {
  contenders <- c(ours = "Quillfern mixed_logit()", logitr = "logitr 1.2.0 (numCores = 1)",
                  mlogit = "mlogit (panel = TRUE)")
  do.call(rbind, lapply(names(contenders), function(who) {
    case <- paste0(who, "-", data_name)
    data.frame(data = data_name, fit = contenders[[who]],
               processes = if (is.null(results[[case]])) 0 else length(results[[case]]$runs),
               cpu_s = median_of(case, "cpu_s"), elapsed_s = median_of(case, "elapsed_s"),
               peak_mb = round(median_of(case, "peak_bytes") / 2^20),
               loglik = if (is.null(results[[case]])) "not run" else sprintf("%.3f", value_of(case, "loglik")),
               loglik_our_draws = sprintf("%.3f", loglik_on_our_draws(data_name, case)),
               run = if (is.null(results[[case]])) "not run" else results[[case]]$date)
  }))
}))
# A contender's CPU time over ours, the median over the rounds in which
# both ran (the ratio of medians for cases run at different times).
cpu_ratio <- function(case, ours) {
  if (is.null(results[[case]]) || is.null(results[[ours]])) return(NA_real_)
  cpu <- function(case) vapply(results[[case]]$runs, function(run) run$cpu_s, 0)
  if (identical(results[[case]]$batch, results[[ours]]$batch) &&
      length(cpu(case)) == length(cpu(ours))) {
    stats::median(cpu(case) / cpu(ours))
  } else {
    stats::median(cpu(case)) / stats::median(cpu(ours))
  }
}
fit_rows$cpu_vs_ours <- mapply(function(data_name, fit) {
  who <- c("Quillfern mixed_logit()" = "ours", "logitr 1.2.0 (numCores = 1)" = "logitr",
           "mlogit (panel = TRUE)" = "mlogit")[[fit]]
  cpu_ratio(paste0(who, "-", data_name), paste0("ours-", data_name))
}, fit_rows$data, fit_rows$fit)

lines <- c(
  "# Mixed logit benchmark",
  "",
  sprintf("Written by `bench/mixed_logit.R` on %s; %s draws per unit in every fit.",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), format(n_draws, big.mark = ",")),
  "The machine (2 cores) was shared with other work and is noisy: every figure",
  "comes from the runs listed (the median over fresh R processes; one run of",
  "mlogit and of the memory cases), and each table says how its ratios are",
  "taken.",
  "",
  "## Fits with standard errors, one process",
  "",
  "CPU seconds of the fitting process and its children (median), elapsed",
  "seconds, peak resident memory of the process (package and data included),",
  "the log-likelihood at the optimum reached (from the first run), our",
  "simulated log-likelihood (our fit's draws) at the contender's estimates,",
  "which compares the optima on one objective, and each contender's CPU time",
  "over ours (the median of the ratios round by round where both ran in the",
  "same rounds, one after the other in each). Since each program simulates",
  "with its own draws, their own log-likelihoods differ by simulation noise",
  "as well.",
  "",
  format_table(fit_rows)
)
cluster <- results[["ours-cluster"]]
if (!is.null(cluster)) {
  serial <- vapply(cluster$runs, `[[`, 0, "serial_s")
  parallel_s <- vapply(cluster$runs, `[[`, 0, "cluster_s")
  lines <- c(lines, "", "## Two workers against one process (Electricity)", "",
             "Elapsed seconds of the same fit (same seed) in one process and on a",
             "two-worker PSOCK cluster, one after the other in one fresh process (the",
             "medians over the runs, and the median of the runs' ratios); then, on the",
             "same cluster, the elapsed seconds of five evaluations of the log-likelihood",
             "and gradient on all draws (the whole data) in one worker alone, and in both",
             "workers at once (the median of the two): how much two processes slow each",
             "other down on this machine.", "",
             format_table(data.frame(runs = length(serial), one_process_s = stats::median(serial),
                                     two_workers_s = stats::median(parallel_s),
                                     speedup = stats::median(serial / parallel_s),
                                     speedup_min = min(serial / parallel_s),
                                     speedup_max = max(serial / parallel_s),
                                     evaluations_alone_s = median_of("ours-cluster", "alone_s"),
                                     evaluations_together_s = median_of("ours-cluster", "together_s"),
                                     identical = all(vapply(cluster$runs, `[[`, TRUE, "identical")),
                                     run = cluster$date)))
}
if (!is.null(results[["ours-memory-x10"]])) {
  lines <- c(lines, "", sprintf("## Memory as the panel grows (Electricity, %s draws)", format(n_draws, big.mark = ",")), "",
             "Peak resident memory of a fresh process (package and data included) fitting",
             "Electricity and Electricity with every customer copied 10 times, with a short",
             "search (three BFGS iterations, one quasi-Newton and one Newton step, the",
             "covariance), once each.", "",
             format_table(data.frame(
               customers = c(361, 3610),
               peak_mb = round(c(median_of("ours-memory", "peak_bytes"),
                                 median_of("ours-memory-x10", "peak_bytes")) / 2^20),
               cpu_s = c(median_of("ours-memory", "cpu_s"), median_of("ours-memory-x10", "cpu_s")),
               run = c(results[["ours-memory"]]$date, results[["ours-memory-x10"]]$date))))
}
evaluations <- Filter(Negate(is.null), lapply(c("yogurt", "electricity"), function(data_name) {
  case <- paste0("ours-", data_name)
  if (is.null(results[[case]]$runs[[1]]$evaluation)) return(NULL)
  costs <- lapply(results[[case]]$runs, `[[`, "evaluation")
  evaluation <- stats::median(vapply(costs, `[[`, 0, "evaluation_s"))
  floor <- stats::median(vapply(costs, `[[`, 0, "floor_s"))
  data.frame(data = data_name, exp_calls = costs[[1]]$n_exp, log_calls = costs[[1]]$n_log,
             floor_s = floor, evaluation_s = evaluation, ratio = evaluation / floor,
             run = results[[case]]$date)
}))
if (length(evaluations)) {
  lines <- c(lines, "", "## One evaluation against its floor", "",
             "CPU seconds of one log-likelihood and gradient evaluation at our optimum",
             "(median of 5, in each fit's process), against the exp() and log() calls it cannot",
             "avoid at the rate of R's exp() and log() over a vector in cache, timed in the",
             "same process: one exp per non-chosen alternative and draw, one log per choice",
             "set and draw, and one exp per unit and draw (one log per unit) for the log-sum",
             "over draws.", "",
             format_table(do.call(rbind, evaluations)))
}
writeLines(lines, out_file)
say("wrote %s", out_file)

# Benchmark of the WLSMV route: polychoric() + lavaan_stats() (thresholds,
# correlations and their asymptotic covariance, lavaan's NACOV) against
# lavaan computing the same sample statistics from the raw data
# (lavaan::cfa(..., ordered = , estimator = "WLSMV", do.fit = FALSE), which
# stops before fitting), on complete data and with missing answers
# (lavaan's missing = "pairwise"), at 25, 50 and 100 items. Writes
# bench/polychoric_sem.md.
#
#   make bench-polychoric-sem       (or Rscript bench/polychoric_sem.R with
#                                    the package installed)
#
# Times are process CPU times of one run of each contender in this process
# (the median when a case sets more runs, alternating); the 100-item cases run each contender once in a fresh R process,
# which also reports its peak resident memory (VmHWM). These run beside the
# others (the machine has two cores), lavaan's under a limit of CPU time of
# lavaan_limit times Quillfern's, past which lavaan's time is reported as
# at least that limit: a lavaan run at 100 items with missing answers takes
# longer than the whole benchmark may.
library(Quillfern)
for (p in c("lavaan", "psych")) {
  if (!requireNamespace(p, quietly = TRUE)) stop("bench/polychoric_sem.R needs ", p)
}

argument <- function(name, default) {
  given <- grep(sprintf("^--%s=", name), commandArgs(TRUE), value = TRUE)
  if (length(given)) sub(sprintf("^--%s=", name), "", given[1]) else default
}

`%||%` <- function(a, b) if (is.null(a)) b else a

cpu_now <- function() sum(proc.time()[c("user.self", "sys.self")])

source("bench/item_banks.R")

cases <- list(
  list(label = "questionnaire (psych's bfi), 25 items x 6 categories, n = 2800, missing answers",
       data = function() psych::bfi[1:25], missing = TRUE, runs = 1),
  list(label = "item bank, 25 items x 5 categories, n = 5000, complete",
       data = function() simulate_items(5000, 25, 1), missing = FALSE, runs = 1),
  list(label = "item bank, 50 items x 5 categories, n = 5000, complete",
       data = function() simulate_items(5000, 50, 2), missing = FALSE, runs = 1),
  list(label = "item bank, 50 items x 5 categories, n = 5000, 2% missing",
       data = function() simulate_items(5000, 50, 3, missing = 0.02), missing = TRUE, runs = 1),
  list(label = "item bank, 100 items x 5 categories, n = 5000, complete",
       data = function() simulate_items(5000, 100, 4), missing = FALSE, runs = 1, child = TRUE),
  list(label = "item bank, 100 items x 5 categories, n = 5000, 2% missing",
       data = function() simulate_items(5000, 100, 5, missing = 0.02), missing = TRUE, runs = 1,
       child = TRUE))

# --cases=1,2 runs only those cases, once each (a quick check of the
# script), and --md= names the table's file.
chosen <- as.integer(strsplit(argument("cases", ""), ",")[[1]])
if (length(chosen)) {
  cases <- lapply(cases[chosen], function(case) modifyList(case, list(runs = 1)))
}

# The route: seconds of polychoric(), of lavaan_stats() and of the cross
# product within it (from a profile), and the statistics.
run_quillfern <- function(data) {
  start <- cpu_now()
  m <- polychoric(data, progress = FALSE)
  matrix_seconds <- cpu_now() - start
  profile <- tempfile()
  Rprof(profile, interval = 0.02)
  start <- cpu_now()
  stats <- lavaan_stats(m)
  stats_seconds <- cpu_now() - start
  Rprof(NULL)
  samples <- summaryRprof(profile)$by.total
  unlink(profile)
  # Rprof names functions in quotes; the blocks are built inside
  # tcrossprod(), as its argument, so its own time is the products'.
  share <- if ("\"tcrossprod\"" %in% rownames(samples)) {
    samples["\"tcrossprod\"", "self.time"] / max(samples$total.time)
  } else 0
  list(seconds = matrix_seconds + stats_seconds, matrix_seconds = matrix_seconds,
       stats_seconds = stats_seconds, crossprod_share = share, stats = stats)
}

run_lavaan <- function(data, missing) {
  model <- paste("f =~", paste(names(data), collapse = " + "))
  start <- cpu_now()
  fit <- lavaan::cfa(model, data = data, ordered = names(data), estimator = "WLSMV",
                     missing = if (missing) "pairwise" else "listwise", do.fit = FALSE)
  list(seconds = cpu_now() - start, gamma = lavaan::lavInspect(fit, "gamma"))
}

# A child: one contender on one case in this fresh process; prints its
# seconds, peak resident memory and (for the route) the split of its time,
# and saves the statistics for the comparison.
child <- argument("child", "")
if (nzchar(child)) {
  what <- strsplit(child, ":")[[1]]
  case <- cases[[as.integer(what[2])]]
  data <- case$data()
  result <- if (what[1] == "quillfern") run_quillfern(data) else run_lavaan(data, case$missing)
  status <- readLines("/proc/self/status")
  peak <- 1024 * as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE)))
  saveRDS(if (what[1] == "quillfern") result$stats$NACOV else result$gamma, argument("out", ""))
  cat(result$seconds, peak, result$matrix_seconds %||% NA, result$stats_seconds %||% NA,
      result$crossprod_share %||% NA, "\n")
  quit(save = "no")
}

say <- function(...) message(sprintf(...))
script_file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
load_before <- readLines("/proc/loadavg")
lavaan_limit <- 4

# A child in the background (see above), under a limit of CPU seconds if
# given; collect() waits for it and reads its line, NULL when it was
# stopped at the limit.
launch <- function(who, k, limit = NULL) {
  if (!is.null(limit)) limit <- ceiling(limit)
  out <- tempfile(fileext = ".rds")
  log <- tempfile(fileext = ".log")
  command <- paste(c(if (!is.null(limit)) sprintf("ulimit -t %d;", limit),
                     shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script_file),
                     sprintf("--child=%s:%d", who, k), sprintf("--out=%s", out),
                     if (length(chosen)) sprintf("--cases=%s", argument("cases", "")),
                     sprintf("> %s 2>&1; echo done >> %s", log, log)), collapse = " ")
  system2("sh", c("-c", shQuote(command)), wait = FALSE)
  list(out = out, log = log, limit = limit)
}
collect <- function(job) {
  while (!any(readLines(job$log, warn = FALSE) == "done")) Sys.sleep(2)
  lines <- readLines(job$log, warn = FALSE)
  if (length(lines) < 2) return(NULL)
  values <- suppressWarnings(as.numeric(strsplit(trimws(lines[length(lines) - 1]), " +")[[1]]))
  if (length(values) != 5 || is.na(values[1])) return(NULL)
  list(seconds = values[1], peak = values[2], matrix_seconds = values[3],
       stats_seconds = values[4], crossprod_share = values[5], statistics = readRDS(job$out))
}
in_child <- which(vapply(cases, function(case) isTRUE(case$child), TRUE))
ours_jobs <- lapply(in_child, function(k) launch("quillfern", k))
lavaan_jobs <- list()

# lavaan's children start once Quillfern's have finished, which sets their
# limits.
start_lavaan <- function(wait = FALSE) {
  done <- vapply(ours_jobs, function(job) any(readLines(job$log, warn = FALSE) == "done"), TRUE)
  if (length(lavaan_jobs) || !(wait || all(done))) return(invisible())
  for (j in seq_along(in_child)) {
    k <- in_child[j]
    ours <- collect(ours_jobs[[j]])
    say("-- %s: Quillfern %.1f s", cases[[k]]$label, ours$seconds)
    results[[k]] <<- list(ours = list(ours))
    lavaan_jobs[[j]] <<- launch("lavaan", k, limit = lavaan_limit * ours$seconds)
  }
}

results <- list()
for (k in seq_along(cases)) {
  case <- cases[[k]]
  if (isTRUE(case$child)) next
  say("-- %s", case$label)
  data <- case$data()
  ours <- theirs <- list()
  for (run in seq_len(case$runs)) {
    gc(FALSE)
    ours[[run]] <- run_quillfern(data)
    gc(FALSE)
    theirs[[run]] <- run_lavaan(data, case$missing)
  }
  ours[[1]]$statistics <- ours[[1]]$stats$NACOV
  theirs[[1]]$statistics <- theirs[[1]]$gamma
  results[[k]] <- list(ours = ours, theirs = theirs)
  start_lavaan()
}
start_lavaan(wait = TRUE)
for (j in seq_along(in_child)) {
  k <- in_child[j]
  theirs <- collect(lavaan_jobs[[j]])
  results[[k]]$theirs <- list(theirs %||% list(seconds = lavaan_jobs[[j]]$limit, limited = TRUE))
}

rows <- list()
for (k in seq_along(cases)) {
  case <- cases[[k]]
  ours <- results[[k]]$ours
  theirs <- results[[k]]$theirs
  median_of <- function(results, name) median(vapply(results, `[[`, 0, name))
  nacov <- ours[[1]]$statistics
  limited <- isTRUE(theirs[[1]]$limited)
  difference <- if (limited) NA else {
    gamma <- theirs[[1]]$statistics[rownames(nacov), colnames(nacov)]
    max(abs(nacov - gamma)) / max(abs(gamma))
  }
  seconds <- median_of(ours, "seconds")
  lavaan_seconds <- median_of(theirs, "seconds")
  memory <- function(result) {
    if (!is.null(result[[1]]$peak)) sprintf("%.2f GB", result[[1]]$peak / 1e9) else ""
  }
  rows[[length(rows) + 1]] <- data.frame(
    case = case$label, contender = "Quillfern: polychoric() + lavaan_stats()",
    seconds = sprintf("%.2f", seconds), ratio = 1, runs = length(ours), memory = memory(ours),
    note = sprintf("polychoric() %.2f s, lavaan_stats() %.2f s (cross product %.0f%% of it); %d statistics; NACOV against lavaan's Gamma: %s (largest difference over largest entry)",
                   median_of(ours, "matrix_seconds"), median_of(ours, "stats_seconds"),
                   100 * median_of(ours, "crossprod_share"), nrow(nacov),
                   if (limited) "not compared" else sprintf("%.1e", difference)))
  rows[[length(rows) + 1]] <- data.frame(
    case = case$label, contender = "lavaan: cfa(ordered =, estimator = \"WLSMV\", do.fit = FALSE)",
    seconds = sprintf(if (limited) "> %.0f" else "%.2f", lavaan_seconds),
    ratio = lavaan_seconds / seconds, runs = length(theirs),
    memory = if (limited) "" else memory(theirs),
    note = if (limited) sprintf("stopped at the limit of %d times Quillfern's CPU time: the ratio is a lower bound", lavaan_limit) else "")
  say("%s: Quillfern %.2f s, lavaan %s%.2f s", case$label, seconds, if (limited) "> " else "",
      lavaan_seconds)
}
table <- do.call(rbind, rows)
load_after <- readLines("/proc/loadavg")

lines <- c(
  "# The WLSMV route: polychoric() + lavaan_stats() against lavaan's statistics",
  "",
  sprintf("One run of `make bench-polychoric-sem` on %s, R %s, 2 cores, reference BLAS.",
          format(Sys.Date()), getRversion()),
  "",
  paste("Seconds: process CPU time of one run of each contender (the 100-item cases: in a",
        "fresh R process, with its peak resident memory, beside the other cases). Ratio: lavaan's",
        "time over Quillfern's. Both compute the thresholds, the correlations and their",
        "asymptotic covariance (lavaan's NACOV, or Gamma) from the raw data; lavaan with",
        "`do.fit = FALSE` stops before fitting a model. The machine is shared by other",
        "developers' jobs and was loaded during the run (load average before:",
        sprintf("%s; after: %s), so the times are noisy: medians and ratios of one run.",
                paste(strsplit(load_before, " ")[[1]][1:3], collapse = " "),
                paste(strsplit(load_after, " ")[[1]][1:3], collapse = " "))),
  "",
  "| case | contender | seconds | ratio | runs | peak memory | note |",
  "|---|---|---|---|---|---|---|",
  sprintf("| %s | %s | %s | %s%.2f | %d | %s | %s |", table$case, table$contender,
          table$seconds, ifelse(startsWith(table$seconds, ">"), "> ", ""),
          table$ratio, table$runs, table$memory, table$note),
  "",
  "Targets (3 times faster than lavaan):",
  "",
  vapply(seq_along(cases), function(k) {
    ratio <- table$ratio[2 * k]
    sprintf("- %s: %s%.1f times faster (%s).", cases[[k]]$label,
            if (startsWith(table$seconds[2 * k], ">")) "at least " else "", ratio,
            if (ratio >= 3) "met" else "not met")
  }, ""),
  "",
  paste("What bounds the route: the asymptotic covariance is the cross product of the",
        "n x p matrix of per-observation influences (p statistics), n p^2 / 2",
        "multiply-adds in BLAS, which lavaan computes too (its crossprod of the scores);",
        "lavaan then multiplies p x p matrices twice (p^3 each) and computes the scores",
        "pair by pair. Quillfern builds the influences by table lookup in blocks of",
        "observations and adds their cross products block by block; the share of the",
        "cross product in lavaan_stats() is in the notes."))
md <- argument("md", "bench/polychoric_sem.md")
writeLines(lines, md)
say("wrote %s", md)

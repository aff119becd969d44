# Benchmarks the package's kernels against the fastest R alternatives and
# against the machine's own limits, measured in the same run.
#
#   Rscript bench/run.R [--quick] [--only=REGEX] [--out=FILE]
#
# --only keeps the kernels whose name matches REGEX. --quick times the tiny
# and medium sizes only, with fewer and shorter batches.
#
# Run from the package root with the package installed (`make bench` and
# `make bench-quick` do both). See bench/README.md for what is measured.

args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
only_arg <- grep("^--only=", args, value = TRUE)
only <- if (length(only_arg)) sub("^--only=", "", only_arg[1]) else ""
out_arg <- grep("^--out=", args, value = TRUE)
out_file <- if (length(out_arg)) sub("^--out=", "", out_arg[1]) else
  file.path("bench", if (quick) "results-quick.md" else "results.md")

suppressPackageStartupMessages({
  library(Quillfern)
  for (p in c("collapse", "matrixStats")) {
    if (requireNamespace(p, quietly = TRUE)) library(p, character.only = TRUE)
  }
})
source("bench/alternatives.R")
source("bench/cases.R")

# Repetitions: a timing is the median over at most `reps` batches; a batch
# repeats a call until it has run for at least `batch_time` seconds of CPU
# time, and a row stops adding rounds of batches past `budget` seconds once
# every contender has `min_reps`. The read probe streams `buffer_mb`.
settings <- if (quick) {
  list(reps = 3, min_reps = 2, batch_time = 0.002, budget = 1, buffer_mb = 256)
} else {
  list(reps = 9, min_reps = 3, batch_time = 0.005, budget = 6, buffer_mb = 512)
}

progress <- function(...) message(sprintf(...))

# Machine probes ------------------------------------------------------------

build_probes <- function() {
  dir <- file.path(tempdir(), "probes")
  dir.create(dir, showWarnings = FALSE)
  file.copy("bench/machine.c", dir, overwrite = TRUE)
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "SHLIB", "-o", shQuote(file.path(dir, "machine.so")),
                      shQuote(file.path(dir, "machine.c"))), stdout = FALSE, stderr = FALSE)
  if (status != 0) stop("could not build bench/machine.c with R CMD SHLIB")
  dyn.load(file.path(dir, "machine.so"))
}

probes <- build_probes()
probe <- function(name) getNativeSymbolInfo(name, probes)
cpu_time_symbol <- probe("bench_cpu_time")
cpu_time <- function() .Call(cpu_time_symbol)

# A byte-compiled loop running `call` n times among `env`, so that a batch
# adds no closure call of its own around the timed call.
make_loop <- function(call, env) {
  loop <- eval(bquote(function(n) {
    for (i in seq_len(n)) .(call)
    NULL
  }), env)
  compiler::cmpfun(loop)
}

# A contender of a race: `call` evaluated among `env`, `batch` times per
# batch. A call slower than a batch is a batch of its own, its first run being
# its first sample; a faster one is run in growing counts until they last a
# tenth of a batch, which warms it up and sizes its batches.
contender <- function(call, env) {
  loop <- make_loop(call, env)
  gc(FALSE)
  start <- cpu_time()
  loop(1L)
  first <- cpu_time() - start
  if (first >= settings$batch_time) {
    return(list(loop = loop, first = first, times = first, batch = 1L))
  }
  n <- 1L
  repeat {
    start <- cpu_time()
    loop(n)
    elapsed <- cpu_time() - start
    if (elapsed >= settings$batch_time / 10) break
    n <- n * 10L
  }
  list(loop = loop, first = first + elapsed, times = numeric(0),
       batch = as.integer(ceiling(settings$batch_time * n / elapsed)))
}

# Median CPU seconds per call of each contender. They are timed in rounds, a
# batch of each per round in a new random order, so that changes in the load
# of a shared machine, and in the state of the allocator that each leaves to
# the next, reach all of them alike; every batch starts after a full garbage
# collection, so that all find R's heap in the same state and none pays for
# collecting another's garbage. Rounds stop at `reps`, or past `budget`
# seconds once every contender has `min_reps` batches.
race <- function(contenders) {
  spent <- sum(vapply(contenders, `[[`, 0, "first"))
  # A contender whose first call alone outlasts the row's budget (a slow
  # alternative) keeps that call as its timing instead of being repeated.
  slow <- vapply(contenders, function(x) x$first > settings$budget, TRUE)
  for (round in seq_len(settings$reps)) {
    counts <- vapply(contenders, function(x) length(x$times), 0)
    counts[slow] <- Inf
    if (min(counts) >= settings$min_reps && spent >= settings$budget) break
    for (i in sample(which(counts < round))) {
      x <- contenders[[i]]
      gc(FALSE)
      start <- cpu_time()
      x$loop(x$batch)
      elapsed <- cpu_time() - start
      spent <- spent + elapsed
      contenders[[i]]$times <- c(x$times, elapsed / x$batch)
    }
  }
  vapply(contenders, function(x) median(x$times), 0)
}

read_buffer <- runif(settings$buffer_mb * 2^20 / 8)
exp_input <- runif(4096, -30, 0)
exp_reps <- 200L

# The probes of the machine's limits, among `env` (holding `.args`, the
# names of a row's .Call arguments, for the bare .Call).
probe_calls <- function(n_args, arg_names) {
  list(read = quote(.Call(.read, .buffer)),
       exp = quote(.Call(.exp, .exp_input, .exp_reps)),
       call = as.call(c(as.name(".Call"), as.name(sprintf(".noop%d", n_args)),
                        lapply(arg_names, as.name))))
}

probe_env <- function(env, n_args) {
  env$.read <- probe("bench_read")
  env$.buffer <- read_buffer
  env$.exp <- probe("bench_exp")
  env$.exp_input <- exp_input
  env$.exp_reps <- exp_reps
  assign(sprintf(".noop%d", n_args), probe(sprintf("bench_noop%d", n_args)), envir = env)
  env
}

# Seconds per byte read, per exp() call and per bare .Call from probe times.
rates <- function(read, exp, call) {
  list(byte_time = read / length(read_buffer) / 8, exp_time = exp / (length(exp_input) * exp_reps),
       call_time = call)
}

measure_machine <- function() {
  env <- probe_env(new.env(), 2)
  env$a <- 1
  env$b <- 2
  calls <- probe_calls(2, c("a", "b"))
  calls$fresh <- quote(.Call(.fresh, 2^24))
  env$.fresh <- probe("bench_fresh")
  t <- race(lapply(calls, contender, env = env))
  c(rates(t[["read"]], t[["exp"]], t[["call"]]), page_time = t[["fresh"]] / (2^24 / 4096))
}

# Results ---------------------------------------------------------------

# Kernel and alternative agree: same shape and values within 1e-9 relative
# (the alternatives add in other orders). Names, dimnames and classes aside.
agree <- function(kernel, other) {
  strip <- function(x) {
    if (is.list(x)) return(lapply(unname(x), strip))
    dims <- dim(x)
    x <- as.vector(x)
    if (!is.null(dims) && length(dims) == 2 && dims[2] > 1) dim(x) <- dims
    x
  }
  isTRUE(all.equal(strip(kernel), strip(other), tolerance = 1e-9, check.attributes = TRUE))
}

result_doubles <- function(x) if (is.list(x)) sum(vapply(x, length, 0)) else length(x)

input_bytes <- function(values) {
  sum(vapply(values, function(v) if (is.double(v)) 8 * length(v) else 4 * length(v), 0))
}

run_case <- function(row) {
  k <- kernels[[row$kernel]]
  set.seed(6)
  inputs <- row$make()
  env <- probe_env(list2env(inputs), length(k$args))
  env$.entry <- getNativeSymbolInfo(paste0("_Quillfern_", k$entry), PACKAGE = "Quillfern")
  entry_call <- as.call(c(as.name(".Call"), as.name(".entry"), lapply(k$args, as.name)))

  result <- eval(entry_call, env)
  # The wrapper returns the kernel's numbers, with names where it adds them.
  stopifnot(identical(unname(result), unname(eval(k$call, env))))
  # Each alternative runs once to be checked; that run also screens out the
  # ones too slow to be the best, so that only the others race.
  checks <- character(0)
  first <- list()
  for (name in names(k$alternatives)) {
    a <- k$alternatives[[name]]
    if (!is.null(a$pkg) && !requireNamespace(a$pkg, quietly = TRUE)) next
    gc(FALSE)
    start <- cpu_time()
    other <- eval(a$call, env)
    first[[name]] <- cpu_time() - start
    if (!agree(result, other)) checks <- c(checks, name)
  }
  first <- unlist(first[setdiff(names(first), checks)])
  racing <- names(first)[first <= 2 * min(first, Inf)]

  exps <- if (is.null(k$exps)) 0 else eval(k$exps, env)
  calls <- c(list(kernel = entry_call, wrapper = k$call),
             lapply(k$alternatives[racing], `[[`, "call"),
             probe_calls(length(k$args), k$args))
  # A result of 128 KiB or more may land in pages new to the process, whose
  # first touch is dear on some machines; what that costs for this result.
  result_bytes <- 8 * result_doubles(result)
  if (result_bytes >= 2^17) {
    env$.fresh <- probe("bench_fresh")
    env$.result_bytes <- result_bytes
    calls$fresh <- quote(.Call(.fresh, .result_bytes))
  }
  t <- race(lapply(calls, contender, env = env))

  r <- rates(t[["read"]], t[["exp"]], t[["call"]])
  bytes <- input_bytes(inputs[k$args])
  alt_times <- t[racing]
  list(kernel = row$kernel, size = row$size, input_mb = bytes / 1e6,
       kernel_time = t[["kernel"]], wrapper_time = t[["wrapper"]],
       limit = if (row$size == "tiny") r$call_time else
         r$call_time + bytes * r$byte_time + exps * r$exp_time,
       fresh = if ("fresh" %in% names(t)) t[["fresh"]] else NA,
       best = if (length(racing)) racing[which.min(alt_times)] else NA,
       best_time = if (length(racing)) min(alt_times) else NA, mismatches = checks)
}

# Output ---------------------------------------------------------------

fmt_time <- function(t) {
  if (is.na(t)) return("-")
  if (t >= 1) sprintf("%.2f s", t)
  else if (t >= 1e-3) sprintf("%.1f ms", t * 1e3)
  else sprintf("%.2f us", t * 1e6)
}
fmt_ratio <- function(x) if (is.na(x)) "-" else sprintf("%.2f", x)
fmt_mb <- function(x) if (x >= 1) sprintf("%.0f", x) else sprintf("%.3f", x)

format_table <- function(results) {
  header <- c("kernel", "size", "input MB", "kernel", "wrapper", "limit", "kernel/limit",
              "best alternative", "its time", "alt/wrapper", "new result pages")
  rows <- lapply(results, function(r) {
    c(r$kernel, r$size, fmt_mb(r$input_mb), fmt_time(r$kernel_time), fmt_time(r$wrapper_time),
      fmt_time(r$limit), fmt_ratio(r$kernel_time / r$limit),
      if (is.na(r$best)) "-" else r$best, fmt_time(r$best_time),
      fmt_ratio(r$best_time / r$wrapper_time), fmt_time(r$fresh))
  })
  cells <- rbind(header, do.call(rbind, rows))
  widths <- apply(nchar(cells), 2, max)
  line <- function(x) paste0("| ", paste(mapply(formatC, x, width = -widths), collapse = " | "), " |")
  c(line(cells[1, ]), paste0("|", paste(strrep("-", widths + 2), collapse = "|"), "|"),
    vapply(seq_len(nrow(cells))[-1], function(i) line(cells[i, ]), ""))
}

exported <- getNamespaceExports("Quillfern")
todo <- Filter(function(row) {
  kernels[[row$kernel]]$wrapper %in% exported && grepl(only, row$kernel) &&
    !(quick && row$size == "large")
}, cases)
skipped <- setdiff(unique(vapply(cases, `[[`, "", "kernel")),
                   unique(vapply(todo, `[[`, "", "kernel")))

started <- Sys.time()
progress("Measuring the machine ...")
machine <- measure_machine()
results <- list()
for (row in todo) {
  case_start <- Sys.time()
  results[[length(results) + 1]] <- run_case(row)
  progress("%-30s %-6s %5.1f s", row$kernel, row$size,
           as.numeric(difftime(Sys.time(), case_start, units = "secs")))
  gc(FALSE)
}
minutes <- as.numeric(difftime(Sys.time(), started, units = "mins"))

mismatches <- unlist(lapply(results, function(r) {
  if (length(r$mismatches)) sprintf("%s (%s): %s", r$kernel, r$size,
                                     paste(r$mismatches, collapse = ", "))
}))
report <- c(
  sprintf("# Quillfern benchmarks%s", if (quick) " (quick mode: tiny and medium sizes)" else ""),
  "",
  sprintf("%s; R %s; %s; BLAS %s.", format(started, "%Y-%m-%d %H:%M"),
          getRversion(), as.character(packageVersion("Quillfern")),
          basename(extSoftVersion()[["BLAS"]])),
  sprintf("Machine, measured at the start of this run: read bandwidth %.1f GB/s, exp() %.2f ns,",
          1e-9 / machine$byte_time, machine$exp_time * 1e9),
  sprintf("bare .Call with 2 arguments %s, first touch of a new page %.2f us.",
          fmt_time(machine$call_time), machine$page_time * 1e6),
  "",
  "Times are medians of CPU time per call. kernel: the .Call entry; wrapper: the",
  "exported R function. limit: at the tiny size a bare .Call round trip with the",
  "same arguments; at the others that plus the input bytes at the read bandwidth",
  "and the exp() calls at the exp rate; all timed in the same rounds as the kernel.",
  "alt/wrapper: best alternative over the wrapper (above 1: the package is",
  "faster). new result pages: first touch of as many new 4 KiB pages as a result",
  "of 128 KiB or more fills, paid whenever the allocator hands out fresh memory;",
  "the kernels ask Linux for huge pages for large results and scratch, which",
  "takes one fault per 2 MiB, the alternatives pay it in full.",
  "",
  format_table(results),
  "",
  if (length(skipped)) sprintf("Not exported yet, skipped: %s.", paste(skipped, collapse = ", ")),
  if (length(mismatches)) c("Alternatives that disagreed with the kernel (not timed):",
                            paste0("- ", mismatches)),
  sprintf("Run time: %.1f minutes.", minutes)
)
writeLines(report)
writeLines(report, out_file)
if (length(mismatches)) quit(status = 1)

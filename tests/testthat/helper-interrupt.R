# User interrupts of long kernel calls: a child process sends SIGINT to this
# R process while a call runs. The tests check that the call ends with an
# interrupt and leaves R sound; the benchmark bench/interrupt.R (which
# sources this file) measures how long after the signal the call ends.

# The child process needs a Unix shell; on CRAN no test sends signals.
skip_if_no_interrupts <- function() {
  skip_on_os("windows")
  skip_on_cran()
}

# Long calls of the shapes whose interrupt checks differ: prepare(n) returns
# a call without arguments, of a size that grows with n; `n` is a size that
# runs quickly.
interrupt_shapes <- list(
  # 64 v-points: the outer loops check for an interrupt only at m = 0.
  "bilinear_reduce, 64 v-points" = list(n = 1e5, prepare = function(n_u) {
    lwu <- rnorm(n_u)
    u <- rnorm(n_u)
    lwv <- rnorm(64)
    v <- rnorm(64)
    function() bilinear_reduce(lwu, lwv, u, v, 0.3, moments = FALSE)
  }),
  "bilinear_reduce with moments, 30,000 u-points" = list(n = 500, prepare = function(n_v) {
    lwu <- rnorm(30000)
    u <- rnorm(30000)
    lwv <- rnorm(n_v)
    v <- rnorm(n_v)
    function() bilinear_reduce(lwu, lwv, u, v, 0.3, moments = TRUE)
  }),
  "bilinear_cells, 64 v-points, 20 scores" = list(n = 1e4, prepare = function(n_u) {
    lwu <- rnorm(n_u)
    u <- rnorm(n_u)
    score_u <- matrix(rnorm(n_u * 20), n_u, 20)
    lwv <- rnorm(64)
    v <- rnorm(64)
    score_v <- matrix(rnorm(64 * 20), 64, 20)
    scores <- rnorm(20)
    function() {
      bilinear_cells(lwu, lwv, u, v, 0.3, rep(1, n_u), rep(1, 64), score_u, score_v, scores)
    }
  }),
  "bilinear_cells without scores, 30,000 u-points" = list(n = 500, prepare = function(n_v) {
    lwu <- rnorm(30000)
    u <- rnorm(30000)
    lwv <- rnorm(n_v)
    v <- rnorm(n_v)
    function() {
      bilinear_cells(lwu, lwv, u, v, 0.3, rep(1, 30000), rep(1, n_v), matrix(0, 30000, 0),
                     matrix(0, n_v, 0), numeric(0))
    }
  }),
  "group_weighted_design, panels of 500 rows, 300 columns and components" = list(
    n = 2, prepare = function(panels) {
      n <- 500 * panels
      design <- matrix(rnorm(n * 300), n, 300)
      weights <- matrix(runif(n * 300), n, 300)
      bounds <- seq(0, n, by = 500)
      function() group_weighted_design(design, weights, bounds)
    }))

# The calls of `shape`: `small` at its quick size with its result, and
# `long`, sized from the time of `small` to run for about `seconds`.
long_call <- function(shape, seconds = 3) {
  small <- shape$prepare(shape$n)
  time <- system.time(result <- small())[["elapsed"]]
  list(small = small, small_result = result,
       long = shape$prepare(ceiling(shape$n * seconds / max(time, 0.01))))
}

# Runs long() while a child process sends SIGINT after `delay` seconds, or
# once after each of several delays (seconds from the start). Returns the
# interrupt condition caught (NULL if none), whether long() returned, and
# the seconds from the first signal to the end of the call (GNU date).
# Signals that come after the call has ended are absorbed here.
interrupt_during <- function(long, delay = 0.5) {
  stamp <- tempfile()
  sent <- tempfile()
  on.exit(unlink(c(stamp, sent)))
  finished <- FALSE
  kills <- sprintf("sleep %s; %skill -INT %d", diff(c(0, delay)),
                   c(sprintf("date +%%s.%%N > %s; ", stamp), rep("", length(delay) - 1)),
                   Sys.getpid())
  cond <- tryCatch({
    # The group runs in the background as a whole: system() ignores SIGINT
    # until the shell returns, so the shell must not wait for the sleep.
    system(sprintf("(%s; touch %s)", paste(kills, collapse = "; "), sent), wait = FALSE)
    long()
    finished <- TRUE
    # Should the call end first, the signal must land here and not later.
    Sys.sleep(max(delay) + 5)
    NULL
  }, interrupt = identity)
  ended <- as.numeric(Sys.time())
  while (!file.exists(sent)) tryCatch(Sys.sleep(0.05), interrupt = function(e) NULL)
  tryCatch(Sys.sleep(0.1), interrupt = function(e) NULL)
  list(cond = cond, finished = finished, latency = ended - as.numeric(readLines(stamp)))
}

# The value of expr, or the interrupt condition when it has not returned
# after `seconds`: a hang ends as an interrupt.
within_seconds <- function(expr, seconds) {
  # The shell prints the id of the background group, which sends the signal
  # unless it is stopped first.
  watchdog <- as.integer(system(sprintf("(sleep %s; kill -INT %d) >/dev/null 2>&1 & echo $!",
                                        seconds, Sys.getpid()), intern = TRUE))
  on.exit(tools::pskill(watchdog))
  tryCatch(expr, interrupt = identity)
}

# Processes other than this one started with `marker` in their environment
# (workers inherit the environment of the process that starts them).
marked_processes <- function(marker) {
  pids <- setdiff(as.integer(dir("/proc", pattern = "^[0-9]+$")), Sys.getpid())
  Filter(function(pid) {
    # Other users' processes cannot be read.
    environment <- tryCatch(suppressWarnings(readBin(sprintf("/proc/%d/environ", pid), "raw", 1e6)),
                            error = function(e) raw(0))
    length(grepRaw(marker, environment, fixed = TRUE)) > 0
  }, pids)
}

# Whether the processes marked with `marker` are gone within 30 seconds:
# stopped workers exit as soon as they have read their last message.
processes_gone <- function(marker) {
  for (i in 1:300) if (length(marked_processes(marker)) == 0) return(TRUE) else Sys.sleep(0.1)
  FALSE
}

# Sums over units in fixed chunks, evaluated in this process or on the
# workers of a `parallel` cluster, and independent tasks (such as the random
# starts of a fit) run on the workers.
#
# A chunk plan depends on the data alone (consecutive units, a size chosen
# from a memory budget), never on the number of workers. On a cluster every
# worker receives the chunks once and keeps them under a key; an evaluation
# sends only the function's name and its arguments and gets back one
# result per chunk. Results are returned in plan order and added up by the
# caller in that order: a worker never adds up its own chunks, so the bits
# of the total do not depend on how many workers there are or which chunk
# ran where. A task evaluates the same chunk functions over all chunks in
# plan order, wherever it runs, so its result does not depend on the worker
# either.
#
# The engine speaks to the workers of PSOCK and FORK clusters directly, in
# the messages of the parallel package, so that it always knows which
# answers are still owed: an interrupt or an error never leaves an answer
# unread for the next call to take for its own (see `settle_workers()`).

# ---- Plans ------------------------------------------------------------------

# Consecutive ranges covering 1..n in pieces of at most `size`: a list of
# integer index vectors.
chunk_ranges <- function(n, size) {
  size <- max(1, floor(size))
  if (n == 0) return(list())
  first <- seq(1, n, by = size)
  lapply(first, function(f) seq.int(f, min(f + size - 1, n)))
}

# The number of units per chunk when each unit takes `bytes_per_unit` bytes
# of working memory, within the budget of option "Quillfern.chunk_bytes"
# (256 MiB unless set).
chunk_size <- function(bytes_per_unit,
                       budget = getOption("Quillfern.chunk_bytes", 256 * 2^20)) {
  max(1, floor(budget / max(1, bytes_per_unit)))
}

# Chunk counts are multiples of this when the data are large enough: 24
# chunks of equal work give 2, 3, 4, 6 or 8 workers equal shares.
balanced_chunks <- 24

# A chunk plan for units whose work is `work` (for example each unit's rows)
# and whose evaluation needs `bytes` of working memory in all: consecutive
# ranges of units of near-equal work. The fewest chunks within the budget of
# option "Quillfern.chunk_bytes", unless the data fill `balanced_chunks`
# chunks of at least `least` bytes each; then the count is rounded up to a
# multiple of `balanced_chunks`, so that workers get equal shares. The plan
# depends on the data alone.
chunk_plan <- function(work, bytes, least,
                       budget = getOption("Quillfern.chunk_bytes", 256 * 2^20)) {
  n <- length(work)
  if (n == 0) return(list())
  count <- max(1, ceiling(bytes / budget))
  if (bytes >= balanced_chunks * least) {
    count <- balanced_chunks * ceiling(count / balanced_chunks)
  }
  count <- min(count, n)
  # Unit i goes to the chunk in which the middle of its work falls.
  middle <- cumsum(work) - work / 2
  chunk <- pmin(count, floor(middle / sum(work) * count) + 1)
  last <- c(which(diff(chunk) > 0), n)
  Map(seq.int, c(1L, last[-length(last)] + 1L), last)
}

# ---- The engine ---------------------------------------------------------------

# Where a worker keeps what it was sent, by key: the chunks (all of them or
# its share) and the values shared by the tasks.
resident_chunks <- new.env(parent = emptyenv())

# Counter behind keys and tokens; they never come from the random number
# generator, so a fit leaves the user's random stream alone.
chunk_keys <- new.env(parent = emptyenv())
chunk_keys$count <- 0

next_chunk_key <- function(prefix) {
  chunk_keys$count <- chunk_keys$count + 1
  sprintf("%s%d.%d", prefix, Sys.getpid(), chunk_keys$count)
}

# An engine over the list `chunks`, in this process or on `cluster`: NULL, a
# PSOCK or FORK cluster of the parallel package, or a whole number of
# workers for a PSOCK cluster on this machine that the engine starts when it
# has work for it and stops in close(). `tasks` is the number of tasks the
# caller will run (random starts).
#
# With a cluster, the chunks of each evaluation are spread over the workers
# when there are at least two. The workers also run the tasks, each worker
# holding a copy of all chunks, when there are at least two tasks, the
# chunks take at most option "Quillfern.copy_bytes" (256 MiB unless set) and
# the tasks can use the workers: at least as many tasks as workers, or too
# few chunks to spread. Otherwise tasks run here, one after the other, with
# their evaluations spread over the workers.
#
# `run(fun, ...)` returns the list of fun(chunk, ...) in plan order;
# `run_here(fun, ...)` the same from this process, for results as large as
# the data (such as a value per row), which take longer to send back than to
# compute.
# `run_tasks(fun, n, shared, done)` returns the list of
# fun(task, run, shared) for task = 1..n, where `run` is a run over all
# chunks as above, calling done(task, result) as each finishes. `fun` is a
# function defined at the top level of this package, or its name (a name
# keeps the messages to workers small). `close()` drops the chunks held by
# workers (stopping a cluster the engine started); `record` says where the
# work ran.
chunk_engine <- function(chunks, cluster = NULL, tasks = 1L) {
  workers <- cluster_size(cluster)
  spread <- workers > 0 && length(chunks) >= 2
  copies <- workers > 0 && tasks >= 2 && (tasks >= workers || length(chunks) < workers) &&
    data_bytes(chunks) <= getOption("Quillfern.copy_bytes", 256 * 2^20)
  record <- list(workers = if (spread || copies) workers else 0L, chunks = length(chunks),
                 evaluations = if (spread) "workers" else "caller",
                 tasks = if (copies) "workers" else "caller")
  run_here <- function(fun, ...) lapply(chunks, chunk_function(fun), ...)
  run <- run_here
  # Tasks one after the other in this process, each evaluating with `run`.
  run_tasks_here <- function(fun, n, shared, done = function(task, result) NULL) {
    lapply(seq_len(n), function(task) {
      result <- chunk_function(fun)(task, run, shared)
      done(task, result)
      result
    })
  }
  if (!spread && !copies) {
    return(list(run = run, run_here = run_here, run_tasks = run_tasks_here,
                close = function() invisible(NULL), workers = 0L, record = record))
  }

  own <- !inherits(cluster, "cluster")
  if (own) cluster <- start_workers(workers)
  key <- next_chunk_key("chunks")
  closed <- FALSE
  close <- function() {
    if (!closed) {
      closed <<- TRUE
      if (own) {
        stop_workers(cluster)
      } else {
        try(ask_workers(cluster, "drop_resident_chunks", list(key), same = TRUE),
            silent = TRUE)
      }
    }
    invisible(NULL)
  }
  # An error or interrupt before the engine is returned leaves nothing behind.
  ready <- FALSE
  on.exit(if (!ready) close())
  attach_workers(cluster)
  # Contiguous runs of the plan per worker, so that concatenating the
  # workers' answers restores plan order.
  owner <- ceiling(seq_along(chunks) * workers / length(chunks))
  shares <- lapply(seq_len(workers), function(w) which(owner == w))
  if (copies) {
    ask_workers(cluster, "store_resident_chunks", list(key, chunks), same = TRUE)
    which_chunks <- shares
  } else {
    ask_workers(cluster, "store_resident_chunks",
                lapply(shares, function(mine) list(key, chunks[mine])))
    which_chunks <- lapply(shares, seq_along)
  }
  if (spread) {
    run <- function(fun, ...) {
      args <- list(...)
      answers <- ask_workers(cluster, "run_resident_chunks",
                             lapply(which_chunks, function(which) list(key, which, fun, args)))
      unlist(answers, recursive = FALSE, use.names = FALSE)
    }
  }
  ready <- TRUE
  list(
    run = run, run_here = run_here,
    run_tasks = if (copies) {
      function(fun, n, shared, done = function(task, result) NULL) {
        ask_workers(cluster, "share_with_tasks", list(key, shared), same = TRUE)
        balance_tasks(cluster, n, function(task) list(key, fun, task), done)
      }
    } else run_tasks_here,
    close = close, workers = workers, record = record)
}

# About the bytes of the vectors in `x`, counting 8 per element (a bound
# for numbers, counts and flags); far quicker than object.size().
data_bytes <- function(x) {
  sum(rapply(x, function(v) 8 * as.numeric(length(v)), how = "unlist"))
}

# A PSOCK cluster of n workers on this machine:
# - whose sockets send at once (TCP_NODELAY at both ends): otherwise an
#   answer of more than about 4 kB, which R writes in pieces, often waits
#   40 ms for TCP's delayed acknowledgement of its first piece;
# - who answer in R's native binary format;
# - whose C library keeps the memory R frees for reuse (glibc's settings by
#   environment variable; other libraries ignore them): otherwise it hands
#   freed memory back to the system, and every evaluation after that
#   touches fresh pages, which costs some virtual machines more than the
#   arithmetic (1 ms evaluations took 7 ms);
# - whose R starts with a vector heap of 512 MB (R_VSIZE): a worker holds
#   little data, so R would collect garbage after a few megabytes of
#   temporaries, and did so often enough to spend a third of an
#   evaluation's time on it (the calling process, which holds the data
#   frame, collects rarely).
start_workers <- function(n) {
  old <- options(socketOptions = "no-delay")
  on.exit(options(old))
  # The workers inherit this process's environment.
  memory <- c(MALLOC_MMAP_THRESHOLD_ = "268435456", MALLOC_TRIM_THRESHOLD_ = "4294967296",
              MALLOC_TOP_PAD_ = "268435456", R_VSIZE = "512M")
  before <- Sys.getenv(names(memory), unset = NA)
  on.exit({
    Sys.unsetenv(names(memory))
    if (any(!is.na(before))) do.call(Sys.setenv, as.list(before[!is.na(before)]))
  }, add = TRUE)
  do.call(Sys.setenv, as.list(memory))
  parallel::makePSOCKcluster(n, useXDR = FALSE,
                             rscript_args = c("-e", shQuote("options(socketOptions = 'no-delay')")))
}

# Stops the workers of a cluster the engine started, each on its own, so
# that one which has stopped already does not keep the others running.
stop_workers <- function(cluster) {
  for (w in seq_along(cluster)) {
    forget_owed(cluster[[w]])
    stopped <- tryCatch({
      parallel::stopCluster(cluster[w])
      TRUE
    }, error = function(e) FALSE)
    if (!stopped) try(close(cluster[[w]]$con), silent = TRUE)
  }
}

# The number of workers `cluster` stands for (0 for NULL), after checking it.
cluster_size <- function(cluster) {
  if (is.null(cluster)) return(0L)
  if (is.numeric(cluster) && length(cluster) == 1 && !is.na(cluster) &&
      cluster >= 1 && cluster == round(cluster) && cluster <= 1024) {
    return(as.integer(cluster))
  }
  sockets <- inherits(cluster, "cluster") && length(cluster) > 0 &&
    all(vapply(cluster, function(node) {
      inherits(node, c("SOCKnode", "SOCK0node")) && inherits(node$con, "sockconn")
    }, TRUE))
  if (!sockets) {
    stop("\"cluster\" must be a PSOCK or FORK cluster from parallel::makeCluster(), ",
         "a whole number of workers to start on this machine, or NULL", call. = FALSE)
  }
  length(cluster)
}

# ---- What workers do ----------------------------------------------------------

# These run on a worker, called by name through worker_call().

store_resident_chunks <- function(key, chunks) {
  assign(key, list(chunks = chunks), envir = resident_chunks)
  NULL
}

share_with_tasks <- function(key, shared) {
  resident_chunks[[key]]$shared <- shared
  NULL
}

run_resident_chunks <- function(key, which, fun, args) {
  chunks <- resident_chunks[[key]]$chunks[which]
  fun <- chunk_function(fun)
  lapply(chunks, function(chunk) do.call(fun, c(list(chunk), args)))
}

# A task over all the worker's chunks, which it holds in plan order.
run_resident_task <- function(key, fun, task) {
  held <- resident_chunks[[key]]
  run <- function(f, ...) lapply(held$chunks, chunk_function(f), ...)
  chunk_function(fun)(task, run, held$shared)
}

drop_resident_chunks <- function(key) {
  if (exists(key, envir = resident_chunks, inherits = FALSE)) rm(list = key, envir = resident_chunks)
  NULL
}

# A chunk function, given as itself or by its name in this package.
chunk_function <- function(fun) {
  if (is.character(fun)) get(fun, envir = asNamespace("Quillfern"), mode = "function") else fun
}

# ---- Messages to workers ------------------------------------------------------

# The function every request asks a worker to call: the function of this
# package named `entry`, with `args`; with `paths`, the package is first
# loaded from the caller's libraries (kept after the worker's own, which may
# be another host's). It is made in the base environment and never called
# here, so it is not byte-compiled and travels as a few hundred bytes,
# where a function of the package would carry its byte code (several kB)
# with every request, and a request of more than one write waits for TCP's
# delayed acknowledgement, some 40 ms.
worker_call <- function() {
  eval(quote(function(entry, args, paths = NULL) {
    if (!is.null(paths)) {
      .libPaths(c(.libPaths(), paths))
      loadNamespace("Quillfern")
    }
    do.call(get(entry, envir = asNamespace("Quillfern"), mode = "function"), args,
            quote = TRUE)
  }), baseenv())
}

# A request as the bytes of the parallel package's message, serialised once
# (for every worker that gets the same) and written in one piece. The
# native binary format (little-endian on every platform R runs on today)
# writes numbers as they are, several times faster than XDR; workers read
# either.
request_bytes <- function(entry, args, paths = NULL, tag = NULL) {
  serialize(list(type = "EXEC", tag = NULL,
                 data = list(fun = worker_call(), return = TRUE, tag = tag,
                             args = list(entry, args, paths))), NULL, xdr = FALSE)
}

# Answers owed by the workers of each cluster in the calls under way, by
# the id of the worker's connection. A request and the count it adds are
# one step that an interrupt cannot split, and so are an answer and the
# count it takes away.
owed_answers <- new.env(parent = emptyenv())

worker_id <- function(node) format(attr(node$con, "conn_id"))

answers_owed <- function(node) owed_answers[[worker_id(node)]] %||% 0L

count_owed <- function(node, change) {
  owed <- answers_owed(node) + change
  if (owed == 0) forget_owed(node) else assign(worker_id(node), owed, envir = owed_answers)
}

forget_owed <- function(node) {
  if (answers_owed(node) != 0) rm(list = worker_id(node), envir = owed_answers)
}

post_request <- function(cluster, w, bytes) {
  node <- cluster[[w]]
  # A socket whose worker has gone gives a warning ("problem writing to
  # connection"), and the message may be incomplete.
  failed <- suspendInterrupts(tryCatch({
    writeBin(bytes, node$con)
    count_owed(node, 1L)
    NULL
  }, warning = conditionMessage, error = conditionMessage))
  if (!is.null(failed)) lost_worker(cluster, w, failed)
}

# The next message from worker w: interruptible while it waits, not while it
# reads, so that no message is left half read.
receive_message <- function(cluster, w) {
  node <- cluster[[w]]
  repeat if (isTRUE(tryCatch(socketSelect(list(node$con)), error = function(e) TRUE))) break
  message <- suspendInterrupts(tryCatch({
    message <- unserialize(node$con)
    count_owed(node, -1L)
    message
  }, error = function(e) e))
  if (inherits(message, "error")) lost_worker(cluster, w, conditionMessage(message))
  if (!is.list(message) || !identical(message$type, "VALUE")) {
    lost_worker(cluster, w, "its answer is not one of the parallel package")
  }
  message
}

# No answer is awaited from a worker that has stopped or is out of step.
lost_worker <- function(cluster, w, why) {
  forget_owed(cluster[[w]])
  stop(sprintf(paste("\"cluster\": worker %d does not answer (%s); it may have",
                     "stopped or be out of step: restart the cluster",
                     "(parallel::stopCluster(), then parallel::makeCluster())"), w, why),
       call. = FALSE)
}

# The value of an answer, or the error of the worker.
answer_value <- function(message, w) {
  if (!isTRUE(message$success)) {
    stop(sprintf("\"cluster\": worker %d failed: %s", w, message$value), call. = FALSE)
  }
  message$value
}

# Reads and discards the answers still owed by the cluster's workers. It
# runs when a call ends, normally or by an interrupt or error, so that the
# next call finds no stale answer; an interrupt while it waits leaves the
# rest to the next call's attach_workers().
settle_workers <- function(cluster) {
  owing <- which(vapply(cluster, answers_owed, 0L) > 0)
  if (!length(owing)) return(invisible(NULL))
  # Say why, when the workers are still busy after a second.
  ready <- tryCatch(socketSelect(lapply(cluster[owing], `[[`, "con"), timeout = 1),
                    error = function(e) FALSE)
  if (!all(ready)) {
    message(sprintf(paste("Waiting for %d %s to finish the work under way (interrupt again",
                          "to leave %s; the next fit on the cluster collects the answers)"),
                    length(owing), ngettext(length(owing), "worker", "workers"),
                    ngettext(length(owing), "it", "them")))
  }
  for (w in owing) {
    while (answers_owed(cluster[[w]]) > 0) receive_message(cluster, w)
  }
  invisible(NULL)
}

# Asks every worker to call `entry`: with `args` for all (`same = TRUE`) or
# with args[[w]] for worker w. Returns the values in worker order, after all
# answers are in; a worker's error is raised then.
ask_workers <- function(cluster, entry, args, same = FALSE) {
  settle_workers(cluster)
  on.exit(settle_workers(cluster))
  bytes <- if (same) request_bytes(entry, args)
  for (w in seq_along(cluster)) {
    post_request(cluster, w, if (same) bytes else request_bytes(entry, args[[w]]))
  }
  answers <- lapply(seq_along(cluster), function(w) receive_message(cluster, w))
  Map(answer_value, answers, seq_along(cluster))
}

# Loads the package on the workers and brings each in step: a request tagged
# with a token is sent and answers are read until the one with the token
# comes back, so answers left by an interrupted call (of this package or of
# any other) are read and discarded.
attach_workers <- function(cluster) {
  on.exit(settle_workers(cluster))
  token <- next_chunk_key("token")
  bytes <- request_bytes("identity", list(NULL), paths = .libPaths(), tag = token)
  for (w in seq_along(cluster)) {
    forget_owed(cluster[[w]])
    post_request(cluster, w, bytes)
  }
  for (w in seq_along(cluster)) {
    repeat {
      message <- receive_message(cluster, w)
      if (identical(message$tag, token)) break
      # A stale answer: the token's answer is still owed.
      count_owed(cluster[[w]], 1L)
    }
    answer_value(message, w)
  }
  invisible(NULL)
}

# Runs tasks 1..n on the workers, each sent to the next free worker, with
# `args(task)` the arguments of run_resident_task. Returns the results in
# task order; after a failure no new task starts, and the error is raised
# when the tasks under way are done.
balance_tasks <- function(cluster, n, args, done) {
  settle_workers(cluster)
  on.exit(settle_workers(cluster))
  results <- vector("list", n)
  running <- integer(length(cluster))
  next_task <- 1L
  failure <- NULL
  repeat {
    for (w in which(running == 0L)) {
      if (next_task > n || !is.null(failure)) break
      post_request(cluster, w, request_bytes("run_resident_task", args(next_task)))
      running[w] <- next_task
      next_task <- next_task + 1L
    }
    busy <- which(running > 0L)
    if (!length(busy)) break
    ready <- socketSelect(lapply(cluster[busy], `[[`, "con"))
    if (!any(ready)) next
    w <- busy[which(ready)[1]]
    message <- receive_message(cluster, w)
    task <- running[w]
    running[w] <- 0L
    result <- tryCatch(answer_value(message, w), error = function(e) e)
    if (inherits(result, "error")) {
      failure <- failure %||% result
    } else {
      results[[task]] <- result
      done(task, result)
    }
  }
  if (!is.null(failure)) stop(failure)
  results
}

# Element-wise sum of a list of equally shaped results (numbers, vectors,
# matrices or lists of them), added in list order.
add_in_order <- function(results) {
  Reduce(function(total, next_one) {
    if (is.list(total)) Map(`+`, total, next_one) else total + next_one
  }, results[-1], results[[1]])
}

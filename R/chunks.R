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
# unread for the next call to take for its own (see `settle_workers()`),
# nor a message half sent or half read (see `post_request()`). Every wait
# on a worker ends with its answer, an interrupt or an error.

# ---- Plans ------------------------------------------------------------------

# The options that size the work, in bytes: their defaults (a reader may
# give its own), and the least values they take (below 1 KiB a budget would hold a unit or two, and the
# work would crawl; 0 copies no data to workers).
byte_options <- list(
  Quillfern.chunk_bytes = c(default = 256 * 2^20, least = 2^10),
  Quillfern.block_bytes = c(default = 16 * 2^20, least = 2^10),
  Quillfern.copy_bytes = c(default = 256 * 2^20, least = 0))

# The value of option `name`, one of `byte_options`, after checking it;
# `default` when it is unset.
byte_option <- function(name, default = byte_options[[name]][["default"]]) {
  limits <- byte_options[[name]]
  value <- getOption(name, default)
  if (!(is.double(value) || is.integer(value)) || length(value) != 1 || !is.finite(value) ||
      value < limits[["least"]]) {
    stop(sprintf("option \"%s\" must be a finite number of bytes, at least %s, not %s",
                 name, format(limits[["least"]]), describe_value(value)), call. = FALSE)
  }
  value
}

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
chunk_size <- function(bytes_per_unit, budget = byte_option("Quillfern.chunk_bytes")) {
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
chunk_plan <- function(work, bytes, least, budget = byte_option("Quillfern.chunk_bytes")) {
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
#
# `prepare`, the name of a function of this package or NULL, makes the
# chunks a process holds ready to evaluate where they are held: by each
# worker on the chunks it receives, and here before the first run here. It
# adds what takes less time to make than to send (such as simulation
# draws); `bytes` is then the size of the prepared chunks, for the limit on
# copies.
chunk_engine <- function(chunks, cluster = NULL, tasks = 1L, prepare = NULL,
                         bytes = data_bytes(chunks)) {
  workers <- cluster_size(cluster)
  spread <- workers > 0 && length(chunks) >= 2
  copies <- workers > 0 && tasks >= 2 && (tasks >= workers || length(chunks) < workers) &&
    bytes <= byte_option("Quillfern.copy_bytes")
  record <- list(workers = if (spread || copies) workers else 0L, chunks = length(chunks),
                 evaluations = if (spread) "workers" else "caller",
                 tasks = if (copies) "workers" else "caller")
  held_here <- NULL
  run_here <- function(fun, ...) {
    if (is.null(held_here)) held_here <<- prepare_chunks(chunks, prepare)
    lapply(held_here, chunk_function(fun), ...)
  }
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
      if (own) stop_workers(cluster) else try(drop_chunks(cluster, key), silent = TRUE)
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
    ask_workers(cluster, "store_resident_chunks", list(key, chunks, prepare), same = TRUE)
    which_chunks <- shares
  } else {
    ask_workers(cluster, "store_resident_chunks",
                lapply(shares, function(mine) list(key, chunks[mine], prepare)))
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
  # Should the start fail part-way, the workers that have connected are
  # stopped by closing their sockets, the only hold left on them (each
  # worker ends when its socket closes). A worker still trying to connect
  # when the start is interrupted gives up after `setup_timeout` seconds
  # (2 minutes by default); it connects at once while this process listens.
  connections <- getAllConnections()
  started <- FALSE
  on.exit(if (!started) close_sockets(setdiff(getAllConnections(), connections)), add = TRUE)
  cluster <- tryCatch(
    parallel::makePSOCKcluster(n, useXDR = FALSE, setup_timeout = 15,
                               rscript_args = c("-e", shQuote("options(socketOptions = 'no-delay')"))),
    error = function(e) {
      stop(sprintf("\"cluster\": could not start %d workers: %s", n, conditionMessage(e)),
           call. = FALSE)
    })
  started <- TRUE
  cluster
}

# Closes the socket connections among the connections numbered `ids`.
close_sockets <- function(ids) {
  for (id in ids) {
    con <- getConnection(id)
    if (inherits(con, "sockconn")) close(con)
  }
}

# Stops the workers of a cluster the engine started, each on its own, so
# that one which has stopped already does not keep the others running.
stop_workers <- function(cluster) {
  for (w in seq_along(cluster)) {
    forget_worker(cluster[[w]])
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

store_resident_chunks <- function(key, chunks, prepare = NULL) {
  assign(key, list(chunks = prepare_chunks(chunks, prepare)), envir = resident_chunks)
  NULL
}

prepare_chunks <- function(chunks, prepare) {
  if (is.null(prepare)) chunks else chunk_function(prepare)(chunks)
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

# The function every request but the first asks a worker to call: the
# function of this package named `entry`, with `args`. It is made in the
# base environment and never called here, so it is not byte-compiled and
# travels as a few hundred bytes, where a function of the package would
# carry its byte code (several kB) with every request, and a request of more
# than one write waits for TCP's delayed acknowledgement, some 40 ms.
worker_call <- function() {
  eval(quote(function(entry, args) {
    do.call(get(entry, envir = asNamespace("Quillfern"), mode = "function"), args,
            quote = TRUE)
  }), baseenv())
}

# The function of the first request to a worker (attach_workers()): unless
# the worker has the package loaded already, it loads the copy in `library`,
# the library this session loaded it from, never another installed one;
# the packages it imports are looked for in the worker's libraries and then
# in the caller's, `libraries`. Returns the library of the worker's copy.
worker_attach <- function() {
  eval(quote(function(library, libraries) {
    if (!isNamespaceLoaded("Quillfern")) {
      .libPaths(c(.libPaths(), libraries))
      loadNamespace("Quillfern", lib.loc = library)
    }
    normalizePath(dirname(getNamespaceInfo("Quillfern", "path")))
  }), baseenv())
}

# The library this session loaded the package from.
package_library <- function() normalizePath(dirname(getNamespaceInfo("Quillfern", "path")))

# A request as the bytes of the parallel package's message, asking the
# worker to call `fun` with `args`: serialised once (for every worker that
# gets the same). The native binary format (little-endian on every platform
# R runs on today) writes numbers as they are, several times faster than
# XDR; workers read either.
message_bytes <- function(fun, args, tag = NULL) {
  serialize(list(type = "EXEC", tag = NULL,
                 data = list(fun = fun, return = TRUE, tag = tag, args = args)),
            NULL, xdr = FALSE)
}

request_bytes <- function(entry, args) message_bytes(worker_call(), list(entry, args))

# What the engine knows of each worker in the calls under way, by the id of
# the worker's connection: `owed`, the answers it owes; `token`, the tag of
# the answer of attach_workers() while that is owed (the answers before it
# are stale and owed to no one); `left`, set when a caller stopped waiting
# for the answers (by a second interrupt), so that the calls being unwound
# do not wait for them again. attach_workers() starts afresh.
worker_states <- new.env(parent = emptyenv())

worker_id <- function(node) format(attr(node$con, "conn_id"))

worker_state <- function(node) {
  worker_states[[worker_id(node)]] %||% list(owed = 0L, token = NULL, left = FALSE)
}

set_worker_state <- function(node, state) {
  if (state$owed == 0) forget_worker(node) else assign(worker_id(node), state, envir = worker_states)
}

forget_worker <- function(node) {
  id <- worker_id(node)
  if (exists(id, envir = worker_states, inherits = FALSE)) rm(list = id, envir = worker_states)
}

answers_owed <- function(node) worker_state(node)$owed

# R honours an interrupt wherever it waits on a socket, even where
# interrupts are suspended: in the middle of writing or reading a message.
# A request broken off there leaves its worker waiting for the rest, which
# it takes from the next requests, so that it never answers them; an answer
# broken off leaves its rest to be read as the next answer. So a request
# always goes whole: an interrupt that strikes while it is under way is
# caught, the transfer carried on and the interrupt raised once the request
# is through and counted; a second one (a worker that does not read, or a
# long transfer) breaks it off, and the worker, out of step from then on, is
# stopped by closing its socket. An answer is read to its end in the same
# way where it can be; one cut off is discarded by attach_workers().

# Sends `bytes` to worker w and counts the answer owed; with `token`, the
# answer is the one tagged with it.
post_request <- function(cluster, w, bytes, token = NULL) {
  node <- cluster[[w]]
  interrupted <- NULL
  # A socket whose worker has gone gives a warning ("problem writing to
  # connection"), and the message may be incomplete.
  failed <- suspendInterrupts(tryCatch({
    interrupted <- write_message(cluster, w, bytes)
    state <- worker_state(node)
    state$owed <- state$owed + 1L
    if (!is.null(token)) state$token <- token
    set_worker_state(node, state)
    NULL
  }, warning = conditionMessage, error = conditionMessage))
  if (!is.null(failed)) lost_worker(cluster, w, failed)
  if (!is.null(interrupted)) raise_interrupt(interrupted)
}

# Writes `bytes` to worker w in pieces of 4 kB, each of which a socket that
# can be written takes whole, so that an interrupt, which R raises while it
# waits for the socket to take a piece (here, where interrupts are
# suspended, nowhere else), leaves no piece half written: the piece is
# written again. Returns the interrupt caught after the first piece, if any.
write_message <- function(cluster, w, bytes) {
  con <- cluster[[w]]$con
  pieces <- rawConnection(bytes)
  on.exit(close(pieces))
  count <- ceiling(length(bytes) / 4096)
  written <- 0
  piece <- NULL
  interrupted <- NULL
  repeat {
    caught <- tryCatch({
      while (written < count) {
        piece <- piece %||% readBin(pieces, "raw", 4096)
        writeBin(piece, con)
        piece <- NULL
        written <- written + 1
      }
      NULL
    }, interrupt = identity)
    if (is.null(caught)) break
    # Before the first piece nothing is under way.
    if (written == 0) raise_interrupt(caught)
    if (!is.null(interrupted)) break_off(cluster, w, caught)
    interrupted <- caught
  }
  interrupted
}

# The next message from worker w, which must owe one: interruptible while
# it waits, carried through to its end (see above) while it reads. An
# answer that an interrupt cuts off all the same (R reads a message in
# pieces as they come, and the interrupt may come between them) leaves the
# worker out of step, and attach_workers() brings it back.
receive_message <- function(cluster, w) {
  node <- cluster[[w]]
  if (answers_owed(node) == 0) stop("internal error: worker ", w, " owes no answer")
  wait_for_message(node)
  interrupted <- NULL
  message <- suspendInterrupts({
    repeat {
      message <- tryCatch(unserialize(node$con), interrupt = identity, error = identity)
      if (!inherits(message, "interrupt") || !is.null(interrupted)) break
      interrupted <- message
    }
    if (is_answer(message)) {
      state <- worker_state(node)
      if (is.null(state$token) || identical(message$tag, state$token)) {
        state$owed <- state$owed - 1L
        state$token <- NULL
        set_worker_state(node, state)
      }
    }
    message
  })
  if (!is_answer(message)) {
    if (!is.null(interrupted)) {
      forget_worker(node)
      raise_interrupt(interrupted)
    }
    lost_worker(cluster, w, if (inherits(message, "error")) conditionMessage(message) else
      "its answer is not one of the parallel package")
  }
  if (!is.null(interrupted)) raise_interrupt(interrupted)
  message
}

is_answer <- function(message) is.list(message) && identical(message$type, "VALUE")

# Waits until a message from `node` can be read, looking every second, so
# that an interrupt ends the wait at once wherever R is.
wait_for_message <- function(node) {
  repeat {
    ready <- tryCatch(socketSelect(list(node$con), timeout = 1), error = function(e) TRUE)
    if (ready) break
  }
}

# Raises an interrupt caught while a message was under way, as R would
# have: handlers of interrupts see it, and without one the call ends.
raise_interrupt <- function(interrupt) {
  signalCondition(interrupt)
  invokeRestart("abort")
}

# Breaks off the request under way to worker w on a second interrupt: the
# worker is out of step, and is stopped by closing its socket.
break_off <- function(cluster, w, interrupt) {
  forget_worker(cluster[[w]])
  try(close(cluster[[w]]$con), silent = TRUE)
  raise_interrupt(interrupt)
}

# No answer is awaited from a worker that has stopped or is out of step.
lost_worker <- function(cluster, w, why) {
  forget_worker(cluster[[w]])
  message <- sprintf(paste("\"cluster\": worker %d does not answer (%s); it may have",
                           "stopped or be out of step: restart the cluster",
                           "(parallel::stopCluster(), then parallel::makeCluster())"), w, why)
  stop(structure(class = c("lost_worker", "error", "condition"),
                 list(message = message, call = NULL)))
}

# The value of an answer, or the error of the worker.
answer_value <- function(message, w) {
  if (!isTRUE(message$success)) {
    stop(sprintf("\"cluster\": worker %d failed: %s", w, message$value), call. = FALSE)
  }
  message$value
}

# Reads and discards the answers still owed by the cluster's workers, so
# that the next request finds no stale answer. It runs before requests and
# when a call ends, normally or by an interrupt or error. When a call ends
# (`leave`), answers that a caller stopped waiting for are not waited for
# again; an interrupt while it waits leaves the answers to the next call's
# attach_workers().
settle_workers <- function(cluster, leave = FALSE) {
  owing <- which(vapply(cluster, answers_owed, 0L) > 0)
  if (!length(owing)) return(invisible(NULL))
  if (leave && any(vapply(cluster[owing], function(node) worker_state(node)$left, TRUE))) {
    return(invisible(NULL))
  }
  settled <- FALSE
  on.exit(if (!settled) {
    for (node in cluster[owing]) {
      state <- worker_state(node)
      state$left <- TRUE
      set_worker_state(node, state)
    }
  })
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
  settled <- TRUE
  invisible(NULL)
}

# Asks every worker to call `entry`: with `args` for all (`same = TRUE`) or
# with args[[w]] for worker w. Returns the values in worker order, after all
# answers are in; a worker's error is raised then.
ask_workers <- function(cluster, entry, args, same = FALSE) {
  settle_workers(cluster)
  on.exit(settle_workers(cluster, leave = TRUE))
  bytes <- if (same) request_bytes(entry, args)
  for (w in seq_along(cluster)) {
    post_request(cluster, w, if (same) bytes else request_bytes(entry, args[[w]]))
  }
  answers <- lapply(seq_along(cluster), function(w) receive_message(cluster, w))
  Map(answer_value, answers, seq_along(cluster))
}

# Drops the chunks held under `key`. When the workers owe answers that a
# caller stopped waiting for, the request is only sent: its answers join
# those that the next call collects.
drop_chunks <- function(cluster, key) {
  if (any(vapply(cluster, function(node) worker_state(node)$left, TRUE))) {
    bytes <- request_bytes("drop_resident_chunks", list(key))
    for (w in seq_along(cluster)) post_request(cluster, w, bytes)
  } else {
    ask_workers(cluster, "drop_resident_chunks", list(key), same = TRUE)
  }
}

# Loads the package on the workers, from the library this session loaded it
# from, and brings each in step: a request tagged with a token is sent and
# answers are read until the one with the token comes back, so answers left
# by an interrupted call (of this package or of any other) are read and
# discarded. A worker whose stream is out of step (an answer cut off by an
# interrupt) gets a new token once all it has sent is discarded. A worker
# that has another copy of the package loaded is an error.
attach_workers <- function(cluster) {
  on.exit(settle_workers(cluster, leave = TRUE))
  library <- package_library()
  attach_request <- function(w) {
    token <- next_chunk_key("token")
    post_request(cluster, w, message_bytes(worker_attach(), list(library, .libPaths()), tag = token),
                 token = token)
    token
  }
  tokens <- vapply(seq_along(cluster), function(w) {
    forget_worker(cluster[[w]])
    attach_request(w)
  }, "")
  for (w in seq_along(cluster)) {
    message <- tryCatch(read_token(cluster, w, tokens[w]), lost_worker = function(e) NULL)
    if (is.null(message)) {
      discard_sent(cluster[[w]])
      token <- attach_request(w)
      message <- read_token(cluster, w, token)
    }
    if (!isTRUE(message$success)) {
      stop(sprintf("\"cluster\": worker %d cannot load Quillfern from %s, the library this session loaded it from: %s",
                   w, library, message$value), call. = FALSE)
    }
    if (!identical(message$value, library)) {
      stop(sprintf(paste("\"cluster\": worker %d has Quillfern loaded from %s, not from %s",
                         "as this session has: restart the cluster",
                         "(parallel::stopCluster(), then parallel::makeCluster())"),
                   w, message$value, library), call. = FALSE)
    }
  }
  invisible(NULL)
}

# The answer of worker w tagged with `token`, after the stale answers
# before it.
read_token <- function(cluster, w, token) {
  repeat {
    message <- receive_message(cluster, w)
    if (identical(message$tag, token)) return(message)
  }
}

# Reads and discards what `node` has sent, byte by byte, until it has sent
# nothing for half a second (or its socket has closed).
discard_sent <- function(node) {
  repeat {
    ready <- tryCatch(socketSelect(list(node$con), timeout = 0.5), error = function(e) FALSE)
    if (!ready) break
    byte <- tryCatch(readBin(node$con, "raw", 1), error = function(e) raw(0))
    if (!length(byte)) break
  }
}

# Runs tasks 1..n on the workers, each sent to the next free worker, with
# `args(task)` the arguments of run_resident_task. Returns the results in
# task order; after a failure no new task starts, and the error is raised
# when the tasks under way are done.
balance_tasks <- function(cluster, n, args, done) {
  settle_workers(cluster)
  on.exit(settle_workers(cluster, leave = TRUE))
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
    # Looking every second, as in wait_for_message().
    ready <- tryCatch(socketSelect(lapply(cluster[busy], `[[`, "con"), timeout = 1),
                      error = function(e) rep(TRUE, length(busy)))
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

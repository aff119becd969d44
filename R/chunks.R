# Sums over units in fixed chunks, evaluated in this process or on the
# workers of a `parallel` cluster.
#
# A chunk plan depends on the data alone (consecutive units, a size chosen
# from a memory budget), never on the number of workers. On a cluster every
# worker receives its chunks once and keeps them under a key; an evaluation
# sends only the function and its (small) arguments and gets back one result
# per chunk. Results are returned in plan order and added up by the caller in
# that order: a worker never adds up its own chunks, so the bits of the total
# do not depend on how many workers there are or which chunk ran where.

# Where a worker keeps the chunks it was sent, by key.
resident_chunks <- new.env(parent = emptyenv())

# Counter behind the keys; keys never come from the random number generator,
# so a fit leaves the user's random stream alone.
chunk_keys <- new.env(parent = emptyenv())
chunk_keys$count <- 0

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

# An engine over the list `chunks`, local or on `cluster` (NULL, or a cluster
# of the parallel package). `run(fun, ...)` returns the list of
# fun(chunk, ...) in plan order; `close()` drops the chunks held by workers.
# `fun` must be a function defined at the top level of this package, so that
# only its name-space reference and code travel to the workers, or the name
# of one. A name keeps the message small: a function travels with its code
# (several kB), and a socket message of more than about 1 kB waits for TCP's
# delayed acknowledgement, some 40 ms per evaluation.
chunk_engine <- function(chunks, cluster = NULL) {
  if (is.null(cluster)) {
    return(list(run = function(fun, ...) lapply(chunks, chunk_function(fun), ...),
                close = function() invisible(NULL),
                workers = 0L))
  }
  if (!inherits(cluster, "cluster")) {
    stop("\"cluster\" must be a cluster from the parallel package (or NULL)", call. = FALSE)
  }
  chunk_keys$count <- chunk_keys$count + 1
  key <- sprintf("chunks%d.%d", Sys.getpid(), chunk_keys$count)
  n_workers <- length(cluster)
  # Contiguous runs of the plan per worker, so that concatenating the
  # workers' answers restores plan order.
  owner <- if (length(chunks)) {
    ceiling(seq_along(chunks) * n_workers / length(chunks))
  } else integer(0)
  parallel::clusterCall(cluster, attach_chunk_worker, .libPaths())
  parts <- unname(split(chunks, factor(owner, levels = seq_len(n_workers))))
  parallel::clusterApply(cluster, parts, store_resident_chunks, key = key)
  closed <- FALSE
  list(
    run = function(fun, ...) {
      answers <- parallel::clusterCall(cluster, run_resident_chunks, key, fun, list(...))
      unlist(answers, recursive = FALSE, use.names = FALSE)
    },
    close = function() {
      if (!closed) {
        closed <<- TRUE
        try(parallel::clusterCall(cluster, drop_resident_chunks, key), silent = TRUE)
      }
      invisible(NULL)
    },
    workers = n_workers
  )
}

# On a worker: load this package from the caller's libraries (kept after the
# worker's own, which may be another host's).
attach_chunk_worker <- function(paths) {
  .libPaths(c(.libPaths(), paths))
  loadNamespace("Quillfern")
  NULL
}

store_resident_chunks <- function(part, key) {
  assign(key, part, envir = asNamespace("Quillfern")$resident_chunks)
  NULL
}

run_resident_chunks <- function(key, fun, args) {
  chunks <- get(key, envir = asNamespace("Quillfern")$resident_chunks)
  fun <- chunk_function(fun)
  lapply(chunks, function(chunk) do.call(fun, c(list(chunk), args)))
}

# A chunk function, given as itself or by its name in this package.
chunk_function <- function(fun) {
  if (is.character(fun)) get(fun, envir = asNamespace("Quillfern"), mode = "function") else fun
}

drop_resident_chunks <- function(key) {
  store <- asNamespace("Quillfern")$resident_chunks
  if (exists(key, envir = store, inherits = FALSE)) rm(list = key, envir = store)
  NULL
}

# Element-wise sum of a list of equally shaped results (numbers, vectors,
# matrices or lists of them), added in list order.
add_in_order <- function(results) {
  Reduce(function(total, next_one) {
    if (is.list(total)) Map(`+`, total, next_one) else total + next_one
  }, results[-1], results[[1]])
}

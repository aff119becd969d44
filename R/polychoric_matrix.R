# A correlation matrix: the tables of all pairs of columns, fitted in fixed
# chunks of pairs by the chunk engine, and packed for the trip to workers.

polychoric_matrix <- function(data, method, std_err, cluster, options, call) {
  data <- as.data.frame(data, stringsAsFactors = FALSE)
  if (ncol(data) < 2) stop("\"x\" must have at least two columns", call. = FALSE)
  variables <- make.unique(names(data))
  coded <- lapply(seq_along(data), function(k) {
    ordinal_codes(data[[k]], sprintf("x[, %d]", k))
  })
  p <- length(coded)
  pairs <- which(upper.tri(diag(p)), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
  tables <- lapply(seq_len(nrow(pairs)), function(k) {
    pair_table(coded[[pairs[k, 1]]], coded[[pairs[k, 2]]])
  })
  # Chunks of pairs fixed by the data alone.
  ranges <- chunk_ranges(length(tables), 16)
  chunks <- lapply(ranges, function(range) pack_tables(tables[range]))
  engine <- chunk_engine(chunks, cluster)
  on.exit(engine$close(), add = TRUE)
  progress <- if (options$progress && engine$workers == 0) {
    bar <- utils::txtProgressBar(max = length(chunks), style = 3)
    on.exit(close(bar), add = TRUE)
    bar
  }
  # By name, so that a run sends the workers a short message.
  results <- engine$run("fit_packed_tables", method = method, std_err = std_err,
                        options = options, progress = progress)
  if (options$progress && engine$workers > 0) {
    message(sprintf("%d pairs estimated on %d workers", length(tables), engine$workers))
  }
  pair_names <- sprintf("%s-%s", variables[pairs[, 1]], variables[pairs[, 2]])
  for (k in seq_along(results)) {
    warned <- ranges[[k]][results[[k]]$warned]
    for (j in seq_along(warned)) {
      for (text in results[[k]]$warnings[[j]]) {
        warning(sprintf("%s: %s", pair_names[warned[j]], text), call. = FALSE)
      }
    }
  }
  estimates <- do.call(cbind, lapply(results, `[[`, "estimates"))
  fill <- function(values, diagonal) {
    m <- matrix(NA_real_, p, p, dimnames = list(variables, variables))
    m[pairs] <- values
    m[pairs[, 2:1, drop = FALSE]] <- values
    diag(m) <- diagonal
    m
  }
  rho <- fill(estimates[1, ], 1)
  se <- fill(if (std_err) estimates[2, ] else NA_real_, NA)
  nobs <- fill(vapply(tables, sum, 0), vapply(coded, function(v) sum(!is.na(v$codes)), 0))
  storage.mode(nobs) <- "integer"
  convergence <- fill(estimates[3, ], NA)
  thresholds <- lapply(coded, function(v) {
    counts <- tabulate(v$codes, length(v$labels))
    labels <- v$labels[counts > 0]
    stats::setNames(margin_thresholds(counts[counts > 0]), threshold_names(labels))
  })
  names(thresholds) <- variables
  min_eigenvalue <- if (anyNA(rho)) NA_real_ else {
    min(eigen(rho, symmetric = TRUE, only.values = TRUE)$values)
  }
  if (!is.na(min_eigenvalue) && min_eigenvalue <= 0) {
    warning(sprintf("the correlation matrix is not positive definite (smallest eigenvalue %.3g)",
                    min_eigenvalue), call. = FALSE)
  }
  structure(list(rho = rho, std_err = se, nobs = nobs, thresholds = thresholds,
                 convergence = convergence, min_eigenvalue = min_eigenvalue,
                 method = method, call = call),
            class = "polychoric_matrix")
}

# Fits the packed tables of one chunk of pairs. Returns the estimates as a
# matrix with rows rho, standard error and convergence code and a column
# per table, and the warnings of the tables (by position) that have any.
fit_packed_tables <- function(chunk, method, std_err, options, progress = NULL) {
  fits <- lapply(unpack_tables(chunk), fit_table, method, std_err, options)
  if (!is.null(progress)) utils::setTxtProgressBar(progress, utils::getTxtProgressBar(progress) + 1)
  warnings <- lapply(fits, `[[`, "warnings")
  warned <- which(lengths(warnings) > 0)
  list(estimates = vapply(fits, function(fit) c(fit$rho, fit$std_err, fit$convergence), 0[1:3]),
       warned = warned, warnings = warnings[warned])
}

# A chunk of tables packed for the trip to a worker: the number of tables,
# the rows and columns of each, then the counts, as unsigned integers of
# the fewest bytes (1, 2 or 4, given first) that hold them all. A worker's
# share of a matrix of a few thousand observations then fits one socket
# write, which spares it the wait (about 40 ms) that TCP's delayed
# acknowledgement adds to messages written in several pieces.
pack_tables <- function(tables) {
  values <- as.integer(c(length(tables), vapply(tables, dim, 0L[1:2]),
                         unlist(tables, use.names = FALSE)))
  width <- if (max(values) < 2^8) 1L else if (max(values) < 2^16) 2L else 4L
  c(as.raw(width), writeBin(values, raw(), size = width, endian = "little"))
}

# The tables (matrices of counts, without names) of a packed chunk.
unpack_tables <- function(packed) {
  width <- as.integer(packed[1])
  values <- readBin(packed[-1], "integer", n = (length(packed) - 1) / width, size = width,
                    signed = width == 4, endian = "little")
  n_tables <- values[1]
  dims <- matrix(values[1 + seq_len(2 * n_tables)], 2)
  size <- dims[1, ] * dims[2, ]
  start <- 1 + 2 * n_tables + cumsum(size) - size
  lapply(seq_len(n_tables), function(k) {
    matrix(as.double(values[start[k] + seq_len(size[k])]), dims[1, k], dims[2, k])
  })
}


# Bad-input sweep of the .Call entry points.
#
# Every entry point is called directly with generated arguments: every R
# type, empty and mismatched shapes, wrong lengths, special values, counts at
# and just past their 32-bit limits, and random valid inputs. A call passes
# when
#   - the arguments fail to convert and the error is exactly the one the entry
#     frame gives for the first bad argument (predicted from the arguments);
#   - otherwise it returns a result of the documented shape, or raises one of
#     the kernel's fixed messages or the matrix library's size message;
#   - a call on valid input succeeds;
#   - every argument is bit for bit unchanged afterwards.
# `sweep_kernels` has one row per entry point and `sweep_messages` lists every
# error a kernel may raise. Rows whose routine is not registered are skipped.
#
# Calls are reproducible: call j of kernel k in a sweep with seed s draws its
# arguments after set.seed(sweep_seed(s, j)), so `sweep_case(k, s, j)`
# rebuilds them.

# ---- Argument conversion as the entry frame performs it ---------------------

sweep_numeric_types <- c("logical", "integer", "double", "complex", "raw")
sweep_int_max <- 2147483647
sweep_uword_max <- 4294967295

# The error (message and class) the entry frame raises for `args` of the given
# kinds before the kernel runs, or NULL when every argument converts. Arrays
# are converted first, in argument order; the order among scalars is free, so
# with several bad scalars any of their messages is accepted.
sweep_conversion_error <- function(kinds, args) {
  type_error <- function(x, target) {
    sprintf("Not compatible with requested type: [type=%s; target=%s].", typeof(x), target)
  }
  for (i in which(kinds %in% c("matrix", "vector"))) {
    x <- args[[i]]
    if (!typeof(x) %in% sweep_numeric_types) {
      return(list(message = type_error(x, "double"), class = "Rcpp::not_compatible"))
    }
    if (kinds[[i]] == "matrix" && length(attr(x, "dim")) != 2) {
      return(list(message = "Not a matrix.", class = "Rcpp::not_a_matrix"))
    }
  }
  targets <- c(double = "double", int = "integer", logical = "logical")
  bad <- character(0)
  for (i in which(kinds %in% names(targets))) {
    x <- args[[i]]
    if (length(x) != 1) {
      bad <- c(bad, sprintf("Expecting a single value: [extent=%d].", length(x)))
    } else if (!typeof(x) %in% sweep_numeric_types) {
      bad <- c(bad, type_error(x, targets[[kinds[[i]]]]))
    }
  }
  if (length(bad) > 0) return(list(message = bad, class = "Rcpp::not_compatible"))
  NULL
}

# Scalars as the kernel receives them (arguments known to convert).
arg_double <- function(x) suppressWarnings(as.double(x))
arg_int <- function(x) {
  v <- suppressWarnings(as.integer(x))
  if (is.na(v)) -2147483648 else v
}
arg_bool <- function(x) {
  v <- suppressWarnings(as.logical(x))
  is.na(v) || v
}
# A whole number from 0 to 2147483647 as a count, or NA.
arg_count <- function(x) {
  v <- arg_double(x)
  if (is.finite(v) && v >= 0 && v == floor(v) && v <= sweep_int_max) v else NA_real_
}
n_rows <- function(x) as.double(attr(x, "dim")[1])
n_cols <- function(x) as.double(attr(x, "dim")[2])
n_elem <- function(x) as.double(length(x))

# ---- Result shapes ----------------------------------------------------------

shape_matrix <- function(rows, cols) list(kind = "matrix", dim = c(rows, cols))
shape_vector <- function(length) list(kind = "vector", length = length)
shape_list <- function(...) list(kind = "list", parts = list(...))

# NULL when `res` has the shape `expected`, otherwise what is wrong.
sweep_shape_problem <- function(res, expected, where = "result") {
  switch(expected$kind,
    matrix = {
      d <- expected$dim
      if (any(d > sweep_int_max) || prod(d) > sweep_uword_max) {
        return(sprintf("%s would be %s x %s, which no R matrix can be, but the call succeeded",
                       where, format(d[1], scientific = FALSE), format(d[2], scientific = FALSE)))
      }
      if (!is.double(res) || !identical(attributes(res), list(dim = as.integer(d)))) {
        return(sprintf("%s is not a %g x %g numeric matrix: %s", where, d[1], d[2],
                       paste(utils::capture.output(utils::str(res)), collapse = " ")))
      }
      NULL
    },
    vector = {
      if (!is.double(res) || !is.null(attributes(res)) || length(res) != expected$length) {
        return(sprintf("%s is not a plain numeric vector of length %g", where, expected$length))
      }
      NULL
    },
    list = {
      parts <- expected$parts
      if (!is.list(res) || !identical(attributes(res), list(names = names(parts)))) {
        return(sprintf("%s is not a list named %s", where,
                       paste(names(parts), collapse = ", ")))
      }
      for (name in names(parts)) {
        problem <- sweep_shape_problem(res[[name]], parts[[name]], paste0(where, "$", name))
        if (!is.null(problem)) return(problem)
      }
      NULL
    })
}

# ---- The errors a call may raise --------------------------------------------
# `source` is the kernel that raises the message, "conversion" for the entry
# frame's argument conversion (checked exactly, see sweep_conversion_error)
# or "matrix library" for the size limit every kernel shares.

sweep_messages <- data.frame(
  source = c(
    "conversion", "conversion", "conversion",
    "matrix library",
    "group_sum_cpp",
    rep("group_weighted_design_cpp", 4),
    rep("logsum_weights_cpp", 2),
    rep("logsum_score_cpp", 4),
    rep("bilinear_reduce_cpp", 4),
    rep("bilinear_cells_cpp", 7),
    rep("mixture_moments_cpp", 4),
    "row_contract_cpp"),
  class = c(
    "Rcpp::not_a_matrix", "Rcpp::not_compatible", "Rcpp::not_compatible",
    "std::logic_error",
    rep("Rcpp::exception", 27)),
  message = c(
    "Not a matrix.",
    "Not compatible with requested type: [type=%s; target=%s].",
    "Expecting a single value: [extent=%i].",
    "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD",
    "Panel boundaries must be ordered integers spanning all rows",
    "Panel boundaries must be ordered integers spanning all rows",
    "Design and weights must have matching rows",
    "Mixture weight dimensions do not agree",
    "Group-weighted design result exceeds 32-bit matrix limits",
    "Mixture rows must be a nonnegative integer within matrix limits",
    "Log terms and mixture rows must agree",
    "Mixture rows must be a nonnegative integer within matrix limits",
    "Log terms and mixture rows must agree",
    "Log terms and score rows must agree",
    "Log-sum score result exceeds 32-bit matrix limits",
    "Bilinear reduction inputs have invalid dimensions or nonfinite values",
    "Bilinear reduction has a nonfinite log term",
    "Bilinear reduction has no finite mass",
    "Bilinear reduction mass is invalid",
    "Bilinear cell reduction dimensions do not agree",
    "Bilinear cell reduction inputs have nonfinite values",
    "Bilinear cell labels must be one-based integers within their cell counts",
    "Bilinear cell reduction has a nonfinite log term",
    "Bilinear cell reduction has a nonfinite positive-weight score",
    "Bilinear cell reduction mass is invalid",
    "Bilinear cell reduction normalized score is invalid",
    "Mixture derivative dimensions do not agree",
    "Mixture rows must be a nonnegative integer within matrix limits",
    "Log terms and mixture rows must agree",
    "Log terms and score rows must agree",
    "Contraction dimensions do not agree"),
  stringsAsFactors = FALSE)

sweep_size_message <- sweep_messages$message[sweep_messages$source == "matrix library"]

# ---- Drawing values ---------------------------------------------------------

sweep_specials <- c(NA, NaN, Inf, -Inf, -0, 1e308, -1e308, 5e-324, 2147483647,
                    2147483648, -2147483648, 4294967295, 4294967296)
sweep_limit_values <- c(2147483647, 2147483648, -2147483648, -2147483649, 4294967295,
                        4294967296, 4294967297, 65536, 46341, 32768, -1, 0, -0, 1, 2,
                        2.5, 0.5, NA, NaN, Inf, -Inf, 1e308, -1e308, 5e-324)

pick <- function(x) x[[sample.int(length(x), 1)]]
chance <- function(p) runif(1) < p

# Counts of rows and lengths, mostly above 16: R pools smaller vectors, which
# hides overruns from memory checkers. Within `empty_draws()` every count is
# the smallest allowed.
sweep_draws <- new.env()
sweep_draws$empty <- FALSE
draw_count <- function(min = 0) {
  if (sweep_draws$empty) return(min)
  if (chance(0.25)) sample(min:max(min, 3), 1) else sample(17:48, 1)
}
empty_draws <- function(expr) {
  sweep_draws$empty <- TRUE
  on.exit(sweep_draws$empty <- FALSE)
  expr
}
draw_width <- function(max = 4) sample(0:max, 1)
draw_numbers <- function(n, special = 0.05) {
  x <- round(rnorm(n) * pick(c(1, 10, 1000)), pick(0:3))
  hit <- runif(n) < special
  x[hit] <- sample(sweep_specials, sum(hit), replace = TRUE)
  x
}
draw_matrix <- function(rows, cols, special = 0.05) {
  matrix(draw_numbers(rows * cols, special), rows, cols)
}
# Log terms: finite, with some -Inf (zero weight), NaN and +Inf when allowed.
draw_logs <- function(n, undefined = TRUE) {
  x <- round(rnorm(n) * pick(c(1, 5, 50)), 2)
  x[runif(n) < 0.15] <- -Inf
  if (undefined) x[runif(n) < 0.03] <- pick(list(NaN, NA, Inf))
  x
}
draw_bounds <- function(n_rows) {
  n_panels <- if (n_rows == 0) sample(0:3, 1) else sample(1:6, 1)
  if (n_panels == 0) return(0)
  c(0, sort(sample(0:n_rows, n_panels - 1, replace = TRUE)), n_rows)
}

# A closure whose environment survives a deep copy by reference.
sweep_closure <- function(x) x
environment(sweep_closure) <- baseenv()

# An object of any R type, shape or special value.
draw_any <- function() {
  n <- sample(17:40, 1)
  switch(sample.int(44, 1),
    NULL,
    TRUE,
    NA,
    logical(0),
    sample(c(TRUE, FALSE, NA), n, replace = TRUE),
    matrix(sample(c(TRUE, FALSE, NA), 2 * n, replace = TRUE), n),
    1L,
    NA_integer_,
    integer(0),
    seq_len(n),
    matrix(seq_len(2 * n), n),
    pick(sweep_specials),
    pick(sweep_limit_values),
    numeric(0),
    c(1, 2),
    draw_numbers(n, 0.3),
    as.double(seq_len(n)),
    draw_matrix(n, sample(1:3, 1), 0.2),
    matrix(0, 0, 0),
    matrix(0, 0, sample(1:5, 1)),
    matrix(0, sample(1:5, 1), 0),
    matrix(pick(sweep_specials), 1, 1),
    array(draw_numbers(2 * 3 * n), c(2, 3, n)),
    array(1, c(1, 1, 1)),
    complex(real = 1, imaginary = 2),
    complex(0),
    matrix(complex(real = draw_numbers(2 * n), imaginary = 1), n),
    as.raw(1),
    raw(0),
    matrix(as.raw(seq_len(2 * n) %% 256), n),
    "3",
    character(0),
    matrix(as.character(seq_len(2 * n)), n),
    list(1),
    list(),
    matrix(as.list(seq_len(4)), 2),
    data.frame(a = seq_len(n), b = draw_numbers(n)),
    data.frame(),
    data.frame(a = 1),
    sweep_closure,
    sum,
    factor(sample(c("a", "b"), n, replace = TRUE)),
    structure(numeric(0), dim = c(0L, pick(c(65536L, 65537L, 1073741824L, 2147483647L)))),
    structure(numeric(0), dim = c(pick(c(65536L, 2147483647L)), 0L)))
}

# `x` stored as another numeric type, attributes kept.
retype <- function(x, type) {
  y <- suppressWarnings(switch(type,
    integer = as.integer(x),
    logical = as.logical(x),
    complex = as.complex(x),
    raw = as.raw(ifelse(is.finite(x) & x >= 0 & x < 256, x, 0))))
  attributes(y) <- attributes(x)
  y
}

# `x` with a wrong shape for an argument of the given kind.
reshape_arg <- function(x, kind) {
  if (kind == "matrix") {
    r <- n_rows(x)
    c <- n_cols(x)
    switch(sample.int(11, 1),
      draw_matrix(r + 1, c),
      draw_matrix(max(r - 1, 0), c),
      draw_matrix(r, c + 1),
      draw_matrix(r, max(c - 1, 0)),
      t(x),
      as.vector(x),
      array(x, c(r, c, 1)),
      matrix(0, 0, 0),
      matrix(0, 0, c),
      matrix(0, r, 0),
      draw_matrix(1, 1))
  } else if (kind == "vector") {
    n <- length(x)
    switch(sample.int(8, 1),
      x[-1],
      x[-n],
      c(x, draw_numbers(1)),
      numeric(0),
      draw_numbers(1),
      matrix(x, ncol = 1),
      array(x, c(1, n, 1)),
      c(x, x))
  } else {
    switch(sample.int(7, 1),
      x[0],
      c(x, x),
      matrix(x, 1, 1),
      list(x),
      as.character(x),
      array(x, c(1, 1, 1)),
      rep(x, sample(17:20, 1)))
  }
}

# ---- Calling an entry point and judging the outcome -------------------------

sweep_symbol <- function(kernel) {
  tryCatch(getNativeSymbolInfo(paste0("_Quillfern_", kernel), PACKAGE = "Quillfern"),
           error = function(e) NULL)
}

# A copy of `x` that shares no memory with it.
deep_copy <- function(x) unserialize(serialize(x, NULL))

# Runs one call and returns NULL when it passed, else what went wrong.
# `must_succeed`: the arguments are valid. `expect_error`: the exact message
# the call must fail with, or NA for any of the kernel's messages.
sweep_check <- function(kernel, args, must_succeed = FALSE, expect_error = NULL,
                        call_fun = NULL) {
  row <- sweep_kernels[[kernel]]
  before <- lapply(args, deep_copy)
  if (is.null(call_fun)) {
    sym <- sweep_symbol(kernel)
    call_fun <- function() do.call(.Call, c(list(sym), args))
  }
  outcome <- withCallingHandlers(
    tryCatch(list(value = call_fun()), error = function(e) list(error = e)),
    warning = function(w) invokeRestart("muffleWarning"))

  changed <- !mapply(identical, args, before,
                     MoreArgs = list(num.eq = FALSE, single.NA = TRUE, attrib.as.set = FALSE))
  if (any(changed)) {
    return(paste("argument changed by the call:", paste(names(args)[changed], collapse = ", ")))
  }

  conversion <- sweep_conversion_error(row$kinds, args)
  must_fail <- !is.null(expect_error)
  if (identical(expect_error, NA)) {
    expect_error <- NULL
  } else if (must_fail) {
    conversion <- list(message = expect_error,
                       class = sweep_messages$class[match(expect_error, sweep_messages$message)])
  }
  if (is.null(outcome$error)) {
    if (!is.null(conversion)) {
      return(paste("succeeded, expected the error:", conversion$message[1]))
    }
    if (must_fail) return("succeeded, expected one of the kernel's errors")
    return(sweep_shape_problem(outcome$value, row$shape(args)))
  }

  e <- outcome$error
  msg <- conditionMessage(e)
  if (!is.null(conversion)) {
    allowed <- conversion$message
    classes <- rep_len(conversion$class, length(allowed))
  } else if (must_succeed) {
    return(paste("valid input failed:", msg))
  } else {
    own <- sweep_messages$source %in% c(kernel, "matrix library")
    allowed <- sweep_messages$message[own]
    classes <- sweep_messages$class[own]
  }
  hit <- match(msg, allowed)
  if (is.na(hit)) {
    return(paste("unexpected error:", msg, "| expected:", paste(allowed, collapse = " or ")))
  }
  expected_class <- c(classes[hit], "C++Error", "error", "condition")
  if (!identical(class(e), expected_class)) {
    return(paste("error", sQuote(msg), "has class", paste(class(e), collapse = ", ")))
  }
  NULL
}

# ---- Generated cases --------------------------------------------------------

sweep_strategies <- c(valid = 3, type = 3, coerce = 2, shape = 3, special = 3,
                      scalar = 3, big = 1, chaos = 2)
sweep_budget <- 4e6

sweep_seed <- function(seed, j) (seed * 1000003 + j) %% 2147483647

# Arguments for call j of `kernel` in a sweep with `seed`: list(strategy,
# args). Draws whose valid outcome would cost more than `sweep_budget`
# elements of memory or work are drawn again.
sweep_case <- function(kernel, seed, j) {
  set.seed(sweep_seed(seed, j), kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  row <- sweep_kernels[[kernel]]
  for (attempt in 1:50) {
    strategy <- sample(names(sweep_strategies), 1, prob = sweep_strategies)
    args <- sweep_mutate(row, strategy)
    if (!is.null(sweep_conversion_error(row$kinds, args)) ||
        suppressWarnings(row$cost(args)) <= sweep_budget) {
      return(list(strategy = strategy, args = args))
    }
  }
  list(strategy = "valid", args = empty_draws(row$valid()))
}

# Evaluates `expr` and puts R's random-number state back as it was.
with_own_rng <- function(expr) {
  old_seed <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old_seed)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old_seed, envir = globalenv()))
  expr
}

sweep_mutate <- function(row, strategy) {
  # Counts past the limits meet otherwise empty arguments, so that they can
  # pass the kernel's checks without huge memory.
  args <- if (strategy == "big") empty_draws(row$valid()) else row$valid()
  kinds <- row$kinds
  arrays <- which(kinds %in% c("matrix", "vector"))
  scalars <- which(!kinds %in% c("matrix", "vector"))
  one <- function(set) set[sample.int(length(set), 1)]
  switch(strategy,
    valid = {},
    type = {
      i <- sample.int(length(args), 1)
      args[i] <- list(draw_any())
    },
    coerce = {
      for (i in seq_along(args)) {
        if (chance(0.5)) args[[i]] <- retype(args[[i]], pick(c("integer", "logical", "complex", "raw")))
      }
    },
    shape = {
      i <- sample.int(length(args), 1)
      args[i] <- list(reshape_arg(args[[i]], kinds[[i]]))
    },
    special = {
      i <- one(c(arrays, scalars))
      x <- args[[i]]
      if (length(x) > 0) {
        pos <- sample.int(length(x), min(length(x), sample(1:3, 1)))
        x[pos] <- sample(sweep_specials, length(pos), replace = TRUE)
      }
      args[[i]] <- x
    },
    scalar = {
      if (length(scalars) == 0) return(sweep_mutate(row, "special"))
      for (i in scalars) {
        if (chance(0.7)) {
          v <- pick(sweep_limit_values)
          if (chance(0.3) && !is.na(v) && abs(v) <= sweep_int_max && v == floor(v)) v <- as.integer(v)
          args[[i]] <- v
        }
      }
    },
    big = {
      i <- one(arrays)
      big <- pick(c(65535L, 65536L, 65537L, 1073741824L, 2147483647L))
      args[[i]] <- if (kinds[[i]] == "matrix" && chance(0.5)) {
        structure(numeric(0), dim = c(0L, big))
      } else if (kinds[[i]] == "matrix") {
        structure(numeric(0), dim = c(big, 0L))
      } else {
        numeric(0)
      }
    },
    chaos = {
      for (i in seq_along(args)) {
        if (chance(0.5)) args[i] <- list(draw_any())
      }
    })
  args
}

# Runs the fixed limit cases of each kernel, then `calls` generated calls
# shared out among the kernels. Returns the counts and the failures.
run_sweep <- function(calls, seed = 1, kernels = sweep_active_kernels(), max_failures = 50) {
  with_own_rng(run_sweep_calls(calls, seed, kernels, max_failures))
}

run_sweep_calls <- function(calls, seed, kernels, max_failures) {
  failures <- list()
  made <- stats::setNames(integer(length(kernels)), kernels)
  note <- function(kernel, what, args, problem) {
    if (length(failures) < max_failures) {
      failures[[length(failures) + 1]] <<- list(kernel = kernel, case = what,
                                                problem = problem, args = args)
    }
  }
  for (kernel in kernels) {
    cases <- sweep_kernels[[kernel]]$limits
    for (k in seq_along(cases)) {
      case <- cases[[k]]
      problem <- sweep_check(kernel, case$args, must_succeed = is.null(case$error),
                             expect_error = case$error)
      made[[kernel]] <- made[[kernel]] + 1L
      if (!is.null(problem)) note(kernel, sprintf("limit case %d", k), case$args, problem)
    }
    n <- calls %/% length(kernels) + (match(kernel, kernels) <= calls %% length(kernels))
    for (j in seq_len(n)) {
      case <- sweep_case(kernel, seed, j)
      problem <- sweep_check(kernel, case$args, must_succeed = case$strategy == "valid")
      made[[kernel]] <- made[[kernel]] + 1L
      if (!is.null(problem)) {
        note(kernel, sprintf("sweep_case(\"%s\", %s, %d) [%s]", kernel, format(seed), j,
                             case$strategy), case$args, problem)
      }
    }
  }
  list(calls = made, failures = failures)
}

format_failures <- function(failures) {
  vapply(failures, function(f) {
    args <- utils::capture.output(utils::str(f$args, vec.len = 3, give.attr = TRUE))
    paste0(f$kernel, " ", f$case, ": ", f$problem, "\n  ",
           paste(utils::head(args, 20), collapse = "\n  "))
  }, character(1))
}

sweep_active_kernels <- function() {
  names(sweep_kernels)[vapply(names(sweep_kernels),
                              function(k) !is.null(sweep_symbol(k)), logical(1))]
}

# A handful of deterministic calls per kernel that go through every kind of
# argument conversion: valid doubles, integer, logical and raw storage,
# scalars of other types, and each kind of conversion failure.
conversion_cases <- function(kernel) {
  with_own_rng({
    set.seed(7, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
    conversion_case_list(sweep_kernels[[kernel]])
  })
}

conversion_case_list <- function(row) {
  kinds <- row$kinds
  arrays <- which(kinds %in% c("matrix", "vector"))
  scalars <- which(!kinds %in% c("matrix", "vector"))
  base <- row$valid()
  with_arrays <- function(type) {
    a <- base
    for (i in arrays) a[[i]] <- retype(a[[i]], type)
    a
  }
  cases <- list(base, with_arrays("integer"), with_arrays("logical"), with_arrays("raw"))
  other_scalars <- base
  for (i in scalars) {
    other_scalars[[i]] <- switch(kinds[[i]],
      double = as.integer(arg_double(base[[i]])),
      int = as.double(base[[i]]) + 0.5,
      logical = pick(list(1L, 0, NA, 2.5)))
  }
  cases <- c(cases, list(other_scalars))
  first <- arrays[1]
  bad_type <- base
  bad_type[[first]] <- matrix(as.character(seq_len(20)), 4)
  bad_shape <- base
  bad_shape[[first]] <- array(as.numeric(seq_len(24)), c(2, 3, 4))
  cases <- c(cases, list(bad_type, bad_shape, row$limits[[1]]$args))
  if (length(scalars) > 0) {
    bad_length <- base
    bad_length[[scalars[1]]] <- c(1, 2)
    bad_scalar_type <- base
    bad_scalar_type[[scalars[1]]] <- "3"
    cases <- c(cases, list(bad_length, bad_scalar_type))
  }
  cases
}

# ---- The kernels -------------------------------------------------------------
# kinds: the argument kinds in call order ("matrix", "vector", "double",
#   "int", "logical"), named by argument.
# valid(): arguments that must be accepted.
# shape(args): the documented shape of the result for arguments that convert.
# cost(args): elements of memory or work a successful call would take.
# limits: fixed cases at the count limits; `error` is the message they must
#   raise, NA for any of the kernel's messages, or NULL when they must
#   succeed.

fixed_matrix <- function(rows, cols) matrix(seq_len(rows * cols) / 8, rows, cols)
fixed_logs <- function(n) -seq_len(n) / 4
zero_cols <- function(rows) structure(numeric(0), dim = c(as.integer(rows), 0L))
zero_rows <- function(cols) structure(numeric(0), dim = c(0L, as.integer(cols)))
# Cell reduction arguments without points, P = 2.
empty_cells <- function(n_cells_u, n_cells_v) {
  list(log_weight_u = numeric(0), log_weight_v = numeric(0), u = numeric(0), v = numeric(0),
       interaction = 0, score_u = zero_rows(2), score_v = zero_rows(2),
       score_interaction = numeric(2), cell_u = numeric(0), cell_v = numeric(0),
       n_cells_u = n_cells_u, n_cells_v = n_cells_v)
}

sweep_kernels <- list(
  group_sum_cpp = list(
    kinds = c(values = "matrix", panel_bounds = "vector"),
    valid = function() {
      n <- draw_count()
      list(values = draw_matrix(n, draw_width()), panel_bounds = draw_bounds(n))
    },
    shape = function(a) shape_matrix(n_elem(a$panel_bounds) - 1, n_cols(a$values)),
    cost = function(a) (n_elem(a$panel_bounds) + n_rows(a$values)) * n_cols(a$values),
    limits = list(
      list(args = list(values = zero_rows(sweep_int_max), panel_bounds = c(0, 0, 0, 0)),
           error = sweep_size_message),
      list(args = list(values = zero_cols(sweep_int_max), panel_bounds = c(0, 2147483647))),
      list(args = list(values = zero_cols(sweep_int_max), panel_bounds = c(0, 2147483648)),
           error = "Panel boundaries must be ordered integers spanning all rows"),
      list(args = list(values = fixed_matrix(20, 2), panel_bounds = c(0, 4294967296 + 20)),
           error = "Panel boundaries must be ordered integers spanning all rows"),
      list(args = list(values = fixed_matrix(20, 2), panel_bounds = c(0, 4294967296, 20)),
           error = "Panel boundaries must be ordered integers spanning all rows"),
      list(args = list(values = fixed_matrix(20, 2), panel_bounds = c(0, 1e308, 20)),
           error = "Panel boundaries must be ordered integers spanning all rows"),
      list(args = list(values = fixed_matrix(20, 2), panel_bounds = c(-0, 5e-324, 20)),
           error = "Panel boundaries must be ordered integers spanning all rows"))),

  group_weighted_design_cpp = list(
    kinds = c(design = "matrix", weights = "matrix", panel_bounds = "vector",
              mixture_weights = "matrix", use_mixture = "logical"),
    valid = function() {
      n <- draw_count()
      k <- draw_width()
      bounds <- draw_bounds(n)
      use <- chance(0.5)
      mixture <- if (use) {
        m <- draw_matrix(length(bounds) - 1, k, 0.05)
        m[runif(length(m)) < 0.3] <- 0
        m
      } else {
        draw_matrix(draw_width(), draw_width())
      }
      list(design = draw_matrix(n, draw_width()), weights = draw_matrix(n, k),
           panel_bounds = bounds, mixture_weights = mixture, use_mixture = use)
    },
    shape = function(a) {
      panels <- n_elem(a$panel_bounds) - 1
      rows <- if (arg_bool(a$use_mixture)) panels else panels * n_cols(a$weights)
      shape_matrix(rows, n_cols(a$design) + 1)
    },
    cost = function(a) {
      panels <- n_elem(a$panel_bounds)
      k <- max(n_cols(a$weights), 1)
      panels * k * (n_cols(a$design) + 1) + n_rows(a$design) * (k + n_cols(a$design))
    },
    limits = list(
      # 65536 panels of 65536 components: 2^32 result rows.
      list(args = list(design = zero_rows(1), weights = zero_rows(65536),
                       panel_bounds = numeric(65537), mixture_weights = matrix(0, 0, 0),
                       use_mixture = FALSE),
           error = "Group-weighted design result exceeds 32-bit matrix limits"),
      # 2^31 rows of two columns: 2^32 elements.
      list(args = list(design = zero_rows(1), weights = zero_rows(65536),
                       panel_bounds = numeric(32769), mixture_weights = matrix(0, 0, 0),
                       use_mixture = FALSE),
           error = "Group-weighted design result exceeds 32-bit matrix limits"),
      list(args = list(design = zero_rows(sweep_int_max), weights = zero_rows(0),
                       panel_bounds = c(0, 0, 0), mixture_weights = zero_cols(2),
                       use_mixture = TRUE),
           error = "Group-weighted design result exceeds 32-bit matrix limits"),
      # Results R cannot give a "dim": 2^31 columns, or 2^31 rows.
      list(args = list(design = zero_rows(sweep_int_max), weights = zero_rows(0),
                       panel_bounds = 0, mixture_weights = matrix(0, 0, 0),
                       use_mixture = FALSE),
           error = "Group-weighted design result exceeds 32-bit matrix limits"),
      list(args = list(design = zero_rows(0), weights = zero_rows(65536),
                       panel_bounds = numeric(32769), mixture_weights = matrix(0, 0, 0),
                       use_mixture = FALSE),
           error = "Group-weighted design result exceeds 32-bit matrix limits"),
      list(args = list(design = fixed_matrix(20, 2), weights = fixed_matrix(20, 1),
                       panel_bounds = c(0, 20), mixture_weights = matrix(0, 0, 0),
                       use_mixture = NA),
           error = "Mixture weight dimensions do not agree"))),

  logsum_weights_cpp = list(
    kinds = c(log_terms = "vector", mixture_rows = "double"),
    valid = function() {
      r <- draw_count()
      k <- if (r == 0) 0 else draw_width(5)
      list(log_terms = draw_logs(r * k), mixture_rows = if (r == 0) pick(c(0, -0)) else r)
    },
    shape = function(a) {
      r <- arg_double(a$mixture_rows)
      shape_list(value = shape_vector(r),
                 weights = shape_matrix(r, if (r == 0) 0 else n_elem(a$log_terms) / r))
    },
    cost = function(a) {
      r <- arg_count(a$mixture_rows)
      if (is.na(r)) 0 else r + n_elem(a$log_terms)
    },
    limits = list(
      list(args = list(log_terms = fixed_logs(20), mixture_rows = 2147483648),
           error = "Mixture rows must be a nonnegative integer within matrix limits"),
      list(args = list(log_terms = fixed_logs(20), mixture_rows = 4294967297),
           error = "Mixture rows must be a nonnegative integer within matrix limits"),
      list(args = list(log_terms = fixed_logs(20), mixture_rows = 2147483647),
           error = "Log terms and mixture rows must agree"),
      list(args = list(log_terms = fixed_logs(20), mixture_rows = 5e-324),
           error = "Mixture rows must be a nonnegative integer within matrix limits"),
      list(args = list(log_terms = fixed_logs(20), mixture_rows = 1e308),
           error = "Mixture rows must be a nonnegative integer within matrix limits"),
      list(args = list(log_terms = numeric(0), mixture_rows = -0)))),

  logsum_score_cpp = list(
    kinds = c(log_terms = "vector", scores = "matrix", mixture_rows = "double"),
    valid = function() {
      r <- draw_count()
      k <- if (r == 0) 0 else draw_width(5)
      list(log_terms = draw_logs(r * k), scores = draw_matrix(r * k, draw_width()),
           mixture_rows = r)
    },
    shape = function(a) shape_matrix(arg_double(a$mixture_rows), 1 + n_cols(a$scores)),
    cost = function(a) {
      r <- arg_count(a$mixture_rows)
      if (is.na(r)) 0 else r * (2 + n_cols(a$scores)) + n_elem(a$log_terms) * (1 + n_cols(a$scores))
    },
    limits = list(
      # Three rows of 2^31 - 1 scores: more elements than 32 bits count.
      list(args = list(log_terms = numeric(0), scores = zero_rows(sweep_int_max),
                       mixture_rows = 3),
           error = sweep_size_message),
      # No rows and 2^31 columns: no R matrix has that many.
      list(args = list(log_terms = numeric(0), scores = zero_rows(sweep_int_max),
                       mixture_rows = 0),
           error = NA),
      list(args = list(log_terms = fixed_logs(20), scores = fixed_matrix(20, 1),
                       mixture_rows = 4294967297),
           error = "Mixture rows must be a nonnegative integer within matrix limits"),
      list(args = list(log_terms = fixed_logs(20), scores = fixed_matrix(19, 1),
                       mixture_rows = 2147483647),
           error = "Log terms and mixture rows must agree"),
      list(args = list(log_terms = fixed_logs(20), scores = matrix(0, 0, 0),
                       mixture_rows = 20),
           error = "Log terms and score rows must agree"))),

  bilinear_reduce_cpp = list(
    kinds = c(log_weight_u = "vector", log_weight_v = "vector", u = "vector", v = "vector",
              interaction = "double", moments = "logical"),
    valid = function() {
      nu <- draw_count(1)
      nv <- draw_count(1)
      lwu <- draw_logs(nu, undefined = FALSE)
      lwv <- draw_logs(nv, undefined = FALSE)
      lwu[sample.int(nu, 1)] <- 0
      lwv[sample.int(nv, 1)] <- 0
      list(log_weight_u = lwu, log_weight_v = lwv, u = draw_numbers(nu, 0),
           v = draw_numbers(nv, 0), interaction = round(rnorm(1) * 1e-3, 6),
           moments = chance(0.5))
    },
    shape = function(a) {
      nu <- if (arg_bool(a$moments)) n_elem(a$log_weight_u) else 0
      nv <- if (arg_bool(a$moments)) n_elem(a$log_weight_v) else 0
      shape_list(value = shape_vector(1), mu = shape_vector(nu), mv = shape_vector(nv),
                 weighted_v = shape_vector(nu), weighted_u = shape_vector(nv))
    },
    cost = function(a) n_elem(a$log_weight_u) * n_elem(a$log_weight_v) + n_elem(a$u) + n_elem(a$v),
    limits = list(
      list(args = list(log_weight_u = rep(1e308, 20), log_weight_v = rep(1e308, 20),
                       u = numeric(20), v = numeric(20), interaction = 0, moments = TRUE),
           error = "Bilinear reduction has a nonfinite log term"),
      list(args = list(log_weight_u = numeric(20), log_weight_v = numeric(20),
                       u = rep(1e308, 20), v = rep(1e308, 20), interaction = 1, moments = FALSE),
           error = "Bilinear reduction has a nonfinite log term"),
      list(args = list(log_weight_u = rep(-Inf, 20), log_weight_v = numeric(20),
                       u = numeric(20), v = numeric(20), interaction = 0, moments = TRUE),
           error = "Bilinear reduction has no finite mass"),
      list(args = list(log_weight_u = numeric(0), log_weight_v = numeric(20),
                       u = numeric(0), v = numeric(20), interaction = 0, moments = TRUE),
           error = "Bilinear reduction inputs have invalid dimensions or nonfinite values"),
      list(args = list(log_weight_u = numeric(20), log_weight_v = numeric(20),
                       u = numeric(20), v = numeric(20), interaction = 5e-324, moments = NA)))),

  bilinear_cells_cpp = list(
    kinds = c(log_weight_u = "vector", log_weight_v = "vector", u = "vector", v = "vector",
              interaction = "double", score_u = "matrix", score_v = "matrix",
              score_interaction = "vector", cell_u = "vector", cell_v = "vector",
              n_cells_u = "double", n_cells_v = "double"),
    valid = function() {
      nu <- draw_count()
      nv <- draw_count()
      cu <- if (nu == 0) sample(0:4, 1) else sample(1:4, 1)
      cv <- if (nv == 0) sample(0:4, 1) else sample(1:4, 1)
      p <- draw_width(3)
      list(log_weight_u = draw_logs(nu, undefined = FALSE),
           log_weight_v = draw_logs(nv, undefined = FALSE),
           u = draw_numbers(nu, 0), v = draw_numbers(nv, 0),
           interaction = round(rnorm(1) * 1e-3, 6),
           score_u = draw_matrix(nu, p, 0), score_v = draw_matrix(nv, p, 0),
           score_interaction = draw_numbers(p, 0),
           cell_u = as.double(sample.int(max(cu, 1), nu, replace = TRUE)),
           cell_v = as.double(sample.int(max(cv, 1), nv, replace = TRUE)),
           n_cells_u = cu, n_cells_v = cv)
    },
    shape = function(a) {
      shape_matrix(arg_double(a$n_cells_u) * arg_double(a$n_cells_v), n_cols(a$score_u) + 1)
    },
    cost = function(a) {
      cells <- arg_count(a$n_cells_u) * arg_count(a$n_cells_v)
      width <- n_cols(a$score_u) + 1
      if (is.na(cells)) cells <- 0
      3 * cells * width + n_elem(a$log_weight_u) * n_elem(a$log_weight_v) * width
    },
    limits = list(
      # Cell grids of 2^31, 2^32 and 46341^2 cells; a count past 2^32.
      list(args = empty_cells(65536, 32768),
           error = "Bilinear cell reduction dimensions do not agree"),
      list(args = empty_cells(65536, 65536),
           error = "Bilinear cell reduction dimensions do not agree"),
      list(args = empty_cells(46341, 46341),
           error = "Bilinear cell reduction dimensions do not agree"),
      list(args = empty_cells(4294967297, 1),
           error = "Bilinear cell reduction dimensions do not agree"),
      # No u-cells and the largest v-cell count: an empty grid.
      list(args = list(log_weight_u = numeric(0), log_weight_v = numeric(20), u = numeric(0),
                       v = numeric(20), interaction = 0, score_u = zero_rows(1),
                       score_v = matrix(0, 20, 1), score_interaction = 0,
                       cell_u = numeric(0), cell_v = rep(2147483647, 20),
                       n_cells_u = 0, n_cells_v = 2147483647)),
      list(args = list(log_weight_u = numeric(20), log_weight_v = numeric(20), u = numeric(20),
                       v = numeric(20), interaction = 0, score_u = zero_cols(20),
                       score_v = zero_cols(20), score_interaction = numeric(0),
                       cell_u = rep(4294967297, 20), cell_v = rep(1, 20),
                       n_cells_u = 1, n_cells_v = 1),
           error = "Bilinear cell labels must be one-based integers within their cell counts"))),

  mixture_moments_cpp = list(
    kinds = c(log_terms = "vector", gradients = "matrix", hessians = "matrix",
              third_derivatives = "matrix", mixture_rows = "double", latent_count = "int"),
    valid = function() {
      r <- if (chance(0.5)) sample(0:3, 1) else sample(5:20, 1)
      k <- if (r == 0) 0 else sample(0:4, 1)
      p <- draw_width(3)
      q <- sample(0:p, 1)
      h <- if (q > 0 && chance(0.7)) q * p else 0
      t <- if (h > 0 && chance(0.6)) q * q * p else 0
      list(log_terms = draw_logs(r * k), gradients = draw_matrix(r * k, p),
           hessians = draw_matrix(r * k, h), third_derivatives = draw_matrix(r * k, t),
           mixture_rows = r, latent_count = as.integer(q))
    },
    shape = function(a) {
      r <- arg_double(a$mixture_rows)
      h <- n_cols(a$hessians)
      t <- n_cols(a$third_derivatives)
      shape_list(value = shape_vector(r), mean_gradient = shape_matrix(r, n_cols(a$gradients)),
                 mean_hessian = shape_matrix(r, h), cov_gradient = shape_matrix(r, h),
                 mean_third = shape_matrix(r, t), cov_latent_hessian_score = shape_matrix(r, t),
                 cov_mixed_hessian_score = shape_matrix(r, t), central_third = shape_matrix(r, t))
    },
    cost = function(a) {
      r <- arg_count(a$mixture_rows)
      if (is.na(r)) return(0)
      q <- max(arg_int(a$latent_count), 0)
      cols <- n_cols(a$gradients) + n_cols(a$hessians) + 4 * n_cols(a$third_derivatives)
      r + (r + n_elem(a$log_terms)) * (cols + q * q * n_cols(a$gradients))
    },
    limits = list(
      list(args = list(log_terms = numeric(0), gradients = zero_rows(sweep_int_max),
                       hessians = matrix(0, 0, 0), third_derivatives = matrix(0, 0, 0),
                       mixture_rows = 3, latent_count = 0L),
           error = sweep_size_message),
      # q * P = 2^32 + 65536 columns: wraps to the given 65536 in 32 bits.
      list(args = list(log_terms = numeric(0), gradients = zero_rows(65537),
                       hessians = zero_rows(65536), third_derivatives = matrix(0, 0, 0),
                       mixture_rows = 0, latent_count = 65536L),
           error = "Mixture derivative dimensions do not agree"),
      # q^2 * P = 2 * 2^32 + 4194304 columns: wraps to the given count.
      list(args = list(log_terms = numeric(0), gradients = zero_rows(2049),
                       hessians = zero_rows(2048 * 2049), third_derivatives = zero_rows(4194304),
                       mixture_rows = 0, latent_count = 2048L),
           error = "Mixture derivative dimensions do not agree"),
      list(args = list(log_terms = fixed_logs(20), gradients = fixed_matrix(20, 1),
                       hessians = matrix(0, 20, 0), third_derivatives = matrix(0, 20, 0),
                       mixture_rows = 20, latent_count = NA_integer_),
           error = "Mixture derivative dimensions do not agree"),
      list(args = list(log_terms = fixed_logs(20), gradients = fixed_matrix(20, 1),
                       hessians = matrix(0, 20, 0), third_derivatives = matrix(0, 20, 0),
                       mixture_rows = 20, latent_count = 2147483648),
           error = "Mixture derivative dimensions do not agree"))),

  row_contract_cpp = list(
    kinds = c(left = "matrix", right = "matrix", blocks = "int"),
    valid = function() {
      n <- draw_count()
      w <- draw_width(5)
      b <- draw_width(5)
      list(left = draw_matrix(n, w), right = draw_matrix(n, b * w),
           blocks = if (chance(0.7)) as.integer(b) else as.double(b))
    },
    shape = function(a) shape_matrix(n_rows(a$left), arg_int(a$blocks)),
    cost = function(a) n_rows(a$left) * (max(arg_int(a$blocks), 0) + n_cols(a$right)),
    limits = list(
      list(args = list(left = zero_cols(3), right = zero_cols(3), blocks = 2147483647L),
           error = sweep_size_message),
      # 65536 blocks of width 65536: 2^32 columns, which wraps to 0 in 32 bits.
      list(args = list(left = zero_rows(65536), right = zero_rows(0), blocks = 65536L),
           error = "Contraction dimensions do not agree"),
      list(args = list(left = fixed_matrix(20, 1), right = fixed_matrix(20, 1),
                       blocks = 2147483648),
           error = "Contraction dimensions do not agree"),
      list(args = list(left = fixed_matrix(20, 1), right = fixed_matrix(20, 1),
                       blocks = NA),
           error = "Contraction dimensions do not agree")))
)

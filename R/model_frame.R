# The data of the latent class and mixed logit models: the formulas, the
# model frame, the outcome and the designs, units sorted into place, the
# checks of what the likelihood can identify and the standardised
# covariates. What differs between outcome types is behind the interface of
# the outcome_*.R files; the latent class model's own parts (its common and
# membership covariates, the layout of its parameters, its chunks and
# blocks) are in latent_class_frame.R.

# The model's formulas as terms: `x` the class covariates (with `.`
# expanded against the columns of `data` other than those of id,
# choice_set and weights and the common covariates), `membership`, `common`
# (NULL for none), and `frame`, the formula of the model frame with the
# variables of all three.
formula_terms <- function(formula, membership, common, data, call) {
  if (!inherits(formula, "formula") || length(formula) != 3) {
    stop("\"formula\" must be a formula with the outcome on the left", call. = FALSE)
  }
  for (side in list(list(membership, "membership", "~ 1 or ~ age"),
                    if (!is.null(common)) list(common, "common", "~ price"))) {
    if (!is.null(side) && (!inherits(side[[1]], "formula") || length(side[[1]]) != 2)) {
      stop(sprintf("\"%s\" must be a one-sided formula such as %s", side[[2]], side[[3]]),
           call. = FALSE)
    }
  }
  if (!is.null(attr(stats::terms(membership), "offset"))) {
    stop("\"membership\" cannot have offset() terms: give offsets in \"formula\" or \"offset\"",
         call. = FALSE)
  }
  outcome <- intersect(all.vars(formula[[2]]), all.vars(common))
  if (length(outcome)) {
    stop(sprintf("\"common\" holds the outcome (%s): give covariates only",
                 paste(outcome, collapse = ", ")), call. = FALSE)
  }
  x <- if (is.data.frame(data)) {
    structural <- vapply(c("id", "choice_set", "weights"), function(arg) {
      given <- call[[arg]]
      if (is.name(given) || is.character(given)) as.character(given) else ""
    }, "")
    excluded <- c(structural, if (!is.null(common)) all.vars(common))
    stats::terms(formula, data = data[0, setdiff(names(data), excluded), drop = FALSE])
  } else {
    stats::terms(formula)
  }
  joined <- stats::formula(x)
  for (side in list(membership, common)) {
    if (!is.null(side)) joined[[3]] <- call("+", joined[[3]], side[[2]])
  }
  environment(joined) <- environment(formula)
  list(x = x, membership = stats::terms(membership),
       common = if (!is.null(common)) stats::terms(common), frame = joined)
}

# The terms of a fit's formulas, as formula_terms() gives them.
formula_terms_of <- function(fit) {
  list(x = stats::terms(fit$formula), membership = stats::terms(fit$membership),
       common = if (!is.null(fit$common)) stats::terms(fit$common))
}

# The columns of the index of long choice data made by dfidx (as mlogit
# takes them): `choice_set`, the choice sets; `id`, the individuals, or the
# choice sets when the index does not give individuals; `alternative`, the
# alternatives. NULL for other data.
dfidx_index <- function(data) {
  if (!inherits(data, "dfidx")) return(NULL)
  index <- unclass(data)[["idx"]]
  sets <- names(index)[attr(index, "ids") == 1]
  list(choice_set = sets[1], id = sets[min(2, length(sets))],
       alternative = names(index)[attr(index, "ids") == 2][1])
}

# The call of an estimator with `id` and `choice_set` taken from the index
# of dfidx data where the call does not give them; without them and
# without such an index, an error.
dfidx_call <- function(call, data) {
  index <- dfidx_index(data)
  if (is.null(call$id)) {
    if (is.null(index)) stop("\"id\" is missing: give the column of unit ids", call. = FALSE)
    call$id <- as.name(index$id)
  }
  if (!is.null(index) && is.null(call$choice_set)) call$choice_set <- as.name(index$choice_set)
  call
}

# A dfidx data frame as a plain data frame whose columns include those of
# its index (such as the alternatives, for `factor(alt)`); other data as
# they are.
plain_data <- function(data) {
  if (!inherits(data, "dfidx")) return(data)
  columns <- unclass(data)
  index <- unclass(columns$idx)
  columns$idx <- NULL
  columns <- c(columns, index[setdiff(names(index), names(columns))])
  data.frame(lapply(columns, function(column) {
    oldClass(column) <- setdiff(oldClass(column), "xseries")
    column
  }), check.names = FALSE, stringsAsFactors = FALSE)
}

# The model frame of `formula` (a formula, or the terms of a fit's frame,
# whose `predvars` then recompute scale(), poly() and the like as the fit
# did) and of `id`, `choice_set`, `weights` and `offset`, built as glm
# builds its frame from the call. For prediction, `newdata` replaces the
# data (without subset and weights, and with the default na.action) and
# `xlev` gives the factor levels of the fit. Rows with missing values go
# as na.action says; in a choice model the whole choice set of such a row
# goes with it, since a set without one of its alternatives is another
# choice (the number of sets is the frame's attribute "sets_dropped").
model_frame <- function(call, formula, env, newdata = NULL, xlev = NULL) {
  extras <- c("id", "choice_set", "weights", "offset")
  keep <- c(if (is.null(newdata)) c("data", "subset"), extras)
  if (!is.null(newdata)) keep <- setdiff(keep, "weights")
  frame_call <- call[c(1L, match(keep, names(call), 0L))]
  for (arg in extras) {
    if (is.character(frame_call[[arg]])) frame_call[[arg]] <- as.name(frame_call[[arg]])
  }
  frame_call$formula <- formula
  frame_call$na.action <- stats::na.pass
  if (!is.null(frame_call$data)) frame_call$data <- plain_data(eval(frame_call$data, env))
  if (is.null(newdata)) {
    frame_call$drop.unused.levels <- TRUE
  } else {
    frame_call$data <- newdata
    frame_call$xlev <- xlev
  }
  frame_call[[1L]] <- quote(stats::model.frame)
  frame <- eval(frame_call, env)
  na_action <- if (is.null(newdata) && !is.null(call$na.action)) {
    eval(call$na.action, env)
  } else {
    getOption("na.action", "na.omit")
  }
  omit_missing(frame, match.fun(na_action), fitting = is.null(newdata))
}

# The frame without its rows with missing values (and, in a choice model,
# the other rows of their choice sets), as `na_action` drops them. For
# `fitting`, rows whose outcome holds no trials are dropped too, and
# recorded with the rows `na_action` dropped (their number is the frame's
# attribute "rows_empty"), and factor levels that only the dropped rows had
# are dropped as well.
omit_missing <- function(frame, na_action, fitting) {
  terms <- attr(frame, "terms")
  keep <- stats::complete.cases(frame)
  sets_dropped <- 0L
  if (!is.null(frame[["(choice_set)"]]) && !all(keep)) {
    lost <- sets_lost(frame[["(id)"]], frame[["(choice_set)"]], keep)
    keep <- keep & !lost$rows
    sets_dropped <- lost$sets
  }
  rows <- nrow(frame)
  if (!all(keep)) {
    frame[["(complete)"]] <- ifelse(keep, TRUE, NA)
    frame <- na_action(frame)
    if (anyNA(frame[["(complete)"]])) {
      stop("\"na.action\" kept rows with missing values: use na.omit or na.exclude",
           call. = FALSE)
    }
    frame[["(complete)"]] <- NULL
  }
  rows_empty <- 0L
  if (fitting) {
    empty <- outcome_type(outcome_type_name(frame))$empty
    if (!is.null(empty)) frame <- omit_empty(frame, empty, rows, na_action)
    rows_empty <- attr(frame, "rows_empty") %||% 0L
    for (name in names(frame)) {
      column <- frame[[name]]
      if (is.factor(column) && !all(levels(column) %in% column)) {
        frame[[name]] <- droplevels(column)
      }
    }
  }
  attr(frame, "terms") <- terms
  attr(frame, "sets_dropped") <- sets_dropped
  attr(frame, "rows_empty") <- rows_empty
  frame
}

# The rows of the choice sets that lose an alternative, the rows not in
# `keep`, and the number of those sets. A set is the rows that share an id
# and a choice set. A row whose id or choice set is missing is placed by
# the label it has and by its neighbours: in long data a set's alternatives
# are consecutive rows, so when the rows of every set with both labels are
# consecutive, the row belongs to the sets of the rows next to it that agree
# with the labels it has, directly or through other such rows; with no
# agreeing neighbour it is a lone row, dropped alone, or with such rows
# only, a set of its own. When the sets are not runs of rows, it could
# belong to any set that agrees with its label, and all of them are
# dropped; with neither label it could belong to any set, an error.
sets_lost <- function(id, set, keep) {
  code <- function(label) match(label, unique(label[!is.na(label)]))
  id_code <- code(id)
  set_code <- code(set)
  key <- (id_code - 1) * (max(set_code, 0, na.rm = TRUE) + 1) + set_code
  lost <- unique(key[!keep & !is.na(key)])
  unlabelled <- which(is.na(key))
  groups_unlabelled <- 0L
  if (length(unlabelled)) {
    labelled <- which(!is.na(key))
    in_runs <- sum(diff(key[labelled]) != 0) + 1 == length(unique(key[labelled]))
    if (in_runs || !length(labelled)) {
      # Link each row to the next when one of the two lacks a label and the
      # labels both have agree; a group of linked rows shares its sets.
      agree <- function(code) {
        is.na(code[-1]) | is.na(code[-length(code)]) | code[-1] == code[-length(code)]
      }
      linked <- is.na(key[-1]) | is.na(key[-length(key)])
      linked <- linked & agree(id_code) & agree(set_code)
      group <- cumsum(c(TRUE, !linked))
      open <- unique(group[unlabelled])
      lost <- unique(c(lost, key[group %in% open & !is.na(key)]))
      groups_unlabelled <- sum(tabulate(group[unlabelled])[open] > 1 &
                                 !open %in% group[labelled])
    } else {
      if (any(is.na(id_code[unlabelled]) & is.na(set_code[unlabelled]))) {
        row <- unlabelled[is.na(id_code[unlabelled]) & is.na(set_code[unlabelled])][1]
        stop(sprintf("\"choice_set\": row %d has neither an id nor a choice set, and the sets are not runs of consecutive rows, so its set cannot be told: remove the row or give its labels",
                     row), call. = FALSE)
      }
      agreeing <- (id_code[labelled] %in% id_code[unlabelled][is.na(set_code[unlabelled])]) |
        (set_code[labelled] %in% set_code[unlabelled][is.na(id_code[unlabelled])])
      lost <- unique(c(lost, key[labelled][agreeing]))
    }
  }
  list(rows = !is.na(key) & key %in% lost, sets = length(lost) + groups_unlabelled)
}

# The frame without the rows that `empty` finds empty, added to the rows
# already dropped (positions among the `rows` of the whole frame) in its
# "na.action" attribute, of that attribute's class or, when no row had a
# missing value, "exclude" for na.exclude and "omit" otherwise, so that
# na.exclude pads them in fitted values and residuals as it pads those.
omit_empty <- function(frame, empty, rows, na_action) {
  empty <- which(empty(stats::model.response(frame)))
  if (!length(empty)) return(frame)
  omitted <- attr(frame, "na.action")
  position <- if (is.null(omitted)) seq_len(rows) else seq_len(rows)[-omitted]
  names(position) <- rownames(frame)
  all_omitted <- sort(c(omitted, position[empty]))
  class(all_omitted) <- class(omitted) %||%
    if (identical(na_action, stats::na.exclude)) "exclude" else "omit"
  frame <- frame[-empty, , drop = FALSE]
  attr(frame, "na.action") <- all_omitted
  attr(frame, "rows_empty") <- length(empty)
  frame
}

# The model frame of `newdata` for the predictions of `fit`: the terms of
# the fit's frame, whose predvars recompute scale(), poly(), ns() and the
# like as in the fit, with the ids, choice sets and offsets read from
# newdata.
newdata_frame <- function(fit, newdata, response) {
  if (!is.data.frame(newdata)) stop("\"newdata\" must be a data frame", call. = FALSE)
  if (nrow(newdata) == 0) stop("\"newdata\" has no rows", call. = FALSE)
  newdata <- plain_data(newdata)
  for (arg in c("id", "choice_set", "offset")) {
    given <- fit$call[[arg]]
    if (is.character(given)) given <- as.name(given)
    absent <- setdiff(all.vars(given), names(newdata))
    if (length(absent)) {
      stop(sprintf("\"newdata\" has no column %s: predict() reads the fit's %s (%s) from newdata",
                   paste(absent, collapse = ", "), arg, deparse1(given)), call. = FALSE)
    }
  }
  absent <- setdiff(all.vars(stats::formula(fit)[[2]]), names(newdata))
  if (response && length(absent)) {
    stop(sprintf("\"newdata\" has no column %s: posterior class probabilities (and classes) need the outcome in newdata; type = \"response\" does without it",
                 paste(absent, collapse = ", ")), call. = FALSE)
  }
  terms <- if (response) fit$terms else stats::delete.response(fit$terms)
  model_frame(fit$call, terms, environment(fit$terms), newdata = newdata, xlev = fit$xlevels)
}

# The outcome type of a model frame: a choice model when it has choice sets,
# a binomial one when its outcome is cbind(successes, failures), else binary.
outcome_type_name <- function(frame) {
  response <- stats::model.response(frame)
  aggregated <- is.matrix(response) && ncol(response) == 2
  if (is.null(frame[["(choice_set)"]])) return(if (aggregated) "binomial" else "binary")
  if (aggregated) {
    stop("\"formula\": a choice model takes a 0/1 outcome marking the chosen alternative, not cbind(successes, failures)",
         call. = FALSE)
  }
  "choice"
}

# The outcome type `name`: the object outcome_type_<name> of its
# outcome_<name>.R file, a list of the functions that the rest of the
# models call (see outcome_binary.R).
outcome_type <- function(name) {
  get(paste0("outcome_type_", name), envir = asNamespace("Quillfern"), inherits = FALSE)
}

# Sorts the rows of the model frame into units (and, for some outcome
# types, groups such as choice sets within units), checks what the
# likelihood needs, standardises the covariates and splits the units into
# the latent class model's chunks of `classes` classes (the mixed logit
# takes one class and makes its own chunks from the sorted data). The
# class covariates, then the common ones, form the design. For `fitting`,
# the data are checked (check_identification()), class covariates whose
# coefficients the data cannot identify are left out (their names are
# `aliased`), the numbers of units and parameters are checked, and the
# design's columns and the membership covariates are centred (where the
# model allows) and scaled, as `scaling` says; for prediction they are kept
# as they are, to be used with the coefficients of a fit, and the class
# covariates `aliased` of the fit are left out. Without the response, for
# the predictions of a fit of the outcome type `outcome`, every row has the
# outcome 0 (binomial: one failure). `argument` names the data in errors.
prepare_units <- function(frame, model_terms, classes, response, fitting = response,
                          argument = "data", outcome = outcome_type_name(frame),
                          aliased = character()) {
  n_obs <- nrow(frame)
  if (n_obs == 0) stop(sprintf("\"%s\" has no complete rows", argument), call. = FALSE)
  outcome <- outcome_type(outcome)
  y <- if (response) outcome$response(frame_response(frame)) else numeric(n_obs)
  model_matrix <- stats::model.matrix(stats::delete.response(model_terms$x), frame)
  x <- outcome$design(model_matrix)
  if (ncol(x) == 0) stop("\"formula\" has no covariates", call. = FALSE)
  x_term <- attr(model_matrix, "assign")[match(colnames(x), colnames(model_matrix))]
  common <- lcl_common_design(model_terms$common, frame)
  both <- intersect(colnames(x), colnames(common))
  if (length(both)) {
    stop(sprintf("\"common\": %s %s also in \"formula\": a covariate has a coefficient per class (formula) or one for all classes (common), not both",
                 paste(both, collapse = ", "), ngettext(length(both), "is", "are")),
         call. = FALSE)
  }
  z <- if (classes > 1) stats::model.matrix(model_terms$membership, frame) else
    matrix(1, n_obs, 1, dimnames = list(NULL, "(Intercept)"))
  offset <- stats::model.offset(frame)
  weights <- frame[["(weights)"]]
  check_finite_data(list(formula = x, common = common, membership = z, offset = offset,
                         weights = weights), rownames(frame))

  index <- panel_index(frame[["(id)"]])
  n_units <- length(index$id)
  unit_weights <- weights_by_unit(weights, index)
  arranged <- outcome$arrange(frame, y, index, response)
  order <- arranged$order
  first_row <- index$bounds[-(n_units + 1)] + 1
  z <- z[order, , drop = FALSE]
  z_unit <- z[first_row, , drop = FALSE]
  lcl_check_membership(z, z_unit, index)
  design <- cbind(x, common)[order, , drop = FALSE]
  scaling <- if (fitting) {
    list(x = column_moments(design, outcome$centred(colnames(x))),
         z = column_moments(z_unit, "(Intercept)" %in% colnames(z)))
  }
  sorted <- list(x = standardise_columns(design, scaling$x), y = outcome_rows(y, order),
                 offset = offset[order], weight = unit_weights,
                 z = standardise_columns(z_unit, scaling$z), bounds = index$bounds,
                 groups = arranged$groups)
  if (fitting) {
    aliased <- check_identification(sorted, outcome,
                                    c(x_term, max(x_term) + seq_len(ncol(common))),
                                    colnames(x), classes)
  }
  covariates <- colnames(x)
  dropped <- match(aliased, covariates)
  if (length(dropped)) {
    sorted$x <- sorted$x[, -dropped, drop = FALSE]
    if (fitting) scaling$x <- lapply(scaling$x, function(moment) moment[-dropped])
    x <- x[, -dropped, drop = FALSE]
  }
  if (fitting) lcl_check_counts(classes, ncol(x), ncol(z), ncol(common), unit_weights, n_units)
  setup <- lcl_setup(outcome$name, classes, colnames(x), colnames(z), colnames(common))
  list(chunks = lcl_chunks(sorted, setup), setup = setup, sorted = sorted, scaling = scaling,
       covariates = covariates, aliased = aliased,
       order = order, unit_ids = index$id, y = y, n_units = n_units, n_obs = n_obs,
       n_sets = arranged$groups$count, offset = offset, row_weights = weights,
       weights = unit_weights %||% rep(1, n_units),
       n_outcomes = count_outcomes(index, arranged$groups, unit_weights))
}

# The response as model.response() gives it, but a vector without the row
# names model.response() adds: they are turned into strings when the
# vector is read (a second at two million rows). A matrix of counts keeps
# them, for the messages that name a row.
frame_response <- function(frame) {
  y <- frame[[1L]]
  if (is.null(dim(y))) y else stats::model.response(frame)
}

# The number of outcomes (rows, or choice sets) of the units with a
# positive weight.
count_outcomes <- function(index, groups, unit_weights) {
  per_unit <- if (is.null(groups)) index$size else tabulate(groups$unit, length(index$id))
  if (is.null(unit_weights)) sum(per_unit) else sum(per_unit[unit_weights > 0])
}

# Errors for infinite or NaN values (missing values are gone by now) and for
# values beyond 1e150 in absolute value, whose squares (in variances and
# information) would overflow, in the named numeric matrices or vectors,
# naming the column and the first row.
check_finite_data <- function(values, row_names) {
  for (argument in names(values)) {
    value <- values[[argument]]
    if (is.null(value)) next
    if (argument == "weights" && !is.numeric(value)) {
      stop("\"weights\" must be numeric", call. = FALSE)
    }
    for (problem in c("finite", "range")) {
      bad <- if (problem == "finite") which(!is.finite(value)) else which(abs(value) > 1e150)
      if (!length(bad)) next
      value <- as.matrix(value)
      where <- arrayInd(bad[1], dim(value))
      column <- if (argument %in% c("offset", "weights")) "" else
        sprintf("covariate %s ", colnames(value)[where[2]])
      stop(sprintf(if (problem == "finite") {
        "\"%s\": %shas infinite or NaN values, the first in row %s; remove or recode them"
      } else {
        "\"%s\": %sis out of range, with values beyond 1e150 in absolute value, the first in row %s; rescale it"
      }, argument, column, row_names[where[1]]), call. = FALSE)
    }
  }
}

# Each unit's weight, units in the order of `index`, from the weights of the
# rows in the frame's order; NULL without weights. An error names the first
# unit whose weights vary; negative or all-zero weights are refused.
weights_by_unit <- function(weights, index) {
  if (is.null(weights)) return(NULL)
  sorted <- weights[index$order]
  unit_weights <- sorted[index$bounds[-length(index$bounds)] + 1]
  varies <- sorted != rep.int(unit_weights, index$size)
  if (any(varies)) {
    unit <- findInterval(which(varies)[1] - 1, index$bounds)
    stop(sprintf("\"weights\" vary within unit %s: give each unit one weight",
                 format(index$id[unit])), call. = FALSE)
  }
  if (any(unit_weights < 0)) {
    stop(sprintf("\"weights\" must not be negative (unit %s)",
                 format(index$id[which(unit_weights < 0)[1]])), call. = FALSE)
  }
  if (!any(unit_weights > 0)) stop("\"weights\" are all zero", call. = FALSE)
  unit_weights
}

# Centre (when `centre`; never the intercept) and scale (the root mean
# square about the centre) of each column of a design. A column that does
# not vary about its centre beyond rounding keeps scale 1 and is `flat`.
column_moments <- function(x, centre) {
  center <- if (centre) colMeans(x) else numeric(ncol(x))
  center[colnames(x) == "(Intercept)"] <- 0
  spread <- vapply(seq_len(ncol(x)), function(j) sqrt(mean((x[, j] - center[j])^2)), 0)
  flat <- spread <= 1e-12 * sqrt(colMeans(x^2))
  list(center = center, scale = ifelse(flat, 1, spread), flat = flat)
}

# The design in standardised columns (x - center) / scale; a flat centred
# column becomes zero, so that the rank checks see it as constant.
standardise_columns <- function(x, moments) {
  if (is.null(moments)) return(x)
  for (j in seq_len(ncol(x))) {
    x[, j] <- if (moments$flat[j] && moments$center[j] != 0) 0 else
      (x[, j] - moments$center[j]) / moments$scale[j]
  }
  x
}

# The checks of what the likelihood can identify, on the standardised
# covariates `sorted$x` (the class covariates named `x_names`, then the
# common ones, of the terms `term`): the outcome type's checks of the
# outcome, which also find the covariates that do not change the
# likelihood or are collinear with others, then the membership
# covariates. Class covariates so found are returned by name, with a
# message, to be left out (their coefficients are aliased, NA, as in glm);
# common covariates, or all class covariates, so found are errors.
check_identification <- function(sorted, outcome, term, x_names, classes) {
  found <- outcome$check(sorted$x, sorted$y, sorted$groups, term)
  n_x <- length(x_names)
  for (columns in list(found$aliased[found$aliased > n_x],
                       if (all(seq_len(n_x) %in% found$aliased)) seq_len(n_x))) {
    if (length(columns)) {
      stop(sprintf("\"%s\": covariates %s: %s", if (columns[1] > n_x) "common" else "formula",
                   found$problem, paste(colnames(sorted$x)[columns], collapse = ", ")),
           call. = FALSE)
    }
  }
  aliased <- x_names[found$aliased]
  if (length(aliased)) {
    message(sprintf("%s %s: %s; %s NA", ngettext(length(aliased), "Covariate", "Covariates"),
                    found$problem, paste(aliased, collapse = ", "),
                    ngettext(length(aliased), "its coefficient is", "their coefficients are")))
  }
  if (classes > 1) {
    check_rank(sorted$z, "membership", "constant or collinear with others")
  }
  aliased
}

# The columns of `x` (standardised, so that the tolerance does not depend
# on their units) that are constant or collinear with columns before them,
# taken in the order `order`.
aliased_columns <- function(x, order = seq_len(ncol(x))) {
  # A column whose values are rounding error next to its scale is zero.
  x[, sqrt(colMeans(x^2)) < 1e-9] <- 0
  decomposition <- qr(x[, order, drop = FALSE], tol = 1e-7)
  if (decomposition$rank == ncol(x)) return(integer())
  sort(order[decomposition$pivot[seq.int(decomposition$rank + 1, ncol(x))]])
}

# An error naming the columns of `x` that are constant or collinear with
# others.
check_rank <- function(x, argument, problem) {
  aliased <- aliased_columns(x)
  if (length(aliased)) {
    stop(sprintf("\"%s\": covariates %s: %s", argument, problem,
                 paste(colnames(x)[aliased], collapse = ", ")), call. = FALSE)
  }
}

# Rows of an outcome: a vector, or a matrix with a row per observation.
outcome_rows <- function(y, rows) if (is.matrix(y)) y[rows, , drop = FALSE] else y[rows]

# A block's unit weights: 1 (a number) for an unweighted fit, which leaves
# every product with it unchanged, bit for bit.
block_weights <- function(block) {
  if (is.null(block$weight)) 1 else block$weight
}

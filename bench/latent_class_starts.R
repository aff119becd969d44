# Benchmark of the starts of latent_class_logit() (not a test): on mlogit's
# Electricity data (361 people, 4,308 choice sets of 4 alternatives), the
# choice model chosen ~ pf + cl + loc + wk + tod + seas with 3 and 4
# classes, fitted with
#   - starts = 3 and the default settings, for 10 seeds each;
#   - the former default, 10 random draws each climbed by BFGS as it is to
#     the former tolerance (starts = 10,
#     control = list(screen = 1, em_steps = 0, reltol = 1e-10)), for 5 seeds,
#     alternating with the others so that the load of a shared machine
#     reaches both alike.
# It reports each fit's log-likelihood and CPU time, how many fits reached
# the best log-likelihood of the run (within 0.001) and how many of the
# climbed starts did, and the median times and their ratio.
#
# Run with `make bench-latent-class-starts` (installs the package first) or,
# with the package and mlogit installed, `Rscript bench/latent_class_starts.R`.
# Writes bench/latent_class_starts.md (or the file given by --out=).
library(Quillfern)

argument <- function(name, default) {
  flag <- paste0("--", name, "=")
  given <- grep(flag, commandArgs(trailingOnly = TRUE), fixed = TRUE, value = TRUE)
  if (length(given)) sub(flag, "", given[length(given)], fixed = TRUE) else default
}
out_file <- argument("out", "bench/latent_class_starts.md")
# Shorter runs, for trying the script: --seeds=3 --former-seeds=1 --classes=2.
seeds <- seq_len(as.numeric(argument("seeds", "10")))
former_seeds <- seq_len(as.numeric(argument("former-seeds", "5")))
class_counts <- as.numeric(strsplit(argument("classes", "3,4"), ",")[[1]])

data("Electricity", package = "mlogit")
wide <- Electricity
wide$choice_set <- seq_len(nrow(wide))
attributes <- c("pf", "cl", "loc", "wk", "tod", "seas")
electricity <- reshape(wide, direction = "long", timevar = "alternative",
                       idvar = "choice_set", v.names = attributes,
                       varying = lapply(attributes, paste0, 1:4))
electricity$chosen <- electricity$choice == electricity$alternative

cpu <- function() sum(proc.time()[1:2])
fit_once <- function(classes, seed, ...) {
  set.seed(seed)
  invisible(gc())
  start <- cpu()
  fit <- latent_class_logit(chosen ~ pf + cl + loc + wk + tod + seas, electricity, id = id,
                            choice_set = choice_set, classes = classes, trace = FALSE, ...)
  list(seconds = cpu() - start, loglik = c(logLik(fit)), starts = fit$starts$loglik)
}
load_before <- readLines("/proc/loadavg")
began <- Sys.time()
former <- list(starts = 10, control = list(screen = 1, em_steps = 0, reltol = 1e-10))
kinds <- list(default = list(), starts_3 = list(starts = 3), former_default = former)

runs <- list()
for (classes in class_counts) {
  for (seed in seeds) {
    for (kind in names(kinds)) {
      if (kind == "former_default" && !seed %in% former_seeds) next
      if (kind == "starts_3" && identical(formals(latent_class_logit)$starts,
                                          quote(if (is.null(start)) 3 else 0))) {
        # The default is starts = 3: the same fit.
        same <- runs[[length(runs)]]
        same$kind <- kind
        runs[[length(runs) + 1]] <- same
        next
      }
      result <- do.call(fit_once, c(list(classes, seed), kinds[[kind]]))
      cat(sprintf("%d classes, seed %2d, %-14s log-likelihood %.3f in %.2f s\n", classes,
                  seed, kind, result$loglik, result$seconds))
      runs[[length(runs) + 1]] <- data.frame(
        classes = classes, seed = seed, kind = kind, loglik = result$loglik,
        seconds = result$seconds, climbs = length(result$starts),
        climbs_best = NA_real_, starts_loglik = I(list(result$starts)))
    }
  }
}
runs <- do.call(rbind, runs)
best <- tapply(runs$loglik, runs$classes, max)
runs$best <- best[as.character(runs$classes)]
runs$reached <- runs$loglik >= runs$best - 1e-3
runs$climbs_best <- mapply(function(starts, best) sum(starts >= best - 1e-3),
                           runs$starts_loglik, runs$best)

fmt <- function(x, digits = 3) formatC(x, format = "f", digits = digits)
table_md <- function(frame) {
  c(paste("|", paste(names(frame), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(frame)), collapse = " | "), "|"),
    apply(frame, 1, function(row) paste("|", paste(row, collapse = " | "), "|")))
}
summary_rows <- do.call(rbind, lapply(split(runs, list(runs$kind, runs$classes)), function(r) {
  if (!nrow(r)) return(NULL)
  data.frame(classes = r$classes[1], kind = r$kind[1], fits = nrow(r),
             reached_best = sprintf("%d of %d", sum(r$reached), nrow(r)),
             climbed_starts_reaching_best = sprintf("%d of %d", sum(r$climbs_best),
                                                    sum(r$climbs)),
             median_s = fmt(stats::median(r$seconds), 2))
}))
summary_rows <- summary_rows[order(summary_rows$classes, match(summary_rows$kind, names(kinds))), ]
ratio_rows <- do.call(rbind, lapply(class_counts, function(classes) {
  median_of <- function(kind) {
    stats::median(runs$seconds[runs$classes == classes & runs$kind == kind])
  }
  data.frame(classes = classes, best_loglik = fmt(best[as.character(classes)]),
             default_s = fmt(median_of("default"), 2),
             former_default_s = fmt(median_of("former_default"), 2),
             ratio = fmt(median_of("default") / median_of("former_default"), 2))
}))
seed_rows <- do.call(rbind, lapply(class_counts, function(classes) {
  per_kind <- lapply(names(kinds), function(kind) {
    r <- runs[runs$classes == classes & runs$kind == kind, ]
    value <- rep("", length(seeds))
    value[match(r$seed, seeds)] <- sprintf("%s (%s s)", fmt(r$loglik), fmt(r$seconds, 2))
    value
  })
  names(per_kind) <- names(kinds)
  data.frame(classes = classes, seed = seeds, per_kind)
}))
load_after <- readLines("/proc/loadavg")

report <- c(
  "# Latent class logit starts benchmark", "",
  sprintf("One run of `bench/latent_class_starts.R` on %s UTC (%.1f minutes), %s, Quillfern %s; load average before: %s, after: %s.",
          format(began, "%Y-%m-%d %H:%M", tz = "UTC"),
          as.numeric(difftime(Sys.time(), began, units = "mins")),
          R.version.string, utils::packageVersion("Quillfern"),
          paste(strsplit(load_before, " ")[[1]][1:3], collapse = " "),
          paste(strsplit(load_after, " ")[[1]][1:3], collapse = " ")),
  "",
  paste("mlogit's Electricity data in long format (`reshape()`): 361 people, 4,308 choice sets",
        "of 4 alternatives; `latent_class_logit(chosen ~ pf + cl + loc + wk + tod + seas,",
        "id = id, choice_set = choice_set, classes = 3 or 4)`. Times are CPU times of the",
        "fitting process (the machine is shared with other work). A fit reached the best",
        "optimum when its log-likelihood is within 0.001 of the best of the run."),
  "",
  paste(sprintf(paste("`default`: the default settings (`starts = %s`, `screen = %s` random",
                      "draws per start moved by `em_steps = %s` EM steps, the best `starts`",
                      "climbed by BFGS to `reltol = %s` and polished by Newton steps);"),
                deparse(formals(latent_class_logit)$starts[[3]]),
                formals(latent_class_control)$screen, formals(latent_class_control)$em_steps,
                format(formals(latent_class_control)$reltol)),
        "`starts_3`: `starts = 3` (the same fits when that is the default);",
        "`former_default`: the default before the draws were",
        "screened, 10 random draws each climbed by BFGS as it is, to the former",
        "tolerance (`starts = 10, control = list(screen = 1, em_steps = 0, reltol = 1e-10)`);",
        "each climb now ends with the Newton steps that only the best start took before."),
  "",
  "## Reaching the best optimum", "",
  table_md(summary_rows), "",
  "## Default against former default (median CPU seconds of the same run)", "",
  table_md(ratio_rows), "",
  "## Each fit: log-likelihood (CPU seconds)", "",
  table_md(seed_rows))
writeLines(report, out_file)
cat(report, sep = "\n")

# How soon a long kernel call ends after a user interrupt (SIGINT), for the
# shapes whose interrupt checks differ.
#
#   Rscript bench/interrupt.R [--quick] [--out=FILE]
#
# --quick interrupts each call 3 times instead of 9. Run from the package
# root with the package installed (`make bench` and `make bench-interrupt` do
# both). See bench/README.md for what is measured.

args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
out_arg <- grep("^--out=", args, value = TRUE)
out_file <- if (length(out_arg)) sub("^--out=", "", out_arg[1]) else
  file.path("bench", if (quick) "interrupt-quick.md" else "interrupt.md")
interrupts <- if (quick) 3 else 9
call_seconds <- 3
delay <- 0.5

suppressPackageStartupMessages(library(Quillfern))
# The shapes and the harness of the tests.
source("tests/testthat/helper-interrupt.R")

set.seed(6)
started <- Sys.time()
rows <- lapply(names(interrupt_shapes), function(name) {
  call <- long_call(interrupt_shapes[[name]], call_seconds)
  full <- system.time(call$long())[["elapsed"]]
  latency <- vapply(seq_len(interrupts), function(i) {
    res <- interrupt_during(call$long, delay)
    if (!inherits(res$cond, "interrupt") || res$finished) {
      stop(sprintf("%s: the call was not interrupted", name))
    }
    res$latency
  }, 0)
  message(sprintf("%-70s median %.1f ms", name, 1e3 * median(latency)))
  c(name, sprintf("%.2f s", full), sprintf("%.1f ms", 1e3 * median(latency)),
    sprintf("%.1f ms", 1e3 * max(latency)))
})
minutes <- as.numeric(difftime(Sys.time(), started, units = "mins"))

cells <- rbind(c("call", "uninterrupted", "median latency", "largest latency"),
               do.call(rbind, rows))
widths <- apply(nchar(cells), 2, max)
line <- function(x) paste0("| ", paste(mapply(formatC, x, width = -widths), collapse = " | "), " |")
report <- c(
  sprintf("# Quillfern interrupt latency%s", if (quick) " (quick mode)" else ""),
  "",
  sprintf("%s; R %s; %s.", format(started, "%Y-%m-%d %H:%M"), getRversion(),
          as.character(packageVersion("Quillfern"))),
  "",
  sprintf("Each call is sized to run for about %g s; a child process sends SIGINT to", call_seconds),
  sprintf("the R process %.1f s into the call, %d times per call. Latency: elapsed time", delay,
          interrupts),
  "from the signal to the end of the call, caught by tryCatch(interrupt =).",
  "uninterrupted: the elapsed time of one call run to its end.",
  "",
  line(cells[1, ]), paste0("|", paste(strrep("-", widths + 2), collapse = "|"), "|"),
  vapply(seq_len(nrow(cells))[-1], function(i) line(cells[i, ]), ""),
  "",
  sprintf("Run time: %.1f minutes.", minutes))
writeLines(report)
writeLines(report, out_file)

# Reads the 00check.log of R CMD check and exits non-zero unless its status
# has no ERROR and no WARNING and every NOTE comes from a check that needs
# the network (run offline, such a check notes that it could not reach it).
log_file <- commandArgs(trailingOnly = TRUE)[1]
lines <- readLines(log_file)
status <- grep("^Status:", lines, value = TRUE)
# A finding is a "* checking ..." line with the lines up to the next "* "
# line; its level ends the line or, when the line is long, the next one.
starts <- grep("^\\* ", lines)
ends <- c(starts[-1] - 1, length(lines))
level <- vapply(seq_along(starts), function(i) {
  first <- regmatches(lines[starts[i]], regexpr(" \\.\\.\\. .*(ERROR|WARNING|NOTE)$", lines[starts[i]]))
  second <- if (ends[i] > starts[i]) sub("^ +", "", lines[starts[i] + 1]) else ""
  if (length(first)) sub(".* ", "", first) else if (second %in% c("ERROR", "WARNING", "NOTE")) second else ""
}, "")
network <- "unable to verify current time|unable to access|cannot open URL|could not resolve|internet"
not_network <- 0
for (i in which(nzchar(level))) {
  text <- lines[starts[i]:ends[i]]
  cat(text, sep = "\n")
  if (level[i] != "NOTE" || !grepl(network, paste(text, collapse = "\n"), ignore.case = TRUE)) {
    not_network <- not_network + 1
  }
}
cat(if (length(status)) status else "R CMD check did not finish", "\n")
if (!length(status) || grepl("ERROR|WARNING", status) || not_network > 0) {
  cat(sprintf("make check fails: see the findings above and %s\n", log_file))
  quit(status = 1)
}

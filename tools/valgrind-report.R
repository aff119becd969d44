# Reads memcheck's XML logs (one per process) and fails on every error whose
# first stack runs through the package's shared object: invalid reads and
# writes, uses of uninitialised values, bad frees, and definite or possible
# leaks of memory that the package allocated (a jump over the package's
# frames leaves its blocks possibly lost). Errors in R or the system libraries
# with no frame of the package are counted but do not fail the check.
#   Rscript tools/valgrind-report.R LOG.xml...
files <- commandArgs(TRUE)
package_object <- "Quillfern.so"

tag <- function(lines, name) {
  hit <- grep(sprintf("<%s>", name), lines, value = TRUE)
  text <- sub(sprintf(".*<%s>(.*)</%s>.*", name, name), "\\1", hit)
  entities <- c("&lt;" = "<", "&gt;" = ">", "&quot;" = "\"", "&apos;" = "'", "&amp;" = "&")
  for (e in names(entities)) text <- gsub(e, entities[[e]], text, fixed = TRUE)
  text
}

# The errors of one log as a list of (kind, what, frames, ours).
read_errors <- function(file) {
  lines <- readLines(file, warn = FALSE)
  starts <- grep("^<error>", lines)
  ends <- grep("^</error>", lines)
  lapply(seq_along(starts), function(i) {
    block <- lines[starts[i]:ends[i]]
    stack <- block[grep("<stack>", block)[1]:grep("</stack>", block)[1]]
    frames <- split(stack, cumsum(grepl("<frame>", stack)))[-1]
    where <- vapply(frames, function(f) {
      fn <- tag(f, "fn")
      file <- tag(f, "file")
      line <- tag(f, "line")
      obj <- tag(f, "obj")
      paste0(if (length(fn)) fn else "???",
             if (length(file)) paste0(" (", file, ":", line, ")") else paste0(" in ", obj))
    }, character(1))
    what <- c(tag(block, "what"), tag(block, "text"))[1]
    list(kind = tag(block, "kind")[1], what = what, frames = where,
         ours = any(grepl(package_object, tag(stack, "obj"), fixed = TRUE)))
  })
}

complete <- vapply(files, function(f) any(grepl("</valgrindoutput>", readLines(f, warn = FALSE))),
                   logical(1))
if (!any(complete)) {
  cat("No complete memcheck log: valgrind did not finish\n")
  quit(status = 1)
}
errors <- unlist(lapply(files, read_errors), recursive = FALSE)
kinds <- vapply(errors, `[[`, "", "kind")
# Blocks still reachable at exit are R's own pools and caches.
counted <- !grepl("^Leak_", kinds) | kinds %in% c("Leak_DefinitelyLost", "Leak_PossiblyLost")
ours <- vapply(errors, `[[`, TRUE, "ours") & counted

cat(sprintf("memcheck: %d process logs, %d errors and definite or possible leaks, %d in %s\n",
            length(files), sum(counted), sum(ours), package_object))
for (e in errors[ours]) {
  cat("\n", e$kind, ": ", e$what, "\n", sep = "")
  cat(paste0("    ", utils::head(e$frames, 12)), sep = "\n")
}
if (any(ours)) quit(status = 1)

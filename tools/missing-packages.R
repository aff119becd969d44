# Prints the R packages among the arguments that are not installed, one line
# each. The argument DESCRIPTION stands for every package the package's
# DESCRIPTION lists in Imports, LinkingTo and Suggests (without R itself and
# the packages that come with R).
wanted <- commandArgs(trailingOnly = TRUE)
if ("DESCRIPTION" %in% wanted) {
  fields <- read.dcf("DESCRIPTION", fields = c("Imports", "LinkingTo", "Suggests"))
  listed <- trimws(sub("\\(.*", "", unlist(strsplit(fields[!is.na(fields)], ","))))
  with_r <- rownames(installed.packages(priority = "base"))
  wanted <- c(setdiff(wanted, "DESCRIPTION"), setdiff(listed[nzchar(listed)], c("R", with_r)))
}
wanted <- unique(wanted)
missing <- wanted[!nzchar(vapply(wanted, function(p) system.file(package = p), ""))]
writeLines(missing)

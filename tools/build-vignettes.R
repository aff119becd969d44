# Builds the vignettes of the package sources in the directory given as the
# argument, with the package as installed in the library path (R_LIBS), and
# puts them, with their sources and R code, into inst/doc of that directory,
# as R CMD build does: R CMD INSTALL of the directory then installs them with
# their index, so that vignette() and browseVignettes() find them.
dir <- commandArgs(trailingOnly = TRUE)[1]
built <- tools::buildVignettes(dir = dir, tangle = TRUE, quiet = TRUE)
doc <- file.path(dir, "inst", "doc")
dir.create(doc, recursive = TRUE, showWarnings = FALSE)
products <- file.path(built$dir, c(built$outputs, unlist(built$sources)))
if (!all(file.copy(c(built$docs, products), doc, overwrite = TRUE))) {
  stop("could not copy the vignettes into ", doc, call. = FALSE)
}

# Helpers shared by the estimators' benchmarks (sourced from the checkout's
# root, as the make targets run them).

# A markdown table: whole numbers in full, others to 3 significant digits.
format_table <- function(frame) {
  cells <- lapply(frame, function(column) {
    if (!is.numeric(column)) return(as.character(column))
    text <- if (isTRUE(all(column == round(column), na.rm = TRUE))) {
      format(column, big.mark = ",", scientific = FALSE)
    } else formatC(column, digits = 3, format = "g")
    ifelse(is.na(column), "not run", text)
  })
  c(paste("|", paste(names(frame), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(frame)), collapse = " | "), "|"),
    paste("|", do.call(paste, c(cells, sep = " | ")), "|"))
}

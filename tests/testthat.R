library(testthat)
library(Quillfern)

test_check("Quillfern")

library(testthat)
library(zelmoran)

test_check("zelmoran")

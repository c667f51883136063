## a and b agree within an absolute tolerance.
expect_close <- function(a, b, tol, info = NULL) {
  a <- unname(as.numeric(a)); b <- unname(as.numeric(b))
  expect_identical(length(a), length(b), info = info)
  expect_lte(max(abs(a - b), 0), tol, label = paste("largest difference", info))
}

## The warnings of an expression, and its value.
collect_warnings <- function(expr) {
  w <- character(0)
  value <- withCallingHandlers(expr, warning = function(c) {
    w <<- c(w, conditionMessage(c))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = w)
}

## An interrupt during a fit ends it through the progress callback with an R error; the R session
## goes on. Run in a child R process, which receives SIGINT while it fits a model that never meets
## its convergence criterion.
test_that("an interrupt stops the fit cleanly", {
  skip_on_os("windows")
  dir <- tempfile("zelmoran-intr-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  marker <- file.path(dir, "pid"); result <- file.path(dir, "result")
  script <- file.path(dir, "child.R")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(zelmoran)",
    "set.seed(1); K <- 300; n <- 20",
    "d <- data.frame(id = rep(1:K, each = n), x = rnorm(K * n), w = rnorm(K * n))",
    "d$y <- rep(rnorm(K), each = n) + d$x + rnorm(K * n) * exp(0.3 * d$w)",
    sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(marker)),
    "r <- tryCatch({ zelmoran(y ~ x, d, id = 'id', ws = ~w, conv = 1e-300, maxit = 1e6); 'finished' },",
    "              error = function(e) conditionMessage(e), interrupt = function(i) 'interrupt')",
    sprintf("writeLines(c(r, 'alive'), %s)", deparse(result))), script)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)), wait = FALSE,
          stdout = FALSE, stderr = FALSE)
  wait_for <- function(f, secs) {
    for (i in seq_len(secs * 10)) if (file.exists(f) && length(readLines(f, warn = FALSE))) break
    else Sys.sleep(0.1)
    file.exists(f)
  }
  expect_true(wait_for(marker, 60))
  Sys.sleep(1.5)
  pid <- as.integer(readLines(marker))
  tools::pskill(pid, tools::SIGINT)
  ok <- wait_for(result, 60)
  if (!ok) tools::pskill(pid, tools::SIGKILL)
  expect_true(ok)
  expect_identical(readLines(result), c("zelmoran: the fit was interrupted", "alive"))
})

test_that("rows with missing values: na.exclude pads, na.omit drops", {
  d <- lsm
  d$y[c(3, 50)] <- NA
  d$w1[100] <- NA
  d$id[7] <- NA
  drop <- c(3L, 7L, 50L, 100L)
  ex <- zelmoran(y ~ x1 + x2, d, id = "id", bs = ~u1, ws = ~w1 + w2, na.action = na.exclude)
  om <- zelmoran(y ~ x1 + x2, d, id = "id", bs = ~u1, ws = ~w1 + w2)
  expect_identical(nobs(ex), nrow(d) - 4L)
  for (f in list(fitted(ex), residuals(ex), residuals(ex, type = "response"),
                 predict(ex, type = "ws_var"), simulate(ex, seed = 1)$sim_1)) {
    expect_length(f, nrow(d))
    expect_identical(unname(which(is.na(f))), drop)
  }
  expect_length(fitted(om), nrow(d) - 4L)
  expect_length(residuals(om), nrow(d) - 4L)
  expect_equal(coef(ex), coef(om))
  expect_equal(unname(residuals(ex)[-drop]), unname(residuals(om)))
  expect_identical(nrow(augment(ex, data = d)), nrow(d))
  expect_error(zelmoran(y ~ x1, d, id = "id", na.action = na.fail), "missing values")
  ## The default is the option's; an action of the user's own runs even when nothing is missing.
  op <- options(na.action = "na.exclude")
  on.exit(options(op))
  expect_length(fitted(zelmoran(y ~ x1 + x2, d, id = "id", ws = ~w1)), nrow(d))
  options(op)
  first_out <- function(object) object[-1L, , drop = FALSE]
  expect_identical(nobs(zelmoran(y ~ x1, lsm, id = "id", na.action = first_out)), nrow(lsm) - 1L)
})

test_that("unsorted subjects give the results of sorted data in the data's order", {
  fit <- shared_fit("lsm")
  set.seed(3)
  o <- sample(nrow(lsm))
  sh <- lsm[o, ]
  fs <- zelmoran(y ~ x1 + x2, sh, id = "id", bs = ~u1, ws = ~w1 + w2, ncov = 1, nq = 7)
  expect_equal(coef(fs), coef(fit), tolerance = 1e-7)
  expect_equal(residuals(fs), residuals(fit)[o], tolerance = 1e-6)
  expect_equal(fitted(fs), fitted(fit)[o], tolerance = 1e-6)
  re <- ranef(fs)$id
  expect_identical(rownames(re), as.character(unique(sh$id)))
  expect_equal(re[as.character(1:40), ], ranef(fit)$id, tolerance = 1e-6, ignore_attr = TRUE)
  ## Subjects interleaved, each first seen in the order of the sorted data and its rows in their
  ## order: the library is given the sorted data's arrays, so every result is the same to the bit.
  ## Sorted data are read in place and unsorted ones copied: neither is changed.
  seen <- match(1:40, lsm$id)
  turn <- c(1:40, sample(lsm$id[-seen]))
  il_rows <- integer(nrow(lsm))
  for (k in 1:40) il_rows[turn == k] <- which(lsm$id == k)
  il <- lsm[il_rows, ]
  kept <- unserialize(serialize(list(lsm, il), NULL))
  fi <- zelmoran(y ~ x1 + x2, il, id = "id", bs = ~u1, ws = ~w1 + w2, ncov = 1, nq = 7)
  fit2 <- zelmoran(y ~ x1 + x2, lsm, id = "id", bs = ~u1, ws = ~w1 + w2, ncov = 1, nq = 7)
  expect_identical(list(lsm, il), kept)
  expect_identical(coef(fit2), coef(fit))
  for (k in 1:3) {
    expect_identical(coef(fi, model = k), coef(fit, model = k))
    expect_identical(residuals(fi, model = k), residuals(fit, model = k)[il_rows])
    expect_identical(fitted(fi, model = k), fitted(fit, model = k)[il_rows])
  }
  expect_identical(ranef(fi), ranef(fit))
  ## The fit's record of its time: the library's call within the whole.
  expect_true(fs$timing[["library"]] >= 0 && fs$timing[["total"]] >= fs$timing[["library"]])
})

test_that("the library's entry point refuses arrays it cannot read safely", {
  n <- nrow(lsm)
  x <- cbind(1, lsm$x1)
  call_with <- function(rows = NULL, skip = c(1L, 1L, 1L, 1L), xm = x, labels = NULL)
    .Call(zelmoran:::zm_fit_r, lsm$y, lsm$id, xm, x, x, x[, 1L, drop = FALSE], skip, rows,
          c(7L, 1L, 2L, 1L, 0L, 1L, 1L, 1L, 1L, 3L, 1L, 0L), 1e-5, FALSE, labels)
  expect_identical(call_with(rows = seq_len(n))$models[[1]]$estimates,
                   call_with()$models[[1]]$estimates)
  bad <- list(
    list(rows = c(2L, seq_len(n - 1L)), re = "permutation"),
    list(rows = c(0L, seq_len(n - 1L)), re = "permutation"),
    list(rows = c(n + 1L, seq_len(n - 1L)), re = "permutation"),
    list(rows = c(NA, seq_len(n - 1L)), re = "permutation"),
    list(rows = seq_len(n - 1L), re = "permutation"),
    list(rows = as.double(seq_len(n)), re = "permutation"),
    list(skip = c(3L, 1L, 1L, 1L), re = "skip\\[1\\] = 3"),
    list(skip = c(1L, -1L, 1L, 1L), re = "skip\\[2\\] = -1"),
    list(skip = c(1L, 1L, 1L, 2L), re = "skip\\[4\\] = 2"),
    list(skip = c(1L, 1L, 1L), re = "skip must be 4 integers"),
    list(labels = c("x1", "x1"), re = "labels must be NULL or 3 texts"),
    list(labels = 1:3, re = "labels must be NULL or 3 texts"),
    list(xm = x[-1L, ], re = "one row per observation"))
  for (b in bad) {
    args <- b[setdiff(names(b), "re")]
    expect_error(do.call(call_with, args), b$re, info = b$re)
  }
})

test_that("identifiers as a column, a vector or strings; subset", {
  fit <- shared_fit("lsm")
  ids <- paste0("s", lsm$id)
  fv <- zelmoran(y ~ x1 + x2, lsm, id = ids, bs = ~u1, ws = ~w1 + w2, nq = 7)
  expect_equal(coef(fv), coef(fit))
  expect_identical(rownames(ranef(fv)$id)[1:2], c("s1", "s2"))
  fsub <- zelmoran(y ~ x1 + x2, lsm, id = "id", ws = ~w1, ncov = 0, subset = id <= 20)
  expect_identical(nobs(fsub), 160L)
  expect_identical(fsub$nsubj, 20L)
  expect_error(zelmoran(y ~ x1, lsm, id = "nosuch"), "not in 'data'")
})

test_that("a model that does not converge warns with its status", {
  got <- collect_warnings(zelmoran(y ~ x1 + x2, lsm, id = "id", bs = ~u1, ws = ~w1 + w2,
                                   maxit = 2))
  fit <- got$value
  expect_identical(fit$models[[1]]$status, 1L)
  expect_identical(fit$models[[1]]$status_text, "iteration limit reached")
  status <- vapply(fit$models, `[[`, 1L, "status")
  expect_true(all(status != 0L))
  ## The warning is the library's note: the model, its status and what to try.
  expect_true(all(nzchar(vapply(fit$models, `[[`, "", "note"))))
  expect_identical(got$warnings, paste("zelmoran:", unname(vapply(fit$models, `[[`, "", "note"))))
  expect_match(got$warnings[1], "^zelmoran: model 1 .*: iteration limit maxit = 2 reached .*what to try: ")
  expect_false(fit$models[[3]]$converged)
  expect_identical(glance(fit)$status, fit$models[[3]]$status_text)
  expect_false(glance(fit)$converged)
  expect_identical(unique(tidy(fit)$status), fit$models[[3]]$status_text)
  expect_identical(anova(fit)$status, vapply(fit$models, `[[`, "", "status_text"),
                   ignore_attr = TRUE)
  expect_output(print(summary(fit, model = 1)), "Status: iteration limit reached")
})

test_that("refused input is an R error with the library's message", {
  bad <- list(
    list(args = list(nq = 70), re = "nq = 70 is outside 1..69"),
    list(args = list(nq = 0), re = "nq = 0 is outside 1..69"),
    list(args = list(nq = 1, adaptive = TRUE), re = "adaptive quadrature needs at least 2 points"),
    list(args = list(adaptive = 2), re = "adaptive = 2 is not 0 or 1"),
    list(args = list(center = 3), re = "center = 3 is not 0 or 1"),
    ## Never truncated: a setting that is not a whole number or not a 32-bit integer is refused.
    list(args = list(nq = 11.7), re = "nq = 11.7 is not a whole number$"),
    list(args = list(adaptive = 0.5), re = "adaptive = 0.5 is not a whole number$"),
    list(args = list(ncov = 1.5), re = "ncov = 1.5 is not a whole number$"),
    list(args = list(maxit = 199.99), re = "maxit = 199.99 is not a whole number$"),
    list(args = list(threads = 2^33 + 2), re = "threads = 8589934594 is out of range$"),
    list(args = list(maxit = -2^31 - 1), re = "maxit = -2147483649 is out of range$"),
    list(args = list(nq = Inf), re = "nq = Inf is not a whole number$"),
    list(args = list(nq = NA), re = "'nq' must be a single whole number$"),
    list(args = list(ncov = c(1, 2)), re = "'ncov' must be a single whole number$"),
    list(args = list(ncov = 3), re = "ncov = 3 is not 0, 1 or 2"),
    list(args = list(threads = -1), re = "threads = -1 is negative"),
    list(args = list(ws = ~0), re = "WS variance model needs at least one column"),
    list(args = list(bs = ~0), re = "BS variance model needs at least one column"))
  for (b in bad) {
    args <- c(list(y ~ x1, lsm, id = "id"), b$args)
    expect_error(do.call(zelmoran, args), paste0("^zelmoran: .*", b$re), info = b$re)
  }
  ## Non-finite values are named by their row of the data, also when rows are reordered.
  d <- lsm[nrow(lsm):1, ]
  d$x2[d$id == 3][2] <- Inf
  d$y[5] <- NaN
  d$w2[7] <- -Inf
  expect_error(zelmoran(y ~ x1 + x2, d, id = "id", na.action = na.pass),
               "^zelmoran: the outcome is not finite in row '316' of the data$")
  d$y[5] <- 0
  expect_error(zelmoran(y ~ x1 + x2, d, id = "id"),
               "^zelmoran: column 'x2' of the mean model is not finite in row '23' of the data$")
  expect_error(zelmoran(y ~ x1, d, id = "id", ws = ~w1 + w2),
               "^zelmoran: column 'w2' of the WS variance model is not finite in row '314' of the data$")

  expect_error(zelmoran(~x1, lsm, id = "id"), "two-sided")
  expect_error(zelmoran(y ~ x1, lsm, id = "id", nq = "a"), "single whole number")
})

test_that("verbose prints the iteration lines", {
  out <- capture.output(zelmoran(y ~ x1, lsm, id = "id", ws = ~w1, ncov = 0, verbose = TRUE))
  expect_true(any(grepl("Model WITH RANDOM Scale", out)))
  expect_true(any(grepl("Newton-Raphson Iteration", out)))
  expect_true(any(grepl("-2 Log-Likelihood =", out)))
})

test_that("the number of threads does not change the results", {
  fit <- shared_fit("lsm")
  f3 <- update(fit, threads = 3)
  for (k in 1:3) {
    expect_identical(coef(f3, model = k), coef(fit, model = k))
    expect_identical(vcov(f3, model = k), vcov(fit, model = k))
    expect_identical(residuals(f3, model = k), residuals(fit, model = k))
  }
})

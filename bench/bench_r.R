## The R package's own cost: the time of zelmoran() less the time of the library call it makes.
##   Rscript --vanilla bench/bench_r.R [--lib DIR] [--nsubj 20000] [--nobs 50] [--reps 3]
##                                    [--maxit 2] [--threads 4] [--shuffle] [--profile FILE]
##                                    [--once | --none]
## The data: nsubj subjects with nobs observations each, two mean covariates (x1, x2), one
## subject-level BS covariate (b1) and two WS covariates (w1, w2); rows sorted by subject unless
## --shuffle. The library call alone is timed on the arrays it is given (the design columns without
## intercepts, rows in subject order), built here outside the timing. Repeats are interleaved
## (package call, library call, package call, ...) and the medians printed, with the peak of R's
## heap over one zelmoran() call (gc()'s "max used", Ncells and Vcells, in MB).
## --profile FILE writes an Rprof profile of one more zelmoran() call and prints its summary.
## For the process's peak memory (/usr/bin/time -v): --once makes the data and one zelmoran() call
## and nothing else, --none only the data; the difference is the call's.
args <- commandArgs(TRUE)
opt <- function(name, default) {
  i <- match(name, args)
  if (is.na(i)) default else args[i + 1L]
}
lib <- opt("--lib", NULL)
if (!is.null(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(zelmoran))
nsubj <- as.integer(opt("--nsubj", 20000))
nobs <- as.integer(opt("--nobs", 50))
reps <- as.integer(opt("--reps", 3))
maxit <- as.integer(opt("--maxit", 2))
threads <- as.integer(opt("--threads", 4))
profile <- opt("--profile", NULL)
shuffle <- "--shuffle" %in% args

set.seed(28)
n <- nsubj * nobs
id <- rep(seq_len(nsubj), each = nobs)
b1 <- rnorm(nsubj)[id]
d <- data.frame(id = id, x1 = rnorm(n), x2 = rbinom(n, 1, 0.4), b1 = b1,
                w1 = rnorm(n), w2 = runif(n))
loc <- rnorm(nsubj, sd = exp(0.2 * b1[!duplicated(id)] / 2))[id]
d$y <- 1 + 0.5 * d$x1 - 0.3 * d$x2 + loc + rnorm(n, sd = exp((0.2 + 0.3 * d$w1 - 0.2 * d$w2) / 2))
if (shuffle) d <- d[sample.int(n), ]
rownames(d) <- NULL

fit_package <- function()
  suppressWarnings(zelmoran(y ~ x1 + x2, data = d, id = "id", bs = ~ b1, ws = ~ w1 + w2,
                            maxit = maxit, threads = threads))

if ("--none" %in% args) quit(save = "no")
if ("--once" %in% args) {
  t <- system.time(fit <- fit_package())[["elapsed"]]
  cat(sprintf("one call: %.3f s\n", t))
  quit(save = "no")
}

## The library call on ready arrays, as the package makes it.
ord <- order(match(d$id, unique(d$id)), method = "radix")
sorted <- d[ord, ]
key <- match(sorted$id, unique(sorted$id))
arrays <- list(y = sorted$y, ids = key, x = cbind(sorted$x1, sorted$x2), u = cbind(sorted$b1),
               w = cbind(sorted$w1, sorted$w2))
settings <- c(11L, 1L, maxit, 1L, 0L, 1L, 1L, 1L, threads, 3L)
## The entry point took the arrays as given (8 arguments), and now also the leading columns to skip
## and the rows' order (10).
routine <- zelmoran:::zm_fit_r
fit_library <- if (routine$numParameters == 8L) function()
  .Call(routine, arrays$y, arrays$ids, arrays$x, arrays$u, arrays$w, settings, 1e-5, FALSE) else
  function()
  .Call(routine, arrays$y, arrays$ids, arrays$x, arrays$u, arrays$w, c(0L, 0L, 0L), NULL,
        settings, 1e-5, FALSE)
rm(sorted)

elapsed <- function(f) {
  gc()
  t <- proc.time()[["elapsed"]]
  r <- f()
  list(time = proc.time()[["elapsed"]] - t, value = r)
}
invisible(fit_package()); invisible(fit_library())  # warm-up
tp <- tl <- own <- numeric(reps)
for (i in seq_len(reps)) {
  r <- elapsed(fit_package)
  tp[i] <- r$time
  ## The package's own record (total less the library call, both in the same call) where it has one.
  own[i] <- if (is.null(r$value$timing)) NA else r$value$timing[["total"]] - r$value$timing[["library"]]
  tl[i] <- elapsed(fit_library)$time
}

## Peak of R's heap over one call, above what is live before it.
invisible(gc(reset = TRUE))
base <- sum(gc()[, 2L])
fit <- fit_package()
peak <- sum(gc()[, 6L]) - base
if (!identical(unname(fit$models[[1]]$coefficients),
               fit_library()$models[[1]]$estimates))
  stop("bench_r.R: the package and the library call disagree")

cat(sprintf("rows %d (%d x %d)%s, maxit %d, threads %d, %d repeats\n", n, nsubj, nobs,
            if (shuffle) " shuffled" else "", maxit, threads, reps))
cat(sprintf("zelmoran()      %6.3f s  (runs: %s)\n", median(tp), paste(sprintf("%.3f", tp), collapse = " ")))
cat(sprintf("library call    %6.3f s  (runs: %s)\n", median(tl), paste(sprintf("%.3f", tl), collapse = " ")))
cat(sprintf("R overhead      %6.3f s  = %.3f s per 10^6 rows\n", median(tp) - median(tl),
            (median(tp) - median(tl)) * 1e6 / n))
cat(sprintf("R heap peak     %6.1f MB above the data (%.0f bytes per row)\n", peak,
            peak * 2^20 / n))

if (!anyNA(own))
  cat(sprintf("R overhead as the fits record it (total less library call, same call): %.3f s  (runs: %s)\n",
              median(own), paste(sprintf("%.3f", own), collapse = " ")))
if (!is.null(profile)) {
  Rprof(profile, interval = 0.005, line.profiling = FALSE)
  invisible(fit_package())
  Rprof(NULL)
  s <- summaryRprof(profile)
  print(head(s$by.total, 30L))
}

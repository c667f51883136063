## Tests of the R interface (r/zelmoran.R).  Run with Rscript; the library
## comes from ZELMORAN_LIB and the command-line program from ZELMORAN_BIN
## (the comparison with the program is skipped when ZELMORAN_BIN is unset).

here <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1L]))) else getwd()
})
source(file.path(here, "..", "zelmoran.R"))

LIB <- Sys.getenv("ZELMORAN_LIB", "")
if (!nzchar(LIB) || !file.exists(LIB))
  stop("ZELMORAN_LIB must name the built zelmoran3 library (got '", LIB, "')")
BIN <- Sys.getenv("ZELMORAN_BIN", "")

failures <- character(0)
check <- function(name, code) {
  t0 <- proc.time()[["elapsed"]]
  msg <- tryCatch({
    force(code)
    NULL
  }, error = function(e) conditionMessage(e))
  took <- sprintf("(%.1fs)", proc.time()[["elapsed"]] - t0)
  if (is.null(msg)) {
    cat("ok    ", name, took, "\n")
  } else {
    cat("FAIL  ", name, took, ":", msg, "\n")
    failures <<- c(failures, name)
  }
}
near <- function(a, b, tol) isTRUE(all(abs(a - b) <= tol)) && length(a) == length(b)
## Messages of an expression, and its value.
with_messages <- function(expr) {
  msgs <- character(0)
  val <- withCallingHandlers(expr, message = function(m) {
    msgs <<- c(msgs, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  list(value = val, messages = msgs)
}

## ---------------------------------------------------------------- fixtures

## Location scale data: subject-level BS covariate u1, WS covariates w1, w2,
## a random scale effect and a location effect on the WS variance.
make_lsm <- function(nsubj = 40, nper = 8, seed = 1) {
  set.seed(seed)
  id <- rep(seq_len(nsubj), each = nper)
  u1 <- rep(rbinom(nsubj, 1, 0.5), each = nper)
  x1 <- rnorm(nsubj * nper)
  x2 <- rep(rnorm(nsubj), each = nper)
  w1 <- rnorm(nsubj * nper)
  w2 <- rbinom(nsubj * nper, 1, 0.4)
  th1 <- rep(rnorm(nsubj), each = nper)
  th2 <- rep(rnorm(nsubj), each = nper)
  bsd <- sqrt(exp(-0.2 + 0.6 * u1))
  wsd <- sqrt(exp(-0.5 + 0.3 * w1 - 0.4 * w2 + 0.3 * th1 + 0.5 * th2))
  y <- 1 + 0.5 * x1 - 0.3 * x2 + bsd * th1 + wsd * rnorm(nsubj * nper)
  data.frame(id = id, y = y, x1 = x1, x2 = x2, u1 = u1, w1 = w1, w2 = w2, one = 1,
             g = factor(c("a", "b", "c")[id %% 3 + 1]))
}

## Random-intercept data in the manner of a sleep-deprivation study:
## 18 subjects, 10 days each, reaction time linear in days.
make_ri <- function(seed = 7) {
  set.seed(seed)
  nsubj <- 18; ndays <- 10
  subj <- rep(300 + seq_len(nsubj), each = ndays)
  days <- rep(0:(ndays - 1), nsubj)
  b <- rep(rnorm(nsubj, 0, 37), each = ndays)
  data.frame(subj = subj, days = days,
             reaction = 251 + 10.5 * days + b + rnorm(nsubj * ndays, 0, 31))
}

d <- make_lsm()
outputs <- c("dev", "beta", "alpha", "tau", "se", "thet", "pvar", "zerr")

## Fitted values of one model of a fit in the layout of the library's outputs.
as_outputs <- function(m) {
  th <- if (m$model == 3L) c(m$eb$loc, m$eb$scale) else m$eb$loc
  pv <- if (m$model == 3L) c(m$eb$loc_var, m$eb$loc_scale_cov, m$eb$scale_var) else m$eb$loc_var
  list(dev = m$deviance, beta = unname(m$beta), alpha = unname(m$alpha),
       tau = unname(m$tau), se = unname(m$se), thet = th, pvar = pv,
       zerr = unname(m$residuals), spar = unname(m$spar))
}

## ------------------------------------------------- formula interface vs .C

check("formula interface gives the numbers of a direct .C call", {
  fit <- zelmoran(y ~ x1 + x2, d, "id", bs = ~u1, ws = ~w1 + w2, ncov = 1, nq = 7,
                  lib = LIB)
  n <- nrow(d); K <- length(unique(d$id)); P <- 3L; R <- 2L; S <- 3L; ns <- 2L
  dll <- Filter(function(x) identical(normalizePath(x[["path"]], mustWork = FALSE), normalizePath(LIB)),
                getLoadedDLLs())[[1L]]
  z <- .C("zelmoranr", ids = as.integer(d$id), y = d$y, x0 = c(d$x1, d$x2), u0 = as.double(d$u1),
          w0 = c(d$w1, d$w2), n = n, nclust = K, p = 2L, r = 1L, s = 2L,
          pnint = 0L, rnint = 0L, snint = 0L, conv = 1e-5, nq = 7L, aquad = 1L,
          maxit = 200L, ncent = 0L, ncov = 1L,
          dev1 = NaN, beta1 = double(P), alpha1 = double(R), tau1 = double(1),
          se1 = double(P + R + 1), thet1 = double(K), pvar1 = double(K), zerr1 = double(n),
          dev2 = NaN, beta2 = double(P), alpha2 = double(R), tau2 = double(S),
          se2 = double(P + R + S), thet2 = double(K), pvar2 = double(K), zerr2 = double(n),
          dev3 = NaN, beta3 = double(P), alpha3 = double(R), tau3 = double(S),
          se3 = double(P + R + S + ns), spar3 = double(ns), thet3 = double(2 * K),
          pvar3 = double(3 * K), zerr3 = double(n), NAOK = TRUE, PACKAGE = dll[["name"]])
  stopifnot(z$p == P, z$r == R, z$s == S, identical(names(fit$models), c("1", "2", "3")))
  for (k in 1:3) {
    got <- as_outputs(fit$models[[k]])
    for (o in outputs)
      if (!identical(got[[o]], z[[paste0(o, k)]]))
        stop(sprintf("model %d: %s differs from the direct call", k, o))
  }
  stopifnot(identical(as_outputs(fit$models[[3]])$spar, z$spar3),
            all(is.finite(z$se3)), z$dev3 < z$dev2, z$dev2 < z$dev1)
})

## ------------------------------------------ formula interface vs program

## One configuration per row: formulas, settings, and the coefficient names
## and models that the fit must show.
configs <- list(
  list(name = "intercepts everywhere, a factor, models 1-3, ncov 1",
       fixed = y ~ x1 + x2 + g, bs = ~u1, ws = ~w1 + w2, ncov = 1, nq = 7, aquad = TRUE,
       standardize = FALSE, models = c("1", "2", "3"),
       beta = c("(Intercept)", "x1", "x2", "gb", "gc"), alpha = c("(Intercept)", "u1"),
       tau = c("(Intercept)", "w1", "w2"), spar = c("loc_eff", "scale_sd")),
  list(name = "WS intercept only, standardized, fixed quadrature, ncov 2",
       fixed = y ~ x1 + x2, bs = ~1, ws = ~1, ncov = 2, nq = 9, aquad = FALSE,
       standardize = TRUE, models = c("1", "3"),
       beta = c("(Intercept)", "x1", "x2"), alpha = "(Intercept)",
       tau = "(Intercept)", spar = c("lin_loc", "quad_loc", "scale_sd")),
  list(name = "no intercepts, explicit column of ones, ncov 0",
       fixed = y ~ 0 + one + x1, bs = ~0 + one + u1, ws = ~0 + one + w1, ncov = 0,
       nq = 5, aquad = TRUE, standardize = FALSE, models = c("1", "2", "3"),
       beta = c("one", "x1"), alpha = c("one", "u1"), tau = c("one", "w1"),
       spar = "scale_sd")
)

fit_config <- function(cf, data = d)
  zelmoran(cf$fixed, data, "id", bs = cf$bs, ws = cf$ws, ncov = cf$ncov, nq = cf$nq,
           aquad = cf$aquad, standardize = cf$standardize, lib = LIB)

check("coefficient names follow the formulas", {
  for (cf in configs) {
    fit <- fit_config(cf)
    if (!identical(names(fit$models), cf$models)) stop(cf$name, ": fitted models ", toString(names(fit$models)))
    for (k in cf$models) {
      m <- fit$models[[k]]
      tau <- if (k == "1") cf$tau[1L] else cf$tau
      spar <- if (k == "3") cf$spar else character(0)
      ok <- identical(names(m$beta), cf$beta) && identical(names(m$alpha), cf$alpha) &&
        identical(names(m$tau), tau) && identical(names(m$spar), spar) &&
        identical(names(coef(fit, model = k)),
                  c(paste0("beta.", cf$beta), paste0("alpha.", cf$alpha),
                    paste0("tau.", tau), if (length(spar)) paste0("spar.", spar))) &&
        identical(names(m$se), names(m$coefficients))
      if (!ok) stop(cf$name, ": names of model ", k)
    }
  }
})

## Numeric fields of fixed width w from a line of the result files.
fixed_fields <- function(line, w) {
  starts <- seq(1L, nchar(line), by = w)
  v <- as.numeric(substring(line, starts, starts + w - 1L))
  if (anyNA(v)) stop("unreadable field in '", line, "'")
  v
}

## Write a definition file and a data file for the program, run it in a
## fresh directory and read back its estimates, EB estimates, residuals and
## fit criteria.
run_program <- function(cf, data) {
  mm <- function(f) {
    mf <- model.frame(f, data)
    m <- model.matrix(attr(mf, "terms"), mf)
    list(m = m[, colnames(m) != "(Intercept)", drop = FALSE],
         nint = if (attr(attr(mf, "terms"), "intercept") == 1L) 0L else 1L)
  }
  X <- mm(cf$fixed); U <- mm(cf$bs); W <- mm(cf$ws)
  p <- ncol(X$m); r <- ncol(U$m); s <- ncol(W$m)
  cols <- cbind(data$id, data$y, X$m, U$m, W$m)
  dir <- tempfile("zelmoran-run-")
  dir.create(dir)
  writeLines(apply(cols, 1L, function(v) paste(sprintf("%.17g", v), collapse = " ")),
             file.path(dir, "run.dat"))
  labs <- function(m) {
    if (!ncol(m)) return(character(0))
    l <- sprintf("%-8.8s", colnames(m))
    vapply(split(l, ceiling(seq_along(l) / 10)), paste, "", collapse = "")
  }
  pos <- 2L + seq_len(p + r + s)
  def <- c("R interface test", cf$name, "run.dat", "run.out", "run.dfe",
           paste(2L + p + r + s, p, r, s, X$nint, U$nint, W$nint, "1e-05", cf$nq,
                 as.integer(cf$aquad), 200L, 0L, as.integer(cf$standardize), cf$ncov),
           "1 2",
           if (p) paste(pos[seq_len(p)], collapse = " "),
           if (r) paste(pos[p + seq_len(r)], collapse = " "),
           if (s) paste(pos[p + r + seq_len(s)], collapse = " "),
           "y", labs(X$m), labs(U$m), labs(W$m))
  writeLines(def, file.path(dir, "zelmoran.def"))
  old <- setwd(dir)
  on.exit(setwd(old))
  status <- system2(BIN, character(0), stdout = "console.txt", stderr = "console.txt")
  if (!identical(status, 0L) || !file.exists("ZELMORAN.EST"))
    stop("program failed (status ", status, "): ",
         paste(readLines("console.txt"), collapse = "\n"))

  P <- p + 1L - X$nint; R <- r + 1L - U$nint; S <- s + 1L - W$nint
  models <- if (S >= 2L) 1:3 else c(1L, 3L)
  K <- length(rle(data$id)$lengths); n <- nrow(data)
  est <- readLines("ZELMORAN.EST"); at <- 0L
  take <- function(k) {
    v <- numeric(0)
    while (length(v) < k) {
      at <<- at + 1L
      v <- c(v, fixed_fields(est[at], 15L))
    }
    v
  }
  re2 <- readLines("ZELMORAN.RE2"); re1 <- readLines("ZELMORAN.RE1")
  out <- list(); a2 <- 0L; a1 <- 0L
  for (k in models) {
    sk <- if (k == 1L) 1L else S
    ns <- if (k == 3L) cf$ncov + 1L else 0L
    at <- at + 1L
    head <- est[at]
    o <- list(dev = as.numeric(substr(head, 1L, 15L)))
    o$beta <- take(P); o$alpha <- take(R); o$tau <- take(sk)
    o$spar <- if (ns) take(ns) else numeric(0)
    o$se <- take(P + R + sk + ns)
    a2 <- a2 + 1L
    if (k == 3L) {
      l1 <- re2[a2 + 2L * seq_len(K) - 1L]; l2 <- re2[a2 + 2L * seq_len(K)]
      o$thet <- c(as.numeric(substr(l1, 25L, 39L)), as.numeric(substr(l1, 40L, 54L)))
      o$pvar <- c(as.numeric(substr(l2, 25L, 39L)), as.numeric(substr(l2, 40L, 54L)),
                  as.numeric(substr(l2, 55L, 69L)))
      a2 <- a2 + 2L * K
    } else {
      l1 <- re2[a2 + seq_len(K)]
      o$thet <- as.numeric(substr(l1, 25L, 39L)); o$pvar <- as.numeric(substr(l1, 40L, 54L))
      a2 <- a2 + K
    }
    o$zerr <- as.numeric(re1[a1 + 1L + seq_len(n)])
    a1 <- a1 + 1L + n
    out[[as.character(k)]] <- o
  }
  rep_lines <- grep("^ (Log Likelihood|Akaike's Information|Schwarz's Bayesian)",
                    readLines("run.out"), value = TRUE)
  if (length(rep_lines) != 6L * length(models)) stop("report holds ", length(rep_lines), " criterion lines")
  crit <- matrix(as.numeric(sub(".*= *", "", rep_lines)), nrow = 6L)
  for (i in seq_along(models)) out[[i]]$crit <- crit[, i]
  out
}

if (nzchar(BIN)) {
  if (!file.exists(BIN)) stop("ZELMORAN_BIN names no file: ", BIN)
  check("formula interface gives the numbers of the program", {
    ## The result files carry 8 decimals (6 for the deviance); the library
    ## and the program share the engine, except that the random-scale model
    ## drops its initial ridge at a different pass, so model 3 reaches the
    ## same optimum by another path and agrees to the convergence accuracy.
    tol <- list(`1` = 1e-7, `2` = 1e-7, `3` = 1e-5)
    for (cf in configs) {
      fit <- fit_config(cf)
      prog <- run_program(cf, d)
      if (!identical(names(prog), names(fit$models))) stop(cf$name, ": models differ")
      for (k in names(prog)) {
        got <- as_outputs(fit$models[[k]])
        gap <- sapply(c(outputs, "spar"), function(o)
          max(abs(got[[o]] - prog[[k]][[o]]), 0))
        cat(sprintf("       %s, model %s: largest difference %.2g (%s)\n", cf$name, k,
                    max(gap), names(gap)[which.max(gap)]))
        for (o in c(outputs, "spar")) {
          t <- tol[[k]] * if (o == "dev") 10 else 1
          if (!near(got[[o]], prog[[k]][[o]], t))
            stop(sprintf("%s, model %s: %s differs from the program by %.3g", cf$name, k, o,
                         max(abs(got[[o]] - prog[[k]][[o]]))))
        }
        ## The report prints the criteria with three decimals.
        m <- fit$models[[k]]
        ll <- logLik(fit, model = k)
        mine <- c(ll, ll - m$npar, ll - 0.5 * m$npar * log(fit$nsubj))
        mine <- c(mine, -2 * mine)
        stopifnot(near(mine, prog[[k]]$crit, 1e-3 + 20 * tol[[k]]),
                  near(AIC(ll), prog[[k]]$crit[5], 1e-3 + 20 * tol[[k]]),
                  near(BIC(ll), prog[[k]]$crit[6], 1e-3 + 20 * tol[[k]]))
      }
    }
  })
} else {
  cat("SKIP   comparison with the program: ZELMORAN_BIN is not set\n")
}

## ------------------------------------------------------- refused calls

check("settings the library cannot take are R errors in words", {
  bad <- list(
    list(args = list(nq = 0), re = "'nq'.*1 to 69"),
    list(args = list(nq = 70), re = "'nq'.*1 to 69"),
    list(args = list(nq = 5.5), re = "'nq'"),
    list(args = list(ncov = 3), re = "'ncov' must be 0"),
    list(args = list(aquad = 2), re = "'aquad'"),
    list(args = list(nq = 1, aquad = TRUE), re = "needs 'nq' of at least 2"),
    list(args = list(conv = 0), re = "'conv'"),
    list(args = list(maxit = 0), re = "'maxit'"),
    list(args = list(bs = ~0), re = "BS variance model has no column"),
    list(args = list(ws = ~0), re = "WS variance model has no column"),
    list(args = list(fixed = y ~ 0), re = "mean model has no column"),
    list(args = list(fixed = y ~ x1 + I(2 * x1)), re = "mean model matrix is rank deficient"),
    list(args = list(id = "nosuch"), re = "'id' column 'nosuch' not found"),
    list(args = list(id = 1:3), re = "one value per row"),
    list(args = list(lib = file.path(tempdir(), "none.so")), re = "library not found")
  )
  for (b in bad) {
    args <- modifyList(list(fixed = y ~ x1, data = d, id = "id", lib = LIB), b$args)
    msg <- tryCatch({ do.call(zelmoran, args); "no error" },
                    error = function(e) conditionMessage(e))
    if (!grepl(b$re, msg)) stop(sprintf("%s: got '%s'", deparse(b$args), msg))
  }
})

check("a call the library refuses becomes an R error", {
  good <- list(ids = d$id, y = d$y, x0 = cbind(d$x1), u0 = matrix(0, nrow(d), 0),
               w0 = matrix(0, nrow(d), 0), pnint = 0L, rnint = 0L, snint = 0L,
               conv = 1e-5, nq = 5L, aquad = 1L, maxit = 50L, ncent = 0L, ncov = 0L,
               lib = LIB)
  ## The well-formed call goes through.
  stopifnot(is.finite(do.call(.zelmoran_call, good)$dev1))
  refused <- list(list(nclust = 39L), list(nq = 0L), list(nq = 70L), list(ncov = 3L),
                  list(aquad = 2L), list(nq = 1L, aquad = 1L), list(pnint = 2L),
                  list(snint = 1L), list(y = replace(d$y, 7, Inf)))
  for (b in refused) {
    msg <- tryCatch({ do.call(.zelmoran_call, modifyList(good, b)); "no error" },
                    error = function(e) conditionMessage(e))
    if (!grepl("library refused the call", msg))
      stop(sprintf("%s: got '%s'", deparse(b), msg))
  }
})

## ------------------------------------------- missing values and ordering

check("incomplete rows are dropped with a message", {
  dm <- d
  dm$junk <- NA                   # not a model variable: drops nothing
  dm$y[c(3, 50)] <- NA
  dm$x1[100] <- NA
  dm$w1[c(50, 200)] <- NA         # row 50 is incomplete twice
  dm$id[250] <- NA
  r <- with_messages(zelmoran(y ~ x1, dm, "id", ws = ~w1, nq = 5, lib = LIB))
  stopifnot(any(grepl("dropped 5 of 320 rows with missing values", r$messages)))
  keep <- setdiff(seq_len(nrow(d)), c(3, 50, 100, 200, 250))
  ref <- zelmoran(y ~ x1, d[keep, ], "id", ws = ~w1, nq = 5, lib = LIB)
  for (k in names(ref$models))
    stopifnot(identical(as_outputs(r$value$models[[k]]), as_outputs(ref$models[[k]])))
  stopifnot(r$value$nobs == 315, identical(names(residuals(r$value)), as.character(keep)),
            sum(eb(r$value)$nobs) == 315)
})

check("observations of a subject spread over the data are sorted by id", {
  ## Interleave the subjects: row j of every subject, then row j + 1, ...
  shuffled <- d[order(ave(d$id, d$id, FUN = seq_along), -d$id), ]
  r <- with_messages(zelmoran(y ~ x1 + x2, shuffled, "id", bs = ~u1, ws = ~w1, nq = 5,
                              lib = LIB))
  stopifnot(any(grepl("not consecutive; rows sorted by id", r$messages)))
  ## A stable sort by id restores the original rows exactly.
  ref <- zelmoran(y ~ x1 + x2, d, "id", bs = ~u1, ws = ~w1, nq = 5, lib = LIB)
  for (k in names(ref$models))
    stopifnot(identical(as_outputs(r$value$models[[k]]), as_outputs(ref$models[[k]])))
  stopifnot(identical(names(residuals(r$value)), rownames(d)),
            identical(eb(r$value)$id, unique(d$id)))
  ## Identifiers given as a vector instead of a column name.
  v <- zelmoran(y ~ x1 + x2, d, d$id, bs = ~u1, ws = ~w1, nq = 5, lib = LIB)
  for (k in names(ref$models))
    stopifnot(identical(as_outputs(v$models[[k]]), as_outputs(ref$models[[k]])))
  ## Consecutive data raise no message; character identifiers are coded.
  q <- with_messages(zelmoran(y ~ x1 + x2, transform(d, id = sprintf("s%02d", id)), "id",
                              bs = ~u1, ws = ~w1, nq = 5, lib = LIB))
  stopifnot(length(q$messages) == 0L,
            identical(eb(q$value)$id, sprintf("s%02d", unique(d$id))))
  for (k in names(ref$models))
    stopifnot(identical(as_outputs(q$value$models[[k]]), as_outputs(ref$models[[k]])))
})

## --------------------------------------- random-intercept model vs Gaussian ML

## Maximum likelihood of y_i ~ N(X_i b, s2e I + s2b J) over subjects i:
## closed-form log-likelihood, beta by GLS given the variances, and the two
## log variances maximised with optim.
ri_ml <- function(y, X, g) {
  idx <- split(seq_along(y), g)
  gls <- function(lv) {
    s2b <- exp(lv[1]); s2e <- exp(lv[2])
    A <- matrix(0, ncol(X), ncol(X)); b <- numeric(ncol(X))
    for (i in idx) {
      Xi <- X[i, , drop = FALSE]; c <- s2b / (s2e + length(i) * s2b)
      Vx <- (Xi - c * rep(colSums(Xi), each = length(i))) / s2e
      A <- A + crossprod(Vx, Xi); b <- b + crossprod(Vx, y[i])
    }
    drop(solve(A, b))
  }
  logl <- function(lv, beta = gls(lv)) {
    s2b <- exp(lv[1]); s2e <- exp(lv[2]); ll <- 0
    for (i in idx) {
      n <- length(i); e <- y[i] - X[i, , drop = FALSE] %*% beta
      q <- (sum(e^2) - s2b / (s2e + n * s2b) * sum(e)^2) / s2e
      ll <- ll - 0.5 * (n * log(2 * pi) + (n - 1) * log(s2e) + log(s2e + n * s2b) + q)
    }
    ll
  }
  start <- log(c(var(tapply(y, g, mean)), mean(tapply(y, g, var))))
  o <- optim(start, function(lv) -logl(lv), method = "Nelder-Mead",
             control = list(reltol = 1e-14, maxit = 5000))
  o <- optim(o$par, function(lv) -logl(lv), method = "BFGS",
             control = list(reltol = 1e-15, maxit = 1000))
  list(logl = -o$value, lv = o$par, beta = gls(o$par))
}

check("random-intercept deviance equals the Gaussian ML deviance", {
  ri <- make_ri()
  fit <- zelmoran(reaction ~ days, ri, "subj", nq = 15, lib = LIB)
  m1 <- fit$models[["1"]]
  ml <- ri_ml(ri$reaction, cbind(1, ri$days), ri$subj)
  ## The Gauss-Hermite weights sum to sqrt(pi) as held in single precision
  ## over sqrt(3.141592654) instead of 1, and adaptive quadrature integrates
  ## the Gaussian integrand exactly otherwise: each subject's likelihood
  ## carries that factor, which is taken out of the deviance here.
  wsum <- 1.7724539041519165 / sqrt(3.141592654)
  expected <- -2 * ml$logl - 2 * fit$nsubj * log(wsum)
  cat(sprintf("       deviance %.8f, Gaussian ML %.8f (weight term %.2e), difference %.2e\n",
              m1$deviance, -2 * ml$logl, -2 * fit$nsubj * log(wsum), m1$deviance - expected))
  stopifnot(near(m1$deviance, expected, 1e-4),
            near(unname(m1$beta), ml$beta, 1e-4 * abs(ml$beta)),
            near(unname(c(m1$alpha, m1$tau)), ml$lv, 1e-4))
  ## Empirical Bayes estimates of the standardized intercepts: posterior
  ## mean and variance of b_i / sigma_b at the ML estimates.
  s2b <- exp(ml$lv[1]); s2e <- exp(ml$lv[2])
  e <- drop(ri$reaction - cbind(1, ri$days) %*% ml$beta)
  n <- tabulate(match(ri$subj, unique(ri$subj)))
  shrink <- n * s2b / (s2e + n * s2b)
  stopifnot(identical(eb(fit, model = 1)$id, unique(ri$subj)),
            near(eb(fit, model = 1)$loc, shrink * tapply(e, ri$subj, mean) / sqrt(s2b), 1e-4),
            near(eb(fit, model = 1)$loc_var, s2e / (s2e + n * s2b), 1e-5))
  ## Standardized residuals from the estimates and the EB location.
  bi <- sqrt(exp(m1$alpha)) * rep(eb(fit, model = 1)$loc, n)
  stopifnot(near(residuals(fit, model = 1),
                 drop(ri$reaction - cbind(1, ri$days) %*% m1$beta - bi) / sqrt(exp(m1$tau)), 1e-10))
})

## ----------------------------------------------------------------- methods

check("summary, likelihood criteria and anova", {
  fit <- zelmoran(y ~ x1 + x2, d, "id", bs = ~u1, ws = ~w1 + w2, ncov = 1, nq = 7, lib = LIB)
  s <- summary(fit)
  for (k in names(fit$models)) {
    m <- fit$models[[k]]; tab <- s$models[[k]]$coefficients
    z <- m$coefficients / m$se
    stopifnot(near(tab$`z value`, unname(z), 0),
              near(tab$`Pr(>|z|)`, unname(2 * pnorm(-abs(z))), 1e-12),
              identical(tab$block, rep(c("beta", "alpha", "tau", "spar"),
                                       c(3, 2, if (k == "1") 1 else 3, if (k == "3") 2 else 0))))
    ll <- logLik(fit, model = k)
    stopifnot(attr(ll, "df") == m$npar, attr(ll, "nobs") == 40, ll == -m$deviance / 2)
  }
  ## AIC and BIC through logLik, last model by default, n = subjects.
  m3 <- fit$models[["3"]]
  stopifnot(m3$npar == 3 + 2 + 3 + 2,
            near(AIC(fit), m3$deviance + 2 * m3$npar, 1e-9),
            near(BIC(fit), m3$deviance + m3$npar * log(40), 1e-9),
            near(s$models[["3"]]$criteria[["BIC"]], BIC(fit), 1e-9))
  a <- anova(fit)
  dev <- sapply(fit$models, `[[`, "deviance")
  stopifnot(identical(rownames(a), paste("Model", 1:3)), identical(unname(a$npar), c(6L, 8L, 10L)),
            near(a$Chisq[-1], -diff(dev), 1e-9), identical(unname(a$Df[-1]), c(2L, 2L)),
            near(a$`Pr(>Chisq)`[-1], pchisq(-diff(dev), 2, lower.tail = FALSE), 1e-12))
  ## Model 2 is not fitted with a one-column WS model: 1 is tested against 3.
  a13 <- anova(zelmoran(y ~ x1, d, "id", nq = 5, lib = LIB))
  stopifnot(identical(rownames(a13), c("Model 1", "Model 3")), a13$Df[2] == 1L)
  msg <- tryCatch(coef(zelmoran(y ~ x1, d, "id", nq = 5, lib = LIB), model = 2),
                  error = function(e) conditionMessage(e))
  stopifnot(grepl("model 2 was not fitted", msg))
  ## The printed forms carry every model.
  out <- c(capture.output(print(fit)), capture.output(print(s)), capture.output(print(a)))
  stopifnot(all(sprintf("Model %d", 1:3) %in% sub("^(Model [0-9]).*", "\\1", out)))
})

check("plot draws the EB estimates of either kind of model", {
  fit <- zelmoran(y ~ x1, d, "id", ws = ~w1, nq = 5, lib = LIB)
  pdf(file.path(tempdir(), "zelmoran-plot.pdf"))
  plot(fit)
  plot(fit, model = 1)
  dev.off()
  stopifnot(ncol(eb(fit)) == 7L, nrow(eb(fit)) == 40L, ncol(eb(fit, model = 2)) == 4L)
})

if (length(failures)) {
  cat(sprintf("\n%d test group(s) failed: %s\n", length(failures), paste(failures, collapse = "; ")))
  quit(status = 1)
}
cat("\nall R interface tests passed\n")

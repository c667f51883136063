## R interface to the zelmoran3 shared library: two-level mixed-effects
## location scale models fitted by marginal maximum likelihood.
##
## source("r/zelmoran.R") defines zelmoran() and its methods.  Only base R
## (stats, graphics, utils) is used; the compiled work is done by the routine
## zelmoranr of zelmoran3.so, called through .C.

## Directory of this script, used for the default library location.
.zelmoran_home <- local({
  f <- NULL
  for (i in rev(seq_len(sys.nframe()))) {
    of <- get0("ofile", envir = sys.frame(i), inherits = FALSE)
    if (is.character(of) && length(of) == 1L) {
      f <- of
      break
    }
  }
  if (is.null(f)) {
    a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
    if (length(a)) f <- sub("^--file=", "", a[1L])
  }
  if (is.null(f)) getwd() else dirname(normalizePath(f, mustWork = FALSE))
})

## Default library: $ZELMORAN_LIB, else zelmoran3.so next to this script,
## else the library of a build tree beside it (build/lib/zelmoran3.so).
zelmoran_default_lib <- function() {
  env <- Sys.getenv("ZELMORAN_LIB", "")
  if (nzchar(env)) return(env)
  here <- file.path(.zelmoran_home, "zelmoran3.so")
  if (file.exists(here)) return(here)
  tree <- file.path(dirname(.zelmoran_home), "build", "lib", "zelmoran3.so")
  if (file.exists(tree)) return(tree)
  here
}

.zelmoran_state <- new.env(parent = emptyenv())

## Load the library once per path and return the native symbol of zelmoranr.
.zelmoran_symbol <- function(lib) {
  if (!is.character(lib) || length(lib) != 1L || !nzchar(lib))
    stop("'lib' must be the path of the zelmoran3 shared library")
  path <- normalizePath(lib, mustWork = FALSE)
  if (!file.exists(path))
    stop(sprintf("zelmoran3 library not found at '%s' (set ZELMORAN_LIB or pass 'lib')", lib))
  sym <- .zelmoran_state$symbols[[path]]
  if (!is.null(sym)) return(sym)
  dll <- NULL
  for (d in getLoadedDLLs())
    if (identical(normalizePath(d[["path"]], mustWork = FALSE), path)) dll <- d
  if (is.null(dll)) dll <- dyn.load(path)
  sym <- getNativeSymbolInfo("zelmoranr", dll)
  .zelmoran_state$symbols[[path]] <- sym
  sym
}

## One call of zelmoranr.  ids must already be 32-bit integers with the
## observations of a subject consecutive; x0, u0, w0 are numeric matrices
## without intercept columns.  Every result array is pre-filled with NaN;
## a call that the library refuses leaves them (and p, r, s) as they were,
## which is turned into an R error here.
.zelmoran_call <- function(ids, y, x0, u0, w0, pnint, rnint, snint, conv, nq,
                           aquad, maxit, ncent, ncov, lib, nclust = NULL) {
  sym <- .zelmoran_symbol(lib)
  n <- length(y)
  ids <- as.integer(ids)
  if (is.null(nclust)) nclust <- length(rle(ids)$lengths)
  p0 <- ncol(x0); r0 <- ncol(u0); s0 <- ncol(w0)
  P <- p0 + 1L - pnint; R <- r0 + 1L - rnint; S <- s0 + 1L - snint
  ns <- ncov + 1L
  ## An empty matrix is passed as one unread element.
  mat <- function(m) if (length(m)) as.double(m) else 0
  na <- function(k) rep(NaN, max(k, 0L))
  res <- .C(sym,
            ids = ids, y = as.double(y), x0 = mat(x0), u0 = mat(u0), w0 = mat(w0),
            n = as.integer(n), nclust = as.integer(nclust),
            p = as.integer(p0), r = as.integer(r0), s = as.integer(s0),
            pnint = as.integer(pnint), rnint = as.integer(rnint), snint = as.integer(snint),
            conv = as.double(conv), nq = as.integer(nq), aquad = as.integer(aquad),
            maxit = as.integer(maxit), ncent = as.integer(ncent), ncov = as.integer(ncov),
            dev1 = na(1), beta1 = na(P), alpha1 = na(R), tau1 = na(1),
            se1 = na(P + R + 1), thet1 = na(nclust), pvar1 = na(nclust), zerr1 = na(n),
            dev2 = na(1), beta2 = na(P), alpha2 = na(R), tau2 = na(S),
            se2 = na(P + R + S), thet2 = na(nclust), pvar2 = na(nclust), zerr2 = na(n),
            dev3 = na(1), beta3 = na(P), alpha3 = na(R), tau3 = na(S),
            se3 = na(P + R + S + ns), spar3 = na(ns), thet3 = na(2 * nclust),
            pvar3 = na(3 * nclust), zerr3 = na(n),
            NAOK = TRUE)
  untouched <- is.nan(res$dev1) && all(is.nan(res$beta1)) && all(is.nan(res$se1)) &&
    res$p == p0 && res$r == r0 && res$s == s0
  if (untouched)
    stop("the zelmoran3 library refused the call (its arguments break the library's call contract)")
  res
}

## Checks of everything the library would refuse, worded for the R user.
.zelmoran_check_settings <- function(ncov, nq, aquad, conv, maxit) {
  whole <- function(v) is.numeric(v) && length(v) == 1L && is.finite(v) && v == round(v)
  if (!whole(nq) || nq < 1 || nq > 69)
    stop("'nq' (quadrature points per random effect) must be a whole number from 1 to 69")
  if (!whole(ncov) || !(ncov %in% 0:2))
    stop("'ncov' must be 0 (no location effect on the WS variance), 1 (linear) or 2 (linear and quadratic)")
  if (!(is.logical(aquad) || is.numeric(aquad)) || length(aquad) != 1L || is.na(aquad) ||
      !(as.numeric(aquad) %in% 0:1))
    stop("'aquad' must be TRUE (adaptive quadrature) or FALSE (fixed quadrature)")
  if (nq == 1 && as.logical(aquad))
    stop("adaptive quadrature ('aquad' = TRUE) needs 'nq' of at least 2")
  if (!is.numeric(conv) || length(conv) != 1L || !is.finite(conv) || conv <= 0)
    stop("'conv' (convergence criterion) must be a positive number")
  if (!whole(maxit) || maxit < 1 || maxit > .Machine$integer.max)
    stop("'maxit' (iteration limit) must be a whole number of at least 1")
  invisible(TRUE)
}

## Design matrix of a sub-model without its intercept column, and the
## library's intercept switch (0: the library adds the intercept, 1: none).
.zelmoran_design <- function(f, mf, what) {
  mm <- model.matrix(attr(mf, "terms"), mf)
  has_int <- attr(attr(mf, "terms"), "intercept") == 1L
  nm <- colnames(mm)
  if (has_int) {
    keep <- nm != "(Intercept)"
    m0 <- mm[, keep, drop = FALSE]
    names_all <- c("(Intercept)", nm[keep])
  } else {
    m0 <- mm
    names_all <- nm
  }
  storage.mode(m0) <- "double"
  if (length(names_all) == 0L)
    stop(sprintf("the %s has no column: it needs an intercept or at least one covariate", what))
  if (any(!is.finite(m0)))
    stop(sprintf("the %s has infinite covariate values", what))
  if (nrow(mm) > 0L && qr(mm)$rank < ncol(mm))
    stop(sprintf("the %s matrix is rank deficient (columns: %s)", what,
                 paste(names_all, collapse = ", ")))
  list(m0 = unname(m0), nint = if (has_int) 0L else 1L, names = names_all)
}

zelmoran <- function(fixed, data, id, bs = ~1, ws = ~1, ncov = 0, nq = 11,
                     aquad = TRUE, conv = 1e-5, maxit = 200, standardize = FALSE,
                     lib = zelmoran_default_lib()) {
  cl <- match.call()
  if (!inherits(fixed, "formula") || length(fixed) != 3L)
    stop("'fixed' must be a two-sided formula such as y ~ x1 + x2")
  if (!inherits(bs, "formula") || length(bs) != 2L)
    stop("'bs' must be a one-sided formula such as ~ 1 or ~ u1")
  if (!inherits(ws, "formula") || length(ws) != 2L)
    stop("'ws' must be a one-sided formula such as ~ 1 or ~ w1")
  if (!is.data.frame(data)) stop("'data' must be a data frame")
  .zelmoran_check_settings(ncov, nq, aquad, conv, maxit)
  if (!is.logical(standardize) || length(standardize) != 1L || is.na(standardize))
    stop("'standardize' must be TRUE or FALSE")

  ## Subject identifiers: a column name or a vector with one value per row.
  if (is.character(id) && length(id) == 1L && (id %in% names(data) || nrow(data) != 1L)) {
    if (!id %in% names(data)) stop(sprintf("'id' column '%s' not found in 'data'", id))
    idv <- data[[id]]
  } else {
    idv <- id
  }
  if (length(idv) != nrow(data))
    stop("'id' must name a column of 'data' or have one value per row of 'data'")
  if (is.factor(idv)) idv <- droplevels(idv)

  ## Incomplete rows are dropped over every variable of the three models.
  frame <- function(f) model.frame(f, data, na.action = na.pass)
  frames <- list(frame(fixed), frame(bs), frame(ws))
  ok <- !is.na(idv)
  for (fr in frames) if (ncol(fr)) ok <- ok & complete.cases(fr)
  ndrop <- sum(!ok)
  if (ndrop > 0L)
    message(sprintf("zelmoran: dropped %d of %d rows with missing values", ndrop, nrow(data)))
  if (!any(ok)) stop("no complete observations to fit")
  rows <- which(ok)

  ## The library needs the observations of a subject in consecutive rows.
  idk <- idv[rows]
  if (length(rle(as.character(idk))$lengths) != length(unique(idk))) {
    o <- order(idk, method = "radix")
    rows <- rows[o]
    idk <- idk[o]
    message("zelmoran: observations of a subject were not consecutive; rows sorted by id (order within a subject kept)")
  }
  sub <- data[rows, , drop = FALSE]
  for (v in names(sub)) if (is.factor(sub[[v]])) sub[[v]] <- droplevels(sub[[v]])
  mf <- function(f) model.frame(f, sub, na.action = na.fail)
  mfx <- mf(fixed)
  yv <- model.response(mfx)
  if (!is.numeric(yv) || NCOL(yv) != 1L) stop("the outcome must be a numeric vector")
  yv <- as.double(yv)
  if (any(!is.finite(yv))) stop("the outcome has infinite values")
  dx <- .zelmoran_design(fixed, mfx, "mean model")
  du <- .zelmoran_design(bs, mf(bs), "BS variance model")
  dw <- .zelmoran_design(ws, mf(ws), "WS variance model")

  ## Identifiers handed to the library: the values themselves when they are
  ## whole numbers that fit an integer, else codes in order of appearance.
  if (is.numeric(idk) && all(idk == round(idk)) && all(abs(idk) <= .Machine$integer.max)) {
    idc <- as.integer(idk)
  } else {
    idc <- match(as.character(idk), unique(as.character(idk)))
  }
  runs <- rle(idc)
  nclust <- length(runs$lengths)
  first <- cumsum(c(1L, runs$lengths))[seq_len(nclust)]
  subjects <- data.frame(id = idk[first], nobs = runs$lengths, stringsAsFactors = FALSE)

  ncov <- as.integer(ncov)
  res <- .zelmoran_call(idc, yv, dx$m0, du$m0, dw$m0, dx$nint, du$nint, dw$nint,
                        conv, as.integer(nq), as.integer(as.logical(aquad)),
                        as.integer(maxit), as.integer(standardize), ncov, lib, nclust)

  P <- length(dx$names); R <- length(du$names); S <- length(dw$names)
  spar_names <- switch(ncov + 1L, "scale_sd", c("loc_eff", "scale_sd"),
                       c("lin_loc", "quad_loc", "scale_sd"))
  rn <- rownames(sub)
  one <- function(k) {
    beta <- setNames(res[[paste0("beta", k)]], dx$names)
    alpha <- setNames(res[[paste0("alpha", k)]], du$names)
    tau <- setNames(res[[paste0("tau", k)]], if (k == 1L) dw$names[1L] else dw$names)
    spar <- setNames(if (k == 3L) res$spar3 else numeric(0), if (k == 3L) spar_names else character(0))
    est <- c(beta = beta, alpha = alpha, tau = tau)
    if (k == 3L) est <- c(est, spar = spar)
    se <- setNames(res[[paste0("se", k)]], names(est))
    th <- res[[paste0("thet", k)]]
    pv <- res[[paste0("pvar", k)]]
    if (k == 3L) {
      th <- matrix(th, nclust, 2L)
      pv <- matrix(pv, nclust, 3L)
      eb <- data.frame(subjects, loc = th[, 1L], scale = th[, 2L], loc_var = pv[, 1L],
                       loc_scale_cov = pv[, 2L], scale_var = pv[, 3L])
    } else {
      eb <- data.frame(subjects, loc = th, loc_var = pv)
    }
    dev <- res[[paste0("dev", k)]]
    structure(list(model = k,
                   title = c("without scale parameters", "with scale parameters",
                             "with random scale")[k],
                   deviance = dev, logLik = -dev / 2, npar = length(est),
                   beta = beta, alpha = alpha, tau = tau, spar = spar,
                   coefficients = est, se = se, eb = eb,
                   residuals = setNames(res[[paste0("zerr", k)]], rn)),
              class = "zelmoran_model")
  }
  fitted <- if (S >= 2L) 1:3 else c(1L, 3L)
  models <- lapply(fitted, one)
  names(models) <- as.character(fitted)

  structure(list(call = cl, models = models, nobs = length(yv), nsubj = nclust,
                 subjects = subjects, rows = rn,
                 settings = list(ncov = ncov, nq = as.integer(nq), aquad = as.logical(aquad),
                                 conv = conv, maxit = as.integer(maxit),
                                 standardize = standardize, lib = lib),
                 names = list(beta = dx$names, alpha = du$names, tau = dw$names,
                              spar = spar_names)),
            class = "zelmoran")
}

## Model of a fit chosen by number (1, 2 or 3); the last fitted by default.
.zelmoran_model <- function(object, model = NULL) {
  if (is.null(model)) return(object$models[[length(object$models)]])
  m <- object$models[[as.character(model)]]
  if (is.null(m))
    stop(sprintf("model %s was not fitted (fitted: %s)", format(model),
                 paste(names(object$models), collapse = ", ")))
  m
}

coef.zelmoran <- function(object, model = NULL, block = NULL, ...) {
  m <- .zelmoran_model(object, model)
  if (is.null(block)) return(m$coefficients)
  block <- match.arg(block, c("beta", "alpha", "tau", "spar"))
  m[[block]]
}

logLik.zelmoran <- function(object, model = NULL, ...) {
  m <- .zelmoran_model(object, model)
  structure(m$logLik, df = m$npar, nobs = object$nsubj, class = "logLik")
}

nobs.zelmoran <- function(object, ...) object$nsubj

deviance.zelmoran <- function(object, model = NULL, ...) .zelmoran_model(object, model)$deviance

residuals.zelmoran <- function(object, model = NULL, ...) .zelmoran_model(object, model)$residuals

## Empirical Bayes estimates of the standardized random effects per subject.
eb <- function(object, ...) UseMethod("eb")
eb.zelmoran <- function(object, model = NULL, ...) .zelmoran_model(object, model)$eb
ranef.zelmoran <- function(object, model = NULL, ...) eb.zelmoran(object, model)

.zelmoran_table <- function(m) {
  est <- m$coefficients
  se <- m$se
  z <- est / se
  block <- rep(c("beta", "alpha", "tau", "spar"),
               c(length(m$beta), length(m$alpha), length(m$tau), length(m$spar)))
  data.frame(block = block,
             term = c(names(m$beta), names(m$alpha), names(m$tau), names(m$spar)),
             Estimate = unname(est), `Std. Error` = unname(se), `z value` = unname(z),
             `Pr(>|z|)` = unname(2 * (1 - pnorm(abs(z)))),
             check.names = FALSE, stringsAsFactors = FALSE, row.names = names(est))
}

.zelmoran_criteria <- function(m, nsubj) {
  logl <- m$logLik
  c(logLik = logl, deviance = -2 * logl, AIC = -2 * (logl - m$npar),
    BIC = -2 * (logl - 0.5 * m$npar * log(nsubj)))
}

summary.zelmoran <- function(object, ...) {
  out <- lapply(object$models, function(m)
    list(model = m$model, title = m$title, npar = m$npar,
         criteria = .zelmoran_criteria(m, object$nsubj),
         coefficients = .zelmoran_table(m)))
  structure(list(call = object$call, models = out, nobs = object$nobs,
                 nsubj = object$nsubj, settings = object$settings),
            class = "summary.zelmoran")
}

print.summary.zelmoran <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Mixed-effects location scale model\nCall: ", paste(deparse(x$call), collapse = "\n"),
      "\n", sep = "")
  cat(sprintf("%d observations in %d subjects; %d quadrature points per effect (%s)\n",
              x$nobs, x$nsubj, x$settings$nq, if (x$settings$aquad) "adaptive" else "fixed"))
  if (x$settings$standardize) cat("Covariates standardized: estimates refer to standardized columns\n")
  heads <- c(beta = "Mean model (beta)",
             alpha = "BS variance, log-linear (alpha)",
             tau = "WS variance, log-linear (tau)",
             spar = "Random scale (spar)")
  for (m in x$models) {
    cat(sprintf("\nModel %d: %s\n", m$model, m$title))
    cr <- m$criteria
    cat(sprintf("  log-likelihood %.3f, deviance %.3f, AIC %.3f, BIC %.3f (%d parameters)\n",
                cr[["logLik"]], cr[["deviance"]], cr[["AIC"]], cr[["BIC"]], m$npar))
    tab <- m$coefficients
    for (b in unique(tab$block)) {
      cat(heads[[b]], "\n", sep = "")
      t <- as.matrix(tab[tab$block == b, 3:6, drop = FALSE])
      rownames(t) <- paste0("  ", tab$term[tab$block == b])
      printCoefmat(t, digits = digits, has.Pvalue = TRUE, P.values = TRUE,
                   signif.legend = FALSE, ...)
    }
  }
  if (isTRUE(getOption("show.signif.stars")))
    cat("---\nSignif. codes:  0 '***' 0.001 '**' 0.01 '*' 0.05 '.' 0.1 ' ' 1\n")
  invisible(x)
}

print.zelmoran <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Mixed-effects location scale model\nCall: ", paste(deparse(x$call), collapse = "\n"),
      "\n", sep = "")
  cat(sprintf("%d observations in %d subjects\n", x$nobs, x$nsubj))
  for (m in x$models) {
    cat(sprintf("\nModel %d (%s): deviance %s, %d parameters\n", m$model, m$title,
                format(m$deviance, digits = digits + 3L, nsmall = 3L), m$npar))
    print(m$coefficients, digits = digits)
  }
  invisible(x)
}

## Likelihood-ratio tests between the models of one fit, each against the
## one before it.  The test of the random scale puts its standard deviation
## on the boundary of the parameter space, so its p-value is conservative.
anova.zelmoran <- function(object, ...) {
  if (length(list(...)))
    warning("anova.zelmoran compares the models of one fit; further arguments are ignored")
  ms <- object$models
  crit <- t(sapply(ms, .zelmoran_criteria, nsubj = object$nsubj))
  npar <- sapply(ms, `[[`, "npar")
  chisq <- c(NA, -diff(crit[, "deviance"]))
  df <- c(NA, diff(npar))
  tab <- data.frame(npar = npar, logLik = crit[, "logLik"], deviance = crit[, "deviance"],
                    AIC = crit[, "AIC"], BIC = crit[, "BIC"], Chisq = chisq, Df = df,
                    `Pr(>Chisq)` = pchisq(chisq, df, lower.tail = FALSE),
                    check.names = FALSE)
  rownames(tab) <- paste("Model", names(ms))
  structure(tab, heading = c("Likelihood-ratio tests between the fitted models",
                             "(each model against the one above it)\n"),
            class = c("anova", "data.frame"))
}

## Empirical Bayes estimates of a model (the last fitted by default):
## location against scale for the random-scale model, else each subject's
## location with +-2 posterior standard deviations.
plot.zelmoran <- function(x, model = NULL, ...) {
  m <- .zelmoran_model(x, model)
  e <- m$eb
  if (m$model == 3L) {
    plot(e$loc, e$scale, xlab = "EB random location (standardized)",
         ylab = "EB random scale (standardized)",
         main = "Model 3: empirical Bayes estimates", ...)
    abline(h = 0, v = 0, lty = 3)
  } else {
    o <- order(e$loc)
    sd <- sqrt(e$loc_var[o])
    k <- seq_along(o)
    plot(k, e$loc[o], ylim = range(e$loc[o] - 2 * sd, e$loc[o] + 2 * sd),
         xlab = "subject (ordered by estimate)", ylab = "EB random location (standardized)",
         main = sprintf("Model %d: empirical Bayes location +- 2 SD", m$model), pch = 19, ...)
    segments(k, e$loc[o] - 2 * sd, k, e$loc[o] + 2 * sd)
    abline(h = 0, lty = 3)
  }
  invisible(x)
}

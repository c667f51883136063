## Methods on fitted objects. Every method takes model = 1, 2 or 3; the default is the last model
## fitted.

## The model of a fit chosen by number.
.model <- function(object, model = NULL) {
  fitted <- which(!vapply(object$models, is.null, NA))
  if (is.null(model)) model <- max(fitted)
  if (length(model) != 1L || !(model %in% fitted))
    stop(sprintf("zelmoran: model %s was not fitted (fitted: %s)", format(model),
                 paste(fitted, collapse = ", ")), call. = FALSE)
  object$models[[model]]
}

## Estimates of one block of a model, with the covariate names.
.block <- function(m, b) {
  k <- m$block == b
  setNames(unname(m$coefficients[k]), m$term[k])
}

## Estimates of one part of the layout (mean, bs, revar, recor, ws, scale), unnamed.
.part <- function(m, p) unname(m$coefficients[m$part == p])

## The lower Cholesky factor C (q x q) of the correlation matrix of the location effects from the
## correlation parameters eta (row-wise (2,1), (3,1), (3,2)): row k of C is v_k / |v_k| with
## v_k = (eta_k1, ..., eta_k,k-1, 1), so C C' has unit diagonal.
.corr_factor <- function(q, eta) {
  C <- diag(q)
  e <- 0L
  for (k in seq_len(q)[-1L]) {
    v <- c(eta[e + seq_len(k - 1L)], 1)
    C[k, seq_len(k)] <- v / sqrt(sum(v^2))
    e <- e + k - 1L
  }
  C
}

## The scale parameters of model m by role: lambda (one per location effect, 0 without),
## lambda2 (on theta_1^2, 0 without) and the random-scale SD (0 outside model 3).
.scale_parts <- function(m) {
  sc <- .part(m, "scale")
  q <- m$layout$q
  ns <- length(sc)
  out <- list(lambda = numeric(q), lambda2 = 0, sd = 0)
  if (!ns) return(out)
  out$sd <- sc[[ns]]
  if (ns >= q + 1L) out$lambda <- sc[seq_len(q)]
  if (ns == q + 2L) out$lambda2 <- sc[[q + 1L]]
  out
}

## Linear predictors of model m at design rows X, U, W, Z and latent values theta (a row of q
## standardized location effects per observation) and omega (the standardized scale effect);
## 0 for the population level. mean = x'beta + z' D C theta with D = diag(exp(u'alpha / 2),
## exp(alpha_2 / 2), ...); log WS variance w'tau + lambda'theta + lambda2 theta_1^2 + sd omega.
.predictors <- function(m, X, U, W, Z, theta, omega) {
  lay <- m$layout
  bs_var <- exp(drop(U %*% .part(m, "bs")))
  theta <- matrix(theta, nrow(X), lay$q)
  b <- theta %*% t(.corr_factor(lay$q, .part(m, "recor")))
  b <- b * cbind(sqrt(bs_var), matrix(rep(sqrt(exp(.part(m, "revar"))), each = nrow(X)), nrow(X)))
  mean <- drop(X %*% .part(m, "mean")) + rowSums(Z * b)
  tau <- .part(m, "ws")
  sp <- .scale_parts(m)
  lws <- drop(W[, seq_along(tau), drop = FALSE] %*% tau) + drop(theta %*% sp$lambda) +
    sp$lambda2 * theta[, 1L]^2 + sp$sd * omega
  list(mean = mean, ws_var = exp(lws), bs_var = bs_var)
}

## EB means per observation of the fitted rows: theta (n x q) and omega.
.eb_rows <- function(object, m) {
  q <- m$layout$q
  th <- m$eb_mean[object$subject, seq_len(q), drop = FALSE]
  om <- if (ncol(m$eb_mean) > q) m$eb_mean[object$subject, q + 1L] else 0
  list(theta = th, omega = om)
}

## The subject-level fitted means and WS variances of the fitted rows: the library's.
.fitted_parts <- function(object, m) list(mean = m$fitted, ws_var = m$ws_var)

## The means and WS variances of the rows of raw design matrices (mats: the mean, BS, WS and
## random-effect designs with their intercept columns, not standardized) at the EB values of
## their subjects (subj: the fit's subject numbers, NA for none) or at the population level (subj
## NULL): the library's (zm_predict). Rows with a missing value give NA. A fit restored from a
## file no longer holds the library's results: then the same values are computed here, with the
## EB means plugged in, the library's rule.
.library_rows <- function(object, m, mats, subj) {
  n <- nrow(mats[[1L]])
  ok <- Reduce(`&`, lapply(mats, function(M) rowSums(is.na(M)) == 0))
  rows <- which(ok)
  out <- list(mean = rep(NA_real_, n), ws_var = rep(NA_real_, n))
  if (!length(rows)) return(out)
  part <- lapply(mats, function(M) M[rows, , drop = FALSE])
  ids <- if (is.null(subj)) integer(length(rows)) else subj[rows]
  ids[is.na(ids)] <- 0L
  if (isTRUE(.Call(zm_alive_r, object$handle))) {
    got <- .Call(zm_predict_r, object$handle, part[[1L]], part[[2L]], part[[3L]], part[[4L]],
                 object$leads, as.integer(ids), as.integer(m$model),
                 if (is.null(subj)) 0L else 1L, object$library_settings$ints,
                 as.double(object$library_settings$conv))
  } else {
    sc <- object$scaling
    q <- m$layout$q
    known <- ids > 0L
    eb <- matrix(0, length(rows), ncol(m$eb_mean))
    eb[known, ] <- m$eb_mean[ids[known], ]
    got <- .predictors(m, .standardize(part[[1L]], sc$mean), .standardize(part[[2L]], sc$bs),
                       .standardize(part[[3L]], sc$ws), part[[4L]], eb[, seq_len(q), drop = FALSE],
                       if (ncol(eb) > q) eb[, q + 1L] else 0)
  }
  out$mean[rows] <- got$mean
  out$ws_var[rows] <- got$ws_var
  out
}

print.zelmoran <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Mixed-effects location scale model\nCall: ", paste(deparse(x$call), collapse = "\n"),
      "\n", sep = "")
  cat(sprintf("%d observations in %d subjects\n", x$nobs, x$nsubj))
  for (m in x$models) {
    if (is.null(m)) next
    cat(sprintf("\nModel %d: deviance %.3f, %d parameters, %s\n", m$model, m$deviance, m$npar,
                m$status_text))
    for (b in unique(m$block)) {
      cat("  ", b, ": ", sep = "")
      v <- .block(m, b)
      cat(paste(names(v), format(v, digits = digits), sep = " ", collapse = ", "), "\n")
    }
  }
  invisible(x)
}

## The table of estimates. The z test of the random-scale SD is not valid (its null value 0 lies
## on the boundary of its range): z and p are NA, and anova() gives the boundary LR test.
.coef_table <- function(m) {
  est <- m$coefficients
  se <- m$se
  z <- est / se
  z[.sd_param(m)] <- NA
  cbind(Estimate = est, `Std. Error` = se, `z value` = z, `Pr(>|z|)` = 2 * pnorm(-abs(z)))
}

## Which parameters are the random-scale SD.
.sd_param <- function(m) m$block == "scale" & m$term == "sd"

summary.zelmoran <- function(object, model = NULL, ...) {
  m <- .model(object, model)
  ll <- logLik(object, model = m$model)
  structure(list(call = object$call, model = m$model, status = m$status,
                 status_text = m$status_text, note = m$note, passes = m$passes,
                 coefficients = .coef_table(m), block = m$block, term = m$term,
                 sd_param = names(m$coefficients)[.sd_param(m)], quadcheck = m$quadcheck,
                 nobs = object$nobs, nsubj = object$nsubj, logLik = as.numeric(ll),
                 npar = m$npar, AIC = AIC(ll), BIC = BIC(ll), deviance = m$deviance,
                 settings = object$settings,
                 varcorr = if (m$layout$q >= 2L) VarCorr(object, model = m$model)),
            class = "summary.zelmoran")
}

print.summary.zelmoran <- function(x, digits = max(3L, getOption("digits") - 3L),
                                   signif.stars = getOption("show.signif.stars"), ...) {
  title <- c("without scale parameters", "with WS variance covariates", "with random scale")
  cat(sprintf("Mixed-effects location scale model %d (%s)\n", x$model, title[x$model]))
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  cat(sprintf("%d observations in %d subjects; %d quadrature points per effect, %s\n",
              x$nobs, x$nsubj, x$settings$nq, if (x$settings$adaptive) "adaptive" else "fixed"))
  cat(sprintf("Status: %s after %d likelihood passes\n", x$status_text, x$passes))
  if (nzchar(x$note)) cat("Note: ", x$note, "\n", sep = "")
  qc <- x$quadcheck
  if (!is.null(qc) && qc[["nq"]] > 0L)
    cat(sprintf("Quadrature check: with nq = %d the deviance changes by %.3g\n", qc[["nq"]],
                qc[["deviance_change"]]))
  cat(sprintf("\nlog-likelihood %.3f, deviance %.3f, AIC %.3f, BIC %.3f\n", x$logLik,
              x$deviance, x$AIC, x$BIC))
  cat(sprintf("(%d parameters; BIC with the number of observations)\n", x$npar))
  heads <- c(mean = "Mean model (beta)", bs = "log BS variance (alpha)",
             re = paste0("Further random location effects: log variances (bs:var) and correlation ",
                         "parameters (bs:cor)"),
             ws = "log WS variance (tau)",
             scale = "Random scale: location effects on the log WS variance, random scale SD")
  for (b in unique(x$block)) {
    cat("\n", heads[[b]], "\n", sep = "")
    t <- x$coefficients[x$block == b, , drop = FALSE]
    printCoefmat(t, digits = digits, signif.stars = signif.stars, signif.legend = FALSE,
                 na.print = "NA", ...)
  }
  if (!is.null(x$varcorr)) {
    cat("\nRandom location effects (SDs at the mean of the BS covariates)\n")
    print(x$varcorr, digits = digits)
  }
  if (isTRUE(signif.stars))
    cat("---\nSignif. codes:  0 '***' 0.001 '**' 0.01 '*' 0.05 '.' 0.1 ' ' 1\n")
  if (length(x$sd_param))
    cat(sprintf(paste0("%s: no z test (its null value 0 lies on the boundary); anova(fit) gives\n",
                       "  the boundary LR test (mixture) of model 3 against model 2\n"), x$sd_param))
  invisible(x)
}

coef.zelmoran <- function(object, model = NULL, ...) .model(object, model)$coefficients

## The mean model's coefficients, named by the design's columns as lme4's fixef is.
fixef.zelmoran <- function(object, model = NULL, ...) .block(.model(object, model), "mean")

vcov.zelmoran <- function(object, model = NULL, ...) .model(object, model)$vcov

confint.zelmoran <- function(object, parm, level = 0.95, model = NULL,
                             method = c("Wald", "profile"), ...) {
  method <- match.arg(method)
  if (method == "profile")
    stop("zelmoran: profile intervals are not available; use method = \"Wald\"", call. = FALSE)
  m <- .model(object, model)
  est <- m$coefficients
  if (missing(parm)) parm <- names(est)
  else if (is.numeric(parm)) parm <- names(est)[parm]
  a <- (1 - level) / 2
  q <- qnorm(c(a, 1 - a))
  ci <- cbind(est[parm] + q[1L] * m$se[parm], est[parm] + q[2L] * m$se[parm])
  dimnames(ci) <- list(parm, paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE,
                                          digits = 3L), "%"))
  ci
}

logLik.zelmoran <- function(object, model = NULL, ...) {
  m <- .model(object, model)
  structure(m$loglik, df = m$npar, nobs = object$nobs, class = "logLik")
}

deviance.zelmoran <- function(object, model = NULL, ...) .model(object, model)$deviance

nobs.zelmoran <- function(object, ...) object$nobs

## Observations less parameters, as broom.mixed reports for lme4 fits.
df.residual.zelmoran <- function(object, model = NULL, ...)
  object$nobs - .model(object, model)$npar

## Subjects, named by the subject column (lme4's ngrps).
ngrps.zelmoran <- function(object, ...) setNames(object$nsubj, .idname(object))

## The subject column's name ("id" when the identifiers were given as a vector).
.idname <- function(object) if (is.null(object$idname)) "id" else object$idname

## The quadrature check of a model: the points per dimension of the check and the deviance with
## that rule minus the model's deviance (nq 0 and NaN when no check was made).
quadcheck <- function(object, model = NULL) {
  if (!inherits(object, "zelmoran"))
    stop("zelmoran: quadcheck takes a fit of zelmoran()", call. = FALSE)
  .model(object, model)$quadcheck
}

fitted.zelmoran <- function(object, model = NULL, ...) {
  m <- .model(object, model)
  naresid(object$na.action, setNames(.fitted_parts(object, m)$mean, names(object$y)))
}

## "response": y minus the subject-level fitted mean; "pearson": the library's standardized
## residuals (the response residual over the WS SD at the subject's EB effects).
residuals.zelmoran <- function(object, type = c("response", "pearson"), model = NULL, ...) {
  type <- match.arg(type)
  m <- .model(object, model)
  r <- switch(type,
    response = object$y - .fitted_parts(object, m)$mean,
    pearson = m$residuals)
  naresid(object$na.action, setNames(r, names(object$y)))
}

sigma.zelmoran <- function(object, model = NULL, ...) {
  m <- .model(object, model)
  tau <- .block(m, "ws")
  wbar <- colMeans(object$W[, seq_along(tau), drop = FALSE])
  sqrt(exp(sum(wbar * tau)))
}

## The posterior covariance of subject i's latent values (neb x neb) from the packed rows of v
## ((1,1), (2,1), (2,2), (3,1), ...).
.unpack <- function(v, i, neb) {
  S <- matrix(0, neb, neb)
  S[upper.tri(S, diag = TRUE)] <- v[i, ]
  S[lower.tri(S)] <- t(S)[lower.tri(S)]
  S
}

## Empirical Bayes estimates per subject, as lme4 returns random effects: a list with one data
## frame named after the subject column (rows named by subject). m and V are the EB mean and
## posterior covariance of the standardized location effects theta (and of omega in model 3).
## On the outcome scale by default: the location effects b = D C m with D = diag(sigma_b(i),
## exp(alpha_2 / 2), ...), sigma_b(i) = sqrt(exp(mean over the subject's observations of u'alpha))
## (one column "location", or "location:<effect>" per effect with several), and in model 3
## scale = sigma m_omega; standardized = TRUE gives m and m_omega. Every model adds
##   ws_shift = lambda'm + lambda2 (m_1^2 + V_11) + sigma m_omega   (terms a model lacks are 0),
##   ws_sd    = exp((mean of w'tau over the subject's observations + ws_shift) / 2).
## Attribute "postVar": the posterior covariances of the effects, on the scale given.
ranef.zelmoran <- function(object, model = NULL, standardized = FALSE, ...) {
  m <- .model(object, model)
  lay <- m$layout
  q <- lay$q
  th <- m$eb_mean
  K <- nrow(th)
  neb <- ncol(th)
  scale <- neb > q
  nobs <- tabulate(object$subject, K)
  per_subject <- function(v) as.vector(rowsum(v, object$subject, reorder = TRUE)) / nobs
  sp <- .scale_parts(m)
  ## The map from the standardized values to the reported ones, per subject: L_i (neb x neb).
  C <- .corr_factor(q, .part(m, "recor"))
  bsd <- sqrt(exp(per_subject(drop(object$U %*% .part(m, "bs")))))
  dk <- sqrt(exp(.part(m, "revar")))
  Lof <- function(i) {
    if (standardized) return(diag(neb))
    L <- diag(c(bsd[i], dk), q) %*% C
    if (scale) L <- rbind(cbind(L, 0), c(numeric(q), sp$sd))
    L
  }
  eff <- matrix(0, K, neb)
  pv <- array(0, c(neb, neb, K))
  v11 <- numeric(K)
  for (i in seq_len(K)) {
    L <- Lof(i)
    S <- .unpack(m$eb_var, i, neb)
    v11[i] <- S[1L, 1L]
    eff[i, ] <- L %*% th[i, ]
    pv[, , i] <- L %*% S %*% t(L)
  }
  mth <- th[, seq_len(q), drop = FALSE]
  shift <- drop(mth %*% sp$lambda) + sp$lambda2 * (mth[, 1L]^2 + v11) +
    if (scale) sp$sd * th[, q + 1L] else 0
  tau <- .part(m, "ws")
  wbar <- per_subject(drop(object$W[, seq_along(tau), drop = FALSE] %*% tau))
  nm <- c(if (q == 1L) "location" else paste0("location:", object$re_names),
          if (scale) "scale")
  df <- as.data.frame(eff)
  names(df) <- nm
  df$ws_shift <- shift
  df$ws_sd <- exp((wbar + shift) / 2)
  rownames(df) <- as.character(object$subjects$id)
  dimnames(pv) <- list(nm, nm, NULL)
  attr(df, "postVar") <- pv
  out <- list(df)
  names(out) <- .idname(object)
  structure(out, class = "ranef.zelmoran")
}

print.ranef.zelmoran <- function(x, ...) {
  for (k in names(x)) {
    cat("$", k, "\n", sep = "")
    d <- x[[k]]
    attr(d, "postVar") <- NULL
    print(d, ...)
  }
  invisible(x)
}

## The long form of lme4: one row per subject and random effect, with grpvar (the subject
## column), term (location, scale), grp (the subject), condval and condsd (the posterior SD).
as.data.frame.ranef.zelmoran <- function(x, row.names = NULL, optional = FALSE, ...) {
  g <- names(x)[1L]
  d <- x[[1L]]
  pv <- attr(d, "postVar")
  terms <- dimnames(pv)[[1L]]
  out <- do.call(rbind, lapply(seq_along(terms), function(k)
    data.frame(grpvar = g, term = terms[k], grp = factor(rownames(d), levels = rownames(d)),
               condval = d[[terms[k]]], condsd = sqrt(pv[k, k, ]), stringsAsFactors = FALSE)))
  rownames(out) <- row.names
  out
}

formula.zelmoran <- function(x, part = c("mean", "bs", "ws", "re"), ...) {
  part <- match.arg(part)
  switch(part, mean = x$formula, bs = x$bs, ws = x$ws, re = x$effects)
}

terms.zelmoran <- function(x, part = c("mean", "bs", "ws", "re"), ...) x$terms[[match.arg(part)]]

model.frame.zelmoran <- function(formula, ...) formula$model

model.matrix.zelmoran <- function(object, part = c("mean", "bs", "ws", "re"), ...) {
  switch(match.arg(part), mean = object$X, bs = object$U, ws = object$W, re = object$Z)
}

update.zelmoran <- function(object, formula., ..., evaluate = TRUE) {
  call <- getCall(object)
  extras <- match.call(expand.dots = FALSE)$...
  ## The formula as given, random-effect terms included.
  if (!missing(formula.)) call$formula <- update(object$given, formula.)
  for (k in intersect(c("bs", "ws"), names(extras)))
    extras[[k]] <- update(object[[k]], eval(extras[[k]], parent.frame()))
  for (k in names(extras)) call[[k]] <- extras[[k]]
  if (evaluate) eval(call, parent.frame()) else call
}

.criteria <- function(object, m) {
  ll <- logLik(object, model = m$model)
  c(npar = m$npar, logLik = as.numeric(ll), deviance = m$deviance, AIC = AIC(ll), BIC = BIC(ll))
}

## p-value of the boundary LR test of a random-scale SD together with k unconstrained parameters:
## 0.5 P(chi2_k > LR) + 0.5 P(chi2_{k+1} > LR) (for k = 0 the first term is 0 when LR > 0).
.boundary_p <- function(lr, k) {
  first <- if (k == 0L) as.numeric(lr <= 0) else pchisq(lr, k, lower.tail = FALSE)
  0.5 * first + 0.5 * pchisq(lr, k + 1L, lower.tail = FALSE)
}

## The LR table of rows in order, each against the row above it; mixture[i] = TRUE tests row i
## by the boundary LR test with k = ncov. Each row carries its model's status.
.lr_table <- function(crit, labels, status, heading, mixture = rep(FALSE, nrow(crit)), ncov = 0L) {
  chisq <- c(NA, -diff(crit[, "deviance"]))
  df <- c(NA, diff(crit[, "npar"]))
  p <- pchisq(chisq, df, lower.tail = FALSE)
  for (i in which(mixture)) p[i] <- .boundary_p(chisq[i], ncov)
  tab <- data.frame(crit, Chisq = chisq, Df = df, `Pr(>Chisq)` = p, status = status,
                    check.names = FALSE, stringsAsFactors = FALSE)
  rownames(tab) <- labels
  structure(tab, heading = heading, class = c("zelmoran_anova", "anova", "data.frame"))
}

## print.anova turns a text column into numbers: the status column is added to its lines.
print.zelmoran_anova <- function(x, ...) {
  num <- x
  num$status <- NULL
  class(num) <- c("anova", "data.frame")
  attr(num, "heading") <- NULL
  if (!is.null(attr(x, "heading"))) cat(attr(x, "heading"), sep = "\n")
  lines <- utils::capture.output(print(num, ...))
  st <- format(c("status", x$status))
  rows <- seq_len(nrow(x) + 1L)
  lines[rows] <- paste(format(lines[rows]), st)
  cat(lines, sep = "\n")
  invisible(x)
}

## Likelihood-ratio tests: anova(fit) compares the fitted models 1, 2, 3 of one fit (model 3
## against the model before it by the boundary LR test); anova(fitA, fitB, ...) compares the
## chosen model of nested fits to the same observations.
anova.zelmoran <- function(object, ..., model = NULL) {
  others <- list(...)
  if (!length(others)) {
    ms <- Filter(Negate(is.null), object$models)
    crit <- do.call(rbind, lapply(ms, .criteria, object = object))
    num <- vapply(ms, `[[`, 1L, "model")
    k <- object$settings$ncov
    mix <- num == 3L & seq_along(num) > 1L
    return(.lr_table(crit, paste("Model", num), vapply(ms, `[[`, "", "status_text"),
                     c("Likelihood-ratio tests between the models of one fit",
                       "(each model against the one above it; model 3: boundary LR test (mixture),",
                       paste0(" p = 0.5 P(chi2_", k, " > LR) + 0.5 P(chi2_", k + 1L,
                              " > LR), as the random scale SD lies on the boundary)\n")),
                     mixture = mix, ncov = k))
  }
  fits <- c(list(object), others)
  if (!all(vapply(fits, inherits, NA, "zelmoran")))
    stop("zelmoran: anova compares zelmoran fits only", call. = FALSE)
  y0 <- object$y
  for (f in others)
    if (length(f$y) != length(y0) || any(f$y != y0))
      stop("zelmoran: the fits are not to the same observations", call. = FALSE)
  ms <- lapply(fits, function(f) .model(f, model))
  crit <- do.call(rbind, Map(.criteria, fits, ms))
  nm <- vapply(as.list(substitute(list(object, ...)))[-1L], function(e) deparse(e)[1L], "")
  o <- order(crit[, "npar"])
  .lr_table(crit[o, , drop = FALSE], nm[o], vapply(ms, `[[`, "", "status_text")[o],
            c("Likelihood-ratio tests between nested fits", "(each fit against the one above it)\n"))
}

## The location-vs-scale plot of the subjects (which = 1: each subject's WS SD, ws_sd of ranef,
## against its EB location effect), the Pearson residuals against the fitted values (2) and their
## normal quantile plot (3).
plot.zelmoran <- function(x, which = 1:2, model = NULL,
                          ask = prod(par("mfcol")) < length(which) && dev.interactive(), ...) {
  m <- .model(x, model)
  if (ask) {
    old <- devAskNewPage(TRUE)
    on.exit(devAskNewPage(old))
  }
  if (1L %in% which) {
    re <- ranef(x, model = m$model)[[1L]]
    ## With several effects: the first (the random intercept when there is one).
    loc <- names(re)[1L]
    plot(re[[loc]], re$ws_sd, log = "y",
         xlab = sprintf("EB %s effect (units of the outcome)", sub(":", " ", loc, fixed = TRUE)),
         ylab = "WS SD of the subject (ws_sd)",
         main = sprintf("Model %d: location and scale of the subjects", m$model), ...)
    abline(v = 0, lty = 3)
  }
  r <- m$residuals
  if (2L %in% which) {
    plot(.fitted_parts(x, m)$mean, r, xlab = "fitted values", ylab = "Pearson residuals",
         main = sprintf("Model %d: residuals", m$model), ...)
    abline(h = 0, lty = 3)
  }
  if (3L %in% which) {
    qqnorm(r, main = sprintf("Model %d: Pearson residuals", m$model), ...)
    qqline(r)
  }
  invisible(x)
}

## AIC and BIC through logLik; several fits give one row each, as for other models.
.criterion <- function(fits, names, model, f, label) {
  ll <- lapply(fits, logLik, model = model)
  if (length(ll) == 1L) return(f(ll[[1L]]))
  out <- data.frame(df = vapply(ll, attr, 1L, "df"), v = vapply(ll, f, 1))
  names(out)[2L] <- label
  rownames(out) <- names
  out
}

AIC.zelmoran <- function(object, ..., model = NULL, k = 2) {
  nm <- vapply(as.list(substitute(list(object, ...)))[-1L], function(e) deparse(e)[1L], "")
  .criterion(list(object, ...), nm, model, function(l) AIC(l, k = k), "AIC")
}

BIC.zelmoran <- function(object, ..., model = NULL) {
  nm <- vapply(as.list(substitute(list(object, ...)))[-1L], function(e) deparse(e)[1L], "")
  .criterion(list(object, ...), nm, model, BIC, "BIC")
}

## Variances and SDs of the random effects and the residual, at the means of the variance
## models' covariates and for random effects 0: the location effects (the library's SDs: the
## first with BS variance exp(mean(u)'alpha), the others exp(alpha_k)), the WS variance
## exp(mean(w)'tau), and in model 3 the SD of the random scale on the log WS variance. With
## several location effects the attribute "correlation" holds their correlation matrix and
## "correlation_se" the delta-method standard errors of the correlations (the library's).
VarCorr.zelmoran <- function(x, sigma = 1, model = NULL, ...) {
  m <- .model(x, model)
  lay <- m$layout
  tau <- .part(m, "ws")
  sp <- .scale_parts(m)
  bs <- m$re_sd^2
  ws <- exp(sum(colMeans(x$W[, seq_along(tau), drop = FALSE]) * tau))
  effect <- if (lay$q == 1L) "location" else paste0("location:", x$re_names)
  out <- data.frame(effect = c(effect, "residual"), variance = c(bs, ws),
                    sd = sqrt(c(bs, ws)), stringsAsFactors = FALSE)
  if (lay$ns)
    out <- rbind(out, data.frame(effect = "scale (log WS variance)", variance = sp$sd^2,
                                 sd = abs(sp$sd)))
  if (lay$q >= 2L) {
    ## The library's correlations, row-wise (2,1), (3,1), (3,2).
    R <- diag(lay$q)
    se <- matrix(NA_real_, lay$q, lay$q)
    low <- which(lower.tri(R), arr.ind = TRUE)
    low <- low[order(low[, 1L], low[, 2L]), , drop = FALSE]
    R[low] <- R[low[, 2:1, drop = FALSE]] <- m$re_cor
    se[low] <- se[low[, 2:1, drop = FALSE]] <- m$re_cor_se
    dimnames(R) <- dimnames(se) <- list(x$re_names, x$re_names)
    attr(out, "correlation") <- R
    attr(out, "correlation_se") <- se
    class(out) <- c("VarCorr.zelmoran", class(out))
  }
  out
}

print.VarCorr.zelmoran <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  R <- attr(x, "correlation"); se <- attr(x, "correlation_se")
  d <- x
  attr(d, "correlation") <- attr(d, "correlation_se") <- NULL
  class(d) <- "data.frame"
  print(d, digits = digits, ...)
  cat("\nCorrelations of the location effects (standard errors):\n")
  cells <- matrix(sprintf("%s (%s)", format(round(R, digits)), format(round(se, digits))),
                  nrow(R), dimnames = dimnames(R))
  cells[upper.tri(cells, diag = TRUE)] <- ""
  print(noquote(cells[-1L, -ncol(cells), drop = FALSE]))
  invisible(x)
}

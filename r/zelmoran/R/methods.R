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

## Linear predictors of model m at design rows X, U, W and latent values th1, th2 (standardized;
## 0 for the population level).
.predictors <- function(m, X, U, W, th1, th2) {
  beta <- .block(m, "beta"); alpha <- .block(m, "alpha"); tau <- .block(m, "tau")
  sc <- .block(m, "scale")
  bs_var <- exp(drop(U %*% alpha))
  mean <- drop(X %*% beta) + sqrt(bs_var) * th1
  lws <- drop(W[, seq_along(tau), drop = FALSE] %*% tau)
  if (length(sc)) {
    ns <- length(sc)
    lws <- lws + sc[[ns]] * th2
    if (ns >= 2L) lws <- lws + sc[[1L]] * th1
    if (ns == 3L) lws <- lws + sc[[2L]] * th1^2
  }
  list(mean = mean, ws_var = exp(lws), bs_var = bs_var)
}

## EB means per observation of the fitted rows.
.eb_rows <- function(object, m) {
  th1 <- m$eb_mean[object$subject, 1L]
  th2 <- if (ncol(m$eb_mean) == 2L) m$eb_mean[object$subject, 2L] else 0
  list(th1 = th1, th2 = th2)
}

.fitted_parts <- function(object, m) {
  eb <- .eb_rows(object, m)
  .predictors(m, object$X, object$U, object$W, eb$th1, eb$th2)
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

.coef_table <- function(m) {
  est <- m$coefficients
  se <- m$se
  z <- est / se
  cbind(Estimate = est, `Std. Error` = se, `z value` = z, `Pr(>|z|)` = 2 * pnorm(-abs(z)))
}

summary.zelmoran <- function(object, model = NULL, ...) {
  m <- .model(object, model)
  ll <- logLik(object, model = m$model)
  structure(list(call = object$call, model = m$model, status = m$status,
                 status_text = m$status_text, passes = m$passes, coefficients = .coef_table(m),
                 block = m$block, term = m$term, nobs = object$nobs, nsubj = object$nsubj,
                 logLik = as.numeric(ll), npar = m$npar, AIC = AIC(ll), BIC = BIC(ll),
                 deviance = m$deviance, settings = object$settings),
            class = "summary.zelmoran")
}

print.summary.zelmoran <- function(x, digits = max(3L, getOption("digits") - 3L),
                                   signif.stars = getOption("show.signif.stars"), ...) {
  title <- c("without scale parameters", "with WS variance covariates", "with random scale")
  cat(sprintf("Mixed-effects location scale model %d (%s)\n", x$model, title[x$model]))
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  cat(sprintf("%d observations in %d subjects; %d quadrature points per effect, %s\n",
              x$nobs, x$nsubj, x$settings$nq, if (x$settings$aquad) "adaptive" else "fixed"))
  cat(sprintf("Status: %s after %d likelihood passes\n\n", x$status_text, x$passes))
  cat(sprintf("log-likelihood %.3f, deviance %.3f, AIC %.3f, BIC %.3f\n", x$logLik, x$deviance,
              x$AIC, x$BIC))
  cat(sprintf("(%d parameters; BIC with the number of observations)\n", x$npar))
  heads <- c(beta = "Mean model (beta)", alpha = "log BS variance (alpha)",
             tau = "log WS variance (tau)",
             scale = "Random scale: location effects on the log WS variance, random scale SD")
  for (b in unique(x$block)) {
    cat("\n", heads[[b]], "\n", sep = "")
    t <- x$coefficients[x$block == b, , drop = FALSE]
    rownames(t) <- x$term[x$block == b]
    printCoefmat(t, digits = digits, signif.stars = signif.stars, signif.legend = FALSE, ...)
  }
  if (isTRUE(signif.stars))
    cat("---\nSignif. codes:  0 '***' 0.001 '**' 0.01 '*' 0.05 '.' 0.1 ' ' 1\n")
  invisible(x)
}

coef.zelmoran <- function(object, model = NULL, ...) .model(object, model)$coefficients

fixef <- function(object, ...) UseMethod("fixef")
fixef.zelmoran <- function(object, model = NULL, ...) .block(.model(object, model), "beta")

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

fitted.zelmoran <- function(object, model = NULL, ...) {
  m <- .model(object, model)
  naresid(object$na.action, setNames(.fitted_parts(object, m)$mean, names(object$y)))
}

residuals.zelmoran <- function(object, type = c("standardized", "response", "pearson"),
                               model = NULL, ...) {
  type <- match.arg(type)
  m <- .model(object, model)
  r <- switch(type,
    standardized = m$residuals,
    response = object$y - .fitted_parts(object, m)$mean,
    pearson = {
      f <- .fitted_parts(object, m)
      th0 <- .predictors(m, object$X, object$U, object$W, 0, 0)
      (object$y - f$mean) / sqrt(th0$ws_var)
    })
  naresid(object$na.action, setNames(r, names(object$y)))
}

sigma.zelmoran <- function(object, model = NULL, ...) {
  m <- .model(object, model)
  tau <- .block(m, "tau")
  wbar <- colMeans(object$W[, seq_along(tau), drop = FALSE])
  sqrt(exp(sum(wbar * tau)))
}

## Empirical Bayes estimates per subject, as lme4 returns random effects: a list with one data
## frame (rows named by subject) and the posterior (co)variances as attribute "postVar".
ranef <- function(object, ...) UseMethod("ranef")
ranef.zelmoran <- function(object, model = NULL, standardized = FALSE, ...) {
  m <- .model(object, model)
  th <- m$eb_mean
  K <- nrow(th)
  two <- ncol(th) == 2L
  if (standardized) {
    f <- matrix(1, K, ncol(th))
  } else {
    first <- match(seq_len(K), object$subject)
    bsd <- sqrt(exp(drop(object$U[first, , drop = FALSE] %*% .block(m, "alpha"))))
    sc <- .block(m, "scale")
    f <- if (two) cbind(bsd, sc[[length(sc)]]) else cbind(bsd)
  }
  eff <- th * f
  nm <- if (two) c("location", "scale") else "location"
  df <- as.data.frame(eff)
  names(df) <- nm
  rownames(df) <- as.character(object$subjects$id)
  pv <- array(0, c(length(nm), length(nm), K), list(nm, nm, NULL))
  v <- m$eb_var
  if (two) {
    pv[1L, 1L, ] <- v[, 1L] * f[, 1L]^2
    pv[1L, 2L, ] <- pv[2L, 1L, ] <- v[, 2L] * f[, 1L] * f[, 2L]
    pv[2L, 2L, ] <- v[, 3L] * f[, 2L]^2
  } else {
    pv[1L, 1L, ] <- v[, 1L] * f[, 1L]^2
  }
  attr(df, "postVar") <- pv
  out <- list(df)
  names(out) <- if (is.null(object$idname)) "id" else object$idname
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

formula.zelmoran <- function(x, part = c("mean", "bs", "ws"), ...) {
  part <- match.arg(part)
  switch(part, mean = x$formula, bs = x$bs, ws = x$ws)
}

terms.zelmoran <- function(x, part = c("mean", "bs", "ws"), ...) x$terms[[match.arg(part)]]

model.frame.zelmoran <- function(formula, ...) formula$model

model.matrix.zelmoran <- function(object, part = c("mean", "bs", "ws"), ...) {
  switch(match.arg(part), mean = object$X, bs = object$U, ws = object$W)
}

update.zelmoran <- function(object, formula., ..., evaluate = TRUE) {
  call <- getCall(object)
  extras <- match.call(expand.dots = FALSE)$...
  if (!missing(formula.)) call$formula <- update(formula(object), formula.)
  for (k in intersect(c("bs", "ws"), names(extras)))
    extras[[k]] <- update(object[[k]], eval(extras[[k]], parent.frame()))
  for (k in names(extras)) call[[k]] <- extras[[k]]
  if (evaluate) eval(call, parent.frame()) else call
}

.criteria <- function(object, m) {
  ll <- logLik(object, model = m$model)
  c(npar = m$npar, logLik = as.numeric(ll), deviance = m$deviance, AIC = AIC(ll), BIC = BIC(ll))
}

.lr_table <- function(crit, labels, heading) {
  chisq <- c(NA, -diff(crit[, "deviance"]))
  df <- c(NA, diff(crit[, "npar"]))
  tab <- data.frame(crit, Chisq = chisq, Df = df,
                    `Pr(>Chisq)` = pchisq(chisq, df, lower.tail = FALSE), check.names = FALSE)
  rownames(tab) <- labels
  structure(tab, heading = heading, class = c("anova", "data.frame"))
}

## Likelihood-ratio tests: anova(fit) compares the fitted models 1, 2, 3 of one fit; anova(fitA,
## fitB, ...) compares the chosen model of nested fits to the same observations.
anova.zelmoran <- function(object, ..., model = NULL) {
  others <- list(...)
  if (!length(others)) {
    ms <- Filter(Negate(is.null), object$models)
    crit <- do.call(rbind, lapply(ms, .criteria, object = object))
    return(.lr_table(crit, paste("Model", vapply(ms, `[[`, 1L, "model")),
                     c("Likelihood-ratio tests between the models of one fit",
                       "(each model against the one above it; a test of the random scale SD lies on the boundary, so its p-value is conservative)\n")))
  }
  fits <- c(list(object), others)
  if (!all(vapply(fits, inherits, NA, "zelmoran")))
    stop("zelmoran: anova compares zelmoran fits only", call. = FALSE)
  y0 <- object$y
  for (f in others)
    if (length(f$y) != length(y0) || any(f$y != y0))
      stop("zelmoran: the fits are not to the same observations", call. = FALSE)
  crit <- do.call(rbind, lapply(fits, function(f) .criteria(f, .model(f, model))))
  nm <- vapply(as.list(substitute(list(object, ...)))[-1L], function(e) deparse(e)[1L], "")
  o <- order(crit[, "npar"])
  .lr_table(crit[o, , drop = FALSE], nm[o],
            c("Likelihood-ratio tests between nested fits", "(each fit against the one above it)\n"))
}

## EB estimates (which = 1), standardized residuals against fitted values (2) and their normal
## quantile plot (3).
plot.zelmoran <- function(x, which = 1:2, model = NULL,
                          ask = prod(par("mfcol")) < length(which) && dev.interactive(), ...) {
  m <- .model(x, model)
  if (ask) {
    old <- devAskNewPage(TRUE)
    on.exit(devAskNewPage(old))
  }
  if (1L %in% which) {
    e <- m$eb_mean
    if (ncol(e) == 2L) {
      plot(e[, 1L], e[, 2L], xlab = "EB random location (standardized)",
           ylab = "EB random scale (standardized)",
           main = sprintf("Model %d: empirical Bayes estimates", m$model), ...)
      abline(h = 0, v = 0, lty = 3)
    } else {
      o <- order(e[, 1L])
      sd <- sqrt(m$eb_var[o, 1L])
      k <- seq_along(o)
      plot(k, e[o, 1L], ylim = range(e[o, 1L] - 2 * sd, e[o, 1L] + 2 * sd), pch = 19,
           xlab = "subject (ordered by estimate)", ylab = "EB random location (standardized)",
           main = sprintf("Model %d: EB location, +-2 posterior SD", m$model), ...)
      segments(k, e[o, 1L] - 2 * sd, k, e[o, 1L] + 2 * sd)
      abline(h = 0, lty = 3)
    }
  }
  r <- m$residuals
  if (2L %in% which) {
    plot(.fitted_parts(x, m)$mean, r, xlab = "fitted values", ylab = "standardized residuals",
         main = sprintf("Model %d: residuals", m$model), ...)
    abline(h = 0, lty = 3)
  }
  if (3L %in% which) {
    qqnorm(r, main = sprintf("Model %d: standardized residuals", m$model), ...)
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

## Variances of the random effects and the residual, at the means of the variance models'
## covariates and for random effects 0: BS variance exp(mean(u)'alpha), WS variance
## exp(mean(w)'tau), and in model 3 the SD of the random scale on the log WS variance.
VarCorr <- function(x, sigma = 1, ...) UseMethod("VarCorr")
VarCorr.zelmoran <- function(x, sigma = 1, model = NULL, ...) {
  m <- .model(x, model)
  alpha <- .block(m, "alpha"); tau <- .block(m, "tau"); sc <- .block(m, "scale")
  bs <- exp(sum(colMeans(x$U) * alpha))
  ws <- exp(sum(colMeans(x$W[, seq_along(tau), drop = FALSE]) * tau))
  out <- data.frame(effect = c("location", "residual"), variance = c(bs, ws),
                    sd = sqrt(c(bs, ws)), stringsAsFactors = FALSE)
  if (length(sc))
    out <- rbind(out, data.frame(effect = "scale (log WS variance)", variance = sc[["sd"]]^2,
                                 sd = abs(sc[["sd"]])))
  out
}

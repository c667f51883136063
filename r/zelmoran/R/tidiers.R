## broom-style summaries through the generics package.

## The parameters as broom.mixed gives them: effect "fixed" for the mean model and the WS
## variance model (as glmmTMB's dispersion model), "ran_pars" for the BS variance model, the
## further location effects' log variances and correlation parameters (component "re") and the
## random-scale parameters; component the sub-model, term the parameter's name.
.effect_of <- c(mean = "fixed", ws = "fixed", bs = "ran_pars", re = "ran_pars", scale = "ran_pars")

tidy.zelmoran <- function(x, effects = c("fixed", "ran_pars"), model = NULL, conf.int = FALSE,
                          conf.level = 0.95, ...) {
  bad <- setdiff(effects, c("fixed", "ran_pars"))
  if (length(bad) || !length(effects))
    stop(sprintf("zelmoran: 'effects' takes \"fixed\" and \"ran_pars\"%s",
                 if (length(bad)) sprintf(", not \"%s\"", bad[1L]) else ""), call. = FALSE)
  m <- .model(x, model)
  t <- .coef_table(m)
  out <- data.frame(effect = unname(.effect_of[m$block]), component = unname(m$block),
                    term = names(m$coefficients), estimate = unname(t[, 1L]),
                    std.error = unname(t[, 2L]), statistic = unname(t[, 3L]),
                    p.value = unname(t[, 4L]), stringsAsFactors = FALSE)
  if (conf.int) {
    ci <- confint(x, level = conf.level, model = m$model)
    out$conf.low <- unname(ci[, 1L])
    out$conf.high <- unname(ci[, 2L])
  }
  out$status <- m$status_text
  out <- out[out$effect %in% effects, , drop = FALSE]
  rownames(out) <- NULL
  out
}

glance.zelmoran <- function(x, model = NULL, ...) {
  m <- .model(x, model)
  ll <- logLik(x, model = m$model)
  data.frame(model = m$model, nobs = x$nobs, ngrps = x$nsubj, npar = m$npar,
             sigma = sigma(x, model = m$model), logLik = as.numeric(ll), AIC = AIC(ll),
             BIC = BIC(ll), deviance = m$deviance, df.residual = x$nobs - m$npar,
             converged = m$converged, status = m$status_text, stringsAsFactors = FALSE)
}

## The data with .fitted (subject level), .resid (response), .std.resid (Pearson) and .ws_var;
## the subject column under its own name.
augment.zelmoran <- function(x, data = NULL, model = NULL, ...) {
  m <- .model(x, model)
  f <- .fitted_parts(x, m)
  cols <- list(.fitted = f$mean, .resid = x$y - f$mean, .std.resid = m$residuals,
               .ws_var = f$ws_var)
  if (is.null(data)) {
    data <- x$model
    idn <- .idname(x)
    at <- match("(id)", names(data))
    if (idn %in% names(data)) data[[at]] <- NULL else names(data)[at] <- idn
    attr(data, "terms") <- NULL
  } else if (nrow(data) != x$nobs) {
    ## The data before rows were dropped: pad with NA where they were.
    if (is.null(x$na.action) || nrow(data) != x$nobs + length(x$na.action))
      stop("zelmoran: 'data' must have the rows of the fit", call. = FALSE)
    ex <- structure(x$na.action, class = "exclude")
    cols <- lapply(cols, function(v) naresid(ex, v))
  }
  for (k in names(cols)) data[[k]] <- unname(cols[[k]])
  data
}

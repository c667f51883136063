## broom-style summaries through the generics package.

tidy.zelmoran <- function(x, model = NULL, conf.int = FALSE, conf.level = 0.95, ...) {
  m <- .model(x, model)
  t <- .coef_table(m)
  out <- data.frame(component = unname(m$block), term = unname(m$term),
                    estimate = unname(t[, 1L]), std.error = unname(t[, 2L]),
                    statistic = unname(t[, 3L]), p.value = unname(t[, 4L]),
                    stringsAsFactors = FALSE)
  if (conf.int) {
    ci <- confint(x, level = conf.level, model = m$model)
    out$conf.low <- unname(ci[, 1L])
    out$conf.high <- unname(ci[, 2L])
  }
  out
}

glance.zelmoran <- function(x, model = NULL, ...) {
  m <- .model(x, model)
  ll <- logLik(x, model = m$model)
  data.frame(model = m$model, nobs = x$nobs, nsubj = x$nsubj, npar = m$npar,
             logLik = as.numeric(ll), AIC = AIC(ll), BIC = BIC(ll), deviance = m$deviance,
             status = m$status_text, stringsAsFactors = FALSE)
}

augment.zelmoran <- function(x, data = NULL, model = NULL, ...) {
  m <- .model(x, model)
  f <- .fitted_parts(x, m)
  cols <- list(.fitted = f$mean, .resid = x$y - f$mean, .std.resid = m$residuals,
               .ws_var = f$ws_var)
  if (is.null(data)) {
    data <- x$model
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

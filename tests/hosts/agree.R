# The bundled example fitted by the R package, once with the random intercept and once with a
# random slope of stress as well; writes, per fit and model, the parameters, BIC, random effects,
# the random effects' SDs and correlations, predictions at both levels and both kinds of residual
# to CSV files in the folder given, for agree.py to compare with the Python package's.
library(zelmoran)
out <- commandArgs(TRUE)[1]
data(ema)
complete <- ema[complete.cases(ema), ]
fits <- list(
  intercept = zelmoran(mood ~ female + stress, ema, id = "id", bs = ~female,
                       ws = ~female + stress, ncov = 1),
  slope = zelmoran(mood ~ female + stress + (1 + stress | id), ema, bs = ~female,
                   ws = ~female + stress, ncov = 1))
w <- function(x, name) write.csv(x, file.path(out, name), row.names = FALSE)
digits <- function(x) {
  d <- as.data.frame(lapply(x, sprintf, fmt = "%.17g"), check.names = FALSE)
  names(d) <- names(x)
  d
}
for (label in names(fits)) {
  fit <- fits[[label]]
  for (k in 1:3) {
    tag <- sprintf("%s%d.csv", label, k)
    est <- coef(fit, model = k)
    w(data.frame(name = names(est), value = sprintf("%.17g", unname(est))), paste0("params_", tag))
    w(data.frame(name = "bic", value = sprintf("%.17g", BIC(fit, model = k))), paste0("bic_", tag))
    re <- ranef(fit, model = k)[[1]]
    cols <- intersect(c(grep("^location", names(re), value = TRUE), "scale", "ws_shift", "ws_sd"),
                      names(re))
    w(digits(re[cols]), paste0("ranef_", tag))
    vc <- VarCorr(fit, model = k)
    cor <- attr(vc, "correlation")
    w(digits(list(sd = vc$sd, cor = if (is.null(cor)) rep(NA, nrow(vc)) else
                    c(cor[lower.tri(cor)], rep(NA, nrow(vc) - sum(lower.tri(cor)))))),
      paste0("varcorr_", tag))
    p <- list(subject = predict(fit, complete, level = "subject", model = k),
              population = predict(fit, complete, level = "population", model = k),
              ws_var = predict(fit, complete, type = "ws_var", model = k),
              response = residuals(fit, type = "response", model = k),
              pearson = residuals(fit, type = "pearson", model = k))
    w(digits(p), paste0("rows_", tag))
  }
}

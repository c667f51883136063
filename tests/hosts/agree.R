# The bundled example fitted by the R package with the random intercept, and simulated data
# (written to the folder too) with a random intercept and a random slope of time; writes, per fit and model, the parameters, BIC, random effects,
# the random effects' SDs and correlations, predictions at both levels and both kinds of residual
# to CSV files in the folder given, for agree.py to compare with the Python package's.
library(zelmoran)
out <- commandArgs(TRUE)[1]
data(ema)
complete <- ema[complete.cases(ema), ]
## Data with correlated random intercepts and slopes of time and a random scale (the example
## has no slope variance to speak of), written for agree.py to fit the same rows.
set.seed(20261221)
nsubj <- 100; nper <- 12
id <- rep(seq_len(nsubj), each = nper)
time <- rep(seq(0, 1, length.out = nper), nsubj)
female <- rep(rbinom(nsubj, 1, 0.5), each = nper)
stress <- rnorm(nsubj * nper)
b0 <- rep(rnorm(nsubj), each = nper)
b1 <- 0.4 * b0 + rep(0.7 * rnorm(nsubj), each = nper)
om <- rep(rnorm(nsubj), each = nper)
slopes <- data.frame(id = id, time = time, female = female, stress = stress,
                     mood = 3 + 0.3 * female - 0.4 * stress + 0.5 * time + b0 + b1 * time +
                       exp((-0.5 + 0.2 * stress + 0.4 * om) / 2) * rnorm(nsubj * nper))
## Every digit, so that Python reads the very numbers R fits.
write.csv(as.data.frame(lapply(slopes, sprintf, fmt = "%.17g")), file.path(out, "slopes.csv"),
          row.names = FALSE)
fits <- list(
  intercept = zelmoran(mood ~ female + stress, ema, id = "id", bs = ~female,
                       ws = ~female + stress, ncov = 1),
  slope = zelmoran(mood ~ female + stress + time + (1 + time | id), slopes, bs = ~female,
                   ws = ~stress, ncov = 1))
newdata <- list(intercept = complete, slope = slopes)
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
    new <- newdata[[label]]
    p <- list(subject = predict(fit, new, level = "subject", model = k),
              population = predict(fit, new, level = "population", model = k),
              ws_var = predict(fit, new, type = "ws_var", model = k),
              response = residuals(fit, type = "response", model = k),
              pearson = residuals(fit, type = "pearson", model = k))
    w(digits(p), paste0("rows_", tag))
  }
}

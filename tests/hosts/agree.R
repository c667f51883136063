# The bundled example fitted by the R package; writes, per model, the parameters, BIC, random
# effects, predictions at both levels and both kinds of residual to CSV files in the folder given,
# for hosts_agree.sh to compare with the Python package's.
library(zelmoran)
out <- commandArgs(TRUE)[1]
data(ema)
complete <- ema[complete.cases(ema), ]
fit <- zelmoran(mood ~ female + stress, ema, id = "id", bs = ~female, ws = ~female + stress, ncov = 1)
w <- function(x, name) write.csv(x, file.path(out, name), row.names = FALSE)
for (k in 1:3) {
  est <- coef(fit, model = k)
  w(data.frame(name = names(est), value = sprintf("%.17g", unname(est))), sprintf("params%d.csv", k))
  w(data.frame(name = "bic", value = sprintf("%.17g", BIC(fit, model = k))), sprintf("bic%d.csv", k))
  re <- ranef(fit, model = k)[[1]]
  cols <- intersect(c("location", "scale", "ws_shift", "ws_sd"), names(re))
  w(as.data.frame(lapply(re[cols], sprintf, fmt = "%.17g")), sprintf("ranef%d.csv", k))
  p <- data.frame(subject = predict(fit, complete, level = "subject", model = k),
                  population = predict(fit, complete, level = "population", model = k),
                  response = residuals(fit, type = "response", model = k),
                  pearson = residuals(fit, type = "pearson", model = k))
  w(as.data.frame(lapply(p, sprintf, fmt = "%.17g")), sprintf("rows%d.csv", k))
}

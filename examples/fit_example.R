## Fits the bundled EMA example (ema.dat, described by zelmoran.def) from R:
## mood by gender and momentary stress, with gender in the BS variance model,
## gender and stress in the WS variance model, and a linear effect of the
## random location on the WS variance (ncov = 1).
##
##   ZELMORAN_LIB=build/lib/zelmoran3.so Rscript examples/fit_example.R
##
## The plot of the empirical Bayes estimates goes to fit_example.pdf in the
## working directory.

here <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1L]))) else "examples"
})
source(file.path(here, "..", "r", "zelmoran.R"))

## Records: subject, prompt, female (0/1), stress, mood; -999 marks a
## missing value, as the definition file says.
ema <- read.table(file.path(here, "ema.dat"),
                  col.names = c("id", "prompt", "female", "stress", "mood"))
for (v in c("female", "stress", "mood")) ema[[v]][ema[[v]] == -999] <- NA

fit <- zelmoran(mood ~ female + stress, ema, id = "id",
                bs = ~female, ws = ~female + stress,
                ncov = 1, nq = 11, aquad = TRUE, conv = 1e-5, maxit = 200)

print(summary(fit))
cat("\n")
print(anova(fit))

cat("\nEmpirical Bayes estimates of the first subjects (random-scale model):\n")
print(head(eb(fit)), digits = 4)

pdf("fit_example.pdf")
plot(fit)
invisible(dev.off())
cat("\nplot of the empirical Bayes estimates written to fit_example.pdf\n")

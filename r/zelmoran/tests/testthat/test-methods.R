test_that("coefficients, covariance and summary agree with each other", {
  fit <- shared_fit("lsm")
  for (k in 1:3) {
    b <- coef(fit, model = k)
    V <- vcov(fit, model = k)
    expect_identical(dimnames(V), list(names(b), names(b)))
    expect_equal(V, t(V))
    tab <- coef(summary(fit, model = k))
    expect_identical(colnames(tab), c("Estimate", "Std. Error", "z value", "Pr(>|z|)"))
    expect_equal(tab[, "Std. Error"], sqrt(diag(V)))
    expect_equal(tab[, "z value"], b / sqrt(diag(V)))
    expect_equal(tab[, "Pr(>|z|)"], 2 * (1 - pnorm(abs(b / sqrt(diag(V))))))
  }
  expect_identical(names(coef(fit)),
                   c("beta.(Intercept)", "beta.x1", "beta.x2", "alpha.(Intercept)", "alpha.u1",
                     "tau.(Intercept)", "tau.w1", "tau.w2", "scale.loc", "scale.sd"))
  expect_identical(names(coef(fit, model = 1)),
                   c("beta.(Intercept)", "beta.x1", "beta.x2", "alpha.(Intercept)", "alpha.u1",
                     "tau.(Intercept)"))
  expect_equal(fixef(fit, model = 2), setNames(coef(fit, model = 2)[1:3],
                                               c("(Intercept)", "x1", "x2")))
  expect_output(print(fit), "Model 3: deviance")
  expect_output(print(summary(fit)), "Random scale")
  expect_output(print(summary(fit, model = 1)), "Mean model")
})

test_that("confint is the Wald interval of the estimates and standard errors", {
  fit <- shared_fit("lsm")
  b <- coef(fit); se <- sqrt(diag(vcov(fit)))
  ci <- confint(fit)
  expect_identical(colnames(ci), c("2.5 %", "97.5 %"))
  expect_equal(ci[, 1], b - 1.959963984540054 * se)
  expect_equal(ci[, 2], b + 1.959963984540054 * se)
  ci90 <- confint(fit, parm = c("tau.w1", "scale.sd"), level = 0.9, model = 3)
  expect_equal(unname(ci90[2, ]), unname(b["scale.sd"] + c(-1, 1) * qnorm(0.95) * se["scale.sd"]))
  expect_equal(rownames(confint(fit, parm = 2:3, model = 1)), c("beta.x1", "beta.x2"))
  expect_error(confint(fit, method = "profile"), "profile")
})

test_that("likelihood, criteria and counts follow lme4's conventions", {
  fit <- shared_fit("lsm")
  for (k in 1:3) {
    ll <- logLik(fit, model = k)
    np <- length(coef(fit, model = k))
    expect_identical(attr(ll, "df"), np)
    expect_identical(attr(ll, "nobs"), nrow(lsm))
    expect_equal(deviance(fit, model = k), -2 * as.numeric(ll))
    expect_equal(AIC(fit, model = k), -2 * as.numeric(ll) + 2 * np)
    expect_equal(BIC(fit, model = k), -2 * as.numeric(ll) + log(nrow(lsm)) * np)
  }
  expect_identical(nobs(fit), nrow(lsm))
  g <- glance(fit)
  expect_equal(g$logLik, as.numeric(logLik(fit)))
  expect_identical(g$nsubj, 40L)
  expect_identical(g$status, "converged")
})

test_that("fitted values, residuals and predictions rebuild the library's residuals", {
  fit <- shared_fit("lsm")
  for (k in 1:3) {
    f <- fitted(fit, model = k)
    r <- residuals(fit, type = "response", model = k)
    expect_equal(unname(f + r), lsm$y)
    wsv <- predict(fit, type = "ws_var", model = k)
    expect_equal(residuals(fit, model = k), r / sqrt(wsv))
    expect_equal(predict(fit, model = k), f)
  }
  ## Without the random scale the Pearson residuals are the standardized ones.
  expect_equal(residuals(fit, type = "pearson", model = 2), residuals(fit, model = 2))
  X <- model.matrix(fit, "mean"); U <- model.matrix(fit, "bs"); W <- model.matrix(fit, "ws")
  b <- coef(fit)
  expect_equal(predict(fit, re.form = NA), drop(X %*% b[1:3]), ignore_attr = TRUE)
  expect_equal(predict(fit, type = "bs_var"), exp(drop(U %*% b[4:5])), ignore_attr = TRUE)
  expect_equal(predict(fit, type = "ws_var", re.form = NA), exp(drop(W %*% b[6:8])),
               ignore_attr = TRUE)
  expect_equal(unname(residuals(fit, type = "pearson")),
               unname(residuals(fit, type = "response") / sqrt(exp(drop(W %*% b[6:8])))))
  expect_equal(sigma(fit), sqrt(exp(sum(colMeans(W) * b[6:8]))))
  expect_equal(sigma(fit, model = 1), sqrt(exp(coef(fit, model = 1)[["tau.(Intercept)"]])))
})

test_that("predict on new data: known subjects, new subjects, population level", {
  fit <- shared_fit("lsm")
  nd <- lsm[c(5, 17, 200), ]
  rownames(nd) <- NULL
  for (type in c("mean", "ws_var", "bs_var")) {
    expect_equal(unname(predict(fit, nd, type = type)),
                 unname(predict(fit, type = type)[c(5, 17, 200)]))
    expect_equal(unname(predict(fit, nd, type = type, re.form = NA)),
                 unname(predict(fit, type = type, re.form = NA)[c(5, 17, 200)]))
  }
  nd$id[2] <- 999
  expect_error(predict(fit, nd), "not fitted")
  p <- predict(fit, nd, allow.new.levels = TRUE)
  expect_equal(p[2], predict(fit, nd, re.form = NA)[2])
  expect_equal(p[c(1, 3)], predict(fit, lsm[c(5, 200), ], id = c(1, 25)), ignore_attr = TRUE)
  ## Factor levels and contrasts of the fit apply to new data.
  fg <- zelmoran(y ~ x1 + g, lsm, id = "id", ws = ~w1, ncov = 0)
  one <- lsm[lsm$g == "c", ][1, ]
  expect_equal(unname(predict(fg, one, re.form = NA)),
               sum(fixef(fg) * c(1, one$x1, 0, 1)))
})

test_that("ranef returns EB location and scale per subject with posterior variances", {
  fit <- shared_fit("lsm")
  re <- ranef(fit)
  expect_s3_class(re, "ranef.zelmoran")
  expect_identical(names(re), "id")
  expect_identical(rownames(re$id), as.character(1:40))
  expect_identical(names(re$id), c("location", "scale"))
  st <- ranef(fit, standardized = TRUE)$id
  b <- coef(fit)
  bsd <- sqrt(exp(b[["alpha.(Intercept)"]] + b[["alpha.u1"]] * lsm$u1[match(1:40, lsm$id)]))
  expect_equal(re$id$location, st$location * bsd)
  expect_equal(re$id$scale, st$scale * b[["scale.sd"]])
  pv <- attr(re$id, "postVar")
  expect_identical(dim(pv), c(2L, 2L, 40L))
  expect_equal(pv[1, 1, ], attr(st, "postVar")[1, 1, ] * bsd^2)
  expect_true(all(pv[2, 2, ] > 0))
  expect_identical(dim(attr(ranef(fit, model = 1)$id, "postVar")), c(1L, 1L, 40L))
  expect_output(print(re), "location")
})

test_that("simulate draws from the fitted model, and a refit recovers its parameters", {
  fit <- shared_fit("ema")
  s1 <- simulate(fit, nsim = 2, seed = 11)
  expect_identical(dim(s1), c(nobs(fit), 2L))
  expect_equal(simulate(fit, nsim = 2, seed = 11), s1)
  d <- ema_data()
  d <- d[stats::complete.cases(d), ]
  d$mood <- s1$sim_1
  refit <- update(fit, data = d)
  z <- (coef(refit) - coef(fit)) / sqrt(diag(vcov(refit)))
  expect_true(all(abs(z) < 3), info = paste(names(z), round(z, 2), collapse = ", "))
})

test_that("update changes formulas and arguments", {
  fit <- shared_fit("lsm")
  f2 <- update(fit, . ~ . - x2)
  expect_identical(names(fixef(f2)), c("(Intercept)", "x1"))
  f3 <- update(fit, ws = ~ . - w2, ncov = 0)
  expect_identical(names(coef(f3)), c("beta.(Intercept)", "beta.x1", "beta.x2",
                                      "alpha.(Intercept)", "alpha.u1", "tau.(Intercept)",
                                      "tau.w1", "scale.sd"))
  expect_equal(coef(update(fit)), coef(fit))
})

test_that("formula, terms, model.frame and model.matrix describe the fit", {
  fit <- shared_fit("lsm")
  expect_equal(formula(fit), y ~ x1 + x2, ignore_attr = TRUE)
  expect_equal(formula(fit, "ws"), ~w1 + w2, ignore_attr = TRUE)
  expect_identical(attr(terms(fit, "bs"), "term.labels"), "u1")
  expect_identical(nrow(model.frame(fit)), nrow(lsm))
  expect_identical(colnames(model.matrix(fit)), c("(Intercept)", "x1", "x2"))
  expect_identical(colnames(model.matrix(fit, "ws")), c("(Intercept)", "w1", "w2"))
})

test_that("anova tests the models of a fit and nested fits", {
  fit <- shared_fit("lsm")
  a <- anova(fit)
  expect_s3_class(a, "anova")
  expect_identical(rownames(a), paste("Model", 1:3))
  expect_equal(a$Chisq[2:3], -diff(sapply(1:3, function(k) deviance(fit, model = k))))
  expect_equal(a$Df[2:3], c(2, 2))
  small <- update(fit, . ~ . - x2)
  b <- anova(fit, small)
  expect_identical(rownames(b), c("small", "fit"))
  expect_equal(b$Chisq[2], deviance(small) - deviance(fit))
  expect_equal(b$Df[2], 1)
  expect_equal(b$`Pr(>Chisq)`[2], pchisq(b$Chisq[2], 1, lower.tail = FALSE))
  expect_error(anova(fit, update(fit, data = lsm[-1, ])), "same observations")
})

test_that("tidy and augment give broom's columns", {
  fit <- shared_fit("lsm")
  t <- tidy(fit, conf.int = TRUE)
  expect_identical(names(t), c("component", "term", "estimate", "std.error", "statistic",
                               "p.value", "conf.low", "conf.high"))
  expect_identical(t$component, c(rep("beta", 3), rep("alpha", 2), rep("tau", 3),
                                  rep("scale", 2)))
  expect_equal(t$conf.low, unname(confint(fit)[, 1]))
  a <- augment(fit)
  expect_identical(nrow(a), nrow(lsm))
  expect_equal(a$.std.resid, unname(residuals(fit)))
  expect_equal(a$.fitted + a$.resid, lsm$y)
  expect_identical(nrow(tidy(fit, model = 1)), 6L)
})

test_that("plot draws the EB estimates and the residual diagnostics", {
  fit <- shared_fit("lsm")
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(fit, which = 1:3))
  expect_silent(plot(fit, which = 1, model = 1))
})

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
    z <- b / sqrt(diag(V))
    z[names(b) == "scale:sd"] <- NA
    expect_equal(tab[, "z value"], z)
    expect_equal(tab[, "Pr(>|z|)"], 2 * pnorm(-abs(z)))
  }
  expect_identical(names(coef(fit)),
                   c("mean:Intercept", "mean:x1", "mean:x2", "bs:Intercept", "bs:u1",
                     "ws:Intercept", "ws:w1", "ws:w2", "scale:loc", "scale:sd"))
  expect_identical(names(coef(fit, model = 1)),
                   c("mean:Intercept", "mean:x1", "mean:x2", "bs:Intercept", "bs:u1",
                     "ws:Intercept"))
  expect_equal(fixef(fit, model = 2), setNames(coef(fit, model = 2)[1:3],
                                               c("(Intercept)", "x1", "x2")))
  expect_output(print(fit), "Model 3: deviance")
  expect_output(print(summary(fit)), "Random scale")
  expect_output(print(summary(fit)), "scale:sd +[0-9.]+ +[0-9.]+ +NA +NA")
  expect_output(print(summary(fit)), "scale:sd: no z test")
  expect_output(print(summary(fit)), "boundary LR test \\(mixture\\) of model 3 against model 2")
  expect_identical(unname(is.na(coef(summary(fit))[, "z value"])), names(coef(fit)) == "scale:sd")
  expect_output(print(summary(fit, model = 1)), "Mean model")
})

test_that("confint is the Wald interval of the estimates and standard errors", {
  fit <- shared_fit("lsm")
  b <- coef(fit); se <- sqrt(diag(vcov(fit)))
  ci <- confint(fit)
  expect_identical(colnames(ci), c("2.5 %", "97.5 %"))
  expect_equal(ci[, 1], b - 1.959963984540054 * se)
  expect_equal(ci[, 2], b + 1.959963984540054 * se)
  ci90 <- confint(fit, parm = c("ws:w1", "scale:sd"), level = 0.9, model = 3)
  expect_equal(unname(ci90[2, ]), unname(b["scale:sd"] + c(-1, 1) * qnorm(0.95) * se["scale:sd"]))
  expect_equal(rownames(confint(fit, parm = 2:3, model = 1)), c("mean:x1", "mean:x2"))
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
  expect_identical(g$ngrps, 40L)
  expect_identical(g$df.residual, nrow(lsm) - 10L)
  expect_identical(df.residual(fit, model = 1), nrow(lsm) - 6L)
  expect_identical(g$status, "converged")
})

test_that("fitted values, residuals and predictions rebuild the library's residuals", {
  fit <- shared_fit("lsm")
  for (k in 1:3) {
    f <- fitted(fit, model = k)
    r <- residuals(fit, type = "response", model = k)
    expect_equal(unname(f + r), lsm$y)
    wsv <- predict(fit, type = "ws_var", model = k)
    expect_equal(residuals(fit, type = "pearson", model = k), r / sqrt(wsv))
    expect_identical(residuals(fit, model = k), r)
    expect_equal(predict(fit, model = k), f)
  }
  X <- model.matrix(fit, "mean"); U <- model.matrix(fit, "bs"); W <- model.matrix(fit, "ws")
  b <- coef(fit)
  expect_equal(predict(fit, re.form = NA), drop(X %*% b[1:3]), ignore_attr = TRUE)
  expect_equal(predict(fit, type = "bs_var"), exp(drop(U %*% b[4:5])), ignore_attr = TRUE)
  expect_equal(predict(fit, type = "ws_var", re.form = NA), exp(drop(W %*% b[6:8])),
               ignore_attr = TRUE)
  expect_error(residuals(fit, type = "standardized"), "should be one of")
  expect_equal(sigma(fit), sqrt(exp(sum(colMeans(W) * b[6:8]))))
  expect_equal(sigma(fit, model = 1), sqrt(exp(coef(fit, model = 1)[["ws:Intercept"]])))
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
  got <- collect_warnings(predict(fit, nd))
  expect_identical(got$warnings, paste("zelmoran: 1 of 3 rows of 'newdata' have subjects that",
                                       "were not fitted: those are predicted at the population level"))
  p <- got$value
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
  expect_identical(names(re$id), c("location", "scale", "ws_shift", "ws_sd"))
  st <- ranef(fit, standardized = TRUE)$id
  b <- coef(fit)
  bsd <- sqrt(exp(b[["bs:Intercept"]] + b[["bs:u1"]] * lsm$u1[match(1:40, lsm$id)]))
  expect_equal(re$id$location, st$location * bsd)
  expect_equal(re$id$scale, st$scale * b[["scale:sd"]])
  pv <- attr(re$id, "postVar")
  expect_identical(dim(pv), c(2L, 2L, 40L))
  expect_equal(pv[1, 1, ], attr(st, "postVar")[1, 1, ] * bsd^2)
  expect_true(all(pv[2, 2, ] > 0))
  expect_identical(dim(attr(ranef(fit, model = 1)$id, "postVar")), c(1L, 1L, 40L))
  expect_output(print(re), "location")
  ## ws_shift: the EB mean of the subject's total shift of the WS log variance; ws_sd the WS SD
  ## at the subject's mean w'tau plus that shift. Model 1 has no shift.
  m <- fit$models[[3]]
  expect_equal(st$ws_shift, b[["scale:loc"]] * m$eb_mean[, 1] + b[["scale:sd"]] * m$eb_mean[, 2])
  expect_identical(re$id$ws_shift, st$ws_shift)
  wbar <- tapply(drop(model.matrix(fit, "ws") %*% b[c("ws:Intercept", "ws:w1", "ws:w2")]),
                 lsm$id, mean)
  expect_equal(re$id$ws_sd, as.vector(exp((wbar + st$ws_shift) / 2)))
  r1 <- ranef(fit, model = 1)$id
  expect_identical(names(r1), c("location", "ws_shift", "ws_sd"))
  expect_identical(r1$ws_shift, rep(0, 40))
  expect_equal(r1$ws_sd, rep(sigma(fit, model = 1), 40))
  ## ncov = 2 adds lambda2 (m^2 + v).
  f2 <- zelmoran(y ~ x1, lsm, id = "id", ws = ~w1, ncov = 2, nq = 7)
  b2 <- coef(f2); m2 <- f2$models[[3]]
  expect_equal(ranef(f2)$id$ws_shift,
               b2[["scale:loc"]] * m2$eb_mean[, 1] + b2[["scale:loc2"]] *
                 (m2$eb_mean[, 1]^2 + m2$eb_var[, 1]) + b2[["scale:sd"]] * m2$eb_mean[, 2])
  ## The long form of lme4: grpvar, term, grp, condval, condsd.
  long <- as.data.frame(re)
  expect_identical(names(long), c("grpvar", "term", "grp", "condval", "condsd"))
  expect_identical(long$term, rep(c("location", "scale"), each = 40))
  expect_identical(as.character(long$grp), rep(as.character(1:40), 2))
  expect_identical(long$condval, c(re$id$location, re$id$scale))
  expect_equal(long$condsd, sqrt(c(pv[1, 1, ], pv[2, 2, ])))
  expect_identical(unique(long$grpvar), "id")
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
  expect_identical(names(coef(f3)), c("mean:Intercept", "mean:x1", "mean:x2",
                                      "bs:Intercept", "bs:u1", "ws:Intercept",
                                      "ws:w1", "scale:sd"))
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
  expect_equal(a$`Pr(>Chisq)`[2], pchisq(a$Chisq[2], 2, lower.tail = FALSE))
  ## Model 3 against model 2: the boundary LR test, 0.5 chi2_k + 0.5 chi2_(k+1), k = ncov.
  expect_equal(a$`Pr(>Chisq)`[3], 0.5 * pchisq(a$Chisq[3], 1, lower.tail = FALSE) +
                                  0.5 * pchisq(a$Chisq[3], 2, lower.tail = FALSE))
  expect_identical(a$status, rep("converged", 3))
  expect_output(print(a), "boundary LR test \\(mixture\\)")
  expect_output(print(a), "Model 3 .* converged")
  ## The mixture's 5% critical values (tabulated 2.71, 5.14, 7.05 for k = 0, 1, 2).
  crit <- list(list(lr = 2.705543, k = 0L), list(lr = 5.138381, k = 1L),
               list(lr = 7.045060, k = 2L))
  for (cr in crit) expect_equal(zelmoran:::.boundary_p(cr$lr, cr$k), 0.05, tolerance = 1e-5,
                                info = cr$k)
  expect_identical(zelmoran:::.boundary_p(0, 0L), 0.5 + 0.5)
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
  expect_identical(names(t), c("effect", "component", "term", "estimate", "std.error",
                               "statistic", "p.value", "conf.low", "conf.high", "status"))
  expect_identical(t$component, c(rep("mean", 3), rep("bs", 2), rep("ws", 3), rep("scale", 2)))
  expect_identical(t$effect, c(rep("fixed", 3), rep("ran_pars", 2), rep("fixed", 3),
                               rep("ran_pars", 2)))
  expect_identical(t$term, names(coef(fit)))
  expect_equal(t$conf.low, unname(confint(fit)[, 1]))
  expect_identical(t$status, rep("converged", 10))
  ## The SD's z test is not shown.
  expect_identical(is.na(t$statistic), t$term == "scale:sd")
  expect_identical(is.na(t$p.value), t$term == "scale:sd")
  expect_identical(tidy(fit, effects = "fixed")$term,
                   c("mean:Intercept", "mean:x1", "mean:x2", "ws:Intercept", "ws:w1", "ws:w2"))
  expect_identical(tidy(fit, effects = "ran_pars")$term,
                   c("bs:Intercept", "bs:u1", "scale:loc", "scale:sd"))
  expect_error(tidy(fit, effects = "ran_vals"), "not \"ran_vals\"")
  a <- augment(fit)
  expect_identical(nrow(a), nrow(lsm))
  expect_identical(names(a), c("y", "x1", "x2", "u1", "w1", "w2", "id", ".fitted", ".resid",
                               ".std.resid", ".ws_var"))
  expect_identical(a$id, lsm$id)
  ## A subject column under another name keeps it; a vector of identifiers becomes "id".
  ren <- transform(lsm, person = id, id = NULL)
  ap <- augment(zelmoran(y ~ x1, ren, id = person, ws = ~w1, ncov = 0, nq = 5))
  expect_identical(ap$person, lsm$id)
  expect_false("(id)" %in% names(ap))
  expect_equal(a$.std.resid, unname(residuals(fit, type = "pearson")))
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

## Models 1 and 2 are ordinary random-intercept models that lme4 and glmmTMB also fit by maximum
## likelihood: a BS variance by a subject-level binary covariate is one random intercept per
## group, and a log-linear WS variance is glmmTMB's dispersion model.
lsm$u0 <- 1 - lsm$u1

test_that("model 1 equals lme4 and glmmTMB", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("glmmTMB")
  fit <- zelmoran(y ~ x1 + x2, lsm, id = "id", bs = ~u1, ws = ~1, ncov = 0)
  m1 <- lme4::lmer(y ~ x1 + x2 + (0 + u0 | id) + (0 + u1 | id), lsm, REML = FALSE)
  m2 <- glmmTMB::glmmTMB(y ~ x1 + x2 + (0 + u0 | id) + (0 + u1 | id), lsm, REML = FALSE)
  expect_close(deviance(fit, model = 1), -2 * as.numeric(logLik(m1)), 1e-4)
  expect_close(deviance(fit, model = 1), -2 * as.numeric(logLik(m2)), 1e-4)
  expect_equal(fixef(fit, model = 1), lme4::fixef(m1), tolerance = 1e-4)
  vc <- as.data.frame(lme4::VarCorr(m1))
  alpha <- coef(fit, model = 1)[c("bs:Intercept", "bs:u1")]
  expect_equal(exp(c(alpha[[1]], sum(alpha))), vc$vcov[1:2], tolerance = 1e-3)
  expect_equal(sigma(fit, model = 1), sigma(m1), tolerance = 1e-4)
  f0 <- zelmoran(y ~ x1 + x2, lsm, id = "id", ncov = 0)
  m0 <- lme4::lmer(y ~ x1 + x2 + (1 | id), lsm, REML = FALSE)
  expect_equal(lme4::VarCorr(f0, model = 1)$variance, as.data.frame(lme4::VarCorr(m0))$vcov,
               tolerance = 1e-4)
  ## EB locations on the outcome scale are lme4's conditional modes.
  re <- ranef(fit, model = 1)$id
  b <- lme4::ranef(m1)$id
  lme4_b <- ifelse(lsm$u1[match(rownames(b), lsm$id)] == 1, b$u1, b$u0)
  expect_equal(re[rownames(b), "location"], lme4_b, tolerance = 1e-4)
  expect_equal(nobs(fit), nobs(m1))
  ## lme4's (nlme's) generics reach the package's methods.
  expect_identical(lme4::fixef(fit), fixef(fit))
  expect_identical(lme4::ranef(fit), ranef(fit))
  expect_equal(BIC(fit, model = 1), BIC(m1), tolerance = 1e-4)
})

test_that("model 2 equals glmmTMB with a dispersion model", {
  skip_if_not_installed("glmmTMB")
  fit <- zelmoran(y ~ x1 + x2, lsm, id = "id", bs = ~u1, ws = ~w1 + w2, ncov = 1)
  m <- glmmTMB::glmmTMB(y ~ x1 + x2 + (0 + u0 | id) + (0 + u1 | id), lsm,
                        dispformula = ~w1 + w2, REML = FALSE)
  expect_close(deviance(fit, model = 2), -2 * as.numeric(logLik(m)), 1e-4)
  expect_equal(fixef(fit, model = 2), glmmTMB::fixef(m)$cond, tolerance = 1e-4)
  ## glmmTMB's dispersion model is the log WS variance; its predicted dispersion the WS SD.
  expect_equal(unname(coef(fit, model = 2)[6:8]), unname(glmmTMB::fixef(m)$disp),
               tolerance = 1e-4)
  expect_equal(sqrt(predict(fit, type = "ws_var", model = 2, re.form = NA)),
               predict(m, type = "disp"), tolerance = 1e-3, ignore_attr = TRUE)
})

test_that("model 2 equals nlme with an exponential variance function", {
  skip_if_not_installed("nlme")
  fit <- zelmoran(y ~ x1 + x2, lsm, id = "id", bs = ~u1, ws = ~w1 + w2, ncov = 1)
  m <- nlme::lme(y ~ x1 + x2, random = list(id = nlme::pdDiag(~ 0 + u0 + u1)), data = lsm,
                 weights = nlme::varComb(nlme::varExp(form = ~w1), nlme::varExp(form = ~w2)),
                 method = "ML", control = nlme::lmeControl(tolerance = 1e-10))
  expect_close(deviance(fit, model = 2), -2 * as.numeric(logLik(m)), 1e-4)
  expect_equal(fixef(fit, model = 2), nlme::fixef(m), tolerance = 1e-4)
  ## varExp has the SD exp(delta w): tau is twice delta.
  delta <- unlist(lapply(m$modelStruct$varStruct, coef, unconstrained = FALSE))
  expect_equal(unname(coef(fit, model = 2)[c("ws:w1", "ws:w2")]), 2 * unname(delta),
               tolerance = 1e-3)
})

## Random slopes: (1 + t | id) and its kin through every method.

slope_fit <- function() {
  if (is.null(fits$slopes))
    fits$slopes <- zelmoran(y ~ x1 + t + (1 + t | id), slopes, bs = ~u1, ws = ~w1, ncov = 1,
                            nq = 7)
  fits$slopes
}

test_that("the library names the parameters of several effects; syntactic names follow", {
  fit <- slope_fit()
  expect_identical(names(coef(fit, model = 3)),
                   c("mean:Intercept", "mean:x1", "mean:t", "bs:Intercept", "bs:u1", "bs:var(t)",
                     "bs:cor(Intercept,t)", "ws:Intercept", "ws:w1", "scale:loc(Intercept)",
                     "scale:loc(t)", "scale:sd"))
  expect_identical(names(coef(fit, model = 1)),
                   c("mean:Intercept", "mean:x1", "mean:t", "bs:Intercept", "bs:u1", "bs:var(t)",
                     "bs:cor(Intercept,t)", "ws:Intercept"))
  expect_identical(names(fixef(fit)), c("(Intercept)", "x1", "t"))
  fs <- zelmoran(y ~ x1 + t + (1 + t | id), slopes, bs = ~u1, ws = ~w1, ncov = 1, nq = 7,
                 names = "syntactic")
  expect_identical(names(coef(fs))[6:7], c("bs.var.t.", "bs.cor.Intercept.t."))
  expect_identical(unname(coef(fs)), unname(coef(fit)))
  ## (t | id) is (1 + t | id), as in lme4.
  expect_identical(coef(zelmoran(y ~ x1 + t + (t | id), slopes, bs = ~u1, ws = ~w1, ncov = 1,
                                 nq = 7)), coef(fit))
})

test_that("model 1 with random slopes equals lme4 (maximum likelihood)", {
  skip_if_not_installed("lme4")
  cases <- list(
    list(f = y ~ x1 + t + (1 + t | id), data = slopes, q = 2L),
    list(f = y ~ x1 + t + (0 + t | id), data = slopes_only, q = 1L),
    list(f = y ~ x1 + t + (1 + t + x1 | id), data = slopes, q = 3L))
  for (k in cases) {
    info <- deparse(k$f)
    fit <- zelmoran(k$f, k$data, ncov = 0, nq = 5)
    m <- lme4::lmer(k$f, k$data, REML = FALSE,
                    control = lme4::lmerControl(optimizer = "bobyqa",
                                                optCtrl = list(rhoend = 1e-10, maxfun = 1e5)))
    expect_close(deviance(fit, model = 1), -2 * as.numeric(logLik(m)), 1e-4, info = info)
    expect_equal(fixef(fit, model = 1), lme4::fixef(m), tolerance = 1e-4, info = info)
    vc <- VarCorr(fit, model = 1)
    lv <- lme4::VarCorr(m)$id
    expect_equal(vc$sd[seq_len(k$q)], unname(attr(lv, "stddev")), tolerance = 1e-3, info = info)
    expect_equal(vc$sd[k$q + 1L], sigma(m), tolerance = 1e-4, info = info)
    if (k$q >= 2L)
      expect_equal(attr(vc, "correlation"), attr(lv, "correlation"), tolerance = 1e-3,
                   ignore_attr = TRUE, info = info)
    ## EB effects on the outcome scale are lme4's conditional modes; fitted values its fitted.
    re <- ranef(fit, model = 1)$id
    b <- lme4::ranef(m)$id
    loc <- if (k$q == 1L) "location" else paste0("location:", c("Intercept", "t", "x1")[seq_len(k$q)])
    expect_equal(as.matrix(re[rownames(b), loc]), as.matrix(b), tolerance = 1e-3,
                 ignore_attr = TRUE, info = info)
    expect_equal(fitted(fit, model = 1), fitted(m), tolerance = 1e-4, ignore_attr = TRUE,
                 info = info)
    expect_equal(BIC(fit, model = 1), BIC(m), tolerance = 1e-4, info = info)
  }
})

test_that("ranef and VarCorr of several effects: q + 1 columns, standardized values, postVar", {
  fit <- slope_fit()
  for (k in 1:3) {
    re <- ranef(fit, model = k)$id
    loc <- c("location:Intercept", "location:t")
    expect_identical(names(re), c(loc, if (k == 3) "scale", "ws_shift", "ws_sd"), info = k)
    st <- ranef(fit, model = k, standardized = TRUE)$id
    m <- fit$models[[k]]
    expect_identical(unname(as.matrix(st[seq_len(ncol(m$eb_mean))])), unname(m$eb_mean))
    pv <- attr(re, "postVar")
    expect_identical(dim(pv), c(ncol(m$eb_mean), ncol(m$eb_mean), fit$nsubj))
    long <- as.data.frame(ranef(fit, model = k))
    expect_identical(unique(long$term), c(loc, if (k == 3) "scale"))
    expect_equal(long$condsd[long$term == "location:t"], sqrt(pv[2, 2, ]))
  }
  ## The second effect has one SD for everybody: b_2 = exp(alpha_2 / 2) (C m)_2.
  est <- coef(fit, model = 2)
  st <- ranef(fit, model = 2, standardized = TRUE)$id
  rho <- est[["bs:cor(Intercept,t)"]] / sqrt(1 + est[["bs:cor(Intercept,t)"]]^2)
  expect_equal(ranef(fit, model = 2)$id[["location:t"]],
               exp(est[["bs:var(t)"]] / 2) * (rho * st[[1]] + sqrt(1 - rho^2) * st[[2]]))
  vc <- VarCorr(fit, model = 3)
  expect_s3_class(vc, "VarCorr.zelmoran")
  expect_identical(vc$effect, c("location:Intercept", "location:t", "residual",
                                "scale (log WS variance)"))
  expect_equal(vc$sd[1:2], fit$models[[3]]$re_sd)
  R <- attr(vc, "correlation")
  expect_equal(R[2, 1], fit$models[[3]]$re_cor)
  expect_equal(attr(vc, "correlation_se")[2, 1], fit$models[[3]]$re_cor_se)
  expect_output(print(vc), "Correlations of the location effects")
  expect_output(print(summary(fit)), "Random location effects \\(SDs")
  expect_output(print(summary(fit)), "bs:cor\\(Intercept,t\\)")
})

test_that("predictions with several effects: the library's at both levels, new subjects", {
  fit <- slope_fit()
  for (k in 1:3) {
    expect_identical(predict(fit, model = k), fitted(fit, model = k))
    expect_equal(predict(fit, slopes, model = k), fitted(fit, model = k), ignore_attr = TRUE)
    expect_equal(predict(fit, slopes, type = "ws_var", model = k),
                 predict(fit, type = "ws_var", model = k), ignore_attr = TRUE)
    pop <- predict(fit, slopes, level = "population", model = k)
    X <- model.matrix(fit, "mean")
    expect_equal(unname(pop), unname(drop(X %*% fixef(fit, model = k))))
    expect_equal(predict(fit, slopes, re.form = NA, model = k), pop)
    expect_equal(residuals(fit, model = k), slopes$y - fitted(fit, model = k),
                 ignore_attr = TRUE)
  }
  new <- slopes[slopes$id %in% c(1, 2), ]
  new$id[new$id == 2] <- 999
  got <- collect_warnings(predict(fit, new))
  expect_match(got$warnings, "10 of 20 rows of 'newdata' have subjects that were not fitted")
  expect_equal(got$value[1:10], predict(fit, slopes)[1:10], ignore_attr = TRUE)
  expect_equal(got$value[11:20], predict(fit, new, level = "population")[11:20])
})

test_that("every method works on a fit with random slopes", {
  fit <- slope_fit()
  td <- tidy(fit)
  expect_identical(td$term, names(coef(fit)))
  expect_identical(td$component[6:7], c("re", "re"))
  expect_identical(td$effect[6:7], c("ran_pars", "ran_pars"))
  expect_identical(glance(fit)$npar, 12L)
  au <- augment(fit)
  expect_identical(au$.fitted, unname(fitted(fit)))
  expect_identical(au$.std.resid, unname(residuals(fit, type = "pearson")))
  a <- anova(fit)
  expect_identical(rownames(a), c("Model 1", "Model 2", "Model 3"))
  expect_equal(a$Df[2:3], c(1, 3))
  expect_identical(dim(vcov(fit)), c(12L, 12L))
  expect_identical(rownames(confint(fit)), names(coef(fit)))
  qc <- quadcheck(fit)
  expect_true(qc[["nq"]] > 0 && is.finite(qc[["deviance_change"]]))
  sim <- simulate(fit, nsim = 2, seed = 1)
  expect_identical(dim(sim), c(nrow(slopes), 2L))
  expect_true(all(is.finite(as.matrix(sim))))
  expect_output(print(fit), "re: var\\(t\\)")
  ## The random intercept alone is nested in the slope model: two parameters more.
  one <- zelmoran(y ~ x1 + t, slopes, id = "id", bs = ~u1, ws = ~w1, ncov = 1, nq = 7)
  nested <- anova(one, fit, model = 2)
  expect_identical(rownames(nested), c("one", "fit"))
  expect_equal(nested$Df[2], 2)
  expect_equal(nested$Chisq[2], deviance(one, model = 2) - deviance(fit, model = 2))
  pdf(NULL)
  expect_silent(plot(fit, which = 1:3))
  dev.off()
  up <- update(fit, . ~ . - x1)
  expect_identical(names(fixef(up)), c("(Intercept)", "t"))
  expect_identical(names(coef(up))[5:6], c("bs:var(t)", "bs:cor(Intercept,t)"))
})

test_that("a random slope without a random intercept and the rotated rule with one effect", {
  f0 <- zelmoran(y ~ x1 + t + (0 + t | id), slopes_only, ws = ~w1, ncov = 1, nq = 7)
  expect_identical(names(coef(f0)), c("mean:Intercept", "mean:x1", "mean:t", "bs:Intercept",
                                      "ws:Intercept", "ws:w1", "scale:loc", "scale:sd"))
  expect_identical(names(ranef(f0)$id), c("location", "scale", "ws_shift", "ws_sd"))
  ## (0 + t | id): the location effect is the slope, b = sigma_b theta, fitted x'beta + t b.
  re <- ranef(f0, model = 1)$id
  expect_equal(fitted(f0, model = 1),
               drop(model.matrix(f0, "mean") %*% fixef(f0, model = 1)) +
                 slopes_only$t * re$location[match(slopes_only$id, rownames(re))],
               ignore_attr = TRUE)
  plain <- zelmoran(y ~ x1 + t, slopes, id = "id", ws = ~w1, ncov = 1, nq = 7)
  rot <- zelmoran(y ~ x1 + t, slopes, id = "id", ws = ~w1, ncov = 1, nq = 7, rotate = TRUE)
  expect_true(rot$settings$rotate)
  expect_equal(coef(rot, model = 1), coef(plain, model = 1), tolerance = 1e-10)
  expect_close(deviance(rot), deviance(plain), 1e-2)
  expect_error(zelmoran(y ~ x1, slopes, id = "id", rotate = 2), "rotate")
})

test_that("a fit read back from a file predicts as the library did; centring with slopes", {
  fit <- slope_fit()
  back <- unserialize(serialize(fit, NULL))
  new <- slopes[seq(1, nrow(slopes), by = 7), ]
  new$id[1:3] <- -1
  for (k in 1:3)
    for (level in c("subject", "population"))
      for (type in c("mean", "ws_var")) {
        info <- paste(k, level, type)
        a <- suppressWarnings(predict(fit, new, model = k, level = level, type = type))
        b <- suppressWarnings(predict(back, new, model = k, level = level, type = type))
        expect_equal(b, a, tolerance = 1e-12, info = info)
      }
  fc <- zelmoran(y ~ x1 + t + (1 + t | id), slopes, bs = ~u1, ws = ~w1, ncov = 1, nq = 7,
                 center = TRUE)
  expect_equal(deviance(fc, model = 2), deviance(fit, model = 2), tolerance = 1e-8)
  expect_equal(predict(fc, slopes, model = 3), fitted(fc, model = 3), tolerance = 1e-12,
               ignore_attr = TRUE)
  expect_equal(predict(unserialize(serialize(fc, NULL)), slopes, model = 3),
               fitted(fc, model = 3), tolerance = 1e-12, ignore_attr = TRUE)
})

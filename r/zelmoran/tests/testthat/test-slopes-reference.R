## Random slopes: models 1 and 2 with two and three correlated location effects are Gaussian
## mixed models that lme4 and glmmTMB fit by maximum likelihood too.
## - lme4 has one covariance matrix per term, so it meets model 1 with an intercept-only BS model.
## - glmmTMB meets a BS covariate on the intercept's variance: with a subject-level binary u1 the
##   model is one term per group, (0 + u0 + u0:time | id) + (0 + u1 + u1:time | id), whose
##   intercept SDs differ while the slopes' SDs and the correlations are shared (its `map`);
##   its dispersion model is model 2's log WS variance.
## Each comparison: the deviance to 1e-5, and the estimates to the digits the hosts print.

## nsubj subjects of nper observations: time from -1 to 1, a within-subject covariate x1 (the third
## effect's column), a subject-level binary u1 whose group has the intercept SD sd0[2], WS
## variance log-linear in w1.
make_slopes <- function(nsubj, nper, seed, sd0, sdk, rho) {
  set.seed(seed)
  id <- rep(seq_len(nsubj), each = nper)
  g <- rbinom(nsubj, 1, 0.5)
  u1 <- g[id]
  time <- rep((seq_len(nper) - 1) / (nper - 1) * 2 - 1, nsubj)
  x1 <- rnorm(nsubj * nper)
  w1 <- rnorm(nsubj * nper)
  R <- diag(3)
  R[cbind(c(2, 3, 3), c(1, 1, 2))] <- rho
  R[upper.tri(R)] <- t(R)[upper.tri(R)]
  th <- matrix(rnorm(3 * nsubj), nsubj) %*% chol(R)
  b <- cbind(th[, 1] * ifelse(g == 1, sd0[2], sd0[1]), th[, 2] * sdk[1], th[, 3] * sdk[2])[id, ]
  y <- 1 + 0.5 * x1 + b[, 1] + b[, 2] * time + b[, 3] * x1 + sqrt(exp(-0.3 + 0.25 * w1)) * rnorm(nsubj * nper)
  data.frame(id = id, y = y, x1 = x1, time = time, u1 = u1, u0 = 1 - u1, w1 = w1)
}

slope_sets <- list(
  a = make_slopes(60, 10, 11, sd0 = c(1, 1.6), sdk = c(0.5, 0.4), rho = c(0.4, -0.3, 0.2)),
  b = make_slopes(90, 7, 12, sd0 = c(0.7, 1.2), sdk = c(0.8, 0.3), rho = c(-0.5, 0.1, 0.3)))

## The random-effect columns of q effects and their names in the hosts' terms.
slope_cols <- list(`2` = c("time"), `3` = c("time", "x1"))

## The correlation matrix of the location effects from the fit's eta (row k of its Cholesky factor
## is (eta_k1, ..., eta_k,k-1, 1) normalized), eta row-wise.
cor_of_eta <- function(eta, q) {
  C <- diag(q)
  e <- 0
  for (k in seq_len(q)[-1]) {
    C[k, seq_len(k - 1)] <- eta[e + seq_len(k - 1)]
    e <- e + k - 1
    C[k, ] <- C[k, ] / sqrt(sum(C[k, ]^2))
  }
  C %*% t(C)
}

## The SDs (the first effect's at u1 = 0 and, with a BS covariate, at u1 = 1; then the further
## effects') and the correlations (lower triangle by columns, as the hosts list them) of model m.
slope_vc <- function(fit, m, q, bs_u1) {
  cf <- coef(fit, model = m)
  zn <- c("Intercept", slope_cols[[as.character(q)]])
  a0 <- cf[["bs:Intercept"]]
  sd <- c(exp(a0 / 2), if (bs_u1) exp((a0 + cf[["bs:u1"]]) / 2),
          exp(cf[paste0("bs:var(", zn[-1], ")")] / 2))
  pairs <- NULL
  for (a in 2:q) for (b in 1:(a - 1)) pairs <- c(pairs, paste0("bs:cor(", zn[b], ",", zn[a], ")"))
  R <- cor_of_eta(cf[pairs], q)
  list(sd = unname(sd), cor = R[lower.tri(R)])
}

## The same from a glmmTMB/lme4 covariance block: SDs and correlations (lower triangle by columns).
host_vc <- function(block) {
  R <- attr(block, "correlation")
  list(sd = unname(attr(block, "stddev")), cor = R[lower.tri(R)])
}

## Equal to the digits printed: signif 4 for coefficients and SDs, 3 decimals for correlations.
expect_printed <- function(a, b, digits = 4, fixed = FALSE) {
  f <- function(v) if (fixed) formatC(unname(v), digits = digits, format = "f")
                   else formatC(signif(unname(v), digits), digits = digits, format = "g")
  expect_identical(f(a), f(b))
}

slope_formula <- function(q, bs_terms = FALSE) {
  cols <- slope_cols[[as.character(q)]]
  if (!bs_terms) return(stats::as.formula(paste("y ~ x1 + (1 +", paste(cols, collapse = " + "), "| id)")))
  term <- function(g) paste0("(0 + ", g, " + ", paste0(g, ":", cols, collapse = " + "), " | id)")
  stats::as.formula(paste("y ~ x1 +", term("u0"), "+", term("u1")))
}

## glmmTMB's map for the two group terms: the log SDs of the slopes and the correlation
## parameters shared, the intercepts' log SDs free.
slope_map <- function(q) {
  nc <- q * (q - 1) / 2
  first <- seq_len(q + nc)
  second <- c(q + nc + 1, first[-1])
  list(theta = factor(c(first, second)))
}

## The deviance of the model with per-group intercept SDs sd0 (u1 = 0, 1), further SDs sdk, the
## correlation matrix R, the fixed effects beta (1, x1) and the log WS variance coefficients tau
## (1, w1), by each subject's dense covariance Z D R D Z' + diag(exp(w'tau)).
dense_deviance <- function(d, q, beta, sd0, sdk, R, tau) {
  cols <- slope_cols[[as.character(q)]]
  dev <- 0
  for (rows in split(seq_len(nrow(d)), d$id)) {
    Z <- cbind(1, as.matrix(d[rows, cols, drop = FALSE]))
    D <- diag(c(sd0[d$u1[rows[1]] + 1], sdk), q)
    V <- Z %*% D %*% R %*% D %*% t(Z) + diag(exp(tau[1] + tau[2] * d$w1[rows]), length(rows))
    r <- d$y[rows] - beta[1] - beta[2] * d$x1[rows]
    L <- chol(V)
    e <- backsolve(L, r, transpose = TRUE)
    dev <- dev + length(rows) * log(2 * pi) + 2 * sum(log(diag(L))) + sum(e^2)
  }
  dev
}

## A fit whose only warnings are model 3's (the data have no random scale: it ends at the boundary).
fit_slopes <- function(...) {
  got <- collect_warnings(zelmoran(...))
  expect_true(all(startsWith(got$warnings, "zelmoran: model 3")), info = paste(got$warnings, collapse = "; "))
  got$value
}

for (set in names(slope_sets)) for (q in 2:3) {
  d <- slope_sets[[set]]

  test_that(sprintf("data set %s, %d effects: model 1 with an intercept-only BS model equals lme4", set, q), {
    skip_if_not_installed("lme4")
    fit <- fit_slopes(slope_formula(q), d, bs = ~1, ws = ~1, ncov = 0)
    m <- lme4::lmer(slope_formula(q), d, REML = FALSE,
                    control = lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-10)))
    expect_close(deviance(fit, model = 1), -2 * as.numeric(logLik(m)), 1e-5)
    expect_equal(fixef(fit, model = 1), lme4::fixef(m), tolerance = 1e-5)
    expect_printed(fixef(fit, model = 1), lme4::fixef(m))
    ours <- slope_vc(fit, 1, q, FALSE)
    theirs <- host_vc(lme4::VarCorr(m)$id)
    expect_equal(ours$sd, theirs$sd, tolerance = 1e-4)
    expect_printed(ours$sd, theirs$sd)
    expect_equal(ours$cor, theirs$cor, tolerance = 1e-4)
    expect_printed(ours$cor, theirs$cor, 3, fixed = TRUE)
    expect_printed(exp(coef(fit, model = 1)[["ws:Intercept"]] / 2), sigma(m))
  })

  test_that(sprintf("data set %s, %d effects: models 1 and 2 with a BS covariate equal glmmTMB", set, q), {
    skip_if_not_installed("glmmTMB")
    fit <- fit_slopes(slope_formula(q), d, bs = ~u1, ws = ~w1, ncov = 0)
    for (m in 1:2) {
      tmb <- glmmTMB::glmmTMB(slope_formula(q, TRUE), d, REML = FALSE, map = slope_map(q),
                              dispformula = if (m == 1) ~1 else ~w1)
      expect_close(deviance(fit, model = m), -2 * as.numeric(logLik(tmb)), 1e-5, info = sprintf("model %d", m))
      expect_equal(fixef(fit, model = m), glmmTMB::fixef(tmb)$cond, tolerance = 1e-5)
      expect_printed(fixef(fit, model = m), glmmTMB::fixef(tmb)$cond)
      ws <- coef(fit, model = m)[grep("^ws:", names(coef(fit, model = m)))]
      expect_printed(ws, glmmTMB::fixef(tmb)$disp)
      ours <- slope_vc(fit, m, q, TRUE)
      vc <- glmmTMB::VarCorr(tmb)$cond
      g0 <- host_vc(vc[[1]])
      g1 <- host_vc(vc[[2]])
      ## The shared SDs and correlations are the same in both of glmmTMB's terms.
      expect_equal(g0$sd[-1], g1$sd[-1], tolerance = 1e-8)
      expect_equal(g0$cor, g1$cor, tolerance = 1e-8)
      host <- c(g0$sd[1], g1$sd[1], g0$sd[-1])
      ## glmmTMB's mapped model is this model: its deviance is the dense Gaussian's at its estimates.
      R <- diag(q)
      R[lower.tri(R)] <- g0$cor
      R[upper.tri(R)] <- t(R)[upper.tri(R)]
      disp <- glmmTMB::fixef(tmb)$disp
      expect_equal(dense_deviance(d, q, glmmTMB::fixef(tmb)$cond, host[1:2], host[-(1:2)], R,
                                  c(disp[[1]], if (m == 2) disp[[2]] else 0)),
                   -2 * as.numeric(logLik(tmb)), tolerance = 1e-8)
      expect_equal(ours$sd, host, tolerance = 1e-4)
      expect_printed(ours$sd, host)
      expect_equal(ours$cor, g0$cor, tolerance = 1e-4)
      expect_printed(ours$cor, g0$cor, 3, fixed = TRUE)
    }
  })
}

## The formula interface against the console program on the same data, to the precision of the
## result files: 8 decimals (the deviance 6), so within a unit of the last decimal. The library
## leaves the initial ridge of model 3 at another pass than the program; when that changes the
## path, model 3 reaches the optimum by other steps and agrees to the convergence accuracy.
configs <- list(
  list(name = "bundled example, ncov 1", data = "ema", formula = mood ~ female + stress,
       bs = ~female, ws = ~female + stress, ncov = 1, nq = 11, aquad = TRUE),
  list(name = "factor and interaction, ncov 2", data = "lsm",
       formula = y ~ x1 * x2 + g, bs = ~u1, ws = ~w1 + w2, ncov = 2, nq = 7, aquad = TRUE),
  list(name = "no intercepts, WS intercept only, fixed quadrature, ncov 0", data = "lsm",
       formula = y ~ 0 + I(x1 + 1) + x2, bs = ~0 + I(u1 + 1), ws = ~1, ncov = 0, nq = 9,
       aquad = FALSE)
)

test_that("every model equals the program's to the printed precision", {
  program_path()
  for (cf in configs) {
    d <- if (cf$data == "ema") ema_data() else lsm
    fit <- zelmoran(cf$formula, d, id = "id", bs = cf$bs, ws = cf$ws, ncov = cf$ncov,
                    nq = cf$nq, adaptive = cf$aquad)
    prog <- run_program(fit, cf$ncov, cf$nq, cf$aquad)
    fitted_models <- unname(which(!vapply(fit$models, is.null, NA)))
    expect_identical(fitted_models, which(!vapply(prog, is.null, NA)), info = cf$name)
    for (k in fitted_models) {
      m <- fit$models[[k]]
      tol <- if (k == 3L) 1e-5 else 1e-8
      info <- sprintf("%s, model %d", cf$name, k)
      expect_close(m$deviance, prog[[k]]$deviance, 1e-6, info = info)
      expect_close(unname(m$coefficients), prog[[k]]$estimates, tol, info = info)
      expect_close(unname(m$se), prog[[k]]$se, tol, info = info)
      expect_close(unname(m$eb_mean), prog[[k]]$eb_mean, tol, info = info)
      expect_close(unname(m$eb_var), prog[[k]]$eb_var, tol, info = info)
      expect_close(unname(m$residuals), prog[[k]]$residuals, tol, info = info)
      ## The report's criteria: log-likelihood, AIC and BIC on its scale (BIC with the number of
      ## subjects), then times -2; three decimals.
      ll <- as.numeric(logLik(fit, model = k))
      mine <- c(ll, ll - m$npar, ll - 0.5 * m$npar * log(fit$nsubj))
      expect_close(c(mine, -2 * mine), prog[[k]]$criteria, 1e-3, info = info)
      expect_close(AIC(fit, model = k), prog[[k]]$criteria[5], 1e-3, info = info)
    }
  }
})

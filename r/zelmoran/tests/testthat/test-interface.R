## The formula interface as lme4 users write it: generics shared with lme4 and glmmTMB in every
## load order, data-dependent terms in new data, (1 | id), the ways of naming the subjects, and
## the messages of input that cannot be fitted.

## Runs an R script in a fresh R session with this session's libraries; its output lines.
run_fresh <- function(code) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(code, script)
  env <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                                  stdout = TRUE, stderr = TRUE, env = env))
  out
}

test_that("fixef, ranef and VarCorr work on lmer, glmmTMB and zelmoran fits in any load order", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("glmmTMB")
  body <- c(
    'd <- lme4::sleepstudy',
    'fits <- list(',
    '  lmer = lme4::lmer(Reaction ~ Days + (1 | Subject), d, REML = FALSE),',
    '  glmmTMB = glmmTMB::glmmTMB(Reaction ~ Days + (1 | Subject), d),',
    '  zelmoran = zelmoran(Reaction ~ Days + (1 | Subject), d, ncov = 0, nq = 5))',
    'for (f in names(fits)) for (g in c("fixef", "ranef", "VarCorr")) {',
    '  r <- tryCatch({ v <- get(g)(fits[[f]]); if (length(v)) "ok" else "empty" },',
    '                error = function(e) conditionMessage(e))',
    '  cat(f, g, r, "\\n")',
    '}')
  orders <- list(c("lme4", "zelmoran"), c("zelmoran", "lme4"), c("glmmTMB", "zelmoran"),
                 c("zelmoran", "glmmTMB"), c("lme4", "glmmTMB", "zelmoran"),
                 c("zelmoran", "glmmTMB", "lme4"))
  want <- paste(rep(c("lmer", "glmmTMB", "zelmoran"), each = 3),
                rep(c("fixef", "ranef", "VarCorr"), 3), "ok ")
  for (o in orders) {
    out <- run_fresh(c(sprintf("suppressPackageStartupMessages(library(%s))", o), body))
    expect_identical(out[grepl("^(lmer|glmmTMB|zelmoran) ", out)], want,
                     info = paste(c(o, out), collapse = "\n"))
  }
})

test_that("new data get the fit's bases of data-dependent terms", {
  skip_if_not_installed("splines")
  d <- lsm
  rows <- c(3, 41, 42, 150, 290, 301)
  cases <- list(
    list(formula = y ~ poly(x1, 2) + x2, bs = ~1, ws = ~w1),
    list(formula = y ~ scale(x1) + x2, bs = ~u1, ws = ~scale(w1)),
    list(formula = y ~ splines::ns(x1, 3), bs = ~1, ws = ~poly(w1, 2)),
    list(formula = y ~ factor(u1) + g, bs = ~factor(u1), ws = ~w1),
    list(formula = y ~ x1 * g, bs = ~1, ws = ~w1:factor(w2)),
    list(formula = y ~ I(x1^2) + I(x2 / 2), bs = ~1, ws = ~I(w1^2)))
  for (cs in cases) {
    info <- paste(deparse(cs$formula), deparse(cs$ws))
    fit <- zelmoran(cs$formula, d, id = "id", bs = cs$bs, ws = cs$ws, ncov = 1, nq = 5)
    for (type in c("mean", "ws_var", "bs_var")) {
      expect_equal(unname(predict(fit, d[rows, ], type = type)),
                   unname(predict(fit, type = type)[rows]), tolerance = 1e-12, info = info)
      expect_equal(unname(predict(fit, d[rows, ], type = type, level = "population")),
                   unname(predict(fit, type = type, re.form = NA)[rows]), tolerance = 1e-12,
                   info = info)
    }
  }
})

test_that("predict: level, re.form and the subjects of new data", {
  fit <- shared_fit("lsm")
  nd <- lsm[c(5, 17, 200), ]
  pop <- predict(fit, nd, level = "population")
  expect_equal(unname(pop), unname(predict(fit, re.form = NA)[c(5, 17, 200)]))
  expect_identical(predict(fit, nd, re.form = ~0), pop)
  expect_identical(predict(fit, nd, re.form = NA), pop)
  expect_identical(predict(fit, nd, re.form = NULL), predict(fit, nd))
  expect_identical(predict(fit, nd, level = "subject"), predict(fit, nd))
  expect_error(predict(fit, nd, re.form = ~(1 | id) + x), "re.form")
  ## Without the subject column: population level, with a warning saying so.
  got <- collect_warnings(predict(fit, nd[, names(nd) != "id"]))
  expect_identical(got$value, pop)
  expect_identical(got$warnings, paste("zelmoran: 'newdata' has no subject column 'id':",
                                       "predictions are at the population level"))
  ## A fit with its own subject column name looks for that column.
  ren <- transform(lsm, person = id, id = NULL)
  fp <- zelmoran(y ~ x1 + x2, ren, id = ~person, bs = ~u1, ws = ~w1 + w2, ncov = 1, nq = 7)
  expect_equal(predict(fp, ren[c(5, 17, 200), ]), predict(fit, nd), ignore_attr = TRUE)
  expect_silent(predict(fp, ren[c(5, 17), ], level = "population"))
})

test_that("(1 | id) in the mean formula is the subject grouping; other bars are refused", {
  fit <- shared_fit("lsm")
  fb <- zelmoran(y ~ x1 + (1 | id) + x2, lsm, bs = ~u1, ws = ~w1 + w2, ncov = 1, nq = 7)
  expect_identical(coef(fb), coef(fit))
  expect_identical(formula(fb), y ~ x1 + x2, ignore_attr = TRUE)
  expect_identical(fb$idname, "id")
  expect_identical(names(fixef(update(fb, . ~ . - x2))), c("(Intercept)", "x1"))
  f0 <- zelmoran(y ~ (1 | id) + x1 - 1, lsm, ws = ~w1, ncov = 0, nq = 5)
  expect_identical(names(fixef(f0)), "x1")
  expect_identical(coef(zelmoran(y ~ x1 + x2 + (1 | id), lsm, id = "id", bs = ~u1,
                                 ws = ~w1 + w2, ncov = 1, nq = 7)), coef(fit))
  refused <- list(
    list(f = y ~ x1 + (0 | id), re = "'0 \\| id' has no random effect: write \\(1 \\| id\\)"),
    list(f = y ~ x1 + (-1 | id), re = "'-1 \\| id' has no random effect"),
    list(f = y ~ x1 + (1 + x1 + x2 + w1 | id),
         re = "\\(1 \\+ x1 \\+ x2 \\+ w1 \\| id\\) gives 4 random location effects \\(\\(Intercept\\), x1, x2, w1\\); at most 3"),
    list(f = y ~ x1 + (0 + g + x1 | id),
         re = "\\(0 \\+ g \\+ x1 \\| id\\) gives 4 random location effects \\(ga, gb, gc, x1\\)"),
    list(f = y ~ x1 + (1 + x1 || id), re = "'1 \\+ x1 \\|\\| id': '\\|\\|' \\(uncorrelated effects\\) is not supported; write \\(1 \\+ x1 \\| id\\)"),
    list(f = y ~ x1 + (1 || id), re = "'1 \\|\\| id': '\\|\\|' \\(uncorrelated effects\\) is not supported"),
    list(f = y ~ x1 + (1 | id) + (1 | g), re = "2 random-effect terms"),
    list(f = y ~ x1 + (1 | id) + (0 + x1 | id), re = "2 random-effect terms"),
    list(f = y ~ x1 + (1 | id:g), re = "the grouping of .1 \\| id:g. must be one column"),
    list(f = y ~ log(abs(x1 | x2)) + (1 | id), re = "'\\|' in the mean formula"))
  for (r in refused)
    expect_error(zelmoran(r$f, lsm), paste0("^zelmoran: ", r$re), info = deparse(r$f))
  expect_error(zelmoran(y ~ x1, lsm, id = "id", ws = ~w1 + (1 | id)), "'\\|' in 'ws'")
  expect_error(zelmoran(y ~ x1 + (1 | id), lsm, id = "g"), "'id' \\('g'\\) and the grouping")
  ## A logical or inside I() is a covariate.
  fi <- zelmoran(y ~ I(x1 > 0 | x2 > 0) + (1 | id), lsm, ws = ~w1, ncov = 0, nq = 5)
  expect_identical(names(fixef(fi)), c("(Intercept)", "I(x1 > 0 | x2 > 0)TRUE"))
})

test_that("the random-effect term gives the effects' formula, intercept and grouping", {
  cases <- list(
    list(f = y ~ x + (1 + t | id), fixed = y ~ x, effects = ~1 + t, intercept = TRUE, q = 2L),
    list(f = y ~ x + (t | id), fixed = y ~ x, effects = ~t, intercept = TRUE, q = 2L),
    list(f = y ~ (0 + t | id) + x, fixed = y ~ x, effects = ~0 + t, intercept = FALSE, q = 1L),
    list(f = y ~ x + (t - 1 | id), fixed = y ~ x, effects = ~t - 1, intercept = FALSE, q = 1L),
    list(f = y ~ x + (1 + t + I(t^2) | id), fixed = y ~ x, effects = ~1 + t + I(t^2),
         intercept = TRUE, q = 3L),
    list(f = y ~ x + (1 | id), fixed = y ~ x, effects = ~1, intercept = TRUE, q = 1L))
  for (k in cases) {
    p <- zelmoran:::.parse_random(k$f)
    info <- deparse(k$f)
    expect_identical(p$fixed, k$fixed, ignore_attr = TRUE, info = info)
    expect_identical(p$group, as.name("id"), info = info)
    t <- p$terms[[1]]
    expect_identical(t$effects, k$effects, ignore_attr = TRUE, info = info)
    expect_identical(environment(t$effects), environment(k$f), info = info)
    expect_identical(t$intercept, k$intercept, info = info)
    expect_identical(t$q, k$q, info = info)
    expect_identical(zelmoran:::.check_random(p)$effects, t$effects, info = info)
  }
  ## Without a term (id = "id") the effect is the random intercept.
  expect_identical(zelmoran:::.check_random(zelmoran:::.parse_random(y ~ x))$effects, ~1,
                   ignore_attr = TRUE)
})

test_that("the random-effect correlation factor has unit rows and the correlations of eta", {
  cases <- list(list(eta = 0.75, R = matrix(c(1, 0.6, 0.6, 1), 2)),
                list(eta = c(0, 0, 0), R = diag(3)),
                list(eta = c(1, -1, 1), R = NULL))
  for (k in cases) {
    q <- if (length(k$eta) == 1L) 2L else 3L
    C <- zelmoran:::.corr_factor(q, k$eta)
    expect_identical(C[upper.tri(C)], numeric(q * (q - 1) / 2))
    expect_equal(rowSums(C^2), rep(1, q))
    if (!is.null(k$R)) expect_equal(C %*% t(C), k$R)
  }
  ## Row 3 is (eta31, eta32, 1) / |.|: its correlation with the first effect is eta31 / sqrt(3).
  C <- zelmoran:::.corr_factor(3L, c(1, -1, 1))
  expect_equal((C %*% t(C))[3, 1], -1 / sqrt(3))
  expect_equal((C %*% t(C))[2, 1], 1 / sqrt(2))
})

test_that("the subjects as \"id\", id, ~id, a vector or a variable holding the name", {
  fit <- shared_fit("lsm")
  col <- "id"
  ways <- list(
    unquoted = quote(zelmoran(y ~ x1 + x2, lsm, id = id, bs = ~u1, ws = ~w1 + w2, nq = 7)),
    formula = quote(zelmoran(y ~ x1 + x2, lsm, id = ~id, bs = ~u1, ws = ~w1 + w2, nq = 7)),
    vector = quote(zelmoran(y ~ x1 + x2, lsm, id = lsm$id, bs = ~u1, ws = ~w1 + w2, nq = 7)),
    variable = quote(zelmoran(y ~ x1 + x2, lsm, id = col, bs = ~u1, ws = ~w1 + w2, nq = 7)))
  for (w in names(ways)) expect_identical(coef(eval(ways[[w]])), coef(fit), info = w)
  expect_identical(names(ranef(eval(ways$vector))), "id")
  d <- transform(lsm, subject = id)
  expect_identical(names(ranef(zelmoran(y ~ x1, d, id = subject, ws = ~w1, ncov = 0,
                                        nq = 5))), "subject")
})

test_that("input that cannot be fitted is refused with a message naming it", {
  d <- transform(lsm, yf = factor(y > 1), yc = as.character(round(y)), yl = y > 1,
                 y2 = I(cbind(y, y)), xinf = ifelse(seq_along(y) == 7, Inf, x1))
  refused <- list(
    list(call = quote(zelmoran(y ~ x1 + (1 + xinf | id), d)),
         re = "^zelmoran: column 'xinf' of the random effects is not finite in row '7' of the data$"),
    list(call = quote(zelmoran(yf ~ x1, d, id = "id")),
         re = "^zelmoran: the outcome 'yf' is a factor, not numeric"),
    list(call = quote(zelmoran(yc ~ x1, d, id = "id")),
         re = "^zelmoran: the outcome 'yc' is text, not numeric"),
    list(call = quote(zelmoran(yl ~ x1, d, id = "id")),
         re = "^zelmoran: the outcome 'yl' is logical, not numeric"),
    list(call = quote(zelmoran(cbind(y, y) ~ x1, d, id = "id")),
         re = "^zelmoran: the outcome 'cbind\\(y, y\\)' has 2 columns"),
    list(call = quote(zelmoran(y ~ x1, d, id = "idd")),
         re = "^zelmoran: 'id' column 'idd' is not in 'data' \\(did you mean 'id'\\?\\)$"),
    list(call = quote(zelmoran(y ~ x1, d, id = subj)),
         re = "^zelmoran: 'id' column 'subj' is not in 'data'$"),
    list(call = quote(zelmoran(y ~ x1, d, id = ~ip)),
         re = "^zelmoran: 'id' column 'ip' is not in 'data' \\(did you mean 'id'\\?\\)$"),
    list(call = quote(zelmoran(y ~ x1, d)),
         re = "^zelmoran: 'id' \\(the subject identifiers\\) is missing"),
    list(call = quote(zelmoran(y ~ x1 + I(2 * x1), d, id = "id")),
         re = paste0("^zelmoran: mean model: column 'I\\(2 \\* x1\\)' is a linear combination ",
                     "of column 'x1'$")),
    list(call = quote(zelmoran(y ~ x1 + x2 + I(x1 + x2), d, id = "id")),
         re = paste0("^zelmoran: mean model: column 'I\\(x1 \\+ x2\\)' is a linear combination ",
                     "of columns 'x1', 'x2'$")),
    list(call = quote(zelmoran(y ~ x1, d[d$id == 1, ], id = "id")),
         re = "^zelmoran: the data hold one subject: the BS variance is not identified"),
    list(call = quote(zelmoran(y ~ x1 + g, d, id = "id", ws = ~w1 + I(w1 - w1))),
         re = "^zelmoran: WS variance model: column 'I\\(w1 - w1\\)' is zero$"),
    list(call = quote(zelmoran(y ~ x1, d, id = "id", bs = ~u1 + I(1 - u1))),
         re = paste0("^zelmoran: BS variance model: column 'I\\(1 - u1\\)' is a linear ",
                     "combination of columns '\\(Intercept\\)', 'u1'$")),
    list(call = quote(zelmoran(y ~ x1 + (1 + x1 + I(2 * x1) | id), d)),
         re = paste0("^zelmoran: random effects model: column 'I\\(2 \\* x1\\)' is a linear ",
                     "combination of column 'x1'$")),
    list(call = quote(zelmoran(y ~ x1 + (0 + x1 + I(x1 - x1) | id), d)),
         re = "^zelmoran: random effects model: column 'I\\(x1 - x1\\)' is zero$"))
  for (r in refused) expect_error(eval(r$call), r$re, info = deparse(r$call))
})

test_that("parameter names: the colon scheme, or syntactic names on request", {
  fit <- zelmoran(y ~ x1 * g, lsm, id = "id", bs = ~u1, ws = ~poly(w1, 2), ncov = 1, nq = 5)
  expect_identical(names(coef(fit)),
                   c("mean:Intercept", "mean:x1", "mean:gb", "mean:gc", "mean:x1:gb",
                     "mean:x1:gc", "bs:Intercept", "bs:u1", "ws:Intercept", "ws:poly(w1, 2)1",
                     "ws:poly(w1, 2)2", "scale:loc", "scale:sd"))
  expect_identical(names(fixef(fit)), c("(Intercept)", "x1", "gb", "gc", "x1:gb", "x1:gc"))
  syn <- update(fit, names = "syntactic")
  expect_identical(names(coef(syn)), make.names(names(coef(syn)), unique = TRUE))
  expect_identical(names(coef(syn))[c(1, 5, 10, 13)],
                   c("mean.Intercept", "mean.x1.gb", "ws.poly.w1..2.1", "scale.sd"))
  expect_identical(unname(coef(syn)), unname(coef(fit)))
  expect_error(update(fit, names = "dotted"), "should be one of")
})

test_that("center standardizes the covariates; predictions stay those of the fit", {
  raw <- shared_fit("lsm")
  std <- update(raw, center = TRUE)
  for (k in 1:3) expect_equal(deviance(std, model = k), deviance(raw, model = k), tolerance = 1e-8)
  sx <- sd(lsm$x1)
  expect_equal(coef(std)[["mean:x1"]], coef(raw)[["mean:x1"]] * sx, tolerance = 1e-5)
  expect_equal(predict(std), predict(raw), tolerance = 1e-5)
  nd <- lsm[c(2, 99), ]
  expect_equal(predict(std, nd), predict(std)[c(2, 99)], ignore_attr = TRUE, tolerance = 1e-12)
  expect_true(std$settings$center)
})

test_that("quadcheck gives the quadrature check's points and deviance change", {
  fit <- shared_fit("lsm")
  q <- quadcheck(fit)
  expect_identical(names(q), c("nq", "deviance_change"))
  expect_gt(q[["nq"]], fit$settings$nq)
  expect_true(is.finite(q[["deviance_change"]]))
  expect_output(print(summary(fit)), sprintf("Quadrature check: with nq = %d", q[["nq"]]))
  q1 <- quadcheck(fit, model = 1)
  expect_identical(q1[["nq"]], 0)
  expect_true(is.nan(q1[["deviance_change"]]))
  expect_error(quadcheck(lsm), "takes a fit")
})

test_that("one version: the package's is the library's", {
  expect_identical(format(utils::packageVersion("zelmoran")), zelmoran_version())
})

test_that("lme4's ngrps counts the subjects", {
  skip_if_not_installed("lme4")
  expect_identical(lme4::ngrps(shared_fit("lsm")), c(id = 40L))
})

test_that("a fit at a boundary carries its status and the library's note everywhere", {
  ## 10 subjects of 6 observations whose group G = 1 shares one mean: the BS variance of G goes
  ## to 0 (the data of the program's boundary test), rows reversed and ids as text.
  path <- test_path("..", "..", "..", "..", "tests", "data", "boundary.dat")
  skip_if_not(file.exists(path), "the repository's test data are not at hand")
  d <- utils::read.table(path, col.names = c("id", "x", "g", "y"))
  d <- d[nrow(d):1, ]
  d$id <- paste0("p", d$id)
  got <- collect_warnings(zelmoran(y ~ x, d, id = "id", bs = ~g, ws = ~x, ncov = 1))
  fit <- got$value
  for (k in 1:3) {
    m <- fit$models[[k]]
    expect_identical(m$status, 6L)
    expect_identical(m$status_text, "converged at a boundary")
    expect_false(m$converged)
    ## Model 1 stops where the standard error of g's coefficient has run off, before the BS
    ## variance reaches 1e-8 of the WS variance.
    if (k == 1) {
      expect_match(m$note, "^model 1 .*: converged at a boundary: BS variance model column 2: standard error x column SD = .* what to try: ")
      next
    }
    ## The note names the row of the data and the subject, not the library's sorted positions.
    expect_match(m$note, sprintf("^model %d .*: converged at a boundary: the BS variance at row '[0-9]+' of the data \\(subject 'p[0-9]+'\\) .* what to try: ", k))
    row <- sub(".*at row '([0-9]+)'.*", "\\1", m$note)
    subj <- sub(".*\\(subject '(p[0-9]+)'\\).*", "\\1", m$note)
    expect_identical(d[row, "id"], subj)
  }
  expect_identical(got$warnings, paste("zelmoran:", unname(vapply(fit$models, `[[`, "", "note"))))
  expect_identical(anova(fit)$status, rep("converged at a boundary", 3))
  expect_identical(unique(tidy(fit)$status), "converged at a boundary")
  g <- glance(fit)
  expect_identical(g$status, "converged at a boundary")
  expect_false(g$converged)
  expect_output(print(summary(fit)), "Note: model 3 \\(random scale\\): converged at a boundary")
})

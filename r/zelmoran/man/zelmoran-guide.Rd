\name{zelmoran-guide}
\alias{zelmoran-guide}
\alias{zelmoran-package}
\docType{package}
\title{Guide to Mixed-Effects Location Scale Models with zelmoran}
\description{
The model, what each parameter means, a worked example, how to compare the three models, and
how the results relate to \pkg{lme4} and \pkg{glmmTMB} fits.
}
\section{The model}{
Observation \eqn{j} of subject \eqn{i} has outcome \eqn{y_{ij}}{y_ij} and covariate rows
\eqn{x_{ij}}{x_ij} (mean model, \code{formula}), \eqn{u_{ij}}{u_ij} (BS variance, \code{bs}) and
\eqn{w_{ij}}{w_ij} (WS variance, \code{ws}). Each subject has two independent standard normal
latent values, the location \eqn{\theta_{1i}}{theta1_i} and the scale
\eqn{\theta_{2i}}{theta2_i}. Given them, \eqn{y_{ij}}{y_ij} is normal with
\deqn{E(y_{ij}) = x_{ij}'\beta + \sigma_{b,ij} \theta_{1i}, \qquad
  \sigma^2_{b,ij} = \exp(u_{ij}'\alpha)}{E(y_ij) = x_ij'beta + sigma_b,ij theta1_i,
  sigma^2_b,ij = exp(u_ij'alpha)}
\deqn{Var(y_{ij}) = \sigma^2_{e,ij} = \exp(w_{ij}'\tau + s_1 \theta_{1i} + s_2 \theta_{1i}^2 +
  s_{sd} \theta_{2i})}{Var(y_ij) = sigma^2_e,ij = exp(w_ij'tau + s1 theta1_i + s2 theta1_i^2 +
  s_sd theta2_i)}
The three models differ in the WS variance:
\itemize{
  \item Model 1: \eqn{\log\sigma^2_e = \tau_1 w_1}{log sigma^2_e = tau_1 w_1}, the first WS
    column only (normally the intercept): a random-intercept model whose BS variance may depend
    on covariates.
  \item Model 2: \eqn{\log\sigma^2_e = w'\tau}{log sigma^2_e = w'tau}, all WS columns (fitted only
    when the WS model has more than one column).
  \item Model 3: adds the random scale: \eqn{s_{sd}\theta_2}{s_sd theta2} always, \eqn{s_1
    \theta_1}{s1 theta1} with \code{ncov = 1}, and also \eqn{s_2 \theta_1^2}{s2 theta1^2} with
    \code{ncov = 2}.
}
The random effects are integrated out by Gauss-Hermite quadrature (\code{nq} points per effect,
adaptive by default) and the marginal likelihood is maximised by ridged Newton-Raphson steps.
Each model starts from the estimates of the one before it.
}
\section{What the parameters mean}{
\describe{
  \item{\code{mean:*}}{(beta) the mean model, on the scale of the outcome, as the fixed effects of a
    mixed model (\code{fixef}).}
  \item{\code{bs:*}}{(alpha) the log BS variance: the variance of the subjects' mean levels is
    \eqn{\exp(u'\alpha)}{exp(u'alpha)}; \code{exp(coef(fit)[["bs:Intercept"]])} is the random-intercept
    variance of the reference group.}
  \item{\code{ws:*}}{(tau) the log WS variance: the variance of a subject's observations around its
    own mean is \eqn{\exp(w'\tau)}{exp(w'tau)} for a subject with random effects 0; a
    coefficient of 0.3 multiplies the WS variance by \eqn{e^{0.3} = 1.35}{exp(0.3) = 1.35}.}
  \item{\code{scale:loc}, \code{scale:loc2}}{(model 3, lambda) how much the log WS variance changes per
    standard deviation of the subject's random location (linear, and quadratic with
    \code{ncov = 2}): positive values mean that subjects with a higher mean level vary more.}
  \item{\code{scale:sd}}{(model 3, sigma) the standard deviation of the random scale effect on the log
    WS variance: how much subjects differ in their variability beyond the covariates. Its z
    test is not valid (0 lies on the boundary of its range): \code{summary} shows z and p as
    \code{NA}, and \code{anova(fit)} gives the boundary LR test of model 3 against model 2.}
}
Parameters are named \code{<sub-model>:<column>} with the columns as \code{model.matrix}
names them and the intercept as \code{Intercept}, the names the Python package gives too;
\code{zelmoran(..., names = "syntactic")} gives \code{mean.Intercept}, \code{mean.stress},
...
}
\section{Random slopes}{
A term \code{(1 + time | id)} in the mean formula gives each subject a random intercept and a
random slope of \code{time}, correlated (\code{(0 + time | id)}: the slope alone; up to three
random location effects). With q effects \eqn{b_i = D_{ij} C \theta_i}{b_i = D_ij C theta_i},
\eqn{\theta_i}{theta_i} standard normal (q values), \eqn{D_{ij}}{D_ij} the diagonal of the effects'
SDs (the first \eqn{\sqrt{\exp(u_{ij}'\alpha)}}{sqrt(exp(u_ij'alpha))} as with one effect, each
further one \eqn{\sqrt{\exp(\alpha_k)}}{sqrt(exp(alpha_k))}: \code{bs:var(time)}) and C the
Cholesky factor of their correlation matrix, whose row k is \eqn{v_k / |v_k|}{v_k / |v_k|} with
\eqn{v_k = (\eta_{k1}, \ldots, \eta_{k,k-1}, 1)}{v_k = (eta_k1, ..., eta_k,k-1, 1)}
(\code{bs:cor(Intercept,time)} is \eqn{\eta}{eta}; for two effects the correlation is
\eqn{\eta / \sqrt{1 + \eta^2}}{eta / sqrt(1 + eta^2)}). The mean is
\eqn{x'\beta + z'b_i}{x'beta + z'b_i}; in model 3 each standardized effect enters the log WS
variance (\code{scale:loc(Intercept)}, \code{scale:loc(time)}), \code{ncov = 2} adds the square
of the first. \code{VarCorr} gives the SDs and correlations with delta-method standard errors,
\code{ranef} the effects on the outcome scale (\code{location:Intercept},
\code{location:time}). Models 1 and 2 are exact (no quadrature); model 3 integrates over q + 1
dimensions with a rule rotated by each subject's posterior covariance. Model 1 with
\code{bs = ~1, ws = ~1} is \code{lme4::lmer(y ~ x + (1 + time | id), REML = FALSE)}.
}
\section{A worked example}{
\preformatted{
data(ema)
fit <- zelmoran(mood ~ female + stress + (1 | id), ema,
                bs = ~female, ws = ~female + stress, ncov = 1)
summary(fit)            # model 3, the full model
summary(fit, model = 1) # the random-intercept model
exp(coef(fit)[c("bs:Intercept", "ws:Intercept")])  # BS and WS variance of men
confint(fit)["scale:sd", ]
head(ranef(fit)$id)     # EB location (mood units), scale, ws_shift and ws_sd
plot(fit)
}
The 165 rows with a missing value are dropped (5831 remain in 200 subjects). Stress lowers mood
(mean:stress about -0.6) and raises its moment-to-moment variance (ws:stress about 0.28);
subjects with a higher mean mood vary more (scale:loc about 0.3), and subjects differ in their
variability beyond that (scale:sd about 0.49). The column \code{ws_sd} of \code{ranef} is each
subject's WS SD with the whole random shift of its log WS variance (the location's part
included), the quantity to plot against \code{location} (\code{plot(fit, which = 1)}).
}
\section{Comparing the models}{
\code{anova(fit)} tests model 2 against model 1 (do the covariates of the WS variance matter?)
and model 3 against model 2 (do subjects differ in their variability?) by likelihood ratios. The
second test puts \code{scale:sd} on the boundary of its range (0): it is the boundary LR test, a
50:50 mixture of chi-squares with \code{ncov} and \code{ncov + 1} degrees of freedom. Each row
gives its model's status. \code{AIC}, \code{BIC} and \code{logLik} take \code{model =}; \code{anova(fitA,
fitB)} compares nested fits with different formulas, for example \code{update(fit, ws = ~ . -
female)}.
}
\section{Relation to lme4 and glmmTMB}{
Model 1 with \code{bs = ~1} and \code{ws = ~1} is \code{lme4::lmer(y ~ x + (1 | id), REML =
FALSE)}: the deviance, \code{fixef}, the random-intercept variance
\code{exp(bs:Intercept)}, the residual variance \code{exp(ws:Intercept)} and the EB
locations of \code{ranef} (the conditional modes) agree. A BS variance that depends on a
subject-level factor corresponds to one random intercept per level, \code{(0 + g1 | id) + (0 +
g2 | id)}. Model 2 corresponds to \code{glmmTMB::glmmTMB(..., dispformula = ~ w, REML = FALSE)},
whose dispersion model is the log WS variance, and to \code{nlme::lme(..., weights =
varExp(form = ~ w), method = "ML")}, whose variance function has the SD \eqn{\exp(\delta w)}{exp(delta
w)}, so that \eqn{\tau = 2\delta}{tau = 2 delta}. Model 3 (random scale) has no counterpart in
either package. \code{nobs}, \code{AIC} and \code{BIC} count observations as lme4 does. The fits
are maximum likelihood, never REML.
}
\section{The console program}{
The same engine runs the console program \code{zelmoran}, which reads a definition file; for
the same data and settings the package gives its estimates, standard errors, EB estimates and
residuals.
}
\seealso{\code{\link{zelmoran}}, \link{zelmoran-methods}, \code{\link{predict.zelmoran}},
\code{\link{tidy.zelmoran}}.}
\keyword{models}

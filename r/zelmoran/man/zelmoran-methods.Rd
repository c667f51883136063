\name{zelmoran-methods}
\alias{zelmoran-methods}
\alias{print.zelmoran}
\alias{summary.zelmoran}
\alias{print.summary.zelmoran}
\alias{coef.zelmoran}
\alias{fixef.zelmoran}
\alias{ranef.zelmoran}
\alias{print.ranef.zelmoran}
\alias{as.data.frame.ranef.zelmoran}
\alias{vcov.zelmoran}
\alias{VarCorr.zelmoran}
\alias{confint.zelmoran}
\alias{logLik.zelmoran}
\alias{AIC.zelmoran}
\alias{BIC.zelmoran}
\alias{deviance.zelmoran}
\alias{nobs.zelmoran}
\alias{df.residual.zelmoran}
\alias{ngrps.zelmoran}
\alias{fitted.zelmoran}
\alias{residuals.zelmoran}
\alias{sigma.zelmoran}
\alias{update.zelmoran}
\alias{formula.zelmoran}
\alias{terms.zelmoran}
\alias{model.frame.zelmoran}
\alias{model.matrix.zelmoran}
\alias{anova.zelmoran}
\alias{print.zelmoran_anova}
\alias{plot.zelmoran}
\title{Methods for Fitted Location Scale Models}
\description{
Methods for objects returned by \code{\link{zelmoran}}. Wherever they take \code{model}, it
chooses model 1, 2 or 3 of the fit; the default is the last model fitted (model 3).
}
\usage{
\method{print}{zelmoran}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{summary}{zelmoran}(object, model = NULL, ...)
\method{print}{summary.zelmoran}(x, digits = max(3L, getOption("digits") - 3L),
      signif.stars = getOption("show.signif.stars"), ...)
\method{coef}{zelmoran}(object, model = NULL, ...)
\method{fixef}{zelmoran}(object, model = NULL, ...)
\method{ranef}{zelmoran}(object, model = NULL, standardized = FALSE, ...)
\method{print}{ranef.zelmoran}(x, ...)
\method{as.data.frame}{ranef.zelmoran}(x, row.names = NULL, optional = FALSE, ...)
\method{vcov}{zelmoran}(object, model = NULL, ...)
\method{VarCorr}{zelmoran}(x, sigma = 1, model = NULL, ...)
\method{confint}{zelmoran}(object, parm, level = 0.95, model = NULL,
        method = c("Wald", "profile"), ...)
\method{logLik}{zelmoran}(object, model = NULL, ...)
\method{AIC}{zelmoran}(object, ..., model = NULL, k = 2)
\method{BIC}{zelmoran}(object, ..., model = NULL)
\method{deviance}{zelmoran}(object, model = NULL, ...)
\method{nobs}{zelmoran}(object, ...)
\method{df.residual}{zelmoran}(object, model = NULL, ...)
\method{ngrps}{zelmoran}(object, ...)
\method{fitted}{zelmoran}(object, model = NULL, ...)
\method{residuals}{zelmoran}(object, type = c("response", "pearson"), model = NULL, ...)
\method{sigma}{zelmoran}(object, model = NULL, ...)
\method{update}{zelmoran}(object, formula., ..., evaluate = TRUE)
\method{formula}{zelmoran}(x, part = c("mean", "bs", "ws", "re"), ...)
\method{terms}{zelmoran}(x, part = c("mean", "bs", "ws", "re"), ...)
\method{model.frame}{zelmoran}(formula, ...)
\method{model.matrix}{zelmoran}(object, part = c("mean", "bs", "ws", "re"), ...)
\method{anova}{zelmoran}(object, ..., model = NULL)
\method{print}{zelmoran_anova}(x, ...)
\method{plot}{zelmoran}(x, which = 1:2, model = NULL,
     ask = prod(par("mfcol")) < length(which) && dev.interactive(), ...)
}
\arguments{
  \item{x, object}{a fit returned by \code{\link{zelmoran}} (or its summary or EB estimates).}
  \item{model}{1, 2 or 3: which model of the fit; the last fitted by default.}
  \item{digits, signif.stars}{printing controls.}
  \item{standardized}{\code{TRUE} returns the EB estimates of the standardized random effects
    (theta1, theta2), \code{FALSE} (default) on the outcome's scale.}
  \item{row.names, optional}{as for \code{\link{as.data.frame}}; \code{optional} is ignored.}
  \item{parm}{names or positions of parameters; all by default.}
  \item{level}{confidence level.}
  \item{k}{penalty per parameter.}
  \item{sigma}{ignored (an argument of the generic).}
  \item{method}{\code{"Wald"}; profile intervals are not available.}
  \item{type}{kind of residual, see Details.}
  \item{formula.}{changes to the mean formula, as in \code{\link{update.formula}}.}
  \item{evaluate}{\code{FALSE} returns the updated call.}
  \item{part}{which sub-model: \code{"mean"}, \code{"bs"} (BS variance), \code{"ws"} (WS
    variance) or \code{"re"} (the random location effects' columns).}
  \item{formula}{for \code{model.frame}: the fit.}
  \item{which}{plots to draw: 1 the location-vs-scale plot of the subjects (\code{ws_sd}
    against \code{location} of \code{ranef}), 2 Pearson residuals against fitted values, 3 normal
    quantile plot of the Pearson residuals.}
  \item{ask}{ask before each new plot.}
  \item{...}{further fits for \code{anova}; changed arguments for \code{update} (\code{bs} and
    \code{ws} may use \code{.} as in \code{\link{update.formula}}); otherwise ignored or passed
    to the plotting functions.}
}
\details{
\code{coef} gives all parameters, named \code{mean:<column>} (mean model, beta),
\code{bs:<column>} (log BS variance, alpha), \code{ws:<column>} (log WS variance, tau) and, in
model 3, \code{scale:loc} and \code{scale:loc2} (linear and quadratic effect of the standardized
random location on the log WS variance, as \code{ncov} says) and \code{scale:sd} (the SD of the
random scale effect on the log WS variance); the columns are named as \code{model.matrix} names
them, the intercept \code{Intercept} (\code{names = "syntactic"} in \code{\link{zelmoran}} gives
\code{mean.Intercept}, ...). In model 1 only the first WS column is estimated. \code{fixef} is
the mean model named by the design's columns, as in lme4; \code{vcov} the full named sampling
covariance matrix (the inverse observed information); \code{coef(summary(fit))} the matrix of
estimates, standard errors, z values and two-sided p-values, where z and p of \code{scale:sd}
are \code{NA} (its null value lies on the boundary; \code{anova} tests it). \code{fixef},
\code{ranef} and \code{VarCorr} are nlme's generics, the ones lme4 and glmmTMB use, so every load
order of these packages works for the fits of each.

With random slopes, \code{coef} also holds \code{bs:var(<column>)}, the log variance of each
further random location effect, and \code{bs:cor(<a>,<b>)}, the unconstrained parameter eta of
each pair's correlation (for two effects the correlation is eta / sqrt(1 + eta^2)); in model 3
with \code{ncov >= 1} the effects on the log WS variance are \code{scale:loc(<column>)}, one per
random location effect. \code{summary} then adds the SDs and correlations with their
delta-method standard errors.

\code{VarCorr} gives the variance and SD of the random location (the BS variance
\eqn{\exp(\bar u'\alpha)}{exp(mean(u)'alpha)}) and of the residual (the WS variance
\eqn{\exp(\bar w'\tau)}{exp(mean(w)'tau)}) at the means of the covariates of the two variance
models, for a subject with random effects 0, and in model 3 of the random scale effect on the log
WS variance; with intercept-only variance models they are the variances of an lme4 fit. With
several random location effects it has one row per effect (\code{location:Intercept},
\code{location:time}, ...; the further ones with variance \eqn{\exp(\alpha_k)}{exp(alpha_k)}),
and the attributes \code{correlation} (their correlation matrix) and \code{correlation_se} (the
delta-method standard errors), which its print method shows.

\code{confint} gives Wald intervals, estimate +/- \code{qnorm((1 + level) / 2)} times the
standard error.

\code{logLik} has \code{df} = the number of parameters and \code{nobs} = the number of
observations, as in \pkg{lme4}, so \code{AIC} and \code{BIC} (through \code{logLik}) are those
lme4 and glmmTMB print. The console program's report instead takes the number of subjects in its
Schwarz criterion. \code{nobs} is the number of observations fitted, \code{df.residual} that
less the number of parameters, and \code{ngrps} (lme4's generic, registered when lme4 is
loaded) the number of subjects.

\code{ranef} returns, as lme4 does, a list with one data frame named after the subject column
(rows named by subject). Its columns: \code{location}, the empirical Bayes (posterior mean)
location effect on the outcome scale, \eqn{\sigma_b \hat\theta_1}{sigma_b * theta1} with the BS
SD \eqn{\sigma_b}{sigma_b} = exp of half the mean of \eqn{u'\alpha}{u'alpha} over the subject's
observations; in model 3 \code{scale}, \code{scale:sd} times the EB mean of
theta2, in units of the log WS variance; \code{ws_shift}, the EB mean of the subject's total
random shift of the log WS variance, \eqn{\lambda_1 m + \lambda_2 (m^2 + v) + \sigma
m_\omega}{lambda1 m + lambda2 (m^2 + v) + sigma m_omega} (m, v the EB mean and variance of
theta1, \eqn{m_\omega}{m_omega} of theta2; 0 in models 1 and 2); and \code{ws_sd}, the subject's
WS SD, \eqn{\exp((\overline{w'\tau} + ws\_shift) / 2)}{exp((mean of w'tau over the subject's
observations + ws_shift) / 2)}. With \code{standardized = TRUE} \code{location} and
\code{scale} are the EB means of theta1 and theta2. Attribute \code{"postVar"} holds the
posterior covariance matrices of location and scale, an array (effects x effects x subjects).
With q random location effects (random slopes) the location columns are
\code{location:<effect>} (\code{location:Intercept}, \code{location:time}), the effects
\eqn{b = D C m}{b = D C m} on the outcome scale (m the EB mean of the standardized effects,
\eqn{D = diag(\sigma_b, \exp(\alpha_2/2), ...)}{D = diag(sigma_b, exp(alpha_2 / 2), ...)}, C the
Cholesky factor of their correlation matrix), \code{ws_shift} adds
\eqn{\lambda_k m_k}{lambda_k m_k} for every effect, and \code{postVar} is q + 1 by q + 1 in
model 3.
\code{as.data.frame} gives lme4's long form: \code{grpvar} (the subject column), \code{term}
(\code{location}, \code{scale}), \code{grp} (the subject), \code{condval}, \code{condsd}.

\code{fitted} is the conditional mean at the EB location effects (the library's),
\eqn{x'\beta + \sigma_b \hat\theta_1}{x'beta + sigma_b theta1}, with random slopes
\eqn{x'\beta + z'D C \hat\theta}{x'beta + z'D C theta}. Residuals of \code{type = "response"} (the default) are
\code{y} minus fitted; \code{"pearson"} divides them by the subject's WS SD at its EB location
and scale (the residuals of the console program's ZELMORAN.RE1).

\code{sigma} is the WS standard deviation at the means of the WS covariates,
\eqn{\exp(\bar w'\tau / 2)}{exp(mean(w)'tau / 2)}, for a subject with random effects 0.

\code{anova(fit)} gives likelihood-ratio tests of model 2 against model 1 and of model 3 against
model 2. The test of model 3 puts the random scale SD on the boundary of its range: its p-value
is that of the boundary LR test, \eqn{0.5 P(\chi^2_k > LR) + 0.5 P(\chi^2_{k+1} >
LR)}{0.5 P(chi2_k > LR) + 0.5 P(chi2_(k+1) > LR)} with k = \code{ncov}. \code{anova(fitA, fitB,
...)} compares the chosen model of fits to the same observations, ordered by their numbers of
parameters; the fits must be nested for the tests to mean anything. Each row has the model's
\code{status}.

\code{update} refits with a changed formula or arguments.
}
\value{See Details; \code{fixef}, \code{coef} named vectors, \code{vcov} a matrix,
\code{confint} a matrix with one row per parameter, \code{anova} an \code{"anova"} table.}
\seealso{\code{\link{zelmoran}}, \code{\link{predict.zelmoran}}, \link{zelmoran-guide}.}
\examples{
data(ema)
small <- subset(ema, id <= 60)
fit <- zelmoran(mood ~ female + stress, small, id = "id",
                bs = ~female, ws = ~female + stress)
coef(summary(fit))
fixef(fit, model = 1)
confint(fit, level = 0.9)
head(ranef(fit)$id)
sigma(fit)
VarCorr(fit, model = 1)
AIC(fit, model = 2)
fit0 <- update(fit, ws = ~ . - female)
anova(fit0, fit)
plot(fit, which = 1)
}

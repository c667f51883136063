\name{zelmoran}
\alias{zelmoran}
\alias{zelmoran_version}
\alias{quadcheck}
\title{Fit Mixed-Effects Location Scale Models}
\description{
Fits the three two-level mixed-effects location scale models of a continuous outcome with
repeated observations nested in subjects, by marginal maximum likelihood with Gauss-Hermite
quadrature: model 1 without scale parameters, model 2 with covariates of the within-subject (WS)
variance, model 3 with a random scale effect. See \link{zelmoran-guide} for the model and the
meaning of every parameter.
}
\usage{
zelmoran(formula, data, id, bs = ~1, ws = ~1, ncov = 1, nq = 11, adaptive = TRUE,
         center = FALSE, conv = 1e-5, maxit = 200, subset, na.action, threads = 0,
         verbose = FALSE, names = c("colon", "syntactic"), rotate = FALSE)

zelmoran_version()

quadcheck(object, model = NULL)
}
\arguments{
  \item{formula}{the mean model, a two-sided formula \code{y ~ x1 + x2}. Factors, interactions,
    \code{I()} and data-dependent terms (\code{poly}, \code{scale}, \code{splines::ns}) work as
    in \code{\link{lm}}; \code{0 +} drops the intercept. A term \code{(1 | id)} names the
    subjects, as in lme4 (then \code{id} may be left out). Random slopes are written as in lme4:
    \code{(1 + time | id)} (or \code{(time | id)}) gives a random intercept and a random slope of
    \code{time}, correlated; \code{(0 + time | id)} a random slope without a random intercept; up
    to three random location effects in all. The first effect's BS variance follows \code{bs};
    each further effect has a log variance of its own (\code{bs:var(time)}) and each pair a
    correlation parameter (\code{bs:cor(Intercept,time)}, unconstrained; \code{VarCorr} gives
    the correlation). One random-effect term at most; \code{||} is refused.}
  \item{data}{a data frame holding the variables of the three formulas (and \code{id} when it is
    a column name).}
  \item{id}{the subjects: a column of \code{data} given as \code{"id"}, unquoted (\code{id =
    id}) or as a formula (\code{~ id}), or a vector with one value per row (numbers, strings or
    a factor). The rows of a subject need not be consecutive.}
  \item{bs}{the log-linear model of the between-subject (BS) variance, a one-sided formula.}
  \item{ws}{the log-linear model of the WS variance, a one-sided formula. With \code{~1} model 2
    is the same as model 1 and is not fitted.}
  \item{ncov}{effect of the random location on the WS variance in model 3: 0 none, 1 linear,
    2 linear and quadratic.}
  \item{nq}{quadrature points per random effect, 1 to 69 (at least 2 with adaptive quadrature);
    model 3 uses up to \code{nq^(q + 1)} points per subject with q random location effects.}
  \item{adaptive}{\code{TRUE} for adaptive quadrature (centred and scaled by each subject's
    posterior), \code{FALSE} for fixed quadrature.}
  \item{center}{\code{TRUE} standardizes every covariate column with a positive SD before the
    fit (the estimates are then per SD of the covariate); predictions and new data use the same
    means and SDs.}
  \item{conv}{convergence criterion: the largest absolute first derivative of the
    log-likelihood.}
  \item{maxit}{iteration limit per model.}
  \item{subset}{an optional expression selecting rows, as in \code{\link{lm}}.}
  \item{na.action}{what to do with rows holding missing values in any variable of the three
    formulas or in \code{id}; the default is \code{getOption("na.action")}. With
    \code{\link{na.exclude}} fitted values and residuals are padded with \code{NA} to the length
    of the data.}
  \item{threads}{worker threads of the likelihood passes; 0 takes the environment variable
    \code{ZELMORAN_THREADS} when set, else 1. Results do not depend on it.}
  \item{verbose}{\code{TRUE} prints the iteration lines of each model as the console program
    does.}
  \item{names}{parameter names: \code{"colon"} (\code{mean:stress}, \code{bs:Intercept},
    \code{ws:stress}, \code{scale:loc}, \code{scale:sd}) or \code{"syntactic"}
    (\code{mean.stress}, ..., by \code{make.names}).}
  \item{rotate}{\code{TRUE}: with one random location effect, the quadrature rule of model 3 is
    rotated by each subject's posterior covariance (with several effects it always is).}
  \item{object}{a fit of \code{zelmoran}.}
  \item{model}{1, 2 or 3; the last fitted by default.}
}
\details{
The three models are fitted in turn, each from where the previous one stopped. Rows are ordered
by subject (subjects in order of first appearance) before fitting, unless each subject's rows are
consecutive already (the outcome and the design matrices are then handed over without a copy);
every result per observation comes back in the order of the data, and every result per subject
in the order of first appearance.

A model that did not converge plainly (iteration limit reached, a non-finite likelihood, a
sampling covariance that is not positive definite, model 3 ending below model 2, converged at a
boundary of the parameter space, or a fit that was interrupted) gives a warning naming the model,
its status and the library's note on what to try; the status is kept in
\code{fit$models[[k]]$status} (0 converged, 6 converged at a boundary),
\code{fit$models[[k]]$status_text} and \code{fit$models[[k]]$converged} (\code{TRUE} only when
converged), and \code{summary}, \code{anova}, \code{tidy} and \code{glance} show it. Warnings
of the library about the data become R warnings. Input that the library refuses (for example
\code{nq} outside 1 to 69, \code{ncov} outside 0 to 2, a sub-model without columns, infinite
values) is an error with the library's message; a setting that is not a whole number
(\code{nq = 11.7}) or outside the 32-bit range is refused, never truncated. A design matrix that
is not of full rank is an error naming the column that is zero or a linear combination of the
columns before it. A non-numeric outcome and an \code{id} that names no column are errors saying
so. An interrupt (Ctrl-C, Esc) stops the fit after the current likelihood pass.

\code{quadcheck} gives the quadrature check of a model: \code{nq}, the points per dimension of
the check, and \code{deviance_change}, the deviance with that rule minus the model's deviance
(\code{0} and \code{NaN} when no check was made).
}
\value{
An object of class \code{"zelmoran"}, a list with, among others, \code{call}, \code{models}
(a list of three; \code{NULL} for a model not fitted), \code{nobs} (observations), \code{nsubj}
(subjects), \code{subjects} (identifier and number of observations of each subject) and
\code{timing} (elapsed seconds of the whole call, \code{total}, and of the library's fit within
it, \code{library}; the difference is the time spent in R). Each
element of \code{models} holds \code{status}, \code{status_text}, \code{converged},
\code{note} (the library's note, \code{""} when converged), \code{quadcheck}, \code{passes}, \code{loglik}, \code{deviance}, \code{coefficients}, \code{se}, \code{vcov},
\code{eb_mean}, \code{eb_var} and \code{residuals}. Use the methods listed in
\link{zelmoran-methods} rather than these elements.

\code{zelmoran_version()} returns the version of the compiled library.
}
\seealso{
\link{zelmoran-guide}, \link{zelmoran-methods}, \code{\link{predict.zelmoran}},
\code{\link{tidy.zelmoran}}, \code{\link{ema}}.
}
\examples{
data(ema)
small <- subset(ema, id <= 60)
fit <- zelmoran(mood ~ female + stress, small, id = "id",
                bs = ~female, ws = ~female + stress)
fit
summary(fit)
anova(fit)
}

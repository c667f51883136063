\name{predict.zelmoran}
\alias{predict.zelmoran}
\alias{simulate.zelmoran}
\title{Predictions and Simulations from a Location Scale Model}
\description{
Predicts the mean, the WS variance or the BS variance for the fitted or new data, for known
subjects (with their empirical Bayes effects) or at the population level; simulates new outcomes
from a fitted model.
}
\usage{
\method{predict}{zelmoran}(object, newdata, type = c("mean", "ws_var", "bs_var"),
        level = c("subject", "population"), re.form, model = NULL, id = NULL, ...)
\method{simulate}{zelmoran}(object, nsim = 1, seed = NULL, model = NULL, ...)
}
\arguments{
  \item{object}{a fit returned by \code{\link{zelmoran}}.}
  \item{newdata}{a data frame with the covariates of the three sub-models; the fitted data when
    missing.}
  \item{type}{\code{"mean"} the mean of the outcome, \code{"ws_var"} the WS variance,
    \code{"bs_var"} the BS variance.}
  \item{level}{\code{"subject"} (default) includes the EB effects of each row's subject where
    that subject was fitted and uses the population mean (effects 0) for other rows, with one
    warning giving how many rows had unknown subjects; \code{"population"} sets the random
    effects to 0 for every row. New data without the subject column are predicted at the
    population level with a warning.}
  \item{re.form}{lme4's form of \code{level}: \code{NULL} is \code{"subject"}, \code{NA} or
    \code{~0} \code{"population"}; when given it overrides \code{level}.}
  \item{model}{1, 2 or 3; the last fitted by default.}
  \item{id}{the subjects of the rows of \code{newdata}; by default its column of the name given
    to \code{zelmoran} (\code{"id"} when the subjects were a vector).}
  \item{nsim}{number of simulated outcome vectors.}
  \item{seed}{\code{NULL}, or a seed for \code{\link{set.seed}}; the random number state is
    restored afterwards.}
  \item{...}{ignored.}
}
\details{
With EB means \eqn{\hat\theta_1, \hat\theta_2}{theta1, theta2} of a subject (0 at the population
level) the mean is \eqn{x'\beta + \exp(u'\alpha / 2)\hat\theta_1}{x'beta + exp(u'alpha / 2)
theta1}, the BS variance \eqn{\exp(u'\alpha)}{exp(u'alpha)} and the WS variance
\eqn{\exp(w'\tau + \ldots)}{exp(w'tau + ...)} with, in model 3, the scale terms at the subject's
EB values. These are the predictions at the posterior mean of the effects, not averages over the
posterior.

\code{simulate} draws, for every subject, new standard normal location and (model 3) scale
effects, and for every fitted observation a normal outcome with the model's mean and WS variance.
}
\value{
\code{predict}: a vector, one value per row (padded with \code{NA} for rows that
\code{na.exclude} dropped when \code{newdata} is missing). \code{simulate}: a data frame with
\code{nsim} columns \code{sim_1}, ... and attribute \code{"seed"}.
}
\examples{
data(ema)
small <- subset(ema, id <= 60)
fit <- zelmoran(mood ~ female + stress, small, id = "id",
                bs = ~female, ws = ~female + stress)
nd <- data.frame(id = c(1, 1, 999), female = c(0, 0, 1), stress = c(-1, 1, 0))
predict(fit, nd)  # subject 999 was not fitted: population level, with a warning
predict(fit, nd, type = "ws_var", level = "population")
sims <- simulate(fit, nsim = 2, seed = 1)
dim(sims)
}

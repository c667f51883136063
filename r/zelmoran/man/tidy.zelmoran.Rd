\name{tidy.zelmoran}
\alias{tidy.zelmoran}
\alias{glance.zelmoran}
\alias{augment.zelmoran}
\title{Tidy Summaries of a Location Scale Model}
\description{
The \pkg{generics} methods that \pkg{broom} users know: \code{tidy} the table of parameters,
\code{glance} one row of fit statistics, \code{augment} the data with fitted values and
residuals. The generics come from \pkg{generics} (see \link{reexports}), so
\pkg{broom} is not needed.
}
\usage{
\method{tidy}{zelmoran}(x, effects = c("fixed", "ran_pars"), model = NULL, conf.int = FALSE,
     conf.level = 0.95, ...)
\method{glance}{zelmoran}(x, model = NULL, ...)
\method{augment}{zelmoran}(x, data = NULL, model = NULL, ...)
}
\arguments{
  \item{x}{a fit returned by \code{\link{zelmoran}}.}
  \item{effects}{which parameters, as in \pkg{broom.mixed}: \code{"fixed"} the mean model and
    the WS variance model (as glmmTMB's dispersion model), \code{"ran_pars"} the BS variance
    model and the random-scale parameters.}
  \item{model}{1, 2 or 3; the last fitted by default.}
  \item{conf.int, conf.level}{add Wald intervals of this level.}
  \item{data}{the data to augment: the model frame by default, or the data as given to
    \code{zelmoran} (rows dropped for missing values get \code{NA}).}
  \item{...}{ignored.}
}
\value{
Data frames. \code{tidy}: \code{effect} (\code{"fixed"}, \code{"ran_pars"}), \code{component}
(\code{"mean"}, \code{"bs"}, \code{"ws"}, \code{"scale"}), \code{term} (the parameter's name,
as \code{coef}), \code{estimate}, \code{std.error}, \code{statistic}, \code{p.value} (both
\code{NA} for \code{scale:sd}, whose z test is not valid), optionally \code{conf.low},
\code{conf.high}, and \code{status} (the model's). \code{glance}: \code{model}, \code{nobs},
\code{ngrps} (subjects), \code{npar}, \code{sigma}, \code{logLik}, \code{AIC}, \code{BIC},
\code{deviance}, \code{df.residual}, \code{converged}, \code{status}. \code{augment}: the data
(the subject column under its own name, \code{id} when the subjects were a vector) with
\code{.fitted}, \code{.resid} (response), \code{.std.resid} (Pearson) and \code{.ws_var}.
}
\examples{
data(ema)
small <- subset(ema, id <= 60)
fit <- zelmoran(mood ~ female + stress, small, id = "id",
                bs = ~female, ws = ~female + stress)
tidy(fit, conf.int = TRUE)
glance(fit)
head(augment(fit))
}

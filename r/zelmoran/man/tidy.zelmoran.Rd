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
\method{tidy}{zelmoran}(x, model = NULL, conf.int = FALSE, conf.level = 0.95, ...)
\method{glance}{zelmoran}(x, model = NULL, ...)
\method{augment}{zelmoran}(x, data = NULL, model = NULL, ...)
}
\arguments{
  \item{x}{a fit returned by \code{\link{zelmoran}}.}
  \item{model}{1, 2 or 3; the last fitted by default.}
  \item{conf.int, conf.level}{add Wald intervals of this level.}
  \item{data}{the data to augment: the model frame by default, or the data as given to
    \code{zelmoran} (rows dropped for missing values get \code{NA}).}
  \item{...}{ignored.}
}
\value{
Data frames. \code{tidy}: \code{component} (\code{"beta"}, \code{"alpha"}, \code{"tau"},
\code{"scale"}), \code{term}, \code{estimate}, \code{std.error}, \code{statistic},
\code{p.value} and optionally \code{conf.low}, \code{conf.high}. \code{glance}: \code{model},
\code{nobs}, \code{nsubj}, \code{npar}, \code{logLik}, \code{AIC}, \code{BIC}, \code{deviance},
\code{status}. \code{augment}: the data with \code{.fitted}, \code{.resid} (response),
\code{.std.resid} (standardized) and \code{.ws_var}.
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

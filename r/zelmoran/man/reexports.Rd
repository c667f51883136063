\docType{import}
\name{reexports}
\alias{reexports}
\alias{tidy}
\alias{glance}
\alias{augment}
\alias{fixef}
\alias{ranef}
\alias{VarCorr}
\title{Objects exported from other packages}
\keyword{internal}
\description{
These objects are imported from other packages. Follow the links below to see their
documentation.
\describe{
  \item{generics}{\code{\link[generics]{tidy}}, \code{\link[generics]{glance}},
    \code{\link[generics]{augment}}}
  \item{nlme}{\code{\link[nlme]{fixef}}, \code{\link[nlme]{ranef}},
    \code{\link[nlme]{VarCorr}}}
}}

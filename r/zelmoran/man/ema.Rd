\name{ema}
\alias{ema}
\docType{data}
\title{Simulated Momentary Assessments of Mood and Stress}
\description{
5996 prompts of 200 subjects (20 to 40 each) of a simulated ecological momentary assessment
study, drawn from a location scale model. 165 prompts have a missing mood or stress rating.
}
\usage{data(ema)}
\format{A data frame with 5996 rows and 5 columns:
\describe{
  \item{id}{subject, 1 to 200.}
  \item{prompt}{prompt number within the subject.}
  \item{female}{1 for women, 0 for men.}
  \item{stress}{stress reported at the prompt.}
  \item{mood}{mood reported at the prompt, the outcome.}
}}
\details{
The data were drawn from, for subject \eqn{i} and prompt \eqn{j} with standard normal
\eqn{\theta_{1i}, \theta_{2i}, e_{ij}}{theta1, theta2, e}:
\deqn{mood = 5.0 + 0.5 female - 0.6 stress + \sigma_b \theta_1 + \sigma_e e}{mood = 5.0 + 0.5 female - 0.6 stress + sigma_b theta1 + sigma_e e}
\deqn{\log \sigma_b^2 = -0.2 + 0.4 female}{log sigma_b^2 = -0.2 + 0.4 female}
\deqn{\log \sigma_e^2 = -0.5 + 0.3 female + 0.25 stress + 0.3 \theta_1 + 0.5 \theta_2}{log sigma_e^2 = -0.5 + 0.3 female + 0.25 stress + 0.3 theta1 + 0.5 theta2}
It is the example data set of the zelmoran console program (\code{examples/ema.dat}, with the
missing-value code -999 as \code{NA}).
}
\examples{
data(ema)
str(ema)
}
\keyword{datasets}

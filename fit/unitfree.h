// The engine's internal, unit-free problem: an exact affine reparametrisation of a fit.
//
// The engine works on a centred and scaled outcome and centred and scaled covariates,
//   y* = (y - ylevel) / yscale,    x*_j = (x_j - centre_j) / scale_j   (x, u, w alike),
// so that the iterations, their convergence test and the status of every model are the same
// whatever the units, levels and offsets of the data. Every result is mapped back: with theta the
// parameters as reported (order beta, alpha, tau, spar) and theta* the engine's,
//   theta = J theta* + t,   vcov = J vcov* J',   gradient = J^-T gradient*,
//   correction = J correction*,   log L = log L* - nobs log(yscale),
// and the empirical Bayes values and standardized residuals are the same in both (the latent
// values are standardized, and a residual is divided by its own SD).
//
// Which changes are exact: a block's columns are centred only when its first column is an
// intercept (constant, non-zero), which absorbs the shift; y is centred only when the mean model
// has an intercept, and scaled only when the BS and WS variance models both have one (which
// absorb 2 log(yscale)). Constant columns are left as they are. The scale parameters of model 3
// act on standardized latent values and are unit-free already: J is the identity there.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "engine/model.h"

namespace zelmoran {

struct engineout;

// The map of one design block (cols columns): x*_j = (x_j - centre_j) / scale_j; intercept: the
// first column is constant and non-zero, with that value.
struct blockmap {
  std::vector<double> centre, scale;
  bool intercept = false;
  double value = 1;
};

// The whole map: y* = (y - ylevel) / yscale and the three blocks; with several random location
// effects also z*_k = z_k / zscale_k (q; empty: 1 each).
struct unitmap {
  double ylevel = 0, yscale = 1;
  blockmap x, u, w;
  std::vector<double> zscale;
};

// The map of a design from its statistics: y's mean and SD, and for each block the columns'
// means, SDs, minima and maxima as the caller's design holds them. centred: the caller's
// non-constant columns are standardized already (ncent = 1), so the covariates map as they are
// (centre 0, scale 1); otherwise non-constant columns are centred by their mean where the block
// has an intercept and scaled by their SD.
struct columnstats {
  std::span<const double> mean, sd, min, max;
};
unitmap makeunitmap(double meany, double sdy, const columnstats& x, const columnstats& u,
                    const columnstats& w, bool centred);

// The internal copies of y (nobs) and of x, u, w (nobs x p, r, s).
struct insidedata {
  std::vector<double> y, x, u, w;
};
// d (y, x, u, w of the design as given, nobs x p, r, s: longer arrays are cut to that) mapped in
// place to the internal copies; the same values insidedesign makes.
void mapinside(const unitmap& map, insidedata& d, int nobs, int p, int r, int s);
insidedata insidedesign(const unitmap& map, std::span<const double> y, std::span<const double> x,
                        std::span<const double> u, std::span<const double> w, int nobs, int p, int r, int s);

// The linear part J (npar x npar, row-major) of the map of a model with p, r, s design columns
// (the first s of w) and ns scale parameters, and its shift t (npar).
void outsidejacobian(const unitmap& map, int p, int r, int s, int ns, std::vector<double>& jac,
                     std::vector<double>& shift);

// theta ([out], npar) = J theta* + t for the model's sizes; and back, theta* = J^-1 (theta - t).
void paramsoutside(const unitmap& map, int p, int r, int s, int ns, std::span<const double> inside,
                   std::span<double> outside);
void paramsinside(const unitmap& map, int p, int r, int s, int ns, std::span<const double> outside,
                  std::span<double> inside);

// The several-effect model (engine/model.h) on the internal problem. z's columns are scaled by
// their SD (constant columns, the intercept among them, kept) but never centred: a shift of a
// column would change what the other effects' variances and the correlations mean. With
// b*_k = (zscale_k / yscale) b_k the internal effects, the correlations (eta) and the standardized
// latent values are the same in both, and the log variances move by a constant:
//   u'alpha_1 = u*'alpha*_1 + 2 log(yscale / zscale_1),  alpha_k = alpha*_k + 2 log(yscale / zscale_k),
// the first absorbed by the intercept of u (without one, neither y nor z_1 is scaled). The rest of
// the layout maps as the one-effect model's: beta as x, tau as w, the scale parameters as they are.
void setzscale(unitmap& map, const columnstats& z);
std::vector<double> insidez(const unitmap& map, std::span<const double> z, int nobs, int q);

// J (npar x npar, row-major, upper triangular) and t of that map for the layout of d, and the
// parameters mapped (theta = J theta* + t) and back.
void severaljacobian(const unitmap& map, const modeldesc& d, std::vector<double>& jac, std::vector<double>& shift);
void severaloutside(const unitmap& map, const modeldesc& d, std::span<const double> inside, std::span<double> outside);
void severalinside(const unitmap& map, const modeldesc& d, std::span<const double> outside, std::span<double> inside);

// Runs fit(out) with an output side out that hands every header, progress line and model of a
// several-effect fit of `model` (its cycles and s set per model as fitmulti fits them) to io
// mapped back through map, as fitmodels does for the one-effect route: estimates, standard
// errors, covariance matrix, derivatives, corrections and log-likelihoods; the correlations,
// their standard errors, the EB values and residuals are the same in both.
void severalmapped(engineout& io, const unitmap& map, int nobs, const modeldesc& model,
                   const std::function<void(engineout&)>& fit);

// The starting values of the internal problem: p, r, s, ncov + 1 parameters and the EM's
// random-intercept posterior (nc2 each), in the units of y*.
struct insidestart {
  std::vector<double> beta, alpha, tau, spar, thetaem, pvarem;
};

// log L from the internal log L*: log L* - nobs log(yscale).
double logloutside(const unitmap& map, int nobs, double loglinside);

}  // namespace zelmoran

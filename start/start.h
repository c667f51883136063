// Starting values: subject summaries, least-squares fits of the mean and log-variance models, and
// the random-intercept EM. Shared by both deliverables: no printing, no files, no exit.
//
// idni is the cluster index, nc2 rows of (identifier, count), column-major: idni[c] is the
// identifier and idni[nc2 + c] the number of observations of cluster c (0-based c).
//
// Each step runs its work per observation and per subject as tasks of the runner (run); every sum
// over observations or subjects is exact and rounded once (kernel/exactsum.h), so that the results
// are the same, bit for bit, for any runner, any order of the subjects and any split of them.
// Sums within one subject (over its own observations) and over columns are plain, in their order.
#pragma once

#include <span>
#include <vector>

#include "prep/prep.h"

namespace zelmoran {

// Single-precision factors of the variance starting values, as doubles.
inline constexpr double factor06 = 0.6000000238418579;  // 0.6f
inline constexpr double factor04 = 0.4000000059604645;  // 0.4f

// Per-cluster mean and variance of y (idmv, [out] nc2 x 2 column-major work table), the correlation
// rcorr between them and sdlv, the standard deviation of log(1 + variance) across clusters.
void submandv(std::span<const double> y, std::span<const int> idni, int nc2, std::span<double> idmv,
              double& rcorr, double& sdlv, const taskrunner& run = {});

// Pearson correlation r of x and y (n each).
void corr(std::span<const double> x, std::span<const double> y, int n, double& r);

// beta ([out], p) = least-squares coefficients of y on the nobs x p matrix x.
void startbeta(std::span<const double> y, std::span<const double> x, int nobs, int p,
               std::span<double> beta, const taskrunner& run = {});

// From the residuals of y on x*beta: tau ([out], s) from the regression of log squared residuals
// on w with tau(1) = log(0.6 errv); tempr2 ([out], nobs) the log floored squared residuals; errv
// their mean before the log; spar ([out], ns = ncov+1) the random-scale starting values.
void starttau(std::span<const double> y, std::span<const double> x, std::span<const double> w, int nobs,
              int p, int s, int ns, double sdlv, double rcorr, std::span<double> tau,
              std::span<double> tempr2, double& errv, std::span<double> spar, std::span<const double> beta,
              const taskrunner& run = {});

// alpha ([out], r): regression of tempr2 on u, alpha(1) = log(0.4 errv), all clamped to [-1, 1].
void startalpha(std::span<const double> u, std::span<const double> tempr2, double errv, int nobs, int r,
                std::span<double> alpha, const taskrunner& run = {});

// Exactly 20 EM iterations of the random-intercept model. beta ([in,out], p), lbsvar and lwsvar
// ([in,out] log BS and WS variances); thetaem and pvarem ([out], nc2): posterior means and variances
// of the random intercepts from the 20th E-step.
void randintem(std::span<const double> y, std::span<const double> x, std::span<const int> idni, int nc2,
               int nobs, int p, std::span<double> beta, double& lbsvar, double& lwsvar,
               std::span<double> thetaem, std::span<double> pvarem, const taskrunner& run = {});

// Replacements for non-finite starting summaries: rcorr is 0 where the correlation is not finite,
// sdlv is sdlvfloor where it is not finite or not positive. Returns true when anything changed.
inline constexpr double sdlvfloor = 0.1;
bool guardstart(double& rcorr, double& sdlv);

// What the start of the random-scale SD reads: y (nobs), x (nobs x p), w (nobs x s) in the
// engine's layout and the cluster index.
struct scaledata {
  std::span<const double> y, x, w;
  std::span<const int> idni;
  int nc2 = 0, nobs = 0, p = 0, s = 0;
};

// The start of the random-scale SD from within-subject variability at beta (p) and tau (s). For
// each subject i with n_i >= 2 observations and a positive sample variance v_i of its residuals
// e = y - x'beta (around their subject mean, which takes up the random location effect),
//   d_i = log v_i - (digamma(k_i) - log k_i) - log(mean_j exp(w_ij'tau)),  k_i = (n_i - 1) / 2:
// the log variance less its expected sampling bias and its prediction from tau. Its spread is the
// spread of the random scale plus the sampling variance trigamma(k_i) of a log variance, so
//   SD^2 = var(d) - mean(trigamma(k_i)),
// floored at sdlvfloor (also the value when fewer than two subjects count). Unit-free: a change of
// the units of y or of the intercept of tau moves every d_i by the same amount.
double scalestart(const scaledata& d, std::span<const double> beta, std::span<const double> tau,
                  const taskrunner& run = {});

// digamma(x) and trigamma(x) for x > 0 (recurrence to x >= 10, then the asymptotic series).
double digamma(double x);
double trigamma(double x);

// Every starting value of a fit, in the units of y.
struct startvalues {
  double unit = 1;                                 // the unit y was divided by
  double rcorrin = 0, sdlvin = 0;                  // subject summaries of y / unit, as submandv gives them
  double rcorr = 0, sdlv = 0;                      // the same after guardstart
  bool changed = false;                            // guardstart replaced rcorr or sdlv
  double errv = 0;                                 // mean floored squared least-squares residual
  std::vector<double> beta, alpha, tau, spar;      // p, r, s, ns values after the EM (spar: the
                                                   // last by scalestart)
  std::vector<double> thetaem, pvarem;             // nc2 each: random-intercept posterior of the EM
};

// The starting steps submandv, guardstart, startbeta, starttau, startalpha and randintem for the
// outcome in units of sdy (y / sdy; sdy is taken as 1 when it is not finite and positive), then
// the start of the random-scale SD (the last of spar) by scalestart at the EM's beta and tau, mapped
// back: beta, thetaem and sqrt(pvarem) times sdy, the log BS and WS variance intercepts alpha(1),
// tau(1) plus 2 log sdy, errv times sdy^2. With sdy = 1 these are the steps' own values, bit for
// bit; in general they do not depend on the units of y. x, u, w as the engine takes them.
void startall(std::span<const double> y, std::span<const double> x, std::span<const double> u,
              std::span<const double> w, std::span<const int> idni, int nc2, int nobs, int p, int r, int s,
              int ns, double sdy, startvalues& sv, const taskrunner& run = {});

}  // namespace zelmoran

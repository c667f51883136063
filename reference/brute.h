// A brute-force evaluation of the several-effect model (engine/model.h), test-only: the marginal
// log-likelihood of each subject integrated directly from the model's equations, in a form
// deliberately unlike the engine's moment sums, so that the two check each other.
//
// Per subject i with n observations, r_j = y_j - x_j'beta, v_j = exp(w_j'tau) and the loadings
// f_ja = z_ja d_ja of the location effects (d_j1 = exp(u_j'alpha_1 / 2), d_jk = exp(alpha_k / 2)):
//   - models 1, 2: y_i is Gaussian with the dense n x n covariance
//       V_jk = sum_ab f_ja R_ab f_kb + [j = k] v_j,
//     and log L_i = -(n log 2pi + log|V| + r'V^-1 r) / 2 by the Cholesky factor of V; the
//     posterior of theta is Gaussian with mean G'V^-1 r and covariance I - G'V^-1 G, G the n x q
//     matrix cov(y_j, theta) = (C'f_j)';
//   - model 3, ncov = 0: the same dense Gaussian with v_j exp(sd omega) in place of v_j, times
//     phi(omega), integrated over omega by a one-dimensional rule;
//   - model 3, ncov >= 1 (and any model on request, `tensor`): the observations are independent
//     given (theta, omega), and the integral over theta of phi(theta) prod_j N(y_j; x_j'beta +
//     f_j'C theta, v_j exp(l(theta) + sd omega)) at each omega is a rule over theta, observation by
//     observation at every point; in model 3 that inner integral times phi(omega) is integrated by
//     a rule over omega (nested, so that theta's rule follows the funnel of the posterior: theta's
//     conditional spread grows with omega).
// Every rule is a trapezoid rule on a lattice about the mode m of its integrand (a damped Newton
// iteration with difference derivatives) scaled by the lower Cholesky factor S of the inverse of
// minus the Hessian there: cells k, points m + S (step k), weights step^dim |S| times the
// integrand. The lattice is flood-filled from the mode: a cell's neighbours are visited while its
// weight is within exp(-cutoff) of the largest, so the rule reaches as far as the integrand does
// in any direction (a subject's posterior narrow at the mode whose tail falls back to the prior's
// width needs 70 SDs in one direction and 8 in others; a fixed box scaled at the mode missed 1e-9
// of such a subject's likelihood). For these smooth, quickly decaying integrands the trapezoid rule
// converges geometrically in 1/step (for a Gaussian the error is 2 exp(-2 pi^2 / step^2)).
// Accuracy, as the tests show it on their fixtures: the dense and tensor forms, and the default
// rule (step 0.4, cutoff 45) against a finer one (0.25, 70), agree to 1e-15..1e-14 of a subject's
// log-likelihood and to 1e-12 absolute in the posterior moments; with one effect it equals the
// one-effect engine to 1e-16 in models 1, 2. Costs: the dense forms O(n^3) per subject (and per
// omega point); the tensor rule some 10^4..10^5 points per subject for q = 2, times n.
// Limits: a second mode that the first reaches only through a valley deeper than the cutoff is not
// seen; and the step is in units of the scale at the mode, so a posterior with a part much
// narrower than that is under-resolved: in model 3 with ncov = 2 and a large loc2 (0.33, fitted
// to 60 subjects) some subjects' log-likelihoods still move by 1e-6 between steps 0.15 and 0.1.
// Use it where two rules agree (the tests check theirs).
#pragma once

#include <span>
#include <vector>

#include "engine/model.h"
#include "engine/multipass.h"

namespace zelmoran {

// The brute-force rule.
struct bruterule {
  double step = 0.4;       // lattice spacing in standardized units about the mode
  double cutoff = 45;      // cells whose log weight is this far below the largest are not expanded
  double halfwidth = 400;  // bound of the lattice in those units (reaching it is an error)
  bool tensor = false;    // the observation-wise tensor rule in every model (a check of the dense forms)
};

// One subject's marginal log-likelihood and the mean and covariance of the posterior of its
// latent values (theta_1..theta_q, then omega in model 3; the covariance packed lower by rows).
struct brutesubject {
  double logl = 0;
  std::vector<double> mean, cov;
};

// Subject i (0-based) of data under model d at params (d.npar()).
brutesubject brutesubj(const multidata& data, const modeldesc& d, std::span<const double> params, int i,
                       const bruterule& rule = {});

// The log-likelihood of the data set: the subjects' log-likelihoods added in subject order.
double brutelogl(const multidata& data, const modeldesc& d, std::span<const double> params,
                 const bruterule& rule = {});

// The subjects' gradients (nsubj x npar, row by subject) by five-point central differences of
// their brute-force log-likelihoods with step h in every parameter,
//   f' = (f(-2h) - 8 f(-h) + 8 f(h) - f(2h)) / 12h   (error h^4 f^(5) / 30),
// each subject's rule held at its centre and scale at params, so that every difference is of one
// fixed rule. With h = 1e-3 and a rule good to 1e-14 of a subject's log-likelihood the
// differences are good to about 1e-10.
std::vector<double> brutescores(const multidata& data, const modeldesc& d, std::span<const double> params,
                                const bruterule& rule = {}, double h = 1e-3);

// The gradient of brutelogl (npar): the column sums of brutescores.
std::vector<double> brutegrad(const multidata& data, const modeldesc& d, std::span<const double> params,
                              const bruterule& rule = {}, double h = 1e-3);

}  // namespace zelmoran

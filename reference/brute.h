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
//     given t = (theta, omega), and L_i = int phi(t) prod_j N(y_j; x_j'beta + f_j'C theta,
//     v_j exp(l(theta) + sd omega)) dt by a tensor rule over the q (models 1, 2) or q + 1 latent
//     values, observation by observation at every point.
// The rules are trapezoid rules on a wide lattice z in [-halfwidth, halfwidth]^dim with spacing
// `step`, about the mode m of the subject's integrand (found by a damped Newton iteration with
// difference derivatives) and scaled by the lower Cholesky factor S of the inverse of minus its
// Hessian there: points m + S z, weights step^dim |S| times the integrand. For the smooth,
// quickly decaying integrands of this model the trapezoid rule converges geometrically in 1/step
// (the error of a Gaussian is 2 exp(-2 pi^2 / step^2): 1e-34 at the default 0.5), and the lattice
// reaches 12 SDs (a Gaussian's mass beyond is 1e-32); the tests show the rule's error on their
// fixtures (the dense and tensor forms, and the default rule against a finer, wider one, agree
// to about 1e-13 of the log-likelihood). Costs: (2 halfwidth / step + 1)^dim points (49^3 =
// 117649 for q = 2 in model 3) times n per subject: small fixtures only; q = 3 in model 3 with
// ncov >= 1 takes 49^4 points a subject.
#pragma once

#include <span>
#include <vector>

#include "engine/model.h"
#include "engine/multipass.h"

namespace zelmoran {

// The brute-force rule.
struct bruterule {
  double step = 0.3;       // lattice spacing in standardized units about the mode
  double cutoff = 60;      // cells whose log weight is this far below the largest are not expanded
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

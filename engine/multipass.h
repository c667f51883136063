// The likelihood pass of the several-effect model (engine/model.h) over a range of subjects: a pure
// function of the data, the parameters and the previous posterior of each subject, returning
// partial sums that add over disjoint ranges.
//
// Integration per subject, by model:
//   - models 1, 2 (and model 3 at a given omega): the location effects are Gaussian, and the
//     subject's marginal likelihood is exact, from its moment sums: with a_j = exp(-w_j'tau - l),
//     r_j = y_j - x_j'beta and g_j = C' D_j z_j,
//       M = I + sum a_j g_j g_j',  m = sum a_j g_j r_j,
//       log L = -(n log 2pi + sum log v_j + log|M| + sum a_j r_j^2 - m' M^-1 m) / 2,
//     and the posterior of theta is N(M^-1 m, M^-1);
//   - model 3 with ncov = 0: exact in theta given omega, and a one-dimensional rule over omega
//     (adapted to the omega posterior of the previous pass);
//   - model 3 with ncov >= 1: a product rule over the q + 1 latent values, adapted to the previous
//     posterior mean mu and rotated by the lower Cholesky factor L of its covariance, points
//     mu + L z, weights prod(a_k) phi(mu + L z) / phi(z) |L|; points whose weight is below
//     `prune` of the largest are dropped.
// Derivatives are exact derivatives of the value computed (the rule's points held fixed).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "engine/model.h"
#include "kernel/exactsum.h"

namespace zelmoran {

class workpool;

// The data as the pass sees them: subject counts and the column-major nobs x p, r, q, s blocks.
struct multidata {
  std::span<const int> counts;  // observations per subject, in data order
  std::span<const double> y, x, u, z, w;
  int nobs = 0;
};

// The rule of a pass.
struct multirule {
  int nq = 11;           // points per dimension
  bool adaptive = true;  // centred on the previous posterior (else the standard rule)
  double prune = 1e-12;  // product rules: points below this fraction of the largest weight dropped
};

// Each subject's posterior: means (nsubj x neb, column-major) and covariances (nsubj x
// neb(neb+1)/2, packed lower by rows, column-major over subjects). Latent values in the order
// theta_1..theta_q, then omega in model 3.
struct multipost {
  std::vector<double> mean, cov;
};

// Sums over the subjects of a pass: log-likelihood, gradient (npar), der2a the sum of the outer
// products of the subjects' gradients and der2b the sum of (Hessian + outer product of the
// gradient) per subject (packed lower by rows, npar(npar+1)/2 each), so that the Hessian of the
// log-likelihood is der2b - der2a, as in the one-effect pass. Each is the exact sum of the
// subjects' terms (kernel/exactsum.h), kept in sums (1 + npar + 2 npar(npar+1)/2: logl, der, der2a,
// der2b), rounded once: the same bits for any number of threads, and for any split of the subjects
// into passes whose sums are merged, in any order.
struct multisums {
  double logl = 0;
  std::vector<double> der, der2a, der2b;
  std::vector<exactsum> sums;
};

// One pass of model d over subjects first .. first + count - 1 at params (npar): sums into out
// (exact: the same bits whatever the pool's size), the subjects' posteriors into post (whole
// arrays over every subject, only this range written). prev: the previous posterior (whole
// arrays; empty: the standard rule; in model 3 it may hold the location effects alone, as a model
// 1 or 2 pass leaves them, and omega is then centred on its prior N(0, 1); it may be post itself). The pool may be null (the calling thread).
void multipass(const multidata& data, const modeldesc& d, std::span<const double> params, const multirule& rule,
               const multipost& prev, int first, int count, workpool* pool, multisums& out, multipost& post);

// s.logl, der, der2a and der2b rounded from s.sums (npar parameters).
void roundmultisums(multisums& s, std::size_t npar);

// total += part: the exact sums merged and rounded again (passes of one model over disjoint
// subjects at the same parameters give the sums of the pass over their union).
void mergemultisums(multisums& total, const multisums& part);

}  // namespace zelmoran

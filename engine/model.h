// The model a fit describes, written once: its design blocks, the layout of its parameters and
// their names. The engine, the starting values, the iteration, the report, the C API and both host
// packages read the layout from here.
//
// For subject i and observation j, with q random location effects (q = 1..3):
//   y_ij = x_ij' beta + z_ij' D_ij C theta_i + e_ij,   theta_i ~ N(0, I_q),
//   log var(e_ij) = w_ij' tau + l(theta_i) + sd omega_i,   omega_i ~ N(0, 1) (model 3 only),
// where
//   - D_ij = diag(d_1, ..., d_q), d_1^2 = exp(u_ij' alpha_1) (the BS variance model, as with q = 1)
//     and d_k^2 = exp(alpha_k) for k >= 2 (one log variance each);
//   - C is the lower Cholesky factor of the correlation matrix R of the location effects, from the
//     unconstrained eta: row k of C is v_k / |v_k| with v_k = (eta_k1, ..., eta_k,k-1, 1), so
//     R = C C' has unit diagonal whatever eta is; for q = 2, rho = eta / sqrt(1 + eta^2);
//   - l(theta) = 0 (ncov = 0), lambda' theta (ncov = 1), lambda' theta + lambda2 theta_1^2 (ncov = 2).
// The covariance of the location effects b_i = D C theta_i is D R D, so theta_i1 is the
// standardized first effect (today's theta with q = 1: then C = 1 and the model is the one-effect
// model exactly).
//
// Parameters, in this order:
//   beta (p), alpha (r for the first effect's BS variance model, then q - 1 log variances),
//   eta (q(q-1)/2, row-wise: (2,1), (3,1), (3,2)), tau (s), and in model 3 the scale parameters
//   (lambda_1..lambda_q when ncov >= 1, lambda2 when ncov = 2, then the random-scale SD last).
// With q = 1 this is beta, alpha, tau, spar as before.
//
// Room for what comes next, not built: autoregressive WS errors add a block after tau (the lag-one
// correlation of e_ij); a second-stage subject outcome adds a block after the scale parameters (its
// regression on the subject's random effects).
#pragma once

#include <string>
#include <vector>

namespace zelmoran {

inline constexpr int maxre = 3;  // random location effects at most

struct modeldesc {
  int cycles = 1;  // 1 no scale parameters, 2 WS variance covariates, 3 random scale
  int q = 1;       // random location effects
  int p = 0, r = 0, s = 0;  // columns of x, u and w (w: 1 in model 1, the intercept)
  int ncov = 0;    // model 3: location effects on the WS variance (0, 1, 2)

  int nalpha() const { return r + q - 1; }
  int ncorr() const { return q * (q - 1) / 2; }
  int ns() const { return cycles == 3 ? (ncov == 0 ? 1 : ncov == 1 ? q + 1 : q + 2) : 0; }
  int obeta() const { return 0; }
  int oalpha() const { return p; }
  int ocorr() const { return p + nalpha(); }
  int otau() const { return ocorr() + ncorr(); }
  int ospar() const { return otau() + s; }
  int npar() const { return ospar() + ns(); }
  // Latent values per subject: the q location effects, and the scale effect omega in model 3.
  int neb() const { return q + (cycles == 3 ? 1 : 0); }
};

// The labels of a design's columns, the intercepts included where the design has them: x (p),
// u (r), w (s as fitted in model 2 and 3) and z (q).
struct designlabels {
  std::vector<std::string> x, u, w, z;
};

// The names of the parameters of d (npar), the hosts' convention:
//   "mean:<x>", "bs:<u>", then per further effect "bs:var(<z>)" (its log variance), per pair of
//   effects "bs:cor(<za>,<zb>)" (eta), "ws:<w>", and the scale parameters "scale:loc" ("scale:loc2"
//   for theta_1^2; with q >= 2 "scale:loc(<z>)" per effect), "scale:sd".
// The intercept's label is "Intercept".
std::vector<std::string> paramnames(const modeldesc& d, const designlabels& labels);

// The lower Cholesky factor C (q x q, row-major) of the correlation matrix from eta
// (q(q-1)/2, row-wise), and the correlation matrix R = C C' (row-major).
void corrfactor(int q, const double* eta, double* c);
void corrmatrix(int q, const double* eta, double* rmat);

}  // namespace zelmoran

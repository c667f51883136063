// The library's output step of the engine: each model's results, as the host receives them, kept in
// buffers of the libout record, and the fitted means and WS variances of a model at given latent
// values (the fit's own rows and zm_predict's). Nothing is printed and no file is written; the
// library entry copies the buffers into the host's arrays only once the whole call has succeeded.
#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/model.h"

namespace zelmoran {

// The results of one model in the host's layout.
struct libmodel {
  bool ran = false;  // the model was fitted and the buffers below hold its results
  double dev = 0;    // deviance, -2 logl of the final pass
  modeldesc desc;    // the model's layout (engine/model.h)
  std::vector<double> est;                     // npar estimates in layout order
  std::vector<double> beta, alpha, tau, spar;  // the blocks of est: p, nalpha, s (1 in model 1), ns
  std::vector<double> se;                      // npar, layout order
  std::vector<double> ebmean, ebcov;           // nc2 x neb posterior means, nc2 x neb(neb+1)/2
                                               // posterior covariances packed lower by rows
                                               // (with q = 1: theta, psd^2; model 3 theta2, thetav)
  std::vector<double> cor, corse;              // ncorr correlations of the location effects, SEs
  std::vector<double> zerr;                    // nobs standardized residuals, data order
  std::vector<double> vcov;                    // npar x npar sampling covariance, column-major
  double logl = 0, oridge = 0, maxder = 0, conv = 0;
  int passes = 0;                              // passes made, the final one included
  bool stopped = false;                        // the output side asked to stop in this model
  fitstatus status = fitstatus::converged;     // how the model ended, as the engine decided
  std::string note;                            // modelnote: "" when converged
  int nqcheck = 0;                             // quadrature check of model 3 (0: none made)
  double devcheck = 0;                         // its deviance change (when nqcheck > 0)
};

// The library's output side: header and pass do nothing; model fills models[fit.cycles - 1] from
// fit and marks it as run. Fits of the several-effect pass bring their layout, estimates and
// posteriors (fit.params non-empty); the one-effect engine's are put into the same layout. Without
// empirical Bayes values (r = 0) the latent values get their prior: means 0, covariance I.
// A result shorter than its layout is a fault of the engine: std::logic_error.
struct libout : engineout {
  void header(int) override {}
  void pass(const passline&) override {}
  void model(const modelfit& fit) override;

  std::array<libmodel, 3> models;  // model k at index k-1
  int threadsplanned = 0, threadsstarted = 0;  // from the last model fitted (0: none)
};

// Rows of a design as fitted: nobs x p, r, s, q column-major, intercepts included (z's intercept
// column of ones first when the model has one), standardized as the fit was.
struct rowdesign {
  int nobs = 0;
  std::span<const double> x, u, w, z;
};

// The fitted mean and WS variance of each row of g under model d with estimates est (npar, layout
// order), at the latent values of its subject: subject[n] indexes the nsubj x neb column-major
// ebmean, or is -1 for the population level (every latent value 0). With m the latent values,
//   mean  = x'beta + z' D C m_(1..q),   D = diag(sqrt(exp(u'alpha_1)), sqrt(exp(alpha_2)), ...),
//   wsvar = exp(w'tau + l(m) + sd m_(q+1))  (model 3; models 1, 2: exp(w'tau)),
// l the location effects on the WS variance (engine/model.h). Either output may be empty.
void fittedrows(const modeldesc& d, std::span<const double> est, const rowdesign& g,
                std::span<const double> ebmean, int nsubj, std::span<const int> subject, std::span<double> mean,
                std::span<double> wsvar);

}  // namespace zelmoran

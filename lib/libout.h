// The library's output step of the engine: each model's results, as the host receives them, kept in
// buffers of the libout record. Nothing is printed and no file is written; the library entry
// copies the buffers into the host's arrays only once the whole call has succeeded.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace zelmoran {

// The results of one model in the host's layout.
struct libmodel {
  bool ran = false;  // the model was fitted and the buffers below hold its results
  double dev = 0;    // deviance, -2 logl of the final pass
  std::vector<double> beta, alpha, tau, spar;  // p, r, s (1 in model 1), ncov+1 (model 3; else empty)
  std::vector<double> se;                      // npar, parameter order
  std::vector<double> thet, pvar;              // models 1, 2: nc2 each (theta, psd^2);
                                               // model 3: nc2 x 2 (theta2), nc2 x 3 (thetav)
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
// fit and marks it as run. Without empirical Bayes values (r = 0) the latent values get their
// prior: means 0, variances 1, covariance 0.
struct libout : engineout {
  void header(int) override {}
  void pass(const passline&) override {}
  void model(const modelfit& fit) override;

  std::array<libmodel, 3> models;  // model k at index k-1
  int threadsplanned = 0, threadsstarted = 0;  // from the last model fitted (0: none)
};

}  // namespace zelmoran

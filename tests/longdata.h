// Long series for model 3: many observations per subject, so that each subject's posterior is
// narrow. One WS covariate (ncov = 1): x = w = (1, w1), u = (1); BS variance exp(0), WS variance
// exp(-0.3 + 0.3 w1 + 0.2 theta + 0.5 omega), mean 1 + 0.5 w1 + theta; theta, omega and w1
// standard normal (w1 by observation). Deterministic: splitmix64 with Box-Muller from a seed.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/engine.h"
#include "tests/rng.h"

namespace zelmoran {

// A data set in the engine's layout (column-major, idni = identifiers then counts).
struct longdata {
  std::vector<int> idni;
  std::vector<double> y, x, u, w;
  int nc2 = 0, nobs = 0, p = 2, r = 1, s = 2;
};

// The data set as prepstart (its columns in place) and the engine take it.
inline designedit editof(longdata& d) { return {d.idni, d.y, d.x, d.u, d.w, d.nobs, d.nc2, d.p, d.r, d.s}; }
inline designview viewof(const longdata& d) { return {d.idni, d.y, d.x, d.u, d.w, d.nobs, d.nc2, d.p, d.r, d.s}; }

inline longdata longseries(int nsub, int nper, std::uint64_t seed) {
  rng g{seed};
  longdata d;
  d.nc2 = nsub;
  d.nobs = nsub * nper;
  const std::size_t n = static_cast<std::size_t>(d.nobs), c2 = static_cast<std::size_t>(nsub);
  d.idni.assign(2 * c2, nper);
  d.y.assign(n, 0);
  d.x.assign(2 * n, 1);
  d.u.assign(n, 1);
  d.w.assign(2 * n, 1);
  std::size_t k = 0;
  for (std::size_t i = 0; i < c2; ++i) {
    d.idni[i] = static_cast<int>(i) + 1;
    const double theta = g.norm(), omega = g.norm();
    for (int j = 0; j < nper; ++j, ++k) {
      const double w1 = g.norm();
      d.x[n + k] = d.w[n + k] = w1;
      const double wsvar = std::exp(-0.3 + 0.3 * w1 + 0.2 * theta + 0.5 * omega);
      d.y[k] = 1 + 0.5 * w1 + theta + std::sqrt(wsvar) * g.norm();
    }
  }
  return d;
}

}  // namespace zelmoran

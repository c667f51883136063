// Records and steps shared by the engine's stages and the literal pass: the sizes of a stage,
// the empirical Bayes state, the standard quadrature rule.
#pragma once

#include <cstddef>
#include <vector>

#include "kernel/kernel.h"

namespace zelmoran {

inline constexpr double pi = 3.141592653589793;
inline constexpr double epsq = 1.0e-8;  // Newton tolerance of the quadrature rule

// A standard rule resolves a posterior whose SD is at least this fraction of the rule's (1): a
// narrower one has its weight on one or two points of the rule, and the variance computed there
// is no estimate of the posterior's (it collapses towards 0).
inline constexpr double resolved = 0.25;

// Sizes of one stage.
struct stagesizes {
  int cycles = 1, p = 0, r = 0, s = 0, ns = 0, m = 0, npar = 0, nq = 0, nqc = 0;
  std::size_t npar2 = 0;
  std::size_t nqcp = 0;  // literal pass: nqc rounded up to whole tiles
};

// Sizes of stage `cycles` (1, 2, 3) with s WS columns, ncov and nq points per dimension.
void setsizes(stagesizes& z, int cycles, int p, int r, int s, int ncov, int nq);

// Empirical Bayes state: current values and the previous pass's copies that centre the grid.
// gridded (model 3): theta2, thetav were computed by a pass on the grid thetaa2, thetaav (not set
// from an approximation).
struct ebstate {
  std::vector<double> theta, psd, thetaa, psda;        // models 1, 2: nc2 each
  std::vector<double> theta2, thetav, thetaa2, thetaav;  // model 3: nc2 x 2, nc2 x 3
  std::vector<double> lapmean, lapcov;  // model 3: Laplace centres at the parameters of theta2's pass
  bool gridded = false;
};

// The standard rule.
struct rule {
  std::vector<double> z, a;  // points and weights, nq each
};

// The standard rule of nq points. Ends the call with std::domain_error naming gammas' argument
// when hermit builds none (the settings checks keep nq inside its range, so only a direct call can
// get there).
rule makerule(int nq);

// Packed offset of row a (0-based) of a packed symmetric matrix.
inline std::size_t rowstart(std::size_t a) { return packedsize(a); }

}  // namespace zelmoran

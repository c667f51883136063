// The fit of the several-effect model (engine/model.h): models 1, 2 and 3 in turn over the pass of
// engine/multipass.h, each starting where the previous one stopped, with the safeguarded ridged
// Newton-Raphson / BHHH iteration of the one-effect engine, reporting through the same output side.
#pragma once

#include <span>
#include <vector>

#include "engine/engine.h"
#include "engine/multipass.h"

namespace zelmoran {

// Where model 1 starts: its parameters in the layout of modeldesc{cycles = 1} and each subject's
// posterior of the location effects (nsubj x q means, packed covariances) to centre its first rule.
struct multistart {
  std::vector<double> params;
  multipost post;
};

// A correlation of the location effects beyond 1 - boundcor in absolute value counts as a boundary
// of a converged model, as does a further effect's variance exp(alpha_k) below boundratio times
// an observation's WS variance (engine.h's criteria for the first effect and the WS block apply
// as they are).
inline constexpr double boundcor = 1e-6;

// Fits models 1 .. 3 of `model` (its q, p, r, s = the WS columns of models 2 and 3, ncov; cycles
// ignored): model 2 is skipped when s = 1, model 3 runs from model 2's (or model 1's) estimates.
// Every model's results go to io.model with desc, params, ebmean, ebcov, cor and corse set.
void fitmulti(const multidata& data, const modeldesc& model, const enginesettings& set, const multistart& start,
              engineout& io);

}  // namespace zelmoran

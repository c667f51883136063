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

// The boundary criterion of a converged fit is engine.h's for the first effect's BS block, the WS
// block and the scale parameters, and for the further effects and the correlations: a further
// effect's variance exp(alpha_k) below boundratio times an observation's WS variance, the SE of its
// log variance above boundse, a correlation beyond 1 - boundcor in absolute value, or the SE of a
// correlation on Fisher's z scale (se / (1 - rho^2)) above boundse.
inline constexpr double boundcor = 1e-6;

// Fits models 1 .. 3 of `model` (its q, p, r, s = the WS columns of models 2 and 3, ncov; cycles
// ignored): model 2 is skipped when s = 1, model 3 runs from model 2's (or model 1's) estimates.
// The schedule is the one-effect engine's: the first ridge set.ridgein + 0, 0.1, 0.2 by model, back
// to set.ridgein at pass 5 of model 2 and pass reset3 of model 3, model 3's corrections halved in
// its first five passes. A model's WS coefficients that the previous one lacks start at 0. Model 3
// starts at the previous model's estimates with, for ncov = 0, the random-scale SD from the
// subjects' WS variability there (scalestart), and for ncov >= 1 the location effects on the WS
// variance and the SD from the subjects' log WS variances regressed on their posterior means of
// the location effects (scalestart's SD when that regression cannot be made). Its first rule is
// centred on the previous model's posterior of the location effects with omega ~ N(0, 1), except
// for a subject whose omega posterior that rule does not resolve (many observations), which
// starts on its own (the mode and curvature of omega's log posterior at the location effects'
// posterior means). Every model's results go to
// io.model with desc, params, ebmean, ebcov, cor and corse set, beta, alpha (nalpha entries),
// tau, spar from params, and theta, psd (models 1, 2) or theta2, thetav (model 3) from the first
// effect's (and omega's) posterior. Subjects are named by their number (1, 2, ...) in the boundary
// text. Throws std::invalid_argument, before anything reaches io, when data, model or start do not
// fit together (counts, block sizes, q, ncov, r = 0, the start's layout).
void fitmulti(const multidata& data, const modeldesc& model, const enginesettings& set, const multistart& start,
              engineout& io);

}  // namespace zelmoran

// Starting values of the several-effect model (engine/model.h), from the unit-free route of the
// one-effect model: least squares for beta, then an EM for the random location effects with a full
// covariance matrix (the slopes' variances started from the spread of the subjects' own
// least-squares slopes), the WS log variance from the residuals.
#pragma once

#include "engine/multifit.h"

namespace zelmoran {

// Model 1's start of model (q, p, r, ncov as fitted; cycles and s ignored) on data: params in the
// layout of model 1 and the EM's posterior of each subject's location effects. pool may be null;
// no value depends on its size.
void startmulti(const multidata& data, const modeldesc& model, multistart& out, workpool* pool = nullptr);

}  // namespace zelmoran

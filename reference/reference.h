// The reference evaluations the engine is checked against (tests, benchmarks): straightforward
// forms of what the engine computes in a faster arrangement. The program and the library do not
// contain them.
#pragma once

#include <span>

#include "engine/engine.h"

namespace zelmoran {

// The pass of onepass by the literal evaluation, observation by observation at every grid point,
// all subjects, one thread (opt: only the adaptive posteriors are used): the reference the
// moment-sum pass is checked against.
void literalpass(const designview& d, int cycles, int nq, int ncov, const paramview& par, passresult& out,
                 const passopts& opt = {});

// Second derivatives of one observation's log-density in packed form (dz2, npar(npar+1)/2), by the
// block assembly with the kernel's Gram, product and bordering routines; the pass writes the same
// values directly.
void obsder2(double e, double wsvar, double sigb, double th1, double th2, std::span<const double> xrow,
             std::span<const double> urow, std::span<const double> wrow, int p, int r, int s, int ns,
             std::span<double> dz2);

}  // namespace zelmoran

// The one check of the settings record, shared by the program and the library.
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

#include "engine/model.h"
#include "fit/fit.h"
#include "kernel/kernel.h"

namespace zelmoran {

namespace {

// The fit's counts, intercept switches and estimation settings.
std::string fitfault(const fitsettings& fs) {
  const auto is = [](const char* name, int v) { return std::string(name) + " = " + std::to_string(v); };
  const auto negative = [&](const char* name, int v, const char* what) {
    return is(name, v) + " is negative (the number of " + what + ")";
  };
  // The signs are tested first because the zero tests and the parameter sum further down take p, r
  // and s to be 0 or more.
  if (fs.p < 0) return negative("p", fs.p, "mean-model covariates");
  if (fs.r < 0) return negative("r", fs.r, "BS variance model covariates");
  if (fs.s < 0) return negative("s", fs.s, "WS variance model covariates");
  if (fs.ncov < 0 || fs.ncov > 2)
    return is("ncov", fs.ncov) + " is not 0, 1 or 2 (none, linear, linear and quadratic)";
  if (fs.nq < 1 || fs.nq > maxnq)
    return is("nq", fs.nq) + " is outside 1.." + std::to_string(maxnq) + " (the number of quadrature points)";
  if (fs.aquad != 0 && fs.aquad != 1)
    return is("aquad", fs.aquad) + " is not 0 (non-adaptive) or 1 (adaptive quadrature)";
  // Each value passes its own range test above, so only the pair is refused; nq = 1 with aquad = 0
  // goes through.
  if (fs.nq == 1 && fs.aquad == 1)
    return "nq = 1 with aquad = 1: adaptive quadrature needs at least 2 points";
  // Written as a negated condition so that NaN fails too: a plain conv <= 0 is false for NaN and
  // would let it pass.
  if (!(std::isfinite(fs.conv) && fs.conv > 0)) {
    char c[32];
    // %g keeps a tiny value readable: -1e-09 prints as such, where fixed six decimals would show
    // -0.000000.
    std::snprintf(c, sizeof c, "%g", fs.conv);
    return std::string("conv = ") + c + ": the convergence criterion must be a finite number above 0";
  }
  if (fs.maxit < 0) return is("maxit", fs.maxit) + ": the iteration limit must not be negative";
  // A switch of 1 means no intercept, so p = 0 with pnint = 0 passes as an intercept-only mean
  // model.
  if (fs.p == 0 && fs.pnint == 1)
    return "p = 0 with pnint = 1: there is no mean model (no covariate and no intercept)";
  if (fs.r == 0 && fs.rnint == 1)
    return "r = 0 with rnint = 1: the BS variance model needs at least one column "
           "(a covariate or the intercept)";
  if (fs.s == 0 && fs.snint == 1)
    return "s = 0 with snint = 1: the WS variance model needs at least one column "
           "(a covariate or the intercept)";
  // The 3LL makes the whole sum long long, so large counts cannot overflow int before the test.
  // With p = 2147483647, r = s = 1 and ncov = 0, npar is 2147483653, and taking off 4 + ncov gives
  // the 2147483649 reported as p + r + s.
  const long long npar = 3LL + fs.p + fs.r + fs.s + fs.ncov + 1;
  if (npar > INT_MAX) return "p + r + s = " + std::to_string(npar - 4 - fs.ncov) + ": too many parameters";
  return "";
}

// The random location effects: nz columns beside the intercept effect (unless znint = 1).
std::string effectsfault(const fitsettings& fs, setwords words) {
  const auto is = [](const char* name, long long v) { return std::string(name) + " = " + std::to_string(v); };
  const bool program = words == setwords::program;
  // Widened before the addition, so nz = INT_MAX plus the intercept does not overflow. For
  // example, nz = 2 with znint = 0 gives q = 3.
  const long long q = static_cast<long long>(fs.nz) + (fs.znint != 1 ? 1 : 0);
  // Must precede the q < 1 test: nz = -1 with an intercept gives q = 0 and would be reported as
  // having no random effect.
  if (fs.nz < 0)
    return is("nz", fs.nz) + (program ? " is negative (the number of random-effect columns)"
                                      : " is negative (the number of columns of z)");
  if (q < 1)
    return program ? "nz = 0 with znint = 1: there is no random effect (no column and no intercept)"
                   : "nz = 0 with re_intercept = 0: there are no random location effects (no column of z and no "
                     "intercept)";
  if (q > maxre) {
    if (program)
      return is("nz", fs.nz) + (fs.znint != 1 ? " with the intercept" : "") + " makes " + std::to_string(q) +
             " random effects; at most " + std::to_string(maxre) + " can be fitted";
    // re_intercept is the inverse of znint, so znint = 1 is shown as re_intercept = 0.
    return is("nz", fs.nz) + " with " + is("re_intercept", fs.znint != 1 ? 1 : 0) + ": at most " +
           std::to_string(maxre) + " random location effects";
  }
  return "";
}

}  // namespace

setfault checkset(const fitsettings& fs, setwords words) {
  // An empty string means no fault, so every refusal has to return some text. A fault here ends
  // the check before the random effects are looked at.
  if (std::string why = fitfault(fs); !why.empty()) return {setfault::kind::fit, why};
  if (std::string why = effectsfault(fs, words); !why.empty()) return {setfault::kind::effects, why};
  return {};
}

}  // namespace zelmoran

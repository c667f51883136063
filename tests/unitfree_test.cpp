// The fit does not depend on the units, levels or offsets of the outcome and the covariates: the
// engine works on a centred and scaled copy of the problem, and every result is mapped back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "fit/fit.h"
#include "fit/unitfree.h"
#include "kernel/kernel.h"
#include "tests/testhooks.h"

namespace zelmoran {
namespace {

using sz = std::size_t;

// Deterministic generator: splitmix64 with Box-Muller.
struct rng {
  std::uint64_t st;
  double uni() {
    std::uint64_t z = (st += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return (static_cast<double>(z >> 11) + 0.5) / 9007199254740992.0;
  }
  double norm() { return std::sqrt(-2 * std::log(uni())) * std::cos(2 * 3.141592653589793 * uni()); }
};

// A data set in the engine's layout: x = (1, t), u = (1, g), w = (1, t) with t a covariate by
// observation (the one the offsets and scales act on) and g binary by subject.
struct dataset {
  std::vector<int> idni;
  std::vector<double> y, x, u, w;
  int nc2 = 0, nobs = 0, p = 2, r = 2, s = 2;
};

// 60 subjects of 8: mean 1 + 0.5 t, BS variance exp(0.2 + 0.4 g), WS variance
// exp(-0.3 + 0.3 t + 0.3 theta + 0.4 omega). y is held on a grid of 2^-12 and t of 2^-20, so that
// adding a level up to 1e11 to y or 2015 to t, or multiplying y by 1e6, is exact: the transformed
// data are the same data, and any difference of the fits is the fit's own.
dataset simulate(std::uint64_t seed) {
  rng g{seed};
  dataset d;
  d.nc2 = 60;
  const int per = 8;
  d.nobs = d.nc2 * per;
  const sz n = static_cast<sz>(d.nobs);
  d.idni.assign(2 * static_cast<sz>(d.nc2), per);
  d.y.assign(n, 0);
  d.x.assign(2 * n, 1);
  d.u.assign(2 * n, 1);
  d.w.assign(2 * n, 1);
  sz k = 0;
  for (int i = 0; i < d.nc2; ++i) {
    d.idni[static_cast<sz>(i)] = i + 1;
    const double grp = i % 2, theta = g.norm(), omega = g.norm();
    for (int j = 0; j < per; ++j, ++k) {
      const double t = std::ldexp(std::round(std::ldexp(g.norm(), 20)), -20);
      d.x[n + k] = d.w[n + k] = t;
      d.u[n + k] = grp;
      const double ws = std::exp(-0.3 + 0.3 * t + 0.3 * theta + 0.4 * omega);
      const double y = 1 + 0.5 * t + std::exp(0.5 * (0.2 + 0.4 * grp)) * theta + std::sqrt(ws) * g.norm();
      d.y[k] = std::ldexp(std::round(std::ldexp(y, 12)), -12);
    }
  }
  return d;
}

// The three models from the data as both drivers run them.
recorder fit(const dataset& d, int ncov, int ncent) {
  fitstart fs;
  std::vector<double> x = d.x, u = d.u, w = d.w;
  prepstart(d.y, d.idni, d.nobs, d.nc2, x, u, w, d.p, d.r, d.s, ncov, ncent, fs);
  enginesettings set;
  set.ncov = ncov;
  set.ncent = ncent;
  recorder io;
  int s = d.s;
  fitmodels(d.idni, d.y, x, u, w, d.nc2, d.p, d.r, s, set, fs, io);
  return io;
}

// One affine change: y -> level + yscale y with the level ylevel times the SD of yscale y (to a
// whole number), t -> toffset + tscale t (in x and w alike).
struct change {
  const char* name;
  double ylevel = 0, yscale = 1, toffset = 0, tscale = 1;
};

// The SD of y (divisor n - 1).
double sdof(const std::vector<double>& y) {
  double m = 0, ss = 0;
  for (double v : y) m += v;
  m /= static_cast<double>(y.size());
  for (double v : y) ss += (v - m) * (v - m);
  return std::sqrt(ss / static_cast<double>(y.size() - 1));
}

// The linear part K of the map from the untransformed fit's parameters to the transformed one's
// (model with s WS columns and ns scale parameters; order beta, alpha, tau, spar) and its shift:
// beta0 -> ylevel + yscale (beta0 - toffset beta1 / tscale), beta1 -> yscale beta1 / tscale,
// alpha0, tau0 + 2 log yscale, tau0 - toffset tau1 / tscale, tau1 / tscale.
void expected(const change& c, double level, int s, int ns, std::vector<double>& k, std::vector<double>& shift) {
  const int npar = 2 + 2 + s + ns;
  const sz n = static_cast<sz>(npar);
  k.assign(n * n, 0.0);
  shift.assign(n, 0.0);
  const auto at = [&](int i, int j) -> double& { return k[static_cast<sz>(i) * n + static_cast<sz>(j)]; };
  for (int i = 0; i < npar; ++i) at(i, i) = 1;
  at(0, 0) = c.yscale;
  at(0, 1) = -c.yscale * c.toffset / c.tscale;
  at(1, 1) = c.yscale / c.tscale;
  shift[0] = level;
  shift[2] = 2 * std::log(c.yscale);
  shift[4] = 2 * std::log(c.yscale);
  if (s == 2) {
    at(4, 5) = -c.toffset / c.tscale;
    at(5, 5) = 1 / c.tscale;
  }
}

struct Change : ::testing::TestWithParam<change> {};

// Every model's status as the untransformed fit's; the deviance plus 2n log(yscale) equal to 1e-6
// relative; estimates, standard errors and the covariance matrix the untransformed ones mapped,
// to 1e-6 of the value or of the standard error; passes within 2; EB values and residuals equal.
TEST_P(Change, FitDoesNotDependOnUnitsLevelsOrOffsets) {
  const change& c = GetParam();
  const dataset d0 = simulate(7);
  dataset d1 = d0;
  const sz n = static_cast<sz>(d0.nobs);
  const double level = std::round(c.ylevel * c.yscale * sdof(d0.y));
  for (double& v : d1.y) v = level + c.yscale * v;
  for (sz k = 0; k < n; ++k) {
    d1.x[n + k] = c.toffset + c.tscale * d0.x[n + k];
    d1.w[n + k] = c.toffset + c.tscale * d0.w[n + k];
  }
  for (int ncov : {0, 1}) {
    SCOPED_TRACE("ncov " + std::to_string(ncov));
    const recorder a = fit(d0, ncov, 0), b = fit(d1, ncov, 0);
    ASSERT_EQ(a.fits.size(), 3u);
    ASSERT_EQ(b.fits.size(), 3u);
    for (sz m = 0; m < 3; ++m) {
      SCOPED_TRACE("model " + std::to_string(m + 1));
      const fitcopy &fa = a.fits[m], &fb = b.fits[m];
      EXPECT_EQ(fa.fit.status, fitstatus::converged);
      EXPECT_EQ(fb.fit.status, fa.fit.status);
      EXPECT_NEAR(fb.fit.iter, fa.fit.iter, 2);
      const double deva = -2 * fa.fit.logl, devb = -2 * fb.fit.logl - 2 * d0.nobs * std::log(c.yscale);
      EXPECT_NEAR(devb, deva, 1e-6 * std::fabs(deva));
      std::vector<double> k, shift;
      expected(c, level, fa.fit.s, fa.fit.ns, k, shift);
      std::vector<double> pa(fa.beta);
      for (const auto* v : {&fa.alpha, &fa.tau, &fa.spar}) pa.insert(pa.end(), v->begin(), v->end());
      std::vector<double> pb(fb.beta);
      for (const auto* v : {&fb.alpha, &fb.tau, &fb.spar}) pb.insert(pb.end(), v->begin(), v->end());
      const sz npar = pa.size();
      ASSERT_EQ(pb.size(), npar);
      // V_b = K V_a K' from the packed covariances.
      const auto va = [&](sz i, sz j) { return i >= j ? fa.vcov[i * (i + 1) / 2 + j] : fa.vcov[j * (j + 1) / 2 + i]; };
      for (sz i = 0; i < npar; ++i) {
        double want = shift[i];
        for (sz j = 0; j < npar; ++j) want += k[i * npar + j] * pa[j];
        double vii = 0;
        for (sz j = 0; j < npar; ++j)
          for (sz l = 0; l < npar; ++l) vii += k[i * npar + j] * va(j, l) * k[i * npar + l];
        const double se = std::sqrt(vii);
        EXPECT_NEAR(pb[i], want, 1e-6 * std::max(std::fabs(want), se)) << "parameter " << i + 1;
        EXPECT_NEAR(fb.se[i], se, 1e-6 * se) << "standard error " << i + 1;
        for (sz j = 0; j <= i; ++j) {
          double vij = 0;
          for (sz l = 0; l < npar; ++l)
            for (sz q = 0; q < npar; ++q) vij += k[i * npar + l] * va(l, q) * k[j * npar + q];
          EXPECT_NEAR(fb.vcov[i * (i + 1) / 2 + j], vij, 1e-6 * se * fb.se[j]) << "covariance " << i + 1 << ", " << j + 1;
        }
      }
      const auto same = [](const std::vector<double>& u, const std::vector<double>& v, const char* what) {
        ASSERT_EQ(u.size(), v.size()) << what;
        for (sz i = 0; i < u.size(); ++i) EXPECT_NEAR(u[i], v[i], 1e-6 * std::max(1.0, std::fabs(v[i]))) << what << " " << i;
      };
      same(fb.theta, fa.theta, "EB mean");
      same(fb.psd, fa.psd, "EB SD");
      same(fb.theta2, fa.theta2, "EB means");
      same(fb.thetav, fa.thetav, "EB covariance");
      same(fb.zerr, fa.zerr, "residual");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Units, Change,
                         ::testing::Values(change{"level1e7", 1e7}, change{"level1e11", 1e11},
                                           change{"scale1em4", 0, 1e-4}, change{"scale1e6", 0, 1e6},
                                           change{"offset2015", 0, 1, 2015}, change{"scale1000", 0, 1, 0, 1000},
                                           change{"all", 1e7, 1e6, 2015, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelmoran

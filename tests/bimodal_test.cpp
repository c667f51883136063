// Subjects whose posterior in the location effect has two modes (ncov = 2, a quadratic location
// effect on the WS variance): the pass and the fit against brute-force integration on a dense
// 2-D grid, computed here from the model's equations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "engine/engine.h"
#include "engine/pass.h"
#include "fit/fit.h"
#include "tests/rng.h"
#include "tests/testhooks.h"

namespace zelmoran {
namespace {

constexpr double twopi = 6.283185307179586;

// Intercept-only design blocks (p = r = 1, s = 2 with a time-varying WS covariate), engine layout.
struct dataset {
  std::vector<int> idni;
  std::vector<double> y, x, u, w;
  int nc2 = 0, nobs = 0;
};

// The engine's view of a data set: x, u = the intercept, w = (1, w1) (nobs: y's length).
designview viewof(const dataset& d) {
  return {d.idni, d.y, d.x, d.u, d.w, static_cast<int>(d.y.size()), d.nc2, 1, 1, 2};
}

struct model {
  double beta = 0, alpha = 0, tau0 = 0, tau1 = 0, lin = 0, quad = 0, sd = 0;
};

// Subjects with the given observations (y of each), w = (1, v) with v from the generator.
dataset build(const std::vector<std::vector<double>>& ys, rng& g) {
  dataset d;
  d.nc2 = static_cast<int>(ys.size());
  for (const auto& s : ys) d.nobs += static_cast<int>(s.size());
  d.idni.assign(2 * d.nc2, 0);
  d.w.assign(2 * static_cast<size_t>(d.nobs), 0.0);
  int n = 0;
  for (int i = 0; i < d.nc2; ++i) {
    d.idni[i] = i + 1;
    d.idni[d.nc2 + i] = static_cast<int>(ys[i].size());
    for (double v : ys[i]) {
      d.y.push_back(v);
      d.x.push_back(1);
      d.u.push_back(1);
      d.w[n] = 1;
      d.w[d.nobs + n] = 0.5 * g.norm();
      ++n;
    }
  }
  return d;
}

// Simulated from the model: nsub x nper.
dataset simulate(int nsub, int nper, const model& m, std::uint64_t seed) {
  rng g{seed};
  std::vector<std::vector<double>> ys(static_cast<size_t>(nsub));
  std::vector<double> th1(static_cast<size_t>(nsub)), th2(static_cast<size_t>(nsub));
  for (int i = 0; i < nsub; ++i) th1[i] = g.norm(), th2[i] = g.norm();
  rng gw{seed};  // the same covariate stream as build() draws
  dataset d = build(std::vector<std::vector<double>>(static_cast<size_t>(nsub), std::vector<double>(nper, 0.0)), gw);
  for (int i = 0, n = 0; i < nsub; ++i)
    for (int j = 0; j < nper; ++j, ++n) {
      const double eta = m.tau0 + m.tau1 * d.w[d.nobs + n] + m.lin * th1[i] + m.quad * th1[i] * th1[i] + m.sd * th2[i];
      d.y[n] = m.beta + std::exp(m.alpha / 2) * th1[i] + std::exp(eta / 2) * g.norm();
    }
  return d;
}

// Brute force for one subject: log of the integral of its likelihood times the standard normal
// density of (t1, t2), and the posterior mean and variance of t1 and of t2 and their covariance,
// by the trapezoidal rule on an even grid (spacing h1, h2 over +-10), log-sum-exp accumulated.
struct exact {
  double logl = 0, m1 = 0, m2 = 0, v1 = 0, c12 = 0, v2 = 0;
};

exact bruteforce(const dataset& d, int i, const model& m, double h1 = 0.01, double h2 = 0.04) {
  int n0 = 0;
  for (int k = 0; k < i; ++k) n0 += d.idni[d.nc2 + k];
  const int ni = d.idni[d.nc2 + i];
  const double sb = std::exp(m.alpha / 2);
  std::vector<double> res(ni), wt(ni);
  for (int j = 0; j < ni; ++j) {
    res[j] = d.y[n0 + j] - m.beta;
    wt[j] = m.tau0 * d.w[n0 + j] + m.tau1 * d.w[d.nobs + n0 + j];
  }
  const int n1 = static_cast<int>(std::lround(20 / h1)), n2 = static_cast<int>(std::lround(20 / h2));
  // log terms in blocks of t1, then sums relative to the largest
  std::vector<double> lt(static_cast<size_t>(n1 + 1) * (n2 + 1));
  double lmax = -std::numeric_limits<double>::infinity();
  for (int a = 0; a <= n1; ++a) {
    const double t1 = -10 + a * h1;
    for (int b = 0; b <= n2; ++b) {
      const double t2 = -10 + b * h2;
      const double l = m.lin * t1 + m.quad * t1 * t1 + m.sd * t2;
      double s = -0.5 * (t1 * t1 + t2 * t2) - std::log(twopi);
      for (int j = 0; j < ni; ++j) {
        const double v = std::exp(wt[j] + l), e = res[j] - sb * t1;
        s += -0.5 * (e * e / v + std::log(twopi * v));
      }
      lt[static_cast<size_t>(a) * (n2 + 1) + b] = s;
      lmax = std::max(lmax, s);
    }
  }
  double h = 0, s1 = 0, s2 = 0, s11 = 0, s12 = 0, s22 = 0;
  for (int a = 0; a <= n1; ++a)
    for (int b = 0; b <= n2; ++b) {
      const double t1 = -10 + a * h1, t2 = -10 + b * h2;
      const double p = std::exp(lt[static_cast<size_t>(a) * (n2 + 1) + b] - lmax);
      h += p, s1 += p * t1, s2 += p * t2, s11 += p * t1 * t1, s12 += p * t1 * t2, s22 += p * t2 * t2;
    }
  exact e;
  e.logl = lmax + std::log(h * h1 * h2);
  e.m1 = s1 / h, e.m2 = s2 / h;
  e.v1 = s11 / h - e.m1 * e.m1, e.c12 = s12 / h - e.m1 * e.m2, e.v2 = s22 / h - e.m2 * e.m2;
  return e;
}

// The pass for subject i alone with the grid adapted to the posterior (mean t1, t2; variances v1, v2).
passresult onesubject(const dataset& d, int i, const model& m, int nq, double t1, double v1, double t2, double v2) {
  std::vector<double> th2(2 * d.nc2, 0.0), tv(3 * d.nc2, 0.0);
  th2[i] = t1, th2[d.nc2 + i] = t2, tv[i] = v1, tv[2 * d.nc2 + i] = v2;
  passopts o;
  o.first = i, o.count = 1, o.theta2 = th2, o.thetav = tv;
  const std::vector<double> beta{m.beta}, alpha{m.alpha}, tau{m.tau0, m.tau1}, spar{m.lin, m.quad, m.sd};
  passresult r;
  onepass(viewof(d), 3, nq, 2, {beta, alpha, tau, spar}, r, o);
  return r;
}

// A subject of 20 observations with mean 0 and SD 6 under a WS variance exp(0.3 t1 + 0.45 t1^2)
// and a BS SD of 0.3: its spread fits t1 near -3.1 and +2.4 alike, and its mean, 0.3 t1 against a
// standard error of 6 / sqrt(20), hardly tells them apart. With it, two subjects of one mode.
const model twomodes{0.0, std::log(0.09), 0.0, 0.2, 0.3, 0.45, 0.5};

dataset twomodedata() {
  rng g{7};
  std::vector<std::vector<double>> ys(3);
  std::vector<double> z(20);
  for (double& v : z) v = g.norm();
  const double mz = std::accumulate(z.begin(), z.end(), 0.0) / 20;
  double ss = 0;
  for (double v : z) ss += (v - mz) * (v - mz);
  for (double v : z) ys[0].push_back(6 * (v - mz) / std::sqrt(ss / 19));
  for (int j = 0; j < 20; ++j) ys[1].push_back(0.3 + 1.1 * g.norm());
  for (int j = 0; j < 12; ++j) ys[2].push_back(-0.4 + 0.8 * g.norm());
  return build(ys, g);
}

TEST(SeveralModes, SubjectMatchesBruteForce) {
  const dataset d = twomodedata();
  const exact want = bruteforce(d, 0, twomodes);
  ASSERT_GT(want.v1, 2.0) << "the fixture has two separated modes";
  // The adapted rule centred on either mode, on the mean between them, or on the prior: the
  // scan finds both modes every time, and the rule per mode gives the integral.
  const struct {
    double t1, v1;
  } centres[] = {{2.3, 0.07}, {-2.9, 0.07}, {want.m1, want.v1}, {0.0, 1.0}};
  for (int nq : {11, 21})
    for (const auto& c : centres) {
      const passresult got = onesubject(d, 0, twomodes, nq, c.t1, c.v1, want.m2, want.v2);
      const std::string tag = "nq " + std::to_string(nq) + " centre " + std::to_string(c.t1);
      ASSERT_EQ(got.modes.size(), 1u);
      EXPECT_EQ(got.modes[0], 2) << tag;
      // EB values, first and second moments of the posterior, converge more slowly in nq
      const double tol = nq == 11 ? 1e-4 : 1e-5;
      EXPECT_NEAR(got.logl, want.logl, 1e-6 * std::fabs(want.logl)) << tag;
      EXPECT_NEAR(got.theta2[0], want.m1, tol * std::sqrt(want.v1)) << tag;
      EXPECT_NEAR(got.theta2[d.nc2], want.m2, tol * std::sqrt(want.v2)) << tag;
      EXPECT_NEAR(got.thetav[0], want.v1, tol * want.v1) << tag;
      EXPECT_NEAR(got.thetav[d.nc2], want.c12, tol * std::sqrt(want.v1 * want.v2)) << tag;
      EXPECT_NEAR(got.thetav[2 * d.nc2], want.v2, tol * want.v2) << tag;
    }
  // Subjects of one mode keep the adapted rule.
  for (int i : {1, 2}) {
    const exact e = bruteforce(d, i, twomodes);
    const passresult got = onesubject(d, i, twomodes, 11, e.m1, e.v1, e.m2, e.v2);
    EXPECT_EQ(got.modes[0], 1) << i;
    EXPECT_NEAR(got.logl, e.logl, 1e-6 * std::fabs(e.logl)) << i;
  }
}

// Runs the engine on d (ncov = 2) from the program's starting values.
recorder fitted(const dataset& d, const fitsettings& set) {
  fitstart sv;
  std::vector<double> x = d.x, u = d.u, w = d.w;
  prepstart({d.idni, d.y, x, u, w, d.nobs, d.nc2, 1, 1, 2}, {.ncov = 2}, sv);
  recorder io;
  zelmoranest(viewof(d), set, {sv.beta, sv.alpha, sv.tau, sv.spar, sv.thetaem, sv.pvarem}, io);
  return io;
}

// A quadratic effect of 0.45 on the WS variance with a BS SD of 0.5, 60 subjects of 20: at the
// maximum a few subjects have two maxima along t1. The fit's deviance is the brute-force one at
// its estimates; the quadrature check reports the true error of the fit's rule, also when the scan
// is off and the rule adapted to one mode misses the others.
TEST(SeveralModes, FitReachesTheTrueDeviance) {
  const model sim{0.0, std::log(0.25), 0.0, 0.2, 0.3, 0.45, 0.5};
  const dataset d = simulate(60, 20, sim, 11);
  for (bool scan : {true, false}) {
    fitsettings set;
    set.quadcheck = true;
    set.scanmodes = scan;
    set.ncov = 2;
    set.nq = 15;
    const recorder io = fitted(d, set);
    ASSERT_EQ(io.fits.size(), 3u);
    const fitcopy& f = io.fits[2];
    ASSERT_EQ(f.fit.status, fitstatus::converged) << scan;
    ASSERT_GT(f.fit.nqcheck, 0);
    const model est{f.beta[0], f.alpha[0], f.tau[0], f.tau[1], f.spar[0], f.spar[1], f.spar[2]};
    double brute = 0;
    for (int i = 0; i < d.nc2; ++i) brute += -2 * bruteforce(d, i, est, 0.02, 0.05).logl;
    const double dev = -2 * f.fit.logl;
    if (scan) {
      EXPECT_NEAR(dev, brute, 1e-4);
      // the subjects the scan gives a rule per mode at the estimates
      passopts o;
      o.theta2 = f.theta2, o.thetav = f.thetav;
      const std::vector<double> beta{est.beta}, alpha{est.alpha}, tau{est.tau0, est.tau1},
          spar{est.lin, est.quad, est.sd};
      passresult at;
      onepass(viewof(d), 3, 15, 2, {beta, alpha, tau, spar}, at, o);
      EXPECT_GE(std::count_if(at.modes.begin(), at.modes.end(), [](int m) { return m > 1; }), 1);
      passresult four;  // the nested rules on four threads: the same bits
      o.threads = 4;
      onepass(viewof(d), 3, 15, 2, {beta, alpha, tau, spar}, four, o);
      EXPECT_TRUE(four.logl == at.logl && four.der == at.der && four.der2b == at.der2b && four.theta2 == at.theta2 &&
                  four.thetav == at.thetav);
      EXPECT_NEAR(-2 * at.logl + f.fit.devcheck, brute, 1e-5);
    } else {
      EXPECT_GT(std::fabs(dev - brute), 1e-3);  // the missed modes
    }
    EXPECT_NEAR(dev + f.fit.devcheck, brute, 1e-4) << scan;
  }
}

// A previous centre far out (a wild step of the iteration, or wild parameters of a caller) keeps
// the scan's lattice within its bound instead of spacing it at 0.2 over the whole distance.
TEST(SeveralModes, ScanStaysBoundedForAFarCentre) {
  struct flat : logpost {
    void eval(const double* t1, int n, double* f) const override {
      for (int k = 0; k < n; ++k) f[k] = -0.5 * t1[k] * t1[k];
    }
    double at2(double t1, double t2) const override { return -0.5 * (t1 * t1 + t2 * t2); }
  } f;
  for (const double c : {0.0, 40.0, -3e5, 1e9, 1e300}) {
    std::vector<double> tw, fw;
    modeset ms;
    findmodes(f, c, 1.0, tw, fw, ms);
    EXPECT_LE(tw.size(), 4096u + 3u) << c;
    EXPECT_EQ(ms.n, 1) << c;
    EXPECT_FALSE(ms.nested) << c;
  }
}

}  // namespace
}  // namespace zelmoran

// Engine checks: exact derivatives against finite differences, the Gaussian random-intercept
// likelihood in closed form, standard errors against a finite-difference Hessian, the iteration
// control, likelihoods on a small scale, and recovery of simulated parameters.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <random>
#include <ostream>
#include <string>
#include <tuple>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <stdexcept>
#include <vector>

#include "engine/engine.h"
#include "engine/pass.h"
#include "engine/passkern.h"
#include "engine/pool.h"
#include "engine/stage.h"
#include "fit/fit.h"
#include "kernel/exactsum.h"
#include "kernel/kernel.h"
#include "reference/reference.h"
#include "start/start.h"
#include "tests/rng.h"
#include "tests/testhooks.h"

namespace zelmoran {
namespace {

// A data set in the engine's layout.
struct dataset {
  std::vector<int> idni;
  std::vector<double> y, x, u, w;
  int nc2 = 0, nobs = 0, p = 0, r = 0, s = 0;
};

// True parameters of a simulation from the full model (ncov 0, 1 or 2).
struct truth {
  std::vector<double> beta, alpha, tau, spar;
};

// Subjects with sizes from sizes(i); x, u, w: intercept plus a subject-level binary covariate and
// (x, w) a time-varying normal covariate, as many columns as p, r, s ask (1..3).
dataset simulate(int nsub, int nmin, int nmax, int p, int r, int s, int ncov, const truth& t,
                 std::uint64_t seed, bool model3 = true) {
  rng g{seed};
  dataset d;
  d.nc2 = nsub;
  d.p = p;
  d.r = r;
  d.s = s;
  std::vector<int> sizes(nsub);
  for (int i = 0; i < nsub; ++i)
    sizes[i] = nmin + static_cast<int>(g.uni() * (nmax - nmin + 1));
  d.nobs = std::accumulate(sizes.begin(), sizes.end(), 0);
  d.idni.assign(2 * nsub, 0);
  d.y.assign(d.nobs, 0);
  d.x.assign(static_cast<size_t>(d.nobs) * p, 0);
  d.u.assign(static_cast<size_t>(d.nobs) * r, 0);
  d.w.assign(static_cast<size_t>(d.nobs) * s, 0);
  int n = 0;
  for (int i = 0; i < nsub; ++i) {
    d.idni[i] = 100 + i;
    d.idni[nsub + i] = sizes[i];
    const double grp = g.uni() < 0.5 ? 1.0 : 0.0;
    const double th1 = g.norm(), th2 = g.norm();
    for (int j = 0; j < sizes[i]; ++j, ++n) {
      const double tv = g.norm();
      const double cols[3] = {1.0, grp, tv};
      const double ucols[3] = {1.0, grp, g.norm()};
      double xb = 0, ua = 0, wt = 0;
      for (int k = 0; k < p; ++k) xb += (d.x[k * d.nobs + n] = cols[k]) * t.beta[k];
      for (int k = 0; k < r; ++k) ua += (d.u[k * d.nobs + n] = ucols[k]) * t.alpha[k];
      for (int k = 0; k < s; ++k) wt += (d.w[k * d.nobs + n] = cols[k]) * t.tau[k];
      double eta = wt;
      if (model3) {
        if (ncov == 0) eta += t.spar[0] * th2;
        if (ncov == 1) eta += t.spar[0] * th1 + t.spar[1] * th2;
        if (ncov == 2) eta += t.spar[0] * th1 + t.spar[1] * th1 * th1 + t.spar[2] * th2;
      }
      d.y[n] = xb + th1 * std::exp(ua / 2) + std::exp(eta / 2) * g.norm();
    }
  }
  return d;
}

// Starting values as both drivers compute them.
using startvals = fitstart;

startvals starting(const dataset& d, int ncov) {
  startvals sv;
  std::vector<double> x = d.x, u = d.u, w = d.w;
  prepstart(d.y, d.idni, d.nobs, d.nc2, x, u, w, d.p, d.r, d.s, ncov, 0, sv);
  return sv;
}

// Runs the engine from the starting values.
recorder fit(const dataset& d, const enginesettings& set, startvals sv) {
  recorder io;
  int s = d.s;
  zelmoranest(d.idni, d.y, d.x, d.u, d.w, d.nc2, d.p, d.r, s, set, sv.thetaem, sv.pvarem, sv.beta, sv.alpha,
              sv.tau, sv.spar, io);
  return io;
}

// Parameters of model `cycles` as one vector (beta, alpha, tau, spar) and back.
struct params {
  std::vector<double> beta, alpha, tau, spar;
};

std::vector<double> flat(const params& q, int cycles) {
  std::vector<double> v(q.beta);
  v.insert(v.end(), q.alpha.begin(), q.alpha.end());
  v.insert(v.end(), q.tau.begin(), q.tau.begin() + (cycles == 1 ? 1 : q.tau.size()));
  if (cycles == 3) v.insert(v.end(), q.spar.begin(), q.spar.end());
  return v;
}

params unflat(const std::vector<double>& v, const params& shape, int cycles) {
  params q = shape;
  size_t k = 0;
  for (double& b : q.beta) b = v[k++];
  for (double& a : q.alpha) a = v[k++];
  const size_t ns = cycles == 1 ? 1 : q.tau.size();
  for (size_t j = 0; j < ns; ++j) q.tau[j] = v[k++];
  if (cycles == 3)
    for (double& t : q.spar) t = v[k++];
  return q;
}

passresult evaluate(const dataset& d, const params& q, int cycles, int nq, int ncov) {
  passresult pr;
  onepass(d.idni, d.y, d.x, d.u, d.w, d.nc2, d.p, d.r, d.s, cycles, nq, ncov, q.beta, q.alpha, q.tau, q.spar,
          pr);
  return pr;
}

double packed(const std::vector<double>& a, int i, int j) {  // 0-based (i, j)
  if (i < j) std::swap(i, j);
  return a[static_cast<size_t>(i) * (i + 1) / 2 + j];
}

struct dercase {
  int cycles, ncov;
};

void PrintTo(const dercase& c, std::ostream* os) { *os << "model" << c.cycles << "_ncov" << c.ncov; }

// ---------------------------------------------------------------------------------------------
// Second derivatives of one observation

TEST(ObsDer2, WorkedExampleOneColumnEach) {
  std::vector<double> one{1.0}, dz2(6);
  obsder2(1, 1, 1, 1, 0, one, one, one, 1, 1, 1, 0, dz2);
  const std::vector<double> want{-1, -0.5, 0, -1, -0.5, -0.5};
  EXPECT_EQ(dz2, want);
}

TEST(ObsDer2, ZeroLocationClearsAlphaBlocksAndScaleRow) {
  std::vector<double> x{1, 0.3}, u{1, -2}, w{1, 0.7}, dz2(28);
  const double e = 0.8, ws = 1.7, sb = 0.9, th2 = 1.3;
  obsder2(e, ws, sb, 0.0, th2, x, u, w, 2, 2, 2, 1, dz2);
  for (int i = 2; i < 4; ++i)
    for (int j = 0; j <= i; ++j) EXPECT_EQ(packed(dz2, i, j), 0.0) << i << "," << j;
  // last row: th2 (-e/ws) x, th2 * 0 * u, th2 (-(0.5/ws) e^2) w, th2^2 (-(0.5/ws) e^2)
  EXPECT_DOUBLE_EQ(packed(dz2, 6, 0), th2 * 1 * (-(1 / ws) * e));
  EXPECT_DOUBLE_EQ(packed(dz2, 6, 1), th2 * 0.3 * (-(1 / ws) * e));
  EXPECT_DOUBLE_EQ(packed(dz2, 6, 5), th2 * 0.7 * (-(0.5 / ws) * e * e));
  EXPECT_DOUBLE_EQ(packed(dz2, 6, 6), th2 * th2 * (-(0.5 / ws) * e * e));
}

// ---------------------------------------------------------------------------------------------
// The engine's literal pass against a literal evaluation written here: every observation and grid
// point recomputes its linear predictors and assembles its second derivatives from the blocks
// with the kernel routines. The literal pass computes the same values in another arrangement; they
// must agree to the bit. With factor set, each subject's largest point term is factored out of
// its likelihood (log h = m + log sum exp(term - m)), which any subject size and outcome scale
// survive.

passresult literaleval(const dataset& d, const params& q, int cycles, int nq, int ncov, bool factor = false) {
  const int p = d.p, r = d.r, s = cycles == 1 ? 1 : d.s, ns = cycles == 3 ? ncov + 1 : 0;
  const int npar = p + r + s + ns, npar2 = npar * (npar + 1) / 2, nqc = ns > 0 ? nq * nq : nq;
  const double pi = 3.141592653589793;
  std::vector<double> z(nq), a(nq);
  EXPECT_TRUE(hermit(z, a, nq, 1e-8).ok);
  passresult out;
  out.der.assign(npar, 0);
  out.der2a.assign(npar2, 0);
  out.der2b.assign(npar2, 0);
  std::vector<double> derp(npar), derp2(npar2), derq(npar), derq2(npar2), derqq(npar2), dz(npar), dz2(npar2),
      derps(npar), xr(p), ur(r), wr(s);
  int nn = 0;
  for (int i = 0; i < d.nc2; ++i) {
    if (i > 0) nn += d.idni[d.nc2 + i - 1];
    std::fill(derp.begin(), derp.end(), 0.0);
    std::fill(derp2.begin(), derp2.end(), 0.0);
    double h = 0, mterm = 0;
    if (factor) {  // the largest point term
      mterm = -1e308;
      for (int qq = 0; qq < nqc; ++qq) {
        const int q1 = ns > 0 ? qq / nq : qq, q2 = ns > 0 ? qq - q1 * nq : 0;
        const double th1 = z[q1], th2 = ns > 0 ? z[q2] : 0.0;
        double psum = 0;
        for (int j = 0; j < d.idni[d.nc2 + i]; ++j) {
          const int n = nn + j;
          double xb = 0, ua = 0, wt = 0;
          for (int k = 0; k < p; ++k) xb += d.x[k * d.nobs + n] * q.beta[k];
          for (int k = 0; k < r; ++k) ua += d.u[k * d.nobs + n] * q.alpha[k];
          for (int k = 0; k < s; ++k) wt += d.w[k * d.nobs + n] * q.tau[k];
          double eta = wt;
          if (ns == 1) eta = th2 * q.spar[0] + wt;
          if (ns == 2) eta = th1 * q.spar[0] + wt + th2 * q.spar[1];
          if (ns == 3) eta = th1 * q.spar[0] + wt + th1 * q.spar[1] * th1 + th2 * q.spar[2];
          const double wsvar = std::exp(eta), errij = d.y[n] - (th1 * std::exp(ua / 2) + xb);
          psum += -0.5 * (errij * errij / wsvar + (std::log(2 * pi) + std::log(wsvar)));
        }
        mterm = std::max(mterm, std::log(ns > 0 ? a[q1] * a[q2] : a[q1]) + psum);
      }
    }
    for (int qq = 0; qq < nqc; ++qq) {
      const int q1 = ns > 0 ? qq / nq : qq, q2 = ns > 0 ? qq - q1 * nq : 0;
      const double th1 = z[q1], th2 = ns > 0 ? z[q2] : 0.0;
      double psum = 0;
      std::fill(derq.begin(), derq.end(), 0.0);
      std::fill(derq2.begin(), derq2.end(), 0.0);
      for (int j = 0; j < d.idni[d.nc2 + i]; ++j) {
        const int n = nn + j;
        double xb = 0, ua = 0, wt = 0;
        for (int k = 0; k < p; ++k) xb += (xr[k] = d.x[k * d.nobs + n]) * q.beta[k];
        for (int k = 0; k < r; ++k) ua += (ur[k] = d.u[k * d.nobs + n]) * q.alpha[k];
        for (int k = 0; k < s; ++k) wt += (wr[k] = d.w[k * d.nobs + n]) * q.tau[k];
        double eta = wt;
        if (ns == 1) eta = th2 * q.spar[0] + wt;
        if (ns == 2) eta = th1 * q.spar[0] + wt + th2 * q.spar[1];
        if (ns == 3) eta = th1 * q.spar[0] + wt + th1 * q.spar[1] * th1 + th2 * q.spar[2];
        double wsvar = eta >= logbig ? big : std::exp(eta);
        double bsvar = ua >= logbig ? big : std::exp(ua);
        if (bsvar <= small) bsvar = small;
        const double errij = d.y[n] - (th1 * std::sqrt(bsvar) + xb);
        if (wsvar <= small) wsvar = small;
        psum += -0.5 * (errij * errij / wsvar + (std::log(2 * pi) + std::log(wsvar)));
        const double c = 1 - errij * errij / wsvar;
        for (int k = 0; k < p; ++k) dz[k] = -(2 / wsvar) * errij * xr[k];
        for (int k = 0; k < r; ++k) dz[p + k] = -(errij / wsvar) * th1 * std::sqrt(bsvar) * ur[k];
        for (int k = 0; k < s; ++k) dz[p + r + k] = wr[k] * c;
        if (ns == 1) dz[p + r + s] = c * th2;
        if (ns == 2) dz[p + r + s] = c * th1, dz[p + r + s + 1] = c * th2;
        if (ns == 3) dz[p + r + s] = c * th1, dz[p + r + s + 1] = c * (th1 * th1), dz[p + r + s + 2] = c * th2;
        for (int k = 0; k < npar; ++k) derq[k] = derq[k] - 0.5 * dz[k];
        obsder2(errij, wsvar, std::sqrt(bsvar), th1, th2, xr, ur, wr, p, r, s, ns, dz2);
        for (int k = 0; k < npar2; ++k) derq2[k] = derq2[k] + dz2[k];
      }
      double wq = ns > 0 ? a[q1] * a[q2] : a[q1];
      if (wq <= small) wq = small;
      const double pra = std::exp(std::log(wq) + psum - mterm);
      h += pra;
      for (int k = 0; k < npar; ++k) derp[k] = derp[k] + pra * derq[k];
      gram(derq, derqq, npar, 1);
      for (int k = 0; k < npar2; ++k) derp2[k] = derp2[k] + pra * (derq2[k] + derqq[k]);
    }
    if (h < small) h = small;
    out.logl += factor ? mterm + std::log(h) : std::log(h);
    const double scal = std::exp(-std::log(h));
    for (int k = 0; k < npar; ++k) derps[k] = derp[k] * scal, out.der[k] += derps[k];
    grmcv(out.der2a, out.der2a, derps, 1.0, npar);
    for (int k = 0; k < npar2; ++k) out.der2b[k] = out.der2b[k] + derp2[k] * scal;
  }
  return out;
}

class LiteralPass : public ::testing::TestWithParam<dercase> {};

// A rule of more points than gammas can weight ends the pass with its message, before any output.
TEST(PassRule, OutsideGammasRangeThrows) {
  truth t{{1.0, 0.5, -0.3}, {-0.2, 0.4}, {0.1, -0.3, 0.2}, {0.2, -0.1, 0.4}};
  t.spar.resize(1);
  const dataset d = simulate(20, 1, 7, 3, 2, 3, 0, t, 91);
  params q{{0.8, 0.7, -0.1}, {0.1, 0.2}, {0.3, -0.1, 0.3}, {0.3, -0.2, 0.5}};
  q.spar.resize(1);
  for (int cycles : {1, 3}) {
    passresult got;
    try {
      onepass(d.idni, d.y, d.x, d.u, d.w, d.nc2, d.p, d.r, d.s, cycles, 70, 0, q.beta, q.alpha, q.tau, q.spar,
              got);
      ADD_FAILURE() << "no exception, model " << cycles;
    } catch (const std::domain_error& e) {
      EXPECT_STREQ("gammas: argument 70 is outside 0 < x < 70", e.what());
    }
    EXPECT_THROW(literalpass(d.idni, d.y, d.x, d.u, d.w, d.nc2, d.p, d.r, d.s, cycles, 70, 0, q.beta, q.alpha,
                             q.tau, q.spar, got),
                 std::domain_error);
    EXPECT_TRUE(got.der.empty());
  }
}

TEST_P(LiteralPass, SameValuesToTheBit) {
  const auto [cycles, ncov] = GetParam();
  truth t{{1.0, 0.5, -0.3}, {-0.2, 0.4}, {0.1, -0.3, 0.2}, {0.2, -0.1, 0.4}};
  t.spar.resize(ncov + 1);
  const dataset d = simulate(20, 1, 7, 3, 2, 3, ncov, t, 90 + cycles + 7 * ncov);
  params q{{0.8, 0.7, -0.1}, {0.1, 0.2}, {0.3, -0.1, 0.3}, {0.3, -0.2, 0.5}};
  q.spar.resize(ncov + 1);
  for (int nq : {1, 4, 7}) {
    passresult got;
    literalpass(d.idni, d.y, d.x, d.u, d.w, d.nc2, d.p, d.r, d.s, cycles, nq, ncov, q.beta, q.alpha, q.tau,
                q.spar, got);
    const passresult want = literaleval(d, q, cycles, nq, ncov);
    EXPECT_EQ(got.logl, want.logl) << nq;
    EXPECT_EQ(got.der, want.der) << nq;
    EXPECT_EQ(got.der2a, want.der2a) << nq;
    EXPECT_EQ(got.der2b, want.der2b) << nq;
  }
}

INSTANTIATE_TEST_SUITE_P(Models, LiteralPass,
                         ::testing::Values(dercase{1, 0}, dercase{2, 0}, dercase{3, 0}, dercase{3, 1},
                                           dercase{3, 2}));

// ---------------------------------------------------------------------------------------------
// The moment-sum pass against the literal evaluation, over models, scale covariates, grid sizes,
// adaptive grids, outcome scales, subjects of 1 and of 500 observations and subjects where the
// guards on the WS variance bite. Values agree within 1e-11 relative, or 1e-9 relative to the
// magnitude of the quantity's subject terms where those cancel.

// Outcome on another scale: y and beta times f, log variances shifted by 2 log f.
void rescale(dataset& d, params& q, double f) {
  for (double& v : d.y) v *= f;
  for (double& b : q.beta) b *= f;
  q.alpha[0] += 2 * std::log(f);
  q.tau[0] += 2 * std::log(f);
}

// Sum over subjects of the absolute subject terms of each quantity.
passresult magnitudes(const dataset& d, const params& q, int cycles, int nq, int ncov, const passopts& base) {
  passresult mag;
  for (int i = 0; i < d.nc2; ++i) {
    passopts o = base;
    o.first = i;
    o.count = 1;
    passresult one;
    onepass(d.idni, d.y, d.x, d.u, d.w, d.nc2, d.p, d.r, d.s, cycles, nq, ncov, q.beta, q.alpha, q.tau, q.spar,
            one, o);
    if (i == 0) {
      mag = one;
      mag.logl = 0;
      for (auto* v : {&mag.der, &mag.der2a, &mag.der2b}) std::fill(v->begin(), v->end(), 0.0);
    }
    mag.logl += std::fabs(one.logl);
    for (size_t k = 0; k < one.der.size(); ++k) mag.der[k] += std::fabs(one.der[k]);
    for (size_t k = 0; k < one.der2a.size(); ++k) mag.der2a[k] += std::fabs(one.der2a[k]);
    for (size_t k = 0; k < one.der2b.size(); ++k) mag.der2b[k] += std::fabs(one.der2b[k]);
  }
  return mag;
}

void expectclose(double got, double want, double mag, const std::string& what) {
  const double tol = std::fabs(want) >= 0.01 * mag ? 1e-11 * std::fabs(want) : 1e-9 * mag;
  EXPECT_LE(std::fabs(got - want), tol) << what << ": " << got << " vs " << want << " (terms " << mag << ")";
}

void expectpass(const passresult& got, const passresult& want, const passresult& mag, const std::string& tag) {
  expectclose(got.logl, want.logl, mag.logl, tag + " logl");
  ASSERT_EQ(got.der.size(), want.der.size());
  ASSERT_EQ(got.der2b.size(), want.der2b.size());
  for (size_t k = 0; k < got.der.size(); ++k) expectclose(got.der[k], want.der[k], mag.der[k], tag + " der" + std::to_string(k));
  for (size_t k = 0; k < got.der2a.size(); ++k)
    expectclose(got.der2a[k], want.der2a[k], mag.der2a[k], tag + " der2a" + std::to_string(k));
  for (size_t k = 0; k < got.der2b.size(); ++k)
    expectclose(got.der2b[k], want.der2b[k], mag.der2b[k], tag + " der2b" + std::to_string(k));
}

// Empirical Bayes values: 1e-11 relative, or 1e-9 absolute on the latent scale.
void expecteb(const std::vector<double>& got, const std::vector<double>& want, const std::string& tag) {
  ASSERT_EQ(got.size(), want.size()) << tag;
  for (size_t k = 0; k < got.size(); ++k)
    EXPECT_LE(std::fabs(got[k] - want[k]), std::max(1e-11 * std::fabs(want[k]), 1e-9)) << tag << " " << k;
}

// Small subjects (one of them a single observation), covariates varying within subjects.
dataset smallsubjects(int cycles, int ncov) {
  truth t{{1.0, 0.5, -0.3}, {-0.2, 0.4}, {0.1, -0.3, 0.2}, {0.2, -0.1, 0.4}};
  t.spar.resize(ncov + 1);
  dataset d = simulate(16, 1, 7, 3, 2, 3, ncov, t, 40 + cycles + 5 * ncov);
  d.idni[d.nc2 + 0] += d.idni[d.nc2 + 1] - 1;  // subject 2 keeps one observation
  d.idni[d.nc2 + 1] = 1;
  return d;
}

params passparams(int ncov) {
  params q{{0.8, 0.7, -0.1}, {0.1, 0.2}, {0.3, -0.1, 0.3}, {0.3, -0.2, 0.5}};
  q.spar.resize(ncov + 1);
  return q;
}

class MomentPass : public ::testing::TestWithParam<dercase> {};

TEST_P(MomentPass, MatchesTheLiteralPass) {
  const auto [cycles, ncov] = GetParam();
  for (double f : {1e-3, 1.0, 1e3})
    for (int nq : {1, 4, 11, 30})
      for (bool adaptive : {false, true}) {
        dataset d = smallsubjects(cycles, ncov);
        params q = passparams(ncov);
        rescale(d, q, f);
        // a posterior for each subject to centre the grids on
        rng g{static_cast<std::uint64_t>(nq * 7 + cycles)};
        std::vector<double> th(d.nc2), sd(d.nc2), th2(2 * d.nc2), tv(3 * d.nc2);
        for (int i = 0; i < d.nc2; ++i) {
          th[i] = th2[i] = 0.8 * g.norm();
          th2[d.nc2 + i] = 0.5 * g.norm();
          sd[i] = 0.3 + g.uni();
          tv[i] = sd[i] * sd[i];
          tv[d.nc2 + i] = 0.1 * g.norm();
          tv[2 * d.nc2 + i] = 0.4 + g.uni();
        }
        passopts o;
        if (adaptive && cycles == 3) o.theta2 = th2, o.thetav = tv;
        if (adaptive && cycles < 3) o.theta = th, o.psd = sd;
        passresult got, want;
        onepass(d.idni, d.y, d.x, d.u, d.w, d.nc2, d.p, d.r, d.s, cycles, nq, ncov, q.beta, q.alpha, q.tau,
                q.spar, got, o);
        literalpass(d.idni, d.y, d.x, d.u, d.w, d.nc2, d.p, d.r, d.s, cycles, nq, ncov, q.beta, q.alpha, q.tau,
                    q.spar, want, o);
        const std::string tag = "f " + std::to_string(f) + " nq " + std::to_string(nq) + (adaptive ? " adaptive" : "");
        expectpass(got, want, magnitudes(d, q, cycles, nq, ncov, o), tag);
        passresult four;  // on four threads: the same bits
        o.threads = 4;
        onepass(d.idni, d.y, d.x, d.u, d.w, d.nc2, d.p, d.r, d.s, cycles, nq, ncov, q.beta, q.alpha, q.tau,
                q.spar, four, o);
        EXPECT_TRUE(four.logl == got.logl && four.der == got.der && four.der2a == got.der2a &&
                    four.der2b == got.der2b && four.theta == got.theta && four.theta2 == got.theta2 &&
                    four.thetav == got.thetav)
            << tag << " four threads";
        if (cycles == 3) {
          expecteb(got.theta2, want.theta2, tag + " theta2");
          expecteb(got.thetav, want.thetav, tag + " thetav");
        } else {
          expecteb(got.theta, want.theta, tag + " theta");
          expecteb(got.psd, want.psd, tag + " psd");
        }
      }
}

TEST_P(MomentPass, LargeSubjectOnAnyOutcomeScale) {
  // 500 observations in one subject: its point terms reach exp's range on either outcome scale,
  // where only a likelihood with the largest term factored out stays exact.
  const auto [cycles, ncov] = GetParam();
  truth t{{1.0, 0.5, -0.3}, {-0.2, 0.4}, {0.1, -0.3, 0.2}, {0.2, -0.1, 0.4}};
  t.spar.resize(ncov + 1);
  dataset d = simulate(4, 2, 5, 3, 2, 3, ncov, t, 70 + cycles + 5 * ncov);
  dataset big = simulate(1, 500, 500, 3, 2, 3, ncov, t, 80 + ncov);
  // the large subject first, then a single observation, then the small ones
  dataset m;
  m.p = 3, m.r = 2, m.s = 3, m.nc2 = d.nc2 + 2, m.nobs = d.nobs + 501;
  std::vector<int> sizes{500, 1};
  for (int i = 0; i < d.nc2; ++i) sizes.push_back(d.idni[d.nc2 + i]);
  m.idni.assign(2 * m.nc2, 0);
  for (int i = 0; i < m.nc2; ++i) m.idni[i] = i + 1, m.idni[m.nc2 + i] = sizes[i];
  auto col = [&](const std::vector<double>& a, const std::vector<double>& b, int k, int na, int nb) {
    std::vector<double> out(a.begin() + static_cast<long>(k) * na, a.begin() + static_cast<long>(k + 1) * na);
    out.insert(out.end(), b.begin() + static_cast<long>(k) * nb, b.begin() + static_cast<long>(k) * nb + 1);
    out.insert(out.end(), b.begin() + static_cast<long>(k) * nb, b.begin() + static_cast<long>(k + 1) * nb);
    return out;
  };
  for (int k = 0; k < 3; ++k) {
    for (auto [dst, a, b] : {std::tuple{&m.x, &big.x, &d.x}, std::tuple{&m.w, &big.w, &d.w}}) {
      const auto c = col(*a, *b, k, big.nobs, d.nobs);
      dst->insert(dst->end(), c.begin(), c.end());
    }
    if (k < 2) {
      const auto c = col(big.u, d.u, k, big.nobs, d.nobs);
      m.u.insert(m.u.end(), c.begin(), c.end());
    }
  }
  m.y = big.y;
  m.y.push_back(d.y[0]);
  m.y.insert(m.y.end(), d.y.begin(), d.y.end());
  for (double f : {1e-3, 1.0, 1e3})
    for (int nq : {1, 4, 11}) {
      dataset dd = m;
      params q = passparams(ncov);
      rescale(dd, q, f);
      passresult got;
      onepass(dd.idni, dd.y, dd.x, dd.u, dd.w, dd.nc2, dd.p, dd.r, dd.s, cycles, nq, ncov, q.beta, q.alpha, q.tau,
              q.spar, got);
      const passresult want = literaleval(dd, q, cycles, nq, ncov, true);
      const std::string tag = "f " + std::to_string(f) + " nq " + std::to_string(nq);
      const passresult mag = magnitudes(dd, q, cycles, nq, ncov, {});
      expectpass(got, want, mag, tag);
      passresult lit;  // the engine's literal pass factors the same term out
      literalpass(dd.idni, dd.y, dd.x, dd.u, dd.w, dd.nc2, dd.p, dd.r, dd.s, cycles, nq, ncov, q.beta, q.alpha,
                  q.tau, q.spar, lit);
      expectpass(got, lit, mag, tag + " literal pass");
      EXPECT_TRUE(std::isfinite(got.logl)) << tag;
    }
}

TEST_P(MomentPass, GuardsOfTheWsVarianceGiveTheLiteralValues) {
  // An observation whose WS variance lies beyond the largest double takes the guarded values.
  const auto [cycles, ncov] = GetParam();
  if (cycles == 1) GTEST_SKIP() << "model 1 has no WS covariates";
  dataset d = smallsubjects(cycles, ncov);
  params q = passparams(ncov);
  d.w[2 * d.nobs + 3] = 3000;
  for (int nq : {1, 4, 11}) {
    passresult got, want;
    onepass(d.idni, d.y, d.x, d.u, d.w, d.nc2, d.p, d.r, d.s, cycles, nq, ncov, q.beta, q.alpha, q.tau, q.spar,
            got);
    literalpass(d.idni, d.y, d.x, d.u, d.w, d.nc2, d.p, d.r, d.s, cycles, nq, ncov, q.beta, q.alpha, q.tau,
                q.spar, want);
    expectpass(got, want, magnitudes(d, q, cycles, nq, ncov, {}), "nq " + std::to_string(nq));
  }
  // One below the smallest double: the floored variance leaves a likelihood far below exp's
  // range, which the pass keeps as its logarithm.
  d.w[2 * d.nobs + d.nobs - 2] = -3000;
  passresult got;
  onepass(d.idni, d.y, d.x, d.u, d.w, d.nc2, d.p, d.r, d.s, cycles, 4, ncov, q.beta, q.alpha, q.tau, q.spar, got);
  EXPECT_TRUE(std::isfinite(got.logl));
  EXPECT_LT(got.logl, -1e300);
}

TEST_P(MomentPass, SameBitsForAnyThreadCountAndKernel) {
  const auto [cycles, ncov] = GetParam();
  truth t{{1.0, 0.5, -0.3}, {-0.2, 0.4}, {0.1, -0.3, 0.2}, {0.2, -0.1, 0.4}};
  t.spar.resize(ncov + 1);
  const dataset d = simulate(203, 1, 30, 3, 2, 3, ncov, t, 60 + cycles + 5 * ncov);
  const params q = passparams(ncov);
  auto run = [&](int threads, int isa, int first = 0, int count = -1) {
    passopts o;
    o.threads = threads;
    o.isa = isa;
    o.first = first;
    o.count = count;
    passresult r;
    onepass(d.idni, d.y, d.x, d.u, d.w, d.nc2, d.p, d.r, d.s, cycles, 11, ncov, q.beta, q.alpha, q.tau, q.spar, r, o);
    return r;
  };
  const passresult one = run(1, 1);
  auto same = [&](const passresult& r, const std::string& tag) {
    EXPECT_EQ(r.logl, one.logl) << tag;
    EXPECT_EQ(r.der, one.der) << tag;
    EXPECT_EQ(r.der2a, one.der2a) << tag;
    EXPECT_EQ(r.der2b, one.der2b) << tag;
  };
  for (int threads : {2, 3, 8, 15})
    for (int isa : {isabase, isaavx2, isaavx512})
      same(run(threads, isa), "threads " + std::to_string(threads) + " isa " + std::to_string(isa));
  same(run(1, isaavx2), "avx2");
  same(run(1, isaavx512), "avx512");
  // a range of subjects: the pass over 0..99 and 100..202 adds up to the pass over all
  const passresult lo = run(4, 0, 0, 100), hi = run(4, 0, 100, -1);
  EXPECT_NEAR(lo.logl + hi.logl, one.logl, 1e-12 * std::fabs(one.logl));
  for (size_t k = 0; k < one.der.size(); ++k) EXPECT_NEAR(lo.der[k] + hi.der[k], one.der[k], 1e-9) << k;
}

TEST_P(MomentPass, RepeatedPassesOnOneSetUpEqualFreshPasses) {
  // A pass keeps per thread what does not change between its subjects; the next pass, at other
  // parameters, must not see the previous pass's values. Standard and adapted rules, with the
  // posterior summaries.
  const auto [cycles, ncov] = GetParam();
  const dataset d = smallsubjects(cycles, ncov);
  const passdata pd{d.idni, d.y, d.x, d.u, d.w, d.nc2, d.nobs, d.p, d.r};
  const int s = cycles == 1 ? 1 : d.s, nq = 5;
  const rule g = makerule(nq);
  params q1 = passparams(ncov), q2 = q1;
  q2.tau[0] += 0.4;
  q2.beta[1] -= 0.3;
  for (double& v : q2.spar) v = -0.5 * v + 0.1;
  const std::size_t nc2 = static_cast<std::size_t>(d.nc2);
  std::vector<double> prev1(nc2, 0.3), prev2(2 * nc2, 0.2), prevv(3 * nc2, 0.5), prevsd(nc2, 0.8);
  struct out {
    double logl;
    std::vector<double> der, der2a, der2b, theta, psd, theta2, thetav;
  };
  const auto runon = [&](momentpass& mp, workpool& pool, const params& q) {
    out o{0, {}, {}, {}, std::vector<double>(nc2), std::vector<double>(nc2), std::vector<double>(2 * nc2),
          std::vector<double>(3 * nc2)};
    const passeb eb{prev1, prevsd, prev2, prevv, o.theta, o.psd, o.theta2, o.thetav};
    runmoments(mp, pool, eb, q.beta, q.alpha, std::span<const double>(q.tau).first(static_cast<std::size_t>(s)),
               q.spar);
    o.logl = mp.logl, o.der = mp.der, o.der2a = mp.der2a, o.der2b = mp.der2b;
    return o;
  };
  for (int aquad : {0, 1})
    for (int threads : {1, 3}) {
      const std::string tag = "aquad " + std::to_string(aquad) + " threads " + std::to_string(threads);
      workpool pool(threads);
      momentpass twice, fresh;
      setpass(twice, pd, cycles, s, ncov, nq, aquad, g.z, g.a, 0, d.nc2, pool, isaauto);
      setpass(fresh, pd, cycles, s, ncov, nq, aquad, g.z, g.a, 0, d.nc2, pool, isaauto);
      const out first = runon(twice, pool, q1), second = runon(twice, pool, q2), want = runon(fresh, pool, q2);
      EXPECT_NE(first.logl, want.logl) << tag;  // the two parameter sets differ in the pass
      EXPECT_EQ(second.logl, want.logl) << tag;
      EXPECT_EQ(second.der, want.der) << tag;
      EXPECT_EQ(second.der2a, want.der2a) << tag;
      EXPECT_EQ(second.der2b, want.der2b) << tag;
      EXPECT_EQ(second.theta, want.theta) << tag;
      EXPECT_EQ(second.psd, want.psd) << tag;
      EXPECT_EQ(second.theta2, want.theta2) << tag;
      EXPECT_EQ(second.thetav, want.thetav) << tag;
    }
}

// Passes over parts of the subjects (one of a single subject, one empty), with the grid adapted
// to a posterior: their exact sums, merged in any order, some of them through their serial form,
// give the bits of the pass over all subjects.
TEST_P(MomentPass, PartsMergeToTheBitsOfTheWholePass) {
  const auto [cycles, ncov] = GetParam();
  truth t{{1.0, 0.5, -0.3}, {-0.2, 0.4}, {0.1, -0.3, 0.2}, {0.2, -0.1, 0.4}};
  t.spar.resize(ncov + 1);
  const dataset d = simulate(203, 1, 30, 3, 2, 3, ncov, t, 64 + cycles + 5 * ncov);
  const params q = passparams(ncov);
  // the posterior that centres the grids: a pass with the standard rule
  const passresult first = evaluate(d, q, cycles, 11, ncov);
  const passdata pd{d.idni, d.y, d.x, d.u, d.w, d.nc2, static_cast<int>(d.y.size()), d.p, d.r};
  const rule g = makerule(11);
  const size_t nc = static_cast<size_t>(d.nc2);
  std::vector<double> theta(nc), psd(nc), theta2(2 * nc), thetav(3 * nc);
  const passeb eb{first.theta, first.psd, first.theta2, first.thetav, theta, psd, theta2, thetav};
  workpool pool(3);
  const auto over = [&](int from, int count) {
    momentpass mp;
    setpass(mp, pd, cycles, cycles == 1 ? 1 : d.s, ncov, 11, 1, g.z, g.a, from, count, pool, 0);
    runmoments(mp, pool, eb, q.beta, q.alpha, std::span(q.tau).first(static_cast<size_t>(mp.s)), q.spar);
    return mp;
  };
  const momentpass whole = over(0, d.nc2);
  const int cuts[] = {0, 1, 57, 57, 140, 203};
  std::vector<momentpass> parts;
  for (size_t k = 0; k + 1 < std::size(cuts); ++k) parts.push_back(over(cuts[k], cuts[k + 1] - cuts[k]));
  std::vector<size_t> order(parts.size());
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 gen(cycles * 10 + ncov);
  for (int round = 0; round < 4; ++round) {
    momentpass merged = parts[0];
    std::fill(merged.sums.begin(), merged.sums.end(), exactsum{});
    for (size_t k : order)
      for (size_t e = 0; e < merged.sums.size(); ++e) {
        if (k % 2 == 1) {  // through the serial form, as a part sent from elsewhere arrives
          std::vector<unsigned char> bytes;
          exactwrite(parts[k].sums[e], bytes);
          exactsum back;
          ASSERT_EQ(bytes.size(), exactread(bytes, back));
          exactmerge(merged.sums[e], back);
        } else {
          exactmerge(merged.sums[e], parts[k].sums[e]);
        }
      }
    roundsums(merged);
    const std::string tag = "order " + std::to_string(round);
    EXPECT_EQ(whole.logl, merged.logl) << tag;
    EXPECT_EQ(whole.der, merged.der) << tag;
    EXPECT_EQ(whole.der2a, merged.der2a) << tag;
    EXPECT_EQ(whole.der2b, merged.der2b) << tag;
    std::shuffle(order.begin(), order.end(), gen);
  }
  // and the whole pass is the one the engine runs
  passopts o;
  o.theta = first.theta, o.psd = first.psd, o.theta2 = first.theta2, o.thetav = first.thetav;
  passresult engine;
  onepass(d.idni, d.y, d.x, d.u, d.w, d.nc2, d.p, d.r, d.s, cycles, 11, ncov, q.beta, q.alpha, q.tau, q.spar, engine, o);
  EXPECT_EQ(whole.logl, engine.logl);
  EXPECT_EQ(whole.der2b, engine.der2b);
}

INSTANTIATE_TEST_SUITE_P(Models, MomentPass,
                         ::testing::Values(dercase{1, 0}, dercase{2, 0}, dercase{3, 0}, dercase{3, 1},
                                           dercase{3, 2}));

// ---------------------------------------------------------------------------------------------
// The point kernels of every instruction set the CPU runs give the baseline's bits, on stages
// whose moment rows and derivative rows have odd and even lengths (the wide kernels take two
// entries at a time and the last one alone).

struct kernset {
  const char* name;
  void (*addmoments)(const kernshape&, const double*, const double*, double*);
  void (*addmoments4)(const kernshape&, const double*, const double*, double*);
  void (*tileder)(const kernshape&, const double*, const double*, const double*, double*, double*, double*);
  void (*tilesums)(const kernshape&, const double*, const double*, const double*, double*, double*, double*,
                   double*);
};

TEST(PointKernels, EveryInstructionSetGivesTheBaselineBits) {
  std::vector<kernset> wide;
  if (haveavx2()) wide.push_back({"avx2", avx2::addmoments, avx2::addmoments4, avx2::tileder, avx2::tilesums});
  if (haveavx512())
    wide.push_back({"avx512", avx512::addmoments, avx512::addmoments4, avx512::tileder, avx512::tilesums});
  if (wide.empty()) GTEST_SKIP() << "the CPU runs the baseline kernels only";
  const kernset basek{"base", base::addmoments, base::addmoments4, base::tileder, base::tilesums};
  struct stage {
    int p, r, s, ns;
  };
  const stage stages[] = {{1, 0, 1, 0}, {1, 1, 1, 0}, {2, 1, 1, 1}, {3, 2, 3, 2}, {3, 3, 3, 2}, {2, 2, 2, 3}, {4, 1, 2, 3}};
  rng g{77};
  for (const stage& sg : stages) {
    kernshape k;
    k.p = sg.p, k.r = sg.r, k.s = sg.s, k.ns = sg.ns, k.m = sg.p + sg.r + sg.s, k.npar = k.m + sg.ns;
    k.ng = k.m + 1, k.ng2 = k.ng * (k.ng + 1) / 2;
    std::vector<int> gidx(k.npar), blk(k.npar);
    for (int a = 0; a < k.npar; ++a) {
      gidx[a] = std::min(a, k.m);
      blk[a] = a < k.p ? 0 : a < k.p + k.r ? 1 : 2;
    }
    k.gidx = gidx.data(), k.blk = blk.data();
    const std::size_t nm = static_cast<std::size_t>(nmom) * k.ng2, npar2 = k.npar * (k.npar + 1) / 2;
    const std::size_t nacc = static_cast<std::size_t>(nmultof(k.ns)) * nfn;
    const auto fill = [&](std::size_t n) {
      std::vector<double> v(n);
      for (double& e : v) e = g.norm();
      return v;
    };
    const std::vector<double> g4 = fill(k.ng * 4), w4 = fill(nmom * 4), g1 = fill(k.ng), mom = fill(nm),
                              mom4 = fill(nm * 4), start4 = fill(nm * 4), start1 = fill(nm);
    std::vector<double> pt = fill(tvv + 4 * 3);
    for (int l = 0; l < 4; ++l) pt[tee + l] = std::exp(0.3 * pt[tee + l]), pt[tpra + l] = std::fabs(pt[tpra + l]);
    const std::vector<double> acc1 = fill(k.npar * 4), acc2 = fill(npar2 * 4), accs = fill(nacc * 4);
    struct result {
      std::vector<double> mom1, mom4, dq, acc1, acc2, dqs, acc1s, acc2s, accs;
    };
    const auto runk = [&](const kernset& ks) {
      result r{start1, start4, std::vector<double>(k.npar * 4), acc1, acc2, std::vector<double>(k.npar * 4), acc1,
               acc2, accs};
      ks.addmoments(k, g4.data(), w4.data(), r.mom1.data());
      ks.addmoments4(k, g4.data(), w4.data(), r.mom4.data());
      ks.tileder(k, mom4.data(), g1.data(), pt.data(), r.dq.data(), r.acc1.data(), r.acc2.data());
      ks.tilesums(k, mom.data(), g1.data(), pt.data(), r.dqs.data(), r.acc1s.data(), r.acc2s.data(), r.accs.data());
      return r;
    };
    const result want = runk(basek);
    EXPECT_NE(want.mom4, start4);  // the kernels did add something
    EXPECT_NE(want.acc2s, acc2);
    EXPECT_NE(want.accs, accs);
    for (const kernset& ks : wide) {
      const result got = runk(ks);
      const std::string tag = std::string(ks.name) + " p " + std::to_string(sg.p) + " r " + std::to_string(sg.r) +
                              " s " + std::to_string(sg.s) + " ns " + std::to_string(sg.ns);
      EXPECT_EQ(got.mom1, want.mom1) << tag;
      EXPECT_EQ(got.mom4, want.mom4) << tag;
      EXPECT_EQ(got.dq, want.dq) << tag;
      EXPECT_EQ(got.acc1, want.acc1) << tag;
      EXPECT_EQ(got.acc2, want.acc2) << tag;
      EXPECT_EQ(got.dqs, want.dqs) << tag;
      EXPECT_EQ(got.acc1s, want.acc1s) << tag;
      EXPECT_EQ(got.acc2s, want.acc2s) << tag;
      EXPECT_EQ(got.accs, want.accs) << tag;
    }
  }
}

TEST(PointKernels, ChoiceByInstructionSet) {
  // By CPU: AVX2 where it runs; asked-for sets the CPU lacks fall back to the widest below.
  const kernels& base = kernelsfor(isabase);
  EXPECT_EQ(base.tilesums, &base::tilesums);
  EXPECT_EQ(kernelsfor(isaauto).tilesums, haveavx2() ? &avx2::tilesums : &base::tilesums);
  EXPECT_EQ(kernelsfor(isaavx2).tilesums, haveavx2() ? &avx2::tilesums : &base::tilesums);
  EXPECT_EQ(kernelsfor(isaavx512).tilesums,
            haveavx512() ? &avx512::tilesums : haveavx2() ? &avx2::tilesums : &base::tilesums);
  EXPECT_EQ(kernelsfor(isaavx512).addmoments4,
            haveavx512() ? &avx512::addmoments4 : haveavx2() ? &avx2::addmoments4 : &base::addmoments4);
}

// ---------------------------------------------------------------------------------------------
// Derivatives of a pass against finite differences, grid held fixed.

class PassDerivatives : public ::testing::TestWithParam<dercase> {};

TEST_P(PassDerivatives, GradientAndHessianMatchFiniteDifferences) {
  const auto [cycles, ncov] = GetParam();
  truth t{{1.0, 0.5, -0.3}, {-0.2, 0.4}, {0.1, -0.3, 0.2}, {0.2, -0.1, 0.4}};
  t.spar.resize(ncov + 1);
  t.spar.back() = 0.4;
  const dataset d = simulate(25, 2, 6, 3, 2, 3, ncov, t, 11 + cycles * 3 + ncov);
  // parameters away from the optimum
  params q{{0.8, 0.7, -0.1}, {0.1, 0.2}, {0.3, -0.1, 0.3}, {0.3, -0.2, 0.5}};
  q.spar.resize(ncov + 1);
  const int nq = 5;
  const passresult at = evaluate(d, q, cycles, nq, ncov);
  const std::vector<double> v = flat(q, cycles);
  const int npar = static_cast<int>(v.size());
  ASSERT_EQ(at.der.size(), static_cast<size_t>(npar));
  const double hstep = 1e-5;
  for (int k = 0; k < npar; ++k) {
    std::vector<double> vp = v, vm = v;
    vp[k] += hstep;
    vm[k] -= hstep;
    const passresult pp = evaluate(d, unflat(vp, q, cycles), cycles, nq, ncov);
    const passresult pm = evaluate(d, unflat(vm, q, cycles), cycles, nq, ncov);
    const double fd = (pp.logl - pm.logl) / (2 * hstep);
    EXPECT_NEAR(at.der[k], fd, 1e-6 * (1 + std::fabs(fd))) << "gradient " << k;
    for (int j = 0; j < npar; ++j) {
      const double fdh = (pp.der[j] - pm.der[j]) / (2 * hstep);
      const double exact = packed(at.der2b, k, j) - packed(at.der2a, k, j);
      EXPECT_NEAR(exact, fdh, 1e-6 * (1 + std::fabs(fdh))) << "hessian " << k << "," << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Models, PassDerivatives,
                         ::testing::Values(dercase{1, 0}, dercase{2, 0}, dercase{3, 0}, dercase{3, 1},
                                           dercase{3, 2}));

// ---------------------------------------------------------------------------------------------
// Gaussian random-intercept model in closed form.

// Exact marginal log-likelihood of y_i ~ N(X_i beta, sb2 J + sw2 I).
double exactri(const dataset& d, const std::vector<double>& beta, double sb2, double sw2) {
  double ll = 0;
  int n0 = 0;
  for (int i = 0; i < d.nc2; ++i) {
    const int ni = d.idni[d.nc2 + i];
    double ss = 0, sum = 0;
    for (int j = 0; j < ni; ++j) {
      const int n = n0 + j;
      double xb = 0;
      for (int k = 0; k < d.p; ++k) xb += d.x[k * d.nobs + n] * beta[k];
      const double e = d.y[n] - xb;
      ss += e * e;
      sum += e;
    }
    const double lam = sw2 + ni * sb2;
    const double logdet = (ni - 1) * std::log(sw2) + std::log(lam);
    const double quad = (ss - sb2 / lam * sum * sum) / sw2;
    ll += -0.5 * (ni * std::log(2 * 3.141592653589793) + logdet + quad);
    n0 += ni;
  }
  return ll;
}

class RandomIntercept : public ::testing::TestWithParam<int> {};

TEST_P(RandomIntercept, AdaptiveQuadratureIsExactUpToTheWeights) {
  const int nq = GetParam();
  truth t{{2.0, 0.5}, {std::log(0.8)}, {std::log(1.5)}, {0}};
  const dataset d = simulate(40, 3, 9, 2, 1, 1, 0, t, 77, false);
  enginesettings set;
  set.nq = nq;
  set.aquad = 1;
  set.conv = 1e-9;
  set.maxit = 100;
  const recorder io = fit(d, set, starting(d, 0));
  ASSERT_GE(io.fits.size(), 1u);
  const fitcopy& m1 = io.fits[0];
  ASSERT_LE(m1.fit.maxder, set.conv);
  std::vector<double> z(nq), a(nq);
  EXPECT_TRUE(hermit(z, a, nq, 1e-8).ok);
  double wsum = 0;
  for (double v : a) wsum += v;
  const double exact = exactri(d, m1.beta, std::exp(m1.alpha[0]), std::exp(m1.tau[0]));
  const double want = exact + d.nc2 * std::log(wsum);
  EXPECT_NEAR(m1.fit.logl, want, 1e-10 * std::fabs(want));
}

INSTANTIATE_TEST_SUITE_P(Points, RandomIntercept, ::testing::Values(2, 3, 11));

// Model 2 is Gaussian in the random location too: y_i ~ N(X beta, s s' + D) with s_j the BS
// standard deviation from observation j's own u row and D the WS variances from the w rows.
double exactmodel2(const dataset& d, const std::vector<double>& beta, const std::vector<double>& alpha,
                   const std::vector<double>& tau) {
  double ll = 0;
  int n0 = 0;
  for (int i = 0; i < d.nc2; ++i) {
    const int ni = d.idni[d.nc2 + i];
    double logdet = 0, sds = 0, eds = 0, ede = 0;  // sum log d, s'D^-1 s, e'D^-1 s, e'D^-1 e
    for (int j = 0; j < ni; ++j) {
      const int n = n0 + j;
      double xb = 0, ua = 0, wt = 0;
      for (int k = 0; k < d.p; ++k) xb += d.x[k * d.nobs + n] * beta[k];
      for (int k = 0; k < d.r; ++k) ua += d.u[k * d.nobs + n] * alpha[k];
      for (int k = 0; k < d.s; ++k) wt += d.w[k * d.nobs + n] * tau[k];
      const double sj = std::exp(ua / 2), dj = std::exp(wt), e = d.y[n] - xb;
      logdet += std::log(dj);
      sds += sj * sj / dj;
      eds += e * sj / dj;
      ede += e * e / dj;
    }
    logdet += std::log(1 + sds);
    const double quad = ede - eds * eds / (1 + sds);
    ll += -0.5 * (ni * std::log(2 * 3.141592653589793) + logdet + quad);
    n0 += ni;
  }
  return ll;
}

TEST(RandomIntercept, ModelTwoWithCovariatesIsExactUpToTheWeights) {
  truth t{{1.0, 0.5, -0.4}, {-0.3, 0.5}, {0.2, 0.4, -0.3}, {0}};
  const dataset d = simulate(50, 2, 9, 3, 2, 3, 0, t, 88, false);
  enginesettings set;
  set.nq = 5;
  set.aquad = 1;
  set.conv = 1e-9;
  const recorder io = fit(d, set, starting(d, 0));
  ASSERT_GE(io.fits.size(), 2u);
  const fitcopy& m2 = io.fits[1];
  ASSERT_EQ(m2.fit.cycles, 2);
  ASSERT_LE(m2.fit.maxder, set.conv);
  std::vector<double> z(set.nq), a(set.nq);
  EXPECT_TRUE(hermit(z, a, set.nq, 1e-8).ok);
  double wsum = 0;
  for (double v : a) wsum += v;
  const double want = exactmodel2(d, m2.beta, m2.alpha, m2.tau) + d.nc2 * std::log(wsum);
  EXPECT_NEAR(m2.fit.logl, want, 1e-10 * std::fabs(want));
}

TEST(RandomIntercept, FixedQuadratureApproachesExactAsPointsGrow) {
  truth t{{1.0}, {std::log(0.5)}, {std::log(1.0)}, {0}};
  const dataset d = simulate(30, 1, 3, 1, 1, 1, 0, t, 5, false);
  params q{{1.1}, {std::log(0.6)}, {std::log(0.9)}, {0}};
  const double exact = exactri(d, q.beta, 0.6, 0.9);
  double last = 1e300;
  for (int nq : {3, 7, 15, 31}) {
    const double err = std::fabs(evaluate(d, q, 1, nq, 0).logl - exact);
    EXPECT_LT(err, last) << nq;
    last = err;
  }
  EXPECT_LT(last, 1e-5 * std::fabs(exact));
}

// The random-scale likelihood by brute force: each subject's double integral over (theta1,
// theta2) with a fine trapezoidal rule on [-9, 9]^2, an independent check of the model itself
// (the mean, the BS and WS variances and the scale terms) rather than of the derivatives.
double bruteforce3(const dataset& d, const params& q, int ncov) {
  const int ng = 361;
  const double lo = -9, step = 18.0 / (ng - 1), pi = 3.141592653589793;
  std::vector<double> g(ng), wg(ng);
  for (int k = 0; k < ng; ++k) {
    g[k] = lo + k * step;
    wg[k] = step * std::exp(-0.5 * g[k] * g[k]) / std::sqrt(2 * pi) * (k == 0 || k == ng - 1 ? 0.5 : 1.0);
  }
  double ll = 0;
  int n0 = 0;
  for (int i = 0; i < d.nc2; ++i) {
    const int ni = d.idni[d.nc2 + i];
    double li = 0;
    for (int a = 0; a < ng; ++a)
      for (int b = 0; b < ng; ++b) {
        const double t1 = g[a], t2 = g[b];
        double lp = 0;
        for (int j = 0; j < ni; ++j) {
          const int n = n0 + j;
          double xb = 0, ua = 0, wt = 0;
          for (int k = 0; k < d.p; ++k) xb += d.x[k * d.nobs + n] * q.beta[k];
          for (int k = 0; k < d.r; ++k) ua += d.u[k * d.nobs + n] * q.alpha[k];
          for (int k = 0; k < d.s; ++k) wt += d.w[k * d.nobs + n] * q.tau[k];
          double eta = wt;
          if (ncov == 0) eta += q.spar[0] * t2;
          if (ncov == 1) eta += q.spar[0] * t1 + q.spar[1] * t2;
          if (ncov == 2) eta += q.spar[0] * t1 + q.spar[1] * t1 * t1 + q.spar[2] * t2;
          const double e = d.y[n] - xb - t1 * std::exp(ua / 2);
          lp += -0.5 * (std::log(2 * pi) + eta + e * e / std::exp(eta));
        }
        li += wg[a] * wg[b] * std::exp(lp);
      }
    ll += std::log(li);
    n0 += ni;
  }
  return ll;
}

class RandomScaleLikelihood : public ::testing::TestWithParam<int> {};

TEST_P(RandomScaleLikelihood, QuadratureMatchesBruteForceIntegration) {
  const int ncov = GetParam();
  truth t{{1.0, 0.5}, {-0.3, 0.4}, {0.2, 0.3}, {0.3, -0.1, 0.5}};
  t.spar.resize(ncov + 1);
  t.spar.back() = 0.5;
  const dataset d = simulate(6, 2, 4, 2, 2, 2, ncov, t, 500 + ncov);
  params q{{0.9, 0.6}, {-0.2, 0.3}, {0.1, 0.2}, {0.25, -0.05, 0.45}};
  q.spar.resize(ncov + 1);
  q.spar.back() = 0.45;
  const int nq = 69;  // the scale dimension needs many points; fewer leave errors near 1e-6
  std::vector<double> z(nq), a(nq);
  EXPECT_TRUE(hermit(z, a, nq, 1e-8).ok);
  double wsum = 0;
  for (double v : a) wsum += v;
  const double want = bruteforce3(d, q, ncov) + 2 * d.nc2 * std::log(wsum);
  const double got = evaluate(d, q, 3, nq, ncov).logl;
  EXPECT_NEAR(got, want, 2e-8 * std::fabs(want));
}

INSTANTIATE_TEST_SUITE_P(Ncov, RandomScaleLikelihood, ::testing::Values(0, 1, 2));

// ---------------------------------------------------------------------------------------------
// Standard errors and convergence.

class Converged : public ::testing::TestWithParam<dercase> {};

TEST_P(Converged, StandardErrorsAreTheInverseFiniteDifferenceHessian) {
  const auto [cycles, ncov] = GetParam();
  truth t{{1.0, 0.5}, {-0.3, 0.3}, {0.2, 0.4}, {0.2, 0.1, 0.3}};
  t.spar.resize(ncov + 1);
  t.spar.back() = 0.5;
  const dataset d = simulate(80, 5, 12, 2, 2, 2, ncov, t, 300 + ncov);
  enginesettings set;
  set.nq = 7;
  set.aquad = 0;
  set.ncov = ncov;
  set.conv = 1e-7;
  set.maxit = 200;
  const recorder io = fit(d, set, starting(d, ncov));
  const fitcopy* m = nullptr;
  for (const auto& f : io.fits)
    if (f.fit.cycles == cycles) m = &f;
  ASSERT_NE(m, nullptr);
  EXPECT_LE(m->fit.maxder, set.conv);
  EXPECT_LT(m->fit.iter - 1, set.maxit);
  params q{m->beta, m->alpha, m->tau, m->spar};
  if (cycles == 1) q.tau = {m->tau[0], 0.0};
  if (cycles < 3) q.spar.assign(ncov + 1, 0.0);
  const std::vector<double> v = flat(q, cycles);
  const int npar = static_cast<int>(v.size());
  ASSERT_EQ(m->se.size(), static_cast<size_t>(npar));
  // information = minus the finite-difference Hessian of logl, inverted by the kernel
  std::vector<double> info(static_cast<size_t>(npar) * (npar + 1) / 2);
  const double hstep = 1e-5;
  std::vector<std::vector<double>> grad(npar);
  for (int k = 0; k < npar; ++k) {
    std::vector<double> vp = v, vm = v;
    vp[k] += hstep;
    vm[k] -= hstep;
    const passresult pp = evaluate(d, unflat(vp, q, cycles), cycles, set.nq, ncov);
    const passresult pm = evaluate(d, unflat(vm, q, cycles), cycles, set.nq, ncov);
    grad[k].resize(npar);
    for (int j = 0; j < npar; ++j) grad[k][j] = (pp.der[j] - pm.der[j]) / (2 * hstep);
  }
  for (int k = 0; k < npar; ++k)
    for (int j = 0; j <= k; ++j) info[static_cast<size_t>(k) * (k + 1) / 2 + j] = -(grad[k][j] + grad[j][k]) / 2;
  double det = 0;
  int ier = 0;
  std::vector<double> wk(npar);
  invs(info, npar, det, wk, ier);
  ASSERT_EQ(ier, 0);
  for (int k = 0; k < npar; ++k)
    EXPECT_NEAR(m->se[k], std::sqrt(std::fabs(packed(info, k, k))), 1e-4 * m->se[k]) << "se " << k;
}

INSTANTIATE_TEST_SUITE_P(Models, Converged,
                         ::testing::Values(dercase{1, 0}, dercase{2, 0}, dercase{3, 0}, dercase{3, 1},
                                           dercase{3, 2}));

// ---------------------------------------------------------------------------------------------
// Iteration control.

dataset smallset(std::uint64_t seed = 21, int ncov = 1) {
  truth t{{1.0, 0.5, 0.3}, {-0.3, 0.3}, {0.2, 0.4, -0.2}, {0.2, 0.4}};
  if (ncov == 0) t.spar = {0.4};
  return simulate(60, 4, 10, 3, 2, 3, ncov, t, seed);
}

// Ridges of the Newton-Raphson/BHHH lines of one model, by pass.
std::vector<std::pair<int, double>> ridges(const recorder& io, int model) {
  std::vector<std::pair<int, double>> out;
  for (size_t k = 0; k < io.lines.size(); ++k)
    if (io.linemodel[k] == model &&
        (io.lines[k].kind == passkind::newton || io.lines[k].kind == passkind::bhhh))
      out.push_back({io.lines[k].iter, io.lines[k].ridge});
  return out;
}

bool anyrejected(const recorder& io) {
  for (const auto& l : io.lines)
    if (l.kind == passkind::rejected) return true;
  return false;
}

TEST(RidgeSchedule, ModelTwoAndThreeDropTheirStartingRidge) {
  const dataset d = smallset();
  enginesettings set;
  set.nq = 5;
  set.aquad = 0;  // a fixed likelihood surface: no rejection near the optimum
  set.ncov = 1;
  set.conv = 0;  // never converged: every model runs to maxit
  set.maxit = 12;
  const recorder io = fit(d, set, starting(d, 1));
  ASSERT_FALSE(anyrejected(io));
  ASSERT_EQ(io.headers, (std::vector<int>{1, 2, 3}));
  for (auto [it, rd] : ridges(io, 1)) EXPECT_EQ(rd, 0.0) << it;
  for (auto [it, rd] : ridges(io, 2)) EXPECT_EQ(rd, it < 5 ? 0.1 : 0.0) << it;
  for (auto [it, rd] : ridges(io, 3)) EXPECT_EQ(rd, it < 10 ? 0.2 : 0.0) << it;
  // 12 regular passes (the 12th decides the stop at maxit) and a final pass without a method line
  EXPECT_EQ(ridges(io, 3).size(), 12u);
  EXPECT_EQ(io.fits.back().fit.iter - 1, 13);
}

TEST(IterationControl, MaxitOneGivesTwoPasses) {
  const dataset d = smallset();
  enginesettings set;
  set.nq = 5;
  set.maxit = 1;
  const recorder io = fit(d, set, starting(d, 1));
  ASSERT_EQ(io.fits.size(), 3u);
  for (const auto& f : io.fits) EXPECT_EQ(f.fit.iter - 1, 2);
}

// The final pass of model 3 within the first five passes applies half its correction; the
// "maximum correction" line shows the whole one.
TEST(IterationControl, ModelThreeHalvesItsFirstFiveCorrections) {
  const dataset d = smallset();
  for (int maxit : {1, 4, 5, 6}) {
    enginesettings set;
    set.nq = 5;
    set.ncov = 1;
    set.maxit = maxit;
    set.conv = 0;
    const recorder io = fit(d, set, starting(d, 1));
    const fitcopy& m3 = io.fits.back();
    ASSERT_EQ(m3.fit.cycles, 3);
    double shown = -1;
    for (size_t k = 0; k < io.lines.size(); ++k)
      if (io.linemodel[k] == 3 && io.lines[k].kind == passkind::maxcorr) shown = io.lines[k].a;
    double applied = 0;
    for (double c : m3.corec) applied = std::max(applied, std::fabs(c));
    const int finalpass = maxit + 1;
    EXPECT_DOUBLE_EQ(applied, finalpass <= 5 ? 0.5 * shown : shown) << maxit;
  }
}

// A stop request after a pass ends the model as the iteration limit would (a final pass at the
// corrected parameters), marks it stopped, and fits no later model.
TEST(IterationControl, StopRequestEndsTheModelLikeTheIterationLimit) {
  const dataset d = smallset();
  enginesettings set;
  set.nq = 5;
  set.aquad = 0;
  set.ncov = 1;
  set.conv = 0;
  set.maxit = 3;
  const recorder limit = fit(d, set, starting(d, 1));
  ASSERT_FALSE(anyrejected(limit));
  set.maxit = 50;
  for (int model : {1, 3}) {
    recorder io;
    // stop after the third pass of the model: the models before it take 4 passes each at maxit 3,
    // and the engine asks once more before each of them
    io.stopat = 3 + (model == 3 ? 2 * 4 + 2 : 0);
    int s = d.s;
    startvals w = starting(d, 1);
    enginesettings st = set;
    if (model == 3) st.maxit = 3;  // the models before it as in the limited run
    zelmoranest(d.idni, d.y, d.x, d.u, d.w, d.nc2, d.p, d.r, s, st, w.thetaem, w.pvarem, w.beta, w.alpha, w.tau,
                w.spar, io);
    ASSERT_EQ(io.fits.size(), static_cast<size_t>(model)) << model;
    const fitcopy& a = io.fits.back();
    const fitcopy& b = limit.fits[static_cast<size_t>(model) - 1];
    EXPECT_TRUE(a.fit.stopped);
    EXPECT_EQ(a.fit.iter - 1, 4);
    EXPECT_EQ(a.fit.logl, b.fit.logl);
    EXPECT_EQ(a.beta, b.beta);
    EXPECT_EQ(a.se, b.se);
    EXPECT_EQ(a.vcov, b.vcov);
    EXPECT_EQ(io.asked, io.stopat) << "not asked again once stopped";
    for (size_t k = 0; k + 1 < io.fits.size(); ++k) EXPECT_FALSE(io.fits[k].fit.stopped);
  }
  for (const auto& f : limit.fits) EXPECT_FALSE(f.fit.stopped);
  // a no before model 2 fits model 1 only, as it would have been fitted anyway
  recorder io;
  io.stopat = 4 + 1;
  set.maxit = 3;
  const startvals sv = starting(d, 1);
  startvals w = sv;
  int s = d.s;
  zelmoranest(d.idni, d.y, d.x, d.u, d.w, d.nc2, d.p, d.r, s, set, w.thetaem, w.pvarem, w.beta, w.alpha, w.tau,
              w.spar, io);
  ASSERT_EQ(io.fits.size(), 1u);
  EXPECT_FALSE(io.fits[0].fit.stopped);
  EXPECT_EQ(io.fits[0].beta, limit.fits[0].beta);
  EXPECT_EQ(io.headers, std::vector<int>{1});
}

TEST(IterationControl, OneWsColumnFitsModelsOneAndThree) {
  truth t{{1.0, 0.5}, {-0.3}, {0.2}, {0.3, 0.4}};
  const dataset d = simulate(60, 4, 10, 2, 1, 1, 1, t, 9);
  enginesettings set;
  set.nq = 5;
  set.ncov = 1;
  const recorder io = fit(d, set, starting(d, 1));
  EXPECT_EQ(io.headers, (std::vector<int>{1, 3}));
  ASSERT_EQ(io.fits.size(), 2u);
  EXPECT_EQ(io.fits[1].fit.npar, 2 + 1 + 1 + 2);
}

// A pass whose log-likelihood falls below the best accepted one is rejected and the parameters
// return to the best point with half the correction: no rejected point ever becomes the base,
// and the model ends no worse than the best point it visited.
TEST(IterationControl, RejectedPassReturnsToTheBestPoint) {
  const dataset d = smallset(21, 1);
  startvals sv = starting(d, 1);
  for (double& b : sv.beta) b += 3.0;  // far away: full Newton steps overshoot
  sv.alpha[0] = 2.0;
  enginesettings set;
  set.nq = 5;
  set.aquad = 0;
  set.ncov = 1;
  set.maxit = 60;
  const recorder io = fit(d, set, sv);
  ASSERT_EQ(io.fits.size(), 3u);
  int found = 0;
  for (int model = 1; model <= 3; ++model) {
    double best = -INFINITY;
    bool rejected = false;
    for (size_t k = 0; k < io.lines.size(); ++k) {
      if (io.linemodel[k] != model) continue;
      const passline& l = io.lines[k];
      if (l.kind == passkind::rejected) {
        rejected = true;
        ++found;
      } else if (l.kind == passkind::loglik) {
        const bool below = l.a < best - rejectq * std::fabs(l.a);
        if (rejected) {
          EXPECT_TRUE(below || !std::isfinite(l.a)) << "model " << model << " pass " << l.iter;
        } else {
          EXPECT_FALSE(below) << "model " << model << " pass " << l.iter << " accepted below the best";
          best = std::max(best, l.a);
        }
        rejected = false;
      }
    }
    EXPECT_GE(io.fits[model - 1].fit.logl, best - rejectq * std::fabs(best)) << model;
  }
  EXPECT_GT(found, 0) << "the fixture no longer produces a rejected pass";
}

// ---------------------------------------------------------------------------------------------
// An outcome on a small scale has densities above 1 and a positive log-likelihood.

TEST(SmallScale, PositiveLogLikelihoodConvergesToRescaledEstimates) {
  const dataset d = smallset(33, 1);
  dataset ds = d;
  const double c = 0.01;
  for (double& v : ds.y) v *= c;
  enginesettings set;
  set.nq = 7;
  set.ncov = 1;
  set.conv = 1e-6;
  // Equivalent starting values on both scales (the random-scale start from log(1 + variance) is
  // not scale-free, so the scaled data's own start would begin model 3 near a saddle).
  const startvals sa = starting(d, 1);
  startvals sb = sa;
  const double shift0 = 2 * std::log(c);
  for (double& v : sb.beta) v *= c;
  sb.alpha[0] += shift0;
  sb.tau[0] += shift0;
  for (double& v : sb.thetaem) v *= c;
  for (double& v : sb.pvarem) v *= c * c;
  const recorder a = fit(d, set, sa);
  const recorder b = fit(ds, set, sb);
  ASSERT_EQ(a.fits.size(), b.fits.size());
  EXPECT_GT(b.fits[0].fit.logl, 0.0);
  EXPECT_FALSE(anyrejected(b));
  const double shift = 2 * std::log(c);
  for (size_t m = 0; m < a.fits.size(); ++m) {
    const fitcopy& fa = a.fits[m];
    const fitcopy& fb = b.fits[m];
    EXPECT_LT(fb.fit.iter - 1, set.maxit);
    for (size_t k = 0; k < fa.beta.size(); ++k) EXPECT_NEAR(fb.beta[k], c * fa.beta[k], 1e-4 * c) << m;
    EXPECT_NEAR(fb.alpha[0], fa.alpha[0] + shift, 1e-4);
    EXPECT_NEAR(fb.tau[0], fa.tau[0] + shift, 1e-4);
    for (size_t k = 1; k < fa.alpha.size(); ++k) EXPECT_NEAR(fb.alpha[k], fa.alpha[k], 1e-4);
    for (size_t k = 1; k < fa.tau.size(); ++k) EXPECT_NEAR(fb.tau[k], fa.tau[k], 1e-4);
    for (size_t k = 0; k < fa.spar.size(); ++k) EXPECT_NEAR(fb.spar[k], fa.spar[k], 1e-4);
    EXPECT_NEAR(fb.fit.logl, fa.fit.logl - d.nobs * std::log(c), 1e-6 * std::fabs(fa.fit.logl));
  }
}

// ---------------------------------------------------------------------------------------------
// Recovery of simulated parameters.

// Whole fits: the iterations and every result the same bits for any number of threads, with the
// quadrature check on, also when only some of the threads asked for could be started (failat: the
// worker whose start fails), at worst none but the caller's.
TEST(Threads, FitsAreTheSameBitsForAnyThreadCount) {
  truth t{{1.0, 0.5}, {-0.3, 0.3}, {0.2, 0.4}, {0.3, 0.5}};
  const dataset d = simulate(120, 3, 20, 2, 2, 2, 1, t, 4242);
  enginesettings set;
  set.nq = 7;
  set.ncov = 1;
  set.quadcheck = true;
  const startvals sv = starting(d, 1);
  set.threads = 1;
  const recorder one = fit(d, set, sv);
  ASSERT_EQ(one.fits.size(), 3u);
  EXPECT_EQ(one.threads, 1);
  for (auto [threads, failat] : {std::pair{2, 0}, {5, 0}, {16, 0}, {16, 1}, {16, 4}, {40, 0}}) {
    set.threads = threads;
    failworker.store(failat);
    const recorder io = fit(d, set, sv);
    failworker.store(0);
    // at most one thread per four of the 120 subjects
    EXPECT_EQ(io.threads, failat > 0 ? failat : std::min(threads, 30)) << threads << " " << failat;
    EXPECT_EQ(io.warning.empty(), failat == 0) << io.warning;
    ASSERT_EQ(io.fits.size(), one.fits.size());
    ASSERT_EQ(io.lines.size(), one.lines.size()) << threads;
    for (size_t k = 0; k < io.lines.size(); ++k) {
      EXPECT_EQ(io.lines[k].a, one.lines[k].a) << threads << " line " << k;
      EXPECT_EQ(io.lines[k].b, one.lines[k].b) << threads << " line " << k;
    }
    for (size_t m = 0; m < io.fits.size(); ++m) {
      const fitcopy &a = io.fits[m], &b = one.fits[m];
      EXPECT_EQ(a.fit.logl, b.fit.logl) << threads;
      EXPECT_EQ(a.fit.devcheck, b.fit.devcheck) << threads;
      for (auto [u, v] : {std::pair{&a.beta, &b.beta}, std::pair{&a.alpha, &b.alpha}, std::pair{&a.tau, &b.tau},
                          std::pair{&a.spar, &b.spar}, std::pair{&a.se, &b.se}, std::pair{&a.vcov, &b.vcov},
                          std::pair{&a.theta, &b.theta}, std::pair{&a.psd, &b.psd}, std::pair{&a.theta2, &b.theta2},
                          std::pair{&a.thetav, &b.thetav}, std::pair{&a.zerr, &b.zerr}})
        EXPECT_EQ(*u, *v) << threads << " model " << m + 1;
    }
  }
  EXPECT_EQ(one.fits[2].fit.nqcheck, 17);
  EXPECT_LT(std::fabs(one.fits[2].fit.devcheck), 1.0);
}

// Whole fits over partitions of the subjects (each with its own copy of its subjects' data and
// grid state, their sums merged exactly): every progress line and result of all three models the
// bits of the fit over one, for uneven ranges, either order of merging, one or several threads,
// partitions of one subject each, and with the copy step of model 3 following moved modes
// (adaptive) or the standard rule (aquad 0).
TEST(Partitions, FitsAreTheSameBitsOverAnyPartitions) {
  truth t{{1.0, 0.5}, {-0.3, 0.3}, {0.2, 0.4}, {0.3, 0.5}};
  const dataset big = simulate(120, 3, 20, 2, 2, 2, 1, t, 4242), small = simulate(9, 2, 30, 2, 2, 2, 1, t, 77);
  const struct {
    const dataset* d;
    int aquad, threads, partitions;
    bool reversed;
  } cases[] = {{&big, 1, 1, 3, false}, {&big, 1, 1, 7, true},  {&big, 1, 4, 3, true},  {&big, 1, 3, 7, false},
               {&big, 0, 1, 7, true},  {&small, 1, 1, 9, true}, {&small, 1, 2, 4, false}};
  for (const auto& c : cases) {
    enginesettings set;
    set.nq = 7;
    set.ncov = 1;
    set.quadcheck = true;
    set.aquad = c.aquad;
    const startvals sv = starting(*c.d, 1);
    const recorder one = fit(*c.d, set, sv);
    ASSERT_EQ(one.fits.size(), 3u);
    set.threads = c.threads;
    set.partitions = c.partitions;
    set.mergereversed = c.reversed;
    expectsamefits(fit(*c.d, set, sv), one,
                   std::to_string(c.d->nc2) + " subjects, aquad " + std::to_string(c.aquad) + ", " +
                       std::to_string(c.threads) + " threads, " + std::to_string(c.partitions) + " partitions" +
                       (c.reversed ? " merged in reverse" : ""));
  }
}

// The worker pool: every task of every run exactly once, on a thread the pool names, whether the
// workers are still watching for the next run or have gone to sleep (a few at a time after short
// pauses, all after long ones); a task's exception reaches the caller and the pool goes on working.
TEST(WorkPool, EveryTaskOnceInRunsBackToBackAndAfterSleeping) {
  for (int nthreads : {2, 4, 15}) {
    workpool pool(nthreads);
    ASSERT_EQ(pool.size(), nthreads);
    EXPECT_EQ(pool.shortfall(), "");
    std::vector<std::atomic<int>> hits(400);
    std::atomic<int> badthread{0};
    for (int run = 0; run < 3000; ++run) {
      const int n = 1 + (run * 37) % 400;  // counts that rise and fall between runs
      for (int k = 0; k < n; ++k) hits[k].store(0);
      pool.run(n, [&](int task, int thread) {
        if (thread < 0 || thread >= nthreads) badthread.fetch_add(1);
        hits[task].fetch_add(1);
      });
      for (int k = 0; k < n; ++k) ASSERT_EQ(hits[k].load(), 1) << nthreads << " run " << run << " task " << k;
      if (run % 1000 == 999) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // workers sleep
      if (run % 50 == 49) std::this_thread::sleep_for(std::chrono::microseconds(300 * (run % 7)));
    }
    EXPECT_EQ(badthread.load(), 0);
  }
}

// How long a waiting thread spins: the full budget (twice a wake-up, within bounds) while one of
// the last two waits was that short, briefly after two longer ones or once descheduled.
TEST(WorkPool, SpinBudgetFollowsTheRecentWaits) {
  using sb = spinbudget;
  constexpr std::int64_t us = 1000;
  struct step {
    std::int64_t wake, wait1, wait2;  // wake-up estimate; the waits before, the latest last
    std::int64_t want;
  };
  for (const step& c : {step{100 * us, 0, 0, 200 * us},                 // a new thread: full
                        step{100 * us, 150 * us, 5000 * us, 200 * us},  // one long wait: still full
                        step{100 * us, 5000 * us, 150 * us, 200 * us},
                        step{100 * us, 300 * us, 250 * us, sb::brief},  // both longer than the budget
                        step{10 * us, 40 * us, 40 * us, sb::shortest},  // floor of the full budget
                        step{5000 * us, 400 * us, 3000 * us, sb::longest}}) {  // its cap
    sb b;
    b.waited(c.wait1);
    b.waited(c.wait2);
    EXPECT_EQ(b.budget(c.wake, 0), c.want) << c.wake << " " << c.wait1 << " " << c.wait2;
  }
  sb b;
  b.descheduled(1000 * us);
  EXPECT_EQ(b.budget(100 * us, 1000 * us + sb::calm - 1), sb::brief);
  EXPECT_EQ(b.budget(100 * us, 1000 * us + sb::calm), 200 * us);
}

// Between runs far apart (a serial phase, the result files) the workers sleep instead of spinning:
// 20 pauses of 20 ms with 7 workers cost the process little CPU time (spinning 5 ms after each
// run, as this pool once did, costs 700 ms).
TEST(WorkPool, IdleWorkersSleepThroughLongPauses) {
  const auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  };
  workpool pool(8);
  std::atomic<int> done{0};
  pool.run(64, [&](int, int) { done.fetch_add(1); });
  const double c0 = cpu();
  for (int k = 0; k < 20; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pool.run(64, [&](int, int) { done.fetch_add(1); });
  }
  EXPECT_EQ(done.load(), 21 * 64);
  EXPECT_LT(cpu() - c0, 0.06);
}

// Runs the pool `runs` times over rising and falling task counts; false when a task ran twice or
// not at all, or on a thread the pool does not have.
bool everytaskonce(workpool& pool, int runs) {
  std::vector<std::atomic<int>> hits(200);
  std::atomic<int> badthread{0};
  for (int run = 0; run < runs; ++run) {
    const int n = 1 + (run * 37) % 200;
    for (int k = 0; k < n; ++k) hits[k].store(0);
    pool.run(n, [&](int task, int thread) {
      if (thread < 0 || thread >= pool.size()) badthread.fetch_add(1);
      hits[task].fetch_add(1);
    });
    for (int k = 0; k < n; ++k)
      if (hits[k].load() != 1) return false;
  }
  return badthread.load() == 0;
}

// A worker the system will not start: the pool works on those that did (the k-1 before it and
// the caller), says so in one line, and is taken down without waiting on anything.
TEST(WorkPool, RunsOnTheThreadsThatStarted) {
  for (int failat : {1, 2, 5}) {
    failworker.store(failat);
    workpool pool(8);
    failworker.store(0);
    EXPECT_EQ(pool.size(), failat);
    EXPECT_EQ(pool.shortfall(), "only " + std::to_string(failat) +
                                    " of 8 threads could be started (Resource temporarily unavailable): the "
                                    "passes run on " + std::to_string(failat) + ", with the same results");
    EXPECT_TRUE(everytaskonce(pool, 500)) << failat;
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELMORAN_CAPPED_AS 0  // the sanitizers' shadow memory does not fit under a cap
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELMORAN_CAPPED_AS 0
#endif
#endif
#ifndef ZELMORAN_CAPPED_AS
#define ZELMORAN_CAPPED_AS 1
#endif

#if ZELMORAN_CAPPED_AS
// The real refusal: in a child whose address space ends 40 MB above its present size, 63 worker
// stacks (8 MB each or more) cannot all be mapped. The pool starts what fits and works.
// The child's part: caps the address space, starts the pool and runs it; the exit status says
// whether it worked.
[[noreturn]] void cappedpool() {
  alarm(60);  // a hang ends the child by a signal, which fails the test
  long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (40L << 20);
  const rlimit lim{cap, cap};
  if (setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(3);
  workpool pool(64);
  std::fprintf(stderr, "%d threads: %s\n", pool.size(), pool.shortfall().c_str());
  const bool fewer = pool.size() >= 1 && pool.size() < 64 && !pool.shortfall().empty();
  std::_Exit(fewer && everytaskonce(pool, 200) ? 0 : 1);
}

TEST(WorkPool, AnAddressSpaceCapLeavesThePoolOnTheThreadsThatFit) {
  EXPECT_EXIT(cappedpool(), ::testing::ExitedWithCode(0), "threads could be started");
}
#endif

TEST(WorkPool, ATasksExceptionReachesTheCallerAfterTheOthers) {
  workpool pool(4);
  std::atomic<int> done{0};
  EXPECT_THROW(pool.run(64,
                        [&](int task, int) {
                          if (task == 5) throw std::runtime_error("task 5");
                          done.fetch_add(1);
                        }),
               std::runtime_error);
  EXPECT_EQ(done.load(), 63);
  done.store(0);
  pool.run(64, [&](int, int) { done.fetch_add(1); });
  EXPECT_EQ(done.load(), 64);
}

TEST(Recovery, EstimatesWithinThreeStandardErrors) {
  truth t{{2.0, 0.5, 0.4}, {-0.2, 0.5}, {0.1, 0.4, -0.3}, {0.3, 0.5}};
  const dataset d = simulate(300, 30, 30, 3, 2, 3, 1, t, 2024);
  enginesettings set;
  set.nq = 11;
  set.aquad = 1;
  set.ncov = 1;
  set.conv = 1e-5;
  const recorder io = fit(d, set, starting(d, 1));
  const fitcopy& m3 = io.fits.back();
  ASSERT_EQ(m3.fit.cycles, 3);
  EXPECT_LE(m3.fit.maxder, set.conv);
  std::vector<double> est = m3.beta, want = t.beta;
  est.insert(est.end(), m3.alpha.begin(), m3.alpha.end());
  est.insert(est.end(), m3.tau.begin(), m3.tau.end());
  est.insert(est.end(), m3.spar.begin(), m3.spar.end());
  want.insert(want.end(), t.alpha.begin(), t.alpha.end());
  want.insert(want.end(), t.tau.begin(), t.tau.end());
  want.insert(want.end(), t.spar.begin(), t.spar.end());
  ASSERT_EQ(est.size(), m3.se.size());
  for (size_t k = 0; k < est.size(); ++k)
    EXPECT_LT(std::fabs(est[k] - want[k]), 3 * m3.se[k]) << "parameter " << k << " est " << est[k];
}

// ---------------------------------------------------------------------------------------------
// Fits to trust: long subjects, the units of the outcome, hard cases.

// The whole start as both drivers compute it (unit-free starting values), then the engine.
recorder fitall(const dataset& d, const enginesettings& set) { return fit(d, set, starting(d, set.ncov)); }

params paramsof(const fitcopy& f) { return params{f.beta, f.alpha, f.tau, f.spar}; }

// The random-scale log-likelihood by brute force for subjects of any length: as bruteforce3, in
// logs with each subject's largest term factored out, on a trapezoidal grid of ng x ng points over
// mean +- 10 sd of the subject's posterior (any window holding the mass gives the integral).
double bruteforcelong(const dataset& d, const params& q, const fitcopy& f) {
  const int ng = 41;
  const double pi = 3.141592653589793;
  double ll = 0;
  int n0 = 0;
  std::vector<double> lp(static_cast<size_t>(ng) * ng);
  for (int i = 0; i < d.nc2; ++i) {
    const int ni = d.idni[d.nc2 + i];
    const double m1 = f.theta2[i], m2 = f.theta2[d.nc2 + i];
    const double s1 = std::sqrt(f.thetav[i]), s2 = std::sqrt(f.thetav[2 * d.nc2 + i]);
    const double h1 = 20 * s1 / (ng - 1), h2 = 20 * s2 / (ng - 1);
    double top = -INFINITY;
    for (int a = 0; a < ng; ++a)
      for (int b = 0; b < ng; ++b) {
        const double t1 = m1 - 10 * s1 + a * h1, t2 = m2 - 10 * s2 + b * h2;
        double v = -0.5 * (t1 * t1 + t2 * t2) - std::log(2 * pi);
        for (int j = 0; j < ni; ++j) {
          const int n = n0 + j;
          double xb = 0, ua = 0, wt = 0;
          for (int k = 0; k < d.p; ++k) xb += d.x[k * d.nobs + n] * q.beta[k];
          for (int k = 0; k < d.r; ++k) ua += d.u[k * d.nobs + n] * q.alpha[k];
          for (int k = 0; k < d.s; ++k) wt += d.w[k * d.nobs + n] * q.tau[k];
          const double eta = wt + q.spar[0] * t2;
          const double e = d.y[n] - xb - t1 * std::exp(ua / 2);
          v += -0.5 * (std::log(2 * pi) + eta + e * e / std::exp(eta));
        }
        const double wgt = (a == 0 || a == ng - 1 ? 0.5 : 1.0) * (b == 0 || b == ng - 1 ? 0.5 : 1.0);
        lp[static_cast<size_t>(a) * ng + b] = v + std::log(wgt * h1 * h2);
        top = std::max(top, lp[static_cast<size_t>(a) * ng + b]);
      }
    double sum = 0;
    for (double v : lp) sum += std::exp(v - top);
    ll += top + std::log(sum);
    n0 += ni;
  }
  return ll;
}

double hermitesum(int nq) {
  std::vector<double> z(nq), a(nq);
  EXPECT_TRUE(hermit(z, a, nq, 1e-8).ok);
  return std::accumulate(a.begin(), a.end(), 0.0);
}

// Every standard error finite and positive.
bool finiteses(const fitcopy& f) {
  for (double v : f.se)
    if (!(std::isfinite(v) && v > 0)) return false;
  return true;
}

// Subjects of 500 to 800 observations: every point term of a subject is far below the range of
// exp, so the likelihood is formed with the largest one factored out. All three models converge
// with finite standard errors, and their log-likelihoods are those of the closed forms (models
// 1, 2) and of the brute-force double integral (model 3).
TEST(LongSubjects, LikelihoodsAreExactAndEveryModelConverges) {
  truth t{{2.0, 0.5}, {-0.2, 0.4}, {-0.5, 0.3}, {0.5}};
  const dataset d = simulate(50, 500, 800, 2, 2, 2, 0, t, 4242);
  enginesettings set;
  set.nq = 11;
  const recorder io = fitall(d, set);
  ASSERT_EQ(io.fits.size(), 3u);
  for (const fitcopy& f : io.fits) {
    EXPECT_EQ(f.fit.status, fitstatus::converged) << f.fit.cycles;
    EXPECT_TRUE(finiteses(f)) << f.fit.cycles;
  }
  const double w = hermitesum(set.nq);
  const fitcopy &m1 = io.fits[0], &m2 = io.fits[1], &m3 = io.fits[2];
  const double want1 = exactmodel2(d, m1.beta, m1.alpha, {m1.tau[0], 0.0}) + d.nc2 * std::log(w);
  EXPECT_NEAR(m1.fit.logl, want1, 1e-8 * std::fabs(want1));
  const double want2 = exactmodel2(d, m2.beta, m2.alpha, m2.tau) + d.nc2 * std::log(w);
  EXPECT_NEAR(m2.fit.logl, want2, 1e-8 * std::fabs(want2));
  const double want3 = bruteforcelong(d, paramsof(m3), m3) + 2 * d.nc2 * std::log(w);
  EXPECT_NEAR(m3.fit.logl, want3, 1e-8 * std::fabs(want3));
  EXPECT_LT(m1.fit.logl, -1e4);  // far below what exp can hold for one subject
}

// The fit does not depend on the units of the outcome or of a covariate: the deviance of c y is
// the deviance of y plus 2 nobs log c, and every model converges.
struct unitcase {
  const char* name;
  double mult, shift, xmult;
};

void PrintTo(const unitcase& c, std::ostream* os) { *os << c.name; }

class Units : public ::testing::TestWithParam<unitcase> {};

TEST_P(Units, DevianceShiftsByTwoNobsLogC) {
  const unitcase c = GetParam();
  truth t{{1.0, 0.5, 0.3}, {-0.3, 0.3}, {0.2, 0.4, -0.2}, {0.3, 0.5}};
  const dataset d = simulate(80, 4, 12, 3, 2, 3, 1, t, 606);
  dataset e = d;
  for (double& v : e.y) v = v * c.mult + c.shift;
  for (int n = 0; n < d.nobs; ++n) {  // the time-varying covariate, in the mean and the WS variance
    e.x[2 * d.nobs + n] *= c.xmult;
    e.w[2 * d.nobs + n] *= c.xmult;
  }
  enginesettings set;
  set.nq = 7;
  set.ncov = 1;
  const recorder a = fitall(d, set), b = fitall(e, set);
  ASSERT_EQ(a.fits.size(), 3u);
  ASSERT_EQ(b.fits.size(), 3u);
  for (size_t m = 0; m < 3; ++m) {
    EXPECT_EQ(a.fits[m].fit.status, fitstatus::converged) << m + 1;
    EXPECT_EQ(b.fits[m].fit.status, fitstatus::converged) << m + 1;
    const double want = -2 * a.fits[m].fit.logl + 2 * d.nobs * std::log(c.mult);
    EXPECT_NEAR(-2 * b.fits[m].fit.logl, want, 1e-6 * std::fabs(want)) << "model " << m + 1;
  }
  EXPECT_NEAR(b.fits[2].spar.back(), a.fits[2].spar.back(), 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Outcome, Units,
                         ::testing::Values(unitcase{"times_1e-3", 1e-3, 0, 1}, unitcase{"times_0p01", 0.01, 0, 1},
                                           unitcase{"times_0p3", 0.3, 0, 1}, unitcase{"times_150", 150, 0, 1},
                                           unitcase{"times_1e5", 1e5, 0, 1}, unitcase{"plus_1e4", 1, 1e4, 1},
                                           unitcase{"covariate_times_1000", 1, 0, 1000}));

// Hard cases: no model ends below the best point it visited, none ends non-finite or below the
// model it nests without its status, and a converged model 3 is a maximum of the brute-force
// likelihood along every parameter.
struct hardcase {
  const char* name;
  int nsub, nmin, nmax, ncov;
  double sdscale;                 // true random-scale SD
  std::uint64_t seed;
  double betashift, alpha0, spar0;  // a bad start: beta + betashift, alpha(1), the location effect
  bool brute;                       // check the maximum by brute force (small data only)
};

void PrintTo(const hardcase& c, std::ostream* os) { *os << c.name; }

class Hard : public ::testing::TestWithParam<hardcase> {};

TEST_P(Hard, StatusesAreHonestAndMaximaAreMaxima) {
  const hardcase c = GetParam();
  truth t{{1.0, 0.5}, {-0.3, 0.3}, {0.2, 0.3}, {0.2, -0.1, c.sdscale}};
  t.spar.erase(t.spar.begin(), t.spar.begin() + (2 - c.ncov));
  const dataset d = simulate(c.nsub, c.nmin, c.nmax, 2, 2, 2, c.ncov, t, c.seed);
  startvals sv = starting(d, c.ncov);
  for (double& b : sv.beta) b += c.betashift;
  if (c.alpha0 != 0) sv.alpha[0] = c.alpha0;
  if (c.spar0 != 0 && c.ncov > 0) sv.spar[0] = c.spar0;
  enginesettings set;
  set.nq = 11;
  set.ncov = c.ncov;
  set.maxit = 100;
  const recorder io = fit(d, set, sv);
  ASSERT_EQ(io.fits.size(), 3u);
  for (const fitcopy& f : io.fits) {
    const int model = f.fit.cycles;
    // The best log-likelihood visited. After four rejected passes in a row the best point is
    // evaluated again on the grid its own posterior centres, and that value is its log-likelihood
    // from then on (the adaptive grid has moved since): the best starts anew there.
    double best = -INFINITY;
    int nrej = 0;
    bool rejected = false;
    for (size_t k = 0; k < io.lines.size(); ++k) {
      if (io.linemodel[k] != model) continue;
      if (io.lines[k].kind == passkind::rejected) rejected = true;
      if (io.lines[k].kind != passkind::loglik) continue;
      const bool rebased = !rejected && nrej > 3;
      nrej = rejected ? nrej + 1 : 0;
      rejected = false;
      if (rebased) best = -INFINITY;
      if (std::isfinite(io.lines[k].a)) best = std::max(best, io.lines[k].a);
    }
    bool finite = std::isfinite(f.fit.logl);
    for (const std::vector<double>* v : {&f.beta, &f.alpha, &f.tau, &f.spar})
      for (double x : *v) finite = finite && std::isfinite(x);
    if (!finite) {
      EXPECT_EQ(f.fit.status, fitstatus::nonfinite) << model;
      continue;
    }
    // "below" as the iteration defines it: by more than the rejection threshold
    EXPECT_GE(f.fit.logl, best - 1.01 * rejectq * std::fabs(best)) << "model " << model << " ended below its best point";
    for (double v : f.se) EXPECT_NE(v, 0.0) << model;
    if (f.fit.ns > 0) {
      EXPECT_GE(f.spar.back(), 0.0);
    }
    if (f.fit.status == fitstatus::converged) {
      EXPECT_TRUE(finiteses(f)) << model;
    }
  }
  const fitcopy &m2 = io.fits[1], &m3 = io.fits[2];
  if (m3.fit.logl < m2.fit.logl - below2q * std::fabs(m2.fit.logl) || !std::isfinite(m3.fit.logl)) {
    EXPECT_NE(m3.fit.status, fitstatus::converged) << "model 3 below model 2 without its status";
  }
  if (c.brute && m3.fit.status == fitstatus::converged) {
    const params q = paramsof(m3);
    const double at = bruteforce3(d, q, c.ncov);
    std::vector<double> v = flat(q, 3);
    for (size_t k = 0; k < v.size(); ++k)
      for (double sgn : {-1.0, 1.0}) {
        std::vector<double> vk = v;
        vk[k] += sgn * 0.2 * std::min(m3.se[k], 1.0);
        EXPECT_LE(bruteforce3(d, unflat(vk, q, 3), c.ncov), at + 1e-9 * std::fabs(at))
            << "parameter " << k << " sign " << sgn;
      }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Hard,
    ::testing::Values(hardcase{"clusters_ncov2_sd_near_zero", 60, 45, 45, 2, 0.02, 5, 0, 0, 0, false},
                      hardcase{"clusters_ncov2_bad_location_start", 60, 45, 45, 2, 0.05, 6, 0, 0, 2.5, false},
                      hardcase{"badly_scaled_start", 40, 5, 10, 1, 0.4, 7, 4.0, 3.0, 0, false},
                      hardcase{"small_seed1", 10, 6, 6, 1, 0.4, 101, 0, 0, 0, true},
                      hardcase{"small_seed2", 10, 6, 6, 1, 0.4, 102, 0, 0, 0, false},
                      hardcase{"small_seed3", 10, 6, 6, 1, 0.4, 103, 0, 0, 0, false},
                      hardcase{"small_seed4", 10, 6, 6, 1, 0.4, 104, 0, 0, 0, true},
                      hardcase{"small_seed5", 10, 6, 6, 1, 0.4, 105, 0, 0, 0, false},
                      hardcase{"small_seed6", 10, 6, 6, 0, 0.4, 106, 0, 0, 0, true},
                      hardcase{"small_seed7", 10, 6, 6, 2, 0.4, 107, 0, 0, 0, false},
                      hardcase{"small_seed8", 10, 6, 6, 1, 0.1, 108, 0, 0, 0, false},
                      hardcase{"small_seed9", 10, 6, 6, 1, 0.8, 109, 0, 0, 0, false},
                      hardcase{"small_seed10", 10, 6, 6, 2, 0.1, 110, 0, 0, 0, false}));

// Model 3 from a start far below model 2 (a large location effect on the WS variance) tries
// model 2's estimates without location effects too and goes on from there: its first pass is the
// first pass of a run started there.
TEST(ModelThreeStart, FallsBackToModelTwoWithoutLocationEffects) {
  const dataset d = smallset(21, 1);
  enginesettings set;
  set.nq = 7;
  set.ncov = 1;
  startvals bad = starting(d, 1), alt = bad;
  bad.spar[0] = 4.0;
  alt.spar[0] = 0.0;
  const recorder a = fit(d, set, bad), b = fit(d, set, alt);
  ASSERT_EQ(a.fits.size(), 3u);
  const auto firstlogl = [](const recorder& io) {
    for (size_t k = 0; k < io.lines.size(); ++k)
      if (io.linemodel[k] == 3 && io.lines[k].kind == passkind::loglik) return io.lines[k].a;
    return std::nan("");
  };
  EXPECT_EQ(firstlogl(a), firstlogl(b));
  EXPECT_EQ(a.fits[2].fit.logl, b.fits[2].fit.logl);
  EXPECT_EQ(a.fits[2].fit.status, fitstatus::converged);
}

// The random-scale SD is reported non-negative: fits started from +s and -s end at the same
// values, with the scale effect's row and column of the inverse information, its derivative and
// correction, and the empirical Bayes scale means and covariances all of one sign convention.
TEST(ScaleSign, NegativeStartEndsAtTheSameFitReportedPositive) {
  const dataset d = smallset(33, 1);
  enginesettings set;
  set.nq = 7;
  set.ncov = 1;
  startvals pos = starting(d, 1), neg = pos;
  neg.spar[1] = -pos.spar[1];
  const recorder a = fit(d, set, pos), b = fit(d, set, neg);
  ASSERT_EQ(b.fits.size(), 3u);
  const fitcopy &fa = a.fits[2], &fb = b.fits[2];
  ASSERT_EQ(fb.fit.status, fitstatus::converged);
  EXPECT_GT(fb.spar[1], 0.0);
  EXPECT_NEAR(fb.fit.logl, fa.fit.logl, 1e-9 * std::fabs(fa.fit.logl));
  for (size_t k = 0; k < fa.spar.size(); ++k) EXPECT_NEAR(fb.spar[k], fa.spar[k], 1e-5) << k;
  for (size_t k = 0; k < fa.vcov.size(); ++k)
    EXPECT_NEAR(fb.vcov[k], fa.vcov[k], 1e-5 * (1 + std::fabs(fa.vcov[k]))) << "vcov " << k;
  for (size_t k = 0; k < fa.theta2.size(); ++k) EXPECT_NEAR(fb.theta2[k], fa.theta2[k], 1e-4) << "theta2 " << k;
  for (size_t k = 0; k < fa.thetav.size(); ++k) EXPECT_NEAR(fb.thetav[k], fa.thetav[k], 1e-4) << "thetav " << k;
}

// The rank check's tolerance on both sides: exact dependencies, after rounding, are found and
// named; a covariate whose spread is small against its level passes while its distance from the
// intercept's span is above 1e-8 of its length.
TEST(DesignRank, ToleranceAndNamedColumns) {
  const int n = 50;
  std::vector<double> a(n), b(n), e(n);
  for (int i = 0; i < n; ++i) {
    a[i] = std::sin(1.3 * i);
    b[i] = std::cos(0.7 * i) + 0.1 * i;
    e[i] = std::sin(5.1 * i + 0.3);
  }
  const auto one = [](int, double) { return 1.0; };
  struct row {
    const char* what;
    std::vector<std::function<double(int, double)>> cols;  // column of observation i
    int column;                                            // 0: full rank
    std::vector<int> others;
  };
  const auto col = [](const std::vector<double>& v, double scale, double shift) {
    return std::function<double(int, double)>([&v, scale, shift](int i, double) { return shift + scale * v[i]; });
  };
  const std::vector<row> rows{
      {"full rank", {one, col(a, 1, 0), col(b, 1, 0)}, 0, {}},
      {"a column twice, scaled", {one, col(a, 1, 0), col(a, 3, 0)}, 3, {2}},
      {"the sum of two others, rounded", {one, col(a, 1, 0), col(b, 1, 0),
        [&](int i, double) { return a[i] + b[i] + 1e-13 * e[i]; }}, 4, {2, 3}},
      {"a multiple of the intercept", {one, col(a, 1, 0), [](int, double) { return 2.5; }}, 3, {1}},
      {"a zero column", {one, [](int, double) { return 0.0; }}, 2, {}},
      {"spread 1e-6 of the level", {one, col(a, 1, 1e6)}, 0, {}},
      {"spread 1e-10 of the level", {one, col(a, 1e-10, 1)}, 2, {1}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const int cols = static_cast<int>(r.cols.size());
    std::vector<double> m(static_cast<std::size_t>(n) * cols);
    for (int k = 0; k < cols; ++k)
      for (int i = 0; i < n; ++i) m[static_cast<std::size_t>(k) * n + i] = r.cols[k](i, 0);
    const designfault f = rankfault(m, n, cols);
    EXPECT_EQ(f.what, r.column == 0 ? designfault::kind::none : designfault::kind::rank);
    EXPECT_EQ(f.column, r.column);
    EXPECT_EQ(f.others, r.others);
  }
}

// The design check on one thread and on four, where the blocks are checked side by side: the
// first block in order that is not of full rank, with its column, whichever block finishes first.
TEST(DesignRank, BlocksSideBySideReportTheFirstFault) {
  const int nsub = 20, per = 5, n = nsub * per;
  std::vector<int> idni(2 * nsub);
  for (int i = 0; i < nsub; ++i) idni[i] = i + 1, idni[nsub + i] = per;
  std::vector<double> good(2 * n), bad(2 * n);  // two columns: 1 and a covariate; bad: its double
  for (int i = 0; i < n; ++i) {
    good[i] = bad[i] = 1.0;
    good[n + i] = std::sin(0.9 * i);
    bad[n + i] = 2.0;
  }
  const struct {
    const char* what;
    bool xbad, ubad, wbad;
    int block;  // -1: none
  } rows[] = {{"none", false, false, false, -1},
              {"WS block", false, false, true, 2},
              {"BS and WS blocks", false, true, true, 1},
              {"every block", true, true, true, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    for (int threads : {1, 4}) {
      const designfault f = checkdesign({.idni = idni, .nobs = n, .nc2 = nsub, .x = r.xbad ? bad : good,
                                         .u = r.ubad ? bad : good, .w = r.wbad ? bad : good, .p = 2, .r = 2, .s = 2,
                                         .threads = threads});
      EXPECT_EQ(f.what, r.block < 0 ? designfault::kind::none : designfault::kind::rank) << threads;
      if (r.block >= 0) {
        EXPECT_EQ(f.block, r.block) << threads;
        EXPECT_EQ(f.column, 2) << threads;
        EXPECT_EQ(f.others, std::vector<int>{1}) << threads;
      }
    }
  }
}

}  // namespace
}  // namespace zelmoran

// --threads and ZELMORAN_THREADS are read by one rule: decimal digits, leading zeros allowed,
// 1 to 4096; anything else is -1. An unset or empty variable is 0 (not asked).
TEST(WorkPool, ThreadCountsAreReadByOneRule) {
  const struct {
    const char* text;
    int want;
  } rows[] = {{"4", 4},   {"00004", 4}, {"4096", 4096}, {"0000000004096", 4096}, {"0", -1},
              {"0000", -1}, {"4097", -1}, {"04097", -1},  {"-4", -1},  {"2x", -1}, {" 4", -1}, {"", -1}};
  for (const auto& r : rows) EXPECT_EQ(zelmoran::threadcount(r.text), r.want) << '"' << r.text << '"';
  const char* old = std::getenv("ZELMORAN_THREADS");
  const std::string keep = old != nullptr ? old : "";
  setenv("ZELMORAN_THREADS", "00004", 1);
  EXPECT_EQ(zelmoran::envthreads(), 4);
  setenv("ZELMORAN_THREADS", "", 1);
  EXPECT_EQ(zelmoran::envthreads(), 0);
  if (old != nullptr)
    setenv("ZELMORAN_THREADS", keep.c_str(), 1);
  else
    unsetenv("ZELMORAN_THREADS");
}

// The several-effect fit: with one effect it reaches the one-effect engine's estimates; with two
// it converges with finite standard errors near the values the data were drawn from; its
// correlation SEs are the delta method's; its statuses; the same bits on any number of threads;
// refused input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "engine/engine.h"
#include "engine/model.h"
#include "engine/multifit.h"
#include "kernel/kernel.h"
#include "start/multistart.h"
#include "start/start.h"
#include "tests/rng.h"

namespace zelmoran {
namespace {

using sz = std::size_t;

// A simulated data set of the several-effect model: x = (1, x1), u = (1) or (1, group), w = (1, x1),
// z = (1, time) cut to q columns (a third: time^2 - mean).
struct simdata {
  int nsubj = 0, nobs = 0, p = 2, r = 1, s = 2, q = 1;
  std::vector<int> counts, idni;
  std::vector<double> y, x, u, z, w;
  multidata data() const { return {counts, y, x, u, z, w, nobs}; }
};

// The values drawn from: beta = (5, -0.6), alpha = (0, 0.4 per group), log var of the further
// effects log slopevar (0.25) and log 0.1, correlations from eta = 0.3 (and 0.2, -0.2), tau = (-0.5, 0.25),
// lambda = 0.3 on the first effect and 0.2 on the others, SD scalesd (0.5).
simdata simulate(int nsubj, int nper, int q, int r, std::uint64_t seed, double slopevar = 0.25, double scalesd = 0.5) {
  simdata d;
  d.nsubj = nsubj;
  d.nobs = nsubj * nper;
  d.q = q;
  d.r = r;
  const sz n = static_cast<sz>(d.nobs);
  d.x.assign(2 * n, 1.0);
  d.u.assign(static_cast<sz>(r) * n, 1.0);
  d.w.assign(2 * n, 1.0);
  d.z.assign(static_cast<sz>(q) * n, 1.0);
  d.y.assign(n, 0.0);
  d.idni.assign(2 * static_cast<sz>(nsubj), 0);
  rng g{seed};
  const double eta[3] = {0.3, 0.2, -0.2}, logvar[2] = {std::log(slopevar), std::log(0.1)};
  double c[maxre * maxre];
  corrfactor(q, eta, c);
  sz at = 0;
  for (int i = 0; i < nsubj; ++i) {
    d.counts.push_back(nper);
    d.idni[static_cast<sz>(i)] = 1000 + i;
    d.idni[static_cast<sz>(nsubj + i)] = nper;
    const double group = g.uni() < 0.5 ? 1.0 : 0.0;
    double theta[maxre], ctheta[maxre] = {};
    for (int k = 0; k < q; ++k) theta[k] = g.norm();
    for (int a = 0; a < q; ++a)
      for (int b = 0; b <= a; ++b) ctheta[a] += c[a * q + b] * theta[b];
    const double omega = g.norm();
    double shift = 0.3 * theta[0] + scalesd * omega;
    for (int k = 1; k < q; ++k) shift += 0.2 * theta[k];
    const double sd1 = std::sqrt(std::exp(r > 1 ? 0.4 * group : 0.0));
    for (int j = 0; j < nper; ++j, ++at) {
      const double x1 = g.norm(), time = (j - 0.5 * (nper - 1)) / nper * 4;
      d.x[n + at] = x1;
      d.w[n + at] = x1;
      if (r > 1) d.u[n + at] = group;
      if (q > 1) d.z[n + at] = time;
      if (q > 2) d.z[2 * n + at] = time * time - 1.3;
      double loc = 5 - 0.6 * x1 + sd1 * ctheta[0];
      for (int k = 1; k < q; ++k) loc += d.z[static_cast<sz>(k) * n + at] * std::sqrt(std::exp(logvar[k - 1])) * ctheta[k];
      d.y[at] = loc + std::exp(0.5 * (-0.5 + 0.25 * x1 + shift)) * g.norm();
    }
  }
  return d;
}

// A model's results, copied out of the spans.
struct multicopy {
  modelfit fit;  // scalars only
  std::vector<double> params, se, der, vcov, ebmean, ebcov, cor, corse, zerr, theta, psd, theta2, thetav;
};

struct multirecorder : engineout {
  std::vector<int> headers;
  std::vector<multicopy> fits;
  int stopat = 0, asked = 0, passes = 0;
  void header(int cycles) override { headers.push_back(cycles); }
  void pass(const passline& line) override { passes += line.kind == passkind::loglik; }
  bool proceed() override { return ++asked != stopat; }
  void model(const modelfit& f) override {
    const auto copy = [](std::span<const double> s) { return std::vector<double>(s.begin(), s.end()); };
    multicopy c;
    c.fit = f;
    if (f.params.empty()) {  // the one-effect engine: beta | alpha | tau | spar
      for (auto s : {f.beta, f.alpha, f.tau, f.spar}) c.params.insert(c.params.end(), s.begin(), s.end());
    } else {
      c.params = copy(f.params);
    }
    c.se = copy(f.se);
    c.der = copy(f.der);
    c.vcov = copy(f.vcov);
    c.ebmean = copy(f.ebmean);
    c.ebcov = copy(f.ebcov);
    c.cor = copy(f.cor);
    c.corse = copy(f.corse);
    c.zerr = copy(f.zerr);
    c.theta = copy(f.theta);
    c.psd = copy(f.psd);
    c.theta2 = copy(f.theta2);
    c.thetav = copy(f.thetav);
    c.fit.beta = c.fit.alpha = c.fit.tau = c.fit.spar = c.fit.se = c.fit.der = c.fit.corec = c.fit.vcov = {};
    c.fit.theta = c.fit.psd = c.fit.theta2 = c.fit.thetav = c.fit.zerr = c.fit.params = {};
    c.fit.ebmean = c.fit.ebcov = c.fit.cor = c.fit.corse = {};
    c.fit.pool = nullptr;
    fits.push_back(std::move(c));
  }
};

// The one-effect start values of a data set (its first q = 1 effect) for both engines.
startvalues onestart(const simdata& d, int ncov) {
  startvalues sv;
  startall(d.y, d.x, d.u, d.w, d.idni, d.nsubj, d.nobs, d.p, d.r, d.s, ncov + 1, 1.0, sv);
  return sv;
}

// Model 1's start for fitmulti from the one-effect start: beta, alpha, the further effects' log
// variances log 0.1, eta 0, the WS intercept; the EM's posterior of the first effect standardized.
multistart multistartof(const simdata& d, const startvalues& sv) {
  multistart st;
  st.params = sv.beta;
  st.params.insert(st.params.end(), sv.alpha.begin(), sv.alpha.end());
  for (int k = 1; k < d.q; ++k) st.params.push_back(std::log(0.1));
  for (int k = 0; k < d.q * (d.q - 1) / 2; ++k) st.params.push_back(0.0);
  st.params.push_back(sv.tau[0]);
  const double sb = std::sqrt(std::exp(sv.alpha[0]));
  const sz n = static_cast<sz>(d.nsubj), q = static_cast<sz>(d.q);
  st.post.mean.assign(n * q, 0.0);
  st.post.cov.assign(n * packedsize(q), 0.0);
  for (sz a = 0; a < q; ++a)
    for (sz i = 0; i < n; ++i) st.post.cov[(a * (a + 1) / 2 + a) * n + i] = 1;
  for (sz i = 0; i < n; ++i) {
    st.post.mean[i] = sv.thetaem[i] / sb;
    st.post.cov[i] = sv.pvarem[i] / (sb * sb);
  }
  return st;
}

modeldesc descof(const simdata& d, int ncov) {
  modeldesc m;
  m.q = d.q;
  m.p = d.p;
  m.r = d.r;
  m.s = d.s;
  m.ncov = ncov;
  return m;
}

// Model 1's start: the one-effect start with one effect (as the one-effect engine starts), the
// several-effect start with more.
multistart startof(const simdata& d, int ncov) {
  if (d.q == 1) return multistartof(d, onestart(d, ncov));
  multistart st;
  startmulti(d.data(), descof(d, ncov), st);
  return st;
}

multirecorder fitseveral(const simdata& d, int ncov, const enginesettings& set, int stopat = 0) {
  multirecorder io;
  io.stopat = stopat;
  fitmulti(d.data(), descof(d, ncov), set, startof(d, ncov), io);
  return io;
}

// With one effect the several-effect fit reaches the one-effect engine's maximum: models 1 and 2
// to rounding (their integrand is Gaussian, which the one-effect engine's adaptive rule integrates
// exactly at convergence), model 3 within the difference of the two rules (about 1e-5 in the
// log-likelihood with 15 points: a product rule against the one-dimensional omega rule for ncov = 0,
// against the rotated rule for ncov >= 1).
class OneEffect : public testing::TestWithParam<int> {};

TEST_P(OneEffect, ReachesTheOneEffectEngine) {
  const int ncov = GetParam();
  const simdata d = simulate(100, 15, 1, 2, 11 + static_cast<std::uint64_t>(ncov));
  enginesettings set;
  set.ncov = ncov;
  set.nq = 15;
  multirecorder one;
  {
    startvalues sv = onestart(d, ncov);
    int s = d.s;
    zelmoranest(d.idni, d.y, d.x, d.u, d.w, d.nsubj, d.p, d.r, s, set, sv.thetaem, sv.pvarem, sv.beta, sv.alpha,
                sv.tau, sv.spar, one);
  }
  const multirecorder several = fitseveral(d, ncov, set);
  ASSERT_EQ(one.fits.size(), 3u);
  ASSERT_EQ(several.fits.size(), 3u);
  for (sz m = 0; m < 3; ++m) {
    SCOPED_TRACE("model " + std::to_string(m + 1));
    const multicopy &a = one.fits[m], &b = several.fits[m];
    ASSERT_EQ(b.fit.status, fitstatus::converged);
    ASSERT_EQ(a.fit.status, fitstatus::converged);
    ASSERT_EQ(a.params.size(), b.params.size());
    ASSERT_EQ(b.fit.desc.npar(), static_cast<int>(b.params.size()));
    const bool exact = m < 2;
    EXPECT_NEAR(a.fit.logl, b.fit.logl, exact ? 1e-8 : 1e-4);
    for (sz k = 0; k < a.params.size(); ++k) {
      EXPECT_NEAR(a.params[k], b.params[k], (exact ? 1e-8 : 1e-3) * a.se[k]) << "parameter " << k;
      EXPECT_NEAR(a.se[k], b.se[k], (exact ? 1e-8 : 2e-3) * a.se[k]) << "parameter " << k;
    }
    // The first effect's posterior and the residuals of the one-effect outputs.
    const sz n = static_cast<sz>(d.nsubj);
    if (exact) {
      ASSERT_EQ(b.theta.size(), n);
      for (sz i = 0; i < n; ++i) {
        EXPECT_NEAR(a.theta[i], b.theta[i], 1e-8) << "subject " << i;
        EXPECT_NEAR(a.psd[i], b.psd[i], 1e-8) << "subject " << i;
      }
      for (sz i = 0; i < a.zerr.size(); ++i) EXPECT_NEAR(a.zerr[i], b.zerr[i], 1e-8) << "observation " << i;
    } else {
      ASSERT_EQ(b.theta2.size(), 2 * n);
      ASSERT_EQ(b.thetav.size(), 3 * n);
      for (sz i = 0; i < 2 * n; ++i) EXPECT_NEAR(a.theta2[i], b.theta2[i], 1e-4) << "entry " << i;
      for (sz i = 0; i < 3 * n; ++i) EXPECT_NEAR(a.thetav[i], b.thetav[i], 1e-4) << "entry " << i;
      for (sz i = 0; i < a.zerr.size(); ++i) EXPECT_NEAR(a.zerr[i], b.zerr[i], 1e-4) << "observation " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ncov, OneEffect, testing::Values(0, 1, 2),
                         [](const testing::TestParamInfo<int>& i) { return "ncov" + std::to_string(i.param); });

// Many observations per subject and a small random scale: each subject's scale posterior is
// narrow and lies away from 0, and model 3 starts where the one-effect engine's does not (no
// mean-log-variance correlation to start lambda from). Its start (lambda and the SD from the
// subjects' log variances regressed on their location posteriors; omega's first rule at each
// subject's own posterior) takes it to the same maximum in about as many passes (from lambda 0
// and omega ~ N(0, 1) it took 34 passes to the one-effect engine's 15).
TEST(OneEffectLong, ModelThreeStartsNearItsMaximum) {
  const simdata d = simulate(50, 400, 1, 2, 7, 0.25, 0.2);
  enginesettings set;
  set.ncov = 1;
  multirecorder one;
  {
    startvalues sv = onestart(d, 1);
    int s = d.s;
    zelmoranest(d.idni, d.y, d.x, d.u, d.w, d.nsubj, d.p, d.r, s, set, sv.thetaem, sv.pvarem, sv.beta, sv.alpha,
                sv.tau, sv.spar, one);
  }
  const multirecorder several = fitseveral(d, 1, set);
  ASSERT_EQ(one.fits.size(), 3u);
  ASSERT_EQ(several.fits.size(), 3u);
  const modelfit &a = one.fits[2].fit, &b = several.fits[2].fit;
  ASSERT_EQ(b.status, fitstatus::converged);
  EXPECT_NEAR(a.logl, b.logl, 1e-6);
  EXPECT_LE(b.iter, a.iter + 2);
}

// Two effects: every model converges with finite standard errors, the correlation inside (-1, 1)
// with a finite SE, the fixed effects within 4 SE of the values drawn from, the posteriors of the
// q + 1 latent values in their layout, and the quadrature check of model 3 done.
TEST(TwoEffects, ConvergeWithFiniteStandardErrors) {
  const simdata d = simulate(120, 20, 2, 1, 5);
  enginesettings set;
  set.ncov = 1;
  set.quadcheck = true;
  const multirecorder io = fitseveral(d, 1, set);
  ASSERT_EQ(io.headers, (std::vector<int>{1, 2, 3}));
  ASSERT_EQ(io.fits.size(), 3u);
  const sz n = static_cast<sz>(d.nsubj);
  for (const multicopy& f : io.fits) {
    SCOPED_TRACE("model " + std::to_string(f.fit.cycles));
    const modeldesc& m = f.fit.desc;
    EXPECT_EQ(f.fit.status, fitstatus::converged) << f.fit.boundary;
    ASSERT_EQ(m.q, 2);
    ASSERT_EQ(f.params.size(), static_cast<sz>(m.npar()));
    ASSERT_EQ(f.se.size(), f.params.size());
    for (double v : f.se) EXPECT_TRUE(std::isfinite(v) && v > 0);
    ASSERT_EQ(f.cor.size(), 1u);
    EXPECT_LT(std::fabs(f.cor[0]), 1.0);
    EXPECT_TRUE(std::isfinite(f.corse[0]) && f.corse[0] > 0);
    EXPECT_NEAR(f.params[0], 5.0, 4 * f.se[0]);
    EXPECT_NEAR(f.params[1], -0.6, 4 * f.se[1]);
    const sz neb = static_cast<sz>(m.neb());
    ASSERT_EQ(f.ebmean.size(), n * neb);
    ASSERT_EQ(f.ebcov.size(), n * packedsize(neb));
    for (sz a = 0; a < neb; ++a)
      for (sz i = 0; i < n; ++i) EXPECT_GT(f.ebcov[(a * (a + 1) / 2 + a) * n + i], 0);
    ASSERT_EQ(f.zerr.size(), static_cast<sz>(d.nobs));
    if (m.cycles < 3) {
      // The posterior mean's own equation ties the residuals to it: with g_j = C'D_j z_j and the WS
      // variance v_j, mu = sum_j g_j (r_j - g_j'mu) / v_j = sum_j g_j zerr_j / sqrt(v_j).
      double c[4];
      corrfactor(2, &f.params[static_cast<sz>(m.ocorr())], c);
      const double d1 = std::exp(f.params[2] / 2), d2 = std::exp(f.params[3] / 2);
      const sz nobs = static_cast<sz>(d.nobs);
      sz at = 0;
      for (sz i = 0; i < n; ++i) {
        double sum[2] = {0, 0};
        for (int j = 0; j < d.counts[i]; ++j, ++at) {
          double wt = 0;
          for (int k = 0; k < m.s; ++k) wt += d.w[static_cast<sz>(k) * nobs + at] * f.params[static_cast<sz>(m.otau() + k)];
          const double dz[2] = {d1 * d.z[at], d2 * d.z[nobs + at]};
          const double g[2] = {c[0] * dz[0] + c[2] * dz[1], c[1] * dz[0] + c[3] * dz[1]};
          for (int k = 0; k < 2; ++k) sum[k] += g[k] * f.zerr[at] / std::sqrt(std::exp(wt));
        }
        for (sz k = 0; k < 2; ++k) EXPECT_NEAR(sum[k], f.ebmean[k * n + i], 1e-9) << "subject " << i;
      }
    }
    if (m.cycles == 3) {
      EXPECT_GT(f.params.back(), 0);  // the SD reported positive
      EXPECT_EQ(f.fit.nqcheck, set.nq + 10);
      EXPECT_TRUE(std::isfinite(f.fit.devcheck));
      EXPECT_LT(std::fabs(f.fit.devcheck), 0.1);
      EXPECT_EQ(f.fit.nested, 2);
      ASSERT_EQ(f.theta2.size(), 2 * n);
      EXPECT_EQ(f.theta2[n], f.ebmean[2 * n]);  // omega's mean beside the first effect's
      EXPECT_EQ(f.thetav[2 * n], f.ebcov[5 * n]);
    }
  }
  // Each model nests the one before: its maximum is not below that model's.
  EXPECT_GE(io.fits[1].fit.logl, io.fits[0].fit.logl);
  EXPECT_GE(io.fits[2].fit.logl, io.fits[1].fit.logl - 1e-6 * std::fabs(io.fits[1].fit.logl));
}

// The correlations of three effects and their SEs: cor is corrmatrix at the estimates, corse the
// delta method from vcov, its Jacobian taken here by central differences of corrmatrix (step 1e-6).
TEST(ThreeEffects, CorrelationStandardErrorsAreTheDeltaMethods) {
  const simdata d = simulate(150, 12, 3, 1, 9);
  enginesettings set;
  simdata one = d;
  one.s = 1;  // model 2 skipped; the output side stops the fit before model 3
  struct firstonly : multirecorder {
    bool proceed() override { return fits.empty(); }
  } first;
  fitmulti(one.data(), descof(one, 0), set, startof(d, 0), first);
  ASSERT_EQ(first.fits.size(), 1u);
  const multicopy& f = first.fits[0];
  const modeldesc& m = f.fit.desc;
  ASSERT_EQ(m.ncorr(), 3);
  ASSERT_EQ(f.fit.status, fitstatus::converged);
  const double* eta = f.params.data() + m.ocorr();
  double rmat[9];
  corrmatrix(3, eta, rmat);
  const int pairs[3][2] = {{1, 0}, {2, 0}, {2, 1}};
  const double h = 1e-6;
  for (int c = 0; c < 3; ++c) {
    EXPECT_DOUBLE_EQ(f.cor[static_cast<sz>(c)], rmat[pairs[c][0] * 3 + pairs[c][1]]);
    double jac[3];
    for (int e = 0; e < 3; ++e) {
      double up[3] = {eta[0], eta[1], eta[2]}, down[3] = {eta[0], eta[1], eta[2]}, ru[9], rd[9];
      up[e] += h;
      down[e] -= h;
      corrmatrix(3, up, ru);
      corrmatrix(3, down, rd);
      const int at = pairs[c][0] * 3 + pairs[c][1];
      jac[e] = (ru[at] - rd[at]) / (2 * h);
    }
    double var = 0;
    for (int e = 0; e < 3; ++e)
      for (int g = 0; g < 3; ++g) {
        const sz a = static_cast<sz>(m.ocorr() + std::max(e, g)), b = static_cast<sz>(m.ocorr() + std::min(e, g));
        var += jac[e] * f.vcov[a * (a + 1) / 2 + b] * jac[g];
      }
    ASSERT_GT(var, 0);
    EXPECT_NEAR(f.corse[static_cast<sz>(c)], std::sqrt(var), 1e-6 * std::sqrt(var)) << "correlation " << c;
  }
}

// A slope without variance: the fit of model 1 ends at a boundary of the further effect, its log
// variance undetermined or its correlation with the intercept running off to 1 (the criteria beyond
// the first effect's); a slope with variance is no boundary (TwoEffects).
TEST(SeveralBoundary, ASlopeWithoutVariance) {
  struct boundcase {
    std::uint64_t seed;
    const char* names;  // a part of the boundary's text
  };
  const boundcase cases[] = {{2, "the log variance of random effect 2 has standard error"},
                             {5, "the correlation of random effects 1 and 2 is 0.99998"}};
  for (const boundcase& c : cases) {
    const simdata d = simulate(100, 20, 2, 1, c.seed, 1e-30);
    struct firstonly : multirecorder {
      bool proceed() override { return fits.empty(); }
    } first;
    fitmulti(d.data(), descof(d, 0), enginesettings{}, startof(d, 0), first);
    ASSERT_EQ(first.fits.size(), 1u) << c.seed;
    EXPECT_EQ(first.fits[0].fit.status, fitstatus::boundary) << c.seed;
    EXPECT_NE(first.fits[0].fit.boundary.find(c.names), std::string::npos) << first.fits[0].fit.boundary;
    EXPECT_FALSE(first.fits[0].fit.boundarysd);
  }
}

// Statuses: the iteration limit in every model; a stop request during model 1 ends it with a final
// pass and fits no later model; a stop between models fits model 1 only, converged.
TEST(SeveralStatus, LimitAndStopRequests) {
  const simdata d = simulate(60, 10, 2, 1, 3);
  enginesettings set;
  set.ncov = 1;
  {
    enginesettings lim = set;
    lim.maxit = 2;
    lim.conv = 1e-12;  // model 1 starts at the EM's estimates, close enough to converge in two passes
    const multirecorder io = fitseveral(d, 1, lim);
    ASSERT_EQ(io.fits.size(), 3u);
    for (const multicopy& f : io.fits) {
      EXPECT_EQ(f.fit.status, fitstatus::iterlimit) << "model " << f.fit.cycles;
      EXPECT_EQ(f.fit.iter, 4) << "model " << f.fit.cycles;  // two passes and the final one
    }
  }
  const multirecorder full = fitseveral(d, 1, set);
  ASSERT_EQ(full.fits.size(), 3u);
  const int model1passes = full.fits[0].fit.iter - 1;
  ASSERT_GT(model1passes, 3);
  {
    const multirecorder io = fitseveral(d, 1, set, 2);
    EXPECT_EQ(io.headers, std::vector<int>{1});
    ASSERT_EQ(io.fits.size(), 1u);
    EXPECT_EQ(io.fits[0].fit.status, fitstatus::stopped);
    EXPECT_TRUE(io.fits[0].fit.stopped);
    EXPECT_EQ(io.fits[0].fit.iter, 4);  // two passes, then the final one
  }
  {
    const multirecorder io = fitseveral(d, 1, set, model1passes + 1);
    EXPECT_EQ(io.headers, std::vector<int>{1});
    ASSERT_EQ(io.fits.size(), 1u);
    EXPECT_EQ(io.fits[0].fit.status, fitstatus::converged);
    EXPECT_EQ(io.fits[0].params, full.fits[0].params);
  }
}

// The same bits on 1, 2 and 5 threads, every model, the quadrature check of model 3 included.
TEST(SeveralThreads, SameBitsOnAnyThreadCount) {
  const simdata d = simulate(40, 12, 2, 1, 21);
  std::vector<multirecorder> runs;
  for (int t : {1, 2, 5}) {
    enginesettings set;
    set.ncov = 1;
    set.threads = t;
    set.quadcheck = true;
    runs.push_back(fitseveral(d, 1, set));
  }
  const auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
  };
  ASSERT_EQ(runs[0].fits.size(), 3u);
  for (sz r = 1; r < runs.size(); ++r) {
    ASSERT_EQ(runs[r].fits.size(), runs[0].fits.size());
    for (sz m = 0; m < runs[0].fits.size(); ++m) {
      const multicopy &a = runs[0].fits[m], &b = runs[r].fits[m];
      SCOPED_TRACE("run " + std::to_string(r) + " model " + std::to_string(m + 1));
      EXPECT_EQ(std::memcmp(&a.fit.logl, &b.fit.logl, sizeof(double)), 0);
      EXPECT_EQ(a.fit.iter, b.fit.iter);
      EXPECT_EQ(std::memcmp(&a.fit.devcheck, &b.fit.devcheck, sizeof(double)), 0);
      EXPECT_TRUE(same(a.params, b.params));
      EXPECT_TRUE(same(a.se, b.se));
      EXPECT_TRUE(same(a.vcov, b.vcov));
      EXPECT_TRUE(same(a.ebmean, b.ebmean));
      EXPECT_TRUE(same(a.ebcov, b.ebcov));
      EXPECT_TRUE(same(a.zerr, b.zerr));
      EXPECT_TRUE(same(a.corse, b.corse));
    }
  }
}

// Input the fit cannot take is refused before anything reaches the output side.
TEST(SeveralInput, RefusedBeforeAnyModel) {
  const simdata d = simulate(10, 4, 2, 1, 1);
  const multistart st = multistartof(d, onestart(d, 0));
  std::vector<int> shortcounts(d.counts.begin(), d.counts.end() - 1), zerocount = d.counts;
  zerocount[3] = 0;
  zerocount[4] += 4;
  struct bad {
    const char* what;
    multidata data;
    modeldesc desc;
    multistart start;
  };
  const modeldesc good = descof(d, 0);
  modeldesc q4 = good, r0 = good, ncov3 = good;
  q4.q = 4;
  r0.r = 0;
  ncov3.ncov = 3;
  multistart shortstart = st;
  shortstart.params.pop_back();
  multidata counts1 = d.data(), counts2 = d.data(), shorty = d.data();
  counts1.counts = shortcounts;
  counts2.counts = zerocount;
  shorty.y = shorty.y.first(shorty.y.size() - 1);
  const bad cases[] = {{"counts short of the observations", counts1, good, st},
                       {"a subject without observations", counts2, good, st},
                       {"four effects", d.data(), q4, st},
                       {"no BS column", d.data(), r0, st},
                       {"ncov 3", d.data(), ncov3, st},
                       {"a start of another layout", d.data(), good, shortstart},
                       {"y shorter than the observations", shorty, good, st}};
  for (const bad& c : cases) {
    multirecorder io;
    EXPECT_THROW(fitmulti(c.data, c.desc, enginesettings{}, c.start, io), std::invalid_argument) << c.what;
    EXPECT_TRUE(io.headers.empty()) << c.what;
  }
}

}  // namespace
}  // namespace zelmoran

// Checks against the brute-force integration of the several-effect model (reference/brute.h):
// the brute force against itself (dense against observation-wise forms, its rule against a finer
// one) and against the one-effect engine with one effect; the several-effect pass against it
// (log-likelihood, gradient, der2a, Hessian, posteriors); and the several-effect fit: recovery of
// simulated parameters, and its quadrature check against the rule's true error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/model.h"
#include "engine/multipass.h"
#include "fit/fit.h"
#include "reference/brute.h"
#include "tests/rng.h"

namespace zelmoran {
namespace {

using sz = std::size_t;

// A data set in the several-effect pass's layout (column-major nobs x p, r, q, s blocks).
struct fixture {
  modeldesc d;
  std::vector<int> counts, idni;
  std::vector<double> y, x, u, z, w;
  int nobs = 0;
  multidata view() const { return {counts, y, x, u, z, w, nobs}; }
};

// A model description with p = 2 (intercept, a time-varying normal covariate), r = 2 (intercept,
// a subject's group plus, when uvary, a within-subject wobble, so that the first effect's SD varies
// within the subject), z = intercept, time, then a normal covariate (q columns), s = 2 (intercept,
// the mean model's covariate) in models 2, 3 and 1 in model 1.
modeldesc descof(int cycles, int q, int ncov) {
  modeldesc d;
  d.cycles = cycles;
  d.q = q;
  d.p = 2;
  d.r = 2;
  d.s = cycles == 1 ? 1 : 2;
  d.ncov = cycles == 3 ? ncov : 0;
  return d;
}

// Parameters of d of plausible size: every block nonzero, correlations of about 0.3-0.5.
std::vector<double> paramsof(const modeldesc& d) {
  std::vector<double> v(static_cast<sz>(d.npar()), 0.0);
  v[0] = 1.0, v[1] = 0.5;
  v[static_cast<sz>(d.oalpha())] = -0.2;
  v[static_cast<sz>(d.oalpha() + 1)] = 0.4;
  const double lvar[2] = {-1.2, -1.8};
  for (int k = 1; k < d.q; ++k) v[static_cast<sz>(d.oalpha() + d.r + k - 1)] = lvar[k - 1];
  const double eta[3] = {0.4, -0.3, 0.5};
  for (int k = 0; k < d.ncorr(); ++k) v[static_cast<sz>(d.ocorr() + k)] = eta[k];
  v[static_cast<sz>(d.otau())] = -0.3;
  if (d.s > 1) v[static_cast<sz>(d.otau() + 1)] = 0.25;
  if (d.cycles == 3) {
    int o = d.ospar();
    const double lambda[3] = {0.3, -0.25, 0.2};
    if (d.ncov >= 1)
      for (int k = 0; k < d.q; ++k) v[static_cast<sz>(o++)] = lambda[k];
    if (d.ncov == 2) v[static_cast<sz>(o++)] = 0.1;
    v[static_cast<sz>(o)] = 0.5;
  }
  return v;
}

// nsubj subjects of nmin..nmax observations simulated from d at params (the full model's
// equations, written here apart from the brute force).
fixture simulate(const modeldesc& d, const std::vector<double>& params, int nsubj, int nmin, int nmax,
                 std::uint64_t seed, bool uvary = true) {
  rng g{seed};
  fixture f;
  f.d = d;
  for (int i = 0; i < nsubj; ++i) f.counts.push_back(nmin + static_cast<int>(g.uni() * (nmax - nmin + 1)));
  f.nobs = std::accumulate(f.counts.begin(), f.counts.end(), 0);
  const sz n = static_cast<sz>(f.nobs);
  f.idni.assign(2 * static_cast<sz>(nsubj), 0);
  f.y.assign(n, 0);
  f.x.assign(n * static_cast<sz>(d.p), 0);
  f.u.assign(n * static_cast<sz>(d.r), 0);
  f.z.assign(n * static_cast<sz>(d.q), 0);
  f.w.assign(n * static_cast<sz>(d.s), 0);
  double rmat[maxre * maxre], c[maxre * maxre];
  corrmatrix(d.q, params.data() + d.ocorr(), rmat);
  // C from R by Cholesky (not the engine's factor: the simulation only needs some square root).
  for (int a = 0; a < d.q; ++a)
    for (int b = 0; b <= a; ++b) {
      double v = rmat[a * d.q + b];
      for (int k = 0; k < b; ++k) v -= c[a * d.q + k] * c[b * d.q + k];
      c[a * d.q + b] = a == b ? std::sqrt(v) : v / c[b * d.q + b];
    }
  sz o = 0;
  for (int i = 0; i < nsubj; ++i) {
    f.idni[static_cast<sz>(i)] = 10 + i;
    f.idni[static_cast<sz>(nsubj + i)] = f.counts[static_cast<sz>(i)];
    const double grp = g.uni() < 0.5 ? 1.0 : 0.0;
    double theta[maxre], b[maxre] = {0, 0, 0};
    for (int k = 0; k < d.q; ++k) theta[k] = g.norm();
    for (int a = 0; a < d.q; ++a)
      for (int k = 0; k <= a; ++k) b[a] += c[a * d.q + k] * theta[k];
    const double omega = g.norm();
    const int ni = f.counts[static_cast<sz>(i)];
    for (int j = 0; j < ni; ++j, ++o) {
      const double xt = g.norm();
      const double xs[2] = {1.0, xt};
      const double us[2] = {1.0, grp + (uvary ? 0.3 * g.norm() : 0.0)};
      const double zs[3] = {1.0, ni > 1 ? 2.0 * j / (ni - 1) - 1.0 : 0.0, g.norm()};
      double mean = 0, ua = 0, lv = 0;
      for (int k = 0; k < d.p; ++k) mean += (f.x[static_cast<sz>(k) * n + o] = xs[k]) * params[static_cast<sz>(k)];
      for (int k = 0; k < d.r; ++k)
        ua += (f.u[static_cast<sz>(k) * n + o] = us[k]) * params[static_cast<sz>(d.oalpha() + k)];
      for (int k = 0; k < d.s; ++k) lv += (f.w[static_cast<sz>(k) * n + o] = xs[k]) * params[static_cast<sz>(d.otau() + k)];
      for (int k = 0; k < d.q; ++k) {
        f.z[static_cast<sz>(k) * n + o] = zs[k];
        const double sdk = k == 0 ? std::exp(ua / 2) : std::exp(params[static_cast<sz>(d.oalpha() + d.r + k - 1)] / 2);
        mean += zs[k] * sdk * b[k];
      }
      if (d.cycles == 3) {
        int sp = d.ospar();
        if (d.ncov >= 1)
          for (int k = 0; k < d.q; ++k) lv += params[static_cast<sz>(sp++)] * theta[k];
        if (d.ncov == 2) lv += params[static_cast<sz>(sp++)] * theta[0] * theta[0];
        lv += params[static_cast<sz>(sp)] * omega;
      }
      f.y[o] = mean + std::exp(lv / 2) * g.norm();
    }
  }
  return f;
}

// The rule of the differences in the checks of model 3: coarser and shorter than the default.
const bruterule coarse{0.5, 40, 400, false};

double relerr(double a, double b) { return std::abs(a - b) / std::max(std::abs(b), 1e-300); }

std::string label(const modeldesc& d) {
  return "model " + std::to_string(d.cycles) + " q " + std::to_string(d.q) + " ncov " + std::to_string(d.ncov);
}

// The brute force against itself: the dense Gaussian (models 1, 2; model 3 with ncov = 0 by a
// rule over omega alone) and the observation-wise tensor rule are different computations of the
// same integral, and the default rule against a finer, wider one shows the rule's own error. The
// posteriors agree too. Figures on these fixtures: 1e-15..1e-14 relative.
TEST(BruteForce, DenseAndTensorFormsAgree) {
  const struct {
    int cycles, q;
  } cases[] = {{1, 1}, {2, 1}, {1, 2}, {2, 2}, {3, 1}, {3, 2}, {2, 3}};
  bruterule tensor;
  tensor.tensor = true;
  for (const auto& cs : cases) {
    const modeldesc d = descof(cs.cycles, cs.q, 0);
    const std::vector<double> par = paramsof(d);
    const fixture f = simulate(d, par, 4, 2, 7, 11 + static_cast<std::uint64_t>(cs.cycles * 10 + cs.q));
    for (int i = 0; i < 4; ++i) {
      const brutesubject a = brutesubj(f.view(), d, par, i), b = brutesubj(f.view(), d, par, i, tensor);
      EXPECT_LT(relerr(a.logl, b.logl), 1e-12) << label(d) << " subject " << i;
      ASSERT_EQ(a.mean.size(), static_cast<sz>(d.neb()));
      ASSERT_EQ(a.cov.size(), static_cast<sz>(d.neb() * (d.neb() + 1) / 2));
      for (sz k = 0; k < a.mean.size(); ++k) EXPECT_NEAR(a.mean[k], b.mean[k], 1e-11) << label(d) << " mean " << k;
      for (sz k = 0; k < a.cov.size(); ++k) EXPECT_NEAR(a.cov[k], b.cov[k], 1e-11) << label(d) << " cov " << k;
    }
  }
}

// The default rule and the coarse one the pass checks use for their differences, against a finer
// rule that reaches further: 1e-15 on these fixtures.
TEST(BruteForce, RuleErrorBelowTenToTheMinusThirteen) {
  bruterule fine;
  fine.step = 0.25;
  fine.cutoff = 70;
  for (int ncov : {0, 1, 2}) {
    const modeldesc d = descof(3, 2, ncov);
    const std::vector<double> par = paramsof(d);
    const fixture f = simulate(d, par, 3, 3, 8, 21 + static_cast<std::uint64_t>(ncov));
    for (int i = 0; i < 3; ++i) {
      const brutesubject b = brutesubj(f.view(), d, par, i, fine);
      for (const bruterule& rule : {bruterule{}, coarse}) {
        const brutesubject a = brutesubj(f.view(), d, par, i, rule);
        EXPECT_LT(relerr(a.logl, b.logl), 1e-13) << label(d) << " step " << rule.step;
        for (sz k = 0; k < a.mean.size(); ++k) EXPECT_NEAR(a.mean[k], b.mean[k], 1e-12) << label(d) << " mean " << k;
        for (sz k = 0; k < a.cov.size(); ++k) EXPECT_NEAR(a.cov[k], b.cov[k], 1e-12) << label(d) << " cov " << k;
      }
    }
  }
}

// A random intercept alone: the brute force equals the one-effect engine at a high number of
// points, its rule adapted to the posterior by a few passes, and the brute force's differences
// equal the engine's exact derivatives. Models 1, 2 agree to the last bits (1e-16; the engine's
// figure does not move with nq), model 3 by the engine's rule error: at nq = 60 2e-14 (ncov 0),
// 5e-13 (1), 3e-12 (2) relative, derivatives 5e-9 (falling with nq from 1e-8 at nq = 20).
TEST(BruteForce, OneEffectEqualsOnePass) {
  for (const auto& [cycles, ncov] : {std::pair{1, 0}, {2, 0}, {3, 0}, {3, 1}, {3, 2}}) {
    const modeldesc d = descof(cycles, 1, ncov);
    const std::vector<double> par = paramsof(d);
    const fixture f = simulate(d, par, 10, 2, 9, 31 + static_cast<std::uint64_t>(cycles * 3 + ncov));
    const int nsubj = static_cast<int>(f.counts.size());
    const std::span<const double> all(par);
    const auto beta = all.subspan(0, 2), alpha = all.subspan(static_cast<sz>(d.oalpha()), 2),
               tau = all.subspan(static_cast<sz>(d.otau()), static_cast<sz>(d.s)),
               spar = all.subspan(static_cast<sz>(d.ospar()), static_cast<sz>(d.ns()));
    std::vector<double> sparv(spar.begin(), spar.end());
    if (sparv.empty()) sparv.assign(1, 0.0);
    const int nq = cycles == 3 ? 60 : 20;
    passresult pr, prev;
    onepass(f.idni, f.y, f.x, f.u, f.w, nsubj, d.p, d.r, d.s, cycles, nq, ncov, beta, alpha, tau, sparv, pr);
    for (int k = 0; k < 4; ++k) {
      prev = pr;
      passopts opt;
      opt.theta = prev.theta, opt.psd = prev.psd, opt.theta2 = prev.theta2, opt.thetav = prev.thetav;
      onepass(f.idni, f.y, f.x, f.u, f.w, nsubj, d.p, d.r, d.s, cycles, nq, ncov, beta, alpha, tau, sparv, pr, opt);
    }
    const double brute = brutelogl(f.view(), d, par);
    EXPECT_LT(relerr(pr.logl, brute), cycles == 3 ? 1e-11 : 1e-14) << label(d) << ": " << pr.logl << " " << brute;
    const std::vector<double> g = brutegrad(f.view(), d, par);
    double scale = 0;
    for (double v : g) scale = std::max(scale, std::abs(v));
    for (int k = 0; k < d.npar(); ++k)
      EXPECT_NEAR(pr.der[static_cast<sz>(k)], g[static_cast<sz>(k)], (cycles == 3 ? 1e-8 : 1e-10) * scale) << label(d) << " parameter " << k;
  }
}

// The several-effect pass at params: from the standard rule, then `adapt` passes each centred
// on the posterior of the one before.
struct passrun {
  multisums sums;
  multipost post;
};

passrun runpass(const fixture& f, const modeldesc& d, const std::vector<double>& par, int nq, int adapt) {
  multirule rule;
  rule.nq = nq;
  passrun run;
  const int nsubj = static_cast<int>(f.counts.size());
  multipass(f.view(), d, par, rule, {}, 0, nsubj, nullptr, run.sums, run.post);
  for (int k = 0; k < adapt; ++k) {
    const multipost prev = run.post;
    run = passrun{};
    multipass(f.view(), d, par, rule, prev, 0, nsubj, nullptr, run.sums, run.post);
  }
  return run;
}

double maxabs(const std::vector<double>& v) {
  double m = 0;
  for (double x : v) m = std::max(m, std::abs(x));
  return m;
}

// The pass against the brute force: log-likelihood, gradient, the outer products of the subjects'
// gradients (der2a), and each subject's posterior mean and covariance. Models 1, 2 are exact in
// both, so they agree to rounding; model 3 agrees to the pass's rule error at nq (its figure on
// these fixtures in the comment of each case).
struct passcase {
  int cycles, q, ncov, nq;
  double logltol, gradtol, posttol;  // relative; times the largest gradient; absolute
};

class PassAgainstBrute : public ::testing::TestWithParam<passcase> {};

TEST_P(PassAgainstBrute, LikelihoodGradientAndPosteriors) {
  const passcase cs = GetParam();
  const modeldesc d = descof(cs.cycles, cs.q, cs.ncov);
  const std::vector<double> par = paramsof(d);
  const int nsubj = cs.cycles == 3 ? 6 : 12;
  const fixture f = simulate(d, par, nsubj, 2, cs.cycles == 3 ? 6 : 8, 101 + static_cast<std::uint64_t>(cs.cycles * 100 + cs.q * 10 + cs.ncov));
  const passrun run = runpass(f, d, par, cs.nq, cs.cycles == 3 ? 4 : 0);
  const double brute = brutelogl(f.view(), d, par);
  EXPECT_LT(relerr(run.sums.logl, brute), cs.logltol) << run.sums.logl << " " << brute;

  const std::vector<double> scores = brutescores(f.view(), d, par, cs.cycles == 3 ? coarse : bruterule{});
  const sz npar = static_cast<sz>(d.npar());
  std::vector<double> grad(npar, 0.0), outer(npar * (npar + 1) / 2, 0.0);
  for (sz i = 0; i < static_cast<sz>(nsubj); ++i) {
    for (sz k = 0; k < npar; ++k) grad[k] += scores[i * npar + k];
    for (sz a = 0, o = 0; a < npar; ++a)
      for (sz b = 0; b <= a; ++b, ++o) outer[o] += scores[i * npar + a] * scores[i * npar + b];
  }
  const double gscale = maxabs(grad), oscale = maxabs(outer);
  ASSERT_EQ(run.sums.der.size(), npar);
  for (sz k = 0; k < npar; ++k) EXPECT_NEAR(run.sums.der[k], grad[k], cs.gradtol * gscale) << "parameter " << k;
  ASSERT_EQ(run.sums.der2a.size(), outer.size());
  for (sz k = 0; k < outer.size(); ++k) EXPECT_NEAR(run.sums.der2a[k], outer[k], cs.gradtol * oscale) << "der2a " << k;

  const sz neb = static_cast<sz>(d.neb()), nebp = neb * (neb + 1) / 2, ns = static_cast<sz>(nsubj);
  ASSERT_EQ(run.post.mean.size(), ns * neb);
  ASSERT_EQ(run.post.cov.size(), ns * nebp);
  for (int i = 0; i < nsubj; ++i) {
    const brutesubject b = brutesubj(f.view(), d, par, i);
    const sz ui = static_cast<sz>(i);
    for (sz k = 0; k < neb; ++k) EXPECT_NEAR(run.post.mean[k * ns + ui], b.mean[k], cs.posttol) << "subject " << i << " mean " << k;
    for (sz k = 0; k < nebp; ++k) EXPECT_NEAR(run.post.cov[k * ns + ui], b.cov[k], cs.posttol) << "subject " << i << " cov " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Models, PassAgainstBrute,
    // Figures on these fixtures (log-likelihood relative, gradient and der2a relative to their
    // largest entry, posterior absolute): models 1, 2 1e-16, 8e-13, 2e-15; model 3 ncov 0
    // (nq 40) 3e-16, 5e-12, 1.5e-14; ncov 1 (nq 50) 1.1e-13, 1.5e-10, 5e-11; ncov 2 (nq 50)
    // 2.9e-10, 9e-8, 2.2e-7 (the product rule's error: it halves with every ten points or so).
    ::testing::Values(passcase{1, 2, 0, 11, 1e-14, 1e-11, 1e-13}, passcase{2, 2, 0, 11, 1e-14, 1e-11, 1e-13},
                      passcase{1, 3, 0, 11, 1e-14, 1e-11, 1e-13}, passcase{2, 3, 0, 11, 1e-14, 1e-11, 1e-13},
                      passcase{3, 2, 0, 40, 1e-14, 1e-10, 1e-12}, passcase{3, 2, 1, 50, 1e-12, 1e-9, 1e-9},
                      passcase{3, 2, 2, 50, 2e-9, 1e-6, 2e-6}),
    [](const ::testing::TestParamInfo<passcase>& info) {
      return "model" + std::to_string(info.param.cycles) + "q" + std::to_string(info.param.q) + "ncov" +
             std::to_string(info.param.ncov);
    });

// The Hessian of the pass (der2b - der2a) against differences of the brute force's gradient,
// f'' = (g(-2h) - 8 g(-h) + 8 g(h) - g(2h)) / 12h over each parameter: the standard errors come
// from it. Where the brute force is cheap: models 1, 2 and model 3 with ncov = 0.
TEST(PassAgainstBrute, Hessian) {
  const struct {
    int cycles, q;
  } cases[] = {{1, 2}, {2, 2}, {2, 3}, {3, 2}};
  for (const auto& cs : cases) {
    const modeldesc d = descof(cs.cycles, cs.q, 0);
    const std::vector<double> par = paramsof(d);
    const fixture f = simulate(d, par, 6, 2, 7, 501 + static_cast<std::uint64_t>(cs.cycles * 10 + cs.q));
    const passrun run = runpass(f, d, par, 40, cs.cycles == 3 ? 4 : 0);
    const sz npar = static_cast<sz>(d.npar());
    const double h = 1e-3;
    std::vector<double> hess(npar * npar, 0.0), shifted = par;
    for (sz l = 0; l < npar; ++l) {
      const double steps[4] = {-2 * h, -h, h, 2 * h}, coef[4] = {1, -8, 8, -1};
      for (int t = 0; t < 4; ++t) {
        shifted[l] = par[l] + steps[t];
        const std::vector<double> g = brutegrad(f.view(), d, shifted);
        for (sz k = 0; k < npar; ++k) hess[k * npar + l] += coef[t] * g[k] / (12 * h);
      }
      shifted[l] = par[l];
    }
    double scale = 0;
    for (double v : hess) scale = std::max(scale, std::abs(v));
    for (sz k = 0, o = 0; k < npar; ++k)
      for (sz l = 0; l <= k; ++l, ++o) {
        const double got = run.sums.der2b[o] - run.sums.der2a[o];
        EXPECT_NEAR(got, hess[k * npar + l], 1e-8 * scale) << label(d) << " (" << k << ", " << l << ")";
        EXPECT_NEAR(hess[k * npar + l], hess[l * npar + k], 1e-8 * scale) << label(d) << " symmetry";
      }
  }
}

// Recovery: data simulated from model m with two location effects (intercept and a time slope)
// at known parameters, fitted by the several-effect route; every parameter of model m lies within
// 3 SE of the truth. The set-up is sized so that the check has teeth: 1000 subjects of 8..16
// observations give SEs of at most 0.1 (asserted; 0.008..0.09 here: a fault that biased a variance
// by a factor 1.5, flipped a correlation's sign or mis-scaled the slope's loading would sit many
// SEs away), while the three fits take about 3 s. Fixed seeds; each model from data of its own (models 1, 2 fitted to data with
// a random scale would not estimate these parameters).
struct keeper : engineout {
  int wanted = 1;
  bool done = false;
  modelfit fit;
  std::vector<double> params, se;
  void header(int) override {}
  void pass(const passline&) override {}
  bool proceed() override { return !done; }  // stops before the model after the wanted one
  void model(const modelfit& f) override {
    if (f.cycles != wanted) return;
    fit = f;
    params.assign(f.params.begin(), f.params.end());
    se.assign(f.se.begin(), f.se.end());
    done = true;
  }
};

TEST(Recovery, EveryParameterWithinThreeStandardErrors) {
  for (int cycles : {1, 2, 3}) {
    SCOPED_TRACE("model " + std::to_string(cycles));
    const modeldesc d = descof(cycles, 2, cycles == 3 ? 1 : 0);
    const std::vector<double> truth = paramsof(d);
    const fixture f = simulate(d, truth, 1000, 8, 16, 9001 + static_cast<std::uint64_t>(cycles), false);
    severalinput in;
    in.idni = f.idni;
    in.nobs = f.nobs;
    in.nsubj = static_cast<int>(f.counts.size());
    in.y = f.y, in.x = f.x, in.u = f.u, in.w = f.w, in.z = f.z;
    in.p = d.p, in.r = d.r, in.s = d.s, in.q = d.q;
    in.ncov = d.ncov;
    enginesettings set;
    set.ncov = d.ncov;
    keeper io;
    io.wanted = cycles;
    fitseveral(in, set, io);
    ASSERT_TRUE(io.done);
    EXPECT_EQ(io.fit.status, fitstatus::converged) << io.fit.boundary;
    ASSERT_EQ(io.params.size(), truth.size());
    ASSERT_EQ(io.se.size(), truth.size());
    for (sz k = 0; k < truth.size(); ++k) {
      EXPECT_LT(io.se[k], 0.1) << "parameter " << k;
      EXPECT_NEAR(io.params[k], truth[k], 3 * io.se[k]) << "parameter " << k << ", SE " << io.se[k];
    }
  }
}

// The quadrature check of a fitted model 3 (the deviance with nq + 10 points less that with nq,
// at the estimates) against the rule's true error there: the brute force's deviance less the
// fit's. Figures on this fixture: ncov 0 nq 5: error 9.6e-9, check 9.6e-9; ncov 1 nq 11: error
// 8.8e-4, check 7.0e-4 (6.3e-4 before the finer rule was centred on its own posterior; nq 5 and 7 end at the iteration limit and make no check).
TEST(Recovery, QuadratureCheckReportsTheRuleError) {
  for (const auto& [ncov, nq] : {std::pair{0, 5}, {0, 11}, {1, 11}}) {
    SCOPED_TRACE("ncov " + std::to_string(ncov) + " nq " + std::to_string(nq));
    const modeldesc d = descof(3, 2, ncov);
    const std::vector<double> truth = paramsof(d);
    const fixture f = simulate(d, truth, 60, 3, 8, 7001 + static_cast<std::uint64_t>(ncov), false);
    severalinput in;
    in.idni = f.idni;
    in.nobs = f.nobs;
    in.nsubj = static_cast<int>(f.counts.size());
    in.y = f.y, in.x = f.x, in.u = f.u, in.w = f.w, in.z = f.z;
    in.p = d.p, in.r = d.r, in.s = d.s, in.q = d.q;
    in.ncov = d.ncov;
    enginesettings set;
    set.ncov = d.ncov;
    set.nq = nq;
    set.quadcheck = true;
    keeper io;
    io.wanted = 3;
    fitseveral(in, set, io);
    ASSERT_TRUE(io.done);
    ASSERT_EQ(io.fit.status, fitstatus::converged);
    ASSERT_EQ(io.fit.nqcheck, nq + 10);
    const double error = -2 * brutelogl(f.view(), d, io.params) - -2 * io.fit.logl;
    EXPECT_NEAR(io.fit.devcheck, error, 0.5 * std::abs(error) + 1e-8) << "error " << error;
  }
}

}  // namespace
}  // namespace zelmoran

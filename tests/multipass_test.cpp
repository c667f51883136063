// The several-effect pass: q = 1 against the one-effect pass, exact derivatives against central
// differences of its own log-likelihood for q = 2 and 3, the one-dimensional omega rule against the
// product rule, pruning, and the same bits for any thread count and any split of the subjects.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <utility>
#include <iostream>
#include <string>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "engine/engine.h"
#include "engine/model.h"
#include "engine/multipass.h"
#include "engine/pool.h"
#include "tests/rng.h"

namespace zelmoran {
namespace {

// A data set in the pass's layout: x = (1, x1, time), u = (1, trait + 0.3 time), w = (1, x1), z = (1, time, x1)
// (the first q columns), y drawn from the model at the given parameters.
struct fixture {
  std::vector<int> counts;
  std::vector<double> y, x, u, z, w;
  int nobs = 0;
  multidata data() const { return {counts, y, x, u, z, w, nobs}; }
};

fixture simulate(int nsubj, int nmin, int nmax, int q, std::uint64_t seed, double bsd = 0.7) {
  rng g{seed};
  fixture f;
  for (int i = 0; i < nsubj; ++i) f.counts.push_back(nmin + static_cast<int>(g.uni() * (nmax - nmin + 1)));
  for (int c : f.counts) f.nobs += c;
  const std::size_t n = static_cast<std::size_t>(f.nobs);
  f.y.assign(n, 0);
  f.x.assign(3 * n, 0);
  f.u.assign(2 * n, 0);
  f.z.assign(static_cast<std::size_t>(q) * n, 0);
  f.w.assign(2 * n, 0);
  std::size_t o = 0;
  for (int i = 0; i < nsubj; ++i) {
    const double trait = g.norm();
    double b[3];
    for (double& v : b) v = bsd * g.norm();
    const double om = g.norm();
    for (int j = 0; j < f.counts[static_cast<std::size_t>(i)]; ++j, ++o) {
      const double x1 = g.norm(), time = (j - 3.0) / 4;
      f.x[o] = 1;
      f.x[n + o] = x1;
      f.x[2 * n + o] = time;
      f.u[o] = 1;
      f.u[n + o] = trait + 0.3 * time;  // varies within the subject: the first effect's SD per observation
      f.w[o] = 1;
      f.w[n + o] = x1;
      const double zz[3] = {1, time, x1};
      double re = 0;
      for (int k = 0; k < q; ++k) {
        f.z[static_cast<std::size_t>(k) * n + o] = zz[k];
        re += zz[k] * b[k];
      }
      const double sd = std::exp((-0.4 + 0.2 * x1 + 0.3 * b[0] + 0.3 * om) / 2);
      f.y[o] = 1 + 0.5 * x1 - 0.3 * time + re + sd * g.norm();
    }
  }
  return f;
}

// Parameters of d near the simulation's values, with some spread so that no derivative vanishes.
std::vector<double> someparams(const modeldesc& d) {
  std::vector<double> v(static_cast<std::size_t>(d.npar()), 0.0);
  const double beta[3] = {0.9, 0.45, -0.25}, alpha1[2] = {-0.6, 0.15}, tau[2] = {-0.35, 0.2};
  for (int k = 0; k < d.p; ++k) v[static_cast<std::size_t>(d.obeta() + k)] = beta[k];
  for (int k = 0; k < d.r; ++k) v[static_cast<std::size_t>(d.oalpha() + k)] = alpha1[k];
  for (int k = 1; k < d.q; ++k) v[static_cast<std::size_t>(d.oalpha() + d.r + k - 1)] = -0.5 - 0.2 * k;
  for (int e = 0; e < d.ncorr(); ++e) v[static_cast<std::size_t>(d.ocorr() + e)] = 0.3 - 0.25 * e;
  for (int k = 0; k < d.s; ++k) v[static_cast<std::size_t>(d.otau() + k)] = tau[k];
  const int ns = d.ns();
  for (int k = 0; k < ns; ++k) v[static_cast<std::size_t>(d.ospar() + k)] = k == ns - 1 ? 0.3 : 0.2 - 0.1 * k;
  return v;
}

modeldesc describe(int cycles, int q, int ncov) {
  modeldesc d;
  d.cycles = cycles;
  d.q = q;
  d.p = 3;
  d.r = 2;
  d.s = cycles == 1 ? 1 : 2;
  d.ncov = cycles == 3 ? ncov : 0;
  return d;
}

multisums run(const fixture& f, const modeldesc& d, const std::vector<double>& par, const multirule& rule,
              const multipost& prev = {}, workpool* pool = nullptr, multipost* postout = nullptr) {
  multisums s;
  multipost post;
  multipass(f.data(), d, par, rule, prev, 0, static_cast<int>(f.counts.size()), pool, s, post);
  if (postout) *postout = post;
  return s;
}

double packed(const std::vector<double>& a, int i, int j) {
  if (i < j) std::swap(i, j);
  return a[static_cast<std::size_t>(i) * (i + 1) / 2 + static_cast<std::size_t>(j)];
}

double hessian(const multisums& s, int i, int j) { return packed(s.der2b, i, j) - packed(s.der2a, i, j); }

struct modelcase {
  int cycles, q, ncov;
};

void PrintTo(const modelcase& c, std::ostream* os) { *os << "model" << c.cycles << "_q" << c.q << "_ncov" << c.ncov; }

// ---------------------------------------------------------------------------------------------
// q = 1 against the one-effect pass, at many points of its standard rule.

class OneEffect : public ::testing::TestWithParam<modelcase> {};

TEST_P(OneEffect, LikelihoodAndDerivativesMatchTheOneEffectPass) {
  const modelcase c = GetParam();
  const fixture f = simulate(30, 2, 5, 1, 11, 0.5);
  const modeldesc d = describe(c.cycles, 1, c.ncov);
  const std::vector<double> par = someparams(d);
  const int nq = 30;
  multirule rule;
  rule.nq = nq;
  rule.prune = 0;
  multipost post;
  const multisums first = run(f, d, par, rule, {}, nullptr, &post);
  // the one-effect pass's blocks: beta, alpha, tau, spar
  // (it takes every w column and ncov + 1 scale parameters whatever the model)
  std::vector<double> beta(par.begin(), par.begin() + d.p), alpha(par.begin() + d.oalpha(), par.begin() + d.oalpha() + d.r),
      tau(par.begin() + d.otau(), par.begin() + d.otau() + d.s), spar(par.begin() + d.ospar(), par.end());
  tau.resize(2, 0.0);
  spar.resize(static_cast<std::size_t>(c.ncov + 1), 0.0);
  std::vector<int> idni;  // identifiers, then counts
  for (std::size_t i = 0; i < f.counts.size(); ++i) idni.push_back(static_cast<int>(i) + 1);
  idni.insert(idni.end(), f.counts.begin(), f.counts.end());
  // Models 1, 2: its rule adapted to the exact posterior from this pass integrates the Gaussian
  // integrand and its derivatives to rounding.
  passopts opt;
  std::vector<double> psd(post.cov.size());
  for (std::size_t i = 0; i < psd.size(); ++i) psd[i] = std::sqrt(post.cov[i]);
  // Model 3: both adapted to this posterior (its rule axis by axis, this one rotated), at nq points.
  if (c.cycles < 3) {
    opt.theta = post.mean;
    opt.psd = psd;
  } else {
    opt.theta2 = post.mean;
    opt.thetav = post.cov;
  }
  multipost adapted;
  const multisums m = c.cycles < 3 ? first : run(f, d, par, rule, post, nullptr, &adapted);
  passresult one;
  onepass(idni, f.y, f.x, f.u, f.w, static_cast<int>(f.counts.size()), d.p, d.r, 2, d.cycles, c.cycles < 3 ? 20 : nq,
          c.ncov, beta, alpha, tau, spar, one, opt);
  const double tol = 1e-8;
  EXPECT_NEAR(m.logl, one.logl, tol * std::fabs(one.logl));
  // the posteriors of the two passes: means and SDs (models 1, 2), means and covariances (model 3)
  const std::size_t nsubj = f.counts.size();
  if (c.cycles < 3) {
    for (std::size_t i = 0; i < nsubj; ++i) {
      EXPECT_NEAR(post.mean[i], one.theta[i], 1e-8) << "subject " << i;
      EXPECT_NEAR(std::sqrt(post.cov[i]), one.psd[i], 1e-8) << "subject " << i;
    }
  } else {
    for (std::size_t e = 0; e < 2 * nsubj; ++e) EXPECT_NEAR(adapted.mean[e], one.theta2[e], 1e-7) << "mean " << e;
    for (std::size_t e = 0; e < 3 * nsubj; ++e) EXPECT_NEAR(adapted.cov[e], one.thetav[e], 1e-7) << "cov " << e;
  }
  ASSERT_EQ(m.der.size(), one.der.size());
  double gscale = 0, hscale = 0;
  for (double g : one.der) gscale = std::max(gscale, std::fabs(g));
  for (std::size_t e = 0; e < one.der2b.size(); ++e) hscale = std::max(hscale, std::fabs(one.der2b[e] - one.der2a[e]));
  for (int a = 0; a < d.npar(); ++a) {
    EXPECT_NEAR(m.der[static_cast<std::size_t>(a)], one.der[static_cast<std::size_t>(a)], tol * gscale) << "gradient " << a;
    for (int b = 0; b <= a; ++b)
      EXPECT_NEAR(hessian(m, a, b), packed(one.der2b, a, b) - packed(one.der2a, a, b), tol * hscale)
          << "Hessian " << a << "," << b;
  }
}

INSTANTIATE_TEST_SUITE_P(Models, OneEffect,
                         ::testing::Values(modelcase{1, 1, 0}, modelcase{2, 1, 0}, modelcase{3, 1, 0}, modelcase{3, 1, 1},
                                           modelcase{3, 1, 2}));

// With the standard rule (no previous posterior) the product rule is the one-effect pass's rule
// point for point: the sums agree to rounding at few points.
TEST(OneEffect, StandardProductRuleIsTheOneEffectRule) {
  const fixture f = simulate(25, 2, 6, 1, 13, 0.5);
  std::vector<int> idni;
  for (std::size_t i = 0; i < f.counts.size(); ++i) idni.push_back(static_cast<int>(i) + 1);
  idni.insert(idni.end(), f.counts.begin(), f.counts.end());
  for (int ncov : {1, 2}) {
    const modeldesc d = describe(3, 1, ncov);
    const std::vector<double> par = someparams(d);
    multirule rule;
    rule.nq = 7;
    rule.prune = 0;
    const multisums m = run(f, d, par, rule);
    std::vector<double> beta(par.begin(), par.begin() + d.p), alpha(par.begin() + d.oalpha(), par.begin() + d.oalpha() + d.r),
        tau(par.begin() + d.otau(), par.begin() + d.otau() + d.s), spar(par.begin() + d.ospar(), par.end());
    passresult one;
    onepass(idni, f.y, f.x, f.u, f.w, static_cast<int>(f.counts.size()), d.p, d.r, 2, 3, rule.nq, ncov, beta, alpha,
            tau, spar, one);
    EXPECT_NEAR(m.logl, one.logl, 1e-12 * std::fabs(one.logl)) << "ncov " << ncov;
    for (std::size_t a = 0; a < m.der.size(); ++a) EXPECT_NEAR(m.der[a], one.der[a], 1e-10 * (1 + std::fabs(one.der[a])));
    for (std::size_t e = 0; e < m.der2b.size(); ++e) {
      const double h1 = m.der2b[e] - m.der2a[e], h2 = one.der2b[e] - one.der2a[e];
      EXPECT_NEAR(h1, h2, 1e-9 * (1 + std::fabs(h2))) << "ncov " << ncov << " Hessian entry " << e;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Exact derivatives against central differences of the pass's own log-likelihood (the rule's
// points held fixed: the standard rule, or a rule adapted to a fixed previous posterior).

class Derivatives : public ::testing::TestWithParam<modelcase> {};

TEST_P(Derivatives, GradientAndHessianMatchCentralDifferences) {
  const modelcase c = GetParam();
  const fixture f = simulate(12, 3, 7, c.q, 23 + static_cast<std::uint64_t>(c.q));
  const modeldesc d = describe(c.cycles, c.q, c.ncov);
  const std::vector<double> par = someparams(d);
  multirule rule;
  rule.nq = c.q == 3 ? 5 : 7;
  // a previous posterior from a pass of the model itself (model 3: of the model at its start)
  multipost prev;
  if (c.cycles == 3) {
    multipost first;
    multirule plain = rule;
    run(f, d, par, plain, {}, nullptr, &first);
    prev = first;
  }
  const multisums m = run(f, d, par, rule, prev);
  const double h = 1e-4;
  const int npar = d.npar();
  for (int a = 0; a < npar; ++a) {
    std::vector<double> up = par, dn = par;
    up[static_cast<std::size_t>(a)] += h;
    dn[static_cast<std::size_t>(a)] -= h;
    const multisums su = run(f, d, up, rule, prev), sd = run(f, d, dn, rule, prev);
    const double fd = (su.logl - sd.logl) / (2 * h);
    EXPECT_NEAR(m.der[static_cast<std::size_t>(a)], fd, 1e-6 * (1 + std::fabs(fd))) << "gradient " << a;
    for (int b = 0; b < npar; ++b) {
      const double hd = (su.der[static_cast<std::size_t>(b)] - sd.der[static_cast<std::size_t>(b)]) / (2 * h);
      EXPECT_NEAR(hessian(m, a, b), hd, 1e-5 * (1 + std::fabs(hd))) << "Hessian " << a << "," << b;
    }
  }
  // and the gradient differences of the value itself for one pair: the Hessian is the value's
  const double fd2 = (run(f, d, [&] { auto v = par; v[0] += h; v[1] += h; return v; }(), rule, prev).logl -
                      run(f, d, [&] { auto v = par; v[0] += h; v[1] -= h; return v; }(), rule, prev).logl -
                      run(f, d, [&] { auto v = par; v[0] -= h; v[1] += h; return v; }(), rule, prev).logl +
                      run(f, d, [&] { auto v = par; v[0] -= h; v[1] -= h; return v; }(), rule, prev).logl) /
                     (4 * h * h);
  EXPECT_NEAR(hessian(m, 1, 0), fd2, 1e-4 * (1 + std::fabs(fd2)));
}

INSTANTIATE_TEST_SUITE_P(Models, Derivatives,
                         ::testing::Values(modelcase{1, 2, 0}, modelcase{2, 2, 0}, modelcase{1, 3, 0},
                                           modelcase{2, 3, 0}, modelcase{3, 2, 0}, modelcase{3, 2, 1},
                                           modelcase{3, 2, 2}, modelcase{3, 3, 0}, modelcase{3, 3, 1},
                                           modelcase{3, 3, 2}));

// ---------------------------------------------------------------------------------------------
// Model 3 with ncov = 0 integrates theta exactly and omega by a one-dimensional rule; the same
// model is ncov = 1 with lambda = 0, integrated by the product rule over (theta, omega).

TEST(ScaleRule, OneDimensionalRuleEqualsTheProductRuleAtZeroLambda) {
  for (int q : {1, 2}) {
    const fixture f = simulate(15, 3, 8, q, 31 + static_cast<std::uint64_t>(q));
    const modeldesc d0 = describe(3, q, 0), d1 = describe(3, q, 1);
    const std::vector<double> p0 = someparams(d0);
    std::vector<double> p1(static_cast<std::size_t>(d1.npar()), 0.0);
    std::copy(p0.begin(), p0.end() - 1, p1.begin());  // lambda = 0
    p1.back() = p0.back();                              // the same sd
    multirule rule;
    rule.nq = 30;
    multipost start, post0, post1;
    run(f, d0, p0, rule, {}, nullptr, &start);
    const multisums s0 = run(f, d0, p0, rule, start, nullptr, &post0);
    rule.nq = q == 1 ? 30 : 24;
    const multisums s1 = run(f, d1, p1, rule, post0, nullptr, &post1);
    EXPECT_NEAR(s0.logl, s1.logl, 1e-9 * std::fabs(s0.logl)) << "q " << q;
    // the shared parameters: all but the lambdas
    auto map1 = [&](int a) { return a < d0.ospar() ? a : d1.npar() - 1; };
    double gscale = 0, hscale = 0;
    for (double g : s0.der) gscale = std::max(gscale, std::fabs(g));
    for (std::size_t e = 0; e < s0.der2b.size(); ++e) hscale = std::max(hscale, std::fabs(s0.der2b[e] - s0.der2a[e]));
    for (int a = 0; a < d0.npar(); ++a) {
      EXPECT_NEAR(s0.der[static_cast<std::size_t>(a)], s1.der[static_cast<std::size_t>(map1(a))], 1e-8 * gscale)
          << "q " << q << " gradient " << a;
      for (int b = 0; b <= a; ++b)
        EXPECT_NEAR(hessian(s0, a, b), hessian(s1, map1(a), map1(b)), 1e-7 * hscale)
            << "q " << q << " Hessian " << a << "," << b;
    }
    ASSERT_EQ(post0.mean.size(), post1.mean.size());
    for (std::size_t e = 0; e < post0.mean.size(); ++e) EXPECT_NEAR(post0.mean[e], post1.mean[e], 1e-8) << "mean " << e;
    for (std::size_t e = 0; e < post0.cov.size(); ++e) EXPECT_NEAR(post0.cov[e], post1.cov[e], 1e-8) << "cov " << e;
  }
}

// A subject whose likelihood terms lie far below the double range (residuals of 30 on a WS SD of
// e^-5, log-likelihood terms near -1e8): each point's term is factored out of the sum, so the value and its derivatives stay
// finite, and the gradient is still the value's.
TEST(ScaleRule, TermsFarOutsideTheDoubleRangeStayFinite) {
  fixture f = simulate(6, 3, 5, 2, 41);
  for (double& y : f.y) y *= 30;
  const modeldesc d0 = describe(3, 2, 0), d1 = describe(3, 2, 1);
  std::vector<double> p0 = someparams(d0);
  p0[static_cast<std::size_t>(d0.otau())] = -10;
  std::vector<double> p1(static_cast<std::size_t>(d1.npar()), 0.0);
  std::copy(p0.begin(), p0.end() - 1, p1.begin());
  p1.back() = p0.back();
  multirule rule;
  rule.nq = 9;
  const multisums s0 = run(f, d0, p0, rule), s1 = run(f, d1, p1, rule);
  ASSERT_TRUE(std::isfinite(s0.logl) && std::isfinite(s1.logl));
  EXPECT_LT(s0.logl, -1e6);
  for (double g : s0.der) EXPECT_TRUE(std::isfinite(g));
  for (double g : s1.der) EXPECT_TRUE(std::isfinite(g));
  EXPECT_LT(s1.logl, -1e6);
  for (const auto& [d, p] : {std::pair{d0, p0}, std::pair{d1, p1}}) {
    const double h = 1e-5;
    std::vector<double> up = p, dn = p;
    up[0] += h;
    dn[0] -= h;
    const double fd = (run(f, d, up, rule).logl - run(f, d, dn, rule).logl) / (2 * h);
    EXPECT_NEAR(run(f, d, p, rule).der[0], fd, 1e-5 * std::fabs(fd)) << "ncov " << d.ncov;
  }
}

// Pruning drops points whose weight is negligible: at 1e-12 of the largest weight the deviance
// moves by less than 1e-10, while a coarse threshold moves it visibly (the points are dropped).
TEST(Pruning, NegligiblePointsDroppedWithoutMovingTheDeviance) {
  for (const modelcase c : {modelcase{3, 2, 1}, modelcase{3, 2, 2}, modelcase{3, 3, 1}}) {
    const fixture f = simulate(20, 4, 9, c.q, 53);
    const modeldesc d = describe(3, c.q, c.ncov);
    const std::vector<double> par = someparams(d);
    multirule rule;
    rule.nq = c.q == 3 ? 7 : 11;
    multipost post;
    rule.prune = 0;
    run(f, d, par, rule, {}, nullptr, &post);
    const multisums all = run(f, d, par, rule, post);
    rule.prune = 1e-12;
    const multisums pruned = run(f, d, par, rule, post);
    rule.prune = 1e-2;
    const multisums coarse = run(f, d, par, rule, post);
    PrintTo(c, &std::cout);
    std::cout << ": deviance moved " << std::fabs(-2 * pruned.logl + 2 * all.logl) << " by pruning at 1e-12, "
              << std::fabs(-2 * coarse.logl + 2 * all.logl) << " at 1e-2\n";
    EXPECT_LT(std::fabs(-2 * pruned.logl + 2 * all.logl), 1e-10);
    EXPECT_GT(std::fabs(-2 * coarse.logl + 2 * all.logl), 1e-6);
    for (std::size_t a = 0; a < all.der.size(); ++a) EXPECT_NEAR(pruned.der[a], all.der[a], 1e-9 * (1 + std::fabs(all.der[a])));
  }
}

// An adapted rule whose previous covariance is not positive definite falls back to its diagonal,
// one with a non-finite or non-positive variance to the standard rule; both give a value.
TEST(Rule, UnusablePreviousPosteriorsFallBack) {
  const fixture f = simulate(3, 4, 6, 2, 61);
  const modeldesc d = describe(3, 2, 1);
  const std::vector<double> par = someparams(d);
  multirule rule;
  rule.nq = 9;
  rule.prune = 0;
  multipost good;
  run(f, d, par, rule, {}, nullptr, &good);
  const multisums standard = run(f, d, par, rule);
  const multisums adapted = run(f, d, par, rule, good);
  // the diagonal of the good posterior, given as a full covariance and as an indefinite one
  multipost diag = good, indefinite = good, broken = good;
  const std::size_t n = 3;
  for (int e : {1, 3, 4}) {  // packed off-diagonal entries of the 3 x 3 covariance
    for (std::size_t i = 0; i < n; ++i) diag.cov[static_cast<std::size_t>(e) * n + i] = 0;
  }
  for (std::size_t i = 0; i < n; ++i) {
    indefinite.cov[1 * n + i] = 2 * std::sqrt(good.cov[0 * n + i] * good.cov[2 * n + i]);  // |cor| = 2
    for (int e : {3, 4}) indefinite.cov[static_cast<std::size_t>(e) * n + i] = 0;
  }
  broken.cov[0] = std::nan("");
  broken.cov[2 * n + 1] = -1;
  broken.mean[2] = std::numeric_limits<double>::infinity();
  const multisums sdiag = run(f, d, par, rule, diag), sind = run(f, d, par, rule, indefinite),
                  sbroken = run(f, d, par, rule, broken);
  EXPECT_EQ(sind.logl, sdiag.logl);
  EXPECT_NE(sdiag.logl, adapted.logl);
  EXPECT_NEAR(sdiag.logl, adapted.logl, 1e-3 * std::fabs(adapted.logl));
  // every subject of the broken posterior runs on the standard rule
  EXPECT_EQ(sbroken.logl, standard.logl);
  multirule fixed = rule;
  fixed.adaptive = false;
  EXPECT_EQ(run(f, d, par, fixed, good).logl, standard.logl);
  // a centre so far out that no point keeps a finite weight: the standard rule
  multipost far = good;
  for (std::size_t i = 0; i < n; ++i) far.mean[i] = 1e200;
  EXPECT_EQ(run(f, d, par, rule, far).logl, standard.logl);
}

// The previous posterior may be the output's own record: the rule is centred on the values
// before the pass, for a full and for a location-only posterior.
TEST(Rule, PreviousPosteriorMayBeTheOutput) {
  const fixture f = simulate(9, 3, 6, 2, 73);
  const modeldesc d = describe(3, 2, 1), d2 = describe(2, 2, 0);
  const std::vector<double> par = someparams(d);
  multipost location;
  run(f, d2, someparams(d2), {}, {}, nullptr, &location);
  multipost full;
  run(f, d, par, {}, location, nullptr, &full);
  for (const multipost& start : {location, full}) {
    multipost apart;
    const multisums a = run(f, d, par, {}, start, nullptr, &apart);
    multipost same = start;
    multisums b;
    multipass(f.data(), d, par, {}, same, 0, 9, nullptr, b, same);
    EXPECT_EQ(a.logl, b.logl);
    EXPECT_EQ(apart.mean, same.mean);
    EXPECT_EQ(apart.cov, same.cov);
  }
}

// Model 3 after a model 1 or 2 pass: a posterior of the location effects alone centres theta,
// and omega keeps its prior, as when omega's mean 0, variance 1 and no covariance are given.
TEST(Rule, LocationOnlyPosteriorGivesOmegaItsPrior) {
  const fixture f = simulate(8, 3, 7, 2, 67);
  const modeldesc d2 = describe(2, 2, 0);
  multipost location;
  run(f, d2, someparams(d2), {}, {}, nullptr, &location);
  const std::size_t n = 8;
  multipost full;
  full.mean = location.mean;
  full.mean.resize(3 * n, 0.0);
  full.cov.assign(6 * n, 0.0);
  for (int e : {0, 1, 2}) std::copy_n(location.cov.begin() + static_cast<long>(e * n), n, full.cov.begin() + static_cast<long>(e * n));
  std::fill_n(full.cov.begin() + 5 * static_cast<long>(n), n, 1.0);
  for (int ncov : {0, 1}) {
    const modeldesc d = describe(3, 2, ncov);
    const std::vector<double> par = someparams(d);
    const multisums a = run(f, d, par, {}, location), b = run(f, d, par, {}, full);
    EXPECT_EQ(a.logl, b.logl) << "ncov " << ncov;
    EXPECT_EQ(a.der, b.der) << "ncov " << ncov;
    // ncov = 0 integrates theta exactly: only omega's rule, its prior's, is left
    if (ncov == 0)
      EXPECT_EQ(a.logl, run(f, d, par, {}).logl);
    else
      EXPECT_NE(a.logl, run(f, d, par, {}).logl);  // theta was centred
  }
}

// ---------------------------------------------------------------------------------------------
// Models 1 and 2: the posterior of theta is Gaussian with covariance M^-1, and the likelihood of a
// subject is the multivariate normal density of its residuals with covariance Z D R D Z' + V.

TEST(Gaussian, SubjectLikelihoodIsTheMarginalNormalDensity) {
  const fixture f = simulate(4, 3, 6, 2, 5);
  const modeldesc d = describe(2, 2, 0);
  const std::vector<double> par = someparams(d);
  multipost post;
  const multisums m = run(f, d, par, {}, {}, nullptr, &post);
  // dense marginal covariance per subject, its log density by Cholesky
  const std::size_t n = static_cast<std::size_t>(f.nobs);
  double c[maxre * maxre];
  corrfactor(2, &par[static_cast<std::size_t>(d.ocorr())], c);
  double total = 0;
  std::size_t o = 0;
  for (int ni : f.counts) {
    const std::size_t k = static_cast<std::size_t>(ni);
    std::vector<double> v(k * k, 0.0), res(k);
    std::vector<double> lz(k * 2);  // rows: (C' D z)'
    for (std::size_t j = 0; j < k; ++j) {
      const std::size_t t = o + j;
      const double d1 = std::exp((f.u[t] * par[3] + f.u[n + t] * par[4]) / 2), d2 = std::exp(par[5] / 2);
      const double dz[2] = {d1 * f.z[t], d2 * f.z[n + t]};
      for (int a = 0; a < 2; ++a) lz[j * 2 + static_cast<std::size_t>(a)] = c[0 * 2 + a] * dz[0] + c[1 * 2 + a] * dz[1];
      res[j] = f.y[t] - par[0] - par[1] * f.x[n + t] - par[2] * f.x[2 * n + t];
    }
    for (std::size_t a = 0; a < k; ++a)
      for (std::size_t b = 0; b < k; ++b) {
        v[a * k + b] = lz[a * 2] * lz[b * 2] + lz[a * 2 + 1] * lz[b * 2 + 1];
        if (a == b) v[a * k + b] += std::exp(par[7] + par[8] * f.w[n + o + a]);
      }
    double logdet = 0;
    for (std::size_t a = 0; a < k; ++a)
      for (std::size_t b = 0; b <= a; ++b) {
        double s = v[a * k + b];
        for (std::size_t t = 0; t < b; ++t) s -= v[a * k + t] * v[b * k + t];
        if (a == b) {
          v[a * k + a] = std::sqrt(s);
          logdet += 2 * std::log(v[a * k + a]);
        } else {
          v[a * k + b] = s / v[b * k + b];
        }
      }
    double quad = 0;
    std::vector<double> sol(k);
    for (std::size_t a = 0; a < k; ++a) {
      double s = res[a];
      for (std::size_t t = 0; t < a; ++t) s -= v[a * k + t] * sol[t];
      sol[a] = s / v[a * k + a];
      quad += sol[a] * sol[a];
    }
    total += -0.5 * (static_cast<double>(k) * std::log(2 * 3.141592653589793) + logdet + quad);
    o += k;
  }
  EXPECT_NEAR(m.logl, total, 1e-11 * std::fabs(total));
  ASSERT_EQ(post.mean.size(), 8u);
  ASSERT_EQ(post.cov.size(), 12u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(std::isfinite(post.mean[i]) && std::isfinite(post.mean[4 + i]));
    const double v11 = post.cov[i], v21 = post.cov[4 + i], v22 = post.cov[8 + i];
    EXPECT_GT(v11, 0);
    EXPECT_LT(v11, 1);  // M = I + positive semidefinite: the posterior shrinks
    EXPECT_GT(v11 * v22 - v21 * v21, 0);
  }
}

// ---------------------------------------------------------------------------------------------
// The same bits for any thread count, and ranges that add up.

TEST(Threads, SameBitsForAnyThreadCountAndRangesAdd) {
  const fixture f = simulate(90, 2, 9, 2, 77);
  for (const modelcase c : {modelcase{2, 2, 0}, modelcase{3, 2, 0}, modelcase{3, 2, 2}}) {
    const modeldesc d = describe(c.cycles, c.q, c.ncov);
    const std::vector<double> par = someparams(d);
    multirule rule;
    rule.nq = 7;
    multipost p0, p1;
    run(f, d, par, rule, {}, nullptr, &p0);
    const multisums one = run(f, d, par, rule, p0, nullptr, &p1);
    for (int t = 1; t <= 15; ++t) {
      workpool pool(t);
      multipost pt;
      const multisums s = run(f, d, par, rule, p0, &pool, &pt);
      EXPECT_EQ(s.logl, one.logl) << t << " threads";
      EXPECT_EQ(s.der, one.der) << t << " threads";
      EXPECT_EQ(s.der2a, one.der2a) << t << " threads";
      EXPECT_EQ(s.der2b, one.der2b) << t << " threads";
      EXPECT_EQ(pt.mean, p1.mean) << t << " threads";
      EXPECT_EQ(pt.cov, p1.cov) << t << " threads";
    }
    // two ranges: the sums add, each range writes only its own posteriors
    multisums a, b;
    multipost post;
    multipass(f.data(), d, par, rule, p0, 0, 40, nullptr, a, post);
    multipass(f.data(), d, par, rule, p0, 40, 50, nullptr, b, post);
    EXPECT_NEAR(a.logl + b.logl, one.logl, 1e-12 * std::fabs(one.logl));
    EXPECT_EQ(post.mean, p1.mean);
    // an empty range: zero sums of the model's sizes, no posterior written
    workpool pool(4);
    multisums none;
    none.logl = 7;
    multipost untouched = p1;
    multipass(f.data(), d, par, rule, p0, 90, 0, &pool, none, untouched);
    EXPECT_EQ(none.logl, 0);
    EXPECT_EQ(none.der, std::vector<double>(static_cast<std::size_t>(d.npar()), 0.0));
    EXPECT_EQ(none.der2b.size(), static_cast<std::size_t>(d.npar() * (d.npar() + 1) / 2));
    EXPECT_EQ(untouched.mean, p1.mean);
  }
}

// Passes over parts of the subjects, merged in any order and grouping, give the whole pass's bits:
// the sums are exact, so neither the cut nor the order of arrival shows.
TEST(Parts, MergedInAnyOrderGiveTheWholePassBits) {
  const fixture f = simulate(90, 2, 9, 3, 78);
  for (const modelcase c : {modelcase{1, 3, 0}, modelcase{2, 2, 0}, modelcase{3, 3, 0}, modelcase{3, 2, 1}}) {
    const modeldesc d = describe(c.cycles, c.q, c.ncov);
    const std::vector<double> par = someparams(d);
    multirule rule;
    rule.nq = 5;
    multipost p0;
    run(f, d, par, rule, {}, nullptr, &p0);
    const multisums whole = run(f, d, par, rule, p0);
    // the cuts of the subjects into parts, and the order the parts are merged in
    struct split {
      std::vector<int> cut, order;
    };
    const std::vector<split> splits = {{{0, 45, 90}, {1, 0}},
                                       {{0, 1, 2, 30, 31, 89, 90}, {5, 0, 3, 1, 4, 2}},
                                       {{0, 13, 40, 40, 77, 90}, {4, 3, 2, 1, 0}}};
    for (const split& sp : splits) {
      std::vector<multisums> parts(sp.order.size());
      multipost post;
      workpool pool(3);
      for (std::size_t k = 0; k < parts.size(); ++k)
        multipass(f.data(), d, par, rule, p0, sp.cut[k], sp.cut[k + 1] - sp.cut[k], &pool, parts[k], post);
      multisums total = parts[static_cast<std::size_t>(sp.order[0])];
      for (std::size_t k = 1; k < sp.order.size(); ++k)
        mergemultisums(total, parts[static_cast<std::size_t>(sp.order[k])]);
      EXPECT_EQ(total.logl, whole.logl);
      EXPECT_EQ(total.der, whole.der);
      EXPECT_EQ(total.der2a, whole.der2a);
      EXPECT_EQ(total.der2b, whole.der2b);
      // grouped differently: (first + last) + the middle parts
      if (parts.size() > 2) {
        multisums ends = parts.front(), middle = parts[1];
        mergemultisums(ends, parts.back());
        for (std::size_t k = 2; k + 1 < parts.size(); ++k) mergemultisums(middle, parts[k]);
        mergemultisums(middle, ends);
        EXPECT_EQ(middle.logl, whole.logl);
        EXPECT_EQ(middle.der2b, whole.der2b);
      }
    }
  }
  // sums of another model are refused, and the total is left as it was
  const modeldesc d1 = describe(2, 2, 0), d2 = describe(2, 3, 0);
  multisums a = run(f, d1, someparams(d1), {}), b = run(f, d2, someparams(d2), {});
  const multisums before = a;
  EXPECT_THROW(mergemultisums(a, b), std::invalid_argument);
  EXPECT_EQ(a.logl, before.logl);
  EXPECT_EQ(a.der, before.der);
}

// A subject without observations adds nothing and keeps its prior, whatever the model.
TEST(EmptySubject, AddsNothingAndKeepsItsPrior) {
  const fixture f = simulate(10, 2, 5, 2, 71);
  fixture g = f;  // an empty subject put in third place
  g.counts.insert(g.counts.begin() + 2, 0);
  for (const modelcase c : {modelcase{2, 2, 0}, modelcase{3, 2, 0}, modelcase{3, 2, 2}}) {
    const modeldesc d = describe(c.cycles, c.q, c.ncov);
    const std::vector<double> par = someparams(d);
    multipost pf, pg;
    const multisums sf = run(f, d, par, {}, {}, nullptr, &pf), sg = run(g, d, par, {}, {}, nullptr, &pg);
    EXPECT_NEAR(sg.logl, sf.logl, 1e-12 * std::fabs(sf.logl));
    for (std::size_t a = 0; a < sf.der.size(); ++a) EXPECT_NEAR(sg.der[a], sf.der[a], 1e-12 * (1 + std::fabs(sf.der[a])));
    const int neb = d.neb();
    for (int a = 0; a < neb; ++a) {
      EXPECT_EQ(pg.mean[static_cast<std::size_t>(a) * 11 + 2], 0);
      for (int b = 0; b <= a; ++b)
        EXPECT_EQ(pg.cov[(static_cast<std::size_t>(a) * (a + 1) / 2 + static_cast<std::size_t>(b)) * 11 + 2], a == b ? 1 : 0);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Bad input is refused before anything is written; non-finite values give a non-finite subject.

TEST(BadInput, RefusedWithoutTouchingTheOutput) {
  const fixture f = simulate(5, 2, 4, 2, 3);
  const modeldesc d = describe(2, 2, 0);
  const std::vector<double> par = someparams(d);
  multisums s;
  s.logl = 42;
  multipost post;
  const std::vector<double> shortpar(par.begin(), par.end() - 1);
  modeldesc badq = d;
  badq.q = 4;
  std::vector<int> badcounts = f.counts;
  badcounts[0] += 1;
  multidata wrongcounts = f.data();
  wrongcounts.counts = badcounts;
  multipost badprev;
  badprev.mean.assign(3, 0.0);
  const modeldesc d3 = describe(3, 2, 1);
  const std::vector<double> par3 = someparams(d3);
  struct badcall {
    const char* what;
    multidata data;
    modeldesc d;
    std::vector<double> par;
    multipost prev;
    int first, count;
  };
  const badcall calls[] = {
      {"short parameters", f.data(), d, shortpar, {}, 0, 5},
      {"q = 4", f.data(), badq, par, {}, 0, 5},
      {"counts off", wrongcounts, d, par, {}, 0, 5},
      {"range past the end", f.data(), d, par, {}, 3, 3},
      {"negative range", f.data(), d, par, {}, -1, 2},
      {"previous posterior of the wrong size", f.data(), d, par, badprev, 0, 5},
      {"no points", f.data(), d3, par3, {}, 0, 5},
      {"too many points", f.data(), d3, par3, {}, 0, 5},
  };
  for (const badcall& c : calls) {
    multirule rule;
    if (std::string(c.what) == "no points") rule.nq = 0;
    if (std::string(c.what) == "too many points") rule.nq = 70;
    EXPECT_THROW(multipass(c.data, c.d, c.par, rule, c.prev, c.first, c.count, nullptr, s, post), std::invalid_argument)
        << c.what;
    EXPECT_EQ(s.logl, 42) << c.what;
    EXPECT_TRUE(post.mean.empty()) << c.what;
  }
}

TEST(BadInput, NonFiniteValuesGiveANonFiniteLikelihood) {
  fixture f = simulate(6, 2, 4, 2, 9);
  f.y[3] = std::nan("");
  const modeldesc d = describe(2, 2, 0);
  std::vector<double> par = someparams(d);
  const multisums s = run(f, d, par, {});
  EXPECT_TRUE(std::isnan(s.logl));
  f.y[3] = 0;
  f.y[2] = std::numeric_limits<double>::infinity();
  const multisums t = run(f, d, par, {});
  EXPECT_FALSE(std::isfinite(t.logl));
  f.y[2] = 0;
  par[static_cast<std::size_t>(d.ocorr())] = std::nan("");
  const multisums u = run(f, d, par, {});
  EXPECT_TRUE(std::isnan(u.logl));
  for (double g : u.der) EXPECT_FALSE(std::isfinite(g));
  // model 3: a non-finite scale parameter or datum gives a non-finite subject under either rule
  for (int ncov : {0, 1}) {
    const modeldesc d3 = describe(3, 2, ncov);
    std::vector<double> p3 = someparams(d3);
    p3.back() = std::nan("");
    EXPECT_TRUE(std::isnan(run(f, d3, p3, {}).logl)) << "ncov " << ncov;
    p3.back() = 0.3;
    f.y[2] = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(std::isfinite(run(f, d3, p3, {}).logl)) << "ncov " << ncov;
    f.y[2] = 0;
  }
}

}  // namespace
}  // namespace zelmoran

// Starting values: subject summaries, least-squares fits and the random-intercept EM.
#include "start/start.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "kernel/kernel.h"
#include "tests/rng.h"

namespace zelmoran {
namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();

// Cluster index (identifiers 1..n, column-major) for the given cluster sizes.
std::vector<int> makeidni(const std::vector<int>& sizes) {
  const int nc2 = static_cast<int>(sizes.size());
  std::vector<int> idni(2 * sizes.size());
  for (int c = 0; c < nc2; ++c) {
    idni[c] = c + 1;
    idni[nc2 + c] = sizes[c];
  }
  return idni;
}

// Least-squares coefficients of b on the nobs x k column-major matrix a, from the normal equations
// solved by Gaussian elimination with partial pivoting: a check independent of the kernel.
std::vector<double> lsref(const std::vector<double>& a, int nobs, int k, const std::vector<double>& b) {
  std::vector<std::vector<double>> m(k, std::vector<double>(k + 1, 0.0));
  for (int i = 0; i < k; ++i) {
    for (int j = 0; j < k; ++j) {
      for (int l = 0; l < nobs; ++l) m[i][j] += a[i * nobs + l] * a[j * nobs + l];
    }
    for (int l = 0; l < nobs; ++l) m[i][k] += a[i * nobs + l] * b[l];
  }
  for (int c = 0; c < k; ++c) {
    int piv = c;
    for (int r = c + 1; r < k; ++r) {
      if (std::fabs(m[r][c]) > std::fabs(m[piv][c])) piv = r;
    }
    std::swap(m[c], m[piv]);
    for (int r = 0; r < k; ++r) {
      if (r == c) continue;
      const double f = m[r][c] / m[c][c];
      for (int j = c; j <= k; ++j) m[r][j] -= f * m[c][j];
    }
  }
  std::vector<double> coef(k);
  for (int i = 0; i < k; ++i) coef[i] = m[i][k] / m[i][i];
  return coef;
}

// Row l of a times coef.
double rowdot(const std::vector<double>& a, int nobs, int l, const std::vector<double>& coef) {
  double sum = 0.0;
  for (std::size_t j = 0; j < coef.size(); ++j) sum += a[j * nobs + l] * coef[j];
  return sum;
}

// ---------------------------------------------------------------------------------------------
// Subject summaries

TEST(Submandv, SubjectMeansVariancesAndSummaries) {
  // One observation (variance 0); {1, 3} variance 2; three equal values whose raw variance rounds
  // below zero; {2, 4, 6} variance 4.
  const std::vector<double> y = {5, 1, 3, 0.1, 0.1, 0.1, 2, 4, 6};
  const std::vector<int> idni = makeidni({1, 2, 3, 3});
  const double sum = 0.1 + 0.1 + 0.1;
  const double mc = sum / 3;
  ASSERT_LT(0.1 * 0.1 + 0.1 * 0.1 + 0.1 * 0.1 - mc * mc * 3, 0.0);

  std::vector<double> idmv(8, -99.0);
  double rcorr = 0, sdlv = 0;
  submandv(y, idni, 4, idmv, rcorr, sdlv);
  EXPECT_EQ(5.0, idmv[0]);
  EXPECT_EQ(2.0, idmv[1]);
  EXPECT_EQ(mc, idmv[2]);
  EXPECT_EQ(4.0, idmv[3]);
  EXPECT_EQ(0.0, idmv[4]);
  EXPECT_EQ(2.0, idmv[5]);
  EXPECT_EQ(0.0, idmv[6]);
  EXPECT_FALSE(std::signbit(idmv[6]));
  EXPECT_EQ(4.0, idmv[7]);
  // Means (5, 2, 0.1, 4), variances (0, 2, 0, 4), computed independently.
  EXPECT_NEAR(0.2679721323472784, rcorr, 1e-12);
  EXPECT_NEAR(0.809084952661624, sdlv, 1e-12);
}

TEST(Corr, PearsonCorrelation) {
  struct Case {
    std::vector<double> x;
    std::vector<double> y;
    double r;
  };
  const std::vector<Case> cases = {
      {{1, 2, 3}, {2, 4, 6}, 1.0},
      {{1, 2, 3}, {3, 2, 1}, -1.0},
      {{1, 2, 3}, {1, 3, 2}, 0.5},  // sxy = 1, sxx = syy = 2
      {{1, 2, 3}, {4, 4, 4}, nan},  // no spread: 0/0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.r);
    double r = -99;
    corr(c.x, c.y, static_cast<int>(c.x.size()), r);
    if (std::isnan(c.r)) {
      EXPECT_TRUE(std::isnan(r)) << r;
    } else {
      EXPECT_DOUBLE_EQ(c.r, r);
    }
  }
}

TEST(Guardstart, ReplacesOnlyNonFiniteOrNonPositiveValues) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double rcorr, sdlv;
    double wantrcorr, wantsdlv;
    bool changed;
  };
  const std::vector<Case> cases = {
      {0.3, 0.8, 0.3, 0.8, false},
      {-1.0, 1e-300, -1.0, 1e-300, false},
      {nan, 0.8, 0.0, 0.8, true},
      {inf, 0.8, 0.0, 0.8, true},
      {0.3, nan, 0.3, sdlvfloor, true},
      {0.3, 0.0, 0.3, sdlvfloor, true},
      {0.3, -0.5, 0.3, sdlvfloor, true},
      {nan, nan, 0.0, sdlvfloor, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rcorr << " " << c.sdlv);
    double rcorr = c.rcorr, sdlv = c.sdlv;
    EXPECT_EQ(c.changed, guardstart(rcorr, sdlv));
    EXPECT_EQ(c.wantrcorr, rcorr);
    EXPECT_EQ(c.wantsdlv, sdlv);
  }
}

// The two designs where the summaries are 0/0: every subject with one observation (equal
// variances; sdlv comes out 0), and a single subject (nc2 - 1 = 0).
TEST(Guardstart, DegenerateDesignsGetUsableSummaries) {
  struct Case {
    std::vector<double> y;
    std::vector<int> sizes;
  };
  const std::vector<Case> cases = {
      {{1.5, 2.0, -3.0, 4.0}, {1, 1, 1, 1}},
      {{1.5, 2.0, -3.0, 4.0}, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sizes.size());
    const int nc2 = static_cast<int>(c.sizes.size());
    std::vector<double> idmv(2 * c.sizes.size());
    double rcorr = 0, sdlv = 0;
    submandv(c.y, makeidni(c.sizes), nc2, idmv, rcorr, sdlv);
    EXPECT_FALSE(std::isfinite(rcorr));
    EXPECT_TRUE(std::isnan(sdlv) || sdlv == 0.0) << sdlv;
    EXPECT_TRUE(guardstart(rcorr, sdlv));
    EXPECT_EQ(0.0, rcorr);
    EXPECT_EQ(sdlvfloor, sdlv);
  }
}

// ---------------------------------------------------------------------------------------------
// Least-squares starting values

TEST(Startbeta, EqualsLeastSquaresSolution) {
  const int nobs = 7, p = 3;
  const std::vector<double> x = {1, 1, 1, 1, 1, 1, 1,
                                 0.5, 1.5, -2, 3, 0, 2.5, -1,
                                 4, 1, 2, -3, 0.25, 5, 1};
  const std::vector<double> y = {2.1, -0.3, 4.4, 1.7, 0.9, 3.8, -2.2};
  std::vector<double> beta(p);
  startbeta(y, x, nobs, p, beta);
  const std::vector<double> want = lsref(x, nobs, p, y);
  for (int j = 0; j < p; ++j) EXPECT_NEAR(want[j], beta[j], 1e-12 * (1 + std::fabs(want[j])));
}

TEST(Starttau, RegressesLogSquaredResiduals) {
  const int nobs = 6, p = 2, s = 2;
  const std::vector<double> x = {1, 1, 1, 1, 1, 1, 0, 1, 2, 3, 4, 5};
  const std::vector<double> y = {1.3, 2.1, 4.0, 3.2, 6.5, 5.1};
  const std::vector<double> w = {1, 1, 1, 1, 1, 1, 0.5, -1, 2, 0, 1, 3};
  const std::vector<double> beta = lsref(x, nobs, p, y);

  std::vector<double> r2(nobs), logr2(nobs);
  double sumr2 = 0.0;
  for (int l = 0; l < nobs; ++l) {
    const double e = y[l] - rowdot(x, nobs, l, beta);
    r2[l] = e * e;
    logr2[l] = std::log(r2[l]);
    sumr2 += r2[l];
  }
  const double wanterrv = sumr2 / nobs;
  const std::vector<double> wanttau = lsref(w, nobs, s, logr2);

  const double rcorr = 0.4, sdlv = 0.7;
  const std::vector<std::vector<double>> wantspar = {{sdlv}, {rcorr, sdlv}, {rcorr, -0.1, sdlv}};
  for (int ns = 1; ns <= 3; ++ns) {
    SCOPED_TRACE(ns);
    std::vector<double> tau(s), tempr2(nobs), spar(ns);
    double errv = 0;
    starttau(y, x, w, nobs, p, s, ns, sdlv, rcorr, tau, tempr2, errv, spar, beta);
    EXPECT_NEAR(wanterrv, errv, 1e-13);
    for (int l = 0; l < nobs; ++l) EXPECT_NEAR(logr2[l], tempr2[l], 1e-10);
    EXPECT_DOUBLE_EQ(std::log(factor06 * wanterrv), tau[0]);
    EXPECT_NEAR(wanttau[1], tau[1], 1e-10);
    EXPECT_EQ(wantspar[ns - 1], spar);
  }
}

// Residuals exactly 0 (orthogonal columns, exact inverse): every squared residual is floored at
// small, so the logs are finite and alpha(1) = log(0.4 small) is clamped to -1.
TEST(Starttau, PerfectFitIsFlooredAtSmall) {
  const int nobs = 4;
  const std::vector<double> x = {1, 1, 1, 1, -1, 1, -1, 1};
  const std::vector<double> y = {-1, 5, -1, 5};  // 2 + 3 x2
  const std::vector<double> w = {1, 1, 1, 1, 0, 1, 2, 3};
  const std::vector<double> u = {1, 1, 1, 1, 3, 1, 4, 1};
  std::vector<double> beta(2);
  startbeta(y, x, nobs, 2, beta);
  ASSERT_EQ((std::vector<double>{2, 3}), beta);

  std::vector<double> tau(2), tempr2(nobs), spar(1), alpha(2);
  double errv = 0;
  starttau(y, x, w, nobs, 2, 2, 1, 0.5, 0.0, tau, tempr2, errv, spar, beta);
  for (const double t : tempr2) EXPECT_EQ(-708.3964185322641, t);
  EXPECT_EQ(small, errv);
  EXPECT_DOUBLE_EQ(-708.9072441162937, tau[0]);  // log(0.6000000238418579 * small)
  EXPECT_NEAR(0.0, tau[1], 1e-9);

  startalpha(u, tempr2, errv, nobs, 2, alpha);
  EXPECT_EQ(-1.0, alpha[0]);
  EXPECT_NEAR(0.0, alpha[1], 1e-9);
}

TEST(Startalpha, InterceptFromErrvAndEveryElementClamped) {
  const int nobs = 4;
  const std::vector<double> u = {1, 1, 1, 1, 0, 1, 2, 3};
  struct Case {
    double slope;  // tempr2 = 0.2 + slope * u2
    double errv;
    double alpha1, alpha2;
  };
  const std::vector<Case> cases = {
      {0.3, std::exp(1.0), 0.08370928302700605, 0.3},  // log(0.4000000059604645 e), kept
      {5.0, 100.0, 1.0, 1.0},                          // log(40) and the slope above 1
      {-5.0, small, -1.0, -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slope);
    std::vector<double> tempr2(nobs);
    for (int l = 0; l < nobs; ++l) tempr2[l] = 0.2 + c.slope * u[nobs + l];
    std::vector<double> alpha(2);
    startalpha(u, tempr2, c.errv, nobs, 2, alpha);
    EXPECT_DOUBLE_EQ(c.alpha1, alpha[0]);
    EXPECT_NEAR(c.alpha2, alpha[1], 1e-12);
  }
}

// ---------------------------------------------------------------------------------------------
// Random-intercept EM

// splitmix64, so the fixtures do not depend on the standard library's distributions.
struct Rng {
  std::uint64_t state;
};

double uniform(Rng& g) {
  g.state += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = g.state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return (static_cast<double>(z >> 11) + 0.5) * 0x1.0p-53;
}

double normal(Rng& g) {
  const double u1 = uniform(g);
  const double u2 = uniform(g);
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

struct EmData {
  std::vector<double> y;
  std::vector<double> x;
  int p;
  std::vector<int> sizes;
};

struct EmState {
  std::vector<double> beta;
  double lbsvar;
  double lwsvar;
  std::vector<double> theta;
  std::vector<double> pvar;
};

int nobsof(const EmData& d) { return static_cast<int>(d.y.size()); }

// 30 subjects of 5: y = 10 + 0.5 b + e.
EmData balanced() {
  EmData d{{}, {}, 1, std::vector<int>(30, 5)};
  Rng g{7};
  for (int i = 0; i < 30; ++i) {
    const double b = 0.5 * normal(g);
    for (int j = 0; j < 5; ++j) d.y.push_back(10 + b + normal(g));
  }
  d.x.assign(d.y.size(), 1.0);
  return d;
}

// Unequal subjects, three of them with one observation, and a covariate: y = 1 + 0.5 x + 0.8 b + e.
EmData unbalanced() {
  EmData d{{}, {}, 2, {1, 4, 2, 6, 3, 1, 5, 2, 4, 3, 1, 5}};
  Rng g{2024};
  std::vector<double> cov;
  for (const int n : d.sizes) {
    const double b = 0.8 * normal(g);
    for (int j = 0; j < n; ++j) {
      const double xv = 4.0 * uniform(g) - 2.0;
      cov.push_back(xv);
      d.y.push_back(1 + 0.5 * xv + b + normal(g));
    }
  }
  d.x.assign(d.y.size(), 1.0);
  d.x.insert(d.x.end(), cov.begin(), cov.end());
  return d;
}

// The starting values the run hands to the EM: least-squares beta, alpha(1) = log(0.4 errv)
// clamped, tau(1) = log(0.6 errv).
EmState lsstart(const EmData& d) {
  const int nobs = nobsof(d);
  EmState st{lsref(d.x, nobs, d.p, d.y), 0, 0, {}, {}};
  double sum = 0.0;
  for (int l = 0; l < nobs; ++l) {
    const double e = d.y[l] - rowdot(d.x, nobs, l, st.beta);
    sum += e * e;
  }
  const double errv = sum / nobs;
  st.lbsvar = std::clamp(std::log(0.4 * errv), -1.0, 1.0);
  st.lwsvar = std::log(0.6 * errv);
  return st;
}

// Textbook EM for y = x'beta + b_i + e: posterior mean n sb / (n sb + sw) times the mean residual,
// posterior variance sb sw / (n sb + sw), then the complete-data ML updates.
EmState emref(const EmData& d, EmState st, int iterations) {
  const int nobs = nobsof(d);
  const int nc2 = static_cast<int>(d.sizes.size());
  st.theta.assign(nc2, 0.0);
  st.pvar.assign(nc2, 0.0);
  for (int it = 0; it < iterations; ++it) {
    const double sb = std::exp(st.lbsvar), sw = std::exp(st.lwsvar);
    std::vector<double> z(nobs);
    int l = 0;
    for (int i = 0; i < nc2; ++i) {
      const int n = d.sizes[i];
      double res = 0.0;
      for (int j = 0; j < n; ++j) res += d.y[l + j] - rowdot(d.x, nobs, l + j, st.beta);
      st.theta[i] = n * sb / (n * sb + sw) * (res / n);
      st.pvar[i] = sb * sw / (n * sb + sw);
      for (int j = 0; j < n; ++j, ++l) z[l] = d.y[l] - st.theta[i];
    }
    st.beta = lsref(d.x, nobs, d.p, z);
    double bs = 0.0;
    for (int i = 0; i < nc2; ++i) bs += st.theta[i] * st.theta[i] + st.pvar[i];
    st.lbsvar = std::log(bs / nc2);
    double ws = 0.0;
    l = 0;
    for (int i = 0; i < nc2; ++i) {
      for (int j = 0; j < d.sizes[i]; ++j, ++l) {
        const double e = z[l] - rowdot(d.x, nobs, l, st.beta);
        ws += e * e + st.pvar[i];
      }
    }
    st.lwsvar = std::log(ws / nobs);
  }
  return st;
}

EmState runem(const EmData& d, const EmState& start) {
  const int nc2 = static_cast<int>(d.sizes.size());
  EmState st = start;
  st.theta.assign(nc2, -99.0);
  st.pvar.assign(nc2, -99.0);
  randintem(d.y, d.x, makeidni(d.sizes), nc2, nobsof(d), d.p, st.beta, st.lbsvar, st.lwsvar, st.theta,
            st.pvar);
  return st;
}

// Largest absolute difference over beta, the log variances and the posterior summaries.
double maxdiff(const EmState& a, const EmState& b) {
  double m = std::max(std::fabs(a.lbsvar - b.lbsvar), std::fabs(a.lwsvar - b.lwsvar));
  for (std::size_t j = 0; j < a.beta.size(); ++j) m = std::max(m, std::fabs(a.beta[j] - b.beta[j]));
  for (std::size_t i = 0; i < a.theta.size(); ++i) {
    m = std::max(m, std::fabs(a.theta[i] - b.theta[i]));
    m = std::max(m, std::fabs(a.pvar[i] - b.pvar[i]));
  }
  return m;
}

// Matches an independent EM after exactly 20 iterations; 19 or 21 iterations are far enough
// away on these fixtures to tell apart.
TEST(Randintem, MakesExactlyTwentyIterations) {
  for (const EmData& d : {balanced(), unbalanced()}) {
    SCOPED_TRACE(d.p);
    const EmState start = lsstart(d);
    const EmState got = runem(d, start);
    const EmState ref20 = emref(d, start, 20);
    ASSERT_GT(maxdiff(emref(d, start, 19), ref20), 1e-7);
    ASSERT_GT(maxdiff(emref(d, start, 21), ref20), 1e-7);
    EXPECT_LT(maxdiff(got, ref20), 1e-11);
  }
}

// ML for the balanced one-way layout (a subjects of k): beta = grand mean,
// sw = SSW / (N - a), sb = SSB / (a k) - sw / k with SSB = k sum (mean_i - mean)^2.
TEST(Randintem, MovesTowardBalancedMaximumLikelihood) {
  const EmData d = balanced();
  const int a = 30, k = 5, nobs = a * k;
  double grand = 0.0;
  for (const double v : d.y) grand += v;
  grand /= nobs;
  double ssw = 0.0, sbm = 0.0;
  for (int i = 0; i < a; ++i) {
    double mi = 0.0;
    for (int j = 0; j < k; ++j) mi += d.y[i * k + j];
    mi /= k;
    for (int j = 0; j < k; ++j) ssw += (d.y[i * k + j] - mi) * (d.y[i * k + j] - mi);
    sbm += (mi - grand) * (mi - grand);
  }
  const double sw = ssw / (nobs - a);
  const double sb = sbm / a - sw / k;
  ASSERT_GT(sb, 0.0);  // interior maximum

  auto distance = [&](const EmState& st) {
    return std::fabs(st.beta[0] - grand) + std::fabs(st.lbsvar - std::log(sb)) +
           std::fabs(st.lwsvar - std::log(sw));
  };
  const EmState start = lsstart(d);
  const EmState got = runem(d, start);
  EXPECT_LT(distance(got), distance(start));
  EXPECT_LT(distance(got), 1e-3);
  EXPECT_NEAR(grand, got.beta[0], 1e-12);
}

// A one-observation subject: g = rho and pvarem = (1 - rho) sb with the variances and beta of the
// 19th M-step.
TEST(Randintem, OneObservationSubjectShrinksByRho) {
  const EmData d = unbalanced();
  const EmState start = lsstart(d);
  const EmState got = runem(d, start);
  const EmState before = emref(d, start, 19);
  const double sb = std::exp(before.lbsvar), sw = std::exp(before.lwsvar);
  const double rho = sb / (sb + sw);
  int l = 0;
  int ones = 0;
  for (std::size_t i = 0; i < d.sizes.size(); l += d.sizes[i], ++i) {
    if (d.sizes[i] != 1) continue;
    SCOPED_TRACE(i);
    ++ones;
    EXPECT_NEAR((1 - rho) * sb, got.pvar[i], 1e-12);
    EXPECT_NEAR(rho * (d.y[l] - rowdot(d.x, nobsof(d), l, before.beta)), got.theta[i], 1e-12);
  }
  EXPECT_EQ(3, ones);
}

// digamma and trigamma against closed forms: psi(1) = -gamma, psi(1/2) = -gamma - 2 log 2,
// psi'(1) = pi^2/6, psi'(1/2) = pi^2/2, and the recurrences psi(x+1) = psi(x) + 1/x,
// psi'(x+1) = psi'(x) - 1/x^2 across the switch to the series at 10.
TEST(Scalestart, DigammaAndTrigamma) {
  const double euler = 0.5772156649015329, pi = 3.141592653589793;
  EXPECT_NEAR(digamma(1), -euler, 1e-13);
  EXPECT_NEAR(digamma(0.5), -euler - 2 * std::log(2.0), 1e-13);
  EXPECT_NEAR(trigamma(1), pi * pi / 6, 1e-13);
  EXPECT_NEAR(trigamma(0.5), pi * pi / 2, 1e-13);
  for (double x : {0.7, 3.2, 9.5, 9.999, 14.5, 200.0}) {
    EXPECT_NEAR(digamma(x + 1), digamma(x) + 1 / x, 1e-13) << x;
    EXPECT_NEAR(trigamma(x + 1), trigamma(x) - 1 / (x * x), 1e-13) << x;
  }
}

// The start of the random-scale SD: subjects whose WS variances are exp(tau'w + sd omega_i)
// around subject means that vary far more (BS variance 100): the start is near sd for every
// sd (0.1 when the variances do not differ; the spread of log variances from observations of
// unequal WS variances is a little above trigamma), unchanged by the units and the level of y, and 0.1
// when no subject has two observations.
TEST(Scalestart, SpreadOfLogWithinSubjectVariances) {
  const int nsub = 400, per = 20, n = nsub * per;
  const std::vector<int> idni = makeidni(std::vector<int>(nsub, per));
  for (double sd : {0.0, 0.3, 0.6, 1.0}) {
    SCOPED_TRACE(sd);
    rng g{42};
    std::vector<double> y(n), x(n, 1.0), w(2 * n, 1.0);
    for (int i = 0, k = 0; i < nsub; ++i) {
      const double b = 10 * g.norm(), om = g.norm();
      for (int j = 0; j < per; ++j, ++k) {
        w[n + k] = g.norm();
        y[k] = 3 + b + std::exp(0.5 * (-0.5 + 0.4 * w[n + k] + sd * om)) * g.norm();
      }
    }
    const std::vector<double> beta{3}, tau{-0.5, 0.4};
    const double start = scalestart({y, x, w, idni, nsub, n, 1, 2}, beta, tau);
    EXPECT_NEAR(start, std::max(sd, sdlvfloor), 0.1);
    std::vector<double> yc(y);
    for (double& v : yc) v = 1000 * v + 5e4;
    const std::vector<double> betac{1000 * 3 + 5e4}, tauc{-0.5 + 2 * std::log(1000.0), 0.4};
    EXPECT_NEAR(scalestart({yc, x, w, idni, nsub, n, 1, 2}, betac, tauc), start, 1e-9);
  }
  const std::vector<int> ones = makeidni(std::vector<int>(5, 1));
  const std::vector<double> y1{1, 4, 2, 8, 5}, x1(5, 1.0), beta1{0}, tau1{0};
  EXPECT_EQ(scalestart({y1, x1, x1, ones, 5, 5, 1, 1}, beta1, tau1), sdlvfloor);
}

// A runner of k threads that takes the tasks last first, so that neighbouring parts run on
// different threads and out of order; grain 3 cuts a small fixture into many parts.
taskrunner scrambled(int k) {
  return {k,
          [k](int n, const std::function<void(int)>& body) {
            std::atomic<int> next{n - 1};
            std::vector<std::thread> pool;
            for (int t = 0; t < k; ++t)
              pool.emplace_back([&] {
                for (int task; (task = next.fetch_sub(1)) >= 0;) body(task);
              });
            for (std::thread& th : pool) th.join();
          },
          3};
}

// The bits of every starting value, in one list.
std::vector<std::uint64_t> bitsof(const startvalues& sv) {
  std::vector<double> all{sv.unit, sv.rcorrin, sv.sdlvin, sv.rcorr, sv.sdlv, sv.errv};
  for (const auto* v : {&sv.beta, &sv.alpha, &sv.tau, &sv.spar, &sv.thetaem, &sv.pvarem})
    all.insert(all.end(), v->begin(), v->end());
  std::vector<std::uint64_t> bits(all.size());
  std::memcpy(bits.data(), all.data(), all.size() * sizeof(double));
  return bits;
}

// The starting values do not depend on the threads or on how the work is cut: 1, 2 and 7 threads,
// with the tasks taken out of order, give the bits of the tasks run in order on the caller, in
// the units of y and in a unit of its own (y rescaled).
// 37 subjects of 1 to 9 observations: x = (1, group, t), u = (1, group), w = x.
struct startfixture {
  std::vector<int> sizes, idni;
  std::vector<double> y, x, u, w;
  int nc2 = 0, nobs = 0;
};

startfixture startdata() {
  startfixture f;
  std::uint32_t state = 12345u;
  const auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return (static_cast<double>(state >> 8) + 0.5) / 16777216.0;
  };
  for (int c = 0; c < 37; ++c) f.sizes.push_back(c % 6 == 0 ? 1 : 1 + static_cast<int>(next() * 9));
  f.idni = makeidni(f.sizes);
  f.nc2 = static_cast<int>(f.sizes.size());
  for (int v : f.sizes) f.nobs += v;
  const std::size_t n = static_cast<std::size_t>(f.nobs);
  f.y.resize(n), f.x.resize(3 * n), f.u.resize(2 * n), f.w.resize(3 * n);
  std::size_t l = 0;
  for (int c = 0; c < f.nc2; ++c) {
    const double group = c % 2, level = 2 * next() - 1;
    for (int j = 0; j < f.sizes[static_cast<std::size_t>(c)]; ++j, ++l) {
      const double t = 4 * next() - 2;
      f.x[l] = f.u[l] = f.w[l] = 1;
      f.x[n + l] = f.u[n + l] = f.w[n + l] = group;
      f.x[2 * n + l] = f.w[2 * n + l] = t;
      f.y[l] = 3 + 0.5 * group - 0.7 * t + level + (0.5 + group) * (2 * next() - 1);
    }
  }
  return f;
}

TEST(Startall, SameBitsForAnyThreadCount) {
  const startfixture f = startdata();
  const std::vector<double>&y = f.y, &x = f.x, &u = f.u, &w = f.w;
  const std::vector<int>& idni = f.idni;
  const int nc2 = f.nc2, nobs = f.nobs;
  for (const double sdy : {1.0, 2.5}) {
    startvalues serial;
    startall(y, x, u, w, idni, nc2, nobs, 3, 2, 3, 2, sdy, serial);
    for (const int k : {1, 2, 7}) {
      startvalues sv;
      startall(y, x, u, w, idni, nc2, nobs, 3, 2, 3, 2, sdy, sv, scrambled(k));
      EXPECT_EQ(bitsof(sv), bitsof(serial)) << k << " threads, sdy " << sdy;
    }
  }
}

// The sums over observations and subjects are exact, so the starting values do not depend on the
// order of the subjects: the subjects in reverse and in a shuffled order give the same bits, the
// EM's posteriors moved with their subjects.
TEST(Startall, SameBitsForAnyOrderOfTheSubjects) {
  const startfixture f = startdata();
  const std::size_t nc = static_cast<std::size_t>(f.nc2), n = static_cast<std::size_t>(f.nobs);
  startvalues want;
  startall(f.y, f.x, f.u, f.w, f.idni, f.nc2, f.nobs, 3, 2, 3, 2, 2.5, want);
  std::vector<std::size_t> first(nc + 1, 0);
  for (std::size_t c = 0; c < nc; ++c) first[c + 1] = first[c] + static_cast<std::size_t>(f.sizes[c]);
  std::vector<std::size_t> reversed(nc), shuffled(nc);
  for (std::size_t c = 0; c < nc; ++c) reversed[c] = nc - 1 - c, shuffled[c] = (c * 11) % nc;  // 11 prime to 37
  for (const auto* order : {&reversed, &shuffled}) {
    startfixture g = f;
    std::vector<int> sizes(nc);
    std::size_t l = 0;
    for (std::size_t k = 0; k < nc; ++k) {
      const std::size_t c = (*order)[k];
      sizes[k] = f.sizes[c];
      for (std::size_t o = first[c]; o < first[c + 1]; ++o, ++l) {
        g.y[l] = f.y[o];
        for (std::size_t j = 0; j < 3; ++j) g.x[j * n + l] = f.x[j * n + o], g.w[j * n + l] = f.w[j * n + o];
        for (std::size_t j = 0; j < 2; ++j) g.u[j * n + l] = f.u[j * n + o];
      }
    }
    g.idni = makeidni(sizes);
    startvalues sv;
    startall(g.y, g.x, g.u, g.w, g.idni, g.nc2, g.nobs, 3, 2, 3, 2, 2.5, sv, scrambled(3));
    startvalues moved = sv;
    for (std::size_t k = 0; k < nc; ++k) {
      moved.thetaem[(*order)[k]] = sv.thetaem[k];
      moved.pvarem[(*order)[k]] = sv.pvarem[k];
    }
    EXPECT_EQ(bitsof(moved), bitsof(want)) << (order == &reversed ? "reversed" : "shuffled");
  }
}

}  // namespace
}  // namespace zelmoran

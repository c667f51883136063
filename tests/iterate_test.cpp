// The iteration unit over a small evaluator with a known maximum: the normal sample
// y_i ~ N(mu, exp(ls)), whose maximum is mu = mean(y), ls = log(mean((y - mu)^2)) with standard
// errors sqrt(v / n) and sqrt(2 / n). The safeguard's steps, the final pass, the limit, a stop
// request, a pass with nothing finite, the first-pass retry and a restart.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/iterate.h"
#include "engine/pool.h"

namespace zelmoran {
namespace {

const std::vector<double> sample = {1.2, -0.3, 2.5, 0.7, 1.9, 0.1, 1.4, 3.0, -0.8, 1.1};

double meanof() {
  double m = 0;
  for (double y : sample) m += y;
  return m / static_cast<double>(sample.size());
}

double varof() {
  const double m = meanof();
  double v = 0;
  for (double y : sample) v += (y - m) * (y - m);
  return v / static_cast<double>(sample.size());
}

// The normal sample as an evaluator: params (mu, ls), per observation
//   l = -(log 2pi + ls + (y - mu)^2 e^-ls) / 2,
// with its gradient and Hessian. Points with mu above `wall` give a log-likelihood of NaN.
struct normalsample : evaluator {
  double wall = std::numeric_limits<double>::infinity();
  std::vector<std::vector<double>> points;  // every evaluated point, in order
  int begins = 0, recentres = 0, tostarts = 0, restarts = 0, keeps = 0;
  double offset = 0;  // added to every log-likelihood at the first point (the retry's test)
  void evaluate(std::span<const double> p, evalsums& out) override {
    points.emplace_back(p.begin(), p.end());
    const double mu = p[0], ls = p[1], e = std::exp(-ls);
    out.logl = 0;
    std::fill(out.der.begin(), out.der.end(), 0.0);
    std::fill(out.der2a.begin(), out.der2a.end(), 0.0);
    std::fill(out.der2b.begin(), out.der2b.end(), 0.0);
    for (double y : sample) {
      const double r = y - mu;
      const double g[2] = {r * e, -0.5 + 0.5 * r * r * e};
      const double h[3] = {-e, -r * e, -0.5 * r * r * e};  // packed (1,1), (2,1), (2,2)
      out.logl += -0.5 * (std::log(2 * 3.141592653589793) + ls + r * r * e);
      out.der[0] += g[0];
      out.der[1] += g[1];
      const double gg[3] = {g[0] * g[0], g[1] * g[0], g[1] * g[1]};
      for (int k = 0; k < 3; ++k) {
        out.der2a[k] += gg[k];
        out.der2b[k] += h[k] + gg[k];
      }
    }
    if (mu > wall) out.logl = std::numeric_limits<double>::quiet_NaN();
    if (points.size() == 1) out.logl += offset;
  }
  void begin(std::span<const double>) override { ++begins; }
  void keepbest() override { ++keeps; }
  void recentre(std::span<const double>) override { ++recentres; }
  void tostart() override { ++tostarts; }
};

struct lines : engineout {
  std::vector<passline> all;
  int stopat = 0, asked = 0;
  void header(int) override {}
  void pass(const passline& l) override { all.push_back(l); }
  void model(const modelfit&) override {}
  bool proceed() override { return ++asked != stopat; }
  int count(passkind k) const {
    int n = 0;
    for (const passline& l : all) n += l.kind == k;
    return n;
  }
};

iterationsettings settings(int maxit = 50) {
  iterationsettings s;
  s.maxit = maxit;
  s.conv = 1e-9;
  return s;
}

TEST(Iteration, ReachesTheMaximumWithItsStandardErrors) {
  normalsample ev;
  lines io;
  iteration it(ev, io, settings(), std::vector<double>{0.0, 0.0});
  it.run();
  const iterationend& end = it.end();
  const double n = static_cast<double>(sample.size());
  EXPECT_TRUE(end.converged);
  EXPECT_FALSE(end.stopped);
  EXPECT_EQ(end.ierfin, 0);
  EXPECT_NEAR(end.params[0], meanof(), 1e-9);
  EXPECT_NEAR(end.params[1], std::log(varof()), 1e-9);
  EXPECT_NEAR(end.se[0], std::sqrt(varof() / n), 1e-7);
  EXPECT_NEAR(end.se[1], std::sqrt(2 / n), 1e-7);
  EXPECT_LE(end.maxder, 1e-9);
  EXPECT_EQ(end.iter, static_cast<int>(ev.points.size()) + 1);
  EXPECT_EQ(ev.begins, 1);
  EXPECT_EQ(io.count(passkind::loglik), static_cast<int>(ev.points.size()));
  EXPECT_EQ(statusof(end, false, 0, 1e-9), fitstatus::converged);
}

// A wall the steps run into: each rejected pass sends the next one to the best point plus 1/2,
// 1/4, 1/8 of its correction, then to the best point itself, and the iteration still converges.
TEST(Iteration, RejectedPassesHalveTheCorrectionThenRebase) {
  normalsample ev;
  ev.wall = 0.9;  // the first Newton step from mu = 0 goes to the mean, 1.08
  lines io;
  iteration it(ev, io, settings(), std::vector<double>{0.0, 0.0});
  it.run();
  ASSERT_GE(ev.points.size(), 6u);
  const std::vector<double> best = ev.points[0], far = ev.points[1];
  ASSERT_GT(far[0], ev.wall);
  for (int k = 1; k <= 3; ++k) {
    const double f = std::ldexp(1.0, -k);
    for (int j = 0; j < 2; ++j) EXPECT_DOUBLE_EQ(ev.points[1 + k][j], best[j] + f * (far[j] - best[j])) << k;
  }
  EXPECT_EQ(ev.points[5], best);  // after three halvings: the best point again
  EXPECT_GE(io.count(passkind::rejected), 4);
  EXPECT_NE(ev.keeps, 0);
  // The maximum lies beyond the wall: the iterations end at the limit with a final pass at the
  // best point, inside it.
  const iterationend& end = it.end();
  EXPECT_FALSE(end.converged);
  EXPECT_LE(end.params[0], ev.wall);
  EXPECT_EQ(statusof(end, false, 0, 1e-9), fitstatus::iterlimit);
}

// The iteration limit, a stop request and a first pass with nothing finite, each ending with the
// final pass the unit owes.
TEST(Iteration, LimitStopAndNothingFinite) {
  {
    normalsample ev;
    lines io;
    iteration it(ev, io, settings(2), std::vector<double>{0.0, 0.0});
    it.run();
    EXPECT_EQ(ev.points.size(), 3u);  // two passes and the final one
    EXPECT_EQ(it.end().iter, 4);
    EXPECT_FALSE(it.end().converged);
    EXPECT_TRUE(std::isfinite(it.end().se[0]));
  }
  {
    normalsample ev;
    lines io;
    io.stopat = 1;
    // From near the maximum the step improves: the final pass is at the point after it.
    iteration it(ev, io, settings(), std::vector<double>{meanof() - 0.05, std::log(varof()) + 0.05});
    it.run();
    EXPECT_EQ(ev.points.size(), 2u);  // the pass asked after, then the final one
    EXPECT_TRUE(it.end().stopped);
    EXPECT_EQ(statusof(it.end(), false, 0, 1e-9), fitstatus::stopped);
  }
  {
    normalsample ev;
    ev.wall = -1;  // nothing finite anywhere
    lines io;
    iteration it(ev, io, settings(), std::vector<double>{0.0, 0.0});
    it.run();
    EXPECT_EQ(ev.points.size(), 1u);
    EXPECT_TRUE(std::isnan(it.end().se[0]) && std::isnan(it.end().se[1]));
    EXPECT_EQ(it.end().corec, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(statusof(it.end(), false, 0, 1e-9), fitstatus::nonfinite);
  }
}

// A first pass below the nested model's log-likelihood tries the scale's location effects at 0
// (all but the last parameter of the scale block) and keeps the better first pass.
TEST(Iteration, FirstPassRetryKeepsTheBetterStart) {
  struct retrycase {
    const char* what;
    double offset;  // added to the first pass's log-likelihood
    bool kept0;     // the retry's point (mu = 0) is kept
  };
  const retrycase cases[] = {{"the retry is better", -100, true}, {"the start is better", +100, false}};
  for (const retrycase& c : cases) {
    normalsample ev;
    ev.offset = c.offset;
    lines io;
    iterationsettings s = settings();
    s.retry = true;
    s.lognested = 1000;  // every pass of this sample lies below it
    s.oscale = 0;
    s.nscale = 2;
    iteration it(ev, io, s, std::vector<double>{0.5, 0.0});
    it.run();
    ASSERT_GE(ev.points.size(), 3u) << c.what;
    EXPECT_EQ(ev.points[1], (std::vector<double>{0.0, 0.0})) << c.what;
    EXPECT_EQ(ev.recentres, 1) << c.what;
    EXPECT_EQ(ev.tostarts, c.kept0 ? 0 : 1) << c.what;
    if (!c.kept0) {
      EXPECT_EQ(ev.points[2], (std::vector<double>{0.5, 0.0})) << c.what;
    }
    EXPECT_TRUE(it.end().converged) << c.what;
    EXPECT_EQ(statusof(it.end(), true, 1000, 1e-9), fitstatus::belownested) << c.what;
    EXPECT_EQ(statusof(it.end(), true, -1000, 1e-9), fitstatus::converged) << c.what;
  }
}

// A restart: the hook sends the model back to its start once; the second attempt has the passes
// of maxit that are left, and the passes of both count.
TEST(Iteration, RestartRunsTheAttemptAgainWithThePassesLeft) {
  struct restarting : normalsample {
    int first = 0;
    bool again(iterationend& end, int passes) override {
      if (restarts++ > 0) return false;
      first = passes;
      end.params = {0.0, 0.0};
      return true;
    }
  } ev;
  lines io;
  iteration it(ev, io, settings(), std::vector<double>{0.0, 0.0});
  it.run();
  const iterationend& end = it.end();
  EXPECT_EQ(ev.restarts, 2);
  EXPECT_EQ(ev.begins, 2);
  EXPECT_EQ(end.before, ev.first);
  EXPECT_EQ(end.before + end.iter - 1, static_cast<int>(ev.points.size()));
  EXPECT_TRUE(end.converged);
}

// The normal sample with the SD itself as the last parameter, y_i ~ N(mu, s^2): the likelihood is
// even in s, so a fit from s < 0 ends at -SD. flipsd turns it into the fit from s > 0: the same
// estimates, standard errors, inverse information, derivatives and corrections.
struct signedsd : evaluator {
  void evaluate(std::span<const double> p, evalsums& out) override {
    const double mu = p[0], sd = p[1];
    out.logl = 0;
    std::fill(out.der.begin(), out.der.end(), 0.0);
    std::fill(out.der2a.begin(), out.der2a.end(), 0.0);
    std::fill(out.der2b.begin(), out.der2b.end(), 0.0);
    for (double y : sample) {
      const double r = y - mu, s2 = sd * sd;
      const double g[2] = {r / s2, -1 / sd + r * r / (s2 * sd)};
      const double h[3] = {-1 / s2, -2 * r / (s2 * sd), 1 / s2 - 3 * r * r / (s2 * s2)};
      out.logl += -0.5 * (std::log(2 * 3.141592653589793) + std::log(s2) + r * r / s2);
      out.der[0] += g[0];
      out.der[1] += g[1];
      const double gg[3] = {g[0] * g[0], g[1] * g[0], g[1] * g[1]};
      for (int k = 0; k < 3; ++k) {
        out.der2a[k] += gg[k];
        out.der2b[k] += h[k] + gg[k];
      }
    }
  }
};

TEST(Iteration, NegativeSdFlippedIsTheFitFromAPositiveOne) {
  iterationend ends[2];
  for (int k = 0; k < 2; ++k) {
    signedsd ev;
    lines io;
    iterationsettings s = settings();
    s.conv = 1e-6;
    iteration it(ev, io, s, std::vector<double>{1.0, k == 0 ? -1.2 : 1.2});
    it.run();
    ends[k] = it.end();
    ASSERT_TRUE(ends[k].converged);
  }
  ASSERT_LT(ends[0].params[1], 0);
  EXPECT_TRUE(flipsd(ends[0]));
  EXPECT_FALSE(flipsd(ends[1]));
  const auto near = [](const std::vector<double>& a, const std::vector<double>& b, double tol, const char* what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], tol) << what << " " << i;
  };
  near(ends[0].params, ends[1].params, 1e-7, "params");
  near(ends[0].se, ends[1].se, 1e-7, "se");
  near(ends[0].sums.der2b, ends[1].sums.der2b, 1e-7, "inverse information");
  near(ends[0].sums.der, ends[1].sums.der, 1e-6, "derivatives");
  near(ends[0].corec, ends[1].corec, 1e-7, "corrections");
  EXPECT_NEAR(ends[1].params[1], std::sqrt(varof()), 1e-7);
}

// The boundary criterion over 40000 observations (400 subjects of 100) on a pool of four threads,
// whose loops split the observations into chunks: it names the first observation that meets a
// part, as one loop in order does, also when a later chunk holds the same value; without a pool
// the same result. Model: p = r = s = 1, u and w one column each.
TEST(Boundary, OnAPoolTheFirstObservationAsInOrder) {
  const int nsub = 400, per = 100, n = nsub * per;
  std::vector<int> idni(2 * nsub);
  for (int i = 0; i < nsub; ++i) idni[i] = i + 1, idni[nsub + i] = per;
  struct testcase {
    const char* name;
    std::vector<std::pair<int, double>> u, w;  // values other than 1 (u) and 0 (w)
    double tau;
    std::string expect;  // "" : nothing met
  };
  const testcase cases[] = {
      {"none", {}, {}, 1.0, ""},
      {"BS below WS at two observations", {}, {{33000, 30.0}, {25000, 30.0}}, 1.0,
       "the BS variance at observation 25001 (subject 251) is 9.36e-14 of its WS variance"},
      {"the same largest SE at two observations", {{35000, 5.0}, {15000, 5.0}, {20000, 4.0}}, {}, 0.0,
       "the fitted log BS variance at observation 15001 (subject 151) has standard error 15.8 (above 10)"},
  };
  workpool pool(4);
  for (const testcase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> u(n, 1.0), w(n, 0.0);
    for (auto [i, v] : c.u) u[static_cast<size_t>(i)] = v;
    for (auto [i, v] : c.w) w[static_cast<size_t>(i)] = v;
    const std::vector<double> alpha{0.0}, tau{c.tau}, se{0.1, 0.1, 0.1};
    const std::vector<double> vcov{0.01, 0.0, 10.0, 0.0, 0.0, 0.01};  // packed lower by rows
    boundaryinput in{.idni = idni, .nc2 = nsub, .nobs = n, .u = u, .w = w, .p = 1, .r = 1, .s = 1, .ns = 0,
                     .alpha = alpha, .tau = tau, .spar = {}, .se = se, .vcov = vcov};
    const boundaryfound alone = boundaryof(in);
    in.pool = &pool;
    const boundaryfound pooled = boundaryof(in);
    EXPECT_EQ(pooled.where, alone.where);
    if (c.expect.empty())
      EXPECT_EQ(pooled.where, "");
    else
      EXPECT_EQ(pooled.where.substr(0, c.expect.size()), c.expect) << pooled.where;
  }
}

}  // namespace
}  // namespace zelmoran

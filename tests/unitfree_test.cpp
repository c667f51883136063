// The fit does not depend on the units, levels or offsets of the outcome and the covariates: the
// engine works on a centred and scaled copy of the problem, and every result is mapped back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "fit/fit.h"
#include "fit/unitfree.h"
#include "kernel/kernel.h"
#include "tests/support.h"
#include "tests/rng.h"
#include "tests/testhooks.h"

namespace zelmoran {
namespace {

using sz = std::size_t;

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

// The recorder, with the correction and derivative vectors of each maximum-correction line.
struct vectors : recorder {
  std::vector<std::vector<double>> corr, der;
  void pass(const passline& line) override {
    recorder::pass(line);
    if (line.kind != passkind::maxcorr) return;
    corr.emplace_back(line.corr.begin(), line.corr.end());
    der.emplace_back(line.der.begin(), line.der.end());
  }
};

// The three models from the data as both drivers run them.
vectors fit(const dataset& d, int ncov, int ncent) {
  fitstart fs;
  std::vector<double> x = d.x, u = d.u, w = d.w;
  prepstart({d.idni, d.y, x, u, w, d.nobs, d.nc2, d.p, d.r, d.s}, {.ncent = ncent, .ncov = ncov}, fs);
  fitsettings set;
  set.ncov = ncov;
  set.ncent = ncent;
  vectors io;
  fitmodels({d.idni, d.y, x, u, w, static_cast<int>(d.y.size()), d.nc2, d.p, d.r, d.s}, set, fs, io);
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
// With ncent = 1 the results are for the standardized covariates, which the covariate's changes
// leave as they are.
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
  for (const auto& [ncov, ncent] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{1, 1}}) {
    SCOPED_TRACE("ncov " + std::to_string(ncov) + ", ncent " + std::to_string(ncent));
    const vectors a = fit(d0, ncov, ncent), b = fit(d1, ncov, ncent);
    change reported = c;
    if (ncent == 1) reported.toffset = 0, reported.tscale = 1;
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
      expected(reported, level, fa.fit.s, fa.fit.ns, k, shift);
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
    // Model 1's first pass starts both fits at the same internal point: its printed correction is
    // K times the untransformed one, its derivative solves K' g = the untransformed one.
    ASSERT_FALSE(a.der.empty());
    ASSERT_FALSE(b.der.empty());
    std::vector<double> k, shift;
    expected(reported, level, 1, 0, k, shift);
    const std::vector<double>&ga = a.der[0], &gb = b.der[0], &ca = a.corr[0], &cb = b.corr[0];
    const sz npar = ga.size();
    ASSERT_EQ(gb.size(), npar);
    ASSERT_EQ(cb.size(), npar);
    double gmax = 0, cmax = 0;
    for (sz i = 0; i < npar; ++i) {
      gmax = std::max(gmax, std::fabs(ga[i]));
      cmax = std::max(cmax, std::fabs(cb[i]));
    }
    for (sz j = 0; j < npar; ++j) {
      double g = 0, corr = 0;
      for (sz i = 0; i < npar; ++i) g += k[i * npar + j] * gb[i];
      for (sz i = 0; i < npar; ++i) corr += k[j * npar + i] * ca[i];
      EXPECT_NEAR(g, ga[j], 1e-6 * gmax) << "derivative " << j + 1;
      EXPECT_NEAR(cb[j], corr, 1e-6 * cmax) << "correction " << j + 1;
    }
    double bmax = 0;
    for (double v : gb) bmax = std::max(bmax, std::fabs(v));
    EXPECT_EQ(b.lines[1].b, bmax);
  }
}

INSTANTIATE_TEST_SUITE_P(Units, Change,
                         ::testing::Values(change{"level1e7", 1e7}, change{"level1e11", 1e11},
                                           change{"scale1em4", 0, 1e-4}, change{"scale1e6", 0, 1e6},
                                           change{"offset2015", 0, 1, 2015}, change{"scale1000", 0, 1, 0, 1000},
                                           change{"all", 1e7, 1e6, 2015, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

// The fit on a design the caller gives up, its internal problem made in the caller's arrays, is
// the fit on a copy to the bit: every progress line and model. Cases: a level and scale of y and
// an offset of t (the map moves every block), standardized covariates, and w holding a column
// beyond the s the models use (cut from the given-up array).
TEST(UnitMap, FitOnTheCallersArraysIsTheFitOnACopy) {
  struct handover {
    const char* name;
    int ncov, ncent, s;
    double ylevel, yscale, toffset;
  };
  for (const handover& h : {handover{"moved", 1, 0, 2, 1e3, 10, 5}, handover{"centred", 0, 1, 2, 0, 1, 0},
                            handover{"wider w", 1, 0, 1, 1e3, 10, 5}}) {
    dataset d = simulate(13);
    const sz n = static_cast<sz>(d.nobs);
    for (double& v : d.y) v = h.ylevel + h.yscale * v;
    for (sz k = 0; k < n; ++k) d.x[n + k] = d.w[n + k] = d.x[n + k] + h.toffset;
    fitstart fs;
    std::vector<double> x = d.x, u = d.u, w = d.w;
    fitsettings set;
    set.ncov = h.ncov;
    set.ncent = h.ncent;
    prepstart({d.idni, d.y, x, u, w, d.nobs, d.nc2, d.p, d.r, h.s}, set, fs);
    recorder copied, given;
    const designview view{d.idni, d.y, x, u, w, d.nobs, d.nc2, d.p, d.r, h.s};
    fitmodels(view, set, fs, copied);
    fitmodels(view, insidedata{d.y, x, u, w}, set, fs, given);
    ASSERT_FALSE(copied.fits.empty()) << h.name;
    expectsamefits(copied, given, h.name);
  }
}

// The map against the engine's own pass, at a point that is not a maximum: with theta = J theta* + t,
// the pass on the data as given at theta and the pass on the internal data at theta* give
// log L = log L* - n log(yscale), J' gradient = gradient*, J' H J = H* (H the information
// der2a - der2b), for every model; and paramsinside undoes paramsoutside.
TEST(UnitMap, IsTheExactReparametrisationOfTheLikelihood) {
  dataset d = simulate(11);
  const sz n = static_cast<sz>(d.nobs);
  for (double& v : d.y) v = 50 + 3 * v;
  for (sz k = 0; k < n; ++k) d.x[n + k] = d.w[n + k] = 2015 + 1000 * d.x[n + k];
  const int ncov = 1;
  fitstart fs;
  std::vector<double> x = d.x, u = d.u, w = d.w;
  prepstart({d.idni, d.y, x, u, w, d.nobs, d.nc2, d.p, d.r, d.s}, {.ncov = ncov}, fs);
  EXPECT_NE(fs.map.ylevel, 0);
  EXPECT_NE(fs.map.yscale, 1);
  const insidedata in = insidedesign(fs.map, d.y, x, u, w, d.nobs, d.p, d.r, d.s);
  for (int model = 1; model <= 3; ++model) {
    SCOPED_TRACE("model " + std::to_string(model));
    const int s = model == 1 ? 1 : d.s, ns = model == 3 ? ncov + 1 : 0;
    std::vector<double> inside(fs.inside.beta);
    inside.insert(inside.end(), fs.inside.alpha.begin(), fs.inside.alpha.end());
    inside.insert(inside.end(), fs.inside.tau.begin(), fs.inside.tau.begin() + s);
    if (ns > 0) inside.insert(inside.end(), fs.inside.spar.begin(), fs.inside.spar.end());
    for (sz k = 0; k < inside.size(); ++k) inside[k] += 0.05 * std::cos(static_cast<double>(k));  // off the start
    const sz npar = inside.size();
    std::vector<double> outside(npar), back(npar), jac, shift;
    paramsoutside(fs.map, d.p, d.r, s, ns, inside, outside);
    paramsinside(fs.map, d.p, d.r, s, ns, outside, back);
    for (sz k = 0; k < npar; ++k) EXPECT_NEAR(back[k], inside[k], 1e-12 * std::max(1.0, std::fabs(inside[k])));
    outsidejacobian(fs.map, d.p, d.r, s, ns, jac, shift);
    const auto run = [&](const std::vector<double>& yy, const std::vector<double>& xx, const std::vector<double>& uu,
                         const std::vector<double>& ww, const std::vector<double>& par) {
      const std::span<const double> q(par);
      passresult pr;
      onepass({d.idni, yy, xx, uu, ww, static_cast<int>(yy.size()), d.nc2, d.p, d.r, s}, model, 7, ncov,
              {q.subspan(0, 2), q.subspan(2, 2), q.subspan(4, static_cast<sz>(s)), q.subspan(static_cast<sz>(4 + s))},
              pr);
      return pr;
    };
    const passresult pin = run(in.y, in.x, in.u, in.w, inside), pout = run(d.y, x, u, w, outside);
    EXPECT_NEAR(logloutside(fs.map, d.nobs, pin.logl), pout.logl, 1e-10 * std::fabs(pout.logl));
    const auto info = [](const passresult& pr, sz i, sz j) {
      const sz e = i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i;
      return pr.der2a[e] - pr.der2b[e];
    };
    for (sz j = 0; j < npar; ++j) {
      double g = 0;
      for (sz i = 0; i < npar; ++i) g += jac[i * npar + j] * pout.der[i];
      EXPECT_NEAR(g, pin.der[j], 1e-7 * std::max(1.0, std::fabs(pin.der[j]))) << "derivative " << j + 1;
      for (sz l = 0; l <= j; ++l) {
        double h = 0;
        for (sz i = 0; i < npar; ++i)
          for (sz k = 0; k < npar; ++k) h += jac[i * npar + j] * info(pout, i, k) * jac[k * npar + l];
        const double want = info(pin, j, l);
        EXPECT_NEAR(h, want, 1e-7 * std::sqrt(std::fabs(info(pin, j, j) * info(pin, l, l)))) << j + 1 << ", " << l + 1;
      }
    }
  }
}

// What the program reports of a run: its exit status, and per model -2 log L and the passes.
struct programrun {
  int status = -1;
  std::vector<double> dev;
  std::vector<int> passes;
};

// Runs the program on the bundled example (outcome Mood in field 5, Stress in field 4, missing
// -999) with Mood -> ylevel + Mood and Stress -> toffset + tscale Stress, in the current folder.
programrun example(double ylevel, double toffset, double tscale) {
  using testsupport::readfile;
  const std::string src = std::string(ZELMORAN_SOURCE) + "/examples/";
  testsupport::writefile("zelmoran.def", readfile(src + "zelmoran.def"));
  std::istringstream in(readfile(src + "ema.dat"));
  std::string out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    long long id = 0, obs = 0, female = 0;
    double stress = 0, mood = 0;
    if (!(f >> id >> obs >> female >> stress >> mood)) continue;
    if (stress != -999) stress = toffset + tscale * stress;
    if (mood != -999) mood = ylevel + mood;
    char buf[160];
    std::snprintf(buf, sizeof buf, "%lld %lld %lld %.17g %.17g\n", id, obs, female, stress, mood);
    out += buf;
  }
  testsupport::writefile("ema.dat", out);
  programrun r;
  const int rc = std::system((std::string(ZELMORAN_BIN) + " > screen.txt 2> err.txt").c_str());
  r.status = rc >= 0 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  std::istringstream rep(readfile("ema.out"));
  bool times2 = false;
  for (std::string line; std::getline(rep, line);) {
    if (line.find("Total  Iterations =") != std::string::npos) r.passes.push_back(std::stoi(line.substr(line.find('=') + 1)));
    if (line.find("multiplied by -2") != std::string::npos) times2 = true;
    if (times2 && line.find("Log Likelihood") != std::string::npos) {
      r.dev.push_back(std::stod(line.substr(line.find('=') + 1)));
      times2 = false;
    }
  }
  return r;
}

class Program : public testsupport::TempFolder {};

// The bundled example's outcome at 1e11 and its WS covariate stress as a calendar year (and in
// units of 1/1024: a factor 1000 would turn a stress of -0.999 into the missing-value code):
// before the fit was unit-free, every model ended at the iteration limit at 1e11,
// and with stress + 2015 model 2 ended not positive definite at -2 log L 980736 and model 3 at a
// non-finite log-likelihood. Now every run ends as the example's own: exit 0, the same deviances
// to the printed digits (1e-3; the outcome at 1e11 keeps about 1e-5 of its digits), the same passes.
TEST_F(Program, ExampleDoesNotDependOnLevelsOrOffsets) {
  const programrun base = example(0, 0, 1);
  ASSERT_EQ(base.status, 0);
  ASSERT_EQ(base.dev.size(), 3u);
  const struct {
    const char* name;
    double ylevel, toffset, tscale;
  } rows[] = {{"mood + 1.5e11", 1.5e11, 0, 1}, {"stress + 2015", 0, 2015, 1}, {"stress x 1024", 0, 0, 1024},
              {"both", 1.5e11, 2015, 1024}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const programrun r = example(row.ylevel, row.toffset, row.tscale);
    EXPECT_EQ(r.status, 0) << testsupport::readfile("err.txt");
    ASSERT_EQ(r.dev.size(), 3u);
    ASSERT_EQ(r.passes.size(), 3u);
    for (sz m = 0; m < 3; ++m) {
      EXPECT_NEAR(r.dev[m], base.dev[m], 0.0045) << "model " << m + 1;
      EXPECT_NEAR(r.passes[m], base.passes[m], 1) << "model " << m + 1;
    }
  }
}

}  // namespace
}  // namespace zelmoran

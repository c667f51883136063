// The several-effect route: the design check with the random effects' columns, the unit map of
// the several-effect layout (the internal problem describes the same distribution of y), and the
// output side that maps every model back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/model.h"
#include "fit/fit.h"
#include "fit/unitfree.h"
#include "prep/prep.h"
#include "tests/rng.h"

namespace zelmoran {
namespace {

using sz = std::size_t;

// The one check of the settings: which fault comes first, what kind it is (the program names the
// line of its group by it) and the random-effect faults in both vocabularies.
TEST(Checkset, FaultsComeInOrderAndInTheCallersWords) {
  struct setcase {
    const char* name;
    fitsettings set;
    setfault::kind kind;
    const char* program;  // the clause in the program's words ("" for none)
    const char* library;  // in the library's
  };
  const setcase cases[] = {
      {"defaults", {}, setfault::kind::none, "", ""},
      {"two effects", {.nz = 1}, setfault::kind::none, "", ""},
      {"three without the intercept", {.nz = 3, .znint = 1}, setfault::kind::none, "", ""},
      {"nz negative", {.nz = -1}, setfault::kind::effects,
       "nz = -1 is negative (the number of random-effect columns)", "nz = -1 is negative (the number of columns of z)"},
      {"no effect", {.nz = 0, .znint = 1}, setfault::kind::effects,
       "nz = 0 with znint = 1: there is no random effect (no column and no intercept)",
       "nz = 0 with re_intercept = 0: there are no random location effects (no column of z and no intercept)"},
      {"four effects", {.nz = 3}, setfault::kind::effects,
       "nz = 3 with the intercept makes 4 random effects; at most 3 can be fitted",
       "nz = 3 with re_intercept = 1: at most 3 random location effects"},
      {"four without the intercept", {.nz = 4, .znint = 1}, setfault::kind::effects,
       "nz = 4 makes 4 random effects; at most 3 can be fitted",
       "nz = 4 with re_intercept = 0: at most 3 random location effects"},
      // A fault of the fit comes before one of the effects, in both vocabularies alike.
      {"ncov and nz", {.ncov = 3, .nz = -1}, setfault::kind::fit,
       "ncov = 3 is not 0, 1 or 2 (none, linear, linear and quadratic)",
       "ncov = 3 is not 0, 1 or 2 (none, linear, linear and quadratic)"},
      {"no mean model and four effects", {.p = 0, .pnint = 1, .nz = 5}, setfault::kind::fit,
       "p = 0 with pnint = 1: there is no mean model (no covariate and no intercept)",
       "p = 0 with pnint = 1: there is no mean model (no covariate and no intercept)"},
  };
  for (const setcase& c : cases) {
    SCOPED_TRACE(c.name);
    const setfault program = checkset(c.set, setwords::program), library = checkset(c.set, setwords::library);
    EXPECT_EQ(program.what, c.kind);
    EXPECT_EQ(library.what, c.kind);
    EXPECT_EQ(program.why, c.program);
    EXPECT_EQ(library.why, c.library);
  }
}

// A small design: nsubj subjects of nper observations, y around 50 with SD about 10, x = (1, x1),
// u = (1, u1) or (u1) alone, w = (1, w1), z from the case.
struct design {
  int nsubj = 6, nper = 5, nobs = 30;
  int p = 2, r = 2, s = 2, q = 2;
  std::vector<int> idni;
  std::vector<double> y, x, u, w, z;
};

design makedesign(bool uintercept, const std::vector<int>& zkinds, std::uint64_t seed) {
  design d;
  d.q = static_cast<int>(zkinds.size());
  d.r = uintercept ? 2 : 1;
  const sz n = static_cast<sz>(d.nobs);
  d.idni.resize(2 * static_cast<sz>(d.nsubj));
  for (int i = 0; i < d.nsubj; ++i) {
    d.idni[static_cast<sz>(i)] = i + 1;
    d.idni[static_cast<sz>(d.nsubj + i)] = d.nper;
  }
  rng g{seed};
  d.y.resize(n);
  d.x.resize(2 * n);
  d.u.resize(static_cast<sz>(d.r) * n);
  d.w.resize(2 * n);
  d.z.resize(static_cast<sz>(d.q) * n);
  for (sz l = 0; l < n; ++l) {
    const double time = 3.0 * static_cast<double>(l % 5) + 10;  // 10 .. 22
    const double u1 = 4 + 2 * static_cast<double>(l / 5 % 3) + 0.1 * g.norm();
    d.y[l] = 50 + 10 * g.norm();
    d.x[l] = 1;
    d.x[n + l] = 5 + 2 * g.norm();
    if (uintercept) {
      d.u[l] = 1;
      d.u[n + l] = u1;
    } else {
      d.u[l] = u1;
    }
    d.w[l] = 1;
    d.w[n + l] = -3 + 0.5 * g.norm();
    for (int k = 0; k < d.q; ++k) {
      const int kind = zkinds[static_cast<sz>(k)];  // 0 intercept, 1 time, 2 a covariate
      d.z[static_cast<sz>(k) * n + l] = kind == 0 ? 1.0 : kind == 1 ? time : 0.2 + 0.05 * g.norm();
    }
  }
  return d;
}

// The mean and the covariance of a subject's y (nper x nper, row-major) under model 2 of layout m
// at params: x'beta and Z D R D Z' + diag exp(w'tau), D per observation (d_1 = exp(u'alpha_1/2)).
void moments(const design& d, const std::vector<double>& x, const std::vector<double>& u,
             const std::vector<double>& w, const std::vector<double>& z, const modeldesc& m,
             const std::vector<double>& params, int subject, std::vector<double>& mean, std::vector<double>& cov) {
  const sz n = static_cast<sz>(d.nobs), np = static_cast<sz>(d.nper), q = static_cast<sz>(m.q);
  std::vector<double> rmat(q * q);
  corrmatrix(m.q, params.data() + m.ocorr(), rmat.data());
  mean.assign(np, 0.0);
  cov.assign(np * np, 0.0);
  const auto sdof = [&](sz l, sz k) {
    if (k > 0) return std::exp(params[static_cast<sz>(m.oalpha() + m.r) + k - 1] / 2);
    double v = 0;
    for (int c = 0; c < m.r; ++c) v += u[static_cast<sz>(c) * n + l] * params[static_cast<sz>(m.oalpha() + c)];
    return std::exp(v / 2);
  };
  for (sz a = 0; a < np; ++a) {
    const sz la = static_cast<sz>(subject) * np + a;
    for (int c = 0; c < m.p; ++c) mean[a] += x[static_cast<sz>(c) * n + la] * params[static_cast<sz>(c)];
    for (sz b = 0; b < np; ++b) {
      const sz lb = static_cast<sz>(subject) * np + b;
      double v = 0;
      for (sz j = 0; j < q; ++j)
        for (sz k = 0; k < q; ++k) v += z[j * n + la] * sdof(la, j) * rmat[j * q + k] * sdof(lb, k) * z[k * n + lb];
      if (a == b) {
        double lv = 0;
        for (int c = 0; c < m.s; ++c) lv += w[static_cast<sz>(c) * n + la] * params[static_cast<sz>(m.otau() + c)];
        v += std::exp(lv);
      }
      cov[a * np + b] = v;
    }
  }
}

// The map of a design as the several-effect route builds it.
unitmap mapof(const design& d, std::vector<double>& x, std::vector<double>& u, std::vector<double>& w, int ncent) {
  fitstart fs;
  prepcolumns(x, u, w, d.nobs, d.p, d.r, d.s, ncent, fs);
  double my = 0, sy = 0, ny = 0, xy = 0;
  descripc(d.y, d.nobs, 1, {&my, 1}, {&sy, 1}, {&ny, 1}, {&xy, 1});
  unitmap map = makeunitmap(my, sy, {fs.meanx, fs.stdx, fs.minx, fs.maxx}, {fs.meanu, fs.stdu, fs.minu, fs.maxu},
                            {fs.meanw, fs.stdw, fs.minw, fs.maxw}, ncent == 1);
  const sz q = static_cast<sz>(d.q);
  std::vector<double> zm(q), zs(q), zmin(q), zmax(q);
  descripc(d.z, d.nobs, d.q, zm, zs, zmin, zmax);
  setzscale(map, {zm, zs, zmin, zmax});
  return map;
}

TEST(Several, DesignCheckNamesTheRandomEffectsColumns) {
  struct cas {
    const char* what;
    int q;
    std::vector<int> zkinds;  // 0 intercept, 1 time, 2 covariate, 3 twice the time, 4 zero
    std::string message;
  };
  const cas cases[] = {
      {"fine", 3, {0, 1, 2}, ""},
      {"twice", 3, {0, 1, 3}, "random effects model: slope2 (column 3) is a linear combination of time (column 2)"},
      {"zero", 2, {0, 4}, "random effects model: slope (column 2) is zero"},
      {"four", 4, {0, 1, 2, 3}, "random effects model: 4 columns, but at most 3 random location effects can be fitted"},
  };
  for (const cas& c : cases) {
    SCOPED_TRACE(c.what);
    design d = makedesign(true, {0, 1}, 3);
    const sz n = static_cast<sz>(d.nobs);
    d.q = c.q;
    d.z.assign(static_cast<sz>(c.q) * n, 0.0);
    for (int k = 0; k < c.q; ++k)
      for (sz l = 0; l < n; ++l) {
        const int kind = c.zkinds[static_cast<sz>(k)];
        const double time = 3.0 * static_cast<double>(l % 5) + 10;
        d.z[static_cast<sz>(k) * n + l] = kind == 0 ? 1.0 : kind == 1 ? time : kind == 2 ? std::sin(static_cast<double>(l)) : kind == 3 ? 2 * time : 0.0;
      }
    const designfault f = checkdesign({d.idni, d.y, d.x, d.u, d.w, d.nobs, d.nsubj, d.p, d.r, d.s, d.z, d.q});
    const std::vector<std::string> zlab = c.q == 2 ? std::vector<std::string>{"Intercept", "slope"}
                                                   : std::vector<std::string>{"Intercept", "time", "slope2", "more"};
    using names = std::vector<std::string>;
    EXPECT_EQ(designmessage(f, {names{"Intercept", "x1"}, names{"Intercept", "u1"}, names{"Intercept", "w1"}, zlab}),
              c.message);
    if (!c.message.empty()) {
      EXPECT_EQ(f.block, 3);
    }
  }
  // The one-effect view (q = 0) does not look at z, and the other blocks come first.
  design d = makedesign(true, {0, 3}, 3);
  EXPECT_EQ(checkdesign({d.idni, d.y, d.x, d.u, d.w, d.nobs, d.nsubj, d.p, d.r, d.s}).what, designfault::kind::none);
  std::vector<double> x2 = d.x;
  for (sz l = 0; l < static_cast<sz>(d.nobs); ++l) x2[static_cast<sz>(d.nobs) + l] = 0;
  std::vector<double> z2(2 * static_cast<sz>(d.nobs), 1.0);
  const designfault f = checkdesign({d.idni, d.y, x2, d.u, d.w, d.nobs, d.nsubj, d.p, d.r, d.s, z2, 2});
  EXPECT_EQ(f.block, 0);
  EXPECT_EQ(designmessage(f), "mean model: column 2 is zero");
}

// The internal problem describes the distribution of y of the design as given: its mean is
// (mean - ylevel) / yscale and its covariance cov / yscale^2 for every subject, at parameters
// mapped inside, for z's columns scaled (an intercept and a slope, in either order, a covariate
// slope, three effects), u with and without an intercept, covariates centred by the map or
// standardized by the caller; and the map goes back to the same parameters.
TEST(Several, UnitMapKeepsTheDistribution) {
  struct cas {
    const char* what;
    bool uintercept;
    std::vector<int> zkinds;
    int ncent;
  };
  const cas cases[] = {
      {"intercept, time", true, {0, 1}, 0},
      {"time, intercept", true, {1, 0}, 0},
      {"three", true, {0, 1, 2}, 0},
      {"u without intercept", false, {0, 1}, 0},
      {"slope first, u without intercept", false, {1, 0}, 0},
      {"standardized by the caller", true, {0, 1, 2}, 1},
  };
  for (const cas& c : cases) {
    SCOPED_TRACE(c.what);
    const design d = makedesign(c.uintercept, c.zkinds, 17);
    std::vector<double> x = d.x, u = d.u, w = d.w;
    const unitmap map = mapof(d, x, u, w, c.ncent);
    EXPECT_EQ(map.yscale != 1.0, c.uintercept);
    modeldesc m;
    m.cycles = 2;
    m.q = d.q;
    m.p = d.p;
    m.r = d.r;
    m.s = d.s;
    // Parameters of a plausible fit in the units of the design as given.
    std::vector<double> params(static_cast<sz>(m.npar()));
    rng g{5};
    for (double& v : params) v = 0.3 * g.norm();
    params[0] = 48;
    params[static_cast<sz>(m.oalpha())] = std::log(30.0);
    params[static_cast<sz>(m.otau())] = std::log(40.0);
    std::vector<double> inside(params.size()), back(params.size());
    severalinside(map, m, params, inside);
    severaloutside(map, m, inside, back);
    for (sz k = 0; k < params.size(); ++k) EXPECT_NEAR(back[k], params[k], 1e-12 * (1 + std::fabs(params[k]))) << k;
    for (sz k = static_cast<sz>(m.ocorr()); k < static_cast<sz>(m.otau()); ++k) EXPECT_EQ(inside[k], params[k]);
    const insidedata in = insidedesign(map, d.y, x, u, w, d.nobs, d.p, d.r, d.s);
    const std::vector<double> zin = insidez(map, d.z, d.nobs, d.q);
    if (c.uintercept)
      for (int k = 0; k < d.q; ++k)
        if (c.zkinds[static_cast<sz>(k)] != 0) {
          EXPECT_NE(map.zscale[static_cast<sz>(k)], 1.0) << k;
        }
    for (int i = 0; i < d.nsubj; ++i) {
      std::vector<double> mo, co, mi, ci;
      moments(d, x, u, w, d.z, m, params, i, mo, co);
      moments(d, in.x, in.u, in.w, zin, m, inside, i, mi, ci);
      for (sz a = 0; a < mo.size(); ++a) {
        EXPECT_NEAR(mi[a], (mo[a] - map.ylevel) / map.yscale, 1e-11) << i << " " << a;
        for (sz b = 0; b < mo.size(); ++b)
          EXPECT_NEAR(ci[a * mo.size() + b] * map.yscale * map.yscale, co[a * mo.size() + b], 1e-10 * co[a * mo.size() + a])
              << i << " " << a << "," << b;
      }
    }
  }
}

// What reaches the caller's output side: the records of every call.
struct recorder final : engineout {
  std::vector<int> headers;
  std::vector<passline> lines;
  std::vector<std::vector<double>> linecorr, lineder;
  // The parts of the last model (its spans live only during the call).
  bool betafirst = false;
  sz alphasize = 0, sparsize = 0;
  double alpha0 = 0, tau0 = 0, logl = 0;
  std::vector<double> params, se, der, corec, vcov, cor, corse, ebmean;
  void header(int cycles) override { headers.push_back(cycles); }
  void pass(const passline& line) override {
    lines.push_back(line);
    linecorr.emplace_back(line.corr.begin(), line.corr.end());
    lineder.emplace_back(line.der.begin(), line.der.end());
  }
  void model(const modelfit& fit) override {
    betafirst = fit.beta.data() == fit.params.data() && fit.beta.size() == static_cast<sz>(fit.desc.p);
    alphasize = fit.alpha.size();
    sparsize = fit.spar.size();
    alpha0 = fit.alpha[0];
    tau0 = fit.tau[0];
    logl = fit.logl;
    params.assign(fit.params.begin(), fit.params.end());
    se.assign(fit.se.begin(), fit.se.end());
    der.assign(fit.der.begin(), fit.der.end());
    corec.assign(fit.corec.begin(), fit.corec.end());
    vcov.assign(fit.vcov.begin(), fit.vcov.end());
    cor.assign(fit.cor.begin(), fit.cor.end());
    corse.assign(fit.corse.begin(), fit.corse.end());
    ebmean.assign(fit.ebmean.begin(), fit.ebmean.end());
  }
};

// The output side maps a model of the internal problem back: params = J params* + t with beta,
// alpha, tau and spar their parts, vcov = J vcov* J', der = J^-T der*, corec = J corec*, log L
// shifted by nobs log(yscale), the progress lines' corrections and derivatives likewise; the
// correlations and the EB values pass as they are. Model 3 with q = 3 and ncov = 1.
TEST(Several, OutputSideMapsEveryModelBack) {
  const design d = makedesign(true, {0, 1, 2}, 23);
  std::vector<double> x = d.x, u = d.u, w = d.w;
  const unitmap map = mapof(d, x, u, w, 0);
  modeldesc m;
  m.q = 3;
  m.p = d.p;
  m.r = d.r;
  m.s = d.s;
  m.ncov = 1;
  modeldesc m3 = m;
  m3.cycles = 3;
  const sz npar = static_cast<sz>(m3.npar());
  rng g{8};
  std::vector<double> params(npar), der(npar), corec(npar), se(npar), vcov(npar * (npar + 1) / 2);
  for (sz k = 0; k < npar; ++k) {
    params[k] = g.norm();
    der[k] = 1e-3 * g.norm();
    corec[k] = 1e-2 * g.norm();
  }
  // A positive definite vcov: A A' / npar + I.
  std::vector<double> a(npar * npar);
  for (double& v : a) v = g.norm();
  for (sz i = 0; i < npar; ++i)
    for (sz j = 0; j <= i; ++j) {
      double v = i == j ? 1.0 : 0.0;
      for (sz k = 0; k < npar; ++k) v += a[i * npar + k] * a[j * npar + k] / static_cast<double>(npar);
      vcov[i * (i + 1) / 2 + j] = v;
    }
  for (sz k = 0; k < npar; ++k) se[k] = std::sqrt(vcov[k * (k + 1) / 2 + k]);
  const std::vector<double> cor = {0.1, -0.2, 0.3}, corse = {0.05, 0.06, 0.07}, eb(6, 0.5);
  recorder rec;
  const double loglin = -123.5;
  severalmapped(rec, map, d.nobs, m, [&](engineout& out) {
    out.header(3);
    passline line{passkind::maxcorr};
    line.corr = corec;
    line.der = der;
    out.pass(line);
    passline ll{passkind::loglik};
    ll.a = loglin;
    out.pass(ll);
    modelfit fit;
    fit.cycles = 3;
    fit.desc = m3;
    fit.params = params;
    fit.se = se;
    fit.der = der;
    fit.corec = corec;
    fit.vcov = vcov;
    fit.cor = cor;
    fit.corse = corse;
    fit.ebmean = eb;
    fit.logl = loglin;
    out.model(fit);
  });
  std::vector<double> jac, shift;
  severaljacobian(map, m3, jac, shift);
  ASSERT_EQ(rec.params.size(), npar);
  const auto jrow = [&](sz i, const std::vector<double>& v) {
    double s = 0;
    for (sz j = 0; j < npar; ++j) s += jac[i * npar + j] * v[j];
    return s;
  };
  // der = J^-T der*: J' der = der*.
  for (sz i = 0; i < npar; ++i) {
    EXPECT_NEAR(rec.params[i], jrow(i, params) + shift[i], 1e-12 * (1 + std::fabs(rec.params[i]))) << i;
    EXPECT_NEAR(rec.corec[i], jrow(i, corec), 1e-14 * (1 + std::fabs(rec.corec[i]))) << i;
    double jtd = 0;
    for (sz j = 0; j < npar; ++j) jtd += jac[j * npar + i] * rec.der[j];
    EXPECT_NEAR(jtd, der[i], 1e-14) << i;
    EXPECT_NEAR(rec.linecorr[0][i], rec.corec[i], 1e-15);
    EXPECT_NEAR(rec.lineder[0][i], rec.der[i], 1e-15);
  }
  const auto vin = [&](sz i, sz j) { return i >= j ? vcov[i * (i + 1) / 2 + j] : vcov[j * (j + 1) / 2 + i]; };
  for (sz i = 0; i < npar; ++i)
    for (sz j = 0; j <= i; ++j) {
      double v = 0;
      for (sz k = 0; k < npar; ++k)
        for (sz l = 0; l < npar; ++l) v += jac[i * npar + k] * vin(k, l) * jac[j * npar + l];
      EXPECT_NEAR(rec.vcov[i * (i + 1) / 2 + j], v, 1e-9 * (1 + std::fabs(v))) << i << "," << j;
      if (i == j) {
        EXPECT_NEAR(rec.se[i], std::sqrt(v), 1e-9 * std::sqrt(v));
      }
    }
  // The parts: beta, alpha (r + q - 1), tau, spar of the mapped params.
  EXPECT_TRUE(rec.betafirst);
  EXPECT_EQ(rec.alphasize, static_cast<sz>(m3.nalpha()));
  EXPECT_EQ(rec.alpha0, rec.params[static_cast<sz>(m3.oalpha())]);
  EXPECT_EQ(rec.tau0, rec.params[static_cast<sz>(m3.otau())]);
  EXPECT_EQ(rec.sparsize, static_cast<sz>(m3.ns()));
  EXPECT_DOUBLE_EQ(rec.logl, loglin - d.nobs * std::log(map.yscale));
  EXPECT_DOUBLE_EQ(rec.lines[1].a, loglin - d.nobs * std::log(map.yscale));
  EXPECT_EQ(rec.cor, cor);
  EXPECT_EQ(rec.corse, corse);
  EXPECT_EQ(rec.ebmean, eb);
  // The correlations and the scale parameters are the same inside and out.
  for (sz k = static_cast<sz>(m3.ocorr()); k < static_cast<sz>(m3.otau()); ++k) EXPECT_EQ(rec.params[k], params[k]);
  for (sz k = static_cast<sz>(m3.ospar()); k < npar; ++k) EXPECT_EQ(rec.params[k], params[k]);
  EXPECT_EQ(rec.headers, std::vector<int>{3});
}


// Each model's results as the caller receives them.
struct modelrecord {
  int cycles = 0;
  fitstatus status = fitstatus::converged;
  double logl = 0;
  std::vector<double> params;
};
struct collector final : engineout {
  std::vector<modelrecord> models;
  void header(int) override {}
  void pass(const passline&) override {}
  void model(const modelfit& fit) override {
    modelrecord m{fit.cycles, fit.status, fit.logl, {}};
    if (!fit.params.empty()) {
      m.params.assign(fit.params.begin(), fit.params.end());
    } else {
      for (const auto& v : {fit.beta, fit.alpha, fit.tau, fit.spar}) m.params.insert(m.params.end(), v.begin(), v.end());
    }
    models.push_back(m);
  }
};

// A simulated several-effect data set as fitseveral takes it: y = 2 + 0.4 time + 0.5 c + b_1
// (+ time b_2) (+ c b_3) + e, time = 0, 3, ..., c ~ N(0, 1); SDs 1, 0.15 (0.4), correlation 0.3;
// log WS variance -1 + 0.3 c + 0.3 theta_1 + 0.5 omega. x = (1, time, c), u the intercept, w = (1, c),
// z = (1[, time[, c]]).
struct severaldata {
  std::vector<int> idni;
  std::vector<double> y, x, u, w, z;
  severalinput in;
};

severaldata simulateseveral(int nsubj, int nper, int q, std::uint64_t seed) {
  severaldata d;
  const int nobs = nsubj * nper;
  const sz n = static_cast<sz>(nobs);
  d.idni.resize(2 * static_cast<sz>(nsubj));
  d.y.resize(n);
  d.x.resize(3 * n);
  d.u.assign(n, 1.0);
  d.w.resize(2 * n);
  d.z.resize(static_cast<sz>(q) * n);
  rng g{seed};
  for (int i = 0; i < nsubj; ++i) {
    d.idni[static_cast<sz>(i)] = i + 1;
    d.idni[static_cast<sz>(nsubj + i)] = nper;
    const double t1 = g.norm(), t2 = g.norm(), t3 = g.norm(), omega = g.norm();
    const double b1 = t1, b2 = 0.15 * (0.3 * t1 + std::sqrt(1 - 0.09) * t2), b3 = 0.4 * t3;
    for (int j = 0; j < nper; ++j) {
      const sz l = static_cast<sz>(i * nper + j);
      const double time = 3.0 * j, c = g.norm();
      d.x[l] = 1;
      d.x[n + l] = time;
      d.x[2 * n + l] = c;
      d.w[l] = 1;
      d.w[n + l] = c;
      d.z[l] = 1;
      if (q >= 2) d.z[n + l] = time;
      if (q == 3) d.z[2 * n + l] = c;
      const double lv = -1 + 0.3 * c + 0.3 * t1 + 0.5 * omega;
      d.y[l] = 2 + 0.4 * time + 0.5 * c + b1 + (q >= 2 ? time * b2 : 0.0) + (q == 3 ? c * b3 : 0.0) +
               std::exp(0.5 * lv) * g.norm();
    }
  }
  d.in.design.idni = d.idni;
  d.in.design.nobs = nobs;
  d.in.design.nc2 = nsubj;
  d.in.design.y = d.y;
  d.in.design.x = d.x;
  d.in.design.u = d.u;
  d.in.design.w = d.w;
  d.in.design.z = d.z;
  d.in.design.p = 3;
  d.in.design.r = 1;
  d.in.design.s = 2;
  d.in.design.q = q;
  d.in.labels = {{"Intercept", "time", "c"}, {"Intercept"}, {"Intercept", "c"}, {"Intercept", "time", "c"}};
  return d;
}

// fitseveral refuses a design it cannot fit with the named reason, before any model starts.
TEST(Several, RefusesWhatItCannotFit) {
  struct cas {
    const char* what;
    int change;  // 0 z's third column twice the time, 1 four effects, 2 a count that does not add up
    std::string message;
  };
  const cas cases[] = {
      {"rank", 0, "random effects model: c (column 3) is a linear combination of time (column 2)"},
      {"four", 1, "random effects model: 4 columns, but at most 3 random location effects can be fitted"},
      {"counts", 2, "the subjects' counts do not add up to the observations"},
  };
  for (const cas& c : cases) {
    SCOPED_TRACE(c.what);
    severaldata d = simulateseveral(30, 4, 3, 1);
    const sz n = d.y.size();
    std::vector<double> z4;
    if (c.change == 0) {
      for (sz l = 0; l < n; ++l) d.z[2 * n + l] = 2 * d.z[n + l];
    } else if (c.change == 1) {
      z4 = d.z;
      z4.insert(z4.end(), d.z.begin() + static_cast<std::ptrdiff_t>(n), d.z.begin() + static_cast<std::ptrdiff_t>(2 * n));
      d.in.design.z = z4;
      d.in.design.q = 4;
    } else {
      d.idni[30] = 5;
    }
    collector out;
    try {
      fitseveral(d.in, {}, out);
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_TRUE(out.models.empty());
  }
}

// Units: y and 10 y + 3, time and time / 7 give the same fit: the log-likelihood less nobs log 10,
// beta (10 beta_0 + 3, 70 beta_time, 10 beta_c), the log variances of the intercept and of the time
// slope plus 2 log 10 and 2 log 70, the WS log variance intercept plus 2 log 10, the correlation and
// the scale parameters the same (relative 1e-6; 1e-6 absolute near 0). Models 1, 2 and 3 (ncov = 1).
TEST(Several, SameFitInAnyUnits) {
  const severaldata d = simulateseveral(120, 6, 2, 4);
  fitsettings set;
  set.ncov = 1;
  set.conv = 1e-8;
  severalinput a = d.in;
  collector one;
  fitseveral(a, set, one);
  std::vector<double> y2 = d.y, x2 = d.x, z2 = d.z;
  const sz n = d.y.size();
  for (sz l = 0; l < n; ++l) {
    y2[l] = 10 * y2[l] + 3;
    x2[n + l] /= 7;
    z2[n + l] /= 7;
  }
  severalinput b = a;
  b.design.y = y2;
  b.design.x = x2;
  b.design.z = z2;
  collector two;
  fitseveral(b, set, two);
  ASSERT_EQ(one.models.size(), 3u);
  ASSERT_EQ(two.models.size(), 3u);
  for (sz k = 0; k < 3; ++k) {
    const modelrecord &m1 = one.models[k], &m2 = two.models[k];
    SCOPED_TRACE(m1.cycles);
    EXPECT_EQ(m1.status, fitstatus::converged);
    EXPECT_EQ(m2.status, fitstatus::converged);
    EXPECT_NEAR(m2.logl, m1.logl - static_cast<double>(n) * std::log(10.0), 1e-6 * std::fabs(m1.logl));
    modeldesc m;
    m.cycles = m1.cycles;
    m.q = 2;
    m.p = 3;
    m.r = 1;
    m.s = m1.cycles == 1 ? 1 : 2;
    m.ncov = 1;
    ASSERT_EQ(m1.params.size(), static_cast<sz>(m.npar()));
    ASSERT_EQ(m2.params.size(), static_cast<sz>(m.npar()));
    std::vector<double> want = m1.params;
    want[0] = 10 * want[0] + 3;
    want[1] *= 70;
    want[2] *= 10;
    want[static_cast<sz>(m.oalpha())] += 2 * std::log(10.0);
    want[static_cast<sz>(m.oalpha() + 1)] += 2 * std::log(70.0);
    want[static_cast<sz>(m.otau())] += 2 * std::log(10.0);
    for (sz i = 0; i < want.size(); ++i) EXPECT_NEAR(m2.params[i], want[i], 1e-6 * std::max(1.0, std::fabs(want[i]))) << i;
  }
}

// The same fit whatever the threads (bit for bit: log-likelihoods and estimates of every model),
// and with the covariates standardized by the caller (ncent = 1) the same log-likelihoods, the
// same correlations and the same log variances of the slopes, whose columns are never centred.
TEST(Several, SameFitOnAnyThreadsAndCentring) {
  const severaldata d = simulateseveral(80, 6, 2, 12);
  fitsettings set;
  set.ncov = 1;
  set.conv = 1e-8;
  severalinput a = d.in;
  collector base;
  fitseveral(a, set, base);
  ASSERT_EQ(base.models.size(), 3u);
  modeldesc m;
  m.q = 2;
  m.p = 3;
  m.r = 1;
  for (int threads : {3, 8}) {
    SCOPED_TRACE(threads);
    fitsettings more = set;
    more.threads = threads;
    collector out;
    fitseveral(a, more, out);
    ASSERT_EQ(out.models.size(), 3u);
    for (sz k = 0; k < 3; ++k) {
      EXPECT_EQ(out.models[k].logl, base.models[k].logl) << k;
      EXPECT_EQ(out.models[k].params, base.models[k].params) << k;
    }
  }
  fitsettings centre = set;
  centre.ncent = 1;
  collector centred;
  fitseveral(a, centre, centred);
  ASSERT_EQ(centred.models.size(), 3u);
  for (sz k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const modelrecord &m1 = base.models[k], &m2 = centred.models[k];
    EXPECT_NEAR(m2.logl, m1.logl, 1e-9 * std::fabs(m1.logl));
    const sz slope = static_cast<sz>(m.oalpha() + m.r), eta = static_cast<sz>(m.ocorr());
    EXPECT_NEAR(m2.params[slope], m1.params[slope], 1e-6);
    EXPECT_NEAR(m2.params[eta], m1.params[eta], 1e-6);
  }
}

// q = 1 through fitseveral (the several-effect pass with its rotated rule) is the one-effect model
// as the one-effect route fits it: models 1 and 2 (exact for a Gaussian effect in both) to the
// convergence tolerance, and model 3 with 30 points a dimension, where both rules are within 1e-7
// of the integral here (with 11 the one-effect product rule is 6e-4 off in log L), for ncov = 0
// (exact in theta there) and 1.
TEST(Several, OneEffectAgreesWithTheOneEffectRoute) {
  for (int ncov : {0, 1}) {
    SCOPED_TRACE(ncov);
    const severaldata d = simulateseveral(150, 6, 1, 9);
    fitsettings set;
    set.conv = 1e-8;
    set.nq = 30;
    set.ncov = ncov;
    set.rotate = true;
    severalinput a = d.in;
    collector several;
    fitseveral(a, set, several);
    fitstart fs;
    std::vector<double> x = d.x, u = d.u, w = d.w;
    prepstart({d.idni, d.y, x, u, w, a.design.nobs, a.design.nc2, 3, 1, 2}, {.ncov = ncov}, fs);
    collector one;
    fitsettings oneset = set;
    oneset.rotate = false;
    fitmodels({d.idni, d.y, x, u, w, static_cast<int>(d.y.size()), a.design.nc2, 3, 1, 2}, oneset, fs, one);
    ASSERT_EQ(several.models.size(), 3u);
    ASSERT_EQ(one.models.size(), 3u);
    for (sz k = 0; k < 3; ++k) {
      const modelrecord &m1 = one.models[k], &m2 = several.models[k];
      SCOPED_TRACE(m1.cycles);
      EXPECT_EQ(m1.status, fitstatus::converged);
      EXPECT_EQ(m2.status, fitstatus::converged);
      EXPECT_NEAR(m2.logl, m1.logl, 1e-9 * std::fabs(m1.logl));
      ASSERT_EQ(m2.params.size(), m1.params.size());
      for (sz i = 0; i < m1.params.size(); ++i)
        EXPECT_NEAR(m2.params[i], m1.params[i], 1e-6 * std::max(1.0, std::fabs(m1.params[i]))) << i;
    }
  }
}

}  // namespace
}  // namespace zelmoran

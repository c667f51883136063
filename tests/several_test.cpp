// The several-effect route: the design check with the random effects' columns, the unit map of
// the several-effect layout (the internal problem describes the same distribution of y), and the
// output side that maps every model back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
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
    const designfault f = checkdesign({d.idni, d.nobs, d.nsubj, d.x, d.u, d.w, d.p, d.r, d.s, d.z, d.q});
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
  EXPECT_EQ(checkdesign({d.idni, d.nobs, d.nsubj, d.x, d.u, d.w, d.p, d.r, d.s}).what, designfault::kind::none);
  std::vector<double> x2 = d.x;
  for (sz l = 0; l < static_cast<sz>(d.nobs); ++l) x2[static_cast<sz>(d.nobs) + l] = 0;
  std::vector<double> z2(2 * static_cast<sz>(d.nobs), 1.0);
  const designfault f = checkdesign({d.idni, d.nobs, d.nsubj, x2, d.u, d.w, d.p, d.r, d.s, z2, 2});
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
  modelfit last;
  std::vector<double> params, se, der, corec, vcov, cor, corse, ebmean;
  void header(int cycles) override { headers.push_back(cycles); }
  void pass(const passline& line) override {
    lines.push_back(line);
    linecorr.emplace_back(line.corr.begin(), line.corr.end());
    lineder.emplace_back(line.der.begin(), line.der.end());
  }
  void model(const modelfit& fit) override {
    last = fit;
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
  EXPECT_EQ(rec.last.beta.data(), rec.last.params.data());
  EXPECT_EQ(rec.last.alpha.size(), static_cast<sz>(m3.nalpha()));
  EXPECT_EQ(rec.last.alpha[0], rec.last.params[static_cast<sz>(m3.oalpha())]);
  EXPECT_EQ(rec.last.tau[0], rec.last.params[static_cast<sz>(m3.otau())]);
  EXPECT_EQ(rec.last.spar.size(), static_cast<sz>(m3.ns()));
  EXPECT_DOUBLE_EQ(rec.last.logl, loglin - d.nobs * std::log(map.yscale));
  EXPECT_DOUBLE_EQ(rec.lines[1].a, loglin - d.nobs * std::log(map.yscale));
  EXPECT_EQ(rec.cor, cor);
  EXPECT_EQ(rec.corse, corse);
  EXPECT_EQ(rec.ebmean, eb);
  // The correlations and the scale parameters are the same inside and out.
  for (sz k = static_cast<sz>(m3.ocorr()); k < static_cast<sz>(m3.otau()); ++k) EXPECT_EQ(rec.params[k], params[k]);
  for (sz k = static_cast<sz>(m3.ospar()); k < npar; ++k) EXPECT_EQ(rec.params[k], params[k]);
  EXPECT_EQ(rec.headers, std::vector<int>{3});
}

}  // namespace
}  // namespace zelmoran

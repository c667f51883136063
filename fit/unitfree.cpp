// The internal affine map of a fit and the output side that maps the engine's results back.
#include "fit/unitfree.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "engine/engine.h"
#include "fit/fit.h"
#include "kernel/kernel.h"

namespace zelmoran {
namespace {

using sz = std::size_t;

blockmap mapof(const columnstats& c, bool centred) {
  const sz cols = c.mean.size();
  blockmap b;
  b.centre.assign(cols, 0.0);
  b.scale.assign(cols, 1.0);
  b.intercept = cols > 0 && c.min[0] == c.max[0] && std::isfinite(c.min[0]) && c.min[0] != 0;
  b.value = b.intercept ? c.min[0] : 1.0;
  if (centred) return b;
  for (sz j = 0; j < cols; ++j) {
    // A constant column (the intercept among them) is left as it is.
    if (!(c.min[j] < c.max[j]) || !(std::isfinite(c.sd[j]) && c.sd[j] > 0)) continue;
    b.scale[j] = c.sd[j];
    if (b.intercept) b.centre[j] = c.mean[j];
  }
  return b;
}

// The first cols columns of the nobs x cols matrix a mapped by b in place (a keeps only those).
void mapcolumns(const blockmap& b, std::vector<double>& a, int nobs, int cols) {
  const sz n = static_cast<sz>(nobs);
  a.resize(n * static_cast<sz>(cols));
  for (sz j = 0; j < static_cast<sz>(cols); ++j) {
    if (b.centre[j] == 0 && b.scale[j] == 1) continue;
    for (sz i = 0; i < n; ++i) a[j * n + i] = (a[j * n + i] - b.centre[j]) / b.scale[j];
  }
}

// Rows off .. off + cols - 1 of J and t for one block: theta_j = k theta*_j / scale_j, and with an
// intercept theta_0 = lift / value + k theta*_0 - sum_j k centre_j / (scale_j value) theta*_j
// (k = yscale, lift = ylevel for the mean model; k = 1, lift = 2 log yscale for a log variance).
void blockrows(const blockmap& b, int off, int cols, double k, double lift, sz npar, std::vector<double>& jac,
               std::vector<double>& shift) {
  const sz o = static_cast<sz>(off);
  for (sz j = 0; j < static_cast<sz>(cols); ++j) jac[(o + j) * npar + o + j] = k / b.scale[j];
  if (!b.intercept || cols == 0) return;
  for (sz j = 1; j < static_cast<sz>(cols); ++j) jac[o * npar + o + j] = -k * b.centre[j] / (b.scale[j] * b.value);
  shift[o] = lift / b.value;
}

// The engine's output side that maps everything back through the unit map before handing it on.
struct outsideout final : engineout {
  engineout& to;
  const unitmap& map;
  int nobs, p, r, s0, ncov;
  int s = 1, ns = 0;
  sz npar = 0;
  std::vector<double> jac, shift;
  std::vector<double> corr, der, params, se, corec, vcov;
  const modeldesc* several = nullptr;  // the several-effect layout (its q, p, r, s, ncov), else null

  outsideout(engineout& io, const unitmap& m, int n, int pp, int rr, int ss, int nc)
      : to(io), map(m), nobs(n), p(pp), r(rr), s0(ss), ncov(nc) {}
  outsideout(engineout& io, const unitmap& m, int n, const modeldesc& d)
      : to(io), map(m), nobs(n), p(d.p), r(d.r), s0(d.s), ncov(d.ncov), several(&d) {}

  // The several-effect layout of model `cycles`.
  modeldesc layout(int cycles) const {
    modeldesc d = *several;
    d.cycles = cycles;
    d.s = cycles == 1 ? 1 : several->s;
    return d;
  }

  // J c (a correction) and J^-T g (a gradient; J is upper triangular).
  void correction(std::span<const double> in, std::vector<double>& out) const {
    out.assign(npar, 0.0);
    for (sz i = 0; i < npar; ++i)
      for (sz j = i; j < npar; ++j) out[i] += jac[i * npar + j] * in[j];
  }
  void gradient(std::span<const double> in, std::vector<double>& out) const {
    out.assign(npar, 0.0);
    for (sz i = 0; i < npar; ++i) {
      double v = in[i];
      for (sz j = 0; j < i; ++j) v -= jac[j * npar + i] * out[j];
      out[i] = v / jac[i * npar + i];
    }
  }

  void header(int cycles) override {
    s = cycles == 1 ? 1 : s0;
    if (several != nullptr) {
      const modeldesc d = layout(cycles);
      npar = static_cast<sz>(d.npar());
      severaljacobian(map, d, jac, shift);
    } else {
      ns = cycles == 3 ? ncov + 1 : 0;
      npar = static_cast<sz>(p + r + s + ns);
      outsidejacobian(map, p, r, s, ns, jac, shift);
    }
    to.header(cycles);
  }

  void pass(const passline& line) override {
    passline out = line;
    if (line.kind == passkind::maxcorr && line.corr.size() >= npar && line.der.size() >= npar) {
      correction(line.corr, corr);
      gradient(line.der, der);
      out.a = maxabs(corr);
      out.b = maxabs(der);
      out.corr = corr;
      out.der = der;
    } else if (line.kind == passkind::loglik) {
      out.a = logloutside(map, nobs, line.a);
    }
    to.pass(out);
  }

  void model(const modelfit& fit) override {
    modelfit out = fit;
    if (several != nullptr) {
      // The layout the model states (its params, npar long).
      const modeldesc& d = fit.desc;
      npar = static_cast<sz>(d.npar());
      severaljacobian(map, d, jac, shift);
      params.assign(npar, 0.0);
      severaloutside(map, d, fit.params, params);
      const std::span<const double> all(params);
      out.params = all;
      out.beta = all.subspan(static_cast<sz>(d.obeta()), static_cast<sz>(d.p));
      out.alpha = all.subspan(static_cast<sz>(d.oalpha()), static_cast<sz>(d.nalpha()));
      out.tau = all.subspan(static_cast<sz>(d.otau()), static_cast<sz>(d.s));
      out.spar = all.subspan(static_cast<sz>(d.ospar()), static_cast<sz>(d.ns()));
    } else {
      std::vector<double> inside(fit.beta.begin(), fit.beta.end());
      for (const auto& v : {fit.alpha, fit.tau, fit.spar}) inside.insert(inside.end(), v.begin(), v.end());
      params.assign(npar, 0.0);
      paramsoutside(map, p, r, s, ns, inside, params);
      const std::span<const double> all(params);
      out.beta = all.subspan(0, static_cast<sz>(p));
      out.alpha = all.subspan(static_cast<sz>(p), static_cast<sz>(r));
      out.tau = all.subspan(static_cast<sz>(p + r), static_cast<sz>(s));
      out.spar = all.subspan(static_cast<sz>(p + r + s), static_cast<sz>(ns));
    }
    out.logl = logloutside(map, nobs, fit.logl);
    if (fit.nested != 0) out.lognested = logloutside(map, nobs, fit.lognested);
    gradient(fit.der, der);
    out.der = der;
    correction(fit.corec, corec);
    out.corec = corec;
    // vcov = J vcov* J' (packed by rows, lower triangle); a standard error is NaN where the
    // engine's is NaN for a parameter it depends on, or where its variance is not positive.
    const auto vin = [&](sz i, sz j) { return i >= j ? fit.vcov[i * (i + 1) / 2 + j] : fit.vcov[j * (j + 1) / 2 + i]; };
    std::vector<double> jv(npar * npar, 0.0);
    for (sz i = 0; i < npar; ++i)
      for (sz k = i; k < npar; ++k) {
        const double a = jac[i * npar + k];
        if (a != 0)
          for (sz j = 0; j < npar; ++j) jv[i * npar + j] += a * vin(k, j);
      }
    vcov.assign(npar * (npar + 1) / 2, 0.0);
    for (sz i = 0; i < npar; ++i)
      for (sz j = 0; j <= i; ++j) {
        double v = 0;
        for (sz k = j; k < npar; ++k) v += jv[i * npar + k] * jac[j * npar + k];
        vcov[i * (i + 1) / 2 + j] = v;
      }
    out.vcov = vcov;
    se.assign(npar, 0.0);
    for (sz i = 0; i < npar; ++i) {
      bool known = true;
      for (sz k = i; k < npar; ++k)
        if (jac[i * npar + k] != 0 && !std::isfinite(fit.se[k])) known = false;
      const double v = vcov[i * (i + 1) / 2 + i];
      se[i] = known && v > 0 ? std::sqrt(v) : std::numeric_limits<double>::quiet_NaN();
    }
    out.se = se;
    // A variance that the map's cancellation leaves not positive (the engine's are all positive)
    // is a failure as the engine's own would be: the status that comes before iterlimit and
    // boundary, so that no model reports a NaN standard error without saying so.
    const bool lost = std::any_of(se.begin(), se.end(), [](double v) { return std::isnan(v); });
    if (lost && (out.status == fitstatus::converged || out.status == fitstatus::iterlimit ||
                 out.status == fitstatus::boundary)) {
      out.status = fitstatus::notposdef;
      out.boundary.clear();
      out.boundarysd = false;
    }
    to.model(out);
  }

  bool proceed() override { return to.proceed(); }
  void started(int threads, const std::string& warning) override { to.started(threads, warning); }
};

}  // namespace

unitmap makeunitmap(double meany, double sdy, const columnstats& x, const columnstats& u,
                    const columnstats& w, bool centred) {
  unitmap m;
  m.x = mapof(x, centred);
  m.u = mapof(u, centred);
  m.w = mapof(w, centred);
  if (m.x.intercept && std::isfinite(meany)) m.ylevel = meany;
  const bool bsfree = u.mean.empty() || m.u.intercept;
  if (bsfree && m.w.intercept && std::isfinite(sdy) && sdy > 0) m.yscale = sdy;
  return m;
}

void mapinside(const unitmap& map, insidedata& d, int nobs, int p, int r, int s) {
  d.y.resize(static_cast<sz>(nobs));
  if (map.ylevel != 0 || map.yscale != 1)
    for (double& v : d.y) v = (v - map.ylevel) / map.yscale;
  mapcolumns(map.x, d.x, nobs, p);
  mapcolumns(map.u, d.u, nobs, r);
  mapcolumns(map.w, d.w, nobs, s);
}

insidedata insidedesign(const unitmap& map, std::span<const double> y, std::span<const double> x,
                        std::span<const double> u, std::span<const double> w, int nobs, int p, int r, int s) {
  const auto first = [](std::span<const double> a, sz count) {
    return std::vector<double>(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(count));
  };
  const sz n = static_cast<sz>(nobs);
  insidedata d{first(y, n), first(x, n * static_cast<sz>(p)), first(u, n * static_cast<sz>(r)),
               first(w, n * static_cast<sz>(s))};
  mapinside(map, d, nobs, p, r, s);
  return d;
}

void outsidejacobian(const unitmap& map, int p, int r, int s, int ns, std::vector<double>& jac,
                     std::vector<double>& shift) {
  const sz npar = static_cast<sz>(p + r + s + ns);
  jac.assign(npar * npar, 0.0);
  shift.assign(npar, 0.0);
  const double lift = 2 * std::log(map.yscale);
  blockrows(map.x, 0, p, map.yscale, map.ylevel, npar, jac, shift);
  blockrows(map.u, p, r, 1.0, lift, npar, jac, shift);
  blockrows(map.w, p + r, s, 1.0, lift, npar, jac, shift);
  for (sz k = static_cast<sz>(p + r + s); k < npar; ++k) jac[k * npar + k] = 1;
}

namespace {

// outside = J inside + t, and back: inside = J^-1 (outside - t) (J upper triangular).
void applyoutside(const std::vector<double>& jac, const std::vector<double>& shift, std::span<const double> inside,
                  std::span<double> outside) {
  const sz npar = shift.size();
  for (sz i = 0; i < npar; ++i) {
    double v = shift[i];
    for (sz j = i; j < npar; ++j) v += jac[i * npar + j] * inside[j];
    outside[i] = v;
  }
}

void applyinside(const std::vector<double>& jac, const std::vector<double>& shift, std::span<const double> outside,
                 std::span<double> inside) {
  const sz npar = shift.size();
  for (sz i = npar; i-- > 0;) {  // back substitution
    double v = outside[i] - shift[i];
    for (sz j = i + 1; j < npar; ++j) v -= jac[i * npar + j] * inside[j];
    inside[i] = v / jac[i * npar + i];
  }
}

// The scale of z column k (1 where the map keeps it).
double zscaleof(const unitmap& map, int k) {
  const sz i = static_cast<sz>(k);
  return i < map.zscale.size() ? map.zscale[i] : 1.0;
}

}  // namespace

void paramsoutside(const unitmap& map, int p, int r, int s, int ns, std::span<const double> inside,
                   std::span<double> outside) {
  std::vector<double> jac, shift;
  outsidejacobian(map, p, r, s, ns, jac, shift);
  applyoutside(jac, shift, inside, outside);
}

void paramsinside(const unitmap& map, int p, int r, int s, int ns, std::span<const double> outside,
                  std::span<double> inside) {
  std::vector<double> jac, shift;
  outsidejacobian(map, p, r, s, ns, jac, shift);
  applyinside(jac, shift, outside, inside);
}

void setzscale(unitmap& map, const columnstats& z) {
  const sz q = z.mean.size();
  map.zscale.assign(q, 1.0);
  for (sz k = 0; k < q; ++k) {
    // A constant column (the intercept among them) is left as it is; so is the first effect's
    // column when u has no intercept to absorb the shift of its log variance.
    if (!(z.min[k] < z.max[k]) || !(std::isfinite(z.sd[k]) && z.sd[k] > 0)) continue;
    if (k == 0 && !map.u.intercept) continue;
    map.zscale[k] = z.sd[k];
  }
}

std::vector<double> insidez(const unitmap& map, std::span<const double> z, int nobs, int q) {
  const sz n = static_cast<sz>(nobs);
  std::vector<double> out(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(n * static_cast<sz>(q)));
  for (int k = 0; k < q; ++k) {
    const double c = zscaleof(map, k);
    if (c != 1)
      for (sz i = 0; i < n; ++i) out[static_cast<sz>(k) * n + i] /= c;
  }
  return out;
}

void severaljacobian(const unitmap& map, const modeldesc& d, std::vector<double>& jac, std::vector<double>& shift) {
  const sz npar = static_cast<sz>(d.npar());
  jac.assign(npar * npar, 0.0);
  shift.assign(npar, 0.0);
  const double lift = 2 * std::log(map.yscale);
  blockrows(map.x, d.obeta(), d.p, map.yscale, map.ylevel, npar, jac, shift);
  blockrows(map.u, d.oalpha(), d.r, 1.0, lift - 2 * std::log(zscaleof(map, 0)), npar, jac, shift);
  for (int k = 1; k < d.q; ++k) {
    const sz o = static_cast<sz>(d.oalpha() + d.r + k - 1);
    jac[o * npar + o] = 1;
    shift[o] = lift - 2 * std::log(zscaleof(map, k));
  }
  for (sz k = static_cast<sz>(d.ocorr()); k < static_cast<sz>(d.otau()); ++k) jac[k * npar + k] = 1;
  blockrows(map.w, d.otau(), d.s, 1.0, lift, npar, jac, shift);
  for (sz k = static_cast<sz>(d.ospar()); k < npar; ++k) jac[k * npar + k] = 1;
}

void severaloutside(const unitmap& map, const modeldesc& d, std::span<const double> inside, std::span<double> outside) {
  std::vector<double> jac, shift;
  severaljacobian(map, d, jac, shift);
  applyoutside(jac, shift, inside, outside);
}

void severalinside(const unitmap& map, const modeldesc& d, std::span<const double> outside, std::span<double> inside) {
  std::vector<double> jac, shift;
  severaljacobian(map, d, jac, shift);
  applyinside(jac, shift, outside, inside);
}

void severalmapped(engineout& io, const unitmap& map, int nobs, const modeldesc& model,
                   const std::function<void(engineout&)>& fit) {
  outsideout out(io, map, nobs, model);
  fit(out);
}

double logloutside(const unitmap& map, int nobs, double loglinside) {
  return map.yscale == 1 ? loglinside : loglinside - nobs * std::log(map.yscale);
}

namespace {

// The engine on the internal problem in (d's sizes and cluster index), with io receiving
// everything mapped back.
void fitinside(const designview& d, const insidedata& in, const fitsettings& set, const fitstart& fs,
               engineout& io) {
  outsideout out(io, fs.map, d.nobs, d.p, d.r, d.s, set.ncov);
  designview inside = d;
  inside.y = in.y;
  inside.x = in.x;
  inside.u = in.u;
  inside.w = in.w;
  zelmoranest(inside, set,
              {fs.inside.beta, fs.inside.alpha, fs.inside.tau, fs.inside.spar, fs.inside.thetaem, fs.inside.pvarem},
              out);
}

}  // namespace

void fitmodels(const designview& d, const fitsettings& set, const fitstart& fs, engineout& io) {
  const insidedata in = insidedesign(fs.map, d.y, d.x, d.u, d.w, d.nobs, d.p, d.r, d.s);
  fitinside(d, in, set, fs, io);
}

void fitmodels(const designview& d, insidedata&& data, const fitsettings& set, const fitstart& fs,
               engineout& io) {
  insidedata in = std::move(data);
  mapinside(fs.map, in, d.nobs, d.p, d.r, d.s);
  fitinside(d, in, set, fs, io);
}


}  // namespace zelmoran

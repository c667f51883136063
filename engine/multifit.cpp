// The several-effect fit (engine/multifit.h): models 1, 2, 3 in turn, each on the iteration of
// engine/iterate.h over the pass of engine/multipass.h.
#include "engine/multifit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/iterate.h"
#include "engine/pool.h"
#include "engine/stage.h"
#include "kernel/kernel.h"
#include "start/start.h"

namespace zelmoran {
namespace {

using sz = std::size_t;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Packed offset of (a, b), a >= b, packed lower by rows.
constexpr sz packed(sz a, sz b) { return a * (a + 1) / 2 + b; }

// A posterior of subject i that can centre a rule: finite means, a finite covariance with a
// positive diagonal.
bool usable(const multipost& p, sz i, sz nsubj, sz neb) {
  for (sz k = 0; k < neb; ++k)
    if (!std::isfinite(p.mean[k * nsubj + i])) return false;
  for (sz a = 0; a < neb; ++a)
    for (sz b = 0; b <= a; ++b) {
      const double v = p.cov[packed(a, b) * nsubj + i];
      if (!std::isfinite(v) || (a == b && !(v > 0))) return false;
    }
  return true;
}

// The standard posterior N(0, I) of neb latent values for every subject.
multipost standardpost(sz nsubj, sz neb) {
  multipost p{std::vector<double>(nsubj * neb, 0.0), std::vector<double>(nsubj * packedsize(neb), 0.0)};
  for (sz a = 0; a < neb; ++a)
    for (sz i = 0; i < nsubj; ++i) p.cov[packed(a, a) * nsubj + i] = 1;
  return p;
}

// The first rule of a model with neb latent values: the location effects' posterior of `from`
// (q values per subject) where it can centre one, the standard rule elsewhere; in model 3 the
// scale effect omega ~ N(0, 1) independent of them.
multipost firstcentres(const multipost& from, sz nsubj, sz q, sz neb) {
  multipost p = standardpost(nsubj, neb);
  if (from.mean.size() != nsubj * q || from.cov.size() != nsubj * packedsize(q)) return p;
  for (sz i = 0; i < nsubj; ++i) {
    if (!usable(from, i, nsubj, q)) continue;
    for (sz k = 0; k < q; ++k) p.mean[k * nsubj + i] = from.mean[k * nsubj + i];
    for (sz a = 0; a < q; ++a)
      for (sz b = 0; b <= a; ++b) p.cov[packed(a, b) * nsubj + i] = from.cov[packed(a, b) * nsubj + i];
  }
  return p;
}

// Model 3's start of the location effects on the WS variance and of the SD (ncov >= 1), from each
// subject's log WS variance as scalestart reads it, with the location effects at the previous
// model's posterior means m_i: with e_ij = y_ij - x_ij'beta - z_ij'D_ij C m_i, k_i = (n_i - q) / 2,
//   d_i = log(sum_j e_ij^2 / (n_i - q)) - (digamma(k_i) - log k_i) - log(mean_j exp(w_ij'tau)),
// the least-squares regression of d_i on (1, m_i [, m_i1^2]) gives lambda (and lambda2), and
//   SD^2 = (residual variance of the regression) - mean(trigamma(k_i)),
// floored at sdlvfloor, as scalestart's SD (the spread of d_i less its sampling part, now less
// the part the location effects explain too). Subjects with n_i <= q do not count. Leaves params
// as they are and returns false with too few subjects or a value that is not finite.
bool scalelocstart(const multidata& data, const modeldesc& d, const multipost& loc, std::vector<double>& params) {
  const sz nobs = static_cast<sz>(data.nobs), nsubj = data.counts.size(), q = static_cast<sz>(d.q);
  const sz ncoef = 1 + q + (d.ncov == 2 ? 1 : 0);
  if (loc.mean.size() != nsubj * q) return false;
  double c[maxre * maxre];
  corrfactor(d.q, params.data() + d.ocorr(), c);
  std::vector<double> dev, tri, reg;  // per counting subject: d_i, trigamma(k_i), its regressors
  sz at = 0;
  for (sz i = 0; i < nsubj; ++i) {
    const sz n = static_cast<sz>(data.counts[i]);
    const sz first = at;
    at += n;
    if (n <= q) continue;
    double m[maxre] = {}, cm[maxre] = {};
    for (sz k = 0; k < q; ++k) m[k] = loc.mean[k * nsubj + i];
    for (sz a = 0; a < q; ++a)
      for (sz b = 0; b <= a; ++b) cm[a] += c[a * q + b] * m[b];
    double ss = 0, top = -std::numeric_limits<double>::infinity();
    std::vector<double> wt(n);
    for (sz j = 0; j < n; ++j) {
      const sz o = first + j;
      double xb = 0, ua = 0, w = 0;
      for (int k = 0; k < d.p; ++k) xb += data.x[static_cast<sz>(k) * nobs + o] * params[static_cast<sz>(k)];
      for (int k = 0; k < d.r; ++k) ua += data.u[static_cast<sz>(k) * nobs + o] * params[static_cast<sz>(d.oalpha() + k)];
      for (int k = 0; k < d.s; ++k) w += data.w[static_cast<sz>(k) * nobs + o] * params[static_cast<sz>(d.otau() + k)];
      double bsvar = guardexp(ua);
      if (!(bsvar > small)) bsvar = small;
      double zb = data.z[o] * std::sqrt(bsvar) * cm[0];
      for (sz k = 1; k < q; ++k)
        zb += data.z[k * nobs + o] * std::sqrt(guardexp(params[static_cast<sz>(d.oalpha() + d.r) + k - 1])) * cm[k];
      const double e = data.y[o] - (xb + zb);
      ss += e * e;
      wt[j] = w;
      top = std::max(top, w);
    }
    double sumexp = 0;
    for (double w : wt) sumexp += std::exp(w - top);
    const double df = static_cast<double>(n - q), k = 0.5 * df;
    const double di = std::log(ss / df) - (digamma(k) - std::log(k)) - (top + std::log(sumexp / static_cast<double>(n)));
    if (!(ss > 0) || !std::isfinite(di)) continue;
    dev.push_back(di);
    tri.push_back(trigamma(k));
    reg.push_back(1);
    for (sz a = 0; a < q; ++a) reg.push_back(m[a]);
    if (d.ncov == 2) reg.push_back(m[0] * m[0]);
  }
  const sz count = dev.size();
  if (count < ncoef + 2) return false;
  // Normal equations A b = r, solved by Gaussian elimination with partial pivoting.
  double a[5][6] = {};
  for (sz i = 0; i < count; ++i)
    for (sz r = 0; r < ncoef; ++r) {
      for (sz t = 0; t < ncoef; ++t) a[r][t] += reg[i * ncoef + r] * reg[i * ncoef + t];
      a[r][ncoef] += reg[i * ncoef + r] * dev[i];
    }
  for (sz col = 0; col < ncoef; ++col) {
    sz piv = col;
    for (sz r = col + 1; r < ncoef; ++r)
      if (std::fabs(a[r][col]) > std::fabs(a[piv][col])) piv = r;
    if (!(std::fabs(a[piv][col]) > 0)) return false;
    for (sz t = 0; t <= ncoef; ++t) std::swap(a[col][t], a[piv][t]);
    for (sz r = 0; r < ncoef; ++r) {
      if (r == col) continue;
      const double f = a[r][col] / a[col][col];
      for (sz t = col; t <= ncoef; ++t) a[r][t] -= f * a[col][t];
    }
  }
  double coef[5];
  for (sz r = 0; r < ncoef; ++r) coef[r] = a[r][ncoef] / a[r][r];
  double rss = 0, sumtri = 0;
  for (sz i = 0; i < count; ++i) {
    double fit = 0;
    for (sz r = 0; r < ncoef; ++r) fit += reg[i * ncoef + r] * coef[r];
    rss += (dev[i] - fit) * (dev[i] - fit);
    sumtri += tri[i];
  }
  const double var = rss / static_cast<double>(count - ncoef) - sumtri / static_cast<double>(count);
  const double sd = std::max(std::sqrt(std::max(var, 0.0)), sdlvfloor);
  for (sz r = 1; r < ncoef; ++r)
    if (!std::isfinite(coef[r])) return false;
  if (!std::isfinite(sd)) return false;
  for (sz r = 1; r < ncoef; ++r) params[static_cast<sz>(d.ospar()) + r - 1] = coef[r];
  params.back() = sd;
  return true;
}

// Model 3's first rule in omega for a subject that the standard rule does not resolve. With the
// location effects at their posterior mean m, e_j = y_j - x_j'beta - z_j'D_j C m, the WS log
// variance w_j'tau + l(m) + sd omega and Q = sum_j e_j^2 exp(-w_j'tau - l(m)), the log posterior
// of omega is, up to a constant,
//   h(omega) = -(n sd omega + Q exp(-sd omega)) / 2 - omega^2 / 2,
// strictly concave: its mode by Newton steps (halved while h does not rise) and the inverse of
// -h'' there give N(mode, var). Where that SD is below `resolved` (many observations per subject:
// about sqrt(2 / n) / sd) the subject's omega starts there instead of N(0, 1), as the one-effect
// engine starts such a subject on its Laplace approximation: on the standard rule its posterior
// collapses onto one point and the rule widens and moves by a fraction of the way each pass.
void omegastart(const multidata& data, const modeldesc& d, std::span<const double> params, multipost& first) {
  const sz nobs = static_cast<sz>(data.nobs), nsubj = data.counts.size(), q = static_cast<sz>(d.q);
  const double sd = params.back();
  if (!(std::fabs(sd) > 0) || !std::isfinite(sd)) return;
  double c[maxre * maxre];
  corrfactor(d.q, params.data() + d.ocorr(), c);
  const std::span<const double> spar = params.subspan(static_cast<sz>(d.ospar()), static_cast<sz>(d.ns()));
  sz at = 0;
  for (sz i = 0; i < nsubj; ++i) {
    const sz n = static_cast<sz>(data.counts[i]);
    double m[maxre] = {}, cm[maxre] = {};
    for (sz k = 0; k < q; ++k) m[k] = first.mean[k * nsubj + i];
    for (sz a = 0; a < q; ++a)
      for (sz b = 0; b <= a; ++b) cm[a] += c[a * q + b] * m[b];
    double shift = 0;
    if (d.ncov >= 1)
      for (sz k = 0; k < q; ++k) shift += spar[k] * m[k];
    if (d.ncov == 2) shift += spar[q] * (m[0] * m[0]);
    double sumq = 0;
    for (sz j = at; j < at + n; ++j) {
      double xb = 0, ua = 0, wt = 0;
      for (int k = 0; k < d.p; ++k) xb += data.x[static_cast<sz>(k) * nobs + j] * params[static_cast<sz>(k)];
      for (int k = 0; k < d.r; ++k) ua += data.u[static_cast<sz>(k) * nobs + j] * params[static_cast<sz>(d.oalpha() + k)];
      for (int k = 0; k < d.s; ++k) wt += data.w[static_cast<sz>(k) * nobs + j] * params[static_cast<sz>(d.otau() + k)];
      double bsvar = guardexp(ua);
      if (!(bsvar > small)) bsvar = small;
      double zb = data.z[j] * std::sqrt(bsvar) * cm[0];
      for (sz k = 1; k < q; ++k)
        zb += data.z[k * nobs + j] * std::sqrt(guardexp(params[static_cast<sz>(d.oalpha() + d.r) + k - 1])) * cm[k];
      const double e = data.y[j] - (xb + zb);
      sumq += e * e * std::exp(-(wt + shift));
    }
    at += n;
    if (!(std::isfinite(sumq) && sumq > 0)) continue;
    const double cnt = static_cast<double>(n);
    const auto h = [&](double o) { return -0.5 * (cnt * sd * o + sumq * std::exp(-sd * o)) - 0.5 * o * o; };
    double o = 0, ho = h(0);
    for (int it = 0; it < 100; ++it) {
      const double e = sumq * std::exp(-sd * o);
      const double g = -0.5 * cnt * sd + 0.5 * sd * e - o, k = 0.5 * sd * sd * e + 1;
      double step = g / k, next = h(o + step);
      for (int half = 0; half < 60 && !(std::isfinite(next) && next >= ho); ++half) {
        step *= 0.5;
        next = h(o + step);
      }
      if (!(std::isfinite(next) && next >= ho)) break;
      o += step;
      ho = next;
      if (std::fabs(step) < 1e-10) break;
    }
    const double var = 1 / (0.5 * sd * sd * sumq * std::exp(-sd * o) + 1);
    if (!(std::isfinite(o) && std::isfinite(var) && var < resolved * resolved)) continue;
    first.mean[q * nsubj + i] = o;
    first.cov[packed(q, q) * nsubj + i] = var;
  }
}

// The location effects' part (q of neb values) of a posterior.
multipost locationpart(const multipost& from, sz nsubj, sz q) {
  multipost p{std::vector<double>(from.mean.begin(), from.mean.begin() + static_cast<std::ptrdiff_t>(nsubj * q)),
              std::vector<double>(from.cov.begin(),
                                  from.cov.begin() + static_cast<std::ptrdiff_t>(nsubj * packedsize(q)))};
  return p;
}

// One model of the several-effect fit as the iteration sees it. The rule of each pass is centred
// on the posterior of the pass before (a subject whose posterior cannot centre one keeps the
// centre it had); the best point keeps its posterior with it.
struct multimodel final : evaluator {
  const multidata& data;
  const modeldesc& d;
  multirule rule;
  workpool* pool = nullptr;
  sz nsubj = 0, neb = 0;
  multipost first;          // the attempt's first centres
  multipost post, centre;   // the latest pass's posterior and the centres of its rule
  multipost bestpost, bestcentre, startpost, startcentre;
  multisums sums;

  multimodel(const multidata& dt, const modeldesc& md, const multirule& rl, workpool* pl, multipost f)
      : data(dt), d(md), rule(rl), pool(pl), nsubj(dt.counts.size()), neb(static_cast<sz>(md.neb())),
        first(std::move(f)) {}

  void evaluate(std::span<const double> params, evalsums& out) override {
    for (sz i = 0; i < nsubj; ++i) {
      if (!usable(post, i, nsubj, neb)) continue;
      for (sz k = 0; k < neb; ++k) centre.mean[k * nsubj + i] = post.mean[k * nsubj + i];
      for (sz e = 0; e < packedsize(neb); ++e) centre.cov[e * nsubj + i] = post.cov[e * nsubj + i];
    }
    static const multipost none;
    multipass(data, d, params, rule, rule.adaptive ? centre : none, 0, static_cast<int>(nsubj), pool, sums, post);
    if (sums.der.size() != out.der.size() || sums.der2a.size() != out.der2a.size() ||
        sums.der2b.size() != out.der2b.size() || post.mean.size() != nsubj * neb ||
        post.cov.size() != nsubj * packedsize(neb))
      throw std::logic_error("the several-effect pass returned sums or posteriors of another size");
    out.logl = sums.logl;
    std::copy(sums.der.begin(), sums.der.end(), out.der.begin());
    std::copy(sums.der2a.begin(), sums.der2a.end(), out.der2a.begin());
    std::copy(sums.der2b.begin(), sums.der2b.end(), out.der2b.begin());
  }
  void begin(std::span<const double> /*params*/) override {
    post = first;
    centre = first;
    startpost = post;
    startcentre = centre;
  }
  void keepbest() override {
    bestpost = post;
    bestcentre = centre;
  }
  void tobest() override {
    post = bestpost;
    centre = bestcentre;
  }
  void recentre(std::span<const double> params) override { begin(params); }
  void tostart() override {
    post = startpost;
    centre = startcentre;
  }
};

// The parameters of model `to` from those of model `from` (same q, p, r): beta, alpha and eta as
// they are; the WS coefficients present in both copied, the others 0; a random scale that `from`
// lacks starts with no location effects on the WS variance and the SD `sd`.
std::vector<double> carry(const modeldesc& from, std::span<const double> params, const modeldesc& to, double sd) {
  std::vector<double> out(static_cast<sz>(to.npar()), 0.0);
  std::copy(params.begin(), params.begin() + from.otau(), out.begin());
  for (int k = 0; k < std::min(from.s, to.s); ++k) out[static_cast<sz>(to.otau() + k)] = params[static_cast<sz>(from.otau() + k)];
  if (to.ns() > 0) {
    if (from.ns() == to.ns())
      std::copy(params.begin() + from.ospar(), params.end(), out.begin() + to.ospar());
    else
      out.back() = sd;
  }
  return out;
}

// The correlations R_ab (a > b, row-wise) of the location effects and their delta-method standard
// errors from the inverse information vcov (packed over the npar parameters). With row a of C
// being v_a / |v_a|, v_a = (eta_a1, .., eta_a,a-1, 1, 0, ..), R_ab = v_a'v_b / (|v_a| |v_b|) and
//   dR_ab / dv_c[j] = v_other[j] / (|v_a| |v_b|) - R_ab v_c[j] / |v_c|^2   (c = a or b, j < c),
// v_c[j] being eta_cj: the Jacobian is analytic.
void correlations(const modeldesc& d, std::span<const double> params, std::span<const double> vcov,
                  std::vector<double>& cor, std::vector<double>& corse) {
  const int q = d.q, nc = d.ncorr();
  cor.assign(static_cast<sz>(nc), 0.0);
  corse.assign(static_cast<sz>(nc), nan);
  if (nc == 0) return;
  const double* eta = params.data() + d.ocorr();
  double v[maxre][maxre] = {}, norm[maxre] = {};
  for (int a = 0; a < q; ++a) {
    const int row = a * (a - 1) / 2;
    double n2 = 1;
    for (int j = 0; j < a; ++j) {
      v[a][j] = eta[row + j];
      n2 += eta[row + j] * eta[row + j];
    }
    v[a][a] = 1;
    norm[a] = std::sqrt(n2);
  }
  double rmat[maxre * maxre];
  corrmatrix(q, eta, rmat);
  int at = 0;
  for (int a = 1; a < q; ++a)
    for (int b = 0; b < a; ++b, ++at) {
      const double rab = rmat[a * q + b];
      cor[static_cast<sz>(at)] = rab;
      std::vector<double> jac(static_cast<sz>(nc), 0.0);
      for (const int c : {a, b}) {
        const int other = c == a ? b : a, row = c * (c - 1) / 2;
        for (int j = 0; j < c; ++j)
          jac[static_cast<sz>(row + j)] +=
              v[other][j] / (norm[a] * norm[b]) - rab * v[c][j] / (norm[c] * norm[c]);
      }
      double var = 0;
      for (int e = 0; e < nc; ++e)
        for (int f = 0; f < nc; ++f) {
          const sz ke = static_cast<sz>(d.ocorr() + std::max(e, f)), kf = static_cast<sz>(d.ocorr() + std::min(e, f));
          var += jac[static_cast<sz>(e)] * vcov[packed(ke, kf)] * jac[static_cast<sz>(f)];
        }
      corse[static_cast<sz>(at)] = var > 0 && std::isfinite(var) ? std::sqrt(var) : nan;
    }
}

// Standardized residuals (y - x'beta - z'D C m) / sqrt(v_w(m)) with m the posterior mean of the
// location effects and v_w(m) the WS variance at the posterior means (omega's too in model 3).
void residuals(const multidata& data, const modeldesc& d, std::span<const double> params, const multipost& post,
               std::span<double> zerr, workpool& pool) {
  const sz nobs = static_cast<sz>(data.nobs), nsubj = data.counts.size(), q = static_cast<sz>(d.q);
  std::vector<sz> start(nsubj + 1, 0);
  for (sz i = 0; i < nsubj; ++i) start[i + 1] = start[i] + static_cast<sz>(data.counts[i]);
  double c[maxre * maxre];
  corrfactor(d.q, params.data() + d.ocorr(), c);
  const std::span<const double> beta = params.first(static_cast<sz>(d.p)),
                                alpha = params.subspan(static_cast<sz>(d.oalpha()), static_cast<sz>(d.nalpha())),
                                tau = params.subspan(static_cast<sz>(d.otau()), static_cast<sz>(d.s)),
                                spar = params.subspan(static_cast<sz>(d.ospar()), static_cast<sz>(d.ns()));
  const int r = d.r, ncov = d.ncov;
  const bool scale = d.cycles == 3;
  const auto subjects = [&](sz i0, sz i1) {
    for (sz i = i0; i < i1; ++i) {
      double m[maxre + 1] = {}, cm[maxre] = {};
      for (sz k = 0; k < static_cast<sz>(d.neb()); ++k) m[k] = post.mean[k * nsubj + i];
      for (sz a = 0; a < q; ++a)
        for (sz b = 0; b <= a; ++b) cm[a] += c[a * q + b] * m[b];
      // The WS shift at the posterior means.
      double shift = 0;
      if (scale) {
        if (ncov >= 1)
          for (sz k = 0; k < q; ++k) shift += spar[k] * m[k];
        if (ncov == 2) shift += spar[q] * (m[0] * m[0]);
        shift += spar.back() * m[q];
      }
      for (sz n = start[i]; n < start[i + 1]; ++n) {
        double xb = 0, ua = 0, wt = 0;
        for (int k = 0; k < d.p; ++k) xb += data.x[static_cast<sz>(k) * nobs + n] * beta[static_cast<sz>(k)];
        for (int k = 0; k < r; ++k) ua += data.u[static_cast<sz>(k) * nobs + n] * alpha[static_cast<sz>(k)];
        for (int k = 0; k < d.s; ++k) wt += data.w[static_cast<sz>(k) * nobs + n] * tau[static_cast<sz>(k)];
        double bsvar = guardexp(ua);
        if (!(bsvar > small)) bsvar = small;
        double zb = data.z[n] * std::sqrt(bsvar) * cm[0];
        for (sz k = 1; k < q; ++k) {
          const double dk = std::sqrt(guardexp(alpha[static_cast<sz>(r) + k - 1]));
          zb += data.z[k * nobs + n] * dk * cm[k];
        }
        zerr[n] = (data.y[n] - (xb + zb)) / std::sqrt(guardexp(wt + shift));
      }
    }
  };
  const sz chunk = std::max<sz>(1, nsubj / (static_cast<sz>(pool.size()) * 8));
  pool.run(static_cast<int>((nsubj + chunk - 1) / chunk), [&](int task, int) {
    const sz i0 = static_cast<sz>(task) * chunk;
    subjects(i0, std::min(nsubj, i0 + chunk));
  });
}

std::string g3(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3g", v);
  return b;
}

// The boundary criterion of the further effects and the correlations, in this order ("" when none):
//   (a) a further effect's variance exp(alpha_k) below boundratio times an observation's WS
//       variance at zero random effects (the variance went to 0);
//   (b) the standard error of a further effect's log variance above boundse (its fitted log
//       variance, as for the first effect);
//   (c) a correlation beyond 1 - boundcor in absolute value;
//   (d) the standard error of a correlation on Fisher's z scale, se(rho) / (1 - rho^2), above
//       boundse: the correlation runs off to +-1, where the iterations stop (the derivative in
//       eta falls as (1 + eta^2)^(-3/2)) well before (c) is met.
std::string furtherboundary(const multidata& data, const modeldesc& d, std::span<const double> params,
                            std::span<const double> se, std::span<const double> cor, std::span<const double> corse) {
  const sz nobs = static_cast<sz>(data.nobs);
  double maxwt = -std::numeric_limits<double>::infinity();
  sz atobs = 0;
  for (sz n = 0; n < nobs; ++n) {
    double wt = 0;
    for (int k = 0; k < d.s; ++k) wt += data.w[static_cast<sz>(k) * nobs + n] * params[static_cast<sz>(d.otau() + k)];
    if (wt > maxwt) {
      maxwt = wt;
      atobs = n;
    }
  }
  const auto subjectof = [&](sz n) {
    sz c = 0, end = data.counts.empty() ? 0 : static_cast<sz>(data.counts[0]);
    while (c + 1 < data.counts.size() && end <= n) end += static_cast<sz>(data.counts[++c]);
    return c + 1;
  };
  const auto effect = [](int k) { return "random effect " + std::to_string(k + 1); };
  for (int k = 1; k < d.q; ++k) {
    const double la = params[static_cast<sz>(d.oalpha() + d.r + k - 1)];
    if (la - maxwt < std::log(boundratio))
      return "the variance of " + effect(k) + " is " + g3(std::exp(la - maxwt)) + " of the WS variance at observation " +
             std::to_string(atobs + 1) + " (subject number " + std::to_string(subjectof(atobs)) + ") (below " +
             g3(boundratio) + ": the variance went to 0)";
  }
  for (int k = 1; k < d.q; ++k) {
    const double e = se[static_cast<sz>(d.oalpha() + d.r + k - 1)];
    if (e > boundse)
      return "the log variance of " + effect(k) + " has standard error " + g3(e) + " (above " + g3(boundse) + ")";
  }
  char rho[40];
  int at = 0;
  for (int a = 1; a < d.q; ++a)
    for (int b = 0; b < a; ++b, ++at) {
      const double c = cor[static_cast<sz>(at)];
      std::snprintf(rho, sizeof rho, "%.9g", c);
      const std::string pair = "the correlation of random effects " + std::to_string(b + 1) + " and " + std::to_string(a + 1);
      if (std::fabs(c) > 1 - boundcor)
        return pair + " is " + rho + " (beyond 1 - " + g3(boundcor) + " in absolute value)";
      const double z = corse[static_cast<sz>(at)] / (1 - c * c);
      if (z > boundse)
        return pair + " is " + rho + " with standard error " + g3(z) + " on Fisher's z scale (above " + g3(boundse) +
               ": it runs off to " + (c > 0 ? "1)" : "-1)");
    }
  return "";
}

// The checks fitmulti makes before it starts.
void checkinput(const multidata& data, const modeldesc& model, const multistart& start) {
  const auto fail = [](const std::string& what) { throw std::invalid_argument("several-effect fit: " + what); };
  if (model.q < 1 || model.q > maxre) fail("between 1 and " + std::to_string(maxre) + " random effects are fitted");
  if (model.p < 1 || model.r < 1 || model.s < 1) fail("the mean, BS and WS models need a column each");
  if (model.ncov < 0 || model.ncov > 2) fail("ncov is 0, 1 or 2");
  const sz nobs = static_cast<sz>(data.nobs);
  sz total = 0;
  for (int c : data.counts) {
    if (c < 1) fail("a subject without observations");
    total += static_cast<sz>(c);
  }
  if (data.counts.empty() || total != nobs) fail("the subjects' counts do not add up to the observations");
  if (data.y.size() < nobs || data.x.size() < nobs * static_cast<sz>(model.p) ||
      data.u.size() < nobs * static_cast<sz>(model.r) || data.z.size() < nobs * static_cast<sz>(model.q) ||
      data.w.size() < nobs * static_cast<sz>(model.s))
    fail("a data block is shorter than its columns");
  modeldesc first = model;
  first.cycles = 1;
  first.s = 1;
  if (start.params.size() != static_cast<sz>(first.npar())) fail("the start is not in model 1's layout");
}

}  // namespace

void fitmulti(const multidata& data, const modeldesc& model, const fitsettings& set, const multistart& start,
              engineout& io) {
  checkinput(data, model, start);
  const sz nsubj = data.counts.size(), nobs = static_cast<sz>(data.nobs), q = static_cast<sz>(model.q);
  const int nsub = static_cast<int>(nsubj);
  const int nthreads = std::clamp(std::min(set.threads, nsub / 4), 1, 4096);
  workpool pool(nthreads);
  io.started(pool.size(), pool.shortfall());

  // The cluster index as the start of the random-scale SD reads it (subjects numbered from 1).
  std::vector<int> idni(2 * nsubj);
  for (sz i = 0; i < nsubj; ++i) {
    idni[i] = static_cast<int>(i + 1);
    idni[nsubj + i] = data.counts[i];
  }
  modeldesc prev = model;
  prev.cycles = 1;
  prev.s = 1;
  std::vector<double> params = start.params;
  multipost prevpost = start.post;  // the location effects' posterior the next model starts from
  bool havenested = false;
  int nestedmodel = 0;
  double lognested = 0;
  std::vector<double> zerr(nobs, 0.0), cor, corse, theta, psd, theta2, thetav;
  for (int cycles = 1; cycles <= 3; ++cycles) {
    if (cycles == 2 && model.s == 1) continue;
    if (cycles > 1 && !io.proceed()) break;
    io.header(cycles);
    modeldesc d = model;
    d.cycles = cycles;
    d.s = cycles == 1 ? 1 : model.s;
    const sz neb = static_cast<sz>(d.neb());
    // A random scale starts with the SD from the WS variability of the subjects at the previous
    // model's estimates (as the one-effect engine's restarts do) and no location effects on it.
    double sd = 0;
    if (d.ns() > 0 && prev.ns() == 0)
      sd = scalestart({data.y, data.x, data.w, idni, nsub, data.nobs, d.p, prev.s},
                      std::span<const double>(params).first(static_cast<sz>(d.p)),
                      std::span<const double>(params).subspan(static_cast<sz>(prev.otau()), static_cast<sz>(prev.s)));
    std::vector<double> from = carry(prev, params, d, sd);
    if (d.ns() > 0 && prev.ns() == 0 && d.ncov >= 1) scalelocstart(data, d, prevpost, from);

    const multirule rule{set.nq, set.aquad != 0, set.prune};
    multipost first = firstcentres(prevpost, nsubj, q, neb);
    if (cycles == 3) omegastart(data, d, from, first);
    multimodel ev(data, d, rule, &pool, std::move(first));
    const iterationsettings is = schedule(cycles, set, d.ospar(), d.ns(), havenested, lognested);
    iteration it(ev, io, is, from);
    it.run();
    iterationend& end = it.end();
    multipost& post = ev.post;

    // A negative random-scale SD is reported positive, omega flipped in its posterior.
    if (d.ns() > 0 && flipsd(end)) {
      for (sz i = 0; i < nsubj; ++i) post.mean[q * nsubj + i] = -post.mean[q * nsubj + i];
      for (sz b = 0; b < q; ++b)
        for (sz i = 0; i < nsubj; ++i) post.cov[packed(q, b) * nsubj + i] = -post.cov[packed(q, b) * nsubj + i];
    }
    const std::span<const double> est(end.params);
    correlations(d, est, end.sums.der2b, cor, corse);

    fitstatus status = statusof(end, cycles == 3 && havenested, lognested, set.conv);
    boundaryfound boundary;
    if (status == fitstatus::converged) {
      boundary = boundaryof({.idni = idni,
                             .nc2 = nsub,
                             .nobs = data.nobs,
                             .u = data.u,
                             .w = data.w,
                             .p = d.p,
                             .r = d.r,
                             .s = d.s,
                             .ns = d.ns(),
                             .alpha = est.subspan(static_cast<sz>(d.oalpha()), static_cast<sz>(d.r)),
                             .tau = est.subspan(static_cast<sz>(d.otau()), static_cast<sz>(d.s)),
                             .spar = est.subspan(static_cast<sz>(d.ospar()), static_cast<sz>(d.ns())),
                             .se = end.se,
                             .vcov = end.sums.der2b,
                             .ows = d.otau(),
                             .oscale = d.ospar(),
                             .q = d.q,
                             .pool = &pool});
      if (boundary.where.empty()) boundary.where = furtherboundary(data, d, est, end.se, cor, corse);
      if (!boundary.where.empty()) status = fitstatus::boundary;
    }

    // The quadrature check of a converged model 3: the deviance with nq + 10 points per dimension
    // minus that with nq, both at the final estimates on rules centred on the final posterior.
    // Where nq's posterior is a poor one (a hard subject's posterior far from normal), the finer
    // rule centred on it misses part of the likelihood too, and the check would understate the
    // error; so the finer rule is centred again on its own posterior, up to finemoves times,
    // until its deviance moves by less than finesettled.
    int nqcheck = 0;
    double devcheck = 0;
    if (cycles == 3 && set.quadcheck && (status == fitstatus::converged || status == fitstatus::boundary)) {
      constexpr int finemoves = 3;
      constexpr double finesettled = 1e-8;
      nqcheck = std::min(set.nq + 10, maxnq);
      multisums own, fine;
      multipost scratch = post, finepost;
      multirule r1 = rule, r2 = rule;
      r2.nq = nqcheck;
      static const multipost none;
      multipass(data, d, est, r1, rule.adaptive ? post : none, 0, nsub, &pool, own, scratch);
      finepost = post;
      multipass(data, d, est, r2, rule.adaptive ? post : none, 0, nsub, &pool, fine, finepost);
      for (int move = 0; rule.adaptive && move < finemoves; ++move) {
        const double before = fine.logl;
        const multipost centre = finepost;
        multipass(data, d, est, r2, centre, 0, nsub, &pool, fine, finepost);
        if (!(std::fabs(-2 * fine.logl - -2 * before) >= finesettled)) break;
      }
      devcheck = -2 * fine.logl - -2 * own.logl;
    }
    residuals(data, d, est, post, zerr, pool);

    // The first effect's (and omega's) posterior for the one-effect outputs.
    if (d.ns() == 0) {
      theta.assign(post.mean.begin(), post.mean.begin() + static_cast<std::ptrdiff_t>(nsubj));
      psd.assign(nsubj, 0.0);
      for (sz i = 0; i < nsubj; ++i) psd[i] = std::sqrt(post.cov[i]);
      theta2.clear();
      thetav.clear();
    } else {
      theta2.assign(2 * nsubj, 0.0);
      thetav.assign(3 * nsubj, 0.0);
      for (sz i = 0; i < nsubj; ++i) {
        theta2[i] = post.mean[i];
        theta2[nsubj + i] = post.mean[q * nsubj + i];
        thetav[i] = post.cov[i];
        thetav[nsubj + i] = post.cov[packed(q, 0) * nsubj + i];
        thetav[2 * nsubj + i] = post.cov[packed(q, q) * nsubj + i];
      }
      theta.clear();
      psd.clear();
    }

    modelfit fit;
    fit.status = status;
    fit.cycles = cycles;
    fit.p = d.p;
    fit.r = d.r;
    fit.s = d.s;
    fit.ns = d.ns();
    fit.npar = d.npar();
    fit.nc2 = nsub;
    fit.nobs = data.nobs;
    fit.iter = end.iter + end.before;
    fit.maxit = set.maxit;
    fit.ncent = set.ncent;
    fit.ncov = d.ncov;
    fit.conv = set.conv;
    fit.logl = end.sums.logl;
    fit.oridge = end.oridge;
    fit.maxder = end.maxder;
    fit.beta = est.first(static_cast<sz>(d.p));
    fit.alpha = est.subspan(static_cast<sz>(d.oalpha()), static_cast<sz>(d.nalpha()));
    fit.tau = est.subspan(static_cast<sz>(d.otau()), static_cast<sz>(d.s));
    fit.spar = est.subspan(static_cast<sz>(d.ospar()), static_cast<sz>(d.ns()));
    fit.nested = havenested ? nestedmodel : 0;
    fit.lognested = lognested;
    fit.se = end.se;
    fit.der = end.sums.der;
    fit.corec = end.corec;
    fit.vcov = end.sums.der2b;
    fit.theta = theta;
    fit.psd = psd;
    fit.theta2 = theta2;
    fit.thetav = thetav;
    fit.zerr = zerr;
    fit.haveeb = true;
    fit.stopped = end.stopped;
    fit.nq = set.nq;
    fit.nqcheck = nqcheck;
    fit.devcheck = devcheck;
    fit.boundary = boundary.where;
    fit.boundarysd = boundary.sdatzero;
    fit.desc = d;
    fit.params = est;
    fit.ebmean = post.mean;
    fit.ebcov = post.cov;
    fit.cor = cor;
    fit.corse = corse;
    fit.pool = &pool;
    fit.threadsplanned = nthreads;
    fit.threadsstarted = pool.size();
    io.model(fit);
    if (end.stopped) break;
    params = end.params;
    prevpost = locationpart(post, nsubj, q);
    prev = d;
    havenested = true;
    nestedmodel = cycles;
    lognested = end.sums.logl;
  }
}

}  // namespace zelmoran

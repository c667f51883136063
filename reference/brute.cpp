// The brute-force integration of the several-effect model (reference/brute.h): dense Gaussian
// covariances and wide trapezoid lattices, no moment sums.
#include "reference/brute.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_set>
#include <stdexcept>
#include <vector>

namespace zelmoran {
namespace {

using sz = std::size_t;
constexpr double log2pi = 1.8378770664093454836;  // log(2 pi)
constexpr int maxdim = maxre + 1;

// The model's parameters unpacked: beta, the first effect's BS coefficients, the further
// effects' SDs, the correlation matrix R and its lower Cholesky factor C (row-major q x q), tau,
// and the scale parameters.
struct unpacked {
  modeldesc d;
  std::vector<double> beta, alpha1, sdk, c, rmat, tau, lambda;
  double lambda2 = 0, sd = 0;
};

unpacked unpack(const modeldesc& d, std::span<const double> params) {
  if (static_cast<int>(params.size()) != d.npar()) throw std::invalid_argument("brute: params is not npar long");
  unpacked m;
  m.d = d;
  const int q = d.q;
  m.beta.assign(params.begin(), params.begin() + d.p);
  m.alpha1.assign(params.begin() + d.oalpha(), params.begin() + d.oalpha() + d.r);
  m.sdk.assign(static_cast<sz>(q), 1.0);
  for (int k = 1; k < q; ++k) m.sdk[static_cast<sz>(k)] = std::exp(params[static_cast<sz>(d.oalpha() + d.r + k - 1)] / 2);
  // Row k of C is v_k / |v_k|, v_k = (eta_k1, ..., eta_k,k-1, 1), eta row-wise after alpha.
  m.c.assign(static_cast<sz>(q * q), 0.0);
  int e = d.ocorr();
  for (int k = 0; k < q; ++k) {
    double len2 = 1;
    for (int j = 0; j < k; ++j) len2 += params[static_cast<sz>(e + j)] * params[static_cast<sz>(e + j)];
    const double len = std::sqrt(len2);
    for (int j = 0; j < k; ++j) m.c[static_cast<sz>(k * q + j)] = params[static_cast<sz>(e + j)] / len;
    m.c[static_cast<sz>(k * q + k)] = 1 / len;
    e += k;
  }
  m.rmat.assign(static_cast<sz>(q * q), 0.0);
  for (int a = 0; a < q; ++a)
    for (int b = 0; b < q; ++b) {
      double v = 0;
      for (int j = 0; j < q; ++j) v += m.c[static_cast<sz>(a * q + j)] * m.c[static_cast<sz>(b * q + j)];
      m.rmat[static_cast<sz>(a * q + b)] = v;
    }
  m.tau.assign(params.begin() + d.otau(), params.begin() + d.otau() + d.s);
  if (d.cycles == 3) {
    int o = d.ospar();
    if (d.ncov >= 1) {
      m.lambda.assign(params.begin() + o, params.begin() + o + q);
      o += q;
    }
    if (d.ncov == 2) m.lambda2 = params[static_cast<sz>(o++)];
    m.sd = params[static_cast<sz>(o)];
  }
  return m;
}

// One subject's values that do not depend on the latent values: residuals r_j = y_j - x_j'beta,
// w_j'tau and the loadings f_ja = z_ja d_ja (row-major n x q).
struct subject {
  int n = 0;
  std::vector<double> res, wt, f;
};

subject subjectof(const multidata& data, const unpacked& m, sz start, int n) {
  const modeldesc& d = m.d;
  const sz nobs = static_cast<sz>(data.nobs), q = static_cast<sz>(d.q);
  subject s;
  s.n = n;
  s.res.assign(static_cast<sz>(n), 0.0);
  s.wt.assign(static_cast<sz>(n), 0.0);
  s.f.assign(static_cast<sz>(n) * q, 0.0);
  for (sz j = 0; j < static_cast<sz>(n); ++j) {
    const sz o = start + j;
    double xb = 0, ua = 0, wt = 0;
    for (int k = 0; k < d.p; ++k) xb += data.x[static_cast<sz>(k) * nobs + o] * m.beta[static_cast<sz>(k)];
    for (int k = 0; k < d.r; ++k) ua += data.u[static_cast<sz>(k) * nobs + o] * m.alpha1[static_cast<sz>(k)];
    for (int k = 0; k < d.s; ++k) wt += data.w[static_cast<sz>(k) * nobs + o] * m.tau[static_cast<sz>(k)];
    s.res[j] = data.y[o] - xb;
    s.wt[j] = wt;
    for (sz a = 0; a < q; ++a) {
      const double da = a == 0 ? std::exp(ua / 2) : m.sdk[a];
      s.f[j * q + a] = data.z[a * nobs + o] * da;
    }
  }
  return s;
}

// In-place lower Cholesky factor of the symmetric n x n row-major a (lower triangle read);
// false when a is not positive definite.
bool cholesky(std::vector<double>& a, int n) {
  for (int j = 0; j < n; ++j) {
    double djj = a[static_cast<sz>(j * n + j)];
    for (int k = 0; k < j; ++k) djj -= a[static_cast<sz>(j * n + k)] * a[static_cast<sz>(j * n + k)];
    if (!(djj > 0)) return false;
    const double ljj = std::sqrt(djj);
    a[static_cast<sz>(j * n + j)] = ljj;
    for (int i = j + 1; i < n; ++i) {
      double v = a[static_cast<sz>(i * n + j)];
      for (int k = 0; k < j; ++k) v -= a[static_cast<sz>(i * n + k)] * a[static_cast<sz>(j * n + k)];
      a[static_cast<sz>(i * n + j)] = v / ljj;
    }
    for (int k = j + 1; k < n; ++k) a[static_cast<sz>(j * n + k)] = 0;
  }
  return true;
}

// Solves L x = b in place (L lower, row-major n x n).
void forward(const std::vector<double>& l, int n, double* b) {
  for (int i = 0; i < n; ++i) {
    double v = b[i];
    for (int k = 0; k < i; ++k) v -= l[static_cast<sz>(i * n + k)] * b[k];
    b[i] = v / l[static_cast<sz>(i * n + i)];
  }
}

// The dense Gaussian of models 1, 2 (and of model 3 at omega, the WS variances times wsfac):
// log N(res; 0, V) and, when wanted, the posterior mean (q) and covariance (q x q row-major) of theta.
double densegauss(const subject& s, const unpacked& m, double wsfac, double* pmean, double* pcov) {
  const int n = s.n, q = m.d.q;
  const sz nn = static_cast<sz>(n), qq = static_cast<sz>(q);
  std::vector<double> v(nn * nn, 0.0);
  for (sz j = 0; j < nn; ++j)
    for (sz k = 0; k <= j; ++k) {
      double vjk = 0;
      for (sz a = 0; a < qq; ++a)
        for (sz b = 0; b < qq; ++b) vjk += s.f[j * qq + a] * m.rmat[a * qq + b] * s.f[k * qq + b];
      if (j == k) vjk += std::exp(s.wt[j]) * wsfac;
      v[j * nn + k] = vjk;
      v[k * nn + j] = vjk;
    }
  if (!cholesky(v, n)) throw std::runtime_error("brute: marginal covariance not positive definite");
  // log|V| = 2 sum log L_jj; r'V^-1 r = |L^-1 r|^2.
  std::vector<double> e(s.res);
  forward(v, n, e.data());
  double logdet = 0, quad = 0;
  for (sz j = 0; j < nn; ++j) logdet += 2 * std::log(v[j * nn + j]), quad += e[j] * e[j];
  if (pmean != nullptr) {
    // G_ja = cov(y_j, theta_a) = sum_k f_jk C_ka; with H = L^-1 G: mean H'(L^-1 r), cov I - H'H.
    std::vector<double> h(nn * qq, 0.0), col(nn);
    for (sz a = 0; a < qq; ++a) {
      for (sz j = 0; j < nn; ++j) {
        double g = 0;
        for (sz k = 0; k < qq; ++k) g += s.f[j * qq + k] * m.c[k * qq + a];
        col[j] = g;
      }
      forward(v, n, col.data());
      for (sz j = 0; j < nn; ++j) h[j * qq + a] = col[j];
    }
    for (sz a = 0; a < qq; ++a) {
      double mu = 0;
      for (sz j = 0; j < nn; ++j) mu += h[j * qq + a] * e[j];
      pmean[a] = mu;
      for (sz b = 0; b < qq; ++b) {
        double hh = 0;
        for (sz j = 0; j < nn; ++j) hh += h[j * qq + a] * h[j * qq + b];
        pcov[a * qq + b] = (a == b ? 1.0 : 0.0) - hh;
      }
    }
  }
  return -(static_cast<double>(n) * log2pi + logdet + quad) / 2;
}

// The log of the observation-wise integrand at the latent values t (theta, then omega in model 3):
// sum_j log N(r_j; f_j'C theta, v_j exp(l(theta) + sd omega)) + sum_k log phi(t_k).
double pointlog(const subject& s, const unpacked& m, const double* t) {
  const modeldesc& d = m.d;
  const sz q = static_cast<sz>(d.q);
  double b[maxre] = {0, 0, 0};
  for (sz a = 0; a < q; ++a)
    for (sz k = 0; k <= a; ++k) b[a] += m.c[a * q + k] * t[k];
  double lv = 0;
  int dim = d.q;
  if (d.cycles == 3) {
    for (sz k = 0; k < m.lambda.size(); ++k) lv += m.lambda[k] * t[k];
    lv += m.lambda2 * t[0] * t[0] + m.sd * t[q];
    dim += 1;
  }
  double f = 0;
  for (sz j = 0; j < static_cast<sz>(s.n); ++j) {
    double mu = 0;
    for (sz a = 0; a < q; ++a) mu += s.f[j * q + a] * b[a];
    const double e = s.res[j] - mu, lvar = s.wt[j] + lv;
    f -= (log2pi + lvar + e * e * std::exp(-lvar)) / 2;
  }
  for (int k = 0; k < dim; ++k) f -= (log2pi + t[k] * t[k]) / 2;
  return f;
}

// A rule's centre m and scale S (lower, row-major dim x dim).
struct centre {
  int dim = 0;
  double m[maxdim] = {0, 0, 0, 0};
  std::vector<double> scale;
};

using logfn = std::function<double(const double*)>;

// Gradient and Hessian (row-major) of f at t by central differences with step e.
void diffs(const logfn& f, int dim, const double* t, double e, double* g, std::vector<double>& h) {
  double tt[maxdim];
  std::copy(t, t + dim, tt);
  const double f0 = f(tt);
  for (int k = 0; k < dim; ++k) {
    tt[k] = t[k] + e;
    const double fp = f(tt);
    tt[k] = t[k] - e;
    const double fm = f(tt);
    tt[k] = t[k];
    g[k] = (fp - fm) / (2 * e);
    h[static_cast<sz>(k * dim + k)] = (fp - 2 * f0 + fm) / (e * e);
    for (int l = 0; l < k; ++l) {
      double s = 0;
      for (int sk : {1, -1})
        for (int sl : {1, -1}) {
          tt[k] = t[k] + sk * e;
          tt[l] = t[l] + sl * e;
          s += sk * sl * f(tt);
        }
      tt[k] = t[k];
      tt[l] = t[l];
      h[static_cast<sz>(k * dim + l)] = h[static_cast<sz>(l * dim + k)] = s / (4 * e * e);
    }
  }
}

// The mode of f by damped Newton steps from 0 (a ridge added to minus the Hessian until it is
// positive definite, the step halved until f rises), and the scale from minus the Hessian there.
centre findcentre(const logfn& f, int dim) {
  centre c;
  c.dim = dim;
  const sz dd = static_cast<sz>(dim);
  double g[maxdim];
  std::vector<double> h(dd * dd), a(dd * dd);
  double fc = f(c.m);
  for (int it = 0; it < 200; ++it) {
    diffs(f, dim, c.m, 1e-4, g, h);
    double step[maxdim];
    double ridge = 0;
    for (;;) {
      for (sz k = 0; k < dd * dd; ++k) a[k] = -h[k];
      for (sz k = 0; k < dd; ++k) a[k * dd + k] += ridge;
      if (cholesky(a, dim)) break;
      ridge = ridge == 0 ? 1e-3 : ridge * 10;
    }
    std::copy(g, g + dim, step);
    forward(a, dim, step);
    for (int k = dim - 1; k >= 0; --k) {  // L' x = y
      double v = step[k];
      for (int l = k + 1; l < dim; ++l) v -= a[static_cast<sz>(l * dim + k)] * step[l];
      step[k] = v / a[static_cast<sz>(k * dim + k)];
    }
    double len = 0;
    for (int k = 0; k < dim; ++k) len = std::max(len, std::abs(step[k]));
    if (len > 2) for (int k = 0; k < dim; ++k) step[k] *= 2 / len;
    double t[maxdim];
    double ft = 0;
    double frac = 1;
    for (int half = 0; half < 40; ++half, frac /= 2) {
      for (int k = 0; k < dim; ++k) t[k] = c.m[k] + frac * step[k];
      ft = f(t);
      if (ft >= fc) break;
    }
    if (!(ft >= fc)) break;
    std::copy(t, t + dim, c.m);
    fc = ft;
    if (len * frac < 1e-10) break;
  }
  // S S' = (-H)^-1: the inverse by the Cholesky factor K of -H, (-H)^-1 = K^-T K^-1, then its factor.
  diffs(f, dim, c.m, 1e-3, g, h);
  for (sz k = 0; k < dd * dd; ++k) a[k] = -h[k];
  if (!cholesky(a, dim)) {
    for (sz k = 0; k < dd * dd; ++k) a[k] = 0;
    for (sz k = 0; k < dd; ++k) a[k * dd + k] = 1;
  }
  std::vector<double> kinv(dd * dd, 0.0);
  for (sz col = 0; col < dd; ++col) {
    double e[maxdim] = {0, 0, 0, 0};
    e[col] = 1;
    forward(a, dim, e);
    for (sz k = 0; k < dd; ++k) kinv[k * dd + col] = e[k];
  }
  c.scale.assign(dd * dd, 0.0);
  for (sz i = 0; i < dd; ++i)
    for (sz j = 0; j < dd; ++j) {
      double v = 0;
      for (sz k = 0; k < dd; ++k) v += kinv[k * dd + i] * kinv[k * dd + j];
      c.scale[i * dd + j] = v;
    }
  if (!cholesky(c.scale, dim)) throw std::runtime_error("brute: posterior scale not positive definite");
  return c;
}

// The trapezoid lattice about c: at the integer cell k the latent values t = m + S (step k) and
// the log of the weight step^dim |S| f(t). Only the cells that matter are visited: a flood fill
// from the centre's cell, each visited cell's neighbours visited in turn while its log weight is
// within `cutoff` of the largest so far, so that the lattice follows the integrand however far
// and in whatever shape its tails reach (a posterior narrow at the mode whose tail falls back
// to the prior's width needs many more SDs in one direction than in the others). A cell beyond
// `halfwidth` SDs that still matters is an error.
struct lattice {
  int dim = 0;
  double step = 0;
  std::vector<int> cells;    // dim per visited cell
  std::vector<double> logs;  // per visited cell: log weight (after normalize: the weight)
};

void pointof(const lattice& lat, const centre& c, sz p, double* t) {
  const int dim = lat.dim;
  double z[maxdim];
  for (int k = 0; k < dim; ++k) z[k] = lat.step * lat.cells[p * static_cast<sz>(dim) + static_cast<sz>(k)];
  for (int i = 0; i < dim; ++i) {
    double v = c.m[i];
    for (int k = 0; k <= i; ++k) v += c.scale[static_cast<sz>(i * dim + k)] * z[k];
    t[i] = v;
  }
}

// f(t, cell): the log integrand at t, told which cell it is for.
using celllogfn = std::function<double(const double*, const int*)>;

lattice latticeof(const celllogfn& f, const centre& c, const bruterule& rule) {
  lattice lat;
  lat.dim = c.dim;
  lat.step = rule.step;
  const int dim = c.dim;
  const int bound = static_cast<int>(std::lround(rule.halfwidth / rule.step));
  double logdet = 0;
  for (int k = 0; k < dim; ++k) logdet += std::log(c.scale[static_cast<sz>(k * dim + k)]);
  const double logcell = dim * std::log(rule.step) + logdet;
  const auto key = [bound, dim](const int* k) {
    std::uint64_t v = 0;
    for (int i = 0; i < dim; ++i) v = v * static_cast<std::uint64_t>(2 * bound + 3) + static_cast<std::uint64_t>(k[i] + bound + 1);
    return v;
  };
  std::unordered_set<std::uint64_t> seen;
  std::deque<std::array<int, maxdim>> todo;
  todo.push_back({0, 0, 0, 0});
  seen.insert(key(todo.front().data()));
  double top = -INFINITY;
  while (!todo.empty()) {
    const std::array<int, maxdim> k = todo.front();
    todo.pop_front();
    double z[maxdim], t[maxdim];
    for (int i = 0; i < dim; ++i) z[i] = rule.step * k[static_cast<sz>(i)];
    for (int i = 0; i < dim; ++i) {
      double v = c.m[i];
      for (int j = 0; j <= i; ++j) v += c.scale[static_cast<sz>(i * dim + j)] * z[j];
      t[i] = v;
    }
    const double l = logcell + f(t, k.data());
    lat.cells.insert(lat.cells.end(), k.begin(), k.begin() + dim);
    lat.logs.push_back(l);
    top = std::max(top, l);
    if (!(l >= top - rule.cutoff)) continue;
    for (int i = 0; i < dim; ++i) {
      if (std::abs(k[static_cast<sz>(i)]) >= bound) throw std::runtime_error("brute: the integrand reaches the lattice's bound");
      for (int dir : {-1, 1}) {
        std::array<int, maxdim> nb = k;
        nb[static_cast<sz>(i)] += dir;
        if (seen.insert(key(nb.data())).second) todo.push_back(nb);
      }
    }
  }
  return lat;
}

// log sum exp of the lattice's log weights, and the weights normalized in place.
double normalize(lattice& lat) {
  double top = -INFINITY;
  for (double l : lat.logs) top = std::max(top, l);
  double sum = 0;
  for (double& l : lat.logs) {
    l = std::exp(l - top);
    sum += l;
  }
  for (double& l : lat.logs) l /= sum;
  return top + std::log(sum);
}

// Packs the dim x dim row-major covariance lower by rows.
std::vector<double> packlower(const std::vector<double>& a, int dim) {
  std::vector<double> out;
  for (int i = 0; i < dim; ++i)
    for (int j = 0; j <= i; ++j) out.push_back(a[static_cast<sz>(i * dim + j)]);
  return out;
}

// A subject's rule as found at some parameters, kept so that differences in the parameters are
// differences of one fixed rule: the centre and scale over omega (model 3), and over theta (at
// each point of the omega lattice in model 3's tensor form; one in models 1, 2).
struct heldrule {
  bool set = false;
  centre outer;
  std::vector<centre> inner;
};

// The conditional moments of theta at one omega: mean (q) and covariance (q x q row-major).
struct condmoments {
  std::vector<double> mean, cov;
};

// log of the integral over theta of the observation-wise integrand at omega (the prior of omega
// left out; models 1, 2 without omega) by the lattice about c (found when c is empty), and the
// conditional moments of theta when wanted.
double innerlattice(const subject& s, const unpacked& m, const bruterule& rule, double omega, centre& c,
                    condmoments* mom) {
  const int q = m.d.q;
  const sz qq = static_cast<sz>(q);
  const bool scale = m.d.cycles == 3;
  const logfn f = [&s, &m, omega, q, scale](const double* th) {
    double t[maxdim];
    std::copy(th, th + q, t);
    t[q] = omega;
    double v = pointlog(s, m, t);
    if (scale) v += (log2pi + omega * omega) / 2;  // pointlog's prior of omega taken out again
    return v;
  };
  if (c.dim == 0) c = findcentre(f, q);
  lattice lat = latticeof([&f](const double* t, const int*) { return f(t); }, c, rule);
  const double logl = normalize(lat);
  if (mom != nullptr) {
    mom->mean.assign(qq, 0.0);
    mom->cov.assign(qq * qq, 0.0);
    for (sz p = 0; p < lat.logs.size(); ++p) {
      double t[maxdim];
      pointof(lat, c, p, t);
      for (sz a = 0; a < qq; ++a) {
        t[a] -= c.m[a];
        mom->mean[a] += lat.logs[p] * t[a];
      }
      for (sz a = 0; a < qq; ++a)
        for (sz b = 0; b < qq; ++b) mom->cov[a * qq + b] += lat.logs[p] * t[a] * t[b];
    }
    for (sz a = 0; a < qq; ++a)
      for (sz b = 0; b < qq; ++b) mom->cov[a * qq + b] -= mom->mean[a] * mom->mean[b];
    for (sz a = 0; a < qq; ++a) mom->mean[a] += c.m[a];
  }
  return logl;
}

// One subject's log-likelihood (and posterior when post is given) with its rule held in held
// (found here when not yet set).
//   - models 1, 2: the dense Gaussian, or (tensor) the lattice over theta;
//   - model 3: a lattice over omega about the mode of the omega marginal, and at each of its
//     points the integral over theta given omega: the dense Gaussian (ncov = 0) or a lattice over
//     theta about its own conditional mode. Nested this way the rule follows the funnel of the
//     posterior (theta's conditional spread grows with omega), which one lattice over (theta,
//     omega) scaled at the joint mode does not: on small subjects it misses 1e-9 and more.
double subjectlogl(const subject& s, const unpacked& m, const bruterule& rule, heldrule& held, brutesubject* post) {
  const modeldesc& d = m.d;
  const int q = d.q, neb = d.neb();
  const sz qq = static_cast<sz>(q), nb = static_cast<sz>(neb);
  const bool densetheta = !rule.tensor && (d.cycles != 3 || d.ncov == 0);
  if (d.cycles != 3) {
    double logl = 0;
    condmoments mom;
    mom.mean.assign(qq, 0.0);
    mom.cov.assign(qq * qq, 0.0);
    if (densetheta) {
      logl = densegauss(s, m, 1.0, post ? mom.mean.data() : nullptr, post ? mom.cov.data() : nullptr);
    } else {
      if (!held.set) held.inner.assign(1, centre{});
      logl = innerlattice(s, m, rule, 0.0, held.inner[0], post ? &mom : nullptr);
    }
    held.set = true;
    if (post != nullptr) {
      post->logl = logl;
      post->mean = mom.mean;
      post->cov = packlower(mom.cov, q);
    }
    return logl;
  }
  // Model 3: theta given omega, then omega.
  const auto given = [&](double omega, centre& c, condmoments* mom) {
    if (densetheta) {
      if (mom != nullptr) {
        mom->mean.assign(qq, 0.0);
        mom->cov.assign(qq * qq, 0.0);
      }
      return densegauss(s, m, std::exp(m.sd * omega), mom ? mom->mean.data() : nullptr,
                        mom ? mom->cov.data() : nullptr);
    }
    return innerlattice(s, m, rule, omega, c, mom);
  };
  if (!held.set) {
    const logfn g = [&](const double* om) {
      centre c;
      return given(om[0], c, nullptr) - (log2pi + om[0] * om[0]) / 2;
    };
    held.outer = findcentre(g, 1);
  }
  // The omega lattice: at cell k the log weight of the cell and the integral given omega, with
  // the rule over theta held per cell.
  const int bound = static_cast<int>(std::lround(rule.halfwidth / rule.step));
  if (!held.set) held.inner.assign(static_cast<sz>(2 * bound + 1), centre{});
  held.set = true;
  std::vector<condmoments> moms;
  std::vector<double> omegas;
  const celllogfn g = [&](const double* om, const int* cell) {
    centre& c = held.inner[static_cast<sz>(cell[0] + bound)];
    condmoments mom;
    const double v = -(log2pi + om[0] * om[0]) / 2 + given(om[0], c, post ? &mom : nullptr);
    if (post != nullptr) moms.push_back(mom), omegas.push_back(om[0]);
    return v;
  };
  lattice lat = latticeof(g, held.outer, rule);
  const sz npts = lat.logs.size();
  const double logl = normalize(lat);
  if (post == nullptr) return logl;
  // Posterior moments: theta's by the law of total covariance over omega; omega about the centre.
  std::vector<double> mean(nb, 0.0), cov(nb * nb, 0.0);
  const double om0 = held.outer.m[0];
  for (sz p = 0; p < npts; ++p) {
    const double wgt = lat.logs[p];
    double t[maxdim];
    for (sz a = 0; a < qq; ++a) t[a] = moms[p].mean[a];
    t[qq] = omegas[p] - om0;
    for (sz a = 0; a < qq; ++a)
      for (sz b = 0; b < qq; ++b) cov[a * nb + b] += wgt * moms[p].cov[a * qq + b];
    for (sz a = 0; a < nb; ++a) {
      mean[a] += wgt * t[a];
      for (sz b = 0; b < nb; ++b) cov[a * nb + b] += wgt * t[a] * t[b];
    }
  }
  for (sz a = 0; a < nb; ++a)
    for (sz b = 0; b < nb; ++b) cov[a * nb + b] -= mean[a] * mean[b];
  mean[qq] += om0;
  post->logl = logl;
  post->mean = mean;
  post->cov = packlower(cov, neb);
  return logl;
}

// Where each subject's observations start.
std::vector<sz> starts(const multidata& data) {
  std::vector<sz> at(data.counts.size() + 1, 0);
  for (sz i = 0; i < data.counts.size(); ++i) at[i + 1] = at[i] + static_cast<sz>(data.counts[i]);
  if (at.back() != static_cast<sz>(data.nobs)) throw std::invalid_argument("brute: counts do not add to nobs");
  return at;
}

}  // namespace

brutesubject brutesubj(const multidata& data, const modeldesc& d, std::span<const double> params, int i,
                       const bruterule& rule) {
  const unpacked m = unpack(d, params);
  const std::vector<sz> at = starts(data);
  const subject s = subjectof(data, m, at[static_cast<sz>(i)], data.counts[static_cast<sz>(i)]);
  brutesubject out;
  heldrule held;
  subjectlogl(s, m, rule, held, &out);
  return out;
}

double brutelogl(const multidata& data, const modeldesc& d, std::span<const double> params, const bruterule& rule) {
  const unpacked m = unpack(d, params);
  const std::vector<sz> at = starts(data);
  double logl = 0;
  for (sz i = 0; i < data.counts.size(); ++i) {
    const subject s = subjectof(data, m, at[i], data.counts[i]);
    heldrule held;
    logl += subjectlogl(s, m, rule, held, nullptr);
  }
  return logl;
}

std::vector<double> brutescores(const multidata& data, const modeldesc& d, std::span<const double> params,
                                const bruterule& rule, double h) {
  const unpacked m0 = unpack(d, params);
  const std::vector<sz> at = starts(data);
  const sz nsubj = data.counts.size(), npar = static_cast<sz>(d.npar());
  std::vector<double> scores(nsubj * npar, 0.0);
  std::vector<double> shifted(params.begin(), params.end());
  for (sz i = 0; i < nsubj; ++i) {
    heldrule held;
    subjectlogl(subjectof(data, m0, at[i], data.counts[i]), m0, rule, held, nullptr);
    for (sz k = 0; k < npar; ++k) {
      double f[4];
      const double steps[4] = {-2 * h, -h, h, 2 * h};
      for (int t = 0; t < 4; ++t) {
        shifted[k] = params[k] + steps[t];
        const unpacked m = unpack(d, shifted);
        heldrule fixed = held;
        f[t] = subjectlogl(subjectof(data, m, at[i], data.counts[i]), m, rule, fixed, nullptr);
      }
      shifted[k] = params[k];
      scores[i * npar + k] = (f[0] - 8 * f[1] + 8 * f[2] - f[3]) / (12 * h);
    }
  }
  return scores;
}

std::vector<double> brutegrad(const multidata& data, const modeldesc& d, std::span<const double> params,
                              const bruterule& rule, double h) {
  const std::vector<double> scores = brutescores(data, d, params, rule, h);
  const sz npar = static_cast<sz>(d.npar());
  std::vector<double> g(npar, 0.0);
  for (sz i = 0; i < data.counts.size(); ++i)
    for (sz k = 0; k < npar; ++k) g[k] += scores[i * npar + k];
  return g;
}

}  // namespace zelmoran

// The several-effect pass (engine/multipass.h).
//
// Per subject the likelihood is a function of a few local variables zeta:
//   K = n log 2pi + sum_j w_j'tau,
//   the raw moment sums (with a_j = exp(-w_j'tau), h_j = (d_j1 z_j1, z_j2, ..., z_jq), r_j = y_j - x_j'beta)
//     sum a r^2,  sum a h_k r (k = 1..q),  sum a h_k h_l (k >= l),
//   the log variances alpha_2..alpha_q, the correlation parameters eta and the scale parameters.
// Each raw sum depends on the parameters only through beta, tau and alpha_1, by way of the three
// per-observation values rho = r_j, nu = -w_j'tau and mu = u_j'alpha_1 / 2, each linear in the
// parameters; their exact gradients and Hessians are summed observation by observation. The rest
// (the moment sums of g_j = C' D_j z_j, the integration over the latent values) is carried in
// second-order jets over zeta, and the result is mapped back to the parameters at the end:
//   grad = sum_a G_a dzeta_a,
//   H + grad grad' = sum_a G_a d2zeta_a + sum_ab B_ab dzeta_a dzeta_b'
// with G the gradient and B = H + G G' over zeta (B is what the integration over the points gives
// without a difference, and it composes the same way).
#include "engine/multipass.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/jet.h"
#include "engine/pool.h"
#include "engine/stage.h"
#include "kernel/exactsum.h"
#include "kernel/kernel.h"

namespace zelmoran {
namespace {

using sz = std::size_t;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

inline sz pk(sz i, sz j) { return i * (i + 1) / 2 + j; }  // packed lower, i >= j

// The sizes and offsets of one pass.
struct plan {
  const multidata* data = nullptr;
  const modeldesc* d = nullptr;
  const double* par = nullptr;
  int q = 1, p = 0, r = 0, s = 0, ns = 0, npar = 0, neb = 0;
  sz npar2 = 0;
  // raw sums: 0 sum a r^2, 1 + k sum a h_k r, 1 + q + pk(k, l) sum a h_k h_l
  int nraw = 0;
  // zeta: 0 K, 1 .. nraw the raw sums, then alpha_2..q, eta, spar
  int nz = 0, zalpha = 0, zeta = 0, zspar = 0;
  // the active parameters of an observation: beta, alpha_1, tau (ascending)
  int na = 0;
  sz npairs = 0;
  std::vector<int> aidx, ablock;  // parameter index and block (0 rho, 1 mu, 2 nu) of each
  std::vector<sz> apair;          // full packed index of each active pair
  // the active pairs of each block pair (bpair), and the block pairs where a raw sum's local Hessian
  // is not zero by its form (sum a r^2: all but mu; sum a h_k r: rho-mu only for k = 1; ...)
  std::vector<std::vector<sz>> blockpairs;
  std::vector<std::vector<int>> rawblocks;
  std::vector<sz> start;          // first observation of each subject
  // rule (model 3)
  std::vector<double> gz, lga;  // standard points and log weights
};

struct scratch {
  std::vector<double> rawv, rawg, rawh;  // nraw; na x nraw; nraw x npairs
  std::vector<double> prod;              // npairs: products of the active values
  std::vector<double> val, gl, hl;       // na; 3 x nraw; 6 x nraw
  std::vector<double> dz, wz;            // nz x npar each
  std::vector<double> pts, lw, fv, ev, qv;  // points (d each), log weights, F, exp(-l), Q
  std::vector<jet> fj;                   // the point values of the 1-D rule as jets
  std::vector<double> pmean, pcov;       // per point conditional moments (1-D rule)
};

// The block-pair code of (b1, b2) for the local Hessians: rr, mr, mm, nr, nm, nn.
inline int bpair(int b1, int b2) {
  if (b1 < b2) std::swap(b1, b2);
  return b1 * (b1 + 1) / 2 + b2;
}

void refuse(const std::string& why) { throw std::invalid_argument("zelmoran: multipass: " + why); }

// The raw moment sums of subject i with their exact gradients and Hessians in the active
// parameters, and K with its gradient (into sc.rawv etc.; K returned, its tau gradient in kg).
// (q fixed at compile time, so the loops over the raw sums are unrolled)
template <int q>
double rawsums(const plan& pl, scratch& sc, sz i, std::vector<double>& kg) {
  const multidata& da = *pl.data;
  constexpr sz nraw = 1 + q + q * (q + 1) / 2;
  const sz nobs = static_cast<sz>(da.nobs), na = static_cast<sz>(pl.na);
  const double* beta = pl.par + pl.d->obeta();
  const double* alpha = pl.par + pl.d->oalpha();
  const double* tau = pl.par + pl.d->otau();
  std::fill(sc.rawv.begin(), sc.rawv.end(), 0.0);
  std::fill(sc.rawg.begin(), sc.rawg.end(), 0.0);
  std::fill(sc.rawh.begin(), sc.rawh.end(), 0.0);
  std::fill(kg.begin(), kg.end(), 0.0);
  double k = 0;
  for (sz n = pl.start[i]; n < pl.start[i + 1]; ++n) {
    double xb = 0, ua = 0, wt = 0;
    for (int c = 0; c < pl.p; ++c) xb += da.x[static_cast<sz>(c) * nobs + n] * beta[c];
    for (int c = 0; c < pl.r; ++c) ua += da.u[static_cast<sz>(c) * nobs + n] * alpha[c];
    for (int c = 0; c < pl.s; ++c) wt += da.w[static_cast<sz>(c) * nobs + n] * tau[c];
    k += wt;
    for (int c = 0; c < pl.s; ++c) kg[static_cast<sz>(c)] += da.w[static_cast<sz>(c) * nobs + n];
    const double rho = da.y[n] - xb, a = std::exp(-wt), d1 = std::exp(ua / 2);
    double h[maxre];
    int m[maxre];
    for (int c = 0; c < q; ++c) {
      const double zc = da.z[static_cast<sz>(c) * nobs + n];
      h[c] = c == 0 ? d1 * zc : zc;
      m[c] = c == 0 ? 1 : 0;
    }
    // Each raw term t = (data) e^{nu + m mu} rho^e: local gradient (rho, mu, nu) and Hessian.
    auto set = [&](sz t, double v, double vr, double vrr, double mm) {
      sc.rawv[t] += v;
      double* g = &sc.gl[t];  // by block, then raw sum
      g[0] = vr;
      g[nraw] = mm * v;
      g[2 * nraw] = v;
      double* hh = &sc.hl[t];  // by block pair, then raw sum
      hh[0] = vrr;                 // rho rho
      hh[nraw] = mm * vr;          // mu rho
      hh[2 * nraw] = mm * mm * v;  // mu mu
      hh[3 * nraw] = vr;           // nu rho
      hh[4 * nraw] = mm * v;       // nu mu
      hh[5 * nraw] = v;            // nu nu
    };
    set(0, a * rho * rho, 2 * a * rho, 2 * a, 0);
    for (int c = 0; c < q; ++c) set(1 + static_cast<sz>(c), a * h[c] * rho, a * h[c], 0, m[c]);
    for (int c = 0; c < q; ++c)
      for (int e = 0; e <= c; ++e)
        set(1 + static_cast<sz>(q) + pk(static_cast<sz>(c), static_cast<sz>(e)), a * h[c] * h[e], 0, 0, m[c] + m[e]);
    // the active values: d rho / d beta = -x, d mu / d alpha_1 = u / 2, d nu / d tau = -w
    sz e = 0;
    for (int c = 0; c < pl.p; ++c, ++e) sc.val[e] = -da.x[static_cast<sz>(c) * nobs + n];
    for (int c = 0; c < pl.r; ++c, ++e) sc.val[e] = da.u[static_cast<sz>(c) * nobs + n] / 2;
    for (int c = 0; c < pl.s; ++c, ++e) sc.val[e] = -da.w[static_cast<sz>(c) * nobs + n];
    sz pair = 0;
    for (sz a1 = 0; a1 < na; ++a1) {
      const double va = sc.val[a1];
      double* g = &sc.rawg[a1 * nraw];
      const double* gl = &sc.gl[static_cast<sz>(pl.ablock[a1]) * nraw];
      for (sz t = 0; t < nraw; ++t) g[t] += gl[t] * va;
      for (sz b1 = 0; b1 <= a1; ++b1, ++pair) sc.prod[pair] = va * sc.val[b1];
    }
    // Hessians: each raw sum over the block pairs where its local Hessian is not zero by its form.
    for (sz t = 0; t < nraw; ++t) {
      double* hh = &sc.rawh[t * pl.npairs];
      for (int bp : pl.rawblocks[t]) {
        const double c = sc.hl[static_cast<sz>(bp) * nraw + t];
        for (sz pr : pl.blockpairs[static_cast<sz>(bp)]) hh[pr] += c * sc.prod[pr];
      }
    }
  }
  const double n = static_cast<double>(pl.start[i + 1] - pl.start[i]);
  return n * std::log(2 * pi) + k;
}

// The moment sums of g over zeta: srr, sgr (q), sgg (packed q).
struct gsums {
  jet srr, sgr[maxre], sgg[maxre * (maxre + 1) / 2];
};

gsums gmoments(const plan& pl, const scratch& sc) {
  const int q = pl.q, nz = pl.nz;
  gsums gs;
  gs.srr = jetvar(nz, 1, sc.rawv[0]);
  jet hr[maxre], hh[maxre * (maxre + 1) / 2], dk[maxre];
  for (int k = 0; k < q; ++k) hr[k] = jetvar(nz, 2 + k, sc.rawv[static_cast<sz>(1 + k)]);
  for (int k = 0; k < q; ++k)
    for (int l = 0; l <= k; ++l) {
      const int t = 1 + q + static_cast<int>(pk(static_cast<sz>(k), static_cast<sz>(l)));
      hh[pk(static_cast<sz>(k), static_cast<sz>(l))] = jetvar(nz, 1 + t, sc.rawv[static_cast<sz>(t)]);
    }
  if (q == 1) {
    gs.sgr[0] = hr[0];
    gs.sgg[0] = hh[0];
    return gs;
  }
  // D~ = diag(1, d_2, ..., d_q), d_k = exp(alpha_k / 2); C from eta, row k = v_k / |v_k|.
  const double* alpha = pl.par + pl.d->oalpha() + pl.r;
  const double* eta = pl.par + pl.d->ocorr();
  dk[0] = jetconst(nz, 1);
  for (int k = 1; k < q; ++k) dk[k] = exp(affine(jetvar(nz, pl.zalpha + k - 1, alpha[k - 1]), 0.5));
  jet c[maxre][maxre];
  int e = 0;
  for (int k = 0; k < q; ++k) {
    jet norm = jetconst(nz, 1);
    for (int j = 0; j < k; ++j) {
      c[k][j] = jetvar(nz, pl.zeta + e + j, eta[e + j]);
      norm = norm + c[k][j] * c[k][j];
    }
    const jet inv = inverse(sqrt(norm));
    for (int j = 0; j < k; ++j) c[k][j] = c[k][j] * inv;
    c[k][k] = inv;
    for (int j = k + 1; j < q; ++j) c[k][j] = jetconst(nz, 0);
    e += k;
  }
  // sgr = C' D~ hr; sgg = C' P C with P = D~ hh D~.
  jet dr[maxre], pm[maxre][maxre];
  for (int k = 0; k < q; ++k) dr[k] = k == 0 ? hr[0] : dk[k] * hr[k];
  for (int k = 0; k < q; ++k)
    for (int l = 0; l <= k; ++l) {
      const jet& h = hh[pk(static_cast<sz>(k), static_cast<sz>(l))];
      pm[k][l] = l == 0 ? (k == 0 ? h : dk[k] * h) : dk[k] * dk[l] * h;
      pm[l][k] = pm[k][l];
    }
  for (int a = 0; a < q; ++a) {
    jet v = jetconst(nz, 0);
    for (int k = a; k < q; ++k) v = v + c[k][a] * dr[k];
    gs.sgr[a] = v;
  }
  jet cp[maxre][maxre];  // C' P
  for (int a = 0; a < q; ++a)
    for (int l = 0; l < q; ++l) {
      jet v = jetconst(nz, 0);
      for (int k = a; k < q; ++k) v = v + c[k][a] * pm[k][l];
      cp[a][l] = v;
    }
  for (int a = 0; a < q; ++a)
    for (int b = 0; b <= a; ++b) {
      jet v = jetconst(nz, 0);
      for (int l = b; l < q; ++l) v = v + cp[a][l] * c[l][b];
      gs.sgg[pk(static_cast<sz>(a), static_cast<sz>(b))] = v;
    }
  return gs;
}

// The Gaussian part given the WS scale factor c = exp(-shift) (jets; c null: 1):
//   M = I + c sgg, m = c sgr, value -(log|M| + c srr - m' M^-1 m) / 2,
// and the conditional posterior of theta, N(M^-1 m, M^-1) (values; mean q, cov packed).
jet gaussian(const plan& pl, const gsums& gs, const jet* c, double* mean, double* cov) {
  const int q = pl.q;
  jet mm[maxre * (maxre + 1) / 2], mv[maxre], l[maxre * (maxre + 1) / 2], y[maxre];
  for (int k = 0; k < q; ++k) {
    mv[k] = c ? *c * gs.sgr[k] : gs.sgr[k];
    for (int j = 0; j <= k; ++j) {
      const sz e = pk(static_cast<sz>(k), static_cast<sz>(j));
      mm[e] = c ? *c * gs.sgg[e] : gs.sgg[e];
      if (j == k) mm[e] = affine(mm[e], 1, 1);
    }
  }
  jet val = c ? *c * gs.srr : gs.srr;
  for (int k = 0; k < q; ++k) {
    for (int j = 0; j <= k; ++j) {
      jet v = mm[pk(static_cast<sz>(k), static_cast<sz>(j))];
      for (int t = 0; t < j; ++t)
        v = v - l[pk(static_cast<sz>(k), static_cast<sz>(t))] * l[pk(static_cast<sz>(j), static_cast<sz>(t))];
      if (j == k) {
        const jet lkk = sqrt(v);
        l[pk(static_cast<sz>(k), static_cast<sz>(k))] = lkk;
        val = val + affine(log(lkk), 2);
      } else {
        l[pk(static_cast<sz>(k), static_cast<sz>(j))] = v / l[pk(static_cast<sz>(j), static_cast<sz>(j))];
      }
    }
    jet v = mv[k];
    for (int t = 0; t < k; ++t) v = v - l[pk(static_cast<sz>(k), static_cast<sz>(t))] * y[t];
    y[k] = v / l[pk(static_cast<sz>(k), static_cast<sz>(k))];
    val = val - y[k] * y[k];
  }
  if (mean) {
    // M^-1 = L'^-1 L^-1 from the values: linv lower, then mean = L'^-1 y.
    double li[maxre][maxre] = {};
    for (int k = 0; k < q; ++k) {
      li[k][k] = 1 / l[pk(static_cast<sz>(k), static_cast<sz>(k))].v;
      for (int j = 0; j < k; ++j) {
        double v = 0;
        for (int t = j; t < k; ++t) v += l[pk(static_cast<sz>(k), static_cast<sz>(t))].v * li[t][j];
        li[k][j] = -v * li[k][k];
      }
    }
    for (int a = 0; a < q; ++a) {
      double v = 0;
      for (int k = a; k < q; ++k) v += li[k][a] * y[k].v;
      mean[a] = v;
      for (int b = 0; b <= a; ++b) {
        double w = 0;
        for (int k = a; k < q; ++k) w += li[k][a] * li[k][b];
        cov[pk(static_cast<sz>(a), static_cast<sz>(b))] = w;
      }
    }
  }
  return affine(val, -0.5);
}

// grad = sum G_a dzeta_a, B_full = sum_raw G_a d2zeta_a + sum_ab B_ab dzeta_a dzeta_b' into the
// subject's slot (logl, grad npar, B npar2); res: value, G and B over zeta.
// The subject's row of terms (layout of multisums::sums): log L, its gradient g, g g' (packed) and
// H + g g' (packed).
void tofull(const plan& pl, scratch& sc, const std::vector<double>& kg, const jet& res, double* slot) {
  const sz npar = static_cast<sz>(pl.npar), nz = static_cast<sz>(pl.nz), na = static_cast<sz>(pl.na);
  const sz nraw = static_cast<sz>(pl.nraw);
  // dzeta (nz x npar dense)
  std::fill(sc.dz.begin(), sc.dz.end(), 0.0);
  for (int c = 0; c < pl.s; ++c) sc.dz[static_cast<sz>(pl.d->otau() + c)] = kg[static_cast<sz>(c)];
  for (sz t = 0; t < nraw; ++t)
    for (sz a = 0; a < na; ++a) sc.dz[(1 + t) * npar + static_cast<sz>(pl.aidx[a])] = sc.rawg[a * nraw + t];
  for (int k = 1; k < pl.q; ++k) sc.dz[static_cast<sz>(pl.zalpha + k - 1) * npar + static_cast<sz>(pl.d->oalpha() + pl.r + k - 1)] = 1;
  for (int e = 0; e < pl.d->ncorr(); ++e) sc.dz[static_cast<sz>(pl.zeta + e) * npar + static_cast<sz>(pl.d->ocorr() + e)] = 1;
  for (int e = 0; e < pl.ns; ++e) sc.dz[static_cast<sz>(pl.zspar + e) * npar + static_cast<sz>(pl.d->ospar() + e)] = 1;
  double* g = slot + 1;
  double* b = slot + 1 + npar + pl.npar2;
  slot[0] = res.v;
  std::fill(g, g + npar, 0.0);
  std::fill(b, b + pl.npar2, 0.0);
  for (sz a = 0; a < nz; ++a) {
    const double ga = res.g[a];
    const double* da = &sc.dz[a * npar];
    for (sz k = 0; k < npar; ++k) g[k] += ga * da[k];
  }
  // W_a = sum_b B_ab dzeta_b
  std::fill(sc.wz.begin(), sc.wz.end(), 0.0);
  for (sz a = 0; a < nz; ++a)
    for (sz c = 0; c < nz; ++c) {
      const double bac = res.h[a >= c ? pk(a, c) : pk(c, a)];
      if (bac == 0) continue;
      const double* dc = &sc.dz[c * npar];
      double* wa = &sc.wz[a * npar];
      for (sz k = 0; k < npar; ++k) wa[k] += bac * dc[k];
    }
  for (sz a = 0; a < nz; ++a) {
    const double* da = &sc.dz[a * npar];
    const double* wa = &sc.wz[a * npar];
    for (sz i = 0; i < npar; ++i) {
      if (da[i] == 0) continue;
      double* row = b + pk(i, 0);
      for (sz j = 0; j <= i; ++j) row[j] += da[i] * wa[j];
    }
  }
  // A zero entry of dzeta skipped above must not hide a non-finite W: B is then not finite.
  for (sz e = 0; e < nz * npar; ++e)
    if (!std::isfinite(sc.wz[e])) {
      std::fill(b, b + pl.npar2, nan);
      break;
    }
  for (sz pair = 0; pair < pl.npairs; ++pair) {
    double v = 0;
    for (sz t = 0; t < nraw; ++t) v += res.g[1 + t] * sc.rawh[t * pl.npairs + pair];
    b[pl.apair[pair]] += v;
  }
  double* outer = g + npar;
  sz e = 0;
  for (sz a = 0; a < npar; ++a)
    for (sz c = 0; c <= a; ++c, ++e) outer[e] = g[a] * g[c];
}

// Models 1 and 2: the exact marginal likelihood; the posterior of theta.
jet gaussiansubject(const plan& pl, const gsums& gs, double k, double* mean, double* cov) {
  jet res = gaussian(pl, gs, nullptr, mean, cov);
  res = res + affine(jetvar(pl.nz, 0, k), -0.5);
  // B = H + g g'
  int e = 0;
  for (int i = 0; i < res.n; ++i)
    for (int j = 0; j <= i; ++j, ++e) res.h[e] += res.g[i] * res.g[j];
  return res;
}


// Lower Cholesky factor (row-major dim x dim) of a packed covariance; false when it is not
// positive definite or not finite.
bool cholesky(int dim, const double* cov, double* l) {
  for (int k = 0; k < dim; ++k)
    for (int j = 0; j <= k; ++j) {
      double v = cov[pk(static_cast<sz>(k), static_cast<sz>(j))];
      for (int t = 0; t < j; ++t) v -= l[k * dim + t] * l[j * dim + t];
      if (j == k) {
        if (!(v > 0) || !std::isfinite(v)) return false;
        l[k * dim + k] = std::sqrt(v);
      } else {
        l[k * dim + j] = v / l[j * dim + j];
        if (!std::isfinite(l[k * dim + j])) return false;
      }
      for (int t = k + 1; t < dim; ++t) l[k * dim + t] = 0;
    }
  return true;
}

// The previous posterior of subject i over the latent values dims[0..dim-1] (indices into
// theta_1..q, omega): mean m (dim) and packed covariance c. A posterior of the location effects
// alone (a model 1 or 2 pass before model 3) gives omega its prior, N(0, 1), independent of theta.
void prevmoments(const plan& pl, const multipost& prev, sz i, const int* dims, int dim, double* m, double* c) {
  const sz nsubj = pl.data->counts.size();
  const sz have = prev.mean.size() / std::max<sz>(1, nsubj);  // latent values in prev
  for (int k = 0; k < dim; ++k) {
    const sz dk = static_cast<sz>(dims[k]);
    m[k] = dk < have ? prev.mean[dk * nsubj + i] : 0;
    for (int j = 0; j <= k; ++j) {
      const sz dj = static_cast<sz>(dims[j]), hi = std::max(dk, dj), lo = std::min(dk, dj);
      double v = hi == lo ? 1.0 : 0.0;
      if (hi < have) v = prev.cov[pk(hi, lo) * nsubj + i];
      c[pk(static_cast<sz>(k), static_cast<sz>(j))] = v;
    }
  }
}

// The centre mu and factor L (row-major dim x dim) of subject i's rule: the previous posterior's
// mean and the lower Cholesky factor of its covariance, its diagonal when that fails, and the
// standard rule (0, I) when the diagonal does too, the mean is not finite, the rule is not
// adaptive or there is no previous posterior.
void rulecentre(const plan& pl, const multirule& rule, const multipost& prev, sz i, const int* dims, int dim,
                double* mu, double* l) {
  for (int k = 0; k < dim; ++k) {
    mu[k] = 0;
    for (int j = 0; j < dim; ++j) l[k * dim + j] = j == k ? 1 : 0;
  }
  if (!rule.adaptive || prev.mean.empty()) return;
  double m[maxre + 1] = {}, c[(maxre + 1) * (maxre + 2) / 2] = {};
  prevmoments(pl, prev, i, dims, dim, m, c);
  bool finite = true;
  for (int k = 0; k < dim; ++k) finite = finite && std::isfinite(m[k]);
  if (!finite) return;
  double lf[(maxre + 1) * (maxre + 1)] = {};
  bool ok = cholesky(dim, c, lf);
  if (!ok) {
    ok = true;
    for (int k = 0; k < dim; ++k) {
      const double v = c[pk(static_cast<sz>(k), static_cast<sz>(k))];
      if (!(v > 0) || !std::isfinite(v)) ok = false;
      for (int j = 0; j < dim; ++j) lf[k * dim + j] = j == k ? std::sqrt(v) : 0;
    }
  }
  if (!ok) return;
  for (int k = 0; k < dim; ++k) mu[k] = m[k];
  for (int e = 0; e < dim * dim; ++e) l[e] = lf[e];
}

// The rule of subject i over the latent values dims[0..dim-1]: the product rule of the standard
// points z, mapped to mu + L z (rulecentre) with log weights
//   sum log a_k + (|z|^2 - |mu + L z|^2) / 2 + log|L|
// (weights prod a_k phi(mu + L z) / phi(z) |L|); points below `prune` of the largest weight are
// dropped. A centre so far out that no weight is finite falls back to the standard rule. Into
// sc.pts (dim per point, the last dimension fastest) and sc.lw; returns the number of points.
sz rulepoints(const plan& pl, const multirule& rule, const multipost& prev, sz i, const int* dims, int dim,
              scratch& sc) {
  double mu[maxre + 1], l[(maxre + 1) * (maxre + 1)];
  rulecentre(pl, rule, prev, i, dims, dim, mu, l);
  const sz nq = pl.gz.size();
  sz total = 1;
  for (int k = 0; k < dim; ++k) total *= nq;
  const double inf = std::numeric_limits<double>::infinity();
  // Every point in order (the last dimension fastest): visit(log weight, coordinates).
  auto sweep = [&](auto&& visit) {
    double logdet = 0;
    for (int k = 0; k < dim; ++k) logdet += std::log(l[k * dim + k]);
    sz idx[maxre + 1] = {};
    for (sz t = 0; t < total; ++t) {
      double z[maxre + 1], x[maxre + 1], lw = logdet, z2 = 0, x2 = 0;
      for (int k = 0; k < dim; ++k) {
        z[k] = pl.gz[idx[k]];
        lw += pl.lga[idx[k]];
        z2 += z[k] * z[k];
      }
      for (int k = 0; k < dim; ++k) {
        double v = mu[k];
        for (int j = 0; j <= k; ++j) v += l[k * dim + j] * z[j];
        x[k] = v;
        x2 += v * v;
      }
      visit(lw + (z2 - x2) / 2, x);
      for (int k = dim - 1; k >= 0; --k) {
        if (++idx[k] < nq) break;
        idx[k] = 0;
      }
    }
  };
  // A rule of up to `stored` points is kept whole in one sweep and then pruned in place; a larger
  // one is swept twice, for the largest weight and then for the kept points.
  constexpr sz stored = sz{1} << 16;
  const sz ud = static_cast<sz>(dim);
  double best = -inf;
  sc.pts.clear();
  sc.lw.clear();
  for (int round = 0; round < 2; ++round) {
    best = -inf;
    if (total <= stored) {
      sc.pts.resize(total * ud);
      sc.lw.resize(total);
      sz t = 0;
      sweep([&](double lw, const double* x) {
        std::copy(x, x + dim, &sc.pts[t * ud]);
        sc.lw[t++] = lw;
        best = std::max(best, lw);
      });
    } else {
      sweep([&](double lw, const double*) { best = std::max(best, lw); });
    }
    if (std::isfinite(best)) break;
    for (int k = 0; k < dim; ++k) {  // no finite weight: the standard rule
      mu[k] = 0;
      for (int j = 0; j < dim; ++j) l[k * dim + j] = j == k ? 1 : 0;
    }
  }
  const bool prune = rule.prune > 0;
  const double floor = prune ? best + std::log(rule.prune) : -inf;
  if (total <= stored) {
    if (!prune) return total;
    sz kept = 0;
    for (sz t = 0; t < total; ++t) {
      if (!(sc.lw[t] >= floor)) continue;
      if (kept != t) {
        std::copy(&sc.pts[t * ud], &sc.pts[t * ud] + ud, &sc.pts[kept * ud]);
        sc.lw[kept] = sc.lw[t];
      }
      ++kept;
    }
    sc.pts.resize(kept * ud);
    sc.lw.resize(kept);
    return kept;
  }
  sweep([&](double lw, const double* x) {
    if (prune && !(lw >= floor)) return;
    sc.pts.insert(sc.pts.end(), x, x + dim);
    sc.lw.push_back(lw);
  });
  return sc.lw.size();
}

// A result that is not a number: value v (NaN or -inf), derivatives NaN.
jet notfinite(int nz, double v) {
  jet r = jetconst(nz, std::isnan(v) ? nan : v);
  for (int a = 0; a < nz; ++a) r.g[a] = nan;
  for (int e = 0; e < jetpack(nz); ++e) r.h[e] = nan;
  return r;
}

// Model 3 with ncov = 0: exact in theta given omega, a one-dimensional rule over omega.
jet scalesubject(const plan& pl, const multirule& rule, const multipost& prev, sz i, const gsums& gs, double k,
                 scratch& sc, double* mean, double* cov) {
  const int q = pl.q, nz = pl.nz;
  const sz uq = static_cast<sz>(q), qp = packedsize(uq);
  const int dims[1] = {q};
  const sz npts = rulepoints(pl, rule, prev, i, dims, 1, sc);
  const double n = static_cast<double>(pl.start[i + 1] - pl.start[i]);
  const double sd = pl.par[pl.d->ospar()];
  const jet kj = affine(jetvar(nz, 0, k), -0.5), sdj = jetvar(nz, pl.zspar, sd);
  if (sc.fj.size() < npts) sc.fj.resize(npts);
  sc.pmean.resize(npts * uq);
  sc.pcov.resize(npts * qp);
  double best = -std::numeric_limits<double>::infinity();
  bool isnan = false;
  for (sz t = 0; t < npts; ++t) {
    const double om = sc.pts[t];
    const jet c = exp(affine(sdj, -om));
    // F = -(K + n sd omega + log|M| + c srr - m'M^-1 m) / 2
    sc.fj[t] = gaussian(pl, gs, &c, &sc.pmean[t * uq], &sc.pcov[t * qp]) + kj + affine(sdj, -0.5 * n * om);
    const double v = sc.lw[t] + sc.fj[t].v;
    if (std::isnan(v)) isnan = true;
    best = std::max(best, v);
  }
  if (isnan || !std::isfinite(best)) return notfinite(nz, isnan ? nan : best);
  double total = 0;
  sc.ev.resize(npts);
  for (sz t = 0; t < npts; ++t) {
    sc.ev[t] = std::exp(sc.lw[t] + sc.fj[t].v - best);
    total += sc.ev[t];
  }
  jet res = jetconst(nz, best + std::log(total));
  double mt[maxre] = {}, mo = 0, vo = 0, ctt[maxre * (maxre + 1) / 2] = {}, cto[maxre] = {};
  for (sz t = 0; t < npts; ++t) {
    const double w = sc.ev[t] / total, om = sc.pts[t];
    if (w == 0) continue;  // its derivatives may not be finite where its term underflowed
    const jet& f = sc.fj[t];
    for (int a = 0; a < nz; ++a) res.g[a] += w * f.g[a];
    int e = 0;
    for (int a = 0; a < nz; ++a)
      for (int b = 0; b <= a; ++b, ++e) res.h[e] += w * (f.h[e] + f.g[a] * f.g[b]);
    const double* pm = &sc.pmean[t * uq];
    const double* pc = &sc.pcov[t * qp];
    mo += w * om;
    vo += w * om * om;
    for (sz a = 0; a < uq; ++a) {
      mt[a] += w * pm[a];
      cto[a] += w * pm[a] * om;
      for (sz b = 0; b <= a; ++b) ctt[pk(a, b)] += w * (pc[pk(a, b)] + pm[a] * pm[b]);
    }
  }
  for (sz a = 0; a < uq; ++a) {
    mean[a] = mt[a];
    for (sz b = 0; b <= a; ++b) cov[pk(a, b)] = ctt[pk(a, b)] - mt[a] * mt[b];
    cov[pk(uq, a)] = cto[a] - mt[a] * mo;
  }
  mean[uq] = mo;
  cov[pk(uq, uq)] = vo - mo * mo;
  return res;
}

// Model 3 with ncov >= 1: the product rule over (theta, omega). Per point the conditional
// log-density F = -(K + n l + e^{-l} Q) / 2, l = lambda'theta (+ lambda2 theta_1^2) + sd omega,
// Q = srr - 2 theta'sgr + theta'sgg theta, is linear in K and the moment sums but for e^{-l}: its
// derivatives in y = (K, srr, sgr, sgg, spar) are written out, summed over the points, and then
// carried to zeta through the jets of y.
// (q and ncov fixed at compile time, so the short loops over a point's values are unrolled)
template <int q, int ncov>
jet locationscalesubject(const plan& pl, const multirule& rule, const multipost& prev, sz i, const gsums& gs,
                         double k, scratch& sc, double* mean, double* cov) {
  constexpr int ns = ncov == 1 ? q + 1 : q + 2, dim = q + 1;
  const int nz = pl.nz;
  const sz ud = static_cast<sz>(dim);
  const int dims[maxre + 1] = {0, 1, 2, 3};
  const sz npts = rulepoints(pl, rule, prev, i, dims, dim, sc);
  const double n = static_cast<double>(pl.start[i + 1] - pl.start[i]);
  const double* spar = pl.par + pl.d->ospar();
  const int nqq = q * (q + 1) / 2, ysgr = 2, ysgg = 2 + q, yspar = ysgg + nqq, ny = yspar + ns;
  static_assert(2 + maxre + maxre * (maxre + 1) / 2 + maxre + 2 <= maxjet);
  sc.fv.resize(npts);
  sc.ev.resize(npts);
  sc.qv.resize(npts);
  double srr = gs.srr.v, sgr[maxre], sgg[maxre * (maxre + 1) / 2];
  for (int a = 0; a < q; ++a) sgr[a] = gs.sgr[a].v;
  for (int e = 0; e < nqq; ++e) sgg[e] = gs.sgg[e].v;
  double best = -std::numeric_limits<double>::infinity();
  bool isnan = false;
  for (sz t = 0; t < npts; ++t) {
    const double* x = &sc.pts[t * ud];
    double l = spar[ns - 1] * x[q];
    for (int a = 0; a < q; ++a) l += spar[a] * x[a];
    if (ncov == 2) l += spar[q] * x[0] * x[0];
    double qq = srr;
    for (int a = 0; a < q; ++a) {
      qq -= 2 * x[a] * sgr[a];
      for (int b = 0; b <= a; ++b)
        qq += (a == b ? 1 : 2) * x[a] * x[b] * sgg[pk(static_cast<sz>(a), static_cast<sz>(b))];
    }
    const double e = std::exp(-l);
    const double f = -0.5 * (k + n * l + e * qq);
    sc.fv[t] = f;
    sc.ev[t] = e;
    sc.qv[t] = qq;
    const double v = sc.lw[t] + f;
    if (std::isnan(v)) isnan = true;
    best = std::max(best, v);
  }
  if (isnan || !std::isfinite(best)) return notfinite(nz, isnan ? nan : best);
  double total = 0;
  for (sz t = 0; t < npts; ++t) {
    const double w = std::exp(sc.lw[t] + sc.fv[t] - best);
    sc.fv[t] = w;  // from here the point's unnormalised posterior weight
    total += w;
  }
  // dF = (-1/2, e phi, sp psi) over (K, the sums, spar) with phi = dQ/dS (-1/2) = (-1/2, theta_k,
  // -(2 - [k = l]) theta_k theta_l / 2), sp = -(n - e Q) / 2 and psi = dl/dspar; d2F is -psi dF/dS
  // between spar and the sums, -e Q psi psi' / 2 within spar, zero elsewhere. So B_y = sum w (d2F +
  // dF dF') has the blocks
  //   sums x sums  sum w e^2 phi phi',   spar x sums  sum w (sp - 1) e psi phi',
  //   spar x spar  sum w (sp^2 - e Q / 2) psi psi',   K x y  -G_y / 2,   K x K  sum w / 4.
  constexpr int maxs = 1 + maxre + maxre * (maxre + 1) / 2, maxns = maxre + 2, maxy = 1 + maxs + maxns;
  constexpr int nsum = 1 + q + q * (q + 1) / 2;  // = yspar - 1
  double gs1[maxs] = {}, gp[maxns] = {}, bss[jetpack(maxs)] = {}, bps[maxns * maxs] = {}, bpp[jetpack(maxns)] = {},
         sw = 0;
  double mx[maxre + 1] = {}, cx[(maxre + 1) * (maxre + 2) / 2] = {};
  double phi[maxs], psi[maxns];
  for (sz t = 0; t < npts; ++t) {
    const double w = sc.fv[t] / total, e = sc.ev[t], qq = sc.qv[t];
    if (w == 0) continue;  // its derivatives may not be finite where its term underflowed
    const double* x = &sc.pts[t * ud];
    int m = 0;
    for (int a = 0; a < q; ++a) psi[m++] = x[a];
    if (ncov == 2) psi[m++] = x[0] * x[0];
    psi[m++] = x[q];
    phi[0] = -0.5;
    for (int a = 0; a < q; ++a) phi[1 + a] = x[a];
    for (int a = 0; a < q; ++a)
      for (int b = 0; b <= a; ++b)
        phi[1 + q + static_cast<int>(pk(static_cast<sz>(a), static_cast<sz>(b)))] = (a == b ? -0.5 : -1.0) * x[a] * x[b];
    const double sp = -0.5 * (n - e * qq);
    const double we = w * e, wee = we * e, wsp = w * sp, wps = w * (sp - 1) * e, wpp = w * (sp * sp - 0.5 * e * qq);
    sw += w;
    for (int a = 0; a < nsum; ++a) gs1[a] += we * phi[a];
    for (int c = 0; c < ns; ++c) gp[c] += wsp * psi[c];
    int pos = 0;
    for (int a = 0; a < nsum; ++a) {
      const double ca = wee * phi[a];
      for (int b = 0; b <= a; ++b, ++pos) bss[pos] += ca * phi[b];
    }
    pos = 0;
    for (int c = 0; c < ns; ++c) {
      const double cc = wps * psi[c], cp = wpp * psi[c];
      double* row = &bps[c * nsum];
      for (int b = 0; b < nsum; ++b) row[b] += cc * phi[b];
      for (int c2 = 0; c2 <= c; ++c2, ++pos) bpp[pos] += cp * psi[c2];
    }
    for (sz a = 0; a < ud; ++a) {
      mx[a] += w * x[a];
      for (sz b = 0; b <= a; ++b) cx[pk(a, b)] += w * x[a] * x[b];
    }
  }
  double gy[maxy], by[jetpack(maxy)];
  gy[0] = -0.5 * sw;
  for (int a = 0; a < nsum; ++a) gy[1 + a] = gs1[a];
  for (int c = 0; c < ns; ++c) gy[yspar + c] = gp[c];
  by[0] = 0.25 * sw;
  for (int a = 1; a < ny; ++a) {
    double* row = by + jetpack(a);
    row[0] = -0.5 * gy[a];
    if (a < yspar) {
      for (int b = 1; b <= a; ++b) row[b] = bss[pk(static_cast<sz>(a - 1), static_cast<sz>(b - 1))];
    } else {
      const int c = a - yspar;
      for (int b = 1; b < yspar; ++b) row[b] = bps[c * nsum + b - 1];
      for (int c2 = 0; c2 <= c; ++c2) row[yspar + c2] = bpp[pk(static_cast<sz>(c), static_cast<sz>(c2))];
    }
  }
  for (sz a = 0; a < ud; ++a) {
    mean[a] = mx[a];
    for (sz b = 0; b <= a; ++b) cov[pk(a, b)] = cx[pk(a, b)] - mx[a] * mx[b];
  }
  // y as jets over zeta, then res = the composition.
  jet ys[2 + maxre + maxre * (maxre + 1) / 2 + maxre + 2];
  ys[0] = jetvar(nz, 0, k);
  ys[1] = gs.srr;
  for (int a = 0; a < q; ++a) ys[ysgr + a] = gs.sgr[a];
  for (int e = 0; e < nqq; ++e) ys[ysgg + e] = gs.sgg[e];
  for (int c = 0; c < ns; ++c) ys[yspar + c] = jetvar(nz, pl.zspar + c, spar[c]);
  jet res = jetconst(nz, best + std::log(total));
  for (int c = 0; c < ny; ++c) {
    const double g = gy[c];
    if (g == 0) continue;
    for (int a = 0; a < nz; ++a) res.g[a] += g * ys[c].g[a];
    for (int e = 0; e < jetpack(nz); ++e) res.h[e] += g * ys[c].h[e];
  }
  double wz[2 + maxre + maxre * (maxre + 1) / 2 + maxre + 2][maxjet];
  for (int c = 0; c < ny; ++c) {
    for (int a = 0; a < nz; ++a) wz[c][a] = 0;
    for (int d2 = 0; d2 < ny; ++d2) {
      const double b = by[c >= d2 ? pk(static_cast<sz>(c), static_cast<sz>(d2)) : pk(static_cast<sz>(d2), static_cast<sz>(c))];
      for (int a = 0; a < nz; ++a) wz[c][a] += b * ys[d2].g[a];
    }
  }
  for (int c = 0; c < ny; ++c) {
    int e = 0;
    for (int a = 0; a < nz; ++a)
      for (int b = 0; b <= a; ++b, ++e) res.h[e] += ys[c].g[a] * wz[c][b];
  }
  return res;
}

void subject(const plan& pl, const multirule& rule, scratch& sc, std::vector<double>& kg, sz i, const multipost& prev,
             double* slot, double* mean, double* cov) {
  const double k = pl.q == 1 ? rawsums<1>(pl, sc, i, kg) : pl.q == 2 ? rawsums<2>(pl, sc, i, kg) : rawsums<3>(pl, sc, i, kg);
  const gsums gs = gmoments(pl, sc);
  jet res;
  if (pl.start[i + 1] == pl.start[i]) {
    // No observations: the marginal likelihood is 1 and the posterior the prior.
    res = jetconst(pl.nz, 0);
    for (int a = 0; a < pl.neb; ++a) {
      mean[a] = 0;
      for (int b = 0; b <= a; ++b) cov[pk(static_cast<sz>(a), static_cast<sz>(b))] = a == b ? 1 : 0;
    }
  } else if (pl.d->cycles < 3)
    res = gaussiansubject(pl, gs, k, mean, cov);
  else if (pl.d->ncov == 0)
    res = scalesubject(pl, rule, prev, i, gs, k, sc, mean, cov);
  else
    switch (pl.q * 3 + pl.d->ncov) {
      case 4: res = locationscalesubject<1, 1>(pl, rule, prev, i, gs, k, sc, mean, cov); break;
      case 5: res = locationscalesubject<1, 2>(pl, rule, prev, i, gs, k, sc, mean, cov); break;
      case 7: res = locationscalesubject<2, 1>(pl, rule, prev, i, gs, k, sc, mean, cov); break;
      case 8: res = locationscalesubject<2, 2>(pl, rule, prev, i, gs, k, sc, mean, cov); break;
      case 10: res = locationscalesubject<3, 1>(pl, rule, prev, i, gs, k, sc, mean, cov); break;
      default: res = locationscalesubject<3, 2>(pl, rule, prev, i, gs, k, sc, mean, cov); break;
    }
  tofull(pl, sc, kg, res, slot);
}

}  // namespace

void multipass(const multidata& data, const modeldesc& d, std::span<const double> params, const multirule& rule,
               const multipost& prev, int first, int count, workpool* pool, multisums& out, multipost& post) {
  // Argument checks: nothing is written before they pass.
  if (d.q < 1 || d.q > maxre) refuse("q must be 1 to 3");
  if (d.cycles < 1 || d.cycles > 3) refuse("the model must be 1, 2 or 3");
  if (d.ncov < 0 || d.ncov > 2) refuse("ncov must be 0, 1 or 2");
  if (d.p < 0 || d.r < 0 || d.s < 1) refuse("block sizes must be p >= 0, r >= 0, s >= 1");
  if (d.cycles == 3 && (rule.nq < 1 || rule.nq > maxnq)) refuse("the rule's points per dimension must be 1 to 69");
  if (params.size() != static_cast<sz>(d.npar())) refuse("parameter count does not match the model");
  const sz nsubj = data.counts.size();
  if (first < 0 || count < 0 || static_cast<sz>(first) + static_cast<sz>(count) > nsubj)
    refuse("subject range outside the data");
  if (data.nobs < 0) refuse("negative observation count");
  const sz nobs = static_cast<sz>(data.nobs);
  sz total = 0;
  for (int c : data.counts) {
    if (c < 0) refuse("negative subject count");
    total += static_cast<sz>(c);
  }
  if (total != nobs) refuse("subject counts do not add up to the observations");
  if (data.y.size() < nobs || data.x.size() < nobs * static_cast<sz>(d.p) || data.u.size() < nobs * static_cast<sz>(d.r) ||
      data.z.size() < nobs * static_cast<sz>(d.q) || data.w.size() < nobs * static_cast<sz>(d.s))
    refuse("data blocks shorter than the model needs");
  const sz neb = static_cast<sz>(d.neb()), nebp = packedsize(neb);
  if (!prev.mean.empty() || !prev.cov.empty()) {
    const sz q = static_cast<sz>(d.q);
    const bool full = prev.mean.size() == nsubj * neb && prev.cov.size() == nsubj * nebp;
    const bool location = prev.mean.size() == nsubj * q && prev.cov.size() == nsubj * packedsize(q);
    if (!full && !location) refuse("previous posterior does not match the subjects and latent values");
  }

  // prev may be post itself: the rule then reads a copy made before anything is written.
  multipost prevcopy;
  const multipost& before = &prev == &post ? (prevcopy = prev) : prev;

  plan pl;
  pl.data = &data;
  pl.d = &d;
  pl.par = params.data();
  pl.q = d.q;
  pl.p = d.p;
  pl.r = d.r;
  pl.s = d.s;
  pl.ns = d.ns();
  pl.npar = d.npar();
  pl.npar2 = packedsize(static_cast<sz>(pl.npar));
  pl.neb = d.neb();
  pl.nraw = 1 + d.q + d.q * (d.q + 1) / 2;
  pl.zalpha = 1 + pl.nraw;
  pl.zeta = pl.zalpha + d.q - 1;
  pl.zspar = pl.zeta + d.ncorr();
  pl.nz = pl.zspar + pl.ns;
  pl.na = d.p + d.r + d.s;
  pl.npairs = packedsize(static_cast<sz>(pl.na));
  for (int c = 0; c < d.p; ++c) pl.aidx.push_back(d.obeta() + c), pl.ablock.push_back(0);
  for (int c = 0; c < d.r; ++c) pl.aidx.push_back(d.oalpha() + c), pl.ablock.push_back(1);
  for (int c = 0; c < d.s; ++c) pl.aidx.push_back(d.otau() + c), pl.ablock.push_back(2);
  pl.blockpairs.assign(6, {});
  for (int a = 0; a < pl.na; ++a)
    for (int b = 0; b <= a; ++b) {
      pl.blockpairs[static_cast<sz>(bpair(pl.ablock[a], pl.ablock[b]))].push_back(pl.apair.size());
      pl.apair.push_back(pk(static_cast<sz>(pl.aidx[a]), static_cast<sz>(pl.aidx[b])));
    }
  // raw sum t = (data) e^{nu + m mu} rho^e: m, e by t; its local Hessian in (rho, mu, nu) has
  // rho rho e(e - 1), mu rho m e, mu mu m^2, nu rho e, nu mu m, nu nu 1 (times values)
  for (int t = 0; t < pl.nraw; ++t) {
    int m = 0, e = 0;
    if (t == 0) {
      e = 2;
    } else if (t <= d.q) {
      e = 1;
      m = t == 1 ? 1 : 0;
    } else {
      int k = 0;  // t - 1 - q = pk(k, l)
      while (pk(static_cast<sz>(k + 1), 0) <= static_cast<sz>(t - 1 - d.q)) ++k;
      const int l = t - 1 - d.q - static_cast<int>(pk(static_cast<sz>(k), 0));
      m = (k == 0 ? 1 : 0) + (l == 0 ? 1 : 0);
    }
    std::vector<int> bps;
    if (e == 2) bps.push_back(0);
    if (m >= 1 && e >= 1) bps.push_back(1);
    if (m >= 1) bps.push_back(2);
    if (e >= 1) bps.push_back(3);
    if (m >= 1) bps.push_back(4);
    bps.push_back(5);
    pl.rawblocks.push_back(bps);
  }
  if (d.cycles == 3) {
    const zelmoran::rule g = makerule(rule.nq);
    pl.gz = g.z;
    for (double a : g.a) pl.lga.push_back(std::log(a));
  }
  pl.start.assign(nsubj + 1, 0);
  for (sz i = 0; i < nsubj; ++i) pl.start[i + 1] = pl.start[i] + static_cast<sz>(data.counts[i]);

  if (post.mean.size() != nsubj * neb) post.mean.resize(nsubj * neb, nan);
  if (post.cov.size() != nsubj * nebp) post.cov.resize(nsubj * nebp, nan);

  const sz npar = static_cast<sz>(pl.npar), width = 1 + npar + 2 * pl.npar2, ucount = static_cast<sz>(count);
  const int nthreads = pool ? pool->size() : 1;
  std::vector<scratch> scr(static_cast<sz>(nthreads));
  std::vector<std::vector<double>> kgs(static_cast<sz>(nthreads), std::vector<double>(static_cast<sz>(d.s)));
  std::vector<std::vector<double>> rows(static_cast<sz>(nthreads), std::vector<double>(width));
  std::vector<exactrow> parts(static_cast<sz>(nthreads));
  for (exactrow& part : parts) exactrowzero(part, static_cast<int>(width));
  const sz nraw = static_cast<sz>(pl.nraw), na = static_cast<sz>(pl.na), nz = static_cast<sz>(pl.nz);
  for (scratch& sc : scr) {
    sc.rawv.assign(nraw, 0.0);
    sc.rawg.assign(na * nraw, 0.0);
    sc.rawh.assign(pl.npairs * nraw, 0.0);
    sc.prod.assign(pl.npairs, 0.0);
    sc.val.assign(na, 0.0);
    sc.gl.assign(nraw * 3, 0.0);
    sc.hl.assign(nraw * 6, 0.0);
    sc.dz.assign(nz * npar, 0.0);
    sc.wz.assign(nz * npar, 0.0);
  }
  const sz chunk = std::max<sz>(1, ucount / (static_cast<sz>(nthreads) * 16));
  const sz ntasks = (ucount + chunk - 1) / chunk;
  auto body = [&](int task, int thread) {
    const sz th = static_cast<sz>(thread);
    scratch& sc = scr[th];
    std::vector<double>& kg = kgs[th];
    double* row = rows[th].data();
    const sz i0 = static_cast<sz>(task) * chunk, i1 = std::min(ucount, i0 + chunk);
    double mean[maxre + 1], cov[(maxre + 1) * (maxre + 2) / 2];
    for (sz kk = i0; kk < i1; ++kk) {
      const sz i = static_cast<sz>(first) + kk;
      std::fill(mean, mean + neb, nan);
      std::fill(cov, cov + nebp, nan);
      subject(pl, rule, sc, kg, i, before, row, mean, cov);
      exactaddrow(parts[th], row);
      for (sz a = 0; a < neb; ++a) post.mean[a * nsubj + i] = mean[a];
      for (sz e = 0; e < nebp; ++e) post.cov[e * nsubj + i] = cov[e];
    }
  };
  if (pool)
    pool->run(static_cast<int>(ntasks), body);
  else
    for (sz t = 0; t < ntasks; ++t) body(static_cast<int>(t), 0);

  // The threads' exact sums merged (in any order: the same bits) and rounded once.
  exactrow& merged = parts[0];
  for (sz t = 1; t < parts.size(); ++t) exactrowmerge(merged, parts[t]);
  out.sums.resize(width);
  for (sz e = 0; e < width; ++e) out.sums[e] = exactrowsum(merged, static_cast<int>(e));
  roundmultisums(out, npar);
}

void roundmultisums(multisums& s, std::size_t npar) { roundpass(s.sums, npar, s.logl, s.der, s.der2a, s.der2b); }

void mergemultisums(multisums& total, const multisums& part) {
  if (total.sums.size() != part.sums.size() || total.der.size() != part.der.size())
    refuse("merged sums are of different models");
  for (sz e = 0; e < total.sums.size(); ++e) exactmerge(total.sums[e], part.sums[e]);
  roundmultisums(total, total.der.size());
}

}  // namespace zelmoran

// Starting values of the several-effect model: least squares for beta, the subjects' own least
// squares for the spread of the slopes, then an EM for the location effects with a full covariance.
//
// The EM is that of the linear mixed model y_i = X_i beta + Z_i b_i + e_i, b_i ~ N(0, Sigma),
// e_i ~ N(0, sigma^2 I). With Sigma = L L' (lower Cholesky factor) and b_i = L t_i, the posterior
// of t_i is N(M^-1 h, M^-1) with
//   M = I + L' Z_i'Z_i L / sigma^2,   h = L' Z_i'(y_i - X_i beta) / sigma^2
// (no inverse of Sigma, so a small variance does no harm), and that of b_i is N(m_i, V_i) with
// m_i = L t_i, V_i = L M^-1 L'. The M-step:
//   beta = (X'X)^-1 sum_i X_i'(y_i - Z_i m_i),   Sigma = mean_i (m_i m_i' + V_i),
//   sigma^2 = mean_ij ((y_ij - x_ij'beta - z_ij'm_i)^2 + z_ij'V_i z_ij)   (with the new beta).
// The start of the EM is that of the one-effect start: sigma^2 = 0.6 errv and the first effect's
// variance 0.4 errv (over the mean square of its z column, 1 for an intercept; its log clamped to
// [-1, 1] as there), errv the mean squared least-squares residual; each further effect's variance from the spread of the subjects'
// own least-squares effects less its sampling part, or, where too few subjects have a z block of
// full rank, 0.4 errv over the mean square of its column; correlations 0.
//
// Determinism: the subjects are cut into parts of about `grain` observations, each part a task
// that writes its subjects' values and adds its terms to its own exact sums (kernel/exactsum.h);
// the parts' sums are merged and rounded once, so that the start is the same bits for any pool
// and for any order of the subjects.
#include "start/multistart.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

#include "engine/pool.h"
#include "kernel/exactsum.h"
#include "kernel/kernel.h"
#include "start/start.h"

namespace zelmoran {
namespace {

using sz = std::size_t;

constexpr int emiterations = 20;
constexpr sz grain = 8192;  // observations per task, about
constexpr int maxpacked = maxre * (maxre + 1) / 2;

// The least variance of effect k the EM keeps: varfloor times sigma^2 over the mean square of
// z_k, an SD ratio of 1e-3, a thousand times the engine's boundary ratio (an effect that vanished
// starts off the boundary, where the likelihood is flat in its log variance).
constexpr double varfloor = 1e-6;

// The least diagonal element of the correlation factor C the start gives (row k of C is
// v_k / |v_k|, so |v_k| <= 10 and |eta| < 10; for two effects |rho| <= 0.995): a correlation the
// EM drives to +-1 is shrunk towards 0 until it holds, so that the start is interior.
constexpr double pivotfloor = 0.1;

// A subject's z block counts as of full rank for its own least squares when each pivot of the
// Cholesky factor of Z_i'Z_i keeps this fraction of its column's squared length.
constexpr double ranktol = 1e-10;

// Position of (a, b), a >= b, in a packed lower matrix stored by rows.
constexpr int pk(int a, int b) { return a * (a + 1) / 2 + b; }

// The lower Cholesky factor l (q x q row-major) of the symmetric a (q x q row-major); false when
// a pivot is not above tol times its diagonal element (or not positive, or NaN).
bool cholesky(int q, const double* a, double* l, double tol) {
  for (int i = 0; i < q * q; ++i) l[i] = 0;
  for (int j = 0; j < q; ++j) {
    double d = a[j * q + j];
    for (int k = 0; k < j; ++k) d -= l[j * q + k] * l[j * q + k];
    if (!(d > 0) || !(d > tol * a[j * q + j])) return false;
    const double ljj = std::sqrt(d);
    l[j * q + j] = ljj;
    for (int i = j + 1; i < q; ++i) {
      double v = a[i * q + j];
      for (int k = 0; k < j; ++k) v -= l[i * q + k] * l[j * q + k];
      l[i * q + j] = v / ljj;
    }
  }
  return true;
}

// inv (q x q row-major) = (l l')^-1 for the lower Cholesky factor l.
void cholinverse(int q, const double* l, double* inv) {
  double li[maxre * maxre] = {};  // l^-1, lower
  for (int j = 0; j < q; ++j) {
    li[j * q + j] = 1 / l[j * q + j];
    for (int i = j + 1; i < q; ++i) {
      double v = 0;
      for (int k = j; k < i; ++k) v -= l[i * q + k] * li[k * q + j];
      li[i * q + j] = v / l[i * q + i];
    }
  }
  for (int a = 0; a < q; ++a)
    for (int b = 0; b < q; ++b) {
      double v = 0;
      for (int k = std::max(a, b); k < q; ++k) v += li[k * q + a] * li[k * q + b];
      inv[a * q + b] = v;
    }
}

// The subjects cut into parts: part t holds subjects cut[t] .. cut[t+1]-1; first[i] is subject
// i's first observation (first[nsubj] = nobs).
struct subjectparts {
  std::vector<sz> first, cut;
  int count() const { return static_cast<int>(cut.size()) - 1; }
};

subjectparts makeparts(std::span<const int> counts) {
  subjectparts sp;
  const sz nsubj = counts.size();
  sp.first.resize(nsubj + 1);
  sp.cut.push_back(0);
  sz obs = 0, from = 0;
  for (sz i = 0; i < nsubj; ++i) {
    sp.first[i] = obs;
    obs += static_cast<sz>(std::max(counts[i], 0));
    if (obs - from >= grain && i + 1 < nsubj) {
      sp.cut.push_back(i + 1);
      from = obs;
    }
  }
  sp.first[nsubj] = obs;
  sp.cut.push_back(nsubj);
  return sp;
}

// body(t) for every part t, on the pool when there is one.
void onparts(workpool* pool, int nparts, const std::function<void(int)>& body) {
  if (pool != nullptr && pool->size() > 1 && nparts > 1)
    pool->run(nparts, [&body](int task, int) { body(task); });
  else
    for (int t = 0; t < nparts; ++t) body(t);
}

// The value of the constant column col (n), or 0 when it is not constant.
double constantof(const double* col, sz n) {
  if (n == 0) return 0;
  for (sz l = 1; l < n; ++l)
    if (col[l] != col[0]) return 0;
  return std::isfinite(col[0]) ? col[0] : 0;
}

// The work of the start over one data set.
struct emwork {
  const multidata& data;
  int q, p;
  sz n, nsubj;
  subjectparts sp;
  std::vector<double> zz;            // nsubj x q x q: each subject's Z_i'Z_i
  std::vector<double> bmean, bcov;   // nsubj x q, nsubj x packed: posterior of b_i
  std::vector<double> tmean, tcov;   // the same of t_i = L^-1 b_i
  std::vector<exactsum> partsums;    // per part: exact partial sums of the current step
  std::vector<double> meansq;        // q: mean square of each z column

  emwork(const multidata& d, int qq, int pp)
      : data(d), q(qq), p(pp), n(static_cast<sz>(d.nobs)), nsubj(d.counts.size()), sp(makeparts(d.counts)) {}

  double x(int k, sz l) const { return data.x[static_cast<sz>(k) * n + l]; }
  double z(int k, sz l) const { return data.z[static_cast<sz>(k) * n + l]; }
  double residual(const std::vector<double>& beta, sz l) const {
    double f = 0;
    for (int k = 0; k < p; ++k) f += x(k, l) * beta[static_cast<sz>(k)];
    return data.y[l] - f;
  }

  // Runs body(subject range, the part's sums) per part, each part's `width` exact sums from 0,
  // and merges them into total (width), each rounded once.
  void reduce(workpool* pool, sz width, const std::function<void(sz, sz, exactsum*)>& body,
              std::vector<double>& total) {
    const int nparts = sp.count();
    partsums.assign(static_cast<sz>(nparts) * width, exactsum{});
    onparts(pool, nparts, [&](int t) {
      body(sp.cut[static_cast<sz>(t)], sp.cut[static_cast<sz>(t) + 1], partsums.data() + static_cast<sz>(t) * width);
    });
    for (sz t = 1; t < static_cast<sz>(nparts); ++t)
      for (sz k = 0; k < width; ++k) exactmerge(partsums[k], partsums[t * width + k]);
    total.resize(width);
    for (sz k = 0; k < width; ++k) total[k] = exactvalue(partsums[k]);
  }
};

// Sigma (q x q row-major) made usable as the EM's and the start's covariance: each variance at
// least its floor (floors, q), then the covariances shrunk by a tenth at a time until the
// correlation matrix's Cholesky factor has every diagonal element at least pivotfloor.
void guardcov(int q, double* sigma, const double* floors) {
  for (int k = 0; k < q; ++k)
    if (!(sigma[k * q + k] >= floors[k])) sigma[k * q + k] = floors[k];
  for (int round = 0; round < 200; ++round) {
    double rmat[maxre * maxre] = {}, c[maxre * maxre] = {};
    for (int a = 0; a < q; ++a)
      for (int b = 0; b < q; ++b)
        rmat[a * q + b] = a == b ? 1.0 : sigma[a * q + b] / std::sqrt(sigma[a * q + a] * sigma[b * q + b]);
    bool fine = cholesky(q, rmat, c, 0.0);
    for (int k = 0; k < q && fine; ++k) fine = c[k * q + k] >= pivotfloor;
    if (fine) return;
    for (int a = 0; a < q; ++a)
      for (int b = 0; b < q; ++b)
        if (a != b) sigma[a * q + b] *= 0.9;
  }
  for (int a = 0; a < q; ++a)
    for (int b = 0; b < q; ++b)
      if (a != b) sigma[a * q + b] = 0;
}

// The E-step of subjects lo..hi-1 at beta, Sigma = l l' and sigma^2 = s2: each subject's
// posterior of t_i and b_i into the work's arrays.
void estep(emwork& w, const std::vector<double>& beta, const double* l, double s2, sz lo, sz hi) {
  const int q = w.q;
  for (sz i = lo; i < hi; ++i) {
    double zr[maxre] = {};
    for (sz obs = w.sp.first[i]; obs < w.sp.first[i + 1]; ++obs) {
      const double r = w.residual(beta, obs);
      for (int k = 0; k < q; ++k) zr[k] += w.z(k, obs) * r;
    }
    const double* zz = w.zz.data() + i * static_cast<sz>(q * q);
    // zl = Z'Z L, then M = I + L' Z'Z L / s2 and h = L' Z'r / s2.
    double zl[maxre * maxre], m[maxre * maxre], h[maxre];
    for (int a = 0; a < q; ++a)
      for (int b = 0; b < q; ++b) {
        double v = 0;
        for (int k = b; k < q; ++k) v += zz[a * q + k] * l[k * q + b];
        zl[a * q + b] = v;
      }
    for (int a = 0; a < q; ++a) {
      for (int b = 0; b < q; ++b) {
        double v = 0;
        for (int k = a; k < q; ++k) v += l[k * q + a] * zl[k * q + b];
        m[a * q + b] = (a == b ? 1.0 : 0.0) + v / s2;
      }
      double v = 0;
      for (int k = a; k < q; ++k) v += l[k * q + a] * zr[k];
      h[a] = v / s2;
    }
    // Symmetric by construction up to rounding: use the lower triangle.
    for (int a = 0; a < q; ++a)
      for (int b = a + 1; b < q; ++b) m[a * q + b] = m[b * q + a];
    double mc[maxre * maxre], minv[maxre * maxre], t[maxre];
    if (!cholesky(q, m, mc, 0.0)) {
      // Not reached for finite input (M >= I); non-finite input leaves the prior.
      for (int a = 0; a < q * q; ++a) minv[a] = a % (q + 1) == 0 ? 1.0 : 0.0;
      for (int a = 0; a < q; ++a) h[a] = 0;
    } else {
      cholinverse(q, mc, minv);
    }
    for (int a = 0; a < q; ++a) {
      double v = 0;
      for (int b = 0; b < q; ++b) v += minv[a * q + b] * h[b];
      t[a] = v;
    }
    // b = L t, V = L M^-1 L'.
    double lm[maxre * maxre];
    for (int a = 0; a < q; ++a)
      for (int b = 0; b < q; ++b) {
        double v = 0;
        for (int k = 0; k <= a; ++k) v += l[a * q + k] * minv[k * q + b];
        lm[a * q + b] = v;
      }
    for (int a = 0; a < q; ++a) {
      double v = 0;
      for (int k = 0; k <= a; ++k) v += l[a * q + k] * t[k];
      w.bmean[static_cast<sz>(a) * w.nsubj + i] = v;
      w.tmean[static_cast<sz>(a) * w.nsubj + i] = t[a];
      for (int b = 0; b <= a; ++b) {
        double c = 0;
        for (int k = 0; k <= b; ++k) c += lm[a * q + k] * l[b * q + k];
        w.bcov[static_cast<sz>(pk(a, b)) * w.nsubj + i] = c;
        w.tcov[static_cast<sz>(pk(a, b)) * w.nsubj + i] = minv[a * q + b];
      }
    }
  }
}

// z'm and z'V z of observation obs of subject i.
void posteriorat(const emwork& w, sz i, sz obs, double& zm, double& zvz) {
  const int q = w.q;
  double zk[maxre];
  for (int k = 0; k < q; ++k) zk[k] = w.z(k, obs);
  zm = 0;
  zvz = 0;
  for (int a = 0; a < q; ++a) {
    zm += zk[a] * w.bmean[static_cast<sz>(a) * w.nsubj + i];
    for (int b = 0; b <= a; ++b) {
      const double v = w.bcov[static_cast<sz>(pk(a, b)) * w.nsubj + i] * zk[a] * zk[b];
      zvz += a == b ? v : 2 * v;
    }
  }
}

// The start of each further effect's variance (k >= 1, 0-based) from the subjects whose z block
// has full rank: the sample variance of their own least-squares effects bhat_i = (Z_i'Z_i)^-1
// Z_i'r_i (r the least-squares residuals) less its sampling part, the pooled within-subject
// residual variance times the mean of the diagonal of (Z_i'Z_i)^-1; at least a tenth of the
// sample variance. 0 where it cannot be formed (fewer than two such subjects).
void slopespread(emwork& w, const std::vector<double>& beta, workpool* pool, std::vector<double>& spread) {
  const int q = w.q;
  const sz nq = static_cast<sz>(q);
  spread.assign(nq, 0.0);
  if (q < 2) return;
  // Per subject: bhat (q), diag (Z'Z)^-1 (q), residual sum of squares and its degrees of freedom;
  // df < 0 marks a subject that does not count.
  std::vector<double> bhat(w.nsubj * nq), dinv(w.nsubj * nq), rss(w.nsubj), df(w.nsubj);
  onparts(pool, w.sp.count(), [&](int t) {
    for (sz i = w.sp.cut[static_cast<sz>(t)]; i < w.sp.cut[static_cast<sz>(t) + 1]; ++i) {
      df[i] = -1;
      const sz ni = w.sp.first[i + 1] - w.sp.first[i];
      if (ni < nq) continue;
      const double* zz = w.zz.data() + i * nq * nq;
      double c[maxre * maxre], inv[maxre * maxre], zr[maxre] = {};
      if (!cholesky(q, zz, c, ranktol)) continue;
      cholinverse(q, c, inv);
      for (sz obs = w.sp.first[i]; obs < w.sp.first[i + 1]; ++obs) {
        const double r = w.residual(beta, obs);
        for (int k = 0; k < q; ++k) zr[k] += w.z(k, obs) * r;
      }
      double b[maxre];
      for (int a = 0; a < q; ++a) {
        double v = 0;
        for (int k = 0; k < q; ++k) v += inv[a * q + k] * zr[k];
        b[a] = v;
        bhat[i * nq + static_cast<sz>(a)] = v;
        dinv[i * nq + static_cast<sz>(a)] = inv[a * q + a];
      }
      double ss = 0;
      for (sz obs = w.sp.first[i]; obs < w.sp.first[i + 1]; ++obs) {
        double e = w.residual(beta, obs);
        for (int k = 0; k < q; ++k) e -= w.z(k, obs) * b[k];
        ss += e * e;
      }
      if (!std::isfinite(ss)) continue;
      rss[i] = ss;
      df[i] = static_cast<double>(ni - nq);
    }
  });
  // Exact sums over the subjects that count.
  double count = 0;
  exactsum sumrss, sumdf;
  std::vector<exactsum> bsum(nq), dsum(nq);
  for (sz i = 0; i < w.nsubj; ++i) {
    if (df[i] < 0) continue;
    count += 1;
    exactadd(sumrss, rss[i]);
    exactadd(sumdf, df[i]);
    for (sz k = 0; k < nq; ++k) {
      exactadd(bsum[k], bhat[i * nq + k]);
      exactadd(dsum[k], dinv[i * nq + k]);
    }
  }
  if (count < 2) return;
  const double rsstotal = exactvalue(sumrss), dftotal = exactvalue(sumdf);
  const double s2w = dftotal > 0 ? rsstotal / dftotal : 0.0;
  std::vector<double> mean(nq), meandinv(nq);
  for (sz k = 0; k < nq; ++k) {
    mean[k] = exactvalue(bsum[k]) / count;
    meandinv[k] = exactvalue(dsum[k]) / count;
  }
  for (sz k = 1; k < nq; ++k) {
    exactsum ssum;
    for (sz i = 0; i < w.nsubj; ++i)
      if (df[i] >= 0) exactadd(ssum, (bhat[i * nq + k] - mean[k]) * (bhat[i * nq + k] - mean[k]));
    const double ss = exactvalue(ssum);
    const double var = ss / (count - 1);
    const double v = std::max(var - s2w * meandinv[k], 0.1 * var);
    spread[k] = std::isfinite(v) && v > 0 ? v : 0.0;
  }
}

// out (cols) with block'out = value at every observation where the block's first column is a
// constant c != 0: (value / c, 0, ...); else the least-squares fit of the constant on the block.
void constantfit(std::span<const double> block, sz n, int cols, double value, std::span<double> out) {
  std::fill(out.begin(), out.end(), 0.0);
  if (cols < 1) return;
  const double c = constantof(block.data(), n);
  if (c != 0) {
    out[0] = value / c;
    return;
  }
  std::vector<double> target(n, value);
  startbeta(target, block, static_cast<int>(n), cols, out);
  if (std::any_of(out.begin(), out.end(), [](double v) { return !std::isfinite(v); })) {
    std::fill(out.begin(), out.end(), 0.0);
    out[0] = value;
  }
}

}  // namespace

void startmulti(const multidata& data, const modeldesc& model, multistart& out, workpool* pool) {
  const int q = model.q, p = model.p, r = model.r;
  modeldesc m1 = model;
  m1.cycles = 1;
  m1.s = 1;
  m1.ncov = 0;
  out.params.assign(static_cast<sz>(m1.npar()), 0.0);
  emwork w(data, q, p);
  const sz n = w.n, nsubj = w.nsubj, nq = static_cast<sz>(q), np = static_cast<sz>(p);
  const sz packed = static_cast<sz>(pk(q - 1, q - 1) + 1);
  out.post.mean.assign(nsubj * nq, 0.0);
  out.post.cov.assign(nsubj * packed, 0.0);
  if (q < 1 || q > maxre || p < 0 || n == 0 || nsubj == 0) return;

  const taskrunner run = pool == nullptr ? taskrunner{}
                                         : taskrunner{pool->size(), [pool](int tasks, const std::function<void(int)>& body) {
                                             pool->run(tasks, [&body](int task, int) { body(task); });
                                           }};
  // Least squares for beta, and errv, the mean floored squared residual, as the one-effect start.
  std::vector<double> beta(np, 0.0);
  if (p > 0) startbeta(data.y, data.x, data.nobs, p, beta, run);
  std::vector<double> sums;
  w.reduce(pool, 1 + nq, [&](sz lo, sz hi, exactsum* s) {
    for (sz obs = w.sp.first[lo]; obs < w.sp.first[hi]; ++obs) {
      const double e = w.residual(beta, obs);
      exactadd(s[0], std::max(e * e, small));
      for (int k = 0; k < q; ++k) exactadd(s[1 + static_cast<sz>(k)], w.z(k, obs) * w.z(k, obs));
    }
  }, sums);
  const double errv = sums[0] / static_cast<double>(n);
  w.meansq.assign(nq, 1.0);
  for (sz k = 0; k < nq; ++k) {
    const double v = sums[1 + k] / static_cast<double>(n);
    if (std::isfinite(v) && v > 0) w.meansq[k] = v;
  }

  // Each subject's Z'Z.
  w.zz.assign(nsubj * nq * nq, 0.0);
  onparts(pool, w.sp.count(), [&](int t) {
    for (sz i = w.sp.cut[static_cast<sz>(t)]; i < w.sp.cut[static_cast<sz>(t) + 1]; ++i) {
      double* zz = w.zz.data() + i * nq * nq;
      for (sz obs = w.sp.first[i]; obs < w.sp.first[i + 1]; ++obs)
        for (int a = 0; a < q; ++a)
          for (int b = 0; b <= a; ++b) zz[a * q + b] += w.z(a, obs) * w.z(b, obs);
      for (int a = 0; a < q; ++a)
        for (int b = a + 1; b < q; ++b) zz[a * q + b] = zz[b * q + a];
    }
  });

  // The EM's start.
  std::vector<double> spread;
  slopespread(w, beta, pool, spread);
  double s2 = factor06 * errv;
  double sigma[maxre * maxre] = {};
  for (int k = 0; k < q; ++k) {
    const double fallback = factor04 * errv / w.meansq[static_cast<sz>(k)];
    if (k > 0)
      sigma[k * q + k] = spread[static_cast<sz>(k)] > 0 ? spread[static_cast<sz>(k)] : fallback;
    else  // the one-effect start's log BS variance, clamped to [-1, 1] as there
      sigma[0] = std::exp(std::clamp(std::log(fallback), -1.0, 1.0));
  }
  double floors[maxre];
  const auto setfloors = [&] {
    for (int k = 0; k < q; ++k) floors[k] = varfloor * s2 / w.meansq[static_cast<sz>(k)];
  };
  setfloors();
  guardcov(q, sigma, floors);

  // X'X, inverted once.
  std::vector<double> xtx;
  const sz npk = packedsize(np);
  if (p > 0) {
    w.reduce(pool, npk, [&](sz lo, sz hi, exactsum* s) {
      for (sz obs = w.sp.first[lo]; obs < w.sp.first[hi]; ++obs)
        for (int a = 0; a < p; ++a)
          for (int b = 0; b <= a; ++b) exactadd(s[static_cast<sz>(pk(a, b))], w.x(a, obs) * w.x(b, obs));
    }, xtx);
    std::vector<double> work(np);
    double det = 0;
    int ier = 0;
    invs(xtx, p, det, work, ier);
  }

  w.bmean.assign(nsubj * nq, 0.0);
  w.tmean.assign(nsubj * nq, 0.0);
  w.bcov.assign(nsubj * packed, 0.0);
  w.tcov.assign(nsubj * packed, 0.0);
  double l[maxre * maxre];
  const auto factor = [&] {
    if (!cholesky(q, sigma, l, 0.0)) {  // guardcov leaves Sigma positive definite: not reached
      for (int a = 0; a < q * q; ++a) l[a] = 0;
      for (int k = 0; k < q; ++k) l[k * q + k] = std::sqrt(sigma[k * q + k]);
    }
  };
  const auto finite = [&](const double* v, sz count) {
    for (sz k = 0; k < count; ++k)
      if (!std::isfinite(v[k])) return false;
    return true;
  };
  for (int it = 0; it < emiterations; ++it) {
    factor();
    // E-step, and the sums of the M-step for beta (X'(y - Z m)) and Sigma (m m' + V, packed).
    std::vector<double> msums;
    w.reduce(pool, np + packed, [&](sz lo, sz hi, exactsum* s) {
      estep(w, beta, l, s2, lo, hi);
      for (sz i = lo; i < hi; ++i) {
        for (sz obs = w.sp.first[i]; obs < w.sp.first[i + 1]; ++obs) {
          double zm = 0, zvz = 0;
          posteriorat(w, i, obs, zm, zvz);
          const double target = data.y[obs] - zm;
          for (int k = 0; k < p; ++k) exactadd(s[k], w.x(k, obs) * target);
        }
        for (int a = 0; a < q; ++a)
          for (int b = 0; b <= a; ++b) {
            const double ma = w.bmean[static_cast<sz>(a) * nsubj + i], mb = w.bmean[static_cast<sz>(b) * nsubj + i];
            exactadd(s[np + static_cast<sz>(pk(a, b))], ma * mb + w.bcov[static_cast<sz>(pk(a, b)) * nsubj + i]);
          }
      }
    }, msums);
    std::vector<double> newbeta(np, 0.0);
    if (p > 0) mpym(xtx, std::span<const double>(msums).first(np), newbeta, p, p, 1, 0, 1);
    double newsigma[maxre * maxre];
    for (int a = 0; a < q; ++a)
      for (int b = 0; b <= a; ++b)
        newsigma[a * q + b] = newsigma[b * q + a] = msums[np + static_cast<sz>(pk(a, b))] / static_cast<double>(nsubj);
    // sigma^2 with the new beta.
    std::vector<double> esum;
    w.reduce(pool, 1, [&](sz lo, sz hi, exactsum* s) {
      for (sz i = lo; i < hi; ++i)
        for (sz obs = w.sp.first[i]; obs < w.sp.first[i + 1]; ++obs) {
          double zm = 0, zvz = 0;
          posteriorat(w, i, obs, zm, zvz);
          const double d = w.residual(newbeta, obs) - zm;
          exactadd(s[0], d * d + zvz);
        }
    }, esum);
    const double news2 = esum[0] / static_cast<double>(n);
    // A step that leaves anything not finite or sigma^2 not positive ends the EM where it was.
    if (!finite(newbeta.data(), np) || !finite(newsigma, nq * nq) || !(news2 > 0) || !std::isfinite(news2)) break;
    beta = newbeta;
    s2 = news2;
    std::copy(newsigma, newsigma + q * q, sigma);
    setfloors();
    guardcov(q, sigma, floors);
  }

  // The posterior at the start itself, standardized: t_i = L^-1 b_i with L = D C.
  factor();
  onparts(pool, w.sp.count(), [&](int t) {
    estep(w, beta, l, s2, w.sp.cut[static_cast<sz>(t)], w.sp.cut[static_cast<sz>(t) + 1]);
  });
  out.post.mean = w.tmean;
  out.post.cov = w.tcov;

  // The parameters in the layout of model 1.
  const std::span<double> params(out.params);
  std::copy(beta.begin(), beta.end(), params.begin());
  constantfit(data.u, n, r, std::log(sigma[0]), params.subspan(static_cast<sz>(m1.oalpha()), static_cast<sz>(r)));
  for (int k = 1; k < q; ++k) params[static_cast<sz>(m1.oalpha() + r + k - 1)] = std::log(sigma[k * q + k]);
  // Row k of C is v_k / |v_k| with v_k = (eta_k1, ..., 1): eta_kj = C_kj / C_kk = L_kj / L_kk.
  sz e = static_cast<sz>(m1.ocorr());
  for (int k = 1; k < q; ++k)
    for (int j = 0; j < k; ++j) params[e++] = l[k * q + j] / l[k * q + k];
  const int s = data.w.size() >= n ? static_cast<int>(data.w.size() / n) : 0;
  double tau = std::log(s2);
  if (s >= 1) {
    const double c = constantof(data.w.data(), n);
    if (c != 0) tau /= c;
  }
  params[static_cast<sz>(m1.otau())] = tau;
}

}  // namespace zelmoran

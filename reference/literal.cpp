// The literal likelihood pass: the straightforward evaluation, observation by observation at each
// grid point with the second derivatives assembled from their blocks, kept as the reference that
// the moment-sum pass is checked against (tests, benchmarks). The program and the library do not
// call it.
//
// It computes x'beta, u'alpha and w'tau once per observation instead of once per grid point, splits
// the subject's grid into tiles of points and, for each tile, sweeps a block of observations in
// order with the tile's accumulators held in registers, adding the block products straight into
// every point's accumulator; each product and each sum is formed in the order of the plain
// evaluation.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "reference/reference.h"

#include "engine/engine.h"
#include "engine/pass.h"
#include "engine/stage.h"
#include "kernel/kernel.h"

namespace zelmoran {
namespace {

constexpr double one = 1.0;

using sz = std::size_t;

// Two doubles as one SSE2 operand (GCC/Clang vector extension). The tile loops work on these so
// that a tile's accumulators stay in registers; the operations are element-wise IEEE operations,
// as on single doubles. Every vd is read at an even offset into a std::vector<double>, whose
// storage is 16-byte aligned.
typedef double vd __attribute__((vector_size(16), may_alias));
constexpr int tilew = 16;          // grid points per tile
constexpr int tilev = tilew / 2;   // vd per tile
constexpr sz obsblk = 16;          // observations whose factors are held at once

// Factors of one observation at one point, by kind: cq, fb and fa enter the first derivatives,
// the six block factors the second.
enum fackind : int { kcq, kfb, kfa, kbb, kab, kaa, ktb, kta, ktt, nfac };
constexpr sz facstride = static_cast<sz>(nfac) * tilew;  // one observation's factors for a tile

inline const vd* asvd(const double* p) { return reinterpret_cast<const vd*>(p); }
inline vd* asvd(double* p) { return reinterpret_cast<vd*>(p); }

// Work arrays of a stage; nothing is allocated inside a pass.
struct passwork {
  stagesizes z;
  int aquad = 0;
  std::vector<double> rows;            // nobs x m design rows (x, u, w of the stage), row-major
  std::vector<int> blk;                // parameter -> block: 0 beta, 1 alpha, 2 tau, 3 spar
  std::vector<double> xb, sigb, wt, wsv, lwsv;  // per observation, once per pass
  std::vector<double> derp, derp2, derps;
  std::vector<double> lik, h;          // current subject's nqc values; nc2 marginal log-likelihoods
  std::vector<double> bq, aq, bq2, aq2;  // the subject's grid (second dimension in model 3)
  std::vector<double> ez;              // exp(z^2/2) of the standard points
  // The subject's points, nqcp of them (the last tile padded with zero latent values): first
  // latent value, scale vectors (ns x nqcp), their products (ns(ns+1)/2 x nqcp), the terms of the
  // WS log-variance that do not depend on the observation (3 x nqcp), and the running psum. derq
  // (npar) and derq2 (npar(npar+1)/2) of every point are held tile by tile: d1, d2.
  std::vector<double> pt1, vq, vv, etq, psq, d1, d2;
  std::vector<sz> q2of;                // model 3, ncov 0: scale point of each point (nq: padding)
  std::vector<double> w2, lw2;         // model 3, ncov 0: WS variance and its log per observation
                                       // of the block and scale point, (nq + 1) x obsblk
  std::vector<double> fac;             // the block's factors at one tile, facstride x obsblk
  std::vector<double> praq;            // the subject's weighted point probabilities, nqcp
  std::vector<double> zpair;           // the block's design values z(k), then z(a) z(b) packed,
                                       // each held twice (one vd): 2 (m + m(m+1)/2) x obsblk
  std::vector<double> workqa;  // squared distances of the points from the posterior mean
  double logl = 0;
  std::vector<double> der, der2a, der2b;
};


// Creates the stage's work arrays and its design rows.
void setwork(passwork& pw, const designview& d, const rule& g, int aquad) {
  stagesizes& z = pw.z;
  z.nqcp = (static_cast<sz>(z.nqc) + tilew - 1) / tilew * tilew;
  const sz nobs = static_cast<sz>(d.nobs), m = static_cast<sz>(z.m), npar = static_cast<sz>(z.npar);
  pw.aquad = aquad;
  pw.rows.assign(nobs * m, 0.0);
  for (sz n = 0; n < nobs; ++n) {
    double* row = &pw.rows[n * m];
    for (int k = 0; k < z.p; ++k) row[k] = d.x[static_cast<sz>(k) * nobs + n];
    for (int k = 0; k < z.r; ++k) row[z.p + k] = d.u[static_cast<sz>(k) * nobs + n];
    for (int k = 0; k < z.s; ++k) row[z.p + z.r + k] = d.w[static_cast<sz>(k) * nobs + n];
  }
  pw.blk.assign(npar, 0);
  for (int k = 0; k < z.npar; ++k)
    pw.blk[k] = k < z.p ? 0 : k < z.p + z.r ? 1 : k < z.m ? 2 : 3;
  for (auto* v : {&pw.xb, &pw.sigb, &pw.wt, &pw.wsv, &pw.lwsv}) v->assign(nobs, 0.0);
  for (auto* v : {&pw.derp, &pw.derps, &pw.der}) v->assign(npar, 0.0);
  for (auto* v : {&pw.derp2, &pw.der2a, &pw.der2b}) v->assign(z.npar2, 0.0);
  pw.lik.assign(static_cast<sz>(z.nqc), 0.0);
  pw.h.assign(static_cast<sz>(d.nc2), 0.0);
  for (auto* v : {&pw.bq, &pw.aq, &pw.bq2, &pw.aq2, &pw.ez, &pw.workqa})
    v->assign(static_cast<sz>(z.nq), 0.0);
  for (int k = 0; k < z.nq; ++k) pw.ez[k] = std::exp(g.z[k] * g.z[k] / 2);
  const sz nqcp = z.nqcp, ns = static_cast<sz>(z.ns), nq1 = static_cast<sz>(z.nq) + 1;
  pw.pt1.assign(nqcp, 0.0);
  pw.psq.assign(nqcp, 0.0);
  pw.vq.assign(ns * nqcp, 0.0);
  pw.vv.assign(rowstart(ns) * nqcp, 0.0);
  pw.etq.assign(3 * nqcp, 0.0);
  pw.q2of.assign(nqcp, 0);
  pw.w2.assign(nq1 * obsblk, 0.0);
  pw.lw2.assign(nq1 * obsblk, 0.0);
  pw.fac.assign(facstride * obsblk, 0.0);
  pw.praq.assign(nqcp, 0.0);
  pw.zpair.assign(2 * (m + rowstart(m)) * obsblk, 0.0);
  pw.d1.assign(npar * nqcp, 0.0);
  pw.d2.assign(z.npar2 * nqcp, 0.0);
}


// Adapted one-dimensional grid: points z*sd + mu, weights sd*phi(point)/phi(z)*a.
void adapt(const rule& g, const passwork& pw, double mu, double sd, std::vector<double>& b,
           std::vector<double>& a) {
  const double s2pi = std::sqrt(2 * pi);
  const double rs2pi = 1 / s2pi;
  for (int k = 0; k < pw.z.nq; ++k) {
    b[k] = g.z[k] * sd + mu;
    a[k] = s2pi * sd * pw.ez[k] * rs2pi * std::exp(-(b[k] * b[k]) / 2) * g.a[k];
  }
}

// Safe range of a subject's largest log point term: its exponential, and its products with the
// point derivatives, stay normal and finite (smaller terms may underflow: they do not count).
constexpr double lsafelo = -600.0, lsafehi = 600.0;

// One tile of accumulators (tilew points from dp) plus the terms of the block's nb observations,
// added in observation order by term(j, acc); the tile stays in registers during the sweep.
// The subject's first block starts from zero.
template <class termfn>
inline void sweep(double* dp, bool first, sz nb, const termfn& term) {
  vd acc[tilev];
  for (int v = 0; v < tilev; ++v) acc[v] = first ? vd{0.0, 0.0} : asvd(dp)[v];
#pragma GCC unroll 2
  for (sz j = 0; j < nb; ++j) term(j, acc);
  for (int v = 0; v < tilev; ++v) asvd(dp)[v] = acc[v];
}

// One pass over all subjects at the current parameters (models 1 and 2: one dimension; model 3:
// two). Fills pw.logl, der, der2a, der2b and the empirical Bayes values (when r > 0).
void runpass(const designview& d, passwork& pw, ebstate& eb, const rule& g, std::span<const double> beta,
             std::span<const double> alpha, std::span<const double> tau, std::span<const double> spar) {
  const stagesizes& z = pw.z;
  const sz nobs = static_cast<sz>(d.nobs), nc2 = static_cast<sz>(d.nc2);
  const int nq = z.nq, nqc = z.nqc, npar = z.npar, m = z.m, ns = z.ns;
  const bool adaptive = z.r > 0 && pw.aquad == 1;
  const double lpi2 = std::log(2 * pi);

  pw.logl = 0;
  std::fill(pw.der.begin(), pw.der.end(), 0.0);
  std::fill(pw.der2a.begin(), pw.der2a.end(), 0.0);
  std::fill(pw.der2b.begin(), pw.der2b.end(), 0.0);
  std::fill(pw.h.begin(), pw.h.end(), 0.0);

  // Copy step: the grid of this pass is centred on the previous pass's posterior.
  if (adaptive) {
    if (ns == 0) {
      eb.thetaa = eb.theta;
      eb.psda = eb.psd;
      std::fill(eb.theta.begin(), eb.theta.end(), 0.0);
      std::fill(eb.psd.begin(), eb.psd.end(), 0.0);
    } else {
      eb.thetaa2 = eb.theta2;
      eb.thetaav = eb.thetav;
      std::fill(eb.theta2.begin(), eb.theta2.end(), 0.0);
      std::fill(eb.thetav.begin(), eb.thetav.end(), 0.0);
    }
  }

  // Linear predictors once per observation; in models 1 and 2 the WS variance as well.
  for (sz n = 0; n < nobs; ++n) {
    const double* row = &pw.rows[n * static_cast<sz>(m)];
    double xb = 0, ua = 0, wt = 0;
    for (int k = 0; k < z.p; ++k) xb += row[k] * beta[k];
    for (int k = 0; k < z.r; ++k) ua += row[z.p + k] * alpha[k];
    for (int k = 0; k < z.s; ++k) wt += row[z.p + z.r + k] * tau[k];
    double bsvar = guardexp(ua);
    if (bsvar <= small) bsvar = small;
    pw.xb[n] = xb;
    pw.sigb[n] = std::sqrt(bsvar);
    pw.wt[n] = wt;
    if (ns == 0) {
      double wsvar = guardexp(wt);
      if (wsvar <= small) wsvar = small;
      pw.wsv[n] = wsvar;
      pw.lwsv[n] = std::log(wsvar);
    }
  }

  double* derp = pw.derp.data();
  double* derp2 = pw.derp2.data();
  const sz npar2 = z.npar2;
  sz nn = 0;
  for (sz i = 0; i < nc2; ++i) {
    if (i > 0) nn += static_cast<sz>(d.idni[nc2 + i - 1]);
    const sz ni = static_cast<sz>(d.idni[nc2 + i]);
    std::fill(pw.derp.begin(), pw.derp.end(), 0.0);
    std::fill(pw.derp2.begin(), pw.derp2.end(), 0.0);

    // Subject step: the standard rule, or the grid adapted to the previous posterior.
    std::copy(g.a.begin(), g.a.end(), pw.aq.begin());
    std::copy(g.z.begin(), g.z.end(), pw.bq.begin());
    if (adaptive) {
      if (ns == 0) {
        adapt(g, pw, eb.thetaa[i], eb.psda[i], pw.bq, pw.aq);
      } else {
        adapt(g, pw, eb.thetaa2[i], std::sqrt(eb.thetaav[i]), pw.bq, pw.aq);
        adapt(g, pw, eb.thetaa2[nc2 + i], std::sqrt(eb.thetaav[2 * nc2 + i]), pw.bq2, pw.aq2);
      }
    } else if (ns > 0) {
      std::copy(g.a.begin(), g.a.end(), pw.aq2.begin());
      std::copy(g.z.begin(), g.z.end(), pw.bq2.begin());
    }

    // Point step for every point of the grid: q runs over the second dimension fastest. Padding
    // points past nqc get zero latent values; their sums are never read.
    const sz nqcp = z.nqcp, snq = static_cast<sz>(nq), snqc = static_cast<sz>(nqc);
    double* t1 = pw.pt1.data();
    double* vq = pw.vq.data();
    double* etq = pw.etq.data();
    for (sz q = 0; q < nqcp; ++q) {
      double th1 = 0, th2 = 0;
      sz q2 = snq;
      if (q < snqc) {
        const sz q1 = ns > 0 ? q / snq : q;
        q2 = ns > 0 ? q - q1 * snq : 0;
        th1 = pw.bq[q1];
        th2 = ns > 0 ? pw.bq2[q2] : 0.0;
      }
      t1[q] = th1;
      pw.q2of[q] = q2;
      if (ns == 1) {
        vq[q] = th2;
      } else if (ns == 2) {
        vq[q] = th1;
        vq[nqcp + q] = th2;
        etq[q] = th1 * spar[0];
        etq[nqcp + q] = th2 * spar[1];
      } else if (ns == 3) {
        vq[q] = th1;
        vq[nqcp + q] = th1 * th1;
        vq[2 * nqcp + q] = th2;
        etq[q] = th1 * spar[0];
        etq[nqcp + q] = th1 * spar[1] * th1;
        etq[2 * nqcp + q] = th2 * spar[2];
      }
    }
    // products of two scale vectors, which the spar x spar block multiplies by its factor
    for (sz a = 0; a < static_cast<sz>(ns); ++a)
      for (sz b = 0; b <= a; ++b) {
        const double* va = vq + a * nqcp;
        const double* vb = vq + b * nqcp;
        double* vab = pw.vv.data() + (rowstart(a) + b) * nqcp;
        for (sz q = 0; q < nqcp; ++q) vab[q] = va[q] * vb[q];
      }

    // The subject's observations, block by block, each block at one tile of points at a time:
    // psum, derq and derq2 of every point accumulate observation by observation, as a
    // point-by-point evaluation would.
    double* psq = pw.psq.data();
    double* d1 = pw.d1.data();
    double* d2 = pw.d2.data();
    double* fac = pw.fac.data();
    std::fill(pw.psq.begin(), pw.psq.end(), 0.0);
    if (ni == 0) {
      std::fill(pw.d1.begin(), pw.d1.end(), 0.0);
      std::fill(pw.d2.begin(), pw.d2.end(), 0.0);
    }
    const sz sm = static_cast<sz>(m), zst = sm + rowstart(sm);  // zst: vd per observation in zp
    vd* zp = asvd(pw.zpair.data());
    for (sz j0 = 0; j0 < ni; j0 += obsblk) {
      const sz nb = std::min(obsblk, ni - j0);
      const bool first = j0 == 0;  // the first block starts the accumulators from zero
      // the block's design values and their products, as vd
      for (sz j = 0; j < nb; ++j) {
        const double* row = &pw.rows[(nn + j0 + j) * sm];
        vd* zj = zp + j * zst;
        for (sz k = 0; k < sm; ++k) zj[k] = vd{row[k], row[k]};
        sz pos = sm;
        for (sz a = 0; a < sm; ++a)
          for (sz b = 0; b <= a; ++b, ++pos) {
            const double zab = row[a] * row[b];
            zj[pos] = vd{zab, zab};
          }
      }
      // ncov 0: the WS variance depends on the scale point only, so it is computed once per
      // observation and scale point; the padding entry nq holds 1 and 0
      if (ns == 1) {
        for (sz j = 0; j < nb; ++j) {
          const double wtn = pw.wt[nn + j0 + j];
          double* w2 = &pw.w2[j * (snq + 1)];
          double* lw2 = &pw.lw2[j * (snq + 1)];
          for (sz q2 = 0; q2 < snq; ++q2) {
            double wsvar = guardexp(pw.bq2[q2] * spar[0] + wtn);
            if (wsvar <= small) wsvar = small;
            w2[q2] = wsvar;
            lw2[q2] = std::log(wsvar);
          }
          w2[snq] = 1;
          lw2[snq] = 0;
        }
      }
      for (sz q0 = 0; q0 < nqcp; q0 += tilew) {
        // Factors of each observation of the block at the tile's points; psum as it goes.
        const sz nreal = std::min(static_cast<sz>(tilew), snqc - q0);  // points before the padding
        for (sz j = 0; j < nb; ++j) {
          const sz n = nn + j0 + j;
          const double sigb = pw.sigb[n], xbn = pw.xb[n], yn = d.y[n], wtn = pw.wt[n];
          double wst[tilew], lwst[tilew];
          if (ns == 0) {
            std::fill(wst, wst + tilew, pw.wsv[n]);
            std::fill(lwst, lwst + tilew, pw.lwsv[n]);
          } else if (ns == 1) {
            for (int v = 0; v < tilew; ++v) {
              const sz q2 = pw.q2of[q0 + v];
              wst[v] = pw.w2[j * (snq + 1) + q2];
              lwst[v] = pw.lw2[j * (snq + 1) + q2];
            }
          } else {
            for (sz v = 0; v < nreal; ++v) {
              const sz q = q0 + v;
              double eta;
              if (ns == 2)
                eta = etq[q] + wtn + etq[nqcp + q];
              else
                eta = etq[q] + wtn + etq[nqcp + q] + etq[2 * nqcp + q];
              double wsvar = guardexp(eta);
              if (wsvar <= small) wsvar = small;
              wst[v] = wsvar;
              lwst[v] = std::log(wsvar);
            }
            std::fill(wst + nreal, wst + tilew, 1.0);
            std::fill(lwst + nreal, lwst + tilew, 0.0);
          }
          const double* __restrict tt = t1 + q0;
          double* __restrict ps = psq + q0;
          double* __restrict f = fac + j * facstride;
          for (int v = 0; v < tilew; ++v) {
            const double th1 = tt[v], ws = wst[v];
            const double e = yn - (th1 * sigb + xbn);
            const double e2w = e * e / ws;
            ps[v] += -0.5 * (e2w + (lpi2 + lwst[v]));
            f[kcq * tilew + v] = 1 - e2w;
            f[kfb * tilew + v] = -(2 / ws) * e;
            f[kfa * tilew + v] = -(e / ws) * th1 * sigb;
            f[kbb * tilew + v] = -1 / ws;
            f[kab * tilew + v] = -(0.5 / ws) * th1 * sigb;
            f[kaa * tilew + v] = (0.25 / ws) * th1 * sigb * (e - sigb * th1);
            f[ktb * tilew + v] = -(1 / ws) * e;
            f[kta * tilew + v] = -(0.5 / ws) * e * th1 * sigb;
            f[ktt * tilew + v] = -(0.5 / ws) * e * e;
          }
        }
        const sz tile = q0 / tilew;
        // first derivatives of lprob: -0.5 times those of -2 lprob
        for (int k = 0; k < npar; ++k) {
          double* dk = d1 + (tile * static_cast<sz>(npar) + static_cast<sz>(k)) * tilew;
          const sz sk = static_cast<sz>(k);
          if (k < z.p + z.r) {
            const int kind = k < z.p ? kfb : kfa;
            sweep(dk, first, nb, [&](sz j, vd* acc) {
              const vd zk = zp[j * zst + sk];
              const vd* fj = asvd(fac + j * facstride + kind * tilew);
              for (int v = 0; v < tilev; ++v) acc[v] = acc[v] - 0.5 * (fj[v] * zk);
            });
          } else if (k < m) {
            sweep(dk, first, nb, [&](sz j, vd* acc) {
              const vd zk = zp[j * zst + sk];
              const vd* cj = asvd(fac + j * facstride + kcq * tilew);
              for (int v = 0; v < tilev; ++v) acc[v] = acc[v] - 0.5 * (zk * cj[v]);
            });
          } else {
            const vd* vk = asvd(vq + (sk - sm) * nqcp + q0);
            sweep(dk, first, nb, [&](sz j, vd* acc) {
              const vd* cj = asvd(fac + j * facstride + kcq * tilew);
              for (int v = 0; v < tilev; ++v) acc[v] = acc[v] - 0.5 * (vk[v] * cj[v]);
            });
          }
        }
        // second derivatives: element (a, b) of block (A, B) is z(a) z(b) times the block factor
        sz pos = 0;
        for (int a = 0; a < npar; ++a) {
          const int ba = pw.blk[a];
          const sz sa = static_cast<sz>(a);
          for (int b = 0; b <= a; ++b, ++pos) {
            const int bb = pw.blk[b];
            const sz sb = static_cast<sz>(b);
            const int kind = ba == 0 ? kbb : ba == 1 ? (bb == 0 ? kab : kaa) : bb == 0 ? ktb : bb == 1 ? kta : ktt;
            const double* fk = fac + kind * tilew;
            double* dp = d2 + (tile * npar2 + pos) * tilew;
            if (a < m) {
              const sz zo = sm + pos;
              sweep(dp, first, nb, [&](sz j, vd* acc) {
                const vd zab = zp[j * zst + zo];
                const vd* fj = asvd(fk + j * facstride);
                for (int v = 0; v < tilev; ++v) acc[v] += zab * fj[v];
              });
            } else if (b < m) {
              const vd* va = asvd(vq + (sa - sm) * nqcp + q0);
              sweep(dp, first, nb, [&](sz j, vd* acc) {
                const vd zb = zp[j * zst + sb];
                const vd* fj = asvd(fk + j * facstride);
                for (int v = 0; v < tilev; ++v) acc[v] += va[v] * zb * fj[v];
              });
            } else {
              const vd* vab = asvd(pw.vv.data() + (rowstart(sa - sm) + (sb - sm)) * nqcp + q0);
              sweep(dp, first, nb, [&](sz j, vd* acc) {
                const vd* fj = asvd(fk + j * facstride);
                for (int v = 0; v < tilev; ++v) acc[v] += vab[v] * fj[v];
              });
            }
          }
        }
      }
    }

    // Per point: likelihood and weighted probability pra; hi sums them in point order. When the
    // subject's largest log term leaves the safe range, that term lmax is factored out of
    // lik, pra and hi (its log-likelihood is lmax + log hi); it cancels in the derivatives and the
    // empirical Bayes values. Otherwise lmax is 0 and nothing is scaled.
    double* pra = pw.praq.data();
    double lmax = -std::numeric_limits<double>::infinity(), pmax = lmax;
    for (int q = 0; q < nqc; ++q) {
      const int q1 = ns > 0 ? q / nq : q;
      const int q2 = ns > 0 ? q - q1 * nq : 0;
      double wq = ns > 0 ? pw.aq[q1] * pw.aq2[q2] : pw.aq[q1];
      if (wq <= small) wq = small;
      const double psum = psq[q], lt = std::log(wq) + psum;
      pra[q] = lt;
      if (lt > lmax || std::isnan(lt)) lmax = lt;  // a NaN stays: the pass ends non-finite
      if (psum > pmax || std::isnan(psum)) pmax = psum;
    }
    const bool scaled = !(lmax >= lsafelo && lmax <= lsafehi && pmax >= lsafelo && pmax <= lsafehi);
    if (!scaled || !std::isfinite(lmax)) lmax = 0;
    double hi = 0;
    for (int q = 0; q < nqc; ++q) {
      const double psum = psq[q];
      if (scaled) {
        pw.lik[q] = std::exp(psum - lmax);
        pra[q] = std::exp(pra[q] - lmax);
      } else {
        pw.lik[q] = psum >= logbig ? big : std::exp(psum);
        pra[q] = std::exp(pra[q]);
      }
      hi += pra[q];
    }
    // derp and derp2 add pra times each point's derivatives, point by point; the products are
    // formed a tile at a time, the sums one point after the other.
    for (sz q0 = 0; q0 < nqcp; q0 += tilew) {
      const sz tile = q0 / tilew, nreal = std::min(static_cast<sz>(tilew), snqc - q0);
      const double* d1t = d1 + tile * static_cast<sz>(npar) * tilew;
      const double* d2t = d2 + tile * npar2 * tilew;
      const vd* pv = asvd(pra + q0);
      alignas(16) double term[tilew];
      for (int k = 0; k < npar; ++k) {
        const vd* dk = asvd(d1t + static_cast<sz>(k) * tilew);
        for (int v = 0; v < tilev; ++v) asvd(term)[v] = pv[v] * dk[v];
        double sum = derp[k];
        for (sz v = 0; v < nreal; ++v) sum += term[v];
        derp[k] = sum;
      }
      sz pos = 0;
      for (int a = 0; a < npar; ++a) {
        const vd* da = asvd(d1t + static_cast<sz>(a) * tilew);
        for (int b = 0; b <= a; ++b, ++pos) {
          const vd* db = asvd(d1t + static_cast<sz>(b) * tilew);
          const vd* dp = asvd(d2t + pos * tilew);
          for (int v = 0; v < tilev; ++v) asvd(term)[v] = pv[v] * (dp[v] + db[v] * da[v]);
          double sum = derp2[pos];
          for (sz v = 0; v < nreal; ++v) sum += term[v];
          derp2[pos] = sum;
        }
      }
    }

    // Empirical Bayes step: posterior summaries with the raw point weights.
    if (z.r > 0) {
      const ebgrid eg{nq, ns, pw.bq.data(), pw.aq.data(), pw.bq2.data(), pw.aq2.data(), pw.lik.data()};
      ebsummary(eg, hi, pw.workqa.data(), i, nc2, {{}, {}, {}, {}, eb.theta, eb.psd, eb.theta2, eb.thetav});
    }

    if (hi < small) hi = small;
    pw.h[i] = lmax + std::log(hi);
    pw.logl += scaled ? lmax + std::log(hi) : std::log(hi);
    const double scal = std::exp(-std::log(hi));
    for (int k = 0; k < npar; ++k) {
      pw.derps[k] = derp[k] * scal;
      pw.der[k] += pw.derps[k];
    }
    sz pos = 0;
    for (int a = 0; a < npar; ++a) {
      const double da = pw.derps[a] * one;
      for (int b = 0; b <= a; ++b, ++pos) pw.der2a[pos] = da * pw.derps[b] + pw.der2a[pos];
    }
    for (sz e = 0; e < npar2; ++e) pw.der2b[e] = pw.der2b[e] + derp2[e] * scal;
  }
}

}  // namespace

void literalpass(const designview& d, int cycles, int nq, int ncov, const paramview& par, passresult& out,
                 const passopts& opt) {
  const int nc2 = d.nc2, p = d.p, r = d.r, s = d.s;
  const rule g = makerule(nq);
  passwork pw;
  setsizes(pw.z, cycles, p, r, cycles == 1 ? 1 : s, ncov, nq);
  const bool adaptive = cycles == 3 ? !opt.theta2.empty() : !opt.theta.empty();
  setwork(pw, d, g, adaptive ? 1 : 0);
  ebstate eb;
  eb.theta.assign(static_cast<sz>(nc2), 0.0);
  eb.psd.assign(static_cast<sz>(nc2), 0.0);
  eb.theta2.assign(static_cast<sz>(nc2) * 2, 0.0);
  eb.thetav.assign(static_cast<sz>(nc2) * 3, 0.0);
  if (adaptive && cycles == 3) {
    eb.theta2.assign(opt.theta2.begin(), opt.theta2.end());
    eb.thetav.assign(opt.thetav.begin(), opt.thetav.end());
  } else if (adaptive) {
    eb.theta.assign(opt.theta.begin(), opt.theta.end());
    eb.psd.assign(opt.psd.begin(), opt.psd.end());
  }
  runpass(d, pw, eb, g, par.beta, par.alpha, par.tau, par.spar);
  out.logl = pw.logl;
  out.der = pw.der;
  out.der2a = pw.der2a;
  out.der2b = pw.der2b;
  out.theta = eb.theta;
  out.psd = eb.psd;
  out.theta2 = eb.theta2;
  out.thetav = eb.thetav;
}

}  // namespace zelmoran

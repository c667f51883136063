// The moment-sum likelihood pass (see pass.h), in its phases: linear predictors, subject grid,
// point set-up, moments, point weights, tile derivatives, empirical Bayes step, subject slot added
// to the thread's exact sums; then the threads' sums merged and rounded once.
#include "engine/pass.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "engine/simd.h"
#include "engine/stage.h"
#include "kernel/exactsum.h"
#include "kernel/kernel.h"

namespace zelmoran {
namespace {

using sz = std::size_t;
// A subject is evaluated observation by observation unless, at every point, w'tau + l stays in
// (etalow, etahigh) (log(small) = -708.40, logbig = 709.78: the guarded exp and its floor do not
// bite there) and w'tau and l stay within +-wtlimit (their exp(-.) are normal doubles).
constexpr double etalow = -707.0, etahigh = 708.5, wtlimit = 700.0;
// The largest point term is factored out when it, or the largest log-density sum, lies beyond
// +-scaleat: inside that range exp of it, and its products with the point derivatives, stay
// normal and finite with room for nq^2 terms.
constexpr double scaleat = 600.0;
constexpr int maxscan = 4096;  // the mode scan's largest lattice


// What one subject's evaluation knows beyond its scratch.
struct subjectstate {
  sz i = 0, n0 = 0, ni = 0;   // subject, first observation, count
  double c = 0;               // centre of the first grid dimension
  sz nqc = 0, nqcp = 0;       // points of the grid, padded to whole tiles
  int modes = 1;              // modes found by the scan (reported)
  bool nested = false;        // the nested rule of the scan replaces the adapted grid
  bool literal = false;       // observation-by-observation evaluation (guards may bite)
  bool scaled = false;        // largest point term factored out
  double mterm = 0, hi = 0, sumwt = 0;
  bool summed = false;        // s1, s2: the empirical Bayes step's first sums (pointweights)
  double s1 = 0, s2 = 0;
};

// The point values the kernels read, in tiles of four points (tileslot): of tilesize(ns) values
// each, point q in lane q % 4 of tile q / 4.
inline sz tilesize(int ns) { return static_cast<sz>(tvv + lanes * ns); }
inline double* tileof(passscratch& sc, sz tsz, sz q) { return &sc.tiles[(q / lanes) * tsz + q % lanes]; }

// Linear predictors of the subject's observations: residual y - x'beta, sigma_b (guarded exp,
// floored), w'tau. The sums run as in the literal evaluation.
void linpred(const momentpass& mp, passscratch& sc, const subjectstate& st, std::span<const double> beta,
             std::span<const double> alpha, std::span<const double> tau) {
  const sz ng = static_cast<sz>(mp.m) + 1;
  for (sz j = 0; j < st.ni; ++j) {
    const sz n = st.n0 + j;
    const double* row = &mp.rows[n * ng];
    double xb = 0, ua = 0, wt = 0;
    for (int k = 0; k < mp.p; ++k) xb += row[k] * beta[k];
    for (int k = 0; k < mp.r; ++k) ua += row[mp.p + k] * alpha[k];
    for (int k = 0; k < mp.s; ++k) wt += row[mp.p + mp.r + k] * tau[k];
    double bsvar = guardexp(ua);  // form kept: guarded exp, then the floor
    if (bsvar <= small) bsvar = small;
    sc.res[j] = mp.d.y[n] - xb;
    sc.sigb[j] = std::sqrt(bsvar);
    sc.wt[j] = wt;
  }
}

// Adapted one-dimensional grid: points z*sd + mu, weights sd*phi(point)/phi(z)*a.
void adapt(const momentpass& mp, double mu, double sd, std::vector<double>& b, std::vector<double>& a) {
  const double s2pi = std::sqrt(2 * pi);
  const double rs2pi = 1 / s2pi;
  for (int k = 0; k < mp.nq; ++k) {
    b[k] = mp.gz[k] * sd + mu;
    a[k] = s2pi * sd * mp.ez[k] * rs2pi * std::exp(-(b[k] * b[k]) / 2) * mp.ga[k];  // form kept
  }
}

// Subject grid: the standard rule, or the grid adapted to the previous posterior; sets the centre.
void subjectgrid(const momentpass& mp, passscratch& sc, subjectstate& st, const passeb& eb) {
  const sz i = st.i, nc2 = static_cast<sz>(mp.d.nc2);
  std::copy(mp.ga.begin(), mp.ga.end(), sc.aq.begin());
  std::copy(mp.gz.begin(), mp.gz.end(), sc.bq.begin());
  st.c = 0;
  if (mp.r > 0 && mp.aquad == 1) {
    if (mp.ns == 0) {
      adapt(mp, eb.thetaa[i], eb.psda[i], sc.bq, sc.aq);
      st.c = eb.thetaa[i];
    } else {
      adapt(mp, eb.thetaa2[i], std::sqrt(eb.thetaav[i]), sc.bq, sc.aq);
      adapt(mp, eb.thetaa2[nc2 + i], std::sqrt(eb.thetaav[2 * nc2 + i]), sc.bq2, sc.aq2);
      st.c = eb.thetaa2[i];
    }
    if (!std::isfinite(st.c)) st.c = 0;
  } else if (mp.ns > 0) {
    std::copy(mp.ga.begin(), mp.ga.end(), sc.aq2.begin());
    std::copy(mp.gz.begin(), mp.gz.end(), sc.bq2.begin());
  }
}

// Point set-up of a rule per mode (model 3, ns >= 2): the same values from the points mt1, mt2 and
// weights mwt, point by point.
bool modesetup(const momentpass& mp, passscratch& sc, const subjectstate& st, std::span<const double> spar,
               double& lmin, double& lmax) {
  const sz nqcp = st.nqcp, nqc = st.nqc, tsz = tilesize(mp.ns);
  const int ns = mp.ns;
  const double logsmall = std::log(small);
  bool ok = true;
  lmin = 0;
  lmax = 0;
  for (sz q = 0; q < nqcp; ++q) {
    double th1 = st.c, th2 = 0, wq = 0, lwq = logsmall, l = 0, e = 1;
    if (q < nqc) {
      th1 = sc.mt1[q];
      th2 = sc.mt2[q];
      wq = sc.mwt[q];
      lwq = std::max(std::log(wq), logsmall);
      if (wq <= small) wq = small;
      const double l1 = ns == 3 ? th1 * spar[0] + th1 * spar[1] * th1 : th1 * spar[0], l2 = th2 * spar[ns - 1];
      l = l1 + l2;
      if (std::fabs(l1) <= wtlimit && std::fabs(l2) <= wtlimit)
        e = std::exp(-l1) * std::exp(-l2);
      else
        ok = false;
      lmin = q == 0 ? l : std::min(lmin, l);
      lmax = q == 0 ? l : std::max(lmax, l);
    }
    double* tp = tileof(sc, tsz, q);
    double* v = tp + tvv;
    const bool pad = q >= nqc;
    if (ns == 2) {
      v[0] = pad ? 0.0 : th1;
      v[lanes] = pad ? 0.0 : th2;
    } else {
      v[0] = pad ? 0.0 : th1;
      v[lanes] = pad ? 0.0 : th1 * th1;
      v[2 * lanes] = pad ? 0.0 : th2;
    }
    sc.t1[q] = tp[tt1] = th1;
    sc.dd[q] = tp[tdd] = th1 - st.c;
    sc.ll[q] = l;
    sc.wq[q] = wq;
    sc.lwq[q] = lwq;
    sc.ee[q] = tp[tee] = e;
  }
  return ok && lmin >= -wtlimit && lmax <= wtlimit;
}

// Point set-up: t1, d = t1 - c, the WS shift l = l1(t1) + l2(t2), E = exp(-l1) exp(-l2), the
// scale values, the floored weight wq of every point (point q = q1 nq + q2: second dimension
// fastest) and an approximation log(a1) + log(a2) of log wq (it only chooses the factored term).
// Padding points up to nqcp have zero weight. Returns whether l1, l2 and l stay within +-wtlimit;
// lmin, lmax: the range of l. With the standard rule (not adapted) every subject of a pass has the
// same points, so a thread sets them up once per pass and keeps them (sc.setupfor).
bool pointsetup(const momentpass& mp, passscratch& sc, const subjectstate& st, std::span<const double> spar,
                double& lmin, double& lmax) {
  if (st.nested) return modesetup(mp, sc, st, spar, lmin, lmax);
  const bool standard = !(mp.r > 0 && mp.aquad == 1);
  if (standard && sc.setupfor == mp.passno) {
    lmin = sc.setuplmin;
    lmax = sc.setuplmax;
    return sc.setupok;
  }
  const sz nqcp = st.nqcp, nqc = st.nqc, nq = static_cast<sz>(mp.nq), tsz = tilesize(mp.ns);
  const int ns = mp.ns;
  const double logsmall = std::log(small);
  bool ok = true;
  // per dimension: log weights (of the standard rule: the pass's), WS shift parts and their exp(-.)
  const double* la1 = standard ? mp.lga.data() : sc.la1.data();
  const double* la2 = standard ? mp.lga.data() : sc.la2.data();
  for (sz k = 0; k < nq; ++k) {
    const double t1 = sc.bq[k];
    if (!standard) sc.la1[k] = std::log(sc.aq[k]);
    sc.l1[k] = ns == 3 ? t1 * spar[0] + t1 * spar[1] * t1 : ns == 2 ? t1 * spar[0] : 0.0;
    if (ns > 0) {
      const double t2 = sc.bq2[k];
      if (!standard) sc.la2[k] = std::log(sc.aq2[k]);
      sc.l2[k] = t2 * spar[ns - 1];
    }
    if (!(std::fabs(sc.l1[k]) <= wtlimit && (ns == 0 || std::fabs(sc.l2[k]) <= wtlimit))) ok = false;
  }
  if (ns > 0 && ok)
    for (sz k = 0; k < nq; ++k) {
      sc.e1[k] = std::exp(-sc.l1[k]);
      sc.e2[k] = std::exp(-sc.l2[k]);
    }
  lmin = 0;
  lmax = 0;
  const sz n2 = ns > 0 ? nq : 1;  // points per value of the first dimension
  for (sz q1 = 0, q = 0; q1 < nq; ++q1) {
    const double th1 = sc.bq[q1], a1 = sc.aq[q1], lw1 = la1[q1], l1 = sc.l1[q1], e1 = sc.e1[q1];
    for (sz q2 = 0; q2 < n2; ++q2, ++q) {
      double th2 = 0, wq = a1, lwq = lw1, l = 0, e = 1;
      if (ns > 0) {
        th2 = sc.bq2[q2];
        wq = a1 * sc.aq2[q2];
        lwq = lw1 + la2[q2];
        l = l1 + sc.l2[q2];
        if (ok) e = e1 * sc.e2[q2];
      }
      if (wq <= small) wq = small;  // form kept: the floor of the point weight
      lwq = std::max(lwq, logsmall);
      lmin = q == 0 ? l : std::min(lmin, l);
      lmax = q == 0 ? l : std::max(lmax, l);
      double* tp = tileof(sc, tsz, q);
      double* v = tp + tvv;
      if (ns == 1) {  // scale vectors (none in models 1 and 2)
        v[0] = th2;
      } else if (ns == 2) {
        v[0] = th1;
        v[lanes] = th2;
      } else if (ns == 3) {
        v[0] = th1;
        v[lanes] = th1 * th1;
        v[2 * lanes] = th2;
      }
      sc.t1[q] = tp[tt1] = th1;
      sc.dd[q] = tp[tdd] = th1 - st.c;
      sc.ll[q] = l;
      sc.wq[q] = wq;
      sc.lwq[q] = lwq;
      sc.ee[q] = tp[tee] = e;
    }
  }
  for (sz q = nqc; q < nqcp; ++q) {  // padding
    double* tp = tileof(sc, tsz, q);
    for (int k = 0; k < ns; ++k) tp[tvv + lanes * k] = 0;
    sc.t1[q] = tp[tt1] = st.c;
    sc.dd[q] = tp[tdd] = st.c - st.c;
    sc.ll[q] = 0;
    sc.wq[q] = 0;
    sc.lwq[q] = logsmall;
    sc.ee[q] = tp[tee] = 1;
  }
  ok = ok && lmin >= -wtlimit && lmax <= wtlimit;
  if (standard) {
    sc.setupfor = mp.passno;
    sc.setupok = ok;
    sc.setuplmin = lmin;
    sc.setuplmax = lmax;
  }
  return ok;
}

// Observation weights a, a s, a rc, a s^2, a s rc, a rc^2.
inline void obsweights(double a, double s, double rc, double* w6) {
  w6[mA] = a;
  w6[mAS] = a * s;
  w6[mAR] = a * rc;
  w6[mASS] = a * s * s;
  w6[mASR] = a * s * rc;
  w6[mARR] = a * rc * rc;
}

// Moments of the subject at the centre c: observation j in lane j mod 4, each lane summed in
// observation order and the lanes added as (l0 + l1) + (l2 + l3); the plain sums of the design
// values and of w'tau in observation order.
void moments(const momentpass& mp, passscratch& sc, subjectstate& st) {
  const sz ng = static_cast<sz>(mp.m) + 1, nruns = mp.momruns.size();
  // only the entries the kernels form: the others stay zero
  for (sz k = 0; k < nruns; k += 2)
    std::fill(sc.mom4.begin() + mp.momruns[k] * lanes, sc.mom4.begin() + mp.momruns[k + 1] * lanes, 0.0);
  std::fill(sc.g1.begin(), sc.g1.end(), 0.0);
  double sumwt = 0, w6[nmom];
  double* g4 = sc.g4.data();
  double* w4 = sc.w4.data();
  for (sz j0 = 0; j0 < st.ni; j0 += lanes) {
    for (sz l = 0; l < static_cast<sz>(lanes); ++l) {
      const sz j = j0 + l;
      if (j < st.ni) {
        const double* g = &mp.rows[(st.n0 + j) * ng];
        const double s = sc.sigb[j], rc = sc.res[j] - s * st.c;
        obsweights(std::exp(-sc.wt[j]), s, rc, w6);
        for (sz k = 0; k < ng; ++k) {
          g4[k * lanes + l] = g[k];
          sc.g1[k] += g[k];
        }
        for (int k = 0; k < nmom; ++k) w4[k * lanes + l] = w6[k];
        sumwt += sc.wt[j];
      } else {  // past the subject's last observation: zero weight
        for (sz k = 0; k < ng; ++k) g4[k * lanes + l] = 0;
        for (int k = 0; k < nmom; ++k) w4[k * lanes + l] = 0;
      }
    }
    mp.kern->addmoments4(mp.shape, g4, w4, sc.mom4.data());
  }
  for (sz k = 0; k < nruns; k += 2)
    for (sz e = mp.momruns[k]; e < mp.momruns[k + 1]; ++e) sc.mom[e] = hsum4(&sc.mom4[e * lanes]);
  st.sumwt = sumwt;
}

// Plain sums of the design values (observation-by-observation subjects).
void plainsums(const momentpass& mp, passscratch& sc, const subjectstate& st) {
  const sz ng = static_cast<sz>(mp.m) + 1;
  std::fill(sc.g1.begin(), sc.g1.end(), 0.0);
  for (sz j = 0; j < st.ni; ++j) {
    const double* g = &mp.rows[(st.n0 + j) * ng];
    for (sz k = 0; k < ng; ++k) sc.g1[k] += g[k];
  }
}

// Guarded WS variance of observation j at point q, as the literal evaluation forms it.
inline double wsguarded(const passscratch& sc, sz j, sz q) {
  double wsvar = guardexp(sc.wt[j] + sc.ll[q]);
  if (wsvar <= small) wsvar = small;
  return wsvar;
}

// Moments of one point (lane `lane` of mom4) with a = 1 / the guarded WS variance and rc the
// residual at the point itself (so d = 0, E = 1 there).
void pointmoments(const momentpass& mp, passscratch& sc, const subjectstate& st, sz q, int lane) {
  const sz ng = static_cast<sz>(mp.m) + 1, nm = static_cast<sz>(nmom) * mp.ng2;
  std::fill(sc.pmom.begin(), sc.pmom.end(), 0.0);
  double w6[nmom];
  for (sz j = 0; j < st.ni; ++j) {
    const double* g = &mp.rows[(st.n0 + j) * ng];
    const double s = sc.sigb[j], e = sc.res[j] - s * sc.t1[q];
    obsweights(1 / wsguarded(sc, j, q), s, e, w6);
    mp.kern->addmoments(mp.shape, g, w6, sc.pmom.data());
  }
  for (sz e = 0; e < nm; ++e) sc.mom4[e * lanes + lane] = sc.pmom[e];
}

// Point weights: each point's log-density sum psum, likelihood lik and weighted probability
// pra = wq lik, and their sum hi in point order. When the largest term log(wq) + psum (with the
// approximate log wq) lies beyond +-scaleat it is factored out of lik, pra and hi (st.scaled,
// st.mterm); any value near the largest term serves, the results being ratios to hi.
void pointweights(const momentpass& mp, passscratch& sc, subjectstate& st) {
  const sz nqc = st.nqc, ng2 = mp.ng2, mm = rowstart(static_cast<sz>(mp.m)) + mp.m, tsz = tilesize(mp.ns);
  const double lpi2 = std::log(2 * pi), n = static_cast<double>(st.ni);
  const double arr = sc.mom[mARR * ng2 + mm], asr = sc.mom[mASR * ng2 + mm], ass = sc.mom[mASS * ng2 + mm];
  const double nlpi2 = n * lpi2;
  double mterm = -std::numeric_limits<double>::infinity(), pmax = mterm;
  for (sz q = 0; q < nqc; ++q) {
    double psum;
    if (!st.literal) {
      const double d = sc.dd[q];
      const double qq = arr - d * (2 * asr - d * ass);  // sum_j a (rc - s d)^2
      psum = -0.5 * (nlpi2 + (st.sumwt + n * sc.ll[q]) + sc.ee[q] * qq);
    } else {
      psum = 0;
      for (sz j = 0; j < st.ni; ++j) {
        const double wsvar = wsguarded(sc, j, q);
        const double e = sc.res[j] - sc.sigb[j] * sc.t1[q];
        psum += -0.5 * (e * e / wsvar + (lpi2 + std::log(wsvar)));
      }
    }
    sc.psum[q] = psum;
    mterm = std::max(mterm, sc.lwq[q] + psum);
    pmax = std::max(pmax, psum);
  }
  st.scaled = std::isfinite(mterm) && !(mterm >= -scaleat && mterm <= scaleat && pmax >= -scaleat && pmax <= scaleat);
  st.mterm = st.scaled ? mterm : 0.0;
  double hi = 0;
  const auto weight = [&](sz q) {
    const double psum = sc.psum[q] - st.mterm;
    sc.lik[q] = psum >= logbig ? big : std::exp(psum);  // form kept: the guard on exp
    const double pra = sc.wq[q] * sc.lik[q];  // wq >= small and lik <= big: no overflow, as exp(log wq + psum)
    tileof(sc, tsz, q)[tpra] = pra;
    hi += pra;
  };
  st.summed = mp.r > 0 && !st.nested;
  if (st.summed) {  // with the posterior's first sums of the empirical Bayes step, in the same order
    double s1 = 0, s2 = 0;
    if (mp.ns == 0) {
      for (sz q = 0; q < nqc; ++q) {
        weight(q);
        s1 += sc.aq[q] * (sc.bq[q] * sc.lik[q]);
      }
    } else {
      const sz nq = static_cast<sz>(mp.nq);
      for (sz q1 = 0, q = 0; q1 < nq; ++q1)
        for (sz q2 = 0; q2 < nq; ++q2, ++q) {
          weight(q);
          s1 += sc.lik[q] * sc.bq[q1] * sc.aq[q1] * sc.aq2[q2];
          s2 += sc.lik[q] * sc.bq2[q2] * sc.aq[q1] * sc.aq2[q2];
        }
    }
    st.s1 = s1;
    st.s2 = s2;
  } else {
    for (sz q = 0; q < nqc; ++q) weight(q);
  }
  for (sz q = nqc; q < st.nqcp; ++q) tileof(sc, tsz, q)[tpra] = 0;
  st.hi = hi;
}

// Second-derivative sums of a subject with shared moments: derp2 = the outer-product sums plus,
// per entry, the block's moments times the weighted sums of its point functions.
void assemble2(const momentpass& mp, passscratch& sc) {
  const sz ng2 = mp.ng2, ns = static_cast<sz>(mp.ns), nsum = static_cast<sz>(nmultof(mp.ns)) * nfn;
  for (sz c = 0; c < nsum; ++c) sc.ssum[c] = hsum4(&sc.accs[c * lanes]);
  auto mo = [&](int kind, sz pair) { return sc.mom[static_cast<sz>(kind) * ng2 + pair]; };
  const int m = mp.m;
  sz pos = 0;
  for (int a = 0; a < mp.npar; ++a) {
    const int ga = mp.gidx[a], ba = mp.blk[a];
    const sz rowa = rowstart(static_cast<sz>(ga));
    for (int b = 0; b <= a; ++b, ++pos) {
      const int bb = mp.blk[b];
      const sz pb = rowa + static_cast<sz>(mp.gidx[b]);
      sz mi = 0;
      if (b >= m)
        mi = 1 + ns + rowstart(static_cast<sz>(a - m)) + static_cast<sz>(b - m);
      else if (a >= m)
        mi = 1 + static_cast<sz>(a - m);
      const double* S = &sc.ssum[mi * nfn];
      double val;
      if (ba == 0)
        val = -S[fE] * mo(mA, pb);
      else if (ba == 1)
        val = bb == 0 ? -0.5 * (S[fEt] * mo(mAS, pb)) : 0.25 * (S[fEt] * mo(mASR, pb) - S[fEtdt] * mo(mASS, pb));
      else if (bb == 0)
        val = -(S[fE] * mo(mAR, pb) - S[fEd] * mo(mAS, pb));
      else if (bb == 1)
        val = -0.5 * (S[fEt] * mo(mASR, pb) - S[fEtd] * mo(mASS, pb));
      else
        val = -0.5 * (S[fE] * mo(mARR, pb) - 2 * S[fEd] * mo(mASR, pb) + S[fEdd] * mo(mASS, pb));
      sc.derp2[pos] = val + hsum4(&sc.acc2[pos * lanes]);
    }
  }
}

// Tile derivatives: every tile of four points through the kernel; derp and derp2 are the lane
// sums of pra times the points' derivatives, pra times (second derivatives + outer products).
void tilederivs(const momentpass& mp, passscratch& sc, const subjectstate& st) {
  const sz nqcp = st.nqcp, nqc = st.nqc, npar = static_cast<sz>(mp.npar);
  std::fill(sc.acc1.begin(), sc.acc1.end(), 0.0);
  std::fill(sc.acc2.begin(), sc.acc2.end(), 0.0);
  std::fill(sc.accs.begin(), sc.accs.end(), 0.0);
  const sz tsz = tilesize(mp.ns);
  for (sz q0 = 0; q0 < nqcp; q0 += lanes) {
    const double* tp = &sc.tiles[q0 / lanes * tsz];
    if (st.literal) {  // residuals at the points themselves: d = 0, E = 1 (the tile itself is kept)
      double* pt = sc.tile.data();
      std::copy(tp, tp + tsz, pt);
      for (int l = 0; l < lanes; ++l) {
        const sz q = q0 + static_cast<sz>(l);
        pt[tdd + l] = 0.0;
        pt[tee + l] = 1.0;
        if (q < nqc)
          pointmoments(mp, sc, st, q, l);
        else
          for (sz e = 0; e < static_cast<sz>(nmom) * mp.ng2; ++e) sc.mom4[e * lanes + l] = 0;
      }
      mp.kern->tileder(mp.shape, sc.mom4.data(), sc.g1.data(), pt, sc.dq.data(), sc.acc1.data(),
                       sc.acc2.data());
    } else {
      mp.kern->tilesums(mp.shape, sc.mom.data(), sc.g1.data(), tp, sc.dq.data(), sc.acc1.data(),
                        sc.acc2.data(), sc.accs.data());
    }
  }
  for (sz k = 0; k < npar; ++k) sc.derp[k] = hsum4(&sc.acc1[k * lanes]);
  if (st.literal)
    for (sz e = 0; e < mp.npar2; ++e) sc.derp2[e] = hsum4(&sc.acc2[e * lanes]);
  else
    assemble2(mp, sc);
}

}  // namespace

void ebsummary(const ebgrid& g, double hi, double* work, std::size_t i, std::size_t nc2, const passeb& eb) {
  const int nq = g.nq;
  if (hi <= small) hi = small;
  const double scal = std::exp(-std::log(hi));  // form kept, as the whole step
  if (g.ns == 0) {
    double t = g.summed ? g.s1 : 0.0;
    if (!g.summed)
      for (int k = 0; k < nq; ++k) t += g.aq[k] * (g.bq[k] * g.lik[k]);
    const double th = t * scal;
    for (int k = 0; k < nq; ++k) {
      const double dv = g.bq[k] - th;
      work[k] = dv * dv;
    }
    double v = 0;
    for (int k = 0; k < nq; ++k) v += g.aq[k] * g.lik[k] * work[k];
    eb.theta[i] = th;
    eb.psd[i] = std::sqrt(v * scal);
  } else {
    double t1 = g.summed ? g.s1 : 0.0, t2 = g.summed ? g.s2 : 0.0;
    if (!g.summed)
      for (int q1 = 0, q = 0; q1 < nq; ++q1)
        for (int q2 = 0; q2 < nq; ++q2, ++q) {
          t1 += g.lik[q] * g.bq[q1] * g.aq[q1] * g.aq2[q2];
          t2 += g.lik[q] * g.bq2[q2] * g.aq[q1] * g.aq2[q2];
        }
    t1 *= scal;
    t2 *= scal;
    double w1 = 0, w2 = 0, w3 = 0;
    for (int q1 = 0, q = 0; q1 < nq; ++q1) {
      const double a1 = g.aq[q1], d1 = g.bq[q1] - t1;
      for (int q2 = 0; q2 < nq; ++q2, ++q) {
        const double qmult = a1 * g.lik[q] * g.aq2[q2];
        const double d2 = g.bq2[q2] - t2;
        w1 = d1 * qmult * d1 + w1;
        w2 = d2 * qmult * d1 + w2;
        w3 = d2 * qmult * d2 + w3;
      }
    }
    eb.theta2[i] = t1;
    eb.theta2[nc2 + i] = t2;
    eb.thetav[i] = w1 * scal;
    eb.thetav[nc2 + i] = w2 * scal;
    eb.thetav[2 * nc2 + i] = w3 * scal;
  }
}


// The mode scan (pass.h): lattice half-width, coarse spacing, largest lattice, the drop below the
// top sample beyond which a local maximum cannot carry a non-negligible mass (its peak lies at most
// (h/2)^2 / (2 s^2) <= 1/8 above its samples), golden-section steps of the refinement.
constexpr double scanhalf = 7.0, scanstep = 0.2, scandrop = 30.0;
// The nested rule: the profile's drop at the ends of its intervals (e^-40 of its top), and the
// largest number of points along t1.
constexpr double profdrop = 40.0;
// The reference rule's screening margin (widepass).
constexpr double screen = 80.0;

void ebpoints(const double* t1, const double* t2, const double* wt, const double* lik, std::size_t nqc, double hi,
              std::size_t i, std::size_t nc2, const passeb& eb) {
  if (hi <= small) hi = small;
  const double scal = std::exp(-std::log(hi));
  double m1 = 0, m2 = 0;
  for (sz q = 0; q < nqc; ++q) {
    m1 += lik[q] * t1[q] * wt[q];
    m2 += lik[q] * t2[q] * wt[q];
  }
  m1 *= scal;
  m2 *= scal;
  double w1 = 0, w2 = 0, w3 = 0;
  for (sz q = 0; q < nqc; ++q) {
    const double p = wt[q] * lik[q], d1 = t1[q] - m1, d2 = t2[q] - m2;
    w1 += d1 * p * d1;
    w2 += d2 * p * d1;
    w3 += d2 * p * d2;
  }
  eb.theta2[i] = m1;
  eb.theta2[nc2 + i] = m2;
  eb.thetav[i] = w1 * scal;
  eb.thetav[nc2 + i] = w2 * scal;
  eb.thetav[2 * nc2 + i] = w3 * scal;
}

void logpost::lattice(double t0, double h, int n, double* f) const {
  for (int k = 0; k < n; ++k) {
    const double t = t0 + k * h;
    eval(&t, 1, f + k);
  }
}

void obspost::eval(const double* t1, int n, double* f) const {
  for (int k = 0; k < n; ++k) f[k] = at2(t1[k], t2);
}

double obspost::at2(double t1, double u2) const {
  const double lpi2 = std::log(2 * pi);
  const double l = (ns == 3 ? t1 * spar[0] + t1 * spar[1] * t1 : ns == 2 ? t1 * spar[0] : 0.0) + u2 * spar[ns - 1];
  double psum = 0;
  for (sz j = 0; j < ni; ++j) {
    double wsvar = guardexp(wt[j] + l);
    if (wsvar <= small) wsvar = small;
    const double e = res[j] - sigb[j] * t1;
    psum += -0.5 * (e * e / wsvar + (lpi2 + std::log(wsvar)));
  }
  return std::isnan(psum) ? -std::numeric_limits<double>::infinity() : psum - 0.5 * (t1 * t1 + u2 * u2);
}

namespace {

// The same log posterior from the subject's moments at the centre c: with d = t1 - c, the sum of
// a (rc - s d)^2 is arr - d (2 asr - d ass), and the log-density sum
// -(n log 2 pi + sum w'tau + n l + exp(-l) sum a (rc - s d)^2) / 2.
struct momentpost final : logpost {
  double arr = 0, asr = 0, ass = 0, c = 0, n = 0, base = 0;
  int ns = 0;
  const double* spar = nullptr;
  void eval(const double* t1, int cnt, double* f) const override {
    for (int k = 0; k < cnt; ++k) f[k] = at2(t1[k], t2);
  }
  // On the lattice the WS shift l(t) = A t^2 + B t + C is convex when A >= 0, so exp(-l) falls
  // away from the lattice point of least l; it is formed there once and carried along by products,
  // exp(-l(t + h)) = exp(-l(t)) exp(-(l(t + h) - l(t))), whose second factor changes by exp(-2 A h^2)
  // per step (relative rounding about k 1e-16 after k steps; direct exps where l spans over 600).
  void lattice(double t0, double h, int cnt, double* f) const override {
    const double A = ns == 3 ? spar[1] : 0.0, B = spar[0], C = t2 * spar[ns - 1];
    const auto lof = [&](int k) {
      const double t = t0 + k * h;
      return (A * t + B) * t + C;
    };
    // the lattice point of least l: the vertex's nearest, or an end when l is linear
    int kmin = B > 0 ? 0 : cnt - 1;
    if (A > 0) kmin = static_cast<int>(std::clamp(std::round((-B / (2 * A) - t0) / h), 0.0, cnt - 1.0));
    const double lmin = lof(kmin), lmax = std::max(lof(0), lof(cnt - 1));
    if (!(A >= 0 && lmax - lmin < 600 && std::isfinite(lmin) && std::isfinite(lmax))) {
      logpost::lattice(t0, h, cnt, f);
      return;
    }
    const double half2 = 0.5 * t2 * t2, big = std::numeric_limits<double>::max();
    const auto put = [&](int k, double e) {
      const double t = t0 + k * h, d = t - c;
      const double v = e * (arr - d * (2 * asr - d * ass));
      f[k] = v <= big ? -0.5 * (base + n * lof(k) + v) - (0.5 * t * t + half2) : -std::numeric_limits<double>::infinity();
    };
    const double e0 = std::exp(-lmin), q = std::exp(-2 * A * h * h);
    put(kmin, e0);
    double e = e0, r = std::exp(-(lof(kmin + 1) - lmin));  // forward ratio
    for (int k = kmin + 1; k < cnt; ++k, r *= q) put(k, e *= r);
    e = e0;
    r = std::exp(-(lof(kmin - 1) - lmin));  // backward ratio
    for (int k = kmin - 1; k >= 0; --k, r *= q) put(k, e *= r);
  }
  double at2(double t1, double u2) const override {
    const double d = t1 - c;
    const double qq = arr - d * (2 * asr - d * ass);
    const double l = (ns == 3 ? t1 * spar[0] + t1 * spar[1] * t1 : ns == 2 ? t1 * spar[0] : 0.0) + u2 * spar[ns - 1];
    const double v = std::exp(-l) * qq;
    return v <= std::numeric_limits<double>::max() ? -0.5 * (base + n * l + v) - 0.5 * (t1 * t1 + u2 * u2)
                                                   : -std::numeric_limits<double>::infinity();
  }
};

// The conditional mode u of t2 at t1 (warm start: its previous value) by Newton steps on central
// differences, halved while they do not raise F, the conditional SD sd2 (at most 1, the prior's)
// and the Laplace value lap = F(t1, u) + log sd2 of the profile. False when F has no finite value.
bool inner2(const logpost& f, double t1, double& u, double& lap, double& sd2) {
  double fu = f.at2(t1, u);
  if (!std::isfinite(fu)) {
    u = 0;
    fu = f.at2(t1, u);
    if (!std::isfinite(fu)) return false;
  }
  const double d = 1e-4;
  double c2 = -1;
  for (int it = 0; it < 60; ++it) {
    const double fp = f.at2(t1, u + d), fm = f.at2(t1, u - d);
    const double g = (fp - fm) / (2 * d);
    c2 = (fp - 2 * fu + fm) / (d * d);
    double step = c2 < 0 ? -g / c2 : (g > 0 ? 1.0 : -1.0);
    step = std::clamp(step, -2.0, 2.0);
    bool moved = false;
    for (int half = 0; half < 30 && !moved; ++half, step *= 0.5) {
      const double fn = f.at2(t1, u + step);
      if (fn >= fu) {
        u += step, fu = fn;
        moved = true;
      }
    }
    if (!moved || std::fabs(step) < 1e-10) break;
  }
  const double fp = f.at2(t1, u + d), fm = f.at2(t1, u - d);
  c2 = (fp - 2 * fu + fm) / (d * d);
  sd2 = c2 < 0 && std::isfinite(c2) ? std::min(1 / std::sqrt(-c2), 1.0) : 1.0;
  lap = fu + std::log(sd2);
  return true;
}

// The profile P(t1) (pass.h) with u the warm start of the conditional mode.
double profile(const logpost& f, double t, double& u) {
  double lap = 0, sd2 = 1;
  return inner2(f, t, u, lap, sd2) ? lap : -std::numeric_limits<double>::infinity();
}

}  // namespace

void findmodes(const logpost& f, double c, double sdc, std::vector<double>& tw, std::vector<double>& fw,
               modeset& ms) {
  ms.n = 0;
  if (!std::isfinite(c)) c = 0;
  const double sw = std::isfinite(sdc) && sdc > 0 ? std::min(sdc, 1.0) : 1.0;
  const double lo = std::min(-scanhalf, c - scanhalf * sw), hi = std::max(scanhalf, c + scanhalf * sw);
  int n = 0, top = 0;
  // At most maxscan + 3 lattice points however far the previous centre lies (a wild step can put
  // it anywhere): a coarser lattice there, where the prior leaves no mass anyway.
  double h = std::max(scanstep, (hi - lo) / maxscan);
  const auto lattice = [&](double step) {
    const double k0 = std::floor(lo / step), k1 = std::ceil(hi / step);
    n = static_cast<int>(k1 - k0) + 1;
    if (tw.size() < static_cast<sz>(n)) tw.resize(static_cast<sz>(n)), fw.resize(static_cast<sz>(n));
    for (int k = 0; k < n; ++k) tw[static_cast<sz>(k)] = (k0 + k) * step;
    f.lattice(k0 * step, step, n, fw.data());
  };
  const auto settop = [&] {
    top = 0;
    for (int k = 0; k < n; ++k) {
      if (std::isnan(fw[static_cast<sz>(k)])) fw[static_cast<sz>(k)] = -std::numeric_limits<double>::infinity();
      if (fw[static_cast<sz>(k)] > fw[static_cast<sz>(top)]) top = k;
    }
  };
  const auto latticesd = [&](int k) {  // SD from the lattice's second difference at k
    if (k == 0 || k == n - 1) return h;
    const sz u = static_cast<sz>(k);
    const double c2 = (fw[u + 1] - 2 * fw[u] + fw[u - 1]) / (h * h);
    return c2 < 0 && std::isfinite(c2) ? 1 / std::sqrt(-c2) : h;
  };
  const auto candidates = [&] {
    std::vector<int> cand;
    const double ftop = fw[static_cast<sz>(top)];
    for (int k = 0; k < n; ++k) {
      const sz u = static_cast<sz>(k);
      if (fw[u] >= ftop - scandrop && (k == 0 || fw[u] > fw[u - 1]) && (k == n - 1 || fw[u] >= fw[u + 1]))
        cand.push_back(k);
    }
    return cand;
  };
  lattice(h);
  settop();
  if (!std::isfinite(fw[static_cast<sz>(top)])) return;
  const double sdtop = latticesd(top);
  if (sdtop < h / 1.5) {  // a narrow main mode: the others are as narrow, a finer lattice sees them
    h = std::max(sdtop, (hi - lo) / maxscan);
    lattice(h);
    settop();
  }
  ms.n = 1;
  if (candidates().size() < 2) return;
  // Several maxima along t1: the profile P(t1) = F(t1, u(t1)) + log sd2(t1) on the same lattice
  // (the log marginal posterior of t1 to Laplace's accuracy); its maxima, their SDs from second
  // differences and their masses; the intervals where it is within profdrop of its top.
  double u = f.t2;
  for (int k = 0; k < n; ++k) fw[static_cast<sz>(k)] = profile(f, tw[static_cast<sz>(k)], u);
  settop();
  ms.n = 0;
  const double ptop = fw[static_cast<sz>(top)];
  if (!std::isfinite(ptop)) return;
  double lmass[maxscan / 2 + 2], lbest = -std::numeric_limits<double>::infinity(), sdmin = h;
  int nm = 0;
  const std::vector<int> cand = candidates();
  for (int k : cand) {
    const double sd = latticesd(k);
    lmass[nm] = fw[static_cast<sz>(k)] + std::log(sd);
    lbest = std::max(lbest, lmass[nm++]);
  }
  for (int j = 0; j < nm; ++j)
    if (lmass[j] >= lbest + std::log(negligible)) {
      ++ms.n;
      sdmin = std::min(sdmin, latticesd(cand[static_cast<sz>(j)]));
    }
  ms.n = std::min(ms.n, maxmodes);
  ms.h = sdmin / 1.5;
  ms.nint = 0;
  double length = 0;
  for (int k = 0; k < n; ++k) {
    const sz q = static_cast<sz>(k);
    const bool in = fw[q] >= ptop - profdrop;
    if (in && (k == 0 || fw[q - 1] < ptop - profdrop)) {
      if (ms.nint == maxints) break;
      ms.lo[ms.nint] = tw[q] - h;
    }
    if (in && (k == n - 1 || fw[q + 1] < ptop - profdrop)) {
      ms.hi[ms.nint] = tw[q] + h;
      length += ms.hi[ms.nint] - ms.lo[ms.nint];
      ++ms.nint;
    }
  }
  // at most maxnodes points along t1
  ms.h = std::max(ms.h, length / (maxnodes - 2 * maxints));
  ms.nested = ms.nint > 0;
}

int moderule(const modeset& ms, const logpost& f, std::span<const double> gz, std::span<const double> ga,
             std::span<const double> ez, double* t1, double* t2, double* wt) {
  const sz nq = gz.size();
  const double rs2pi = 1 / std::sqrt(2 * pi);
  sz q = 0;
  double u = f.t2;
  for (int k = 0; k < ms.nint; ++k) {
    const int nodes = static_cast<int>(std::ceil((ms.hi[k] - ms.lo[k]) / ms.h)) + 1;
    for (int a = 0; a < nodes; ++a) {
      const double v = ms.lo[k] + a * ms.h;
      const double w1 = ms.h * rs2pi * std::exp(-(v * v) / 2);  // the trapezoidal weight times phi(v)
      double lap = 0, sd2 = 1;
      if (!inner2(f, v, u, lap, sd2)) u = f.t2, sd2 = 1;
      for (sz b = 0; b < nq; ++b, ++q) {
        const double x = u + sd2 * gz[b];
        t1[q] = v;
        t2[q] = x;
        wt[q] = w1 * (sd2 * ez[b] * ga[b] * std::exp(-(x * x) / 2));
      }
    }
  }
  return static_cast<int>(q);
}

namespace {

// The nested rule of ms into the scratch, whose point arrays grow to it when they are too short
// (only subjects with several maxima need them longer than the adapted grid).
int nestedgrid(const momentpass& mp, passscratch& sc, const modeset& ms, const logpost& f) {
  const sz need = (static_cast<sz>(maxnodes) * static_cast<sz>(mp.nq) + lanes - 1) / lanes * lanes;
  if (sc.mt1.size() < need) {
    for (auto* v : {&sc.t1, &sc.dd, &sc.ee, &sc.ll, &sc.wq, &sc.lwq, &sc.psum, &sc.lik, &sc.mt1, &sc.mt2, &sc.mwt})
      v->resize(need);
    sc.tiles.resize(need / lanes * tilesize(mp.ns));
  }
  return moderule(ms, f, mp.gz, mp.ga, mp.ez, sc.mt1.data(), sc.mt2.data(), sc.mwt.data());
}

// The scan of subject st (pass.h), after its moments: true when its posterior has several modes,
// whose grid then replaces the adapted one (mt1, mt2, mwt; st's point counts and modes).
bool severalmodes(const momentpass& mp, passscratch& sc, subjectstate& st, const passeb& eb,
                  std::span<const double> spar) {
  const sz i = st.i, nc2 = static_cast<sz>(mp.d.nc2);
  const double t2 = std::isfinite(eb.thetaa2[nc2 + i]) ? eb.thetaa2[nc2 + i] : 0.0;
  const double sd1 = std::sqrt(eb.thetaav[i]);
  modeset ms;
  int count = 0;
  if (st.literal) {
    obspost f;
    f.res = sc.res.data(), f.sigb = sc.sigb.data(), f.wt = sc.wt.data(), f.ni = st.ni;
    f.ns = mp.ns, f.spar = spar.data(), f.t2 = t2;
    findmodes(f, st.c, sd1, sc.scant, sc.scanf, ms);
    if (ms.nested) count = nestedgrid(mp, sc, ms, f);
  } else {
    const sz ng2 = mp.ng2, mm = rowstart(static_cast<sz>(mp.m)) + mp.m;
    momentpost f;
    f.arr = sc.mom[mARR * ng2 + mm], f.asr = sc.mom[mASR * ng2 + mm], f.ass = sc.mom[mASS * ng2 + mm];
    f.c = st.c, f.n = static_cast<double>(st.ni);
    f.base = f.n * std::log(2 * pi) + st.sumwt;
    f.t2 = t2, f.ns = mp.ns, f.spar = spar.data();
    findmodes(f, st.c, sd1, sc.scant, sc.scanf, ms);
    if (ms.nested) count = nestedgrid(mp, sc, ms, f);
  }
  if (!ms.nested) return false;
  st.modes = ms.n;
  st.nested = true;
  st.nqc = static_cast<sz>(count);
  st.nqcp = (st.nqc + lanes - 1) / lanes * lanes;
  return true;
}

// Empirical Bayes step of the subject.
void ebstep(const momentpass& mp, passscratch& sc, const subjectstate& st, const passeb& eb) {
  if (st.nested) {
    ebpoints(sc.mt1.data(), sc.mt2.data(), sc.mwt.data(), sc.lik.data(), st.nqc, st.hi, st.i,
             static_cast<sz>(mp.d.nc2), eb);
    return;
  }
  ebgrid g{mp.nq, mp.ns, sc.bq.data(), sc.aq.data(), sc.bq2.data(), sc.aq2.data(), sc.lik.data()};
  g.summed = st.summed, g.s1 = st.s1, g.s2 = st.s2;
  ebsummary(g, st.hi, sc.workqa.data(), st.i, static_cast<sz>(mp.d.nc2), eb);
}

// Subject slot: log h (with the factored term), derp / h, the outer product of derp / h with
// itself (packed) and derp2 / h, added to the thread's exact sums (layout of momentpass::sums).
void subjectslot(const momentpass& mp, passscratch& sc, const subjectstate& st) {
  double hi = st.hi;
  if (hi < small) hi = small;  // form kept: the floor of h, then scal = exp(-log h)
  const double scal = std::exp(-std::log(hi));
  const sz npar = static_cast<sz>(mp.npar), npar2 = mp.npar2;
  double* slot = sc.slot.data();
  slot[0] = st.scaled ? st.mterm + std::log(hi) : std::log(hi);
  double* derps = slot + 1;
  for (sz k = 0; k < npar; ++k) derps[k] = sc.derp[k] * scal;
  double* der2a = derps + npar;
  double* der2b = der2a + npar2;
  sz pos = 0;
  for (sz a = 0; a < npar; ++a)
    for (sz b = 0; b <= a; ++b, ++pos) der2a[pos] = derps[a] * derps[b];
  for (sz e = 0; e < npar2; ++e) der2b[e] = sc.derp2[e] * scal;
  exactaddrow(sc.part, slot);
}

// The whole evaluation of subject i (absolute index), added to the thread's exact sums.
void subject(momentpass& mp, passscratch& sc, sz i, const passeb& eb, std::span<const double> beta,
             std::span<const double> alpha, std::span<const double> tau, std::span<const double> spar) {
  subjectstate st;
  st.i = i;
  st.n0 = mp.start[i];
  st.ni = mp.start[i + 1] - mp.start[i];
  st.nqc = static_cast<sz>(mp.nqc);
  st.nqcp = mp.nqcp;
  linpred(mp, sc, st, beta, alpha, tau);
  subjectgrid(mp, sc, st, eb);
  double lmin = 0, lmax = 0;
  bool normal = pointsetup(mp, sc, st, spar, lmin, lmax);
  for (sz j = 0; j < st.ni && normal; ++j) {
    const double wt = sc.wt[j];
    normal = std::fabs(wt) <= wtlimit && wt + lmin > etalow && wt + lmax < etahigh;
  }
  st.literal = !normal;
  if (st.literal)
    plainsums(mp, sc, st);
  else
    moments(mp, sc, st);
  if (mp.scan && severalmodes(mp, sc, st, eb, spar)) {
    // The rule per mode replaces the adapted grid; the guards are checked on its points.
    normal = pointsetup(mp, sc, st, spar, lmin, lmax);
    for (sz j = 0; j < st.ni && normal; ++j) {
      const double wt = sc.wt[j];
      normal = std::fabs(wt) <= wtlimit && wt + lmin > etalow && wt + lmax < etahigh;
    }
    st.literal = st.literal || !normal;  // moments hold the plain sums too
  }
  pointweights(mp, sc, st);
  tilederivs(mp, sc, st);
  if (mp.r > 0) ebstep(mp, sc, st, eb);
  subjectslot(mp, sc, st);
  mp.modes[i - static_cast<sz>(mp.first)] = st.modes;
}

void sizescratch(const momentpass& mp, passscratch& sc, sz maxni) {
  const sz nq = static_cast<sz>(mp.nq), nqcp = mp.nqcp, npar = static_cast<sz>(mp.npar);
  const sz nm = static_cast<sz>(nmom) * mp.ng2, ng = static_cast<sz>(mp.m) + 1;
  sc.gap.assign(1024, 0.0);  // keeps the threads' small arrays off each other's cache lines
  for (auto* v : {&sc.res, &sc.sigb, &sc.wt}) v->assign(maxni, 0.0);
  for (auto* v : {&sc.bq, &sc.aq, &sc.bq2, &sc.aq2, &sc.workqa, &sc.la1, &sc.la2, &sc.l1, &sc.l2, &sc.e1, &sc.e2})
    v->assign(nq, 0.0);
  for (auto* v : {&sc.t1, &sc.dd, &sc.ee, &sc.ll, &sc.wq, &sc.lwq, &sc.psum, &sc.lik}) v->assign(nqcp, 0.0);
  sc.tiles.assign(nqcp / lanes * tilesize(mp.ns), 0.0);
  sc.mom.assign(nm, 0.0);
  sc.pmom.assign(nm, 0.0);
  sc.mom4.assign(nm * lanes, 0.0);
  sc.g1.assign(ng, 0.0);
  sc.g4.assign(ng * lanes, 0.0);
  sc.w4.assign(static_cast<sz>(nmom) * lanes, 0.0);
  sc.tile.assign(tilesize(mp.ns), 0.0);
  sc.dq.assign(npar * lanes, 0.0);
  sc.acc1.assign(npar * lanes, 0.0);
  sc.acc2.assign(mp.npar2 * lanes, 0.0);
  sc.accs.assign(static_cast<sz>(nmultof(mp.ns)) * nfn * lanes, 0.0);
  sc.ssum.assign(static_cast<sz>(nmultof(mp.ns)) * nfn, 0.0);
  sc.derp.assign(npar, 0.0);
  sc.derp2.assign(mp.npar2, 0.0);
  sc.slot.assign(1 + npar + 2 * mp.npar2, 0.0);
  exactrowzero(sc.part, static_cast<int>(1 + npar + 2 * mp.npar2));
  sc.scant.assign(mp.scan ? 128 : 0, 0.0);  // the scan's lattice, grown when it needs more
  sc.scanf.assign(mp.scan ? 128 : 0, 0.0);
  for (auto* v : {&sc.mt1, &sc.mt2, &sc.mwt}) v->clear();
  sc.gap2.assign(1024, 0.0);
}

}  // namespace

void setpass(momentpass& mp, const designview& d, int cycles, int s, int ncov, int nq, int aquad,
             std::span<const double> gz, std::span<const double> ga, int first, int count,
             workpool& pool, int isa, const momentpass* share) {
  mp.cycles = cycles;
  mp.p = d.p;
  mp.r = d.r;
  mp.s = s;
  mp.ns = cycles == 3 ? ncov + 1 : 0;
  mp.m = d.p + d.r + s;
  mp.npar = mp.m + mp.ns;
  mp.npar2 = packedsize(static_cast<sz>(mp.npar));
  mp.nq = nq;
  mp.nqc = cycles == 3 ? nq * nq : nq;
  mp.nqcp = (static_cast<sz>(mp.nqc) + lanes - 1) / lanes * lanes;
  mp.aquad = aquad;
  mp.scan = cycles == 3 && ncov >= 1 && aquad == 1 && d.r > 0;
  mp.first = first;
  mp.count = count;
  mp.d = d;
  const sz ng = static_cast<sz>(mp.m) + 1, nobs = static_cast<sz>(d.nobs), nc2 = static_cast<sz>(d.nc2);
  mp.ng2 = packedsize(ng);
  mp.gz.assign(gz.begin(), gz.end());
  mp.ga.assign(ga.begin(), ga.end());
  mp.ez.assign(static_cast<sz>(nq), 0.0);
  for (int k = 0; k < nq; ++k) mp.ez[k] = std::exp(gz[k] * gz[k] / 2);
  mp.lga.assign(static_cast<sz>(nq), 0.0);
  for (int k = 0; k < nq; ++k) mp.lga[k] = std::log(ga[k]);
  if (share != nullptr && share->rows && share->p == mp.p && share->r == mp.r && share->s == mp.s &&
      share->d.nobs == d.nobs && share->d.x.data() == d.x.data() && share->d.u.data() == d.u.data() &&
      share->d.w.data() == d.w.data()) {
    mp.rows = share->rows;
  } else {
    // Every element is written below, in blocks of observations on the pool's threads.
    std::shared_ptr<double[]> rows = std::make_shared_for_overwrite<double[]>(std::max<sz>(1, nobs * ng));
    constexpr sz block = 4096;
    pool.run(static_cast<int>((nobs + block - 1) / block), [&](int task, int) {
      const sz n0 = static_cast<sz>(task) * block, n1 = std::min(nobs, n0 + block);
      for (sz n = n0; n < n1; ++n) {
        double* row = &rows[n * ng];
        for (int k = 0; k < d.p; ++k) row[k] = d.x[static_cast<sz>(k) * nobs + n];
        for (int k = 0; k < d.r; ++k) row[d.p + k] = d.u[static_cast<sz>(k) * nobs + n];
        for (int k = 0; k < s; ++k) row[d.p + d.r + k] = d.w[static_cast<sz>(k) * nobs + n];
        row[mp.m] = 1;
      }
    });
    mp.rows = std::move(rows);
  }
  mp.start.assign(nc2 + 1, 0);
  for (sz i = 0; i < nc2; ++i) mp.start[i + 1] = mp.start[i] + static_cast<sz>(d.idni[nc2 + i]);
  mp.gidx.assign(static_cast<sz>(mp.npar), 0);
  mp.blk.assign(static_cast<sz>(mp.npar), 0);
  for (int k = 0; k < mp.npar; ++k) {
    mp.gidx[k] = std::min(k, mp.m);
    mp.blk[k] = k < mp.p ? 0 : k < mp.p + mp.r ? 1 : 2;
  }
  mp.shape = kernshape{mp.p, mp.r, s, mp.ns, mp.m, mp.npar, static_cast<int>(ng), static_cast<int>(mp.ng2),
                       mp.gidx.data(), mp.blk.data()};
  mp.momruns.clear();
  for (int kind = 0; kind < nmom; ++kind) {
    const pairrange pr = momentpairs(mp.shape, kind);
    for (int i = pr.rlo; i < pr.rhi; ++i) {
      const sz row = static_cast<sz>(kind) * mp.ng2 + rowstart(static_cast<sz>(i));
      mp.momruns.push_back(row + static_cast<sz>(pr.clo));
      mp.momruns.push_back(row + static_cast<sz>(std::min(i + 1, pr.chi)));
    }
  }
  mp.isa = isa;
  mp.kern = &kernelsfor(isa);
  const sz npar = static_cast<sz>(mp.npar);
  mp.sums.assign(1 + npar + 2 * mp.npar2, exactsum{});
  mp.modes.assign(static_cast<sz>(count), 1);
  sz maxni = 0;
  for (int i = first; i < first + count; ++i) maxni = std::max(maxni, mp.start[i + 1] - mp.start[i]);
  const int nt = pool.size();
  mp.scratch.assign(static_cast<sz>(nt), passscratch{});
  for (passscratch& sc : mp.scratch) sizescratch(mp, sc, maxni);
  mp.chunk = std::max<sz>(1, static_cast<sz>(count) / (static_cast<sz>(nt) * 16));
  mp.der.assign(npar, 0.0);
  mp.der2a.assign(mp.npar2, 0.0);
  mp.der2b.assign(mp.npar2, 0.0);
}

void roundsums(momentpass& mp) {
  roundpass(mp.sums, static_cast<sz>(mp.npar), mp.logl, mp.der, mp.der2a, mp.der2b);
}

void runmoments(momentpass& mp, workpool& pool, const passeb& eb, std::span<const double> beta,
                std::span<const double> alpha, std::span<const double> tau,
                std::span<const double> spar) {
  const sz count = static_cast<sz>(mp.count), first = static_cast<sz>(mp.first);
  if (mp.scratch.size() < static_cast<sz>(pool.size())) {
    sz maxni = 0;
    for (sz i = first; i < first + count; ++i) maxni = std::max(maxni, mp.start[i + 1] - mp.start[i]);
    mp.scratch.resize(static_cast<sz>(pool.size()));
    for (passscratch& sc : mp.scratch) sizescratch(mp, sc, maxni);
  }
  ++mp.passno;  // the standard rule's point set-up is kept per thread within a pass
  for (passscratch& sc : mp.scratch) exactrowzero(sc.part, static_cast<int>(mp.sums.size()));
  const sz ntasks = (count + mp.chunk - 1) / mp.chunk;
  pool.run(static_cast<int>(ntasks), [&](int task, int thread) {
    passscratch& sc = mp.scratch[static_cast<sz>(thread)];
    const sz i0 = static_cast<sz>(task) * mp.chunk, i1 = std::min(count, i0 + mp.chunk);
    for (sz k = i0; k < i1; ++k) subject(mp, sc, first + k, eb, beta, alpha, tau, spar);
  });
  // The threads' exact sums merged (in any order: the same bits) and rounded once.
  exactrow& total = mp.scratch[0].part;
  for (sz t = 1; t < mp.scratch.size(); ++t) exactrowmerge(total, mp.scratch[t].part);
  for (sz e = 0; e < mp.sums.size(); ++e) mp.sums[e] = exactrowsum(total, static_cast<int>(e));
  roundsums(mp);
}

namespace {

// inner2 for the moment form, by Newton steps on the exact derivatives. At t1 the log posterior in
// t2 is G(t2) = -(base + n l + E qq) / 2 - (t1^2 + t2^2) / 2 with l = l1(t1) + sd t2, E = exp(-l)
// and qq the moment sum at t1, so G' = sd (E qq - n) / 2 - t2 and G'' = -sd^2 E qq / 2 - 1 < 0
// (one mode, one exp per step). Steps as inner2's (at most 2, halved while G does not rise);
// sd2 = 1 / sqrt(-G'') at the mode, at most 1. Falls back to inner2 where qq < 0 or a value is
// not finite.
bool inner2moment(const momentpost& f, double t1, double& u, double& lap, double& sd2) {
  const int ns = f.ns;
  const double* spar = f.spar;
  const double sd = spar[ns - 1], d = t1 - f.c;
  const double qq = f.arr - d * (2 * f.asr - d * f.ass);
  const double l1 = ns == 3 ? t1 * spar[0] + t1 * spar[1] * t1 : ns == 2 ? t1 * spar[0] : 0.0;
  if (!(qq >= 0) || !std::isfinite(u)) return inner2(f, t1, u, lap, sd2);
  // G and E at t2 (the arithmetic of momentpost::at2)
  const auto at = [&](double t2, double& g, double& e) {
    const double l = l1 + t2 * sd;
    e = std::exp(-l);
    const double v = e * qq;
    g = v <= std::numeric_limits<double>::max() ? -0.5 * (f.base + f.n * l + v) - 0.5 * (t1 * t1 + t2 * t2)
                                                : -std::numeric_limits<double>::infinity();
  };
  double g = 0, e = 0;
  at(u, g, e);
  if (!std::isfinite(g)) return inner2(f, t1, u, lap, sd2);
  for (int it = 0; it < 60; ++it) {
    const double g1 = 0.5 * sd * (e * qq - f.n) - u, g2 = -0.5 * sd * sd * e * qq - 1;
    double step = std::clamp(-g1 / g2, -2.0, 2.0);
    bool moved = false;
    for (int half = 0; half < 30 && !moved; ++half) {
      double gn = 0, en = 0;
      at(u + step, gn, en);
      if (gn >= g) {
        u += step, g = gn, e = en;
        moved = true;
      } else {
        step *= 0.5;
      }
    }
    if (!moved || std::fabs(step) < 1e-12) break;
  }
  const double c2 = -0.5 * sd * sd * e * qq - 1;
  if (!std::isfinite(c2)) return inner2(f, t1, u, lap, sd2);
  sd2 = std::min(1 / std::sqrt(-c2), 1.0);
  lap = g + std::log(sd2);
  return true;
}

}  // namespace

void widepass(const momentpass& mp, workpool& pool, const passeb& eb, std::span<const double> beta,
              std::span<const double> alpha, std::span<const double> tau, std::span<const double> spar, int nq2,
              std::vector<double>& logl) {
  const sz nc2 = static_cast<sz>(mp.d.nc2);
  logl.assign(nc2, 0.0);
  const rule g = makerule(nq2);
  std::vector<double> ez(static_cast<sz>(nq2));
  for (int k = 0; k < nq2; ++k) ez[static_cast<sz>(k)] = std::exp(g.z[static_cast<sz>(k)] * g.z[static_cast<sz>(k)] / 2);
  sz maxni = 0;
  for (sz i = 0; i < nc2; ++i) maxni = std::max(maxni, mp.start[i + 1] - mp.start[i]);
  struct work {
    passscratch sc;
    std::vector<double> t1, lap, u, sd2;
  };
  std::vector<work> ws(static_cast<sz>(pool.size()));
  for (work& w : ws) {
    for (auto* v : {&w.sc.res, &w.sc.sigb, &w.sc.wt}) v->assign(maxni, 0.0);
  }
  const sz chunk = std::max<sz>(1, nc2 / (static_cast<sz>(pool.size()) * 16));
  const double lpi2 = std::log(2 * pi);
  pool.run(static_cast<int>((nc2 + chunk - 1) / chunk), [&](int task, int thread) {
    work& w = ws[static_cast<sz>(thread)];
    for (sz i = static_cast<sz>(task) * chunk; i < std::min(nc2, (static_cast<sz>(task) + 1) * chunk); ++i) {
      subjectstate st;
      st.i = i;
      st.n0 = mp.start[i];
      st.ni = mp.start[i + 1] - mp.start[i];
      linpred(mp, w.sc, st, beta, alpha, tau);
      const double m1 = std::isfinite(eb.theta2[i]) ? eb.theta2[i] : 0.0;
      const double m2 = std::isfinite(eb.theta2[nc2 + i]) ? eb.theta2[nc2 + i] : 0.0;
      const double s1 = std::isfinite(eb.thetav[i]) && eb.thetav[i] > 0 ? std::min(std::sqrt(eb.thetav[i]), 1.0) : 1.0;
      bool normal = true;
      double arr = 0, asr = 0, ass = 0, sumwt = 0;
      for (sz j = 0; j < st.ni; ++j) {
        const double wt = w.sc.wt[j], sb = w.sc.sigb[j], rc = w.sc.res[j] - sb * m1;
        normal = normal && std::fabs(wt) <= wtlimit;
        const double a = std::exp(-wt);
        arr += a * rc * rc;
        asr += a * sb * rc;
        ass += a * sb * sb;
        sumwt += wt;
      }
      obspost fo;
      fo.res = w.sc.res.data(), fo.sigb = w.sc.sigb.data(), fo.wt = w.sc.wt.data(), fo.ni = st.ni;
      fo.ns = mp.ns, fo.spar = spar.data(), fo.t2 = m2;
      momentpost fm;
      fm.arr = arr, fm.asr = asr, fm.ass = ass, fm.c = m1, fm.n = static_cast<double>(st.ni);
      fm.base = fm.n * lpi2 + sumwt, fm.t2 = m2, fm.ns = mp.ns, fm.spar = spar.data();
      const logpost& f = normal ? static_cast<const logpost&>(fm) : static_cast<const logpost&>(fo);
      // spacing from the highest point of a coarse lattice along t1
      const double lo = std::min(-9.0, m1 - 9 * s1), hi = std::max(9.0, m1 + 9 * s1);
      double h = 0.2;
      {
        const int n = static_cast<int>(std::ceil((hi - lo) / h)) + 1;
        double best = -std::numeric_limits<double>::infinity(), sd = h;
        double fprev = -std::numeric_limits<double>::infinity(), fcur = f.at2(lo, m2);
        for (int k = 0; k < n; ++k) {
          const double fnext = k + 1 < n ? f.at2(lo + (k + 1) * h, m2) : -std::numeric_limits<double>::infinity();
          if (fcur > best) {
            best = fcur;
            const double c2 = (fnext - 2 * fcur + fprev) / (h * h);
            sd = c2 < 0 && std::isfinite(c2) ? 1 / std::sqrt(-c2) : h;
          }
          fprev = fcur, fcur = fnext;
        }
        h = std::max(std::min(0.2, sd / 2), (hi - lo) / 65536);
      }
      // Screening on a coarse grid (spacing 0.25): the profile's Laplace values; the even grid
      // is laid only over coarse intervals with an end within screen of the largest (a mode
      // between two coarse points lies at most 0.125 from one, its value there at most
      // 0.125^2 / (2 s^2) below its top: 20 for s = 0.02).
      const double hc = 0.25;
      const int nc = static_cast<int>(std::ceil((hi - lo) / hc)) + 1;
      w.lap.assign(static_cast<sz>(nc), -std::numeric_limits<double>::infinity());
      double u = m2, lapmax = -std::numeric_limits<double>::infinity();
      for (int k = 0; k < nc; ++k) {
        double lap = 0, sd2 = 1;
        if (normal ? inner2moment(fm, lo + k * hc, u, lap, sd2) : inner2(f, lo + k * hc, u, lap, sd2))
          w.lap[static_cast<sz>(k)] = lap;
        lapmax = std::max(lapmax, w.lap[static_cast<sz>(k)]);
      }
      // log I(t1) = log of (1 / 2 pi) sd2 sqrt(2 pi) sum_b a_b exp(z_b^2 / 2) exp(F(t1, u + sd2 z_b))
      double total = 0;
      const double lref = lapmax;
      u = m2;
      for (int k = 0; k + 1 < nc && std::isfinite(lref); ++k) {
        if (!(std::max(w.lap[static_cast<sz>(k)], w.lap[static_cast<sz>(k) + 1]) >= lapmax - screen)) continue;
        const double a0 = lo + k * hc;
        const long j0 = static_cast<long>(std::ceil((a0 - lo) / h)), j1 = static_cast<long>(std::ceil((a0 + hc - lo) / h));
        for (long j = j0; j < j1; ++j) {  // the even grid's points in [a0, a0 + hc)
          const double t = lo + static_cast<double>(j) * h;
          double lap = 0, sd2 = 1;
          if (!(normal ? inner2moment(fm, t, u, lap, sd2) : inner2(f, t, u, lap, sd2)) || !(lap >= lapmax - 60))
            continue;
          double in = 0;
          for (int b = 0; b < nq2; ++b) {
            const sz bb = static_cast<sz>(b);
            in += g.a[bb] * ez[bb] * std::exp(f.at2(t, u + sd2 * g.z[bb]) - lref);
          }
          total += in * sd2;
        }
      }
      logl[i] = std::isfinite(lref) ? lref + std::log(total * h / std::sqrt(2 * pi))
                                    : -std::numeric_limits<double>::infinity();
    }
  });
}

}  // namespace zelmoran

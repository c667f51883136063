// Starting values: subject summaries, least-squares fits and the random-intercept EM.
#include "start/start.h"

#include <cmath>
#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <type_traits>
#include <vector>

#include "kernel/exactsum.h"
#include "kernel/kernel.h"

namespace zelmoran {

namespace {

using sz = std::size_t;

// One sum of products: *out = the exact sum over l < n of the products a[l] * b[l], rounded once.
struct dotsum {
  const double* a;
  const double* b;
  double* out;
};

template <int K>
void dotgroup(const dotsum* d, sz n) {
  exactlong sum[K];
  const double* a[K];
  const double* b[K];
  for (int k = 0; k < K; ++k) {
    a[k] = d[k].a;
    b[k] = d[k].b;
  }
  double prod[512];  // a block of products at a time
  for (sz l0 = 0; l0 < n; l0 += 512) {
    const sz len = std::min<sz>(512, n - l0);
    for (int k = 0; k < K; ++k) {
      for (sz l = 0; l < len; ++l) prod[l] = a[k][l0 + l] * b[k][l0 + l];
      exactadd(sum[k], std::span<const double>(prod, len));
    }
  }
  for (int k = 0; k < K; ++k) *d[k].out = exactvalue(sum[k]);
}

// The sums of sums, several to a task (each is a chain of n additions: a task runs a few side by
// side), extra tasks after them: extra(t) for t = 0..nextra-1.
void dotsums(const std::vector<dotsum>& sums, sz n, const taskrunner& run, int nextra = 0,
             const std::function<void(int)>& extra = {}) {
  const sz per = run.threads > 1 ? 1 : 3;
  const int ngroups = static_cast<int>((sums.size() + per - 1) / per);
  run(ngroups + nextra, [&](int t) {
    if (t >= ngroups) {
      extra(t - ngroups);
      return;
    }
    const sz first = static_cast<sz>(t) * per, count = std::min(per, sums.size() - first);
    if (count == 3)
      dotgroup<3>(&sums[first], n);
    else if (count == 2)
      dotgroup<2>(&sums[first], n);
    else
      dotgroup<1>(&sums[first], n);
  });
}

// The sums of the packed A'A of the nobs x k matrix a, as gramt forms them, into ata.
void gramsums(std::span<const double> a, sz n, int k, std::span<double> ata, std::vector<dotsum>& sums) {
  sz pos = 0;
  for (sz j = 0; j < static_cast<sz>(k); ++j)
    for (sz i = 0; i <= j; ++i) sums.push_back({a.data() + i * n, a.data() + j * n, &ata[pos++]});
}

// The sums of A'b into atb, as mpytr forms them.
void crosssums(std::span<const double> a, std::span<const double> b, sz n, int k, std::span<double> atb,
               std::vector<dotsum>& sums) {
  for (sz j = 0; j < static_cast<sz>(k); ++j) sums.push_back({b.data(), a.data() + j * n, &atb[j]});
}

// coef (k) = (A'A)^-1 A'b from the packed ata, inverted in place by invs (flag ignored), and atb.
void lssolve(std::span<double> ata, std::span<const double> atb, int k, std::span<double> coef) {
  std::vector<double> work(static_cast<sz>(k));
  double det = 0.0;
  int ier = 0;
  invs(ata, k, det, work, ier);
  mpym(ata, atb, coef, k, k, 1, 0, 1);
}

// coef (k) = (A'A)^-1 A'b for the nobs x k matrix a: gramt, invs, mpytr, mpym.
void lsfit(std::span<const double> a, std::span<const double> b, int nobs, int k, std::span<double> coef,
           const taskrunner& run) {
  std::vector<double> ata(packedsize(static_cast<sz>(k)));
  std::vector<double> atb(static_cast<sz>(k));
  std::vector<dotsum> sums;
  gramsums(a, static_cast<sz>(nobs), k, ata, sums);
  crosssums(a, b, static_cast<sz>(nobs), k, atb, sums);
  dotsums(sums, static_cast<sz>(nobs), run);
  lssolve(ata, atb, k, coef);
}

// x'beta at row l of the nobs x p matrix x, as mpym forms it: from 0.0 in increasing k.
inline double xbeta(const double* x, sz n, int p, const double* beta, sz l) {
  double f = 0.0;
  for (int k = 0; k < p; ++k) f += x[static_cast<sz>(k) * n + l] * beta[k];
  return f;
}

// The subjects cut into parts of about `grain` observations for the tasks: part t holds subjects
// cut[t] .. cut[t+1]-1; first[i] is subject i's first observation (first[nc] = nobs).
struct subjectparts {
  std::vector<sz> first, cut;
  int count() const { return static_cast<int>(cut.size()) - 1; }
};

subjectparts makeparts(std::span<const int> idni, int nc2, sz grain) {
  grain = std::max<sz>(grain, 1);
  const sz nc = static_cast<sz>(nc2);
  subjectparts sp;
  sp.first.resize(nc + 1);
  sp.cut.push_back(0);
  sz obs = 0, from = 0;
  for (sz i = 0; i < nc; ++i) {
    sp.first[i] = obs;
    obs += static_cast<sz>(idni[nc + i]);
    if (obs - from >= grain && i + 1 < nc) {
      sp.cut.push_back(i + 1);
      from = obs;
    }
  }
  sp.first[nc] = obs;
  sp.cut.push_back(nc);
  return sp;
}

// The parts of n observations of about `grain` each, for tasks without subjects.
int obsparts(sz n, sz grain) { return n == 0 ? 1 : static_cast<int>((n + grain - 1) / grain); }

}  // namespace

void submandv(std::span<const double> y, std::span<const int> idni, int nc2, std::span<double> idmv,
              double& rcorr, double& sdlv, const taskrunner& run) {
  const sz nc = static_cast<sz>(nc2);
  const subjectparts sp = makeparts(idni, nc2, run.grain);
  std::vector<double> lv(nc);  // log(1 + variance) per subject
  run(sp.count(), [&](int t) {
    for (sz i = sp.cut[static_cast<sz>(t)]; i < sp.cut[static_cast<sz>(t) + 1]; ++i) {
      const int ni = idni[nc + i];
      sz obs = sp.first[i];
      double sum = 0.0;
      double sumsq = 0.0;
      for (int j = 0; j < ni; ++j, ++obs) {
        sum += y[obs];
        sumsq += y[obs] * y[obs];
      }
      const double mean = sum / ni;
      double var = (sumsq - mean * mean * ni) / (ni == 1 ? 1 : ni - 1);
      // Rounding can leave a constant subject slightly below zero.
      if (var < 0.0) var = 0.0;
      idmv[i] = mean;
      idmv[nc + i] = var;
      lv[i] = std::log(1.0 + var);
    }
  });
  // Sums over subjects, exact.
  const double meanlv = exactsumof(lv) / nc2;
  exactsum sslv;
  for (sz i = 0; i < nc; ++i) {
    const double d = lv[i] - meanlv;
    exactadd(sslv, d * d);
  }
  sdlv = std::sqrt(exactvalue(sslv) / (nc2 - 1));
  corr(idmv.first(nc), idmv.subspan(nc, nc), nc2, rcorr);
}

void corr(std::span<const double> x, std::span<const double> y, int n, double& r) {
  const std::size_t len = static_cast<std::size_t>(n);
  const double mx = exactsumof(x.first(len)) / n;
  const double my = exactsumof(y.first(len)) / n;
  exactsum sxx, syy, sxy;
  for (std::size_t i = 0; i < len; ++i) {
    const double xt = x[i] - mx;
    const double yt = y[i] - my;
    exactadd(sxx, xt * xt);
    exactadd(syy, yt * yt);
    exactadd(sxy, xt * yt);
  }
  r = exactvalue(sxy) / std::sqrt(exactvalue(sxx) * exactvalue(syy));
}

void startbeta(std::span<const double> y, std::span<const double> x, int nobs, int p,
               std::span<double> beta, const taskrunner& run) {
  lsfit(x, y, nobs, p, beta, run);
}

void starttau(std::span<const double> y, std::span<const double> x, std::span<const double> w, int nobs,
              int p, int s, int ns, double sdlv, double rcorr, std::span<double> tau,
              std::span<double> tempr2, double& errv, std::span<double> spar, std::span<const double> beta,
              const taskrunner& run) {
  const sz n = static_cast<sz>(nobs), grain = std::max<sz>(run.grain, 1);
  // tempr2 first holds the squared residuals, then their logs. The floor keeps the log finite for
  // an exact fit.
  run(obsparts(n, grain), [&](int t) {
    const sz lo = static_cast<sz>(t) * grain, hi = std::min(n, lo + grain);
    for (sz l = lo; l < hi; ++l) {
      const double e = y[l] - xbeta(x.data(), n, p, beta.data(), l);
      double e2 = e * e;
      if (e2 <= small) e2 = small;
      tempr2[l] = e2;
    }
  });
  errv = exactsumof(tempr2.first(n)) / nobs;
  run(obsparts(n, grain), [&](int t) {
    const sz lo = static_cast<sz>(t) * grain, hi = std::min(n, lo + grain);
    for (sz l = lo; l < hi; ++l) tempr2[l] = std::log(tempr2[l]);
  });

  lsfit(w, tempr2, nobs, s, tau, run);
  tau[0] = std::log(factor06 * errv);

  switch (ns) {
    case 1:
      spar[0] = sdlv;
      break;
    case 2:
      spar[0] = rcorr;
      spar[1] = sdlv;
      break;
    case 3:
      spar[0] = rcorr;
      spar[1] = -rcorr / 4;
      spar[2] = sdlv;
      break;
    default:
      break;
  }
}

void startalpha(std::span<const double> u, std::span<const double> tempr2, double errv, int nobs, int r,
                std::span<double> alpha, const taskrunner& run) {
  lsfit(u, tempr2, nobs, r, alpha, run);
  alpha[0] = std::log(factor04 * errv);
  for (int k = 0; k < r; ++k) {
    if (alpha[k] > 1.0) alpha[k] = 1.0;
    if (alpha[k] < -1.0) alpha[k] = -1.0;
  }
}

void randintem(std::span<const double> y, std::span<const double> x, std::span<const int> idni, int nc2,
               int nobs, int p, std::span<double> beta, double& lbsvar, double& lwsvar,
               std::span<double> thetaem, std::span<double> pvarem, const taskrunner& run) {
  const sz nc = static_cast<sz>(nc2);
  const sz n = static_cast<sz>(nobs), np = static_cast<sz>(p);
  const subjectparts sp = makeparts(idni, nc2, run.grain);
  std::vector<double> xtx(packedsize(np));
  std::vector<double> xtz(np);
  std::vector<double> work(np);

  for (sz i = 0; i < nc; ++i) {
    thetaem[i] = 0.0;
    pvarem[i] = 0.0;
  }
  // X'X is the same in every M-step: form and invert it once.
  {
    std::vector<dotsum> sums;
    gramsums(x, n, p, xtx, sums);
    dotsums(sums, n, run);
    double det = 0.0;
    int ier = 0;
    invs(xtx, p, det, work, ier);
  }
  // The whole EM for P columns (P = 0: any number), x'beta unrolled for P = 1..4.
  const auto em = [&]<int P>(std::integral_constant<int, P>) {
    const double* xd = x.data();
    std::vector<const double*> xcol(np);
    for (sz k = 0; k < np; ++k) xcol[k] = xd + k * n;
    const double* const* xc = xcol.data();
    const double* b = beta.data();
    // x'beta at observation l, as mpym forms it: from 0.0 in increasing k.
    const auto xbetaof = [&](sz l) {
      double f = 0.0;
      if constexpr (P > 0)
        for (int k = 0; k < P; ++k) f += xc[k][l] * b[k];
      else
        for (sz k = 0; k < np; ++k) f += xc[k][l] * b[k];
      return f;
    };
    double bsvar = 0, rho = 0;
    // E-step of subjects lo..hi-1: g(i) = n_i rho / ((n_i - 1) rho + 1) / n_i, the shrinkage of the
    // summed residuals of y - x'beta; theta(i) = g(i) times that sum.
    const auto estep = [&](sz lo, sz hi) {
      for (sz i = lo; i < hi; ++i) {
        const double ni = idni[nc + i];
        const double gi = ni * rho / ((ni - 1) * rho + 1);
        pvarem[i] = (1 - gi) * bsvar;
        const double g = gi / ni;
        double sum = 0.0;
        for (sz l = sp.first[i]; l < sp.first[i + 1]; ++l) sum += y[l] - xbetaof(l);
        thetaem[i] = g * sum;
      }
    };
    // X'z for the working response z = y - theta, columns k .. k+K-1, in observation order; with
    // withestep, each subject's E-step just before its observations (one thread does it all).
    const auto xtzgroup = [&]<int K>(std::integral_constant<int, K>, sz k, bool withestep) {
      exactsum sum[K];
      const double* xk[K];
      for (int j = 0; j < K; ++j) xk[j] = xd + (k + static_cast<sz>(j)) * n;
      for (sz i = 0; i < nc; ++i) {
        if (withestep) estep(i, i + 1);
        const double theta = thetaem[i];
        double own[K];  // the subject's terms, in observation order
        for (int j = 0; j < K; ++j) own[j] = 0.0;
        for (sz l = sp.first[i]; l < sp.first[i + 1]; ++l) {
          const double z = y[l] - theta;
          for (int j = 0; j < K; ++j) own[j] += z * xk[j][l];
        }
        for (int j = 0; j < K; ++j) exactadd(sum[j], own[j]);
      }
      for (int j = 0; j < K; ++j) xtz[k + static_cast<sz>(j)] = exactvalue(sum[j]);
    };
    const auto xtzsweep = [&](sz k0, sz k1, bool withestep) {
      for (sz k = k0; k < k1; k += 3) {
        const bool first = withestep && k == k0;
        if (k1 - k >= 3)
          xtzgroup(std::integral_constant<int, 3>{}, k, first);
        else if (k1 - k == 2)
          xtzgroup(std::integral_constant<int, 2>{}, k, first);
        else
          xtzgroup(std::integral_constant<int, 1>{}, k, first);
      }
    };
    double sumt2 = 0.0, sumpv = 0.0;
    const auto subjectsums = [&] {
      exactsum t2, pv;
      for (sz i = 0; i < nc; ++i) {
        exactadd(t2, thetaem[i] * thetaem[i]);
        exactadd(pv, pvarem[i]);
      }
      sumt2 = exactvalue(t2);
      sumpv = exactvalue(pv);
    };

    // The sums over observations (X'z, the WS sum: each subject's terms added in observation order,
    // the subjects' sums exactly) and over subjects are exact, and each iteration
    // reads the data twice: for the E-step with X'z, then for the WS sum. On one thread the E-step
    // of each subject comes just before its X'z terms; on more, the E-step runs on the parts first
    // and each column's X'z is a task, and the WS sum runs on the parts, merged.
    const auto onparts = [&](const std::function<void(sz, sz)>& body) {
      run(sp.count(), [&](int t) { body(sp.cut[static_cast<sz>(t)], sp.cut[static_cast<sz>(t) + 1]); });
    };
    std::vector<exactsum> wsparts(static_cast<sz>(sp.count()));
    constexpr int emiterations = 20;
    for (int it = 0; it < emiterations; ++it) {
      bsvar = std::exp(lbsvar);
      rho = bsvar / (std::exp(lwsvar) + bsvar);
      if (run.threads > 1) {
        onparts([&](sz lo, sz hi) { estep(lo, hi); });
        // M-step for beta (a task per column) and for the BS variance.
        run(p + 1, [&](int t) {
          if (t == p)
            subjectsums();
          else
            xtzsweep(static_cast<sz>(t), static_cast<sz>(t) + 1, false);
        });
        mpym(xtx, xtz, beta, p, p, 1, 0, 1);
        lbsvar = std::log((sumt2 + sumpv) / nc2);
      } else {
        xtzsweep(0, np, true);
        subjectsums();
        mpym(xtx, xtz, beta, p, p, 1, 0, 1);
        lbsvar = std::log((sumt2 + sumpv) / nc2);
      }
      // M-step for the WS variance with the new beta: the mean of (z - x'beta)^2 + pvar.
      std::fill(wsparts.begin(), wsparts.end(), exactsum{});
      run(sp.count(), [&](int t) {
        exactsum& e = wsparts[static_cast<sz>(t)];
        for (sz i = sp.cut[static_cast<sz>(t)]; i < sp.cut[static_cast<sz>(t) + 1]; ++i) {
          const double theta = thetaem[i], pv = pvarem[i];
          double own = 0.0;
          for (sz l = sp.first[i]; l < sp.first[i + 1]; ++l) {
            const double d = (y[l] - theta) - xbetaof(l);
            own += d * d + pv;
          }
          exactadd(e, own);
        }
      });
      exactsum e;
      for (const exactsum& part : wsparts) exactmerge(e, part);
      lwsvar = std::log(exactvalue(e) / nobs);
    }
  };
  switch (p) {
    case 1: em(std::integral_constant<int, 1>{}); break;
    case 2: em(std::integral_constant<int, 2>{}); break;
    case 3: em(std::integral_constant<int, 3>{}); break;
    case 4: em(std::integral_constant<int, 4>{}); break;
    default: em(std::integral_constant<int, 0>{}); break;
  }
}

bool guardstart(double& rcorr, double& sdlv) {
  bool changed = false;
  if (!std::isfinite(rcorr)) {
    rcorr = 0.0;
    changed = true;
  }
  if (!std::isfinite(sdlv) || sdlv <= 0.0) {
    sdlv = sdlvfloor;
    changed = true;
  }
  return changed;
}

double digamma(double x) {
  double acc = 0;
  for (; x < 10; x += 1) acc -= 1 / x;
  const double r = 1 / (x * x);
  // log x - 1/(2x) - 1/(12x^2) + 1/(120x^4) - 1/(252x^6) + 1/(240x^8) - 1/(132x^10) + 691/(32760x^12)
  return acc + std::log(x) - 0.5 / x -
         r * (1.0 / 12 - r * (1.0 / 120 - r * (1.0 / 252 - r * (1.0 / 240 - r * (1.0 / 132 - r * 691.0 / 32760)))));
}

double trigamma(double x) {
  double acc = 0;
  for (; x < 10; x += 1) acc += 1 / (x * x);
  const double r = 1 / (x * x);
  // 1/x + 1/(2x^2) + 1/(6x^3) - 1/(30x^5) + 1/(42x^7) - 1/(30x^9) + 5/(66x^11) - 691/(2730x^13)
  return acc + 1 / x + r / 2 +
         r / x * (1.0 / 6 - r * (1.0 / 30 - r * (1.0 / 42 - r * (1.0 / 30 - r * (5.0 / 66 - r * 691.0 / 2730)))));
}

double scalestart(const scaledata& d, std::span<const double> beta, std::span<const double> tau,
                  const taskrunner& run) {
  const sz nc = static_cast<sz>(d.nc2), n = static_cast<sz>(d.nobs);
  const subjectparts sp = makeparts(d.idni, d.nc2, run.grain);
  // Per subject: d_i and trigamma(k_i), or NaN in dev where the subject does not count.
  std::vector<double> dev(nc), tri(nc);
  run(sp.count(), [&](int t) {
    std::vector<double> e, wt;
    for (sz i = sp.cut[static_cast<sz>(t)]; i < sp.cut[static_cast<sz>(t) + 1]; ++i) {
      const sz ni = static_cast<sz>(d.idni[nc + i]), first = sp.first[i];
      dev[i] = std::numeric_limits<double>::quiet_NaN();
      if (ni < 2) continue;
      e.assign(ni, 0.0);
      wt.assign(ni, 0.0);
      double mean = 0, top = -std::numeric_limits<double>::infinity();
      for (sz j = 0; j < ni; ++j) {
        double xb = 0, eta = 0;
        for (int k = 0; k < d.p; ++k) xb += d.x[static_cast<sz>(k) * n + first + j] * beta[k];
        for (int k = 0; k < d.s; ++k) eta += d.w[static_cast<sz>(k) * n + first + j] * tau[k];
        e[j] = d.y[first + j] - xb;
        wt[j] = eta;
        mean += e[j];
        top = std::max(top, eta);
      }
      mean /= static_cast<double>(ni);
      double ss = 0, sumexp = 0;
      for (sz j = 0; j < ni; ++j) {
        ss += (e[j] - mean) * (e[j] - mean);
        sumexp += std::exp(wt[j] - top);
      }
      const double v = ss / static_cast<double>(ni - 1), k = 0.5 * static_cast<double>(ni - 1);
      const double di = std::log(v) - (digamma(k) - std::log(k)) - (top + std::log(sumexp / static_cast<double>(ni)));
      if (!(v > 0) || !std::isfinite(di)) continue;
      dev[i] = di;
      tri[i] = trigamma(k);
    }
  });
  // The sums over the subjects that count, exact.
  sz m = 0;
  exactsum sumtri, sumdev;
  for (sz i = 0; i < nc; ++i) {
    if (std::isnan(dev[i])) continue;
    ++m;
    exactadd(sumtri, tri[i]);
    exactadd(sumdev, dev[i]);
  }
  if (m < 2) return sdlvfloor;
  const double mean = exactvalue(sumdev) / static_cast<double>(m);
  exactsum ss;
  for (sz i = 0; i < nc; ++i)
    if (!std::isnan(dev[i])) exactadd(ss, (dev[i] - mean) * (dev[i] - mean));
  const double var = exactvalue(ss) / static_cast<double>(m - 1) - exactvalue(sumtri) / static_cast<double>(m);
  return var > sdlvfloor * sdlvfloor ? std::sqrt(var) : sdlvfloor;
}

void startall(std::span<const double> y, std::span<const double> x, std::span<const double> u,
              std::span<const double> w, std::span<const int> idni, int nc2, int nobs, int p, int r, int s,
              int ns, double sdy, startvalues& sv, const taskrunner& run) {
  const std::size_t n = static_cast<std::size_t>(nobs), nc = static_cast<std::size_t>(nc2);
  const double unit = std::isfinite(sdy) && sdy > 0 ? sdy : 1.0;
  sv.unit = unit;
  // y in that unit (y itself when the unit is 1).
  std::vector<double> scaled;
  if (unit != 1.0) {
    const sz grain = std::max<sz>(run.grain, 1);
    scaled.resize(n);
    run(obsparts(n, grain), [&](int t) {
      const sz lo = static_cast<sz>(t) * grain, hi = std::min(n, lo + grain);
      for (sz l = lo; l < hi; ++l) scaled[l] = y[l] / unit;
    });
  }
  const std::span<const double> ys = unit != 1.0 ? std::span<const double>(scaled) : y.first(n);

  std::vector<double> idmv(2 * nc);
  submandv(ys, idni, nc2, idmv, sv.rcorrin, sv.sdlvin, run);
  sv.rcorr = sv.rcorrin;
  sv.sdlv = sv.sdlvin;
  sv.changed = guardstart(sv.rcorr, sv.sdlv);

  sv.beta.assign(static_cast<std::size_t>(p), 0.0);
  sv.alpha.assign(static_cast<std::size_t>(r), 0.0);
  sv.tau.assign(static_cast<std::size_t>(s), 0.0);
  sv.spar.assign(static_cast<std::size_t>(ns), 0.0);
  startbeta(ys, x, nobs, p, sv.beta, run);
  {
    std::vector<double> tempr2(n);
    starttau(ys, x, w, nobs, p, s, ns, sv.sdlv, sv.rcorr, sv.tau, tempr2, sv.errv, sv.spar, sv.beta, run);
    startalpha(u, tempr2, sv.errv, nobs, r, sv.alpha, run);
  }
  sv.thetaem.assign(nc, 0.0);
  sv.pvarem.assign(nc, 0.0);
  randintem(ys, x, idni, nc2, nobs, p, sv.beta, sv.alpha[0], sv.tau[0], sv.thetaem, sv.pvarem, run);
  if (ns > 0) sv.spar.back() = scalestart({ys, x, w, idni, nc2, nobs, p, s}, sv.beta, sv.tau, run);

  if (unit != 1.0) {
    const double shift = 2 * std::log(unit), unit2 = unit * unit;
    for (double& v : sv.beta) v *= unit;
    sv.alpha[0] += shift;
    sv.tau[0] += shift;
    for (double& v : sv.thetaem) v *= unit;
    for (double& v : sv.pvarem) v *= unit2;
    sv.errv *= unit2;
  }
}

}  // namespace zelmoran

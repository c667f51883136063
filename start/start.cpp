// Starting values: subject summaries, least-squares fits and the random-intercept EM.
#include "start/start.h"

#include <cmath>
#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include "kernel/kernel.h"

namespace zelmoran {

namespace {

// coef (k) = (A'A)^-1 A'b for the nobs x k matrix a: gramt, invs (flag ignored), mpytr, mpym.
void lsfit(std::span<const double> a, std::span<const double> b, int nobs, int k, std::span<double> coef) {
  std::vector<double> ata(packedsize(static_cast<std::size_t>(k)));
  std::vector<double> atb(static_cast<std::size_t>(k));
  std::vector<double> work(static_cast<std::size_t>(k));
  double det = 0.0;
  int ier = 0;
  gramt(a, ata, nobs, k);
  invs(ata, k, det, work, ier);
  mpytr(a, b, atb, nobs, k, 0, 1);
  mpym(ata, atb, coef, k, k, 1, 0, 1);
}

}  // namespace

void submandv(std::span<const double> y, std::span<const int> idni, int nc2, std::span<double> idmv,
              double& rcorr, double& sdlv) {
  const std::size_t nc = static_cast<std::size_t>(nc2);
  std::size_t obs = 0;
  for (std::size_t i = 0; i < nc; ++i) {
    const int ni = idni[nc + i];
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
  }
  double sumlv = 0.0;
  for (std::size_t i = 0; i < nc; ++i) sumlv += std::log(1.0 + idmv[nc + i]);
  const double meanlv = sumlv / nc2;
  double sslv = 0.0;
  for (std::size_t i = 0; i < nc; ++i) {
    const double d = std::log(1.0 + idmv[nc + i]) - meanlv;
    sslv += d * d;
  }
  sdlv = std::sqrt(sslv / (nc2 - 1));
  corr(idmv.first(nc), idmv.subspan(nc, nc), nc2, rcorr);
}

void corr(std::span<const double> x, std::span<const double> y, int n, double& r) {
  const std::size_t len = static_cast<std::size_t>(n);
  double sumx = 0.0;
  double sumy = 0.0;
  for (std::size_t i = 0; i < len; ++i) {
    sumx += x[i];
    sumy += y[i];
  }
  const double mx = sumx / n;
  const double my = sumy / n;
  double sxx = 0.0;
  double syy = 0.0;
  double sxy = 0.0;
  for (std::size_t i = 0; i < len; ++i) {
    const double xt = x[i] - mx;
    const double yt = y[i] - my;
    sxx += xt * xt;
    syy += yt * yt;
    sxy += xt * yt;
  }
  r = sxy / std::sqrt(sxx * syy);
}

void startbeta(std::span<const double> y, std::span<const double> x, int nobs, int p,
               std::span<double> beta) {
  lsfit(x, y, nobs, p, beta);
}

void starttau(std::span<const double> y, std::span<const double> x, std::span<const double> w, int nobs,
              int p, int s, int ns, double sdlv, double rcorr, std::span<double> tau,
              std::span<double> tempr2, double& errv, std::span<double> spar, std::span<const double> beta) {
  const std::size_t n = static_cast<std::size_t>(nobs);
  // tempr2 first holds the fitted values, then the squared residuals, then their logs.
  mpym(x, beta, tempr2, nobs, p, 0, 0, 1);
  for (std::size_t i = 0; i < n; ++i) {
    const double e = y[i] - tempr2[i];
    tempr2[i] = e * e;
  }
  // The floor keeps the log finite for an exact fit.
  for (std::size_t i = 0; i < n; ++i) {
    if (tempr2[i] <= small) tempr2[i] = small;
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += tempr2[i];
  errv = sum / nobs;
  for (std::size_t i = 0; i < n; ++i) tempr2[i] = std::log(tempr2[i]);

  lsfit(w, tempr2, nobs, s, tau);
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
                std::span<double> alpha) {
  lsfit(u, tempr2, nobs, r, alpha);
  alpha[0] = std::log(factor04 * errv);
  for (int k = 0; k < r; ++k) {
    if (alpha[k] > 1.0) alpha[k] = 1.0;
    if (alpha[k] < -1.0) alpha[k] = -1.0;
  }
}

void randintem(std::span<const double> y, std::span<const double> x, std::span<const int> idni, int nc2,
               int nobs, int p, std::span<double> beta, double& lbsvar, double& lwsvar,
               std::span<double> thetaem, std::span<double> pvarem) {
  const std::size_t nc = static_cast<std::size_t>(nc2);
  const std::size_t n = static_cast<std::size_t>(nobs);
  std::vector<double> g(nc);
  std::vector<double> f(n);
  std::vector<double> z(n);
  std::vector<double> thetaobs(n);
  std::vector<double> xtx(packedsize(static_cast<std::size_t>(p)));
  std::vector<double> xtz(static_cast<std::size_t>(p));
  std::vector<double> work(static_cast<std::size_t>(p));

  for (std::size_t i = 0; i < nc; ++i) {
    thetaem[i] = 0.0;
    pvarem[i] = 0.0;
  }
  // X'X is the same in every M-step: form and invert it once.
  double det = 0.0;
  int ier = 0;
  gramt(x, xtx, nobs, p);
  invs(xtx, p, det, work, ier);

  constexpr int emiterations = 20;
  for (int it = 0; it < emiterations; ++it) {
    // E-step: g(i) = n_i rho / ((n_i - 1) rho + 1) / n_i, the shrinkage of the summed residuals.
    const double bsvar = std::exp(lbsvar);
    const double rho = bsvar / (std::exp(lwsvar) + bsvar);
    for (std::size_t i = 0; i < nc; ++i) {
      const double ni = idni[nc + i];
      const double gi = ni * rho / ((ni - 1) * rho + 1);
      pvarem[i] = (1 - gi) * bsvar;
      g[i] = gi / ni;
    }
    mpym(x, beta, f, nobs, p, 0, 0, 1);
    std::size_t obs = 0;
    for (std::size_t i = 0; i < nc; ++i) {
      const int ni = idni[nc + i];
      const std::size_t first = obs;
      double sum = 0.0;
      for (int j = 0; j < ni; ++j, ++obs) sum += y[obs] - f[obs];
      thetaem[i] = g[i] * sum;
      for (std::size_t l = first; l < obs; ++l) thetaobs[l] = thetaem[i];
    }

    // M-step for beta on the working response y - theta.
    for (std::size_t l = 0; l < n; ++l) z[l] = y[l] - thetaobs[l];
    mpytr(x, z, xtz, nobs, p, 0, 1);
    mpym(xtx, xtz, beta, p, p, 1, 0, 1);

    // M-step for the BS variance.
    double sumt2 = 0.0;
    for (std::size_t i = 0; i < nc; ++i) sumt2 += thetaem[i] * thetaem[i];
    double sumpv = 0.0;
    for (std::size_t i = 0; i < nc; ++i) sumpv += pvarem[i];
    lbsvar = std::log((sumt2 + sumpv) / nc2);

    // M-step for the WS variance with the new beta.
    mpym(x, beta, f, nobs, p, 0, 0, 1);
    double e = 0.0;
    obs = 0;
    for (std::size_t i = 0; i < nc; ++i) {
      const int ni = idni[nc + i];
      for (int j = 0; j < ni; ++j, ++obs) {
        const double d = z[obs] - f[obs];
        e += d * d + pvarem[i];
      }
    }
    lwsvar = std::log(e / nobs);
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

double scalestart(const scaledata& d, std::span<const double> beta, std::span<const double> tau) {
  const std::size_t nc = static_cast<std::size_t>(d.nc2), n = static_cast<std::size_t>(d.nobs);
  std::vector<double> dev, e, wt;
  double sumtri = 0;
  std::size_t obs = 0;
  for (std::size_t i = 0; i < nc; ++i) {
    const std::size_t ni = static_cast<std::size_t>(d.idni[nc + i]), first = obs;
    obs += ni;
    if (ni < 2) continue;
    e.assign(ni, 0.0);
    wt.assign(ni, 0.0);
    double mean = 0, top = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < ni; ++j) {
      double xb = 0, eta = 0;
      for (int k = 0; k < d.p; ++k) xb += d.x[static_cast<std::size_t>(k) * n + first + j] * beta[k];
      for (int k = 0; k < d.s; ++k) eta += d.w[static_cast<std::size_t>(k) * n + first + j] * tau[k];
      e[j] = d.y[first + j] - xb;
      wt[j] = eta;
      mean += e[j];
      top = std::max(top, eta);
    }
    mean /= static_cast<double>(ni);
    double ss = 0, sumexp = 0;
    for (std::size_t j = 0; j < ni; ++j) {
      ss += (e[j] - mean) * (e[j] - mean);
      sumexp += std::exp(wt[j] - top);
    }
    const double v = ss / static_cast<double>(ni - 1), k = 0.5 * static_cast<double>(ni - 1);
    const double di = std::log(v) - (digamma(k) - std::log(k)) - (top + std::log(sumexp / static_cast<double>(ni)));
    if (!(v > 0) || !std::isfinite(di)) continue;
    dev.push_back(di);
    sumtri += trigamma(k);
  }
  const std::size_t m = dev.size();
  if (m < 2) return sdlvfloor;
  double mean = 0;
  for (double v : dev) mean += v;
  mean /= static_cast<double>(m);
  double ss = 0;
  for (double v : dev) ss += (v - mean) * (v - mean);
  const double var = ss / static_cast<double>(m - 1) - sumtri / static_cast<double>(m);
  return var > sdlvfloor * sdlvfloor ? std::sqrt(var) : sdlvfloor;
}

void startall(std::span<const double> y, std::span<const double> x, std::span<const double> u,
              std::span<const double> w, std::span<const int> idni, int nc2, int nobs, int p, int r, int s,
              int ns, double sdy, startvalues& sv) {
  const std::size_t n = static_cast<std::size_t>(nobs), nc = static_cast<std::size_t>(nc2);
  const double unit = std::isfinite(sdy) && sdy > 0 ? sdy : 1.0;
  sv.unit = unit;
  std::vector<double> ys(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n));
  if (unit != 1.0)
    for (double& v : ys) v /= unit;

  std::vector<double> idmv(2 * nc);
  submandv(ys, idni, nc2, idmv, sv.rcorrin, sv.sdlvin);
  sv.rcorr = sv.rcorrin;
  sv.sdlv = sv.sdlvin;
  sv.changed = guardstart(sv.rcorr, sv.sdlv);

  sv.beta.assign(static_cast<std::size_t>(p), 0.0);
  sv.alpha.assign(static_cast<std::size_t>(r), 0.0);
  sv.tau.assign(static_cast<std::size_t>(s), 0.0);
  sv.spar.assign(static_cast<std::size_t>(ns), 0.0);
  startbeta(ys, x, nobs, p, sv.beta);
  {
    std::vector<double> tempr2(n);
    starttau(ys, x, w, nobs, p, s, ns, sv.sdlv, sv.rcorr, sv.tau, tempr2, sv.errv, sv.spar, sv.beta);
    startalpha(u, tempr2, sv.errv, nobs, r, sv.alpha);
  }
  sv.thetaem.assign(nc, 0.0);
  sv.pvarem.assign(nc, 0.0);
  randintem(ys, x, idni, nc2, nobs, p, sv.beta, sv.alpha[0], sv.tau[0], sv.thetaem, sv.pvarem);
  if (ns > 0) sv.spar.back() = scalestart({ys, x, w, idni, nc2, nobs, p, s}, sv.beta, sv.tau);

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

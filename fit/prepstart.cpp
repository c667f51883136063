// The preparation of a fit, shared by the program, the library and the tests.
#include <cmath>
#include <cstddef>

#include "fit/fit.h"
#include "prep/prep.h"
#include "start/start.h"

namespace zelmoran {
namespace {

using sz = std::size_t;

// The four column statistics of the nobs x cols matrix a.
void colstats(std::span<const double> a, int nobs, int cols, std::vector<double>& m,
              std::vector<double>& sd, std::vector<double>& minv, std::vector<double>& maxv) {
  const sz n = static_cast<sz>(cols);
  m.assign(n, 0.0);
  sd.assign(n, 0.0);
  minv.assign(n, 0.0);
  maxv.assign(n, 0.0);
  if (cols > 0) descripc(a, nobs, cols, m, sd, minv, maxv);
}

}  // namespace

void prepcolumns(std::span<double> x, std::span<double> u, std::span<double> w, int nobs, int p, int r,
                 int s, int ncent, fitstart& fs) {
  colstats(x, nobs, p, fs.meanx, fs.stdx, fs.minx, fs.maxx);
  if (ncent == 1 && p > 0) standz(x, nobs, p, fs.meanx, fs.stdx);
  colstats(u, nobs, r, fs.meanu, fs.stdu, fs.minu, fs.maxu);
  if (ncent == 1 && r > 0) standz(u, nobs, r, fs.meanu, fs.stdu);
  colstats(w, nobs, s, fs.meanw, fs.stdw, fs.minw, fs.maxw);
  if (ncent == 1 && s > 0) standz(w, nobs, s, fs.meanw, fs.stdw);
}

void prepstart(std::span<const double> y, std::span<const int> idni, int nobs, int nc2,
               std::span<double> x, std::span<double> u, std::span<double> w, int p, int r, int s,
               int ncov, int ncent, fitstart& fs) {
  // Subject summaries from the raw outcome; non-finite ones would poison the scale start values.
  {
    std::vector<double> idmv(2 * static_cast<sz>(nc2));
    submandv(y, idni, nc2, idmv, fs.rcorrin, fs.sdlvin);
  }
  fs.rcorr = fs.rcorrin;
  fs.sdlv = fs.sdlvin;
  // rcorr enters the starting values only when the WS variance depends on the location effect.
  const bool changed = guardstart(fs.rcorr, fs.sdlv);
  fs.guarded = changed && (!(std::isfinite(fs.sdlvin) && fs.sdlvin > 0) || ncov >= 1);

  // Statistics of y, by the same formulas as the covariate columns; y is never standardized.
  double ys[4] = {0, 0, 0, 0};
  descripc(y, nobs, 1, std::span<double>(ys, 1), std::span<double>(ys + 1, 1),
           std::span<double>(ys + 2, 1), std::span<double>(ys + 3, 1));
  fs.meany = ys[0];
  fs.stdy = ys[1];
  fs.miny = ys[2];
  fs.maxy = ys[3];

  prepcolumns(x, u, w, nobs, p, r, s, ncent, fs);

  // Least-squares starting values, then the random-intercept EM, which refines beta and takes
  // alpha(1) and tau(1) as its log BS and log WS variances.
  const int ns = ncov + 1;
  fs.beta.assign(static_cast<sz>(p), 0.0);
  startbeta(y, x, nobs, p, fs.beta);
  fs.tau.assign(static_cast<sz>(s), 0.0);
  fs.spar.assign(static_cast<sz>(ns), 0.0);
  fs.alpha.assign(static_cast<sz>(r), 0.0);
  {
    std::vector<double> tempr2(static_cast<sz>(nobs));
    starttau(y, x, w, nobs, p, s, ns, fs.sdlv, fs.rcorr, fs.tau, tempr2, fs.errv, fs.spar, fs.beta);
    startalpha(u, tempr2, fs.errv, nobs, r, fs.alpha);
  }
  fs.thetaem.assign(static_cast<sz>(nc2), 0.0);
  fs.pvarem.assign(static_cast<sz>(nc2), 0.0);
  randintem(y, x, idni, nc2, nobs, p, fs.beta, fs.alpha[0], fs.tau[0], fs.thetaem, fs.pvarem);
}

}  // namespace zelmoran

// The preparation of a fit, shared by the program, the library and the tests.
#include <cmath>
#include <cstddef>
#include <utility>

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
  // Statistics of y, by the same formulas as the covariate columns; y is never standardized.
  double ys[4] = {0, 0, 0, 0};
  descripc(y, nobs, 1, std::span<double>(ys, 1), std::span<double>(ys + 1, 1),
           std::span<double>(ys + 2, 1), std::span<double>(ys + 3, 1));
  fs.meany = ys[0];
  fs.stdy = ys[1];
  fs.miny = ys[2];
  fs.maxy = ys[3];

  prepcolumns(x, u, w, nobs, p, r, s, ncent, fs);

  // Subject summaries and starting values for y in units of its standard deviation, mapped
  // back: least squares, then the random-intercept EM, which refines beta and takes alpha(1) and
  // tau(1) as its log BS and log WS variances. Non-finite summaries would poison the scale start.
  startvalues sv;
  startall(y, x, u, w, idni, nc2, nobs, p, r, s, ncov + 1, fs.stdy, sv);
  fs.rcorrin = sv.rcorrin;
  fs.sdlvin = sv.sdlvin;
  fs.rcorr = sv.rcorr;
  fs.sdlv = sv.sdlv;
  // rcorr enters the starting values only when the WS variance depends on the location effect.
  fs.guarded = sv.changed && (!(std::isfinite(fs.sdlvin) && fs.sdlvin > 0) || ncov >= 1);
  fs.errv = sv.errv;
  fs.beta = std::move(sv.beta);
  fs.alpha = std::move(sv.alpha);
  fs.tau = std::move(sv.tau);
  fs.spar = std::move(sv.spar);
  fs.thetaem = std::move(sv.thetaem);
  fs.pvarem = std::move(sv.pvarem);
}

}  // namespace zelmoran

// The preparation of a fit, shared by the program, the library and the tests.
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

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
               int ncov, int ncent, fitstart& fs, int /*threads*/) {
  // Statistics of y, by the same formulas as the covariate columns; y is reported unstandardized.
  double ys[4] = {0, 0, 0, 0};
  descripc(y, nobs, 1, std::span<double>(ys, 1), std::span<double>(ys + 1, 1),
           std::span<double>(ys + 2, 1), std::span<double>(ys + 3, 1));
  fs.meany = ys[0];
  fs.stdy = ys[1];
  fs.miny = ys[2];
  fs.maxy = ys[3];

  prepcolumns(x, u, w, nobs, p, r, s, ncent, fs);

  // The internal problem: y centred and scaled, the covariates as prepcolumns left them centred
  // and scaled (fit/unitfree.h).
  fs.map = makeunitmap(fs.meany, fs.stdy, {fs.meanx, fs.stdx, fs.minx, fs.maxx},
                       {fs.meanu, fs.stdu, fs.minu, fs.maxu}, {fs.meanw, fs.stdw, fs.minw, fs.maxw}, ncent == 1);
  const insidedata in = insidedesign(fs.map, y, x, u, w, nobs, p, r, s);

  // Subject summaries and starting values of the internal problem, for its y in units of its
  // standard deviation (1 when y is scaled; stdy when the map cannot scale it): least squares,
  // then the random-intercept EM, which refines beta and takes alpha(1) and tau(1) as its log BS
  // and log WS variances. Non-finite summaries would poison the scale start.
  startvalues sv;
  startall(in.y, in.x, in.u, in.w, idni, nc2, nobs, p, r, s, ncov + 1, fs.stdy / fs.map.yscale, sv);
  fs.rcorrin = sv.rcorrin;
  fs.sdlvin = sv.sdlvin;
  fs.rcorr = sv.rcorr;
  fs.sdlv = sv.sdlv;
  // rcorr enters the starting values only when the WS variance depends on the location effect.
  fs.guarded = sv.changed && (!(std::isfinite(fs.sdlvin) && fs.sdlvin > 0) || ncov >= 1);
  const double c = fs.map.yscale;
  fs.errv = sv.errv * c * c;
  fs.inside = {std::move(sv.beta), std::move(sv.alpha), std::move(sv.tau), std::move(sv.spar),
               std::move(sv.thetaem), std::move(sv.pvarem)};
  // The same starting values for the design as given: the parameters of model 3 mapped back, the
  // EM's posterior in the units of y.
  const sz np = static_cast<sz>(p), nr = static_cast<sz>(r), ns = static_cast<sz>(s);
  std::vector<double> inside(fs.inside.beta);
  for (const auto* v : {&fs.inside.alpha, &fs.inside.tau, &fs.inside.spar}) inside.insert(inside.end(), v->begin(), v->end());
  std::vector<double> outside(inside.size());
  paramsoutside(fs.map, p, r, s, ncov + 1, inside, outside);
  fs.beta.assign(outside.begin(), outside.begin() + static_cast<std::ptrdiff_t>(np));
  fs.alpha.assign(outside.begin() + static_cast<std::ptrdiff_t>(np), outside.begin() + static_cast<std::ptrdiff_t>(np + nr));
  fs.tau.assign(outside.begin() + static_cast<std::ptrdiff_t>(np + nr),
                outside.begin() + static_cast<std::ptrdiff_t>(np + nr + ns));
  fs.spar.assign(outside.begin() + static_cast<std::ptrdiff_t>(np + nr + ns), outside.end());
  fs.thetaem = fs.inside.thetaem;
  fs.pvarem = fs.inside.pvarem;
  if (c != 1) {
    for (double& v : fs.thetaem) v *= c;
    for (double& v : fs.pvarem) v *= c * c;
  }
}

}  // namespace zelmoran

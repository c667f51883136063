// The preparation of a fit, shared by the program, the library and the tests.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "engine/pool.h"
#include "fit/fit.h"
#include "prep/prep.h"
#include "start/start.h"

namespace zelmoran {
namespace {

using sz = std::size_t;

// The four statistics of each column of x, u, w and, when withy, of y, one task per column.
void allstats(bool withy, std::span<const double> y, std::span<const double> x, std::span<const double> u,
              std::span<const double> w, int nobs, int p, int r, int s, fitstart& fs, double (&ys)[4],
              const taskrunner& run) {
  for (auto [v, cols] : {std::pair{&fs.meanx, p}, {&fs.stdx, p}, {&fs.minx, p}, {&fs.maxx, p}, {&fs.meanu, r},
                         {&fs.stdu, r}, {&fs.minu, r}, {&fs.maxu, r}, {&fs.meanw, s}, {&fs.stdw, s},
                         {&fs.minw, s}, {&fs.maxw, s}})
    v->assign(static_cast<sz>(std::max(cols, 0)), 0.0);
  const statblock blocks[] = {{y, withy ? 1 : 0, {ys, 1}, {ys + 1, 1}, {ys + 2, 1}, {ys + 3, 1}},
                              {x, p, fs.meanx, fs.stdx, fs.minx, fs.maxx},
                              {u, r, fs.meanu, fs.stdu, fs.minu, fs.maxu},
                              {w, s, fs.meanw, fs.stdw, fs.minw, fs.maxw}};
  descripc(blocks, nobs, run);
}

}  // namespace

void prepcolumns(std::span<double> x, std::span<double> u, std::span<double> w, int nobs, int p, int r,
                 int s, int ncent, fitstart& fs) {
  double ys[4] = {0, 0, 0, 0};
  allstats(false, {}, x, u, w, nobs, p, r, s, fs, ys, {});
  if (ncent == 1 && p > 0) standz(x, nobs, p, fs.meanx, fs.stdx);
  if (ncent == 1 && r > 0) standz(u, nobs, r, fs.meanu, fs.stdu);
  if (ncent == 1 && s > 0) standz(w, nobs, s, fs.meanw, fs.stdw);
}

void prepstart(const designedit& d, const fitsettings& set, fitstart& fs) {
  const std::span<const double> y = d.y;
  const std::span<const int> idni = d.idni;
  const std::span<double> x = d.x, u = d.u, w = d.w;
  const int nobs = d.nobs, nc2 = d.nc2, p = d.p, r = d.r, s = d.s, ncov = set.ncov, ncent = set.ncent,
            threads = set.threads;
  // The tasks of the preparation run on a pool of their own; no result depends on its size.
  workpool pool(std::clamp(std::min(threads, nc2 / 4), 1, 4096));
  const taskrunner run{pool.size(), [&pool](int n, const std::function<void(int)>& body) {
                         pool.run(n, [&body](int task, int) { body(task); });
                       }};
  // Statistics of y, by the same formulas as the covariate columns (y is reported
  // unstandardized), then of the covariates, which are standardized with them when ncent = 1.
  double ys[4] = {0, 0, 0, 0};
  allstats(true, y.first(static_cast<sz>(nobs)), x, u, w, nobs, p, r, s, fs, ys, run);
  fs.meany = ys[0];
  fs.stdy = ys[1];
  fs.miny = ys[2];
  fs.maxy = ys[3];
  if (ncent == 1 && p > 0) standz(x, nobs, p, fs.meanx, fs.stdx, run);
  if (ncent == 1 && r > 0) standz(u, nobs, r, fs.meanu, fs.stdu, run);
  if (ncent == 1 && s > 0) standz(w, nobs, s, fs.meanw, fs.stdw, run);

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
  startall(in.y, in.x, in.u, in.w, idni, nc2, nobs, p, r, s, ncov + 1, fs.stdy / fs.map.yscale, sv, run);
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

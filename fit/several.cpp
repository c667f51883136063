// The several-effect route: the design check, the column statistics and the unit map with z, the
// starting values and the fit of the internal problem, every model mapped back.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/multifit.h"
#include "engine/pool.h"
#include "fit/fit.h"
#include "prep/prep.h"
#include "start/multistart.h"

namespace zelmoran {
namespace {

using sz = std::size_t;

// Why the input's sizes do not describe a design ("" when they do): the record's own consistency,
// before any value is read.
std::string sizefault(const designview& d, const fitsettings& set) {
  if (d.q < 1) return "random effects model: no columns";
  if (d.nc2 < 1 || d.nobs < 1) return "the data hold no observations";
  if (d.p < 1 || d.r < 1 || d.s < 1) return "a fit needs a mean, BS variance and WS variance model";
  if (set.ncov < 0 || set.ncov > 2) return "ncov is not 0, 1 or 2";
  const sz n = static_cast<sz>(d.nobs);
  const auto holds = [n](std::span<const double> a, int cols) { return a.size() >= n * static_cast<sz>(cols); };
  if (d.idni.size() < 2 * static_cast<sz>(d.nc2) || d.y.size() < n || !holds(d.x, d.p) ||
      !holds(d.u, d.r) || !holds(d.w, d.s) || !holds(d.z, d.q))
    return "the design's arrays are shorter than its sizes";
  long long total = 0;
  for (int i = 0; i < d.nc2; ++i) {
    const int c = d.idni[static_cast<sz>(d.nc2 + i)];
    if (c < 1) return "subject " + std::to_string(i + 1) + " has no observations";
    total += c;
  }
  if (total != d.nobs) return "the subjects' counts do not add up to the observations";
  return "";
}

// The four statistics of each of the cols columns of the nobs x cols matrix a.
struct columns {
  std::vector<double> mean, sd, min, max;
  columns(std::span<const double> a, int nobs, int cols) {
    const sz c = static_cast<sz>(cols);
    mean.assign(c, 0.0);
    sd.assign(c, 0.0);
    min.assign(c, 0.0);
    max.assign(c, 0.0);
    descripc(a, nobs, cols, mean, sd, min, max);
  }
  columnstats stats() const { return {mean, sd, min, max}; }
};

}  // namespace

void fitseveral(const severalinput& in, const fitsettings& set, engineout& io) {
  const designview& d = in.design;
  if (const std::string why = sizefault(d, set); !why.empty()) throw std::invalid_argument(why);
  const designfault fault = checkdesign(d);
  if (fault.what != designfault::kind::none)
    throw std::invalid_argument(designmessage(fault, {in.labels.x, in.labels.u, in.labels.w, in.labels.z}));
  const sz n = static_cast<sz>(d.nobs);

  // The covariates as the one-effect route prepares them (standardized in place when ncent = 1),
  // their statistics, and those of y and z.
  std::vector<double> x(d.x.begin(), d.x.begin() + static_cast<std::ptrdiff_t>(n * static_cast<sz>(d.p)));
  std::vector<double> u(d.u.begin(), d.u.begin() + static_cast<std::ptrdiff_t>(n * static_cast<sz>(d.r)));
  std::vector<double> w(d.w.begin(), d.w.begin() + static_cast<std::ptrdiff_t>(n * static_cast<sz>(d.s)));
  fitstart fs;
  prepcolumns(x, u, w, d.nobs, d.p, d.r, d.s, set.ncent, fs);
  const columns ystats(d.y, d.nobs, 1), zstats(d.z, d.nobs, d.q);

  // The internal problem (fit/unitfree.h).
  unitmap map = makeunitmap(ystats.mean[0], ystats.sd[0], {fs.meanx, fs.stdx, fs.minx, fs.maxx},
                            {fs.meanu, fs.stdu, fs.minu, fs.maxu}, {fs.meanw, fs.stdw, fs.minw, fs.maxw},
                            set.ncent == 1);
  setzscale(map, zstats.stats());
  const insidedata inside = insidedesign(map, d.y, x, u, w, d.nobs, d.p, d.r, d.s);
  const std::vector<double> z = insidez(map, d.z, d.nobs, d.q);
  std::vector<int> counts(d.idni.begin() + d.nc2, d.idni.begin() + 2 * static_cast<std::ptrdiff_t>(d.nc2));
  const multidata data{counts, inside.y, inside.x, inside.u, z, inside.w, d.nobs};

  modeldesc model;
  model.q = d.q;
  model.p = d.p;
  model.r = d.r;
  model.s = d.s;
  model.ncov = set.ncov;

  // The starting values on a pool of their own (no value depends on its size), as prepstart's.
  multistart start;
  {
    workpool pool(std::clamp(std::min(set.threads, d.nc2 / 4), 1, 4096));
    startmulti(data, model, start, &pool);
  }
  severalmapped(io, map, d.nobs, model, [&](engineout& out) { fitmulti(data, model, set, start, out); });
}

}  // namespace zelmoran

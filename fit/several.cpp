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
std::string sizefault(const severalinput& in) {
  if (in.q < 1) return "random effects model: no columns";
  if (in.nsubj < 1 || in.nobs < 1) return "the data hold no observations";
  if (in.p < 1 || in.r < 1 || in.s < 1) return "a fit needs a mean, BS variance and WS variance model";
  if (in.ncov < 0 || in.ncov > 2) return "ncov is not 0, 1 or 2";
  const sz n = static_cast<sz>(in.nobs);
  const auto holds = [n](std::span<const double> a, int cols) { return a.size() >= n * static_cast<sz>(cols); };
  if (in.idni.size() < 2 * static_cast<sz>(in.nsubj) || in.y.size() < n || !holds(in.x, in.p) ||
      !holds(in.u, in.r) || !holds(in.w, in.s) || !holds(in.z, in.q))
    return "the design's arrays are shorter than its sizes";
  long long total = 0;
  for (int i = 0; i < in.nsubj; ++i) {
    const int c = in.idni[static_cast<sz>(in.nsubj + i)];
    if (c < 1) return "subject " + std::to_string(i + 1) + " has no observations";
    total += c;
  }
  if (total != in.nobs) return "the subjects' counts do not add up to the observations";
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

void fitseveral(const severalinput& in, const enginesettings& set, engineout& io) {
  if (const std::string why = sizefault(in); !why.empty()) throw std::invalid_argument(why);
  const designfault fault = checkdesign({in.idni, in.nobs, in.nsubj, in.x, in.u, in.w, in.p, in.r, in.s, in.z, in.q});
  if (fault.what != designfault::kind::none)
    throw std::invalid_argument(designmessage(fault, {in.labels.x, in.labels.u, in.labels.w, in.labels.z}));
  const sz n = static_cast<sz>(in.nobs);

  // The covariates as the one-effect route prepares them (standardized in place when ncent = 1),
  // their statistics, and those of y and z.
  std::vector<double> x(in.x.begin(), in.x.begin() + static_cast<std::ptrdiff_t>(n * static_cast<sz>(in.p)));
  std::vector<double> u(in.u.begin(), in.u.begin() + static_cast<std::ptrdiff_t>(n * static_cast<sz>(in.r)));
  std::vector<double> w(in.w.begin(), in.w.begin() + static_cast<std::ptrdiff_t>(n * static_cast<sz>(in.s)));
  fitstart fs;
  prepcolumns(x, u, w, in.nobs, in.p, in.r, in.s, in.ncent, fs);
  const columns ystats(in.y, in.nobs, 1), zstats(in.z, in.nobs, in.q);

  // The internal problem (fit/unitfree.h).
  unitmap map = makeunitmap(ystats.mean[0], ystats.sd[0], {fs.meanx, fs.stdx, fs.minx, fs.maxx},
                            {fs.meanu, fs.stdu, fs.minu, fs.maxu}, {fs.meanw, fs.stdw, fs.minw, fs.maxw},
                            in.ncent == 1);
  setzscale(map, zstats.stats());
  const insidedata inside = insidedesign(map, in.y, x, u, w, in.nobs, in.p, in.r, in.s);
  const std::vector<double> z = insidez(map, in.z, in.nobs, in.q);
  std::vector<int> counts(in.idni.begin() + in.nsubj, in.idni.begin() + 2 * static_cast<std::ptrdiff_t>(in.nsubj));
  const multidata data{counts, inside.y, inside.x, inside.u, z, inside.w, in.nobs};

  modeldesc model;
  model.q = in.q;
  model.p = in.p;
  model.r = in.r;
  model.s = in.s;
  model.ncov = in.ncov;
  enginesettings fitset = set;
  fitset.ncov = in.ncov;
  fitset.ncent = in.ncent;

  // The starting values on a pool of their own (no value depends on its size), as prepstart's.
  multistart start;
  {
    workpool pool(std::clamp(std::min(fitset.threads, in.nsubj / 4), 1, 4096));
    startmulti(data, model, start, &pool);
  }
  severalmapped(io, map, in.nobs, model, [&](engineout& out) { fitmulti(data, model, fitset, start, out); });
}

}  // namespace zelmoran

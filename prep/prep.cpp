// Column statistics, standardization and the intercept column.
#include "prep/prep.h"

#include <cmath>
#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "kernel/exactsum.h"

namespace zelmoran {

namespace {

// The statistics of one column (n values): the mean, then the SD about it, each an exact sum
// rounded once (kernel/exactsum.h), so that neither depends on the order of the observations or on
// how they are split. The extremes start as NaN and take the first number met, so a NaN is passed
// over and only an all-NaN column keeps NaN; of two zeros -0 is the smaller.
void colstat(const double* col, std::size_t n, int nobs, double& m, double& s, double& minv, double& maxv) {
  exactlong sum;
  exactadd(sum, std::span<const double>(col, n));
  double lo = std::nan("");
  double hi = std::nan("");
  for (std::size_t i = 0; i < n; ++i) {
    const double v = col[i];
    if (std::isnan(v)) continue;
    if (std::isnan(lo) || v < lo || (v == lo && std::signbit(v))) lo = v;
    if (std::isnan(hi) || v > hi || (v == hi && !std::signbit(v))) hi = v;
  }
  m = exactvalue(sum) / nobs;
  minv = lo;
  maxv = hi;
  // Divisor nobs - 1 (0/0 = NaN for nobs = 1); the squares a block at a time.
  exactlong ss;
  double sq[512];
  for (std::size_t i0 = 0; i0 < n; i0 += 512) {
    const std::size_t len = std::min<std::size_t>(512, n - i0);
    for (std::size_t i = 0; i < len; ++i) {
      const double d = col[i0 + i] - m;
      sq[i] = d * d;
    }
    exactadd(ss, std::span<const double>(sq, len));
  }
  s = std::sqrt(exactvalue(ss) / (nobs - 1));
}

}  // namespace

void descripc(std::span<const double> a, int nobs, int cols, std::span<double> m, std::span<double> s,
              std::span<double> minv, std::span<double> maxv) {
  const statblock b{a, cols, m, s, minv, maxv};
  descripc(std::span<const statblock>(&b, 1), nobs, taskrunner{});
}

void descripc(std::span<const statblock> blocks, int nobs, const taskrunner& run) {
  const std::size_t n = static_cast<std::size_t>(nobs);
  std::vector<std::pair<const statblock*, int>> cols;
  for (const statblock& b : blocks)
    for (int k = 0; k < b.cols; ++k) cols.emplace_back(&b, k);
  run(static_cast<int>(cols.size()), [&](int t) {
    const auto [b, k] = cols[static_cast<std::size_t>(t)];
    const std::size_t j = static_cast<std::size_t>(k);
    colstat(b->a.data() + j * n, n, nobs, b->m[j], b->s[j], b->minv[j], b->maxv[j]);
  });
}

void standz(std::span<double> xdat, int nr, int nc, std::span<const double> meanx,
            std::span<const double> stdx, const taskrunner& run) {
  const std::size_t n = static_cast<std::size_t>(nr);
  const std::size_t part = std::max<std::size_t>(run.grain, 1);
  const std::size_t parts = n == 0 ? 1 : (n + part - 1) / part;
  run(nc * static_cast<int>(parts), [&](int t) {
    const std::size_t j = static_cast<std::size_t>(t) / parts, lo = static_cast<std::size_t>(t) % parts * part;
    // A zero or NaN deviation fails the test, which keeps intercepts and constants intact.
    if (!(stdx[j] > 0.0)) return;
    for (double& v : xdat.subspan(j * n + lo, std::min(part, n - lo))) v = (v - meanx[j]) / stdx[j];
  });
}

void addone(std::span<const double> xdat, int nr, int nc, std::span<double> xnewdat) {
  const std::size_t n = static_cast<std::size_t>(nr);
  for (std::size_t i = 0; i < n; ++i) xnewdat[i] = 1.0;
  const std::size_t len = n * static_cast<std::size_t>(nc);
  for (std::size_t i = 0; i < len; ++i) xnewdat[n + i] = xdat[i];
}

}  // namespace zelmoran

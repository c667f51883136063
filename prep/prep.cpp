// Column statistics, standardization and the intercept column.
#include "prep/prep.h"

#include <cmath>
#include <cstddef>

namespace zelmoran {

void descripc(std::span<const double> a, int nobs, int cols, std::span<double> m, std::span<double> s,
              std::span<double> minv, std::span<double> maxv) {
  const std::size_t n = static_cast<std::size_t>(nobs);
  // Means, minima and maxima. The extremes start as NaN and take the first number met, so a NaN
  // is passed over and only an all-NaN column keeps NaN.
  for (int k = 0; k < cols; ++k) {
    const std::span<const double> col = a.subspan(static_cast<std::size_t>(k) * n, n);
    double sum = 0.0;
    double lo = std::nan("");
    double hi = std::nan("");
    for (const double v : col) {
      sum += v;
      if (std::isnan(v)) continue;
      if (std::isnan(lo) || v < lo) lo = v;
      if (std::isnan(hi) || v > hi) hi = v;
    }
    m[k] = sum / nobs;
    minv[k] = lo;
    maxv[k] = hi;
  }
  // Standard deviations about the means just computed, divisor nobs - 1 (0/0 = NaN for nobs = 1).
  for (int k = 0; k < cols; ++k) {
    const std::span<const double> col = a.subspan(static_cast<std::size_t>(k) * n, n);
    double ss = 0.0;
    for (const double v : col) {
      const double d = v - m[k];
      ss += d * d;
    }
    s[k] = std::sqrt(ss / (nobs - 1));
  }
}

void standz(std::span<double> xdat, int nr, int nc, std::span<const double> meanx,
            std::span<const double> stdx) {
  const std::size_t n = static_cast<std::size_t>(nr);
  for (int j = 0; j < nc; ++j) {
    // A zero or NaN deviation fails the test, which keeps intercepts and constants intact.
    if (!(stdx[j] > 0.0)) continue;
    for (double& v : xdat.subspan(static_cast<std::size_t>(j) * n, n)) v = (v - meanx[j]) / stdx[j];
  }
}

void addone(std::span<const double> xdat, int nr, int nc, std::span<double> xnewdat) {
  const std::size_t n = static_cast<std::size_t>(nr);
  for (std::size_t i = 0; i < n; ++i) xnewdat[i] = 1.0;
  const std::size_t len = n * static_cast<std::size_t>(nc);
  for (std::size_t i = 0; i < len; ++i) xnewdat[n + i] = xdat[i];
}

}  // namespace zelmoran

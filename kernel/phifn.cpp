// phifn: distribution functions selected by a code; fp_equal: comparison with a relative tolerance.
//
// nfn 0 is the standard normal, by the polynomial approximation of Abramowitz and Stegun 26.2.17
// (absolute error below 7.5e-8) with its constant 0.2316419 taken here as 0.2316418, clamped to
// 1e-15 / 0.999999999999999 beyond |z| = 8. nfn 1 is the logistic, clamped the same way beyond
// |z| = 34; nfn 2 and 3 are the complementary log-log and log-log forms, unclamped. Any other nfn
// gives NaN. A NaN z gives NaN.
#include <cmath>
#include <limits>

#include "kernel/kernel.h"

namespace zelmoran {
namespace {

constexpr double plow = 1.0e-15;             // lower clamp
constexpr double phigh = 0.999999999999999;  // upper clamp
constexpr double sqrt2pi = 2.506628275;      // sqrt(2 pi) to ten digits
constexpr double fpeps = 4.999999987376214e-07;  // 5.0e-7 in single precision

}  // namespace

double phifn(double z, int nfn) {
  switch (nfn) {
    case 0: {
      if (z < -8.0) return plow;
      if (z > 8.0) return phigh;
      const double z2 = z * z / 2.0;
      const double ord = std::exp(-z2) / sqrt2pi;
      const double t = 1.0 / (1.0 + 0.2316418 * std::fabs(z));
      const double e =
          ((((1.330274429 * t - 1.821255978) * t + 1.781477937) * t - 0.356563782) * t + 0.31938153) *
          t * ord;
      return z > 0.0 ? 1.0 - e : e;
    }
    case 1:
      if (z < -34.0) return plow;
      if (z > 34.0) return phigh;
      return 1.0 / (std::exp(-z) + 1.0);
    case 2:
      return 1.0 - std::exp(-std::exp(z));
    case 3:
      return std::exp(-std::exp(z));
    default:
      return std::numeric_limits<double>::quiet_NaN();
  }
}

bool fp_equal(double a, double b) { return std::fabs(a + b) * fpeps >= std::fabs(b - a); }

}  // namespace zelmoran

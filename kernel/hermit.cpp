// hermit, hroot, hrecur, gammas: the Gauss-Hermite rule for the standard normal density.
//
// The zeros of p_n = H_n / 2^n are found from the largest down by Newton's method, each started
// from an asymptotic guess built on the zeros already found; the weights are
// Gamma(n) sqrt(pi) / 2^(n-1) / (p_n'(x) p_(n-1)(x)), each formed at its refined zero. Scaling
// the points by sqrt(2) and dividing the weights by their sum (sqrt(pi) for the exact rule) turns
// the rule for exp(-x^2) into one for the standard normal density that integrates a constant
// exactly, to rounding. Several constants are single-precision values widened to double and are
// used exactly as such; those of the starting values only decide where Newton's method starts.
//
// The weights used to sum to 1 + about 3e-8, for two reasons: the factor 1.7724539041519165 /
// sqrt(3.141592654) = 1 + 3.0e-8 (sqrt(pi) in single precision over a ten-digit pi), which the
// division by the sum removes whatever it is; and p_n' and p_(n-1) taken at the point before
// Newton's last correction (up to 1e-8 away), which gave single weights relative errors of up to
// 3e-7 and E Z^2 errors of up to 2e-8. The zeros, good to about 1e-15, are as they were.
//
// Reference for the gamma polynomial: Abramowitz and Stegun, Handbook of Mathematical Functions,
// 6.1.36.
#include <cmath>
#include <cstdio>

#include "kernel/kernel.h"

namespace zelmoran {
namespace {

constexpr double sqrtpi_s = 1.7724539041519165;     // sqrt(pi) in single precision
constexpr double sixth_s = 0.16666999459266663;     // 0.16667
constexpr double g1 = 1.8557499647140503;           // 1.85575
constexpr double g2 = 1.1399999856948853;           // 1.14
constexpr double g2e = 0.4259999990463257;          // 0.426
constexpr double g3a = 1.8600000143051147;          // 1.86
constexpr double g3b = 0.8600000143051147;          // 0.86
constexpr double g4a = 1.909999966621399;           // 1.91
constexpr double g4b = 0.9100000262260437;          // 0.91
constexpr double sqrt2 = 1.4142135623730951;        // sqrt(2), double precision

// Gamma(1+z) on [0,1], the eight-term polynomial of A&S 6.1.36 (single-precision coefficients).
double gam1(double z) {
  constexpr double b1 = 0.5771916508674622;   // 0.577191652
  constexpr double b2 = 0.9882059097290039;   // 0.988205891
  constexpr double b3 = 0.8970569372177124;   // 0.897056937
  constexpr double b4 = 0.9182068705558777;   // 0.918206857
  constexpr double b5 = 0.7567040920257568;   // 0.756704078
  constexpr double b6 = 0.48219940066337585;  // 0.482199394
  constexpr double b7 = 0.19352781772613525;  // 0.193527818
  constexpr double b8 = 0.03586834296584129;  // 0.035868343
  return z * (((((((b8 * z - b7) * z + b6) * z - b5) * z + b4) * z - b3) * z + b2) * z - b1) + 1.0;
}

}  // namespace

void hrecur(double& pn, double& dpn, double& pn1, double x, int nn) {
  double p1 = 1.0, p = x, dp1 = 0.0, dp = 1.0;
  for (int j = 2; j <= nn; ++j) {
    const double c = (static_cast<double>(j) - 1.0) / 2.0;
    const double q = x * p - c * p1;
    const double dq = x * dp + p - c * dp1;
    p1 = p;
    p = q;
    dp1 = dp;
    dp = dq;
  }
  pn = p;
  dpn = dp;
  pn1 = p1;
}

void hroot(double& x, int nn, double& dpn, double& pn1, double epsq) {
  for (int iter = 1; iter <= 10; ++iter) {
    double pn;
    hrecur(pn, dpn, pn1, x, nn);
    const double d = pn / dpn;
    x = x - d;
    if (std::fabs(d) <= epsq) return;
  }
}

gammastatus hermit(std::span<double> x, std::span<double> a, int nn, double epsq) {
  const double fn = nn;
  const int n1 = nn - 1;
  const int n2 = (nn + 1) / 2;
  double gn = 0;
  if (const gammastatus st = gammas(fn, gn); !st.ok) return st;
  const double cc = (sqrtpi_s * gn) / std::ldexp(1.0, n1);
  const double s = std::pow(2.0 * fn + 1.0, sixth_s);
  double xt = 0.0;
  for (int i = 1; i <= n2; ++i) {
    if (i == 1) xt = s * s * s - g1 / s;
    else if (i == 2) xt = xt - g2 * std::pow(fn, g2e) / xt;
    else if (i == 3) xt = g3a * xt - g3b * x[0];
    else if (i == 4) xt = g4a * xt - g4b * x[1];
    else xt = 2.0 * xt - x[i - 3];
    double pn, dpn, pn1;
    hroot(xt, nn, dpn, pn1, epsq);
    hrecur(pn, dpn, pn1, xt, nn);  // at the refined zero
    x[i - 1] = xt;
    a[i - 1] = (cc / dpn) / pn1;
    x[nn - i] = -xt;
    a[nn - i] = a[i - 1];
  }
  // The sum, from the smallest weights (the outermost zeros, found first) inwards: twice each
  // pair, and the middle weight of an odd rule once.
  double half = 0.0;
  for (int i = 0; i < nn / 2; ++i) half += a[i];
  const double sum = 2.0 * half + (nn % 2 == 1 ? a[n2 - 1] : 0.0);
  for (int i = 0; i < nn; ++i) {
    x[i] = -(sqrt2 * x[i]);
    a[i] = a[i] / sum;
  }
  return {};
}

std::string gammasmessage(const gammastatus& st) {
  char text[96];
  std::snprintf(text, sizeof text, "gammas: argument %.17g is outside 0 < x < 70", st.x);
  return text;
}

gammastatus gammas(double x, double& g) {
  if (!(x > 0.0 && x < 70.0)) return {false, x};
  if (x == 1.0) {
    g = 1.0;
  } else if (x < 1.0) {
    g = gam1(x) / x;
  } else {
    double z = x, p = 1.0;
    for (;;) {
      z = z - 1.0;
      if (!(z > 1.0)) break;
      p = p * z;
    }
    g = z == 1.0 ? p : p * gam1(z);
  }
  return {};
}

}  // namespace zelmoran

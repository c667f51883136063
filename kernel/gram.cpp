// gramt, gram, grmcv: Gram products and rank-one updates formed directly in packed storage.
//
// Packed element (j,k), k <= j, of A'A is the sum from 0.0 over l = 1..m of a(l,k)*a(l,j); of AA'
// the sum over l = 1..n of a(k,l)*a(j,l); both in increasing l. gram runs l in the outer loop, so
// that each column of A is read contiguously; every packed element still receives its terms from
// 0.0 in increasing l.
#include "kernel/kernel.h"

namespace zelmoran {

void gramt(std::span<const double> a, std::span<double> c, int m, int n) {
  const long long lm = m;
  long long p = 0;
  for (long long j = 0; j < n; ++j) {
    const double* aj = a.data() + j * lm;
    for (long long k = 0; k <= j; ++k) {
      const double* ak = a.data() + k * lm;
      double sum = 0.0;
      for (long long l = 0; l < lm; ++l) sum += ak[l] * aj[l];
      c[p++] = sum;
    }
  }
}

void gram(std::span<const double> a, std::span<double> c, int m, int n) {
  const long long lm = m;
  const long long np = packedsize(lm);
  for (long long p = 0; p < np; ++p) c[p] = 0.0;
  for (long long l = 0; l < n; ++l) {
    const double* al = a.data() + l * lm;
    long long p = 0;
    for (long long j = 0; j < lm; ++j) {
      const double ajl = al[j];
      for (long long k = 0; k <= j; ++k) c[p++] += al[k] * ajl;
    }
  }
}

void grmcv(std::span<const double> a, std::span<double> b, std::span<const double> x, double c, int n) {
  long long p = 0;
  for (long long j = 0; j < n; ++j) {
    const double xjc = x[j] * c;
    for (long long k = 0; k <= j; ++k, ++p) b[p] = xjc * x[k] + a[p];
  }
}

}  // namespace zelmoran

// mpytr: C = A'*B, A general ma x na, B ma x nb in any storage mode (square ma x ma for modes 1-4).
//
// C(k,j) is the sum from 0.0 of B(l,j)*A(l,k) over the non-zero range of column j of B, in
// increasing l; a range reaching outside 1..ma gives 0.0. The elements of C are produced in storage
// order (k fastest). A mode code outside 0..4 leaves c untouched.
#include "kernel/kernel.h"

namespace zelmoran {

void mpytr(std::span<const double> a, std::span<const double> b, std::span<double> c, int ma, int na,
           int msb, int nb) {
  if (msb < 0 || msb > 4) return;
  const long long lma = ma, lna = na;

  if (msb == 0) {
    for (long long j = 0; j < nb; ++j) {
      const double* bj = b.data() + j * lma;
      for (long long k = 0; k < lna; ++k) {
        const double* ak = a.data() + k * lma;
        double sum = 0.0;
        for (long long l = 0; l < lma; ++l) sum += bj[l] * ak[l];
        c[k + j * lna] = sum;
      }
    }
    return;
  }

  for (long long j = 1; j <= nb; ++j) {
    long long lo = 1, hi = lma;
    if (msb == 2) lo = hi = j;
    else if (msb == 3) lo = j;
    else if (msb == 4) hi = j;
    for (long long k = 1; k <= lna; ++k) {
      double sum = 0.0;
      if (lo >= 1 && hi <= lma) {
        const double* ak = a.data() + (k - 1) * lma;
        for (long long l = lo; l <= hi; ++l) {
          double blj;
          switch (msb) {
            case 1: blj = l >= j ? b[ppos(l, j)] : b[ppos(j, l)]; break;
            case 2: blj = b[j - 1]; break;
            case 3: blj = b[ppos(l, j)]; break;
            default: blj = b[ppos(j, l)]; break;  // 4: (l,j), l <= j, at j(j-1)/2 + l
          }
          sum += blj * ak[l - 1];
        }
      }
      c[k - 1 + (j - 1) * lna] = sum;
    }
  }
}

}  // namespace zelmoran

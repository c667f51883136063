// invs: in-place inverse and determinant of a packed symmetric matrix, by bordering.
//
// After row i the leading i x i block holds the inverse of the leading i x i block of the input.
// With B that inverse of order i-1 and v the off-diagonal part of row i, t = B*v, the pivot is
// d = a(i,i) - v'*t and the new block is [B + t*t'/d, -t/d; -t'/d, 1/d]. The pivot terms are
// subtracted one at a time in increasing j. Zero tests are exact (a NaN pivot counts as non-zero);
// a zero pivot leaves row i and B as they are, and the determinant (product of the pivots) then
// comes out 0 with ier = 1. Only w(1..n-1) are used.
#include "kernel/kernel.h"

namespace zelmoran {

void invs(std::span<double> a, int n, double& c, std::span<double> w, int& ier) {
  ier = 0;
  const double d1 = a[0];
  if (d1 == 0.0) {
    c = 0.0;
    ier = 1;
    return;
  }
  a[0] = 1.0 / d1;
  double det = d1;

  for (long long i = 2; i <= n; ++i) {
    double* row = a.data() + ppos(i, 1);  // row i: v(1..i-1), then a(i,i)
    double di = row[i - 1];
    for (long long j = 1; j < i; ++j) {
      // t(j) = sum over m of B(j,m) v(m): m <= j along packed row j, m > j down column j.
      const double* rowj = a.data() + ppos(j, 1);
      double t = 0.0;
      for (long long m = 1; m <= j; ++m) t += rowj[m - 1] * row[m - 1];
      for (long long m = j + 1; m < i; ++m) t += a[ppos(m, j)] * row[m - 1];
      w[j - 1] = -t;
      di = di - t * row[j - 1];
    }
    det = det * di;
    if (di != 0.0) {
      row[i - 1] = 1.0 / di;
      for (long long k = 1; k < i; ++k) {
        const double wk = w[k - 1] / di;
        row[k - 1] = wk;
        for (long long l = k; l < i; ++l) a[ppos(l, k)] = wk * w[l - 1] + a[ppos(l, k)];
      }
    }
  }

  c = det;
  if (det == 0.0) ier = 1;
}

}  // namespace zelmoran

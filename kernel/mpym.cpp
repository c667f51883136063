// mpym: C = A*B for operands in any of the five storage modes (see kernel.h).
//
// Each element C(i,j) is a sum from 0.0 over the intersection of the non-zero ranges of row i of A
// and column j of B, in increasing k. The order in which the elements of C are produced depends on
// the modes so that C may overwrite the general operand when the other one is diagonal or
// triangular: (0,4) runs the columns backwards, (3,0) the rows backwards, (4,0) row by row
// forwards, everything else column by column forwards. Mode codes outside 0..4 leave c untouched.
//
// The two combinations the engine uses in its inner loops, (0,0) and (1,0), have their own loops:
// they accumulate a whole column of C at once (same additions in the same order per element,
// only interleaved across rows), which keeps the reads of A contiguous.
#include "kernel/kernel.h"

namespace zelmoran {
namespace {

// Range [lo, hi] of k where row i of the n x n (or ma x n general) matrix A of mode ms may be non-zero.
inline void rowrange(int ms, int i, int n, int& lo, int& hi) {
  switch (ms) {
    case 2: lo = i; hi = i; break;
    case 3: lo = 1; hi = i; break;
    case 4: lo = i; hi = n; break;
    default: lo = 1; hi = n; break;  // 0 general, 1 symmetric
  }
}

// Range [lo, hi] of k where column j of the n-row matrix B of mode ms may be non-zero.
inline void colrange(int ms, int j, int n, int& lo, int& hi) {
  switch (ms) {
    case 2: lo = j; hi = j; break;
    case 3: lo = j; hi = n; break;
    case 4: lo = 1; hi = j; break;
    default: lo = 1; hi = n; break;
  }
}

// Element (i,k) of a matrix with `rows` rows in mode ms, read inside its non-zero range.
inline double elem(std::span<const double> m, int ms, long long i, long long k, long long rows) {
  switch (ms) {
    case 0: return m[i - 1 + (k - 1) * rows];
    case 1: return i >= k ? m[ppos(i, k)] : m[ppos(k, i)];
    case 2: return m[i - 1];
    case 3: return m[ppos(i, k)];
    default: return m[ppos(k, i)];  // 4: (i,k), i <= k, at k(k-1)/2 + i
  }
}

// One element C(i,j) of the generic path.
inline double cell(std::span<const double> a, std::span<const double> b, int ma, int na, int msa,
                   int msb, int i, int j) {
  int alo, ahi, blo, bhi;
  rowrange(msa, i, na, alo, ahi);
  colrange(msb, j, na, blo, bhi);
  const int lo = alo > blo ? alo : blo;
  const int hi = ahi < bhi ? ahi : bhi;
  double sum = 0.0;
  for (int k = lo; k <= hi; ++k) sum += elem(a, msa, i, k, ma) * elem(b, msb, k, j, na);
  return sum;
}

}  // namespace

void mpym(std::span<const double> a, std::span<const double> b, std::span<double> c, int ma, int na,
          int msa, int msb, int nb) {
  if (msa < 0 || msa > 4 || msb < 0 || msb > 4) return;
  const long long lma = ma, lna = na;

  if (msa == 0 && msb == 0) {
    for (long long j = 0; j < nb; ++j) {
      double* cj = c.data() + j * lma;
      const double* bj = b.data() + j * lna;
      for (long long i = 0; i < lma; ++i) cj[i] = 0.0;
      for (long long k = 0; k < lna; ++k) {
        const double bkj = bj[k];
        const double* ak = a.data() + k * lma;
        for (long long i = 0; i < lma; ++i) cj[i] += ak[i] * bkj;
      }
    }
    return;
  }

  if (msa == 1 && msb == 0) {
    // Column k of the symmetric A: rows 1..k are packed row k, rows k+1..na sit at ppos(i,k).
    for (long long j = 0; j < nb; ++j) {
      double* cj = c.data() + j * lma;
      const double* bj = b.data() + j * lna;
      for (long long i = 0; i < lma; ++i) cj[i] = 0.0;
      for (long long k = 1; k <= lna; ++k) {
        const double bkj = bj[k - 1];
        const double* rowk = a.data() + ppos(k, 1);
        const long long top = k < lma ? k : lma;
        for (long long i = 1; i <= top; ++i) cj[i - 1] += rowk[i - 1] * bkj;
        for (long long i = k + 1; i <= lma; ++i) cj[i - 1] += a[ppos(i, k)] * bkj;
      }
    }
    return;
  }

  if (msa == 0 && msb == 4) {
    for (int j = nb; j >= 1; --j)
      for (int i = 1; i <= ma; ++i) c[i - 1 + (j - 1) * lma] = cell(a, b, ma, na, msa, msb, i, j);
  } else if (msa == 3 && msb == 0) {
    for (int i = ma; i >= 1; --i)
      for (int j = 1; j <= nb; ++j) c[i - 1 + (j - 1) * lma] = cell(a, b, ma, na, msa, msb, i, j);
  } else if (msa == 4 && msb == 0) {
    for (int i = 1; i <= ma; ++i)
      for (int j = 1; j <= nb; ++j) c[i - 1 + (j - 1) * lma] = cell(a, b, ma, na, msa, msb, i, j);
  } else {
    for (int j = 1; j <= nb; ++j)
      for (int i = 1; i <= ma; ++i) c[i - 1 + (j - 1) * lma] = cell(a, b, ma, na, msa, msb, i, j);
  }
}

}  // namespace zelmoran

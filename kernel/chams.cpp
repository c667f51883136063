// chams: copies an n x n matrix from one storage mode to another.
//
// General operands are n x n arrays (leading dimension n); packed ones (modes 1, 3, 4) use the
// first n(n+1)/2 positions, diagonal ones the first n. The expansions from packed storage read the
// packed vector from its end and write each element at a column-major position no lower than the
// one it came from, so 1->0, 3->0 and 4->0 work in place; 2->1, 2->3 and 2->4 place the diagonal
// from the last element down before clearing the rest, so they work in place too. 0->3 first moves
// the strict lower triangle of a to the upper one (zeroing the lower), which rewrites a.
// Unsupported pairs (including a mode to itself) leave b untouched.
#include "kernel/kernel.h"

namespace zelmoran {
namespace {

// Column-major position (0-based) of (i,j) in an n x n array, both 1-based.
inline long long gpos(long long i, long long j, long long n) { return i - 1 + (j - 1) * n; }

// Upper triangle of the general a, column by column, into the packed b.
inline void packupper(std::span<const double> a, std::span<double> b, long long n) {
  long long p = 0;
  for (long long j = 1; j <= n; ++j)
    for (long long i = 1; i <= j; ++i) b[p++] = a[gpos(i, j, n)];
}

// Packed a into the upper triangle of the general b, from the last packed element backwards.
inline void unpackupper(std::span<const double> a, std::span<double> b, long long n) {
  for (long long j = n; j >= 1; --j)
    for (long long i = j; i >= 1; --i) b[gpos(i, j, n)] = a[ppos(j, i)];
}

// Zeroes the strict lower triangle of the general b.
inline void zerolower(std::span<double> b, long long n) {
  for (long long j = 2; j <= n; ++j)
    for (long long i = 1; i < j; ++i) b[gpos(j, i, n)] = 0.0;
}

}  // namespace

void chams(std::span<double> a, std::span<double> b, int n, int msa, int msb) {
  const long long ln = n;
  switch (msa * 10 + msb) {
    case 1:   // 0 -> 1
    case 4:   // 0 -> 4
      packupper(a, b, ln);
      break;
    case 3:   // 0 -> 3
      for (long long j = 2; j <= ln; ++j)
        for (long long i = 1; i < j; ++i) {
          a[gpos(i, j, ln)] = a[gpos(j, i, ln)];
          a[gpos(j, i, ln)] = 0.0;
        }
      packupper(a, b, ln);
      break;
    case 2:   // 0 -> 2
      for (long long i = 1; i <= ln; ++i) b[i - 1] = a[gpos(i, i, ln)];
      break;
    case 10:  // 1 -> 0
      unpackupper(a, b, ln);
      for (long long j = 2; j <= ln; ++j)
        for (long long i = 1; i <= j; ++i) b[gpos(j, i, ln)] = b[gpos(i, j, ln)];
      break;
    case 30:  // 3 -> 0: the unpacked upper triangle holds L', transpose it down
      unpackupper(a, b, ln);
      zerolower(b, ln);
      for (long long j = 2; j <= ln; ++j)
        for (long long i = 1; i < j; ++i) {
          b[gpos(j, i, ln)] = b[gpos(i, j, ln)];
          b[gpos(i, j, ln)] = 0.0;
        }
      break;
    case 40:  // 4 -> 0
      unpackupper(a, b, ln);
      zerolower(b, ln);
      break;
    case 12:  // 1 -> 2
    case 32:  // 3 -> 2
    case 42:  // 4 -> 2
      for (long long i = 1; i <= ln; ++i) b[i - 1] = a[ppos(i, i)];
      break;
    case 20:  // 2 -> 0
      for (long long p = 0; p < ln * ln; ++p) b[p] = 0.0;
      for (long long i = 1; i <= ln; ++i) b[gpos(i, i, ln)] = a[i - 1];
      break;
    case 21:  // 2 -> 1
    case 23:  // 2 -> 3
    case 24:  // 2 -> 4
      for (long long m = ln; m >= 1; --m) b[ppos(m, m)] = a[m - 1];
      for (long long i = 2; i <= ln; ++i)
        for (long long j = 1; j < i; ++j) b[ppos(i, j)] = 0.0;
      break;
    default:
      break;
  }
}

}  // namespace zelmoran

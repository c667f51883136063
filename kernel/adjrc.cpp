// adjrc, adjc: bordering a packed symmetric matrix, and joining two general matrices side by side.
//
// adjrc writes the packed form of [A B'; B C]: the nb(nb+1)/2 elements of A, then for each row j of
// B (leading dimension mb) its nb elements followed by packed row j of C. When d begins at the
// storage of a, A is already in place and is not copied.
#include <algorithm>

#include "kernel/kernel.h"

namespace zelmoran {

void adjrc(std::span<const double> a, std::span<const double> b, std::span<const double> c,
           std::span<double> d, int mb, int nb) {
  const long long lmb = mb, lnb = nb;
  const long long na = packedsize(lnb);
  if (d.data() != a.data()) std::copy(a.data(), a.data() + na, d.data());
  long long p = na;
  long long q = 0;  // next element of the packed C
  for (long long j = 0; j < lmb; ++j) {
    for (long long l = 0; l < lnb; ++l) d[p++] = b[j + l * lmb];
    for (long long l = 0; l <= j; ++l) d[p++] = c[q++];
  }
}

void adjc(std::span<const double> a, std::span<const double> b, std::span<double> c, int m, int na,
          int nb) {
  const long long sa = static_cast<long long>(m) * na, sb = static_cast<long long>(m) * nb;
  if (c.data() != a.data()) std::copy(a.data(), a.data() + sa, c.data());
  if (c.data() + sa != b.data()) std::copy(b.data(), b.data() + sb, c.data() + sa);
}

}  // namespace zelmoran

// Exact sums of doubles: a fixed-point accumulator that covers the whole double range, so that a
// sum is the same bits whatever the order of its terms and however they were split into partial
// sums, and is rounded once, to nearest with ties to even, when it is read.
//
// Every finite double is an integer multiple of 2^-1074 (the smallest subnormal) below 2^1024, so
// the accumulator holds the sum as one integer in units of 2^-1074: bits 0..2097 for a single
// term, in 32-bit chunks kept in 64-bit signed words, chunk k worth 2^(32k - 1074). A term's 53-bit
// significand, shifted to its position, goes to two adjacent chunks, less than 2^52 to either;
// each word takes up to maxpending terms before the carries are propagated (every chunk below the
// top one brought back to [0, 2^32), the top one signed), so no word overflows. The top chunk takes
// the bits from 2080 up, which leaves room for the sum of 2^40 terms of the largest magnitude.
//
// Infinities and NaN are kept aside as IEEE addition would treat them: any NaN, or both +inf and
// -inf, make the sum NaN; else an infinity makes it that infinity. A finite sum is the exact sum
// rounded once (+-inf when that lies beyond the largest double, as the rounding of IEEE addition
// would give); an exact zero is +0, as a sum started from 0.0.
//
// Serial form: the bytes
//   [0] 0x5a, the form's mark;  [1] flags: 1 NaN seen, 2 +inf seen, 4 -inf seen, 8 the sum is negative;
//   [2] lo, [3] hi: the first and last chunk of the magnitude written (lo = 1, hi = 0: zero);
//   then chunks lo..hi of the magnitude, 4 bytes each, least significant byte first,
// at most 4 + 4 * 67 bytes; a sum of doubles of similar size takes a few chunks.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zelmoran {

struct exactsum {
  static constexpr int chunks = 66;               // chunk 65 holds bits 2080 and up
  static constexpr int maxpending = 1 << 9;       // terms between two carry propagations
  std::int64_t chunk[chunks] = {};
  int pending = 0;                                // terms added since the last propagation
  unsigned char special = 0;                      // 1 NaN, 2 +inf, 4 -inf seen
};

// Propagates the carries: chunks 0..64 in [0, 2^32), chunk 65 signed; the value is unchanged.
void exactcarry(exactsum& a);

// a += v, exactly: v = sm 2^(pos - 1074) with sm its signed significand (53 bits with the
// implicit one; 52 without it for subnormals, at pos 0); with pos = 32k + sh, chunk k takes
// sm 2^sh mod 2^32 and chunk k + 1 floor(sm 2^sh / 2^32), less than 2^52 in magnitude.
inline void exactadd(exactsum& a, double v) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  const unsigned e = static_cast<unsigned>(bits >> 52) & 0x7ffu;
  const std::uint64_t frac = bits & ((std::uint64_t{1} << 52) - 1);
  if (e == 0x7ffu) {  // inf (frac = 0) or NaN
    a.special |= frac != 0 ? 1 : bits >> 63 ? 4 : 2;
    return;
  }
  const unsigned normal = e != 0, pos = e - normal, k = pos >> 5, sh = pos & 31;
  const std::int64_t neg = -static_cast<std::int64_t>(bits >> 63);  // 0 or -1
  const std::int64_t sm = (static_cast<std::int64_t>(frac | std::uint64_t{normal} << 52) ^ neg) - neg;
  a.chunk[k] += static_cast<std::int64_t>((static_cast<std::uint64_t>(sm) << sh) & 0xffffffffu);
  a.chunk[k + 1] += sm >> (32 - sh);  // arithmetic shift: the floor
  if (++a.pending >= exactsum::maxpending) exactcarry(a);
}

// a += b, exactly (b's terms added to a's).
void exactmerge(exactsum& a, const exactsum& b);

// The sum rounded once to the nearest double (ties to even).
double exactvalue(const exactsum& a);

// The sum of the values v, rounded once.
double exactsumof(std::span<const double> v);

// A likelihood pass's sums laid out as the log-likelihood, the gradient (npar) and the two
// second-derivative sums (npar(npar+1)/2 each), each rounded once into logl, der, der2a, der2b.
void roundpass(std::span<const exactsum> sums, std::size_t npar, double& logl, std::vector<double>& der,
               std::vector<double>& der2a, std::vector<double>& der2b);

// Appends a's serial form (see above) to out.
void exactwrite(const exactsum& a, std::vector<unsigned char>& out);

// Reads one serial form from the start of in into a; returns the number of bytes read, or 0 when in
// does not begin with a well-formed one (a is then left as it was).
std::size_t exactread(std::span<const unsigned char> in, exactsum& a);

// n exact sums that take their terms a row at a time, one term for each sum (a subject's
// log-likelihood and derivative sums, say). The chunks lie chunk by chunk, chunk k of sum e at
// k n + e, so that a row of terms of like size touches a few contiguous stretches, and one count of
// pending rows serves them all.
struct exactrow {
  int n = 0, pending = 0;
  std::vector<std::int64_t> chunk;     // exactsum::chunks x n
  std::vector<unsigned char> special;  // n, as exactsum::special
};

// a: n sums of zero.
void exactrowzero(exactrow& a, int n);

// Propagates the carries of every sum of a.
void exactrowcarry(exactrow& a);

// Sum e of a += v[e] for e < a.n, exactly (as exactadd).
inline void exactaddrow(exactrow& a, const double* v) {
  const std::size_t n = static_cast<std::size_t>(a.n);
  std::int64_t* c = a.chunk.data();
  for (std::size_t e = 0; e < n; ++e) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v[e]);
    const unsigned x = static_cast<unsigned>(bits >> 52) & 0x7ffu;
    const std::uint64_t frac = bits & ((std::uint64_t{1} << 52) - 1);
    if (x == 0x7ffu) {
      a.special[e] |= frac != 0 ? 1 : bits >> 63 ? 4 : 2;
      continue;
    }
    const unsigned normal = x != 0, pos = x - normal, k = pos >> 5, sh = pos & 31;
    const std::int64_t neg = -static_cast<std::int64_t>(bits >> 63);
    const std::int64_t sm = (static_cast<std::int64_t>(frac | std::uint64_t{normal} << 52) ^ neg) - neg;
    c[k * n + e] += static_cast<std::int64_t>((static_cast<std::uint64_t>(sm) << sh) & 0xffffffffu);
    c[(k + 1) * n + e] += sm >> (32 - sh);
  }
  if (++a.pending >= exactsum::maxpending) exactrowcarry(a);
}

// Each sum of a += the same sum of b, exactly (a.n == b.n).
void exactrowmerge(exactrow& a, const exactrow& b);

// Sum e of a as one exact sum.
exactsum exactrowsum(const exactrow& a, int e);

// An exact sum for long runs of terms into one sum (a column's sum over its observations): each
// term's signed significand is added, unshifted, to a word of its own exponent, which takes
// 2^10 terms (2^63 / 2^53) before the words are flushed, shifted, into the fixed-point sum. Cheaper
// per term than exactadd, and 16 KB in size. The same sum, to the bit, as exactadd would give.
struct exactlong {
  static constexpr int flushevery = 1 << 10;
  std::vector<std::int64_t> word = std::vector<std::int64_t>(2048, 0);  // by biased exponent
  int pending = 0, lo = 2048, hi = -1;  // terms since the last flush; the exponents they touched
  exactsum sum;                          // the flushed terms and the infinities and NaN
};

// Adds the words of a to a.sum and clears them.
void exactflush(exactlong& a);

// a += v, exactly.
inline void exactadd(exactlong& a, double v) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  const int e = static_cast<int>(bits >> 52) & 0x7ff;
  const std::uint64_t frac = bits & ((std::uint64_t{1} << 52) - 1);
  if (e == 0x7ff) {
    a.sum.special |= frac != 0 ? 1 : bits >> 63 ? 4 : 2;
    return;
  }
  const std::int64_t neg = -static_cast<std::int64_t>(bits >> 63);
  const std::int64_t sm = (static_cast<std::int64_t>(frac | static_cast<std::uint64_t>(e != 0) << 52) ^ neg) - neg;
  a.word[static_cast<std::size_t>(e)] += sm;
  a.lo = e < a.lo ? e : a.lo;
  a.hi = e > a.hi ? e : a.hi;
  if (++a.pending >= exactlong::flushevery) exactflush(a);
}

// a += every term of v, exactly (the same as adding them one by one, with less work per term).
void exactadd(exactlong& a, std::span<const double> v);

// The sum of a rounded once (as exactvalue).
double exactvalue(const exactlong& a);

}  // namespace zelmoran

// Exact sums of doubles: carries, merging, the rounding of the sum and its serial form.
#include "kernel/exactsum.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace zelmoran {
namespace {

constexpr int magchunks = exactsum::chunks + 1;  // the magnitude: the top chunk split in two

// The magnitude of a's sum in 32-bit chunks (least significant first); returns whether the sum is
// negative.
bool magnitude(const exactsum& a, std::uint32_t (&mag)[magchunks]) {
  exactsum c = a;
  exactcarry(c);
  const bool negative = c.chunk[exactsum::chunks - 1] < 0;
  if (negative) {
    for (std::int64_t& x : c.chunk) x = -x;
    exactcarry(c);
  }
  for (int k = 0; k + 1 < exactsum::chunks; ++k) mag[k] = static_cast<std::uint32_t>(c.chunk[k]);
  const std::uint64_t top = static_cast<std::uint64_t>(c.chunk[exactsum::chunks - 1]);
  mag[magchunks - 2] = static_cast<std::uint32_t>(top);
  mag[magchunks - 1] = static_cast<std::uint32_t>(top >> 32);
  return negative;
}

// Chunk k of the magnitude, 0 beyond its end.
std::uint64_t chunkof(const std::uint32_t (&mag)[magchunks], int k) { return k < magchunks ? mag[k] : 0; }

}  // namespace

void exactcarry(exactsum& a) {
  for (int k = 0; k + 1 < exactsum::chunks; ++k) {
    const std::int64_t carry = a.chunk[k] >> 32;  // floor(chunk / 2^32)
    a.chunk[k] &= 0xffffffff;
    a.chunk[k + 1] += carry;
  }
  a.pending = 0;
}

void exactmerge(exactsum& a, const exactsum& b) {
  // Each word of a holds at most (a.pending + 1) 2^52 in magnitude, each of b (b.pending + 1)
  // 2^52; their sum stays within the room of maxpending terms.
  if (b.pending >= exactsum::maxpending / 2) {
    exactsum c = b;
    exactcarry(c);
    exactmerge(a, c);
    return;
  }
  if (a.pending >= exactsum::maxpending / 2) exactcarry(a);
  const int pb = b.pending;  // b may be a itself
  for (int k = 0; k < exactsum::chunks; ++k) a.chunk[k] += b.chunk[k];
  a.pending += pb + 1;
  a.special |= b.special;
}

double exactvalue(const exactsum& a) {
  if ((a.special & 1) != 0 || (a.special & 6) == 6) return std::numeric_limits<double>::quiet_NaN();
  if ((a.special & 2) != 0) return std::numeric_limits<double>::infinity();
  if ((a.special & 4) != 0) return -std::numeric_limits<double>::infinity();
  std::uint32_t mag[magchunks];
  const bool negative = magnitude(a, mag);
  int top = magchunks - 1;
  while (top >= 0 && mag[top] == 0) --top;
  if (top < 0) return 0.0;
  const int high = 32 * top + std::bit_width(mag[top]) - 1;  // the highest bit set
  double r = 0;
  if (high < 53) {
    // below 2^53 units of 2^-1074: a subnormal or the lowest binade of normals, exact
    r = std::ldexp(static_cast<double>(chunkof(mag, 0) | chunkof(mag, 1) << 32), -1074);
  } else {
    // the 53 bits from `low`, then the rounding bit below them and the sticky bits below that
    const int low = high - 52, w = low >> 5, s = low & 31;
    std::uint64_t sig = chunkof(mag, w) >> s | chunkof(mag, w + 1) << (32 - s);
    if (s > 11) sig |= chunkof(mag, w + 2) << (64 - s);
    sig &= (std::uint64_t{1} << 53) - 1;
    const int rb = low - 1, rw = rb >> 5, rs = rb & 31;
    const bool half = (mag[rw] >> rs & 1) != 0;
    bool sticky = (mag[rw] & ((std::uint32_t{1} << rs) - 1)) != 0;
    for (int k = 0; k < rw && !sticky; ++k) sticky = mag[k] != 0;
    if (half && (sticky || (sig & 1) != 0)) ++sig;  // to nearest, ties to even
    r = std::ldexp(static_cast<double>(sig), low - 1074);  // beyond the largest double: inf
  }
  return negative ? -r : r;
}

double exactsumof(std::span<const double> v) {
  if (v.size() > 4096) {  // a long run: the cheaper adds repay the words' 16 KB
    exactlong a;
    exactadd(a, v);
    return exactvalue(a);
  }
  exactsum a;
  for (const double x : v) exactadd(a, x);
  return exactvalue(a);
}

void exactwrite(const exactsum& a, std::vector<unsigned char>& out) {
  std::uint32_t mag[magchunks];
  const bool negative = magnitude(a, mag);
  int lo = 0, hi = magchunks - 1;
  while (hi >= 0 && mag[hi] == 0) --hi;
  while (lo <= hi && mag[lo] == 0) ++lo;
  if (hi < 0) lo = 1, hi = 0;
  out.push_back(0x5a);
  out.push_back(static_cast<unsigned char>(a.special | (negative ? 8 : 0)));
  out.push_back(static_cast<unsigned char>(lo));
  out.push_back(static_cast<unsigned char>(hi));
  for (int k = lo; k <= hi; ++k)
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<unsigned char>(mag[k] >> (8 * b)));
}

std::size_t exactread(std::span<const unsigned char> in, exactsum& a) {
  if (in.size() < 4 || in[0] != 0x5a || (in[1] & ~0x0fu) != 0) return 0;
  const int lo = in[2], hi = in[3];
  const bool zero = lo == 1 && hi == 0, negative = (in[1] & 8) != 0;
  if (!zero && !(lo <= hi && hi < magchunks)) return 0;
  if (zero && negative) return 0;
  const std::size_t n = zero ? 0 : static_cast<std::size_t>(hi - lo + 1), used = 4 + 4 * n;
  if (in.size() < used) return 0;
  std::uint32_t mag[magchunks] = {};
  for (std::size_t k = 0; k < n; ++k) {
    std::uint32_t v = 0;
    for (int b = 0; b < 4; ++b) v |= static_cast<std::uint32_t>(in[4 + 4 * k + static_cast<std::size_t>(b)]) << (8 * b);
    mag[static_cast<std::size_t>(lo) + k] = v;
  }
  // the top word takes the last two chunks: keep it within the room of 2^40 terms
  if (mag[magchunks - 1] >= (1u << 30)) return 0;
  exactsum r;
  for (int k = 0; k + 1 < exactsum::chunks; ++k) r.chunk[k] = mag[k];
  r.chunk[exactsum::chunks - 1] =
      static_cast<std::int64_t>(mag[magchunks - 2] | static_cast<std::uint64_t>(mag[magchunks - 1]) << 32);
  if (negative)
    for (std::int64_t& x : r.chunk) x = -x;
  r.pending = 1;
  r.special = static_cast<unsigned char>(in[1] & 7);
  a = r;
  return used;
}

void exactrowzero(exactrow& a, int n) {
  a.n = n;
  a.pending = 0;
  a.chunk.assign(static_cast<std::size_t>(exactsum::chunks) * static_cast<std::size_t>(n), 0);
  a.special.assign(static_cast<std::size_t>(n), 0);
}

void exactrowcarry(exactrow& a) {
  const std::size_t n = static_cast<std::size_t>(a.n);
  for (std::size_t k = 0; k + 1 < exactsum::chunks; ++k)
    for (std::size_t e = 0; e < n; ++e) {
      std::int64_t& c = a.chunk[k * n + e];
      a.chunk[(k + 1) * n + e] += c >> 32;
      c &= 0xffffffff;
    }
  a.pending = 0;
}

void exactrowmerge(exactrow& a, const exactrow& b) {
  // the bounds of exactmerge, for every sum at once
  if (b.pending >= exactsum::maxpending / 2) {
    exactrow c = b;
    exactrowcarry(c);
    exactrowmerge(a, c);
    return;
  }
  if (a.pending >= exactsum::maxpending / 2) exactrowcarry(a);
  const int pb = b.pending;
  for (std::size_t k = 0; k < a.chunk.size(); ++k) a.chunk[k] += b.chunk[k];
  for (std::size_t e = 0; e < a.special.size(); ++e) a.special[e] |= b.special[e];
  a.pending += pb + 1;
}

exactsum exactrowsum(const exactrow& a, int e) {
  const std::size_t n = static_cast<std::size_t>(a.n);
  exactsum r;
  for (std::size_t k = 0; k < exactsum::chunks; ++k) r.chunk[k] = a.chunk[k * n + static_cast<std::size_t>(e)];
  r.pending = a.pending;
  r.special = a.special[static_cast<std::size_t>(e)];
  return r;
}

void exactflush(exactlong& a) {
  exactsum& r = a.sum;
  for (int e = a.lo; e <= a.hi; ++e) {
    const std::int64_t v = a.word[static_cast<std::size_t>(e)];
    if (v == 0) continue;
    a.word[static_cast<std::size_t>(e)] = 0;
    // v 2^(pos - 1074) with pos = 32k + sh; v = h 2^32 + l, 0 <= l < 2^32, |h| < 2^31: l 2^sh to
    // chunks k and k + 1, h 2^sh to chunks k + 1 and k + 2, each piece below 2^32 in magnitude
    const unsigned pos = static_cast<unsigned>(e - (e != 0)), k = pos >> 5, sh = pos & 31;
    const std::uint64_t l = static_cast<std::uint64_t>(v) & 0xffffffffu;
    const std::int64_t h = v >> 32;
    r.chunk[k] += static_cast<std::int64_t>((l << sh) & 0xffffffffu);
    r.chunk[k + 1] += static_cast<std::int64_t>((l << sh) >> 32);
    const std::int64_t hs = static_cast<std::int64_t>(static_cast<std::uint64_t>(h) << sh);  // |h 2^sh| < 2^62
    r.chunk[k + 1] += static_cast<std::int64_t>(static_cast<std::uint64_t>(hs) & 0xffffffffu);
    r.chunk[k + 2] += hs >> 32;
    if (++r.pending >= exactsum::maxpending) exactcarry(r);
  }
  a.pending = 0;
  a.lo = 2048;
  a.hi = -1;
}

void exactadd(exactlong& a, std::span<const double> v) {
  std::size_t i = 0;
  while (i < v.size()) {
    // up to the next flush, with the word pointer and the exponent range held locally
    const std::size_t n = std::min(v.size() - i, static_cast<std::size_t>(exactlong::flushevery - a.pending));
    std::int64_t* word = a.word.data();
    int lo = a.lo, hi = a.hi;
    unsigned char special = 0;
    for (std::size_t j = i; j < i + n; ++j) {
      const std::uint64_t bits = std::bit_cast<std::uint64_t>(v[j]);
      const int e = static_cast<int>(bits >> 52) & 0x7ff;
      const std::uint64_t frac = bits & ((std::uint64_t{1} << 52) - 1);
      if (e == 0x7ff) {
        special |= frac != 0 ? 1 : bits >> 63 ? 4 : 2;
        continue;
      }
      const std::int64_t neg = -static_cast<std::int64_t>(bits >> 63);
      word[e] += (static_cast<std::int64_t>(frac | static_cast<std::uint64_t>(e != 0) << 52) ^ neg) - neg;
      lo = e < lo ? e : lo;
      hi = e > hi ? e : hi;
    }
    a.lo = lo, a.hi = hi;
    a.sum.special |= special;
    a.pending += static_cast<int>(n);
    i += n;
    if (a.pending >= exactlong::flushevery) exactflush(a);
  }
}

double exactvalue(const exactlong& a) {
  exactlong c = a;
  exactflush(c);
  return exactvalue(c.sum);
}

void roundpass(std::span<const exactsum> sums, std::size_t npar, double& logl, std::vector<double>& der,
               std::vector<double>& der2a, std::vector<double>& der2b) {
  const std::size_t npar2 = npar * (npar + 1) / 2;
  logl = exactvalue(sums[0]);
  der.resize(npar);
  der2a.resize(npar2);
  der2b.resize(npar2);
  for (std::size_t a = 0; a < npar; ++a) der[a] = exactvalue(sums[1 + a]);
  for (std::size_t e = 0; e < npar2; ++e) {
    der2a[e] = exactvalue(sums[1 + npar + e]);
    der2b[e] = exactvalue(sums[1 + npar + npar2 + e]);
  }
}

}  // namespace zelmoran

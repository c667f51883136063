// Exact sums: against a plain reference (the positive and the negative terms added bit by bit as
// two binary numbers, the smaller subtracted from the larger and the difference rounded bit by
// bit), on tables of adversarial sets and on random ones; the same bits for any order of the terms
// and any split into partial sums merged in any order; the serial form read back.
#include "kernel/exactsum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace zelmoran {
namespace {

using Vec = std::vector<double>;
const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();
const double tiny = std::numeric_limits<double>::denorm_min();

std::uint64_t bitsof(double v) { return std::bit_cast<std::uint64_t>(v); }

// The reference: binary digits (one per element) in units of 2^-1074.
struct refsum {
  static constexpr int width = 2200;
  std::vector<int> pos = std::vector<int>(width, 0), neg = std::vector<int>(width, 0);
  bool nan = false, pinf = false, ninf = false;
};

void refadd(refsum& r, double v) {
  if (std::isnan(v)) {
    r.nan = true;
    return;
  }
  if (std::isinf(v)) {
    (v > 0 ? r.pinf : r.ninf) = true;
    return;
  }
  int e = 0;
  const double f = std::frexp(std::fabs(v), &e);  // |v| = f 2^e, f in [0.5, 1)
  if (f == 0) return;
  // |v| as an integer in units of 2^-1074, one bit at a time from the top
  std::vector<int>& d = v > 0 ? r.pos : r.neg;
  double rest = f;
  for (int b = e - 1; b >= -1074 && rest > 0; --b) {
    rest *= 2;
    if (rest >= 1) {
      rest -= 1;
      int k = b + 1074;
      while (d[static_cast<size_t>(k)] == 1) d[static_cast<size_t>(k++)] = 0;  // binary carry
      d[static_cast<size_t>(k)] = 1;
    }
  }
}

double refvalue(const refsum& r) {
  if (r.nan || (r.pinf && r.ninf)) return nan;
  if (r.pinf) return inf;
  if (r.ninf) return -inf;
  // the larger of the two, less the smaller, by binary subtraction
  int cmp = 0;
  for (int k = refsum::width - 1; k >= 0 && cmp == 0; --k)
    cmp = r.pos[static_cast<size_t>(k)] - r.neg[static_cast<size_t>(k)];
  if (cmp == 0) return 0.0;
  const std::vector<int>& a = cmp > 0 ? r.pos : r.neg;
  const std::vector<int>& b = cmp > 0 ? r.neg : r.pos;
  std::vector<int> d(refsum::width);
  int borrow = 0;
  for (int k = 0; k < refsum::width; ++k) {
    int x = a[static_cast<size_t>(k)] - b[static_cast<size_t>(k)] - borrow;
    borrow = x < 0;
    d[static_cast<size_t>(k)] = x < 0 ? x + 2 : x;
  }
  int high = refsum::width - 1;
  while (d[static_cast<size_t>(high)] == 0) --high;
  const int low = std::max(0, high - 52);
  double sig = 0;
  for (int k = high; k >= low; --k) sig = 2 * sig + d[static_cast<size_t>(k)];
  if (low > 0) {
    const bool half = d[static_cast<size_t>(low - 1)] == 1;
    bool sticky = false;
    for (int k = 0; k < low - 1; ++k) sticky = sticky || d[static_cast<size_t>(k)] == 1;
    if (half && (sticky || std::fmod(sig, 2) == 1)) sig += 1;
  }
  const double v = std::ldexp(sig, low - 1074);
  return cmp > 0 ? v : -v;
}

double reference(const Vec& v) {
  refsum r;
  for (double x : v) refadd(r, x);
  return refvalue(r);
}

double exact(const Vec& v) { return exactsumof(v); }

// The same sum by the accumulator for long runs.
double exactbylong(const Vec& v) {
  exactlong a;
  for (double x : v) exactadd(a, x);
  return exactvalue(a);
}

// Bits equal, NaN matching any NaN.
void expectsame(double want, double got, const char* what) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
  } else {
    EXPECT_EQ(bitsof(want), bitsof(got)) << what << ": want " << want << " got " << got;
  }
}

struct adversarial {
  const char* name;
  Vec terms;
  double want;
};

TEST(ExactSum, AdversarialSetsRoundOnce) {
  const double one = 1, big = DBL_MAX, minnormal = DBL_MIN;
  const adversarial cases[] = {
      {"empty", {}, 0.0},
      {"negative zeros", {-0.0, -0.0}, 0.0},
      {"cancellation 1e16", {1e16, 1, -1e16}, 1},
      {"1e308 + tiny - 1e308", {1e308, tiny, -1e308}, tiny},
      {"1e308 twice less once", {1e308, 1e308, -1e308}, 1e308},
      {"largest twice less once", {big, big, -big}, big},
      {"largest twice", {big, big}, inf},
      {"largest twice, negative", {-big, -big}, -inf},
      {"largest + half its ulp: tie to even is up", {big, std::ldexp(1, 970)}, inf},
      {"largest + below half its ulp", {big, std::ldexp(1, 969), std::ldexp(1, 968)}, big},
      {"1 + half ulp: tie to even stays", {one, std::ldexp(1, -53)}, one},
      {"1 + half ulp + tiny: up", {one, std::ldexp(1, -53), tiny}, one + std::ldexp(1, -52)},
      {"odd + half ulp: tie to even goes up", {one + std::ldexp(1, -52), std::ldexp(1, -53)}, one + std::ldexp(1, -51)},
      {"1 - quarter ulp", {one, -std::ldexp(1, -55)}, one},
      {"subnormals add exactly", {tiny, tiny, tiny}, 3 * tiny},
      {"largest subnormal + tiny: the smallest normal", {minnormal - tiny, tiny}, minnormal},
      {"subnormal cancellation", {tiny, -tiny}, 0.0},
      {"huge with subnormal remainder", {big, -big, 5 * tiny, -2 * tiny}, 3 * tiny},
      {"across the range", {big, 1, tiny, -big, -1}, tiny},
      {"inf and finite", {inf, -big, 1}, inf},
      {"-inf and finite", {-inf, big}, -inf},
      {"inf - inf", {inf, 1, -inf}, nan},
      {"NaN", {1, nan, 2}, nan},
      {"NaN with inf", {inf, nan}, nan},
  };
  for (const adversarial& c : cases) {
    expectsame(c.want, exact(c.terms), c.name);
    expectsame(c.want, exactbylong(c.terms), c.name);
    expectsame(c.want, reference(c.terms), c.name);  // the reference agrees with the table
  }
}

// Random sets of several kinds.
Vec randomset(int kind, size_t n, std::mt19937_64& gen) {
  std::uniform_real_distribution<double> u(-1, 1);
  Vec v(n);
  for (size_t i = 0; i < n; ++i) {
    switch (kind) {
      case 0:  // like the terms of a likelihood
        v[i] = u(gen) * 100;
        break;
      case 1: {  // any finite double: random bits
        double x;
        do x = std::bit_cast<double>(gen()); while (!std::isfinite(x));
        v[i] = x;
        break;
      }
      case 2:  // exponents over the whole range
        v[i] = std::ldexp(u(gen), static_cast<int>(gen() % 2098) - 1074);
        break;
      case 3:  // cancelling pairs and a few small terms: the sum is tiny against the terms
        v[i] = i % 2 == 0 ? std::ldexp(u(gen), static_cast<int>(gen() % 200)) : -v[i - 1];
        if (i % 17 == 0) v[i] = std::ldexp(u(gen), -60);
        break;
      default:  // subnormals and the smallest normals
        v[i] = std::ldexp(u(gen), -1022 - static_cast<int>(gen() % 53));
        break;
    }
  }
  return v;
}

TEST(ExactSum, RandomSetsAgreeWithTheReference) {
  std::mt19937_64 gen(29);
  for (int kind = 0; kind < 5; ++kind)
    for (size_t n : {1, 2, 3, 10, 101, 400, 2000}) {
      const Vec v = randomset(kind, n, gen);
      expectsame(reference(v), exact(v), "random set");
      expectsame(reference(v), exactbylong(v), "random set, long accumulator");
      exactlong runs;  // the terms in runs of 7, then one
      for (size_t i = 0; i < v.size(); i += 7) exactadd(runs, std::span(v).subspan(i, std::min<size_t>(7, v.size() - i)));
      expectsame(reference(v), exactvalue(runs), "random set, runs of terms");
    }
  // A long run, flushed many times, of every kind at once.
  Vec mixed;
  for (int kind = 0; kind < 5; ++kind)
    for (double x : randomset(kind, 1500, gen)) mixed.push_back(x);
  std::shuffle(mixed.begin(), mixed.end(), gen);
  expectsame(reference(mixed), exactbylong(mixed), "mixed run, long accumulator");
  exactlong whole;
  exactadd(whole, mixed);
  expectsame(reference(mixed), exactvalue(whole), "mixed run at once");
  expectsame(reference(mixed), exact(mixed), "mixed run");
  // A well-conditioned sum agrees with long double to its precision.
  const Vec v = randomset(0, 100000, gen);
  long double s = 0;
  for (double x : v) s += x;
  EXPECT_NEAR(static_cast<double>(s), exact(v), 1e-12 * std::fabs(static_cast<double>(s)) + 1e-9);
}

TEST(ExactSum, OrderAndSplitDoNotMatter) {
  std::mt19937_64 gen(2029);
  for (int kind = 0; kind < 5; ++kind) {
    Vec v = randomset(kind, 300, gen);
    const double want = exact(v);
    for (int round = 0; round < 20; ++round) {
      std::shuffle(v.begin(), v.end(), gen);
      expectsame(want, exact(v), "shuffled");
      // cut into parts at random, the partial sums merged in a random order, some into others
      std::vector<exactsum> parts(1 + gen() % 9);
      for (double x : v) exactadd(parts[gen() % parts.size()], x);
      std::shuffle(parts.begin(), parts.end(), gen);
      while (parts.size() > 1) {
        const size_t i = gen() % parts.size(), j = (i + 1 + gen() % (parts.size() - 1)) % parts.size();
        exactmerge(parts[i], parts[j]);
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(j));
      }
      expectsame(want, exactvalue(parts[0]), "merged parts");
      // carries propagated at any moment change nothing
      exactsum c;
      for (size_t i = 0; i < v.size(); ++i) {
        exactadd(c, v[i]);
        if (gen() % 7 == 0) exactcarry(c);
      }
      expectsame(want, exactvalue(c), "carried at random");
    }
  }
}

// Sums taken a row at a time: each of seven columns (of the kinds above, one with an infinity,
// one with a NaN) over 1500 rows, past several carry propagations, as its own exact sum.
TEST(ExactSum, RowsOfTermsGiveEachColumnsSum) {
  std::mt19937_64 gen(31);
  const int n = 7;
  const size_t rows = 1500;
  std::vector<Vec> cols;
  for (int e = 0; e < n; ++e) cols.push_back(randomset(e % 5, rows, gen));
  cols[5][700] = -inf;
  cols[6][3] = nan;
  exactrow row, half, other;
  exactrowzero(row, n);
  exactrowzero(half, n);
  exactrowzero(other, n);
  std::vector<double> v(n);
  for (size_t i = 0; i < rows; ++i) {
    for (int e = 0; e < n; ++e) v[static_cast<size_t>(e)] = cols[static_cast<size_t>(e)][i];
    exactaddrow(row, v.data());
    exactaddrow(i % 2 == 0 ? half : other, v.data());
  }
  exactrow both = other;  // the two halves merged, row by row
  exactrowmerge(both, half);
  exactrow again = half;  // a row with many pending terms merged in: its carries first
  exactrowmerge(again, row);
  for (int e = 0; e < n; ++e) {
    const Vec& c = cols[static_cast<size_t>(e)];
    expectsame(exactsumof(c), exactvalue(exactrowsum(row, e)), "row sums");
    expectsame(exactsumof(c), exactvalue(exactrowsum(both, e)), "merged rows");
    exactsum twice = exactrowsum(row, e);
    exactmerge(twice, exactrowsum(half, e));
    expectsame(exactvalue(twice), exactvalue(exactrowsum(again, e)), "merged rows, carried first");
    Vec odd;
    for (size_t i = 1; i < rows; i += 2) odd.push_back(c[i]);
    exactsum merged = exactrowsum(half, e);
    for (double x : odd) exactadd(merged, x);
    expectsame(reference(c), exactvalue(merged), "half by rows, half one by one");
  }
}

TEST(ExactSum, MergedDoublingsKeepRoomForTheLargest) {
  // 2^35 times the largest double each way, then 1.5: merging a sum into itself doubles it.
  exactsum up, down;
  exactadd(up, DBL_MAX);
  exactadd(down, -DBL_MAX);
  for (int k = 0; k < 35; ++k) {
    exactmerge(up, up);
    exactmerge(down, down);
  }
  EXPECT_EQ(inf, exactvalue(up));
  EXPECT_EQ(-inf, exactvalue(down));
  exactadd(up, 1.5);
  exactmerge(up, down);
  EXPECT_EQ(1.5, exactvalue(up));
}

TEST(ExactSum, SerialFormReadsBack) {
  std::mt19937_64 gen(7);
  std::vector<exactsum> sums;
  for (int kind = 0; kind < 5; ++kind) {
    exactsum a;
    for (double x : randomset(kind, 50, gen)) exactadd(a, x);
    sums.push_back(a);
  }
  for (const Vec& special : {Vec{}, Vec{-3.25}, Vec{inf, 1}, Vec{-inf}, Vec{inf, -inf}, Vec{nan}, Vec{-DBL_MAX, -DBL_MAX}}) {
    exactsum a;
    for (double x : special) exactadd(a, x);
    sums.push_back(a);
  }
  std::vector<unsigned char> bytes;
  for (const exactsum& a : sums) exactwrite(a, bytes);
  size_t at = 0;
  for (const exactsum& a : sums) {
    exactsum b;
    const size_t used = exactread(std::span(bytes).subspan(at), b);
    ASSERT_GT(used, 0u);
    at += used;
    expectsame(exactvalue(a), exactvalue(b), "read back");
    // the sum read back goes on as the original: add a term that needs every low bit
    exactsum a2 = a;
    exactadd(a2, 0.1);
    exactadd(b, 0.1);
    expectsame(exactvalue(a2), exactvalue(b), "read back, then added to");
  }
  EXPECT_EQ(bytes.size(), at);
  // zero takes the 4 bytes of the header; a sum of similar terms a few chunks
  std::vector<unsigned char> one;
  exactwrite(exactsum{}, one);
  EXPECT_EQ(4u, one.size());
  one.clear();
  exactwrite(sums[0], one);
  EXPECT_LE(one.size(), 4u + 4 * 4);
}

TEST(ExactSum, MalformedSerialFormsAreRefused) {
  exactsum a;
  exactadd(a, -2.5);
  exactadd(a, 1e-300);
  std::vector<unsigned char> good;
  exactwrite(a, good);
  struct broken {
    const char* name;
    std::vector<unsigned char> bytes;
  };
  std::vector<broken> cases = {{"empty", {}}, {"header cut", {0x5a, 0, 1}}};
  auto with = [&](size_t at, unsigned char v) {
    std::vector<unsigned char> b = good;
    b[at] = v;
    return b;
  };
  cases.push_back({"wrong mark", with(0, 0x5b)});
  cases.push_back({"unknown flag", with(1, 0x18)});
  cases.push_back({"chunks reversed", with(2, static_cast<unsigned char>(good[3] + 1))});
  cases.push_back({"chunk past the end", with(3, 67)});
  cases.push_back({"negative zero", {0x5a, 8, 1, 0}});
  cases.push_back({"chunks cut", std::vector<unsigned char>(good.begin(), good.end() - 1)});
  std::vector<unsigned char> over = {0x5a, 0, 66, 66, 0, 0, 0, 0x40};  // top word beyond the room
  cases.push_back({"top beyond the room", over});
  exactsum keep;
  exactadd(keep, 7);
  for (const broken& c : cases) {
    exactsum b = keep;
    EXPECT_EQ(0u, exactread(c.bytes, b)) << c.name;
    EXPECT_EQ(7.0, exactvalue(b)) << c.name << ": changed";
  }
  over[7] = 0x3f;  // just within
  exactsum b;
  EXPECT_EQ(over.size(), exactread(over, b));
  EXPECT_EQ(inf, exactvalue(b));
}

}  // namespace
}  // namespace zelmoran

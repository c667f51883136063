// Column statistics, standardization and the intercept column.
#include "prep/prep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <limits>
#include <utility>
#include <vector>

namespace zelmoran {
namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();

// Equal values, or both NaN.
void expectsame(double expected, double actual) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << actual;
  } else {
    EXPECT_DOUBLE_EQ(expected, actual);
  }
}

// Columns: 1..4; ones; NaN around two numbers; all NaN. A NaN in the first row must not seed the
// minimum or maximum.
const std::vector<double> mixed = {1, 2, 3, 4,  1, 1, 1, 1,  nan, -1, 5, nan,  nan, nan, nan, nan};

TEST(Descripc, ColumnStatistics) {
  std::vector<double> m(4), s(4), minv(4), maxv(4);
  descripc(mixed, 4, 4, m, s, minv, maxv);
  const double em[] = {2.5, 1, nan, nan};
  const double es[] = {std::sqrt(5.0 / 3.0), 0, nan, nan};
  const double emin[] = {1, 1, -1, nan};
  const double emax[] = {4, 1, 5, nan};
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    expectsame(em[k], m[k]);
    expectsame(es[k], s[k]);
    expectsame(emin[k], minv[k]);
    expectsame(emax[k], maxv[k]);
  }
}

TEST(Descripc, SingleObservationHasNaNDeviation) {
  const std::vector<double> a = {3.5, -2};
  std::vector<double> m(2), s(2), minv(2), maxv(2);
  descripc(a, 1, 2, m, s, minv, maxv);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(a[k], m[k]);
    EXPECT_TRUE(std::isnan(s[k]));
    EXPECT_EQ(a[k], minv[k]);
    EXPECT_EQ(a[k], maxv[k]);
  }
}

// Only columns with a positive deviation change: ones, constant 7s, a NaN deviation (from a NaN
// entry, or from a single row) leave the column exactly as it was.
// The sums are exact: a column whose naive sums cancel badly (terms from 1e-3 to 1e15 of both
// signs) has the same mean and SD bits in any order of its rows, and the exact mean; of two zeros
// -0 is the minimum and +0 the maximum whatever their order.
TEST(Descripc, SameBitsInAnyOrderOfTheRows) {
  std::vector<double> col;
  for (int k = 0; k < 60; ++k) {
    const double v = std::ldexp(1.0 + k / 64.0, (k * 7) % 60 - 10);
    col.push_back(v);
    col.push_back(k % 3 == 0 ? -v : v / 3);
  }
  col.push_back(1e15);
  col.push_back(-1e15);
  col.push_back(0.5);
  const int nobs = static_cast<int>(col.size());
  double m0, s0, lo0, hi0;
  descripc(col, nobs, 1, {&m0, 1}, {&s0, 1}, {&lo0, 1}, {&hi0, 1});
  long double exact = 0;  // every term is a multiple of 2^-10 / 3 below 2^50: long double is close
  for (double v : col) exact += v;
  EXPECT_NEAR(m0, static_cast<double>(exact / nobs), 1e-15 * std::fabs(m0));
  std::uint32_t state = 9;
  for (int round = 0; round < 10; ++round) {
    std::vector<double> c = col;
    for (std::size_t i = c.size() - 1; i > 0; --i) {
      state = state * 1664525u + 1013904223u;
      std::swap(c[i], c[state % (i + 1)]);
    }
    double m, s, lo, hi;
    descripc(c, nobs, 1, {&m, 1}, {&s, 1}, {&lo, 1}, {&hi, 1});
    EXPECT_EQ(std::memcmp(&m, &m0, sizeof m), 0) << round;
    EXPECT_EQ(std::memcmp(&s, &s0, sizeof s), 0) << round;
  }
  for (const std::vector<double>& zeros : {std::vector<double>{0.0, -0.0}, std::vector<double>{-0.0, 0.0}}) {
    double m, s, lo, hi;
    descripc(zeros, 2, 1, {&m, 1}, {&s, 1}, {&lo, 1}, {&hi, 1});
    EXPECT_TRUE(std::signbit(lo));
    EXPECT_FALSE(std::signbit(hi));
  }
}

TEST(Standz, StandardizesOnlyColumnsWithPositiveDeviation) {
  struct Case {
    int nobs;
    int cols;
    std::vector<double> a;
    std::vector<bool> changes;
  };
  const std::vector<Case> cases = {
      {4, 4, {1, 2, 3, 4, 1, 1, 1, 1, 7, 7, 7, 7, nan, -1, 5, nan}, {true, false, false, false}},
      {1, 2, {3.5, -2}, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nobs);
    std::vector<double> m(c.cols), s(c.cols), minv(c.cols), maxv(c.cols);
    descripc(c.a, c.nobs, c.cols, m, s, minv, maxv);
    std::vector<double> x = c.a;
    standz(x, c.nobs, c.cols, m, s);
    for (int k = 0; k < c.cols; ++k) {
      for (int i = 0; i < c.nobs; ++i) {
        const int at = k * c.nobs + i;
        expectsame(c.changes[k] ? (c.a[at] - m[k]) / s[k] : c.a[at], x[at]);
      }
    }
  }
}

TEST(Standz, StandardizedColumnHasMeanZeroAndDeviationOne) {
  std::vector<double> x = {3, -1, 4, 1, 5, 9, 2};
  double m = 0, s = 0, lo = 0, hi = 0;
  descripc(x, 7, 1, {&m, 1}, {&s, 1}, {&lo, 1}, {&hi, 1});
  standz(x, 7, 1, {&m, 1}, {&s, 1});
  descripc(x, 7, 1, {&m, 1}, {&s, 1}, {&lo, 1}, {&hi, 1});
  EXPECT_NEAR(0.0, m, 1e-15);
  EXPECT_NEAR(1.0, s, 1e-15);
}

// Several blocks at once, one task per column on threads that take the tasks last first, and
// standardization in parts of 2 values: the bits of the one-block, one-thread calls.
TEST(Descripc, BlocksOnThreadsMatchOneAtATime) {
  const taskrunner run{3,
                       [](int n, const std::function<void(int)>& body) {
                         std::atomic<int> next{n - 1};
                         std::vector<std::thread> pool;
                         for (int t = 0; t < 3; ++t)
                           pool.emplace_back([&] {
                             for (int task; (task = next.fetch_sub(1)) >= 0;) body(task);
                           });
                         for (std::thread& th : pool) th.join();
                       },
                       2};
  const std::vector<double> other = {0.1, -0.0, 0.0, 7e300, 2, 2, 2, 2.5};
  std::vector<double> m(6), s(6), lo(6), hi(6);
  const statblock blocks[] = {{mixed, 4, {m.data(), 4}, {s.data(), 4}, {lo.data(), 4}, {hi.data(), 4}},
                              {other, 2, {m.data() + 4, 2}, {s.data() + 4, 2}, {lo.data() + 4, 2}, {hi.data() + 4, 2}}};
  descripc(blocks, 4, run);
  std::vector<double> m1(6), s1(6), lo1(6), hi1(6);
  descripc(mixed, 4, 4, {m1.data(), 4}, {s1.data(), 4}, {lo1.data(), 4}, {hi1.data(), 4});
  descripc(other, 4, 2, {m1.data() + 4, 2}, {s1.data() + 4, 2}, {lo1.data() + 4, 2}, {hi1.data() + 4, 2});
  for (const auto& [a, b] : {std::pair{&m, &m1}, {&s, &s1}, {&lo, &lo1}, {&hi, &hi1}})
    for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(std::signbit((*a)[k]), std::signbit((*b)[k])) << k;
  for (std::size_t k = 0; k < 6; ++k) {
    expectsame(m1[k], m[k]);
    expectsame(s1[k], s[k]);
    expectsame(lo1[k], lo[k]);
    expectsame(hi1[k], hi[k]);
  }
  std::vector<double> x(other), x1(other);
  standz(x, 4, 2, {m.data() + 4, 2}, {s.data() + 4, 2}, run);
  standz(x1, 4, 2, {m.data() + 4, 2}, {s.data() + 4, 2});
  EXPECT_EQ(x, x1);
}

TEST(Addone, PutsOnesInFront) {
  struct Case {
    int nr;
    int nc;
    std::vector<double> x;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {3, 0, {}, {1, 1, 1}},
      {2, 2, {5, 6, -7, 8}, {1, 1, 5, 6, -7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nc);
    std::vector<double> out(c.expected.size(), -99.0);
    addone(c.x, c.nr, c.nc, out);
    EXPECT_EQ(c.expected, out);
  }
}

}  // namespace
}  // namespace zelmoran

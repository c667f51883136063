// Numerical kernel: storage modes, products, conversions, packed inverse, Gram products, the
// Gauss-Hermite rule, the distribution functions and the tolerant comparison.
//
// The products are compared with a naive product of the fully expanded matrices summed from 0.0 in
// increasing k. Outside the non-zero ranges every term is an exact zero, which cannot change a sum
// started at 0.0, so the kernel's results must equal the naive ones exactly: this also pins the
// summation order. The inverse, whose rounding differs from any reference, is checked by residual
// ratios.
#include "kernel/kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

namespace zelmoran {
namespace {

using Vec = std::vector<double>;

const double nan = std::numeric_limits<double>::quiet_NaN();
const double eps = std::numeric_limits<double>::epsilon();
const int sizes[] = {1, 2, 3, 7, 20};

// Number of stored elements of a rows x cols matrix of mode ms.
size_t stored(int ms, int rows, int cols) {
  if (ms == 0) return static_cast<size_t>(rows) * cols;
  if (ms == 2) return rows;
  return static_cast<size_t>(rows) * (rows + 1) / 2;
}

// Uniform(-1,1) values, reproducible by seed.
Vec randvec(size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Vec v(n);
  for (double& x : v) x = u(gen);
  return v;
}

// The full column-major rows x cols matrix held in v in mode ms (1-based storage formulas).
Vec expand(const Vec& v, int ms, int rows, int cols) {
  Vec f(static_cast<size_t>(rows) * cols, 0.0);
  for (int j = 1; j <= cols; ++j)
    for (int i = 1; i <= rows; ++i) {
      double e = 0.0;
      switch (ms) {
        case 0: e = v[(i - 1) + (j - 1) * rows]; break;
        case 1: e = i >= j ? v[i * (i - 1) / 2 + j - 1] : v[j * (j - 1) / 2 + i - 1]; break;
        case 2: e = i == j ? v[i - 1] : 0.0; break;
        case 3: e = i >= j ? v[i * (i - 1) / 2 + j - 1] : 0.0; break;
        case 4: e = i <= j ? v[j * (j - 1) / 2 + i - 1] : 0.0; break;
      }
      f[(i - 1) + (j - 1) * rows] = e;
    }
  return f;
}

// Full ma x nb product of full matrices, each element summed from 0.0 in increasing k.
Vec naive(const Vec& a, const Vec& b, int ma, int na, int nb) {
  Vec c(static_cast<size_t>(ma) * nb);
  for (int j = 0; j < nb; ++j)
    for (int i = 0; i < ma; ++i) {
      double s = 0.0;
      for (int k = 0; k < na; ++k) s += a[i + k * ma] * b[k + j * na];
      c[i + j * ma] = s;
    }
  return c;
}

// Transpose of a full rows x cols matrix.
Vec transpose(const Vec& a, int rows, int cols) {
  Vec t(a.size());
  for (int j = 0; j < cols; ++j)
    for (int i = 0; i < rows; ++i) t[j + i * cols] = a[i + j * rows];
  return t;
}

double maxabs(const Vec& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

// ---------------------------------------------------------------------------------------------
// mpym, mpytr

// Shapes for a product of order n: a general A gets ma = n+1 rows, a general B nb = 3 columns, so
// that the general dimensions differ from the square ones.
struct Shape {
  int ma, na, nb;
};
Shape shapefor(int n, int msa, int msb) { return {msa == 0 ? n + 1 : n, n, msb == 0 ? 3 : n}; }

class MpymModes : public ::testing::TestWithParam<std::tuple<int, int, int>> {};

TEST_P(MpymModes, EqualsNaiveProductOfExpandedMatrices) {
  const auto [n, msa, msb] = GetParam();
  const Shape s = shapefor(n, msa, msb);
  const Vec a = randvec(stored(msa, s.ma, s.na), 11 + n);
  const Vec b = randvec(stored(msb, s.na, s.nb), 23 + n);
  Vec c(static_cast<size_t>(s.ma) * s.nb, nan);
  mpym(a, b, c, s.ma, s.na, msa, msb, s.nb);
  const Vec e = naive(expand(a, msa, s.ma, s.na), expand(b, msb, s.na, s.nb), s.ma, s.na, s.nb);
  for (size_t k = 0; k < e.size(); ++k) ASSERT_EQ(e[k], c[k]) << "element " << k;
}

INSTANTIATE_TEST_SUITE_P(Sizes, MpymModes,
                         ::testing::Combine(::testing::ValuesIn(sizes), ::testing::Range(0, 5),
                                            ::testing::Range(0, 5)));

// mpytr: A general ma x na, B ma x nb in mode msb (square ma when msb is 1..4).
class MpytrModes : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(MpytrModes, EqualsNaiveProduct) {
  const auto [n, msb] = GetParam();
  const int ma = n, na = n + 2, nb = msb == 0 ? 3 : n;
  const Vec a = randvec(static_cast<size_t>(ma) * na, 31 + n);
  const Vec b = randvec(stored(msb, ma, nb), 37 + n);
  Vec c(static_cast<size_t>(na) * nb, nan);
  mpytr(a, b, c, ma, na, msb, nb);
  const Vec e = naive(transpose(a, ma, na), expand(b, msb, ma, nb), na, ma, nb);
  for (size_t k = 0; k < e.size(); ++k) ASSERT_EQ(e[k], c[k]) << "element " << k;
}

INSTANTIATE_TEST_SUITE_P(Sizes, MpytrModes,
                         ::testing::Combine(::testing::ValuesIn(sizes), ::testing::Range(0, 5)));

// C in the storage of the general operand, the other one diagonal or triangular.
class MpymInPlace : public ::testing::TestWithParam<std::tuple<int, std::pair<int, int>>> {};

TEST_P(MpymInPlace, EqualsOutOfPlaceProduct) {
  const auto [n, modes] = GetParam();
  const auto [msa, msb] = modes;
  const Shape s = shapefor(n, msa, msb);
  const Vec a = randvec(stored(msa, s.ma, s.na), 41 + n);
  const Vec b = randvec(stored(msb, s.na, s.nb), 43 + n);
  Vec ref(static_cast<size_t>(s.ma) * s.nb);
  mpym(a, b, ref, s.ma, s.na, msa, msb, s.nb);
  Vec buf = msa == 0 ? a : b;  // the general operand, overwritten by C (same size: both ma x nb)
  ASSERT_EQ(buf.size(), ref.size());
  if (msa == 0)
    mpym(std::span<const double>(buf), b, buf, s.ma, s.na, msa, msb, s.nb);
  else
    mpym(a, std::span<const double>(buf), buf, s.ma, s.na, msa, msb, s.nb);
  for (size_t k = 0; k < ref.size(); ++k) ASSERT_EQ(ref[k], buf[k]) << "element " << k;
}

const std::pair<int, int> inplacemodes[] = {{2, 0}, {3, 0}, {4, 0}, {0, 2}, {0, 3}, {0, 4}};
INSTANTIATE_TEST_SUITE_P(Sizes, MpymInPlace,
                         ::testing::Combine(::testing::ValuesIn(sizes),
                                            ::testing::ValuesIn(inplacemodes)));

TEST(Mpym, EmptyInnerDimensionGivesZeros) {
  const Vec a, b;
  Vec c(6, nan);
  mpym(a, b, c, 2, 0, 0, 0, 3);
  for (double x : c) EXPECT_EQ(0.0, x);
}

TEST(Mpym, VectorProducts) {
  // X*beta and the packed symmetric matrix times a vector, as the engine forms them.
  const Vec x = {1, 1, 1, 2, 3, 4};  // 3 x 2
  const Vec beta = {0.5, 2};
  Vec f(3);
  mpym(x, beta, f, 3, 2, 0, 0, 1);
  EXPECT_EQ((Vec{4.5, 6.5, 8.5}), f);
  const Vec s = {2, 1, 3};  // [2 1; 1 3]
  Vec g(2);
  mpym(s, beta, g, 2, 2, 1, 0, 1);
  EXPECT_EQ((Vec{3, 6.5}), g);
  Vec xty(2);
  mpytr(x, Vec{1, 0, -1}, xty, 3, 2, 0, 1);
  EXPECT_EQ((Vec{0, -2}), xty);
}

TEST(Mpym, UnknownModeLeavesOutputUntouched) {
  const Vec a = randvec(9, 1), b = randvec(9, 2);
  const std::pair<int, int> bad[] = {{5, 0}, {0, 5}, {-1, 0}, {0, -1}};
  for (auto [msa, msb] : bad) {
    Vec c(9, 7.0);
    mpym(a, b, c, 3, 3, msa, msb, 3);
    EXPECT_EQ(Vec(9, 7.0), c) << msa << "," << msb;
  }
  for (int msb : {5, -1}) {
    Vec c(9, 7.0);
    mpytr(a, b, c, 3, 3, msb, 3);
    EXPECT_EQ(Vec(9, 7.0), c) << msb;
  }
}

// ---------------------------------------------------------------------------------------------
// chams

// The full matrix that mode ms keeps of the full n x n matrix f: the symmetric mode takes the
// upper triangle (as the packing of a general array does), the others their own parts.
Vec project(const Vec& f, int ms, int n) {
  Vec p(f.size(), 0.0);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const bool keep = ms == 0 || ms == 1 || (ms == 2 && i == j) || (ms == 3 && i >= j) ||
                        (ms == 4 && i <= j);
      if (!keep) continue;
      p[i + j * n] = ms == 1 ? f[std::min(i, j) + std::max(i, j) * n] : f[i + j * n];
    }
  return p;
}

const std::pair<int, int> chamspairs[] = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 0}, {3, 0}, {4, 0},
                                          {1, 2}, {3, 2}, {4, 2}, {2, 0}, {2, 1}, {2, 3}, {2, 4}};

class Chams : public ::testing::TestWithParam<std::tuple<int, std::pair<int, int>>> {};

TEST_P(Chams, ConvertsEveryPair) {
  const auto [n, modes] = GetParam();
  const auto [msa, msb] = modes;
  const size_t full = static_cast<size_t>(n) * n;
  Vec a = randvec(full, 51 + n);  // only the first stored(msa) positions matter
  const Vec src(a.begin(), a.begin() + stored(msa, n, n));
  Vec b(full, nan);
  chams(a, b, n, msa, msb);
  const Vec got = expand(Vec(b.begin(), b.begin() + stored(msb, n, n)), msb, n, n);
  EXPECT_EQ(project(expand(src, msa, n, n), msb, n), got);
  if (msa == 0 && msb == 3) {
    // The source has its strict lower triangle moved to the upper one and zeroed.
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        const double e = i > j ? 0.0 : (i == j ? src[i + i * n] : src[j + i * n]);
        EXPECT_EQ(e, a[i + j * n]) << i << "," << j;
      }
  } else {
    EXPECT_EQ(Vec(src.begin(), src.end()), Vec(a.begin(), a.begin() + src.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Chams,
                         ::testing::Combine(::testing::ValuesIn(sizes), ::testing::ValuesIn(chamspairs)));

// The pairs that may convert within one n x n array (packed or diagonal data in front).
class ChamsInPlace : public ::testing::TestWithParam<std::tuple<int, std::pair<int, int>>> {};

TEST_P(ChamsInPlace, EqualsSeparateStorage) {
  const auto [n, modes] = GetParam();
  const auto [msa, msb] = modes;
  const size_t full = static_cast<size_t>(n) * n;
  Vec buf = randvec(full, 61 + n);
  const Vec src(buf.begin(), buf.begin() + stored(msa, n, n));
  Vec ref(full, nan);
  Vec srccopy = buf;
  chams(srccopy, ref, n, msa, msb);
  chams(buf, buf, n, msa, msb);
  const size_t nb = stored(msb, n, n);
  EXPECT_EQ(Vec(ref.begin(), ref.begin() + nb), Vec(buf.begin(), buf.begin() + nb));
}

const std::pair<int, int> chamsinplace[] = {{1, 0}, {3, 0}, {4, 0}, {2, 1}, {2, 3}, {2, 4}};
INSTANTIATE_TEST_SUITE_P(Sizes, ChamsInPlace,
                         ::testing::Combine(::testing::ValuesIn(sizes), ::testing::ValuesIn(chamsinplace)));

TEST(ChamsUnsupported, LeavesOutputUntouched) {
  const std::pair<int, int> bad[] = {{0, 0}, {1, 1}, {3, 4}, {4, 3}, {1, 3}, {5, 0}, {0, 5}, {-1, 1}};
  for (auto [msa, msb] : bad) {
    Vec a = randvec(9, 3), b(9, 7.0);
    const Vec a0 = a;
    chams(a, b, 3, msa, msb);
    EXPECT_EQ(Vec(9, 7.0), b) << msa << "->" << msb;
    EXPECT_EQ(a0, a) << msa << "->" << msb;
  }
}

// ---------------------------------------------------------------------------------------------
// invs

struct InvsCase {
  const char* name;
  int n;
  Vec a;
  Vec inverse;  // expected contents of a afterwards
  double det;
  int ier;
};

class InvsFixed : public ::testing::TestWithParam<InvsCase> {};

TEST_P(InvsFixed, InverseDeterminantAndFlag) {
  const InvsCase& t = GetParam();
  Vec a = t.a, w(t.n, nan);
  double c = -1;
  int ier = -1;
  invs(a, t.n, c, w, ier);
  EXPECT_EQ(t.ier, ier);
  if (std::isnan(t.det)) {
    EXPECT_TRUE(std::isnan(c)) << c;
  } else {
    EXPECT_EQ(t.det, c);
  }
  ASSERT_EQ(t.inverse.size(), a.size());
  for (size_t k = 0; k < a.size(); ++k) {
    if (std::isnan(t.inverse[k]))
      EXPECT_TRUE(std::isnan(a[k])) << k;
    else
      EXPECT_DOUBLE_EQ(t.inverse[k], a[k]) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InvsFixed,
    ::testing::Values(
        InvsCase{"two", 2, {4, 2, 3}, {0.375, -0.25, 0.5}, 8, 0},
        InvsCase{"one", 1, {4}, {0.25}, 4, 0},
        InvsCase{"firstzero", 2, {0, 2, 3}, {0, 2, 3}, 0, 1},
        InvsCase{"singular", 2, {1, 1, 1}, {1, 1, 1}, 0, 1},
        // Zero second pivot: row 2 and the leading block stay, the third row is still bordered.
        InvsCase{"middlezero", 3, {1, 1, 1, 0, 0, 2}, {1, 1, 1, 0, 0, 0.5}, 0, 1},
        InvsCase{"indefinite", 2, {1, 2, 1}, {-1.0 / 3, 2.0 / 3, -1.0 / 3}, -3, 0},
        InvsCase{"nanpivot", 1, {nan}, {nan}, nan, 0},
        // A NaN pivot is not zero: the row is bordered, NaN spreads, and ier stays 0.
        InvsCase{"nanrow", 2, {2, 1, nan}, {nan, nan, nan}, nan, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A = L*D*L' with L unit lower triangular and D diagonal, so det(A) = prod(D).
struct Ldl {
  Vec packed;
  double det;
};
Ldl ldlmatrix(int n, unsigned seed, bool indefinite) {
  Vec l = randvec(static_cast<size_t>(n) * n, seed);
  Vec d = randvec(n, seed + 1);
  double det = 1.0;
  for (int i = 0; i < n; ++i) {
    d[i] = (indefinite && i % 2 ? -1.0 : 1.0) * (1.0 + std::fabs(d[i]));
    det *= d[i];
    for (int j = 0; j < n; ++j) l[i + j * n] = j > i ? 0.0 : (j == i ? 1.0 : 0.5 * l[i + j * n]);
  }
  Vec packed;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0.0;
      for (int k = 0; k < n; ++k) s += l[i + k * n] * d[k] * l[j + k * n];
      packed.push_back(s);
    }
  return {packed, det};
}

class InvsRandom : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(InvsRandom, ResidualAndDeterminant) {
  const auto [n, indefinite] = GetParam();
  const Ldl m = ldlmatrix(n, 71 + n, indefinite);
  Vec inv = m.packed, w(n);
  double c;
  int ier;
  invs(inv, n, c, w, ier);
  ASSERT_EQ(0, ier);
  const Vec af = expand(m.packed, 1, n, n), xf = expand(inv, 1, n, n);
  Vec r = naive(af, xf, n, n, n);
  for (int i = 0; i < n; ++i) r[i + i * n] -= 1.0;
  const double ratio = maxabs(r) / (n * maxabs(af) * maxabs(xf) * eps);
  EXPECT_LT(ratio, 10.0) << "residual ratio";
  EXPECT_LT(std::fabs(c - m.det) / (std::fabs(m.det) * n * eps), 10.0) << c << " vs " << m.det;
}

INSTANTIATE_TEST_SUITE_P(Sizes, InvsRandom,
                         ::testing::Combine(::testing::ValuesIn(sizes), ::testing::Bool()));

// ---------------------------------------------------------------------------------------------
// gramt, gram, grmcv

class Gram : public ::testing::TestWithParam<int> {};

// Packed lower triangle of a full symmetric n x n matrix.
Vec pack(const Vec& f, int n) {
  Vec p;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) p.push_back(f[i + j * n]);
  return p;
}

TEST_P(Gram, GramtAndGramEqualNaiveProducts) {
  const int n = GetParam();
  const int m = n + 3;
  const Vec a = randvec(static_cast<size_t>(m) * n, 81 + n);
  Vec ata(stored(1, n, n), nan), aat(stored(1, m, m), nan);
  gramt(a, ata, m, n);
  gram(a, aat, m, n);
  EXPECT_EQ(pack(naive(transpose(a, m, n), a, n, m, n), n), ata);
  EXPECT_EQ(pack(naive(a, transpose(a, m, n), m, n, m), m), aat);
}

TEST_P(Gram, GrmcvAddsScaledOuterProduct) {
  const int n = GetParam();
  const Vec a = randvec(stored(1, n, n), 91 + n), x = randvec(n, 93 + n);
  const double c = -0.75;
  Vec b(a.size(), nan);
  grmcv(a, b, x, c, n);
  const Vec af = expand(a, 1, n, n);
  Vec e(af.size());
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) e[i + j * n] = af[i + j * n] + c * x[i] * x[j];
  const Vec bf = expand(b, 1, n, n);
  for (size_t k = 0; k < e.size(); ++k) EXPECT_NEAR(e[k], bf[k], 4 * eps) << k;
  Vec inplace = a;
  grmcv(inplace, inplace, x, c, n);
  EXPECT_EQ(b, inplace);
  grmcv(a, b, x, 0.0, n);
  EXPECT_EQ(a, b);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Gram, ::testing::ValuesIn(sizes));

TEST(Gramt, ColumnOfOnes) {
  for (int m : sizes) {
    Vec c(1, nan);
    gramt(Vec(m, 1.0), c, m, 1);
    EXPECT_EQ(m, c[0]);
  }
}

// ---------------------------------------------------------------------------------------------
// adjrc, adjc

class Adjrc : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(Adjrc, BordersThePackedMatrix) {
  const auto [nb, mb] = GetParam();
  const Vec a = randvec(stored(1, nb, nb), 101 + nb), b = randvec(static_cast<size_t>(mb) * nb, 103),
            c = randvec(stored(1, mb, mb), 107 + mb);
  const int nd = nb + mb;
  Vec d(stored(1, nd, nd), nan);
  adjrc(a, b, c, d, mb, nb);
  const Vec df = expand(d, 1, nd, nd), af = expand(a, 1, nb, nb), cf = expand(c, 1, mb, mb);
  for (int j = 0; j < nd; ++j)
    for (int i = 0; i < nd; ++i) {
      double e;
      if (i < nb && j < nb) {
        e = af[i + j * nb];
      } else if (i >= nb && j >= nb) {
        e = cf[(i - nb) + (j - nb) * mb];
      } else if (i >= nb) {
        e = b[(i - nb) + j * mb];  // B
      } else {
        e = b[(j - nb) + i * mb];  // B'
      }
      ASSERT_EQ(e, df[i + j * nd]) << i << "," << j;
    }
  // d beginning at the storage of a, which is then already in place.
  Vec inplace(d.size(), nan);
  std::copy(a.begin(), a.end(), inplace.begin());
  adjrc(std::span<const double>(inplace.data(), a.size()), b, c, inplace, mb, nb);
  EXPECT_EQ(d, inplace);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Adjrc,
                         ::testing::Combine(::testing::Values(1, 2, 7), ::testing::Values(1, 2, 3, 7)));

TEST(Adjrc, OneRowIsAThenRowOfBThenC) {
  Vec d(6, nan);
  adjrc(Vec{1, 2, 3}, Vec{4, 5}, Vec{6}, d, 1, 2);
  EXPECT_EQ((Vec{1, 2, 3, 4, 5, 6}), d);
}

TEST(Adjc, JoinsColumns) {
  for (int m : {1, 3}) {
    const Vec a = randvec(static_cast<size_t>(m) * 2, 111), b = randvec(static_cast<size_t>(m) * 3, 113);
    Vec c(static_cast<size_t>(m) * 5, nan);
    adjc(a, b, c, m, 2, 3);
    Vec e = a;
    e.insert(e.end(), b.begin(), b.end());
    EXPECT_EQ(e, c);
  }
}

// ---------------------------------------------------------------------------------------------
// hermit, hroot, hrecur, gammas

// Sum over the rule of a(i) x(i)^k.
double moment(const Vec& x, const Vec& a, int k) {
  double s = 0.0;
  for (size_t i = 0; i < x.size(); ++i) s += a[i] * std::pow(x[i], k);
  return s;
}

class Hermit : public ::testing::TestWithParam<int> {};

// The rule integrates a constant exactly: its weights sum to 1 within a few ulps (summed in
// index order, as the engine sums them); and polynomials up to degree 2nn-1 to rounding:
// E Z^2 = 1, E Z^4 = 3, E Z^6 = 15.
TEST_P(Hermit, AscendingSymmetricAndExactForLowMoments) {
  const int nn = GetParam();
  Vec x(nn, nan), a(nn, nan);
  ASSERT_TRUE(hermit(x, a, nn, 1.0e-8).ok);
  for (int i = 0; i < nn; ++i) {
    if (2 * i + 1 == nn) {
      EXPECT_LT(std::fabs(x[i]), 1e-15) << i;  // the middle point, zero to the Newton tolerance
    } else {
      EXPECT_EQ(-x[i], x[nn - 1 - i]) << i;
    }
    EXPECT_EQ(a[i], a[nn - 1 - i]) << i;
    EXPECT_GT(a[i], 0.0) << i;
    if (i > 0) {
      EXPECT_LT(x[i - 1], x[i]) << i;
    }
  }
  EXPECT_NEAR(1.0, moment(x, a, 0), 4 * eps);
  if (nn >= 2) {
    EXPECT_NEAR(1.0, moment(x, a, 2), 1e-14);
  }
  if (nn >= 3) {
    EXPECT_NEAR(3.0, moment(x, a, 4), 3e-14);
  }
  if (nn >= 4) {
    EXPECT_NEAR(15.0, moment(x, a, 6), 2e-13);
  }
}

INSTANTIATE_TEST_SUITE_P(Points, Hermit, ::testing::Range(1, maxnq + 1));

TEST(HermitSmall, KnownRules) {
  Vec x(1), a(1);
  ASSERT_TRUE(hermit(x, a, 1, 1e-8).ok);
  EXPECT_EQ(0.0, x[0]);
  EXPECT_EQ(1.0, a[0]);

  Vec x2(2), a2(2);
  ASSERT_TRUE(hermit(x2, a2, 2, 1e-8).ok);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(i == 0 ? -1.0 : 1.0, x2[i], 1e-8);
    EXPECT_NEAR(0.5, a2[i], 1e-15);
  }

  Vec x3(3), a3(3);
  ASSERT_TRUE(hermit(x3, a3, 3, 1e-8).ok);
  const double e3[] = {-std::sqrt(3.0), 0.0, std::sqrt(3.0)}, w3[] = {1.0 / 6, 2.0 / 3, 1.0 / 6};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(e3[i], x3[i], 1e-8);
    EXPECT_NEAR(w3[i], a3[i], 1e-15 * w3[i]);
  }

  // sqrt(2) times the zeros of H_5: 0 and +-sqrt((5 +- sqrt(10))/2).
  Vec x5(5), a5(5);
  ASSERT_TRUE(hermit(x5, a5, 5, 1e-8).ok);
  const double r = std::sqrt(10.0);
  const double e5[] = {-std::sqrt(5 + r), -std::sqrt(5 - r), 0, std::sqrt(5 - r), std::sqrt(5 + r)};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(e5[i], x5[i], 1e-8) << i;
}

TEST(Hrecur, ScaledHermitePolynomials) {
  // p2 = x^2 - 1/2, p3 = x^3 - 3x/2, p4 = x^4 - 3x^2 + 3/4.
  struct Case {
    int nn;
    double x, pn, dpn, pn1;
  };
  const Case cases[] = {{1, 0.7, 0.7, 1, 1},
                        {2, 0.7, 0.49 - 0.5, 1.4, 0.7},
                        {3, 2.0, 8 - 3, 12 - 1.5, 3.5},
                        {4, -1.5, 5.0625 - 6.75 + 0.75, 4 * -3.375 + 9, -3.375 + 2.25}};
  for (const Case& t : cases) {
    double pn, dpn, pn1;
    hrecur(pn, dpn, pn1, t.x, t.nn);
    EXPECT_NEAR(t.pn, pn, 1e-14) << t.nn;
    EXPECT_NEAR(t.dpn, dpn, 1e-14) << t.nn;
    EXPECT_NEAR(t.pn1, pn1, 1e-14) << t.nn;
  }
}

TEST(Hroot, RefinesAZero) {
  double x = 1.3, dpn, pn1;
  hroot(x, 3, dpn, pn1, 1e-8);
  EXPECT_NEAR(std::sqrt(1.5), x, 1e-12);
  EXPECT_NEAR(3.0, dpn, 1e-6);  // p3'(sqrt(1.5)) = 3*1.5 - 1.5
  EXPECT_NEAR(1.0, pn1, 1e-6);  // p2(sqrt(1.5)) = 1.5 - 0.5
}

// gammas' value, its status checked.
double gam(double x) {
  double g = nan;
  EXPECT_TRUE(gammas(x, g).ok) << x;
  return g;
}

TEST(Gammas, Values) {
  EXPECT_EQ(6.0, gam(4));
  EXPECT_EQ(1.0, gam(1));
  EXPECT_EQ(1.0, gam(2));
  // The polynomial is accurate to 3e-7 for Gamma(1+z); divided by z = 0.5 it doubles.
  EXPECT_NEAR(std::sqrt(M_PI), gam(0.5), 6e-7);
  // The polynomial with its single-precision coefficients, evaluated independently.
  EXPECT_DOUBLE_EQ(1.7724540033086669, gam(0.5));
  EXPECT_DOUBLE_EQ(1.3293405024815002, gam(2.5));
  EXPECT_DOUBLE_EQ(3.625610714061395, gam(0.25));
  for (double x : {0.1, 1.5, 2.5, 10.3, 69.9})
    EXPECT_NEAR(1.0, gam(x) / std::tgamma(x), 3e-6) << x;
  double f = 1.0;  // (x-1)! by repeated multiplication
  for (int x = 2; x < 70; ++x) {
    EXPECT_NEAR(1.0, gam(x) / f, 1e-13) << x;
    f *= x;
  }
}

// Outside its range gammas fails naming its argument and leaves its output alone; hermit passes
// the status on for a rule of more than 69 points (or none), writing nothing.
TEST(Gammas, OutOfRangeIsAFailedStatus) {
  for (double x : {0.0, 70.0, -2.5, 1e300, nan}) {
    double g = 5;
    const gammastatus st = gammas(x, g);
    EXPECT_FALSE(st.ok) << x;
    EXPECT_TRUE(st.x == x || (std::isnan(x) && std::isnan(st.x))) << x;
    EXPECT_EQ(5, g) << x;
  }
  EXPECT_EQ("gammas: argument 70 is outside 0 < x < 70", gammasmessage({false, 70}));
  EXPECT_EQ("gammas: argument 0.10000000000000001 is outside 0 < x < 70", gammasmessage({false, 0.1}));
  for (int nn : {70, 0, -1}) {
    Vec x(70, 2.0), a(70, 3.0);
    const gammastatus st = hermit(x, a, nn, 1e-8);
    EXPECT_FALSE(st.ok) << nn;
    EXPECT_EQ(nn, st.x);
    EXPECT_EQ(Vec(70, 2.0), x);
    EXPECT_EQ(Vec(70, 3.0), a);
  }
}

// ---------------------------------------------------------------------------------------------
// phifn, fp_equal

TEST(Phifn, NormalBoundsAndBranches) {
  EXPECT_EQ(1.0e-15, phifn(-8.5, 0));
  EXPECT_EQ(0.999999999999999, phifn(8.5, 0));
  EXPECT_EQ(1.0e-15, phifn(-std::numeric_limits<double>::infinity(), 0));
  EXPECT_EQ(0.999999999999999, phifn(std::numeric_limits<double>::infinity(), 0));
  // At exactly +-8 the formula applies: Phi(-8) = 6.2e-16, not the clamp.
  EXPECT_NEAR(6.22e-16, phifn(-8, 0), 0.2e-16);
  EXPECT_GT(phifn(8, 0), 0.999999999999999);
  // z = 0 takes the lower-tail branch, just below one half.
  EXPECT_NEAR(0.4999999994, phifn(0, 0), 1e-10);
  EXPECT_LT(phifn(0, 0), 0.5);
  EXPECT_TRUE(std::isnan(phifn(nan, 0)));
}

TEST(Phifn, NormalReferenceValues) {
  // The approximation evaluated independently with the same constants (0.2316418, 2.506628275).
  const std::pair<double, double> cases[] = {{-1.0, 0.15865529550696966},
                                             {0.5, 0.691462425138154},
                                             {2.5, 0.993790317984712},
                                             {-7.5, 3.2172965062971617e-14}};
  for (auto [z, p] : cases) EXPECT_DOUBLE_EQ(p, phifn(z, 0)) << z;
}

TEST(Phifn, NormalSymmetryAndAccuracy) {
  for (double z = 0.125; z <= 8.0; z += 0.125) {
    EXPECT_NEAR(1.0, phifn(-z, 0) + phifn(z, 0), eps) << z;
    // The shifted constant 0.2316418 puts the error a little above the 7.5e-8 of the usual form.
    EXPECT_NEAR(0.5 * std::erfc(z / std::sqrt(2.0)), phifn(-z, 0), 1.5e-7) << z;
  }
}

TEST(Phifn, OtherFunctions) {
  EXPECT_EQ(1.0e-15, phifn(-40, 1));
  EXPECT_EQ(0.999999999999999, phifn(40, 1));
  EXPECT_EQ(0.5, phifn(0, 1));
  EXPECT_DOUBLE_EQ(1.0 / (std::exp(34.0) + 1.0), phifn(-34, 1));  // formula at the bound
  EXPECT_DOUBLE_EQ(1.0 / (std::exp(-1.5) + 1.0), phifn(1.5, 1));
  EXPECT_DOUBLE_EQ(1.0 - std::exp(-1.0), phifn(0, 2));
  EXPECT_DOUBLE_EQ(std::exp(-1.0), phifn(0, 3));
  for (double z : {-3.0, -0.5, 0.7, 2.0}) EXPECT_NEAR(1.0, phifn(z, 2) + phifn(z, 3), eps) << z;
  for (int nfn : {-1, 4, 99}) EXPECT_TRUE(std::isnan(phifn(0.3, nfn))) << nfn;
}

TEST(FpEqual, Cases) {
  struct Case {
    double a, b;
    bool equal;
  };
  const Case cases[] = {{0, 0, true},          {0, 1e-300, false},       {0, -3, false},
                        {-9, 9, false},        {999, 999.0004, true},    {999, 999.002, false},
                        {-999, -999.0004, true}, {1, 1, true},           {nan, nan, false},
                        {1, nan, false},       {-999, 999, false},
                        // Either side of the tolerance 2*eps/(1-eps) for eps = 5e-7 in single
                        // precision; the second would pass with eps = 5e-7 exactly.
                        {1, 1.0000009999994974, true}, {1, 1.0000010000004986, false}};
  for (const Case& t : cases) {
    EXPECT_EQ(t.equal, fp_equal(t.a, t.b)) << t.a << " " << t.b;
    EXPECT_EQ(t.equal, fp_equal(t.b, t.a)) << t.b << " " << t.a;
  }
}

}  // namespace
}  // namespace zelmoran

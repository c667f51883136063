// Numerical kernel: storage modes and products, packed symmetric inverse and Gram products,
// the Gauss-Hermite rule, the normal distribution function and the tolerant comparison.
//
// Every routine takes its arguments by reference, allocates nothing, keeps no state and reports
// only through its arguments. Positions in the comments are counted from 1, as in the storage
// formulas; the spans are indexed from 0 (position k is element k-1).
//
// Storage modes (matrix argument = contiguous doubles):
//   0 general      rows x cols, (i,j) at i + (j-1)*rows              (column-major)
//   1 symmetric    packed lower triangle by rows, (i,j), i>=j, at i(i-1)/2 + j; (i,j), i<j, read at (j,i)
//   2 diagonal     (i,i) at i
//   3 lower tri.   packed as mode 1, upper triangle zero
//   4 upper tri.   (i,j), i<=j, at j(j-1)/2 + i, lower triangle zero
// Packed symmetric 3 x 3:      position:  1
//                                         2 3
//                                         4 5 6
// so diagonal element l sits at l(l+1)/2 and row i begins at i(i-1)/2 + 1.
#pragma once

#include <cmath>
#include <span>
#include <string>

namespace zelmoran {

// Numerical guards of the engine, defined once.
inline constexpr double small = 2.2250738585072014e-308;  // smallest positive normal double
inline constexpr double big = 1.7976931348623157e308;     // largest finite double
inline constexpr double logbig = 709.782712893384;        // ln(big)

// exp(v), or big where v has reached logbig.
inline double guardexp(double v) { return v >= logbig ? big : std::exp(v); }

// Largest absolute element of v (0 when empty); NaN when any element is NaN, so that it never
// passes a test against a bound.
inline double maxabs(std::span<const double> v) {
  double mx = 0;
  for (const double a : v) {
    const double b = std::fabs(a);
    if (std::isnan(b)) return b;
    if (b > mx) mx = b;
  }
  return mx;
}

// Packed position (0-based) of element (i,j), i >= j, both 1-based.
inline constexpr long long ppos(long long i, long long j) { return i * (i - 1) / 2 + j - 1; }

// C = A*B. A: [in] ma x na in mode msa (square na x na for modes 1-4); B: [in] na x nb in mode msb
// (square for modes 1-4); C: [out] general ma x nb. Sums start at 0.0 and run in increasing k over
// the intersection of the non-zero ranges. C may share storage with the general operand when the
// other operand is diagonal or triangular (the element orders make that safe). A mode code outside
// 0..4 leaves c untouched.
void mpym(std::span<const double> a, std::span<const double> b, std::span<double> c, int ma, int na,
          int msa, int msb, int nb);

// C = A'*B. A: [in] general ma x na; B: [in] ma x nb in mode msb (square ma x ma for modes 1-4);
// C: [out] general na x nb, produced in storage order. A mode code outside 0..4 leaves c untouched.
void mpytr(std::span<const double> a, std::span<const double> b, std::span<double> c, int ma, int na,
           int msb, int nb);

// Copies the n x n matrix in a (mode msa) into b (mode msb). General operands are n x n arrays;
// packed ones use the first n(n+1)/2 positions, diagonal ones the first n. a is [in,out]: the
// 0 -> 3 conversion rewrites its triangles. a and b may be the same storage for 1->0, 3->0, 4->0,
// 2->1, 2->3, 2->4. Supported pairs: 0->1, 0->2, 0->3, 0->4, 1->0, 3->0, 4->0, 1->2, 3->2, 4->2,
// 2->0, 2->1, 2->3, 2->4; any other pair leaves b unchanged.
void chams(std::span<double> a, std::span<double> b, int n, int msa, int msb);

// Inverts the packed symmetric matrix a (order n >= 1, n(n+1)/2 elements, [in,out]) in place by
// bordering. c: [out] determinant (product of the pivots). w: work, at least n elements.
// ier: [out] 1 when the determinant is exactly zero (a is then not an inverse), else 0.
void invs(std::span<double> a, int n, double& c, std::span<double> w, int& ier);

// C = A'A. a: [in] general m x n; c: [out] packed, order n.
void gramt(std::span<const double> a, std::span<double> c, int m, int n);

// C = AA'. a: [in] general m x n; c: [out] packed, order m.
void gram(std::span<const double> a, std::span<double> c, int m, int n);

// B = A + c*x*x'. a: [in] packed order n; b: [out] packed order n, may be a itself; x: [in] n.
void grmcv(std::span<const double> a, std::span<double> b, std::span<const double> x, double c, int n);

// D = [A B'; B C] packed. a: [in] packed order nb; b: [in] general mb x nb; c: [in] packed order mb;
// d: [out] packed order nb+mb. d may begin at the storage of a (a is then already in place).
void adjrc(std::span<const double> a, std::span<const double> b, std::span<const double> c,
           std::span<double> d, int mb, int nb);

// Number of elements of a packed symmetric matrix of order n: n(n+1)/2, in n's type.
template <class T>
constexpr T packedsize(T n) {
  return n * (n + 1) / 2;
}

// C = [A B]. a: [in] general m x na; b: [in] general m x nb; c: [out] general m x (na+nb).
void adjc(std::span<const double> a, std::span<const double> b, std::span<double> c, int m, int na,
          int nb);

// The largest number of quadrature points per dimension: the weights of a rule of nq points take
// Gamma(nq), and gammas covers 0 < x < 70 only.
constexpr int maxnq = 69;

// Status of gammas and of hermit, which calls it: ok, or x, the argument of gammas outside
// 0 < x < 70.
struct [[nodiscard]] gammastatus {
  bool ok = true;
  double x = 0;
};

// The message of a failed status: "gammas: argument <x as %.17g> is outside 0 < x < 70".
std::string gammasmessage(const gammastatus& st);

// Gauss-Hermite points x and weights a ([out], nn each, 1 <= nn <= maxnq) for integrating against
// the standard normal density: sum a(i) f(x(i)) ~ E f(Z). Points ascending and symmetric; the
// weights sum to 1 (to rounding), and E Z^2 = 1 to about 1e-15. epsq: Newton tolerance (the engine
// uses 1e-8).
// An nn outside 1..maxnq fails with gammas' status, x and a untouched.
gammastatus hermit(std::span<double> x, std::span<double> a, int nn, double epsq);

// Refines x ([in,out]) to a zero of the degree-nn polynomial by at most 10 Newton steps; dpn and
// pn1 ([out]) are the derivative and the degree nn-1 value at the last point evaluated.
void hroot(double& x, int nn, double& dpn, double& pn1, double epsq);

// Value pn and derivative dpn of the degree-nn polynomial (H_nn / 2^nn) at x, and pn1, the value of
// the degree nn-1 one ([out]).
void hrecur(double& pn, double& dpn, double& pn1, double x, int nn);

// Gamma function g ([out]) for 0 < x < 70. Outside that range (NaN included) a failed status
// naming x, g untouched.
gammastatus gammas(double x, double& g);

// Distribution function selected by nfn at z: 0 standard normal, 1 logistic,
// 2 complementary log-log, 3 log-log. Any other nfn gives NaN.
double phifn(double z, int nfn);

// True when |a+b|*eps >= |b-a|, eps the single-precision 5e-7; false when either is NaN.
bool fp_equal(double a, double b);

}  // namespace zelmoran

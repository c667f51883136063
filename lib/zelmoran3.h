/* zelmoran3: shared library interface for statistical hosts.
 *
 * Every argument is passed by reference (the address of the host's variable, or of the first
 * element of its array), as R's .C() or Python's ctypes pass them. Integers are 32-bit signed,
 * reals 64-bit IEEE doubles, matrices column-major with one row per observation.
 *
 * zelmoranr fits the three mixed-effects location scale models and returns their results through
 * the 25 output arguments. It has no status result: a call it refuses returns with every output
 * and p, r, s exactly as the host passed them, so a host pre-fills dev1 with NaN and tests it.
 * It prints nothing, writes no file, keeps no state between calls and never ends the process.
 *
 * The kernel routines are exported under their own names with the same by-reference convention;
 * array lengths are derived from the dimension arguments.
 */
#ifndef ZELMORAN3_H
#define ZELMORAN3_H

#include <stdint.h>

#if defined(__GNUC__)
#define ZELMORAN_EXPORT __attribute__((visibility("default")))
#else
#define ZELMORAN_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Notation: p0, r0, s0 = *p, *r, *s on entry; P = p0 + 1 - *pnint, R = r0 + 1 - *rnint,
 * S = s0 + 1 - *snint; nc = *nclust; ns = *ncov + 1.
 *
 * [in]  ids (n): subject identifier per observation; a subject's observations are consecutive and
 *       a subject is a run of equal consecutive values. y (n). x0 (n x p0), u0 (n x r0), w0 (n x s0):
 *       covariates without intercepts (may be null when the count is 0). n, nclust (the number of
 *       runs in ids). pnint, rnint, snint: 0 = put an intercept column first, 1 = none.
 *       conv, nq (1..69), aquad (0 fixed, 1 adaptive; needs nq >= 2), maxit, ncent (1 =
 *       standardize the covariates), ncov (0, 1, 2: random location effects on the WS variance).
 * [in,out] p, r, s: on return P, R, S.
 * [out] model 1: dev1, beta1 (P), alpha1 (R), tau1 (1), se1 (P+R+1), thet1 (nc), pvar1 (nc),
 *       zerr1 (n); model 2 (fitted only when S >= 2): dev2, beta2 (P), alpha2 (R), tau2 (S),
 *       se2 (P+R+S), thet2 (nc), pvar2 (nc), zerr2 (n); model 3: dev3, beta3 (P), alpha3 (R),
 *       tau3 (S), se3 (P+R+S+ns), spar3 (ns), thet3 (nc x 2), pvar3 (nc x 3), zerr3 (n).
 *       Outputs of a model that is not fitted are left as passed.
 * The call goes through zm_fit of zelmoran.h with the same data and settings (ncent = 1 as
 * center = 1), so its outputs are zm_fit's to the bit, whatever each model's status.
 * Refused (nothing written): n < 1; nclust not the number of runs in ids; an intercept switch
 * other than 0 or 1; P, R or S below 1; nq outside 1..69; aquad not 0 or 1; nq = 1 with
 * aquad = 1; ncov not 0, 1 or 2; conv not finite or not above 0; maxit negative; a null pointer;
 * a non-finite value in y, x0, u0 or w0; a y with one value throughout; a call whose working
 * storage cannot be allocated. */
ZELMORAN_EXPORT void zelmoranr(const int* ids, const double* y, const double* x0, const double* u0,
                               const double* w0, const int* n, const int* nclust, int* p, int* r, int* s,
                               const int* pnint, const int* rnint, const int* snint, const double* conv,
                               const int* nq, const int* aquad, const int* maxit, const int* ncent,
                               const int* ncov, double* dev1, double* beta1, double* alpha1,
                               double* tau1, double* se1, double* thet1, double* pvar1, double* zerr1,
                               double* dev2, double* beta2, double* alpha2, double* tau2, double* se2,
                               double* thet2, double* pvar2, double* zerr2, double* dev3, double* beta3,
                               double* alpha3, double* tau3, double* se3, double* spar3, double* thet3,
                               double* pvar3, double* zerr3);

/* C = A*B; A ma x na in mode msa, B na x nb in mode msb (modes: 0 general, 1 packed symmetric,
 * 2 diagonal, 3 packed lower, 4 packed upper; square operands in modes 1-4), C general ma x nb.
 * Inconsistent dimensions or an unknown mode leave c unchanged. */
ZELMORAN_EXPORT void mpym(const double* a, const double* b, double* c, const int* ma, const int* na,
                          const int* msa, const int* msb, const int* nb);
/* C = A'*B; A general ma x na, B ma x nb in mode msb, C general na x nb. */
ZELMORAN_EXPORT void mpytr(const double* a, const double* b, double* c, const int* ma, const int* na,
                           const int* msb, const int* nb);
/* Packed symmetric a (n(n+1)/2) inverted in place; c determinant; w work (n); ier 1 when singular
 * (also for n < 1). */
ZELMORAN_EXPORT void invs(double* a, const int* n, double* c, double* w, int* ier);
/* c (packed, n) = A'A with A general m x n. */
ZELMORAN_EXPORT void gramt(const double* a, double* c, const int* m, const int* n);
/* b (packed, n) = a (packed, n) + c x x'; b may be a. */
ZELMORAN_EXPORT void grmcv(const double* a, double* b, const double* x, const double* c, const int* n);
/* c (packed, m) = AA' with A general m x n. */
ZELMORAN_EXPORT void gram(const double* a, double* c, const int* m, const int* n);
/* d (packed, nb+mb) = [A B'; B C] with a packed nb, b general mb x nb, c packed mb. */
ZELMORAN_EXPORT void adjrc(const double* a, const double* b, const double* c, double* d, const int* mb,
                           const int* nb);
/* c (m x (na+nb)) = [A B] with a m x na, b m x nb. */
ZELMORAN_EXPORT void adjc(const double* a, const double* b, double* c, const int* m, const int* na,
                          const int* nb);
/* Gauss-Hermite points x and weights a (nn each, 1 <= nn <= 69; otherwise nothing is written) for
 * the standard normal density; epsq Newton tolerance. */
ZELMORAN_EXPORT void hermit(double* x, double* a, const int* nn, const double* epsq);
/* Newton refinement of x to a zero of the degree-nn polynomial; dpn, pn1 from the last evaluation. */
ZELMORAN_EXPORT void hroot(double* x, const int* nn, double* dpn, double* pn1, const double* epsq);
/* Value pn, derivative dpn of the degree-nn polynomial at x, and pn1 of degree nn-1. */
ZELMORAN_EXPORT void hrecur(double* pn, double* dpn, double* pn1, const double* x, const int* nn);
/* Gamma function for 0 < x < 70; NaN outside that range. */
ZELMORAN_EXPORT double gammas(const double* x);
/* Distribution function nfn (0 normal, 1 logistic, 2 complementary log-log, 3 log-log) at z. */
ZELMORAN_EXPORT double phifn(const double* z, const int* nfn);
/* 1 when a and b are equal within the relative tolerance 5e-7, else 0. */
ZELMORAN_EXPORT int32_t fp_equal(const double* a, const double* b);

#ifdef __cplusplus
}
#endif

#endif

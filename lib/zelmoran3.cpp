// The 44-argument library entry: zelmoranr passes the host's arguments to zm_fit (zmapi.cpp,
// without its design check) and copies its results into the host's arrays. Below it, the kernel routines under their own names.
// This file and zmapi.cpp are the only ones with C linkage; everything else stays inside
// namespace zelmoran and is hidden in the shared object.
#include "lib/zelmoran3.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "kernel/kernel.h"
#include "lib/zelmoran.h"
#include "lib/zmapi.h"

static_assert(sizeof(int) == 4, "the host passes 32-bit integers");

namespace zelmoran {
namespace {

using sz = std::size_t;

// The 25 result arrays of the host.
struct hostout {
  double *dev1, *beta1, *alpha1, *tau1, *se1, *thet1, *pvar1, *zerr1;
  double *dev2, *beta2, *alpha2, *tau2, *se2, *thet2, *pvar2, *zerr2;
  double *dev3, *beta3, *alpha3, *tau3, *se3, *spar3, *thet3, *pvar3, *zerr3;
};

// Number of runs of equal consecutive values in ids.
int countruns(std::span<const int> ids) {
  int c = ids.empty() ? 0 : 1;
  for (sz i = 1; i < ids.size(); ++i)
    if (ids[i] != ids[i - 1]) ++c;
  return c;
}

// True when no pointer is null.
template <class... T>
bool given(const T*... a) {
  return ((a != nullptr) && ...);
}

void put(const double* v, int len, double* out) { std::copy(v, v + len, out); }

// Copies model m of zm_fit into the host's arrays of its group; cannot fail.
void publish(const zm_model& m, double* dev, double* beta, double* alpha, double* tau, double* se, double* spar,
             double* thet, double* pvar, double* zerr, int nc, int n) {
  *dev = m.deviance;
  put(m.estimates, m.p, beta);
  put(m.estimates + m.p, m.r, alpha);
  put(m.estimates + m.p + m.r, m.s, tau);
  if (spar != nullptr) put(m.estimates + m.p + m.r + m.s, m.ns, spar);
  put(m.se, m.npar, se);
  put(m.eb_mean, nc * m.neb, thet);
  put(m.eb_var, nc * (m.neb == 1 ? 1 : 3), pvar);
  put(m.resid, n, zerr);
}

struct freeresults {
  void operator()(zm_results* r) const { zm_results_free(r); }
};

// The whole call: the arguments as zm_fit's data and settings, zm_fit, and its results copied
// into the host's arrays. Returns without writing anything when zm_fit refuses the call or a
// model the contract promises is missing.
void zelmoranr(const int* ids, const double* y, const double* x0, const double* u0, const double* w0,
               const int* n, const int* nclust, int* p, int* r, int* s, const int* pnint, const int* rnint,
               const int* snint, const double* conv, const int* nq, const int* aquad, const int* maxit,
               const int* ncent, const int* ncov, const hostout& out) {
  if (!given(n, nclust, p, r, s, pnint, rnint, snint, conv, nq, aquad, maxit, ncent, ncov)) return;
  if (!given(out.dev1, out.beta1, out.alpha1, out.tau1, out.se1, out.thet1, out.pvar1, out.zerr1, out.dev2,
             out.beta2, out.alpha2, out.tau2, out.se2, out.thet2, out.pvar2, out.zerr2, out.dev3, out.beta3,
             out.alpha3, out.tau3, out.se3, out.spar3, out.thet3, out.pvar3, out.zerr3))
    return;
  for (int sw : {*pnint, *rnint, *snint})
    if (sw != 0 && sw != 1) return;
  if (*n < 1 || ids == nullptr) return;
  if (countruns(std::span<const int>(ids, static_cast<sz>(*n))) != *nclust) return;

  const zm_data data{*n, y, ids, *p, x0, *r, u0, *s, w0, 0, nullptr, nullptr};
  zm_settings st = zm_settings_default();
  st.nq = *nq;
  st.adaptive = *aquad;
  st.conv = *conv;
  st.maxit = *maxit;
  st.ncov = *ncov;
  st.center = *ncent == 1 ? 1 : 0;
  st.mean_intercept = 1 - *pnint;
  st.bs_intercept = 1 - *rnint;
  st.ws_intercept = 1 - *snint;
  zm_results* got = nullptr;
  // The frozen contract: no design check (a host of zelmoranr checks its design itself).
  if (fitcall(&data, &st, &got, nullptr, nullptr, nullptr, 0, false) != ZM_OK) return;
  const std::unique_ptr<zm_results, freeresults> res(got);

  // Every model the contract promises must be there before the first value reaches the host.
  const zm_model* m = res->model;
  const bool two = res->s >= 2;
  if (m[0].status == ZM_NOT_FITTED || (m[1].status != ZM_NOT_FITTED) != two || m[2].status == ZM_NOT_FITTED)
    return;
  const int nc = res->nsubj;
  publish(m[0], out.dev1, out.beta1, out.alpha1, out.tau1, out.se1, nullptr, out.thet1, out.pvar1, out.zerr1, nc,
          *n);
  if (two)
    publish(m[1], out.dev2, out.beta2, out.alpha2, out.tau2, out.se2, nullptr, out.thet2, out.pvar2, out.zerr2,
            nc, *n);
  publish(m[2], out.dev3, out.beta3, out.alpha3, out.tau3, out.se3, out.spar3, out.thet3, out.pvar3, out.zerr3, nc,
          *n);
  *p = res->p;
  *r = res->r;
  *s = res->s;
}

// Stored length of a matrix operand in mode `mode`: rows x cols when general, order n when square;
// -1 for an unknown mode or negative dimensions.
long long stored(int mode, long long rows, long long cols, long long n) {
  if (rows < 0 || cols < 0 || n < 0) return -1;
  switch (mode) {
    case 0: return rows * cols;
    case 1:
    case 3:
    case 4: return zelmoran::packedsize(n);
    case 2: return n;
    default: return -1;
  }
}

long long packed(long long n) { return zelmoran::packedsize(n); }

template <class T>
std::span<T> vec(T* a, long long len) {
  return std::span<T>(a, static_cast<sz>(len));
}

}  // namespace
}  // namespace zelmoran

using zelmoran::given;
using zelmoran::packed;
using zelmoran::stored;
using zelmoran::vec;

extern "C" {

void zelmoranr(const int* ids, const double* y, const double* x0, const double* u0, const double* w0,
               const int* n, const int* nclust, int* p, int* r, int* s, const int* pnint, const int* rnint,
               const int* snint, const double* conv, const int* nq, const int* aquad, const int* maxit,
               const int* ncent, const int* ncov, double* dev1, double* beta1, double* alpha1, double* tau1,
               double* se1, double* thet1, double* pvar1, double* zerr1, double* dev2, double* beta2,
               double* alpha2, double* tau2, double* se2, double* thet2, double* pvar2, double* zerr2,
               double* dev3, double* beta3, double* alpha3, double* tau3, double* se3, double* spar3,
               double* thet3, double* pvar3, double* zerr3) {
  const zelmoran::hostout out{dev1, beta1, alpha1, tau1, se1, thet1, pvar1, zerr1, dev2, beta2, alpha2, tau2, se2,
                              thet2, pvar2, zerr2, dev3, beta3, alpha3, tau3, se3, spar3, thet3, pvar3, zerr3};
  try {
    zelmoran::zelmoranr(ids, y, x0, u0, w0, n, nclust, p, r, s, pnint, rnint, snint, conv, nq, aquad, maxit,
                        ncent, ncov, out);
  } catch (...) {
    // Allocation failures and any other fault end the call with the outputs untouched.
  }
}

void mpym(const double* a, const double* b, double* c, const int* ma, const int* na, const int* msa,
          const int* msb, const int* nb) {
  if (!given(a, b, c, ma, na, msa, msb, nb)) return;
  // Square operands (modes 1-4) fix the other dimension of the product.
  if ((*msa != 0 && *ma != *na) || (*msb != 0 && *nb != *na)) return;
  const long long la = stored(*msa, *ma, *na, *na), lb = stored(*msb, *na, *nb, *na);
  if (la < 0 || lb < 0 || *ma < 0 || *nb < 0) return;
  zelmoran::mpym(vec(a, la), vec(b, lb), vec(c, static_cast<long long>(*ma) * *nb), *ma, *na, *msa, *msb, *nb);
}

void mpytr(const double* a, const double* b, double* c, const int* ma, const int* na, const int* msb,
           const int* nb) {
  if (!given(a, b, c, ma, na, msb, nb)) return;
  if (*msb != 0 && *nb != *ma) return;
  const long long la = stored(0, *ma, *na, 0), lb = stored(*msb, *ma, *nb, *ma);
  if (la < 0 || lb < 0) return;
  zelmoran::mpytr(vec(a, la), vec(b, lb), vec(c, static_cast<long long>(*na) * *nb), *ma, *na, *msb, *nb);
}

void invs(double* a, const int* n, double* c, double* w, int* ier) {
  if (!given(a, n, c, w, ier)) return;
  if (*n < 1) {
    *c = 0;
    *ier = 1;
    return;
  }
  zelmoran::invs(vec(a, packed(*n)), *n, *c, vec(w, *n), *ier);
}

void gramt(const double* a, double* c, const int* m, const int* n) {
  if (!given(a, c, m, n) || *m < 0 || *n < 0) return;
  zelmoran::gramt(vec(a, static_cast<long long>(*m) * *n), vec(c, packed(*n)), *m, *n);
}

void grmcv(const double* a, double* b, const double* x, const double* c, const int* n) {
  if (!given(a, b, x, c, n) || *n < 0) return;
  zelmoran::grmcv(vec(a, packed(*n)), vec(b, packed(*n)), vec(x, *n), *c, *n);
}

void gram(const double* a, double* c, const int* m, const int* n) {
  if (!given(a, c, m, n) || *m < 0 || *n < 0) return;
  zelmoran::gram(vec(a, static_cast<long long>(*m) * *n), vec(c, packed(*m)), *m, *n);
}

void adjrc(const double* a, const double* b, const double* c, double* d, const int* mb, const int* nb) {
  if (!given(a, b, c, d, mb, nb) || *mb < 0 || *nb < 0) return;
  zelmoran::adjrc(vec(a, packed(*nb)), vec(b, static_cast<long long>(*mb) * *nb), vec(c, packed(*mb)),
                  vec(d, packed(static_cast<long long>(*mb) + *nb)), *mb, *nb);
}

void adjc(const double* a, const double* b, double* c, const int* m, const int* na, const int* nb) {
  if (!given(a, b, c, m, na, nb) || *m < 0 || *na < 0 || *nb < 0) return;
  const long long m1 = *m;
  zelmoran::adjc(vec(a, m1 * *na), vec(b, m1 * *nb), vec(c, m1 * (static_cast<long long>(*na) + *nb)), *m, *na,
                 *nb);
}

void hermit(double* x, double* a, const int* nn, const double* epsq) {
  if (!given(x, a, nn, epsq) || *nn < 1) return;
  // Above maxnq points the weight constant is outside gammas' range: a failed status, nothing written.
  static_cast<void>(zelmoran::hermit(vec(x, *nn), vec(a, *nn), *nn, *epsq));
}

void hroot(double* x, const int* nn, double* dpn, double* pn1, const double* epsq) {
  if (!given(x, nn, dpn, pn1, epsq)) return;
  zelmoran::hroot(*x, *nn, *dpn, *pn1, *epsq);
}

void hrecur(double* pn, double* dpn, double* pn1, const double* x, const int* nn) {
  if (!given(pn, dpn, pn1, x, nn)) return;
  zelmoran::hrecur(*pn, *dpn, *pn1, *x, *nn);
}

double gammas(const double* x) {
  double g = 0;
  if (!given(x) || !zelmoran::gammas(*x, g).ok) return std::numeric_limits<double>::quiet_NaN();
  return g;
}

double phifn(const double* z, const int* nfn) {
  if (!given(z, nfn)) return std::numeric_limits<double>::quiet_NaN();
  return zelmoran::phifn(*z, *nfn);
}

int32_t fp_equal(const double* a, const double* b) {
  if (!given(a, b)) return 0;
  return zelmoran::fp_equal(*a, *b) ? 1 : 0;
}

}  // extern "C"

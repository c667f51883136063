// The library entry: zelmoranr prepares the host's in-memory data as the program prepares a data
// file (cluster index, intercept columns, subject summaries, optional standardization, starting
// values), runs the engine once, and copies the results into the host's arrays. Below it, the
// kernel routines under their own names. This file is the only one with C linkage; everything
// else stays inside namespace zelmoran and is hidden in the shared object.
#include "lib/zelmoran3.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "engine/engine.h"
#include "engine/libout.h"
#include "fit/fit.h"
#include "kernel/kernel.h"
#include "prep/prep.h"

static_assert(sizeof(int) == 4, "the host passes 32-bit integers");

namespace zelmoran {
namespace {

using sz = std::size_t;

// The host's arguments once the pointers have been checked.
struct hostcall {
  std::span<const int> ids;
  std::span<const double> y, x0, u0, w0;
  int n = 0, nclust = 0, p0 = 0, r0 = 0, s0 = 0;
  int pnint = 0, rnint = 0, snint = 0;
  double conv = 0;
  int nq = 0, aquad = 0, maxit = 0, ncent = 0, ncov = 0;
  int P = 0, R = 0, S = 0, ns = 0;  // column counts after the intercepts; ncov + 1
};

// The 25 result arrays of the host.
struct hostout {
  double *dev1, *beta1, *alpha1, *tau1, *se1, *thet1, *pvar1, *zerr1;
  double *dev2, *beta2, *alpha2, *tau2, *se2, *thet2, *pvar2, *zerr2;
  double *dev3, *beta3, *alpha3, *tau3, *se3, *spar3, *thet3, *pvar3, *zerr3;
};

// Cluster index of idin by two passes: clusters are runs of equal consecutive values. nsize
// receives the length of idin, idnic the nc2c x 2 index (identifiers, then counts).
void idnobs(std::span<const int> idin, int& nsize, std::vector<int>& idnic, int& nc2c) {
  nsize = static_cast<int>(idin.size());
  nc2c = 0;
  for (int pass = 1; pass <= 2; ++pass) {
    if (pass == 2) idnic.assign(2 * static_cast<sz>(nc2c), 0);
    const sz rows = static_cast<sz>(nc2c);
    int c = 0, count = 0;
    for (sz i = 0; i < idin.size(); ++i) {
      if (i > 0 && idin[i] != idin[i - 1]) {
        if (pass == 2) {
          idnic[static_cast<sz>(c)] = idin[i - 1];
          idnic[rows + static_cast<sz>(c)] = count;
        }
        ++c;
        count = 0;
      }
      ++count;
    }
    if (!idin.empty()) {
      if (pass == 2) {
        idnic[static_cast<sz>(c)] = idin.back();
        idnic[rows + static_cast<sz>(c)] = count;
      }
      ++c;
    }
    nc2c = c;
  }
}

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

bool allfinite(std::span<const double> v) {
  return std::all_of(v.begin(), v.end(), [](double a) { return std::isfinite(a); });
}

// The nobs x (k + intercept) working copy of the nobs x k host matrix a.
std::vector<double> workcopy(std::span<const double> a, int nobs, int k, bool intercept) {
  if (!intercept) return std::vector<double>(a.begin(), a.end());
  std::vector<double> b(static_cast<sz>(nobs) * (static_cast<sz>(k) + 1));
  addone(a, nobs, k, b);
  return b;
}

// Checks every guarantee the fit relies on that the arguments can show. Scalars only; the
// arrays are looked at once their lengths are known.
bool settingsok(hostcall& hc) {
  if (hc.n < 1) return false;
  for (int sw : {hc.pnint, hc.rnint, hc.snint})
    if (sw != 0 && sw != 1) return false;
  const fitsettings fs{.p = hc.p0,
                       .r = hc.r0,
                       .s = hc.s0,
                       .pnint = hc.pnint,
                       .rnint = hc.rnint,
                       .snint = hc.snint,
                       .conv = hc.conv,
                       .nq = hc.nq,
                       .aquad = hc.aquad,
                       .maxit = hc.maxit,
                       .ncov = hc.ncov};
  if (!checkset(fs).empty()) return false;
  hc.P = hc.p0 + 1 - hc.pnint;
  hc.R = hc.r0 + 1 - hc.rnint;
  hc.S = hc.s0 + 1 - hc.snint;
  hc.ns = hc.ncov + 1;
  return true;
}

// The fit of one call: working data, starting values and the engine, results into io.
void fitcall(const hostcall& hc, libout& io) {
  int nobs = 0, nc2 = 0;
  std::vector<int> idni;
  idnobs(hc.ids, nobs, idni, nc2);

  std::vector<double> x = workcopy(hc.x0, nobs, hc.p0, hc.pnint != 1);
  std::vector<double> u = workcopy(hc.u0, nobs, hc.r0, hc.rnint != 1);
  std::vector<double> w = workcopy(hc.w0, nobs, hc.s0, hc.snint != 1);
  fitstart fs;
  prepstart(hc.y, idni, nobs, nc2, x, u, w, hc.P, hc.R, hc.S, hc.ncov, hc.ncent, fs);

  const enginesettings set{hc.conv, hc.nq, hc.aquad, hc.maxit, hc.ncent, hc.ncov, 0.0, resetlib};
  int s = hc.S;
  zelmoranest(idni, hc.y, x, u, w, nc2, hc.P, hc.R, s, set, fs.thetaem, fs.pvarem, fs.beta, fs.alpha, fs.tau,
              fs.spar, io);
}

// True when model m's buffers have the lengths of the host's arrays.
bool sized(const libmodel& m, const hostcall& hc, int cycles) {
  const sz P = static_cast<sz>(hc.P), R = static_cast<sz>(hc.R), S = static_cast<sz>(hc.S);
  const sz ns = static_cast<sz>(hc.ns), nc = static_cast<sz>(hc.nclust), n = static_cast<sz>(hc.n);
  const sz s = cycles == 1 ? 1 : S;
  const sz nsm = cycles == 3 ? ns : 0;
  return m.beta.size() == P && m.alpha.size() == R && m.tau.size() == s && m.spar.size() == nsm &&
         m.se.size() == P + R + s + nsm && m.thet.size() == nc * (cycles == 3 ? 2 : 1) &&
         m.pvar.size() == nc * (cycles == 3 ? 3 : 1) && m.zerr.size() == n;
}

void put(const std::vector<double>& v, double* out) { std::copy(v.begin(), v.end(), out); }

// Copies model m into the host's arrays of its group; cannot fail.
void publish(const libmodel& m, double* dev, double* beta, double* alpha, double* tau, double* se,
             double* spar, double* thet, double* pvar, double* zerr) {
  *dev = m.dev;
  put(m.beta, beta);
  put(m.alpha, alpha);
  put(m.tau, tau);
  put(m.se, se);
  if (spar != nullptr) put(m.spar, spar);
  put(m.thet, thet);
  put(m.pvar, pvar);
  put(m.zerr, zerr);
}

// The whole call. Returns without writing anything when a guarantee is broken or the fit fails.
void zelmoranr(const int* ids, const double* y, const double* x0, const double* u0, const double* w0,
               const int* n, const int* nclust, int* p, int* r, int* s, const int* pnint, const int* rnint,
               const int* snint, const double* conv, const int* nq, const int* aquad, const int* maxit,
               const int* ncent, const int* ncov, const hostout& out) {
  if (!given(n, nclust, p, r, s, pnint, rnint, snint, conv, nq, aquad, maxit, ncent, ncov)) return;
  if (!given(out.dev1, out.beta1, out.alpha1, out.tau1, out.se1, out.thet1, out.pvar1, out.zerr1, out.dev2,
             out.beta2, out.alpha2, out.tau2, out.se2, out.thet2, out.pvar2, out.zerr2, out.dev3, out.beta3,
             out.alpha3, out.tau3, out.se3, out.spar3, out.thet3, out.pvar3, out.zerr3))
    return;

  hostcall hc;
  hc.n = *n;
  hc.nclust = *nclust;
  hc.p0 = *p;
  hc.r0 = *r;
  hc.s0 = *s;
  hc.pnint = *pnint;
  hc.rnint = *rnint;
  hc.snint = *snint;
  hc.conv = *conv;
  hc.nq = *nq;
  hc.aquad = *aquad;
  hc.maxit = *maxit;
  hc.ncent = *ncent;
  hc.ncov = *ncov;
  if (!settingsok(hc)) return;
  // A matrix of no columns is never read, so a host may pass a null pointer for it.
  if (ids == nullptr || y == nullptr || (hc.p0 > 0 && x0 == nullptr) || (hc.r0 > 0 && u0 == nullptr) ||
      (hc.s0 > 0 && w0 == nullptr))
    return;

  const sz nn = static_cast<sz>(hc.n);
  hc.ids = std::span<const int>(ids, nn);
  hc.y = std::span<const double>(y, nn);
  if (hc.p0 > 0) hc.x0 = std::span<const double>(x0, nn * static_cast<sz>(hc.p0));
  if (hc.r0 > 0) hc.u0 = std::span<const double>(u0, nn * static_cast<sz>(hc.r0));
  if (hc.s0 > 0) hc.w0 = std::span<const double>(w0, nn * static_cast<sz>(hc.s0));
  if (countruns(hc.ids) != hc.nclust) return;
  if (!allfinite(hc.y) || !allfinite(hc.x0) || !allfinite(hc.u0) || !allfinite(hc.w0)) return;

  libout io;
  fitcall(hc, io);

  // Hand-over: every model that ran must be complete before the first value reaches the host.
  const std::array<libmodel, 3>& m = io.models;
  if (!m[0].ran || m[1].ran != (hc.S >= 2) || !m[2].ran) return;
  for (int k = 0; k < 3; ++k)
    if (m[static_cast<sz>(k)].ran && !sized(m[static_cast<sz>(k)], hc, k + 1)) return;

  publish(m[0], out.dev1, out.beta1, out.alpha1, out.tau1, out.se1, nullptr, out.thet1, out.pvar1, out.zerr1);
  if (m[1].ran)
    publish(m[1], out.dev2, out.beta2, out.alpha2, out.tau2, out.se2, nullptr, out.thet2, out.pvar2, out.zerr2);
  publish(m[2], out.dev3, out.beta3, out.alpha3, out.tau3, out.se3, out.spar3, out.thet3, out.pvar3, out.zerr3);
  *p = hc.P;
  *r = hc.R;
  *s = hc.S;
}

// Stored length of a matrix operand in mode `mode`: rows x cols when general, order n when square;
// -1 for an unknown mode or negative dimensions.
long long stored(int mode, long long rows, long long cols, long long n) {
  if (rows < 0 || cols < 0 || n < 0) return -1;
  switch (mode) {
    case 0: return rows * cols;
    case 1:
    case 3:
    case 4: return n * (n + 1) / 2;
    case 2: return n;
    default: return -1;
  }
}

long long packed(long long n) { return n * (n + 1) / 2; }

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
  // Outside 1..69 the gamma function of the weight constant would end the process.
  if (!given(x, a, nn, epsq) || *nn < 1 || *nn > 69) return;
  zelmoran::hermit(vec(x, *nn), vec(a, *nn), *nn, *epsq);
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
  // The kernel ends the run outside (0, 70); a host gets NaN instead.
  if (!given(x) || !(*x > 0 && *x < 70)) return std::numeric_limits<double>::quiet_NaN();
  return zelmoran::gammas(*x);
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

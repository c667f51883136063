// Point kernels of the moment-sum likelihood pass, compiled once for the baseline instruction set,
// once for AVX2 and once for AVX-512 (no fused multiply-add); all give identical results and one is
// chosen per process by a CPU check.
//
// Moments of a subject: for each kind k (weights a, a s, a rc, a s^2, a s rc, a rc^2 of the
// observation, with a = exp(-w'tau), s = sigma_b, rc = the residual at the grid centre) the
// weighted sums of g_i g_j over the subject's observations, g = (x, u, w, 1) of the stage,
// packed symmetric of order ng = m + 1: entry (i, j), i >= j, at k*ng2 + i(i+1)/2 + j.
#pragma once

#include <cstddef>

namespace zelmoran {

enum momkind : int { mA, mAS, mAR, mASS, mASR, mARR, nmom };

// Sizes and index tables of a stage.
struct kernshape {
  int p = 0, r = 0, s = 0, ns = 0, m = 0, npar = 0;
  int ng = 0, ng2 = 0;        // m + 1 design values; ng(ng+1)/2 pairs
  const int* gidx = nullptr;  // npar: parameter -> design value (spar: the constant, m)
  const int* blk = nullptr;   // npar: 0 beta, 1 alpha, 2 tau or spar
};

// The pairs (i, j), i >= j, of design values that moment kind k enters, exactly those the
// derivatives read: rows i from rlo up to rhi - 1, columns j from clo up to chi - 1 (x: 0..p-1,
// u: p..p+r-1, w and the constant from p+r on).
struct pairrange {
  int rlo, rhi, clo, chi;
};
// static: each kernel translation unit keeps its own copy (see simd.h).
static inline pairrange momentpairs(const kernshape& k, int kind) {
  const int p = k.p, pr = k.p + k.r, ng = k.ng;
  switch (kind) {
    case mA: return {0, p, 0, p};        // beta x beta
    case mAS: return {p, ng, 0, p};      // alpha, tau, spar x beta; first derivatives of beta
    case mAR: return {pr, ng, 0, p};     // tau, spar x beta
    case mARR: return {pr, ng, pr, ng};  // tau, spar x tau, spar
    default: return {p, ng, p, ng};      // mASS, mASR: alpha, tau, spar x alpha, tau, spar
  }
}

// Per tile of four points (lane l of each group of four): t1, d = t1 - c, E = exp(-l), pra
// (weighted point probability), then the ns scale values v_k.
enum tileslot : int { tt1 = 0, tdd = 4, tee = 8, tpra = 12, tvv = 16 };

struct kernels {
  // mom[k*ng2 + P] += w6[k] * g_i * g_j for the packed pairs P = (i, j) that kind k enters
  // (momentpairs); g: ng values. The other entries are left as they are.
  void (*addmoments)(const kernshape& k, const double* g, const double* w6, double* mom);
  // The same for four observations at once, one per lane: g4 (ng x 4) and w4 (nmom x 4) hold the
  // observations' design values and weights, mom4 ((nmom*ng2) x 4) the lane sums.
  void (*addmoments4)(const kernshape& k, const double* g4, const double* w4, double* mom4);
  // The tile's first derivatives (dq, npar x 4) and second derivatives at four points from the
  // lane moments mom4 ((nmom*ng2) x 4) and the plain sums g1 (ng); adds pra * dq to acc1
  // (npar x 4) and pra * (second derivatives + dq dq') to acc2 (npar(npar+1)/2 x 4).
  void (*tileder)(const kernshape& k, const double* mom4, const double* g1, const double* pt,
                  double* dq, double* acc1, double* acc2);
  // The same for moments shared by the four points (mom: nmom*ng2), with the second derivatives
  // left as sums: adds pra * dq to acc1, pra * dq dq' to acc2 and pra * f * multiplier to accs
  // ((nmult*nfn) x 4, multiplier-major).
  void (*tilesums)(const kernshape& k, const double* mom, const double* g1, const double* pt,
                   double* dq, double* acc1, double* acc2, double* accs);
};

// Point functions whose weighted sums carry the second-derivative part of a subject with shared
// moments: E, E d, E d^2, E t1, E t1 d, E t1 (d + t1); each also times every scale value v_k and
// every product v_k v_l (k >= l): nmult = 1 + ns + ns(ns+1)/2 multipliers.
enum pointfn : int { fE, fEd, fEdd, fEt, fEtd, fEtdt, nfn };
static inline int nmultof(int ns) { return 1 + ns + ns * (ns + 1) / 2; }

// The kernels asked for: by CPU (AVX2 where it runs, else the baseline), or one instruction set;
// one the CPU lacks gives the widest below it that it has.
enum kernelisa : int { isaauto = 0, isabase = 1, isaavx2 = 2, isaavx512 = 3 };
const kernels& kernelsfor(int isa);
// True when the CPU runs the AVX2 kernels; the AVX-512 ones (F, DQ and VL).
bool haveavx2();
bool haveavx512();

namespace base {
void addmoments(const kernshape& k, const double* g, const double* w6, double* mom);
void addmoments4(const kernshape& k, const double* g4, const double* w4, double* mom4);
void tileder(const kernshape& k, const double* mom4, const double* g1, const double* pt, double* dq,
             double* acc1, double* acc2);
void tilesums(const kernshape& k, const double* mom, const double* g1, const double* pt, double* dq,
              double* acc1, double* acc2, double* accs);
}  // namespace base
namespace avx2 {
void addmoments(const kernshape& k, const double* g, const double* w6, double* mom);
void addmoments4(const kernshape& k, const double* g4, const double* w4, double* mom4);
void tileder(const kernshape& k, const double* mom4, const double* g1, const double* pt, double* dq,
             double* acc1, double* acc2);
void tilesums(const kernshape& k, const double* mom, const double* g1, const double* pt, double* dq,
              double* acc1, double* acc2, double* accs);
}  // namespace avx2
namespace avx512 {
void addmoments(const kernshape& k, const double* g, const double* w6, double* mom);
void addmoments4(const kernshape& k, const double* g4, const double* w4, double* mom4);
void tileder(const kernshape& k, const double* mom4, const double* g1, const double* pt, double* dq,
             double* acc1, double* acc2);
void tilesums(const kernshape& k, const double* mom, const double* g1, const double* pt, double* dq,
              double* acc1, double* acc2, double* accs);
}  // namespace avx512

}  // namespace zelmoran

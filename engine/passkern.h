// Point kernels of the moment-sum likelihood pass, compiled once for the baseline instruction set
// and once for AVX2 (no fused multiply-add); the two give identical results and one is chosen per
// process by a CPU check.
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

// Per tile of four points (lane l of each group of four): t1, d = t1 - c, E = exp(-l), pra
// (weighted point probability), then the ns scale values v_k.
enum tileslot : int { tt1 = 0, tdd = 4, tee = 8, tpra = 12, tvv = 16 };

struct kernels {
  // mom[k*ng2 + P] += w6[k] * g_i g_j for every packed pair P = (i, j); g: ng values; gg: work,
  // ng2 values.
  void (*addmoments)(int ng, const double* g, const double* w6, double* gg, double* mom);
  // The tile's first derivatives (dq, npar x 4) and second derivatives at four points from the
  // lane moments mom4 ((nmom*ng2) x 4) and the plain sums g1 (ng); adds pra * dq to acc1
  // (npar x 4) and pra * (second derivatives + dq dq') to acc2 (npar(npar+1)/2 x 4).
  void (*tileder)(const kernshape& k, const double* mom4, const double* g1, const double* pt,
                  double* dq, double* acc1, double* acc2);
};

// isa: 0 the widest the CPU supports, 1 baseline, 2 AVX2 (baseline when the CPU lacks AVX2).
const kernels& kernelsfor(int isa);
// True when the CPU runs the AVX2 kernels.
bool haveavx2();

namespace base {
void addmoments(int ng, const double* g, const double* w6, double* gg, double* mom);
void tileder(const kernshape& k, const double* mom4, const double* g1, const double* pt, double* dq,
             double* acc1, double* acc2);
}  // namespace base
namespace avx2 {
void addmoments(int ng, const double* g, const double* w6, double* gg, double* mom);
void tileder(const kernshape& k, const double* mom4, const double* g1, const double* pt, double* dq,
             double* acc1, double* acc2);
}  // namespace avx2

}  // namespace zelmoran

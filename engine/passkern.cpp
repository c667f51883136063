// Point kernels of the moment-sum pass (see passkern.h). This file is compiled three times: as
// namespace base for the baseline instruction set and, included by passkern_avx2.cpp and
// passkern_avx512.cpp under target pragmas, as namespaces avx2 and avx512. Every value is formed by
// the same element-wise operations in all, so the results agree to the bit.
#include <cstddef>

#include "engine/passkern.h"
#include "engine/simd.h"

#ifndef ZELMORAN_ISA
#define ZELMORAN_ISA base
#endif
// Pairs of groups of four (v8) where one register holds them (AVX-512); the narrower builds keep
// one group per operation, which their compilers split no better.
#ifndef ZELMORAN_WIDE
#define ZELMORAN_WIDE 0
#endif

namespace zelmoran {
namespace ZELMORAN_ISA {

using sz = std::size_t;
constexpr bool wide = ZELMORAN_WIDE;

void addmoments(const kernshape& k, const double* g, const double* w6, double* mom) {
  const sz ng2 = static_cast<sz>(k.ng2);
  for (int kind = 0; kind < nmom; ++kind) {
    const pairrange pr = momentpairs(k, kind);
    double* mk = mom + static_cast<sz>(kind) * ng2;
    for (int i = pr.rlo; i < pr.rhi; ++i) {
      const double wg = w6[kind] * g[i];
      double* row = mk + static_cast<sz>(i) * (i + 1) / 2;
      const int jend = i + 1 < pr.chi ? i + 1 : pr.chi;
      for (int j = pr.clo; j < jend; ++j) row[j] += wg * g[j];
    }
  }
}

void addmoments4(const kernshape& k, const double* g4, const double* w4, double* mom4) {
  const sz ng2 = static_cast<sz>(k.ng2);
  for (int kind = 0; kind < nmom; ++kind) {
    const pairrange pr = momentpairs(k, kind);
    double* mk = mom4 + static_cast<sz>(kind) * ng2 * lanes;
    const v4 wk = ld4(w4 + lanes * kind);
    for (int i = pr.rlo; i < pr.rhi; ++i) {
      const v4 wg = wk * ld4(g4 + lanes * i);
      double* row = mk + static_cast<sz>(i) * (i + 1) / 2 * lanes;
      const int jend = i + 1 < pr.chi ? i + 1 : pr.chi;
      int j = pr.clo;
      if constexpr (wide) {
        const v8 wg8 = dup8(wg);
        for (; j + 1 < jend; j += 2) st8(row + lanes * j, ld8(row + lanes * j) + wg8 * ld8(g4 + lanes * j));
      }
      for (; j < jend; ++j) st4(row + lanes * j, ld4(row + lanes * j) + wg * ld4(g4 + lanes * j));
    }
  }
}

// First derivatives at the tile's points into dq, and pra times them added to acc1: sum_j a e g,
// sum_j a e s g and sum_j (1 - a E e^2) g with e = rc - s d, times the scale value for spar.
// mo(kind, pair) gives a moment, per point or shared by the tile's points.
template <class Moments>
inline void firstders(const kernshape& k, const Moments& mo, const double* g1, const double* pt,
                      double* dq, double* acc1) {
  const v4 t1 = ld4(pt + tt1), d = ld4(pt + tdd), e = ld4(pt + tee), pra = ld4(pt + tpra);
  const v4 half = bc4(0.5), two = bc4(2.0);
  const sz rowc = static_cast<sz>(k.m) * (k.m + 1) / 2;
  const v4 het1 = half * e * t1;
  for (int a = 0; a < k.npar; ++a) {
    const sz pa = rowc + static_cast<sz>(k.gidx[a]);
    v4 val;
    if (k.blk[a] == 0)
      val = e * (mo(mAR, pa) - d * mo(mAS, pa));
    else if (k.blk[a] == 1)
      val = het1 * (mo(mASR, pa) - d * mo(mASS, pa));
    else
      val = -half * (bc4(g1[k.gidx[a]]) - e * (mo(mARR, pa) - d * (two * mo(mASR, pa) - d * mo(mASS, pa))));
    if (a >= k.m) val = ld4(pt + tvv + lanes * (a - k.m)) * val;
    st4(dq + lanes * a, val);
    st4(acc1 + lanes * a, ld4(acc1 + lanes * a) + pra * val);
  }
}

void tileder(const kernshape& k, const double* mom4, const double* g1, const double* pt, double* dq,
             double* acc1, double* acc2) {
  const sz ng2 = static_cast<sz>(k.ng2);
  auto mo = [&](int kind, sz pair) { return ld4(mom4 + (static_cast<sz>(kind) * ng2 + pair) * lanes); };
  const v4 t1 = ld4(pt + tt1), d = ld4(pt + tdd), e = ld4(pt + tee), pra = ld4(pt + tpra);
  const v4 half = bc4(0.5), two = bc4(2.0);
  // multiplier of parameter a: its scale value for spar, else 1
  auto mult = [&](int a) { return a >= k.m ? ld4(pt + tvv + lanes * (a - k.m)) : bc4(1.0); };

  firstders(k, mo, g1, pt, dq, acc1);

  // Second derivatives, block by block: factor at the point times the block's moment.
  const v4 fbb = -e, fab = -half * e * t1, faa = bc4(0.25) * e * t1, dt1 = d + t1, ftt = -half * e;
  const int pe = k.p, pre = k.p + k.r;
  sz pos = 0;
  for (int a = 0; a < k.npar; ++a) {
    const int ga = k.gidx[a], ba = k.blk[a];
    const sz rowa = static_cast<sz>(ga) * (ga + 1) / 2;
    const v4 va = mult(a), dqa = ld4(dq + lanes * a);
    const bool sa = a >= k.m;
    auto put = [&](int b, v4 val) {
      if (sa) val = va * val;
      if (b >= k.m) val = mult(b) * val;
      double* acc = acc2 + lanes * pos;
      st4(acc, ld4(acc) + pra * (val + dqa * ld4(dq + lanes * b)));
      ++pos;
    };
    const int bend = a + 1;
    for (int b = 0; b < bend && b < pe; ++b) {  // beta columns
      const sz pb = rowa + static_cast<sz>(k.gidx[b]);
      if (ba == 0)
        put(b, fbb * mo(mA, pb));
      else if (ba == 1)
        put(b, fab * mo(mAS, pb));
      else
        put(b, fbb * (mo(mAR, pb) - d * mo(mAS, pb)));
    }
    for (int b = pe; b < bend && b < pre; ++b) {  // alpha columns
      const sz pb = rowa + static_cast<sz>(k.gidx[b]);
      if (ba == 1)
        put(b, faa * (mo(mASR, pb) - dt1 * mo(mASS, pb)));
      else
        put(b, fab * (mo(mASR, pb) - d * mo(mASS, pb)));
    }
    for (int b = pre; b < bend; ++b) {  // tau and spar columns
      const sz pb = rowa + static_cast<sz>(k.gidx[b]);
      put(b, ftt * (mo(mARR, pb) - d * (two * mo(mASR, pb) - d * mo(mASS, pb))));
    }
  }
}

void tilesums(const kernshape& k, const double* mom, const double* g1, const double* pt, double* dq,
              double* acc1, double* acc2, double* accs) {
  const sz ng2 = static_cast<sz>(k.ng2);
  auto mo = [&](int kind, sz pair) { return bc4(mom[static_cast<sz>(kind) * ng2 + pair]); };
  const v4 t1 = ld4(pt + tt1), d = ld4(pt + tdd), e = ld4(pt + tee), pra = ld4(pt + tpra);

  firstders(k, mo, g1, pt, dq, acc1);
  // Outer products of the first derivatives, two entries of a row at a time.
  sz pos = 0;
  for (int a = 0; a < k.npar; ++a) {
    const v4 pa = pra * ld4(dq + lanes * a);
    int b = 0;
    if constexpr (wide) {
      const v8 pa8 = dup8(pa);
      for (; b < a; b += 2, pos += 2) {
        double* acc = acc2 + lanes * pos;
        st8(acc, ld8(acc) + pa8 * ld8(dq + lanes * b));
      }
    }
    for (; b <= a; ++b, ++pos) {
      double* acc = acc2 + lanes * pos;
      st4(acc, ld4(acc) + pa * ld4(dq + lanes * b));
    }
  }
  // Weighted point functions under every multiplier.
  v4 f[nfn];
  f[fE] = pra * e;
  f[fEd] = f[fE] * d;
  f[fEdd] = f[fEd] * d;
  f[fEt] = f[fE] * t1;
  f[fEtd] = f[fEt] * d;
  f[fEtdt] = f[fEt] * (d + t1);
  static_assert(nfn % 2 == 0);
  v8 f8[nfn / 2];
  if constexpr (wide)
    for (int c = 0; c < nfn; c += 2) f8[c / 2] = join8(f[c], f[c + 1]);
  sz mi = 0;
  auto add = [&](v4 mult) {
    if constexpr (wide) {
      const v8 mult8 = dup8(mult);
      for (int c = 0; c < nfn; c += 2) {
        double* acc = accs + lanes * (mi * nfn + static_cast<sz>(c));
        st8(acc, ld8(acc) + mult8 * f8[c / 2]);
      }
    } else {
      for (int c = 0; c < nfn; ++c) {
        double* acc = accs + lanes * (mi * nfn + static_cast<sz>(c));
        st4(acc, ld4(acc) + mult * f[c]);
      }
    }
    ++mi;
  };
  add(bc4(1.0));
  for (int a = 0; a < k.ns; ++a) add(ld4(pt + tvv + lanes * a));
  for (int a = 0; a < k.ns; ++a)
    for (int b = 0; b <= a; ++b) add(ld4(pt + tvv + lanes * a) * ld4(pt + tvv + lanes * b));
}

}  // namespace ZELMORAN_ISA
}  // namespace zelmoran

// Four doubles as one operand (GCC/Clang vector extension). Operations are element-wise IEEE
// operations, exactly as on single doubles, so code written on v4 gives the same bits whether the
// compiler maps it to one AVX2 register or to two SSE2 registers (the baseline). Loads and stores
// go through ld4/st4 and need no alignment.
//
// The helpers are static so that the baseline, AVX2 and AVX-512 translation units each keep their
// own copy (an inline function shared between them could be linked to a wider one); for the same
// reason the kernel files instantiate no templates of the standard library.
#pragma once
#pragma GCC diagnostic ignored "-Wpsabi"  // v4 never crosses a translation unit

namespace zelmoran {

typedef double v4 __attribute__((vector_size(32), aligned(8), may_alias));
inline constexpr int lanes = 4;

static inline v4 ld4(const double* p) { return *reinterpret_cast<const v4*>(p); }
static inline void st4(double* p, v4 v) { *reinterpret_cast<v4*>(p) = v; }
static inline v4 bc4(double a) { return v4{a, a, a, a}; }
// Two groups of four as one operand: element k of the pair is element k % 4 of group k / 4, so an
// operation on v8 does, value by value, what two on v4 would (one AVX-512 register; two AVX2 or
// four SSE2 ones elsewhere).
typedef double v8 __attribute__((vector_size(64), aligned(8), may_alias));

static inline v8 ld8(const double* p) { return *reinterpret_cast<const v8*>(p); }
static inline void st8(double* p, v8 v) { *reinterpret_cast<v8*>(p) = v; }
// The group a twice; a and b side by side.
static inline v8 dup8(v4 a) { return __builtin_shufflevector(a, a, 0, 1, 2, 3, 0, 1, 2, 3); }
static inline v8 join8(v4 a, v4 b) { return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7); }
// Lane sum in the fixed order (l0 + l1) + (l2 + l3).
static inline double hsum4(const double* p) { return (p[0] + p[1]) + (p[2] + p[3]); }

}  // namespace zelmoran

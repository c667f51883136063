// Choice of the point kernels by the CPU, once per process.
#include "engine/passkern.h"

// x86 builds carry the AVX2 kernels too (passkern_avx2.cpp).
#if defined(__x86_64__) || defined(__i386__)
#define ZELMORAN_AVX2_KERNELS 1
#endif

namespace zelmoran {

bool haveavx2() {
#if defined(ZELMORAN_AVX2_KERNELS)
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
#else
  return false;
#endif
}

const kernels& kernelsfor(int isa) {
  static const kernels basek{base::addmoments, base::addmoments4, base::tileder, base::tilesums};
#if defined(ZELMORAN_AVX2_KERNELS)
  static const kernels avx2k{avx2::addmoments, avx2::addmoments4, avx2::tileder, avx2::tilesums};
  if (isa != 1 && haveavx2()) return avx2k;
#else
  (void)isa;
#endif
  return basek;
}

}  // namespace zelmoran

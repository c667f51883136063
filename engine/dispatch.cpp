// Choice of the point kernels by the CPU, once per process. By CPU means AVX2 where it runs: on this
// project's machine (AMD EPYC, whose 512-bit operations run as two 256-bit halves) the AVX-512
// kernels were no faster (bench_pass), so they run only when asked for.
#include "engine/passkern.h"

// x86 builds carry the AVX2 kernels too (passkern_avx2.cpp), x86-64 builds also the AVX-512 ones
// (passkern_avx512.cpp).
#if defined(__x86_64__) || defined(__i386__)
#define ZELMORAN_AVX2_KERNELS 1
#endif
#if defined(__x86_64__)
#define ZELMORAN_AVX512_KERNELS 1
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

bool haveavx512() {
#if defined(ZELMORAN_AVX512_KERNELS)
  // the CPU check includes the system's support of the wide registers
  static const bool yes =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  return yes;
#else
  return false;
#endif
}

const kernels& kernelsfor(int isa) {
  static const kernels basek{base::addmoments, base::addmoments4, base::tileder, base::tilesums};
#if defined(ZELMORAN_AVX512_KERNELS)
  static const kernels avx512k{avx512::addmoments, avx512::addmoments4, avx512::tileder, avx512::tilesums};
  if (isa == isaavx512 && haveavx512()) return avx512k;
#endif
#if defined(ZELMORAN_AVX2_KERNELS)
  static const kernels avx2k{avx2::addmoments, avx2::addmoments4, avx2::tileder, avx2::tilesums};
  if (isa != isabase && haveavx2()) return avx2k;
#endif
  (void)isa;
  return basek;
}

}  // namespace zelmoran

// The point kernels once more for AVX2, as namespace avx2: the same source under a target pragma,
// so that every build compiles the same file list with the same flags. No FMA is enabled, and
// -ffp-contract=off holds, so every value has the roundings of the baseline kernels.
#if defined(__x86_64__) || defined(__i386__)
#define ZELMORAN_ISA avx2
#pragma GCC target("avx2")
#include "engine/passkern.cpp"
#endif

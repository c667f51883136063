// The point kernels once more for AVX-512 (F, DQ, VL), as namespace avx512: the same source with
// every function compiled for that target. No FMA is enabled, and -ffp-contract=off holds, so every
// value has the baseline's roundings; the pairs of groups of four (v8) fill one register.
#if defined(__x86_64__)
#define ZELMORAN_ISA avx512
#define ZELMORAN_WIDE 1
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512dq,avx512vl"))), apply_to = function)
#include "engine/passkern.cpp"
#pragma clang attribute pop
#else
#pragma GCC target("avx512f,avx512dq,avx512vl")
#include "engine/passkern.cpp"
#endif
#endif

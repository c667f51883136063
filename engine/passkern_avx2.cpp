// The point kernels once more for AVX2, as namespace avx2: the same source with every function
// compiled for that target, so that every build compiles the same file list with the same flags.
// No FMA is enabled, and -ffp-contract=off holds, so every value has the baseline's roundings.
#if defined(__x86_64__) || defined(__i386__)
#define ZELMORAN_ISA avx2
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#include "engine/passkern.cpp"
#pragma clang attribute pop
#else
#pragma GCC target("avx2")
#include "engine/passkern.cpp"
#endif
#endif

#pragma once

// Loops that accumulate with std::fma: without a hardware FMA in the baseline
// instruction set std::fma is a library call per element, so such loops are
// also compiled for FMA machines and picked at load time. Both versions give
// the same bits, since a fused multiply-add is exact.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VELMORA_FMA_CLONES __attribute__((target_clones("fma", "default")))
#else
#define VELMORA_FMA_CLONES
#endif

// Loops of plain float operations and std::fma whose results do not depend
// on the vector width: compiled also for wider vectors and picked at load
// time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VELMORA_SIMD_CLONES \
  __attribute__((target_clones("avx512f", "fma", "default")))
#else
#define VELMORA_SIMD_CLONES
#endif

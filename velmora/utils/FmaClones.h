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

// Element-wise float loops (plain operations and std::fma) that the
// baseline instruction set runs four lanes wide: such a function is also
// compiled for AVX2 and AVX-512 machines and picked at load time. Its loop
// carries `#pragma omp simd`, since the vectoriser of this build's
// optimisation level leaves loops over pointers scalar. Lanes are independent
// elements and floats are never contracted (-ffp-contract=off), so every
// version gives the same bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VELMORA_VECTOR_CLONES \
  __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define VELMORA_VECTOR_CLONES
#endif

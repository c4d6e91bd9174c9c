#pragma once

// Loops that accumulate with std::fma: without a hardware FMA in the baseline
// instruction set std::fma is a library call per element, so such loops are
// also compiled for FMA machines and picked at load time. Both versions give
// the same bits, since a fused multiply-add is exact.
//
// Element-wise float loops (plain operations and std::fma) that the
// baseline instruction set runs four lanes wide (VELMORA_VECTOR_CLONES) are
// also compiled for AVX2 and AVX-512 machines and picked at load time. Such
// a loop carries `#pragma omp simd`, since the vectoriser of this build's
// optimisation level leaves loops over pointers scalar. Lanes are independent
// elements and floats are never contracted (-ffp-contract=off), so every
// version gives the same bits.
//
// A measurement build may cap the clones (CMake option VELMORA_WIDEST_CLONE,
// which defines VELMORA_WIDEST_CLONE_AVX2 or VELMORA_WIDEST_CLONE_BASELINE),
// so that this processor runs and times the narrower ones: the choice at
// load time cannot be steered otherwise.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(VELMORA_WIDEST_CLONE_BASELINE)
#define VELMORA_FMA_CLONES __attribute__((target_clones("fma", "default")))
#if defined(VELMORA_WIDEST_CLONE_AVX2)
#define VELMORA_VECTOR_CLONES \
  __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VELMORA_VECTOR_CLONES \
  __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif
#else
#define VELMORA_FMA_CLONES
#define VELMORA_VECTOR_CLONES
#endif

#pragma once

#include <velmora/utils/InstructionSet.h>

#include <cstdint>

namespace velmora::tovel {

// Dot products of one input with eight or sixteen rows: z[k] starts as the
// caller's value (a bias) and takes z[k] = fma(x[j], rows[k][j], z[k]) for j
// in order, one chain per row, so every version gives the bits of a plain
// loop. Each row holds at least len floats.
using DenseDotKernel = void (*)(const float* x, const float* const* rows,
                                uint32_t len, float* z);

struct DenseDotKernels {
  DenseDotKernel eight;
  DenseDotKernel sixteen;
};

// The versions written for `set` (for a set this build has none for, the
// next narrower); the caller makes sure the processor has it.
DenseDotKernels denseDotKernelsFor(InstructionSet set);

// The versions for widestInstructionSet(), picked once.
const DenseDotKernels& denseDotKernels();

}  // namespace velmora::tovel

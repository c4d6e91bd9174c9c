#pragma once

#include <cstdint>
#include <cstring>

namespace velmora {

// dst[j] += src[j] * g over a contiguous row: one multiply and one add per
// element (never fused), at the machine's full vector width, so every
// instruction set gives the bits of the plain loop.
void addScaledRow(float* __restrict dst, const float* __restrict src, float g,
                  uint64_t len);

// Whether no value of the row is NaN or infinite, in one pass that tests
// the exponent bits, full vector width.
bool allFinite(const float* values, uint64_t len);

// Whether every value of the row is finite and not below 0 (-0 counts as 0),
// in the same kind of pass.
bool allFiniteAndNotNegative(const float* values, uint64_t len);

// Whether all 16 values from `values` on are below floor (a NaN is not),
// four at a time: top-k scans skip most of a wide row with one test per 16.
inline bool allBelow(const float* values, float floor) {
  using Floats = float __attribute__((vector_size(16)));
  using Mask = int32_t __attribute__((vector_size(16)));
  Floats bound = {floor, floor, floor, floor};
  Mask below = {-1, -1, -1, -1};
  for (uint32_t j = 0; j < 16; j += 4) {
    Floats v;
    std::memcpy(&v, values + j, sizeof(v));
    below &= v < bound;
  }
  return (below[0] & below[1] & below[2] & below[3]) != 0;
}

}  // namespace velmora

#pragma once

#include <cstdint>

namespace velmora {

// dst[j] += src[j] * g over a contiguous row: one multiply and one add per
// element (never fused), at the machine's full vector width, so every
// instruction set gives the bits of the plain loop.
void addScaledRow(float* __restrict dst, const float* __restrict src, float g,
                  uint64_t len);

}  // namespace velmora

#pragma once

#include <cstdint>

namespace velmora::tovel {

// dst[j] += src[j] * g over a contiguous row: one multiply and one add per
// element, at the machine's full vector width. With g = 1 the bits are those
// of a plain dst[j] += src[j].
void addScaledRow(float* __restrict dst, const float* __restrict src, float g,
                  uint32_t len);

}  // namespace velmora::tovel

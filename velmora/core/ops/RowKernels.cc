/*
 * Adds a scaled row in one simd loop; __restrict promises that dst and src do not overlap.
 */
#include <velmora/core/ops/RowKernels.h>

#include <velmora/utils/FmaClones.h>

namespace velmora::tovel {

VELMORA_VECTOR_CLONES
void addScaledRow(float* __restrict dst, const float* __restrict src, float g,
                  uint32_t len) {
#pragma omp simd
  for (uint32_t j = 0; j < len; j++) {
    dst[j] += src[j] * g;
  }
}

}  // namespace velmora::tovel

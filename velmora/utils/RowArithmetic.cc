#include <velmora/utils/RowArithmetic.h>

#include <velmora/utils/FmaClones.h>

namespace velmora {

VELMORA_VECTOR_CLONES
void addScaledRow(float* __restrict dst, const float* __restrict src, float g,
                  uint64_t len) {
#pragma omp simd
  for (uint64_t j = 0; j < len; j++) {
    dst[j] += src[j] * g;
  }
}

}  // namespace velmora

#include <velmora/core/AdamKernel.h>

#include <velmora/utils/FmaClones.h>

namespace velmora::tovel {

// Built with -fno-math-errno: the square root then needs no error path (v is
// never negative), which is what lets the loop vectorise; the values are the
// same.
VELMORA_VECTOR_CLONES
void adamSpan(float* params, float* grads, float* momentum, float* velocity,
              float beta1, float beta2, float eps, float lr, float c1,
              float c2, uint64_t begin, uint64_t end) {
#pragma omp simd
  for (uint64_t j = begin; j < end; j++) {
    adamElement(params, grads, momentum, velocity, beta1, beta2, eps, lr, c1,
                c2, j);
  }
}

VELMORA_VECTOR_CLONES
void adamList(float* params, float* grads, float* momentum, float* velocity,
              float beta1, float beta2, float eps, float lr, float c1,
              float c2, uint64_t start, const uint64_t* used, uint64_t count) {
#pragma omp simd
  for (uint64_t k = 0; k < count; k++) {
    adamElement(params, grads, momentum, velocity, beta1, beta2, eps, lr, c1,
                c2, start + used[k]);
  }
}

VELMORA_VECTOR_CLONES
void adamMasked(float* params, float* grads, float* momentum, float* velocity,
                float beta1, float beta2, float eps, float lr, float c1,
                float c2, uint64_t start, const uint8_t* mask, uint64_t begin,
                uint64_t end) {
#pragma omp simd
  for (uint64_t j = begin; j < end; j++) {
    if (mask[j] != 0) {
      adamElement(params, grads, momentum, velocity, beta1, beta2, eps, lr,
                  c1, c2, start + j);
    }
  }
}

}  // namespace velmora::tovel

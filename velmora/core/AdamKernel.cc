#include <velmora/core/AdamKernel.h>

#include <velmora/utils/VectorClones.h>

#include <cmath>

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
    float g = grads[j];
    float m = std::fma(beta1, momentum[j] - g, g);
    momentum[j] = m;
    float gg = g * g;
    float v = std::fma(beta2, velocity[j] - gg, gg);
    velocity[j] = v;
    params[j] = params[j] + (m * lr) / ((std::sqrt(v / c2) + eps) * c1);
    grads[j] = 0.0f;
  }
}

}  // namespace velmora::tovel

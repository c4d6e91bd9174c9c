#pragma once

#include <cmath>
#include <cstdint>

namespace velmora::tovel {

// Adam's new moments and parameter for element j, written nowhere. c1 and
// c2 are the bias corrections of the step.
struct AdamValues {
  float momentum;
  float velocity;
  float parameter;
};

inline AdamValues adamValues(const float* params, const float* grads,
                             const float* momentum, const float* velocity,
                             float beta1, float beta2, float eps, float lr,
                             float c1, float c2, uint64_t j) {
  float g = grads[j];
  float m = std::fma(beta1, momentum[j] - g, g);
  float gg = g * g;
  float v = std::fma(beta2, velocity[j] - gg, gg);
  return {m, v, params[j] + (m * lr) / ((std::sqrt(v / c2) + eps) * c1)};
}

// Adam's rule for element j: moments, parameter, and the gradient zeroed.
inline void adamElement(float* params, float* grads, float* momentum,
                        float* velocity, float beta1, float beta2, float eps,
                        float lr, float c1, float c2, uint64_t j) {
  AdamValues next = adamValues(params, grads, momentum, velocity, beta1, beta2,
                               eps, lr, c1, c2, j);
  momentum[j] = next.momentum;
  velocity[j] = next.velocity;
  params[j] = next.parameter;
  grads[j] = 0.0f;
}

// adamElement over the contiguous elements [begin, end) of a parameter, its
// gradient and its two moments, at the machine's full vector width: the same
// operations element by element, so the same bits.
void adamSpan(float* params, float* grads, float* momentum, float* velocity,
              float beta1, float beta2, float eps, float lr, float c1,
              float c2, uint64_t begin, uint64_t end);

// adamElement over the elements start + used[k], k < count.
void adamList(float* params, float* grads, float* momentum, float* velocity,
              float beta1, float beta2, float eps, float lr, float c1,
              float c2, uint64_t start, const uint64_t* used, uint64_t count);

// adamElement over the elements start + j, begin <= j < end, whose mask[j]
// is set.
void adamMasked(float* params, float* grads, float* momentum, float* velocity,
                float beta1, float beta2, float eps, float lr, float c1,
                float c2, uint64_t start, const uint8_t* mask, uint64_t begin,
                uint64_t end);

}  // namespace velmora::tovel

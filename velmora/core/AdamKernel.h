#pragma once

#include <cstdint>

namespace velmora::tovel {

// Adam's step over the contiguous elements [begin, end) of a parameter, its
// gradient (zeroed) and its two moments, at the machine's full vector width:
// the same operations element by element as the scalar rule, so the same
// bits. c1 and c2 are the bias corrections of the step.
void adamSpan(float* params, float* grads, float* momentum, float* velocity,
              float beta1, float beta2, float eps, float lr, float c1,
              float c2, uint64_t begin, uint64_t end);

}  // namespace velmora::tovel

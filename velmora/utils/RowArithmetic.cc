#include <velmora/utils/RowArithmetic.h>

#include <velmora/utils/FmaClones.h>

#include <cstring>

namespace velmora {

VELMORA_VECTOR_CLONES
void addScaledRow(float* __restrict dst, const float* __restrict src, float g,
                  uint64_t len) {
#pragma omp simd
  for (uint64_t j = 0; j < len; j++) {
    dst[j] += src[j] * g;
  }
}

VELMORA_VECTOR_CLONES
bool allFinite(const float* values, uint64_t len) {
  // NaN and the infinities are the floats whose exponent bits are all set.
  constexpr uint32_t kExponent = 0x7f800000u;
  uint32_t not_finite = 0;
#pragma omp simd reduction(| : not_finite)
  for (uint64_t j = 0; j < len; j++) {
    uint32_t bits;
    std::memcpy(&bits, values + j, sizeof(bits));
    not_finite |= static_cast<uint32_t>((bits & kExponent) == kExponent);
  }
  return not_finite == 0;
}

VELMORA_VECTOR_CLONES
bool allFiniteAndNotNegative(const float* values, uint64_t len) {
  // As unsigned bits, the finite floats of at least +0 lie below the
  // positive infinity; -0 is the one other float to take.
  constexpr uint32_t kInfinity = 0x7f800000u;
  constexpr uint32_t kNegativeZero = 0x80000000u;
  uint32_t refused = 0;
#pragma omp simd reduction(| : refused)
  for (uint64_t j = 0; j < len; j++) {
    uint32_t bits;
    std::memcpy(&bits, values + j, sizeof(bits));
    refused |= static_cast<uint32_t>(bits >= kInfinity) &
               static_cast<uint32_t>(bits != kNegativeZero);
  }
  return refused == 0;
}

}  // namespace velmora

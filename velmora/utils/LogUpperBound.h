#pragma once

#include <cstdint>
#include <cstring>

namespace velmora {

// A number at least std::log(x) and at most 1.4e-4 above it, for normal
// positive finite x; NaN for every other x (zero, subnormals, negatives,
// infinities, NaN). Lets a loop over many values rule out most of them
// before taking the exact logarithm of the few left. Only basic float
// operations, so it vectorises and gives the same bits at any vector width.
//
// x = 2^e * m with m in [2/3, 4/3); log(m) = log1p(r), r = m - 1, by the
// Taylor series to r^7: for |r| <= 1/3 the terms left out sum to less than
// 3e-5 and the partial sum lies above log1p(r) (an odd number of terms).
// 1e-4 more covers the float roundings and the error of std::log itself;
// every normal float has been checked against std::log.
inline float logUpperBound(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof(bits));
  // All ones, a NaN, for the values outside the range; a mask rather than a
  // branch keeps the loops over this function vectorisable.
  uint32_t outside = bits - 0x00800000u < 0x7f000000u ? 0u : ~0u;
  // 0x3f2aaaab is 2/3: e is the power of two that brings m into range.
  int32_t e = static_cast<int32_t>(bits - 0x3f2aaaabu) >> 23;
  uint32_t m_bits = bits - (static_cast<uint32_t>(e) << 23);
  float m;
  std::memcpy(&m, &m_bits, sizeof(m));
  float r = m - 1.0f;
  float series =
      r * (1.0f +
           r * (-0.5f +
                r * (1.0f / 3 +
                     r * (-0.25f +
                          r * (0.2f + r * (-1.0f / 6 + r * (1.0f / 7)))))));
  float bound = (static_cast<float>(e) * 0.693147182f + series) + 1e-4f;
  uint32_t bound_bits;
  std::memcpy(&bound_bits, &bound, sizeof(bound_bits));
  bound_bits |= outside;
  std::memcpy(&bound, &bound_bits, sizeof(bound));
  return bound;
}

}  // namespace velmora

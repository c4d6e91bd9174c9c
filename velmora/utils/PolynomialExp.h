#pragma once

#include <cstdint>
#include <cstring>

namespace velmora {

// e^x for x in [-87, 88] without a library call, so that loops over it
// vectorise: 2^n * p(r) with x = n ln 2 + r, |r| <= ln 2 / 2, and p the
// degree-6 polynomial of the single-precision exponential (within 1 ulp of
// e^x). Only basic float operations: every element gets the same bits
// whatever the vector width and wherever it lies. The caller clamps x for an
// accurate result; any other input, NaN and infinities among them, still
// gives a defined one (NaN for NaN).
inline float polynomialExp(float x) {
  // Rounds x / ln 2 to the nearest integer by the float magic number.
  constexpr float kShift = 12582912.0f;  // 1.5 * 2^23
  float shifted = x * 1.44269504088896341f + kShift;
  float n = shifted - kShift;
  // Keeps the exponent's conversion and shift defined: NaN goes to the low
  // end, and the clamps leave every n of the accurate range as it is.
  n = n > -127.0f ? n : -127.0f;
  n = n < 128.0f ? n : 128.0f;
  // ln 2 in two parts: n * 0.693359375 is exact.
  float r = x - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * (r * r) + r + 1.0f;
  uint32_t bits = static_cast<uint32_t>(static_cast<int32_t>(n) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof(scale));
  return p * scale;
}

}  // namespace velmora

#include <velmora/utils/LogUpperBound.h>

#include <gtest/gtest.h>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace velmora {
namespace {

float fromBits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// Every mantissa at the exponents where the rounding of e * ln 2 and of the
// series differ most: the bound is never below std::log and at most 1.4e-4
// above it. (Every normal float has been checked the same way once.)
TEST(LogUpperBound, AboveTheLogarithmOfEveryMantissa) {
  for (int exponent : {-126, -64, -1, 0, 1, 64, 127}) {
    uint32_t base = static_cast<uint32_t>(exponent + 127) << 23;
    uint32_t failures = 0;
    float widest = 0.0f;
    for (uint32_t mantissa = 0; mantissa < (1u << 23); mantissa++) {
      float x = fromBits(base | mantissa);
      float exact = std::log(x);
      float bound = logUpperBound(x);
      failures += !(bound >= exact);
      widest = std::max(widest, bound - exact);
    }
    EXPECT_EQ(failures, 0u) << exponent;
    EXPECT_LE(widest, 1.4e-4f) << exponent;
  }
}

TEST(LogUpperBound, NaNOutsideTheNormalPositiveNumbers) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  for (float x : {0.0f, -0.0f, std::numeric_limits<float>::denorm_min(),
                  std::nextafter(std::numeric_limits<float>::min(), 0.0f),
                  -std::numeric_limits<float>::min(), -1.0f, kInf, -kInf,
                  std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_TRUE(std::isnan(logUpperBound(x))) << x;
  }
  for (float x : {std::numeric_limits<float>::min(),
                  std::numeric_limits<float>::max()}) {
    EXPECT_GE(logUpperBound(x), std::log(x)) << x;
  }
}

}  // namespace
}  // namespace velmora

#include <velmora/utils/PolynomialExp.h>

#include <gtest/gtest.h>
#include <cmath>
#include <limits>

namespace velmora {
namespace {

// Inside the accurate range the exponent is e^x within a few ulp; outside it
// (NaN and infinities among the inputs a damaged row can bring) the result
// is still defined, which the sanitizer build checks.
TEST(PolynomialExp, AccurateInRangeAndDefinedOutside) {
  for (float x : {-87.0f, -10.5f, -1.0f, 0.0f, 0.25f, 3.0f, 88.0f}) {
    EXPECT_NEAR(polynomialExp(x) / std::exp(x), 1.0f, 1e-6f) << x;
  }
  constexpr float kInf = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(std::isnan(polynomialExp(std::nanf(""))));
  for (volatile float x : {kInf, -kInf, 1e30f, -1e30f}) {
    volatile float y = polynomialExp(x);
    (void)y;
  }
}

}  // namespace
}  // namespace velmora

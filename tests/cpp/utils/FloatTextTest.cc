#include <velmora/utils/FloatText.h>

#include <gtest/gtest.h>

#include <limits>

namespace velmora {
namespace {

// The texts Python's repr gives for the same numbers.
TEST(FloatText, WritesNumbersAsPythonReprDoes) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::pair<double, const char*> doubles[] = {
      {0.0, "0.0"},         {-0.0, "-0.0"},      {-1.0, "-1.0"},
      {1e-05, "1e-05"},     {0.0001, "0.0001"},  {0.1, "0.1"},
      {2.5, "2.5"},         {1e16, "1e+16"},     {123456789.0, "123456789.0"},
      {1234567890123456.0, "1234567890123456.0"}, {1.5e300, "1.5e+300"},
      {kInf, "inf"},        {-kInf, "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {-std::numeric_limits<double>::quiet_NaN(), "nan"}};
  for (const auto& [value, text] : doubles) {
    EXPECT_EQ(floatText(value), text) << text;
  }
  // A float reads as the digits the user typed, not as its double.
  const std::pair<float, const char*> floats[] = {
      {0.1f, "0.1"}, {-1.0f, "-1.0"}, {0.0f, "0.0"}, {3.4e38f, "3.4e+38"},
      {1e-05f, "1e-05"}, {100000000.0f, "100000000.0"}};
  for (const auto& [value, text] : floats) {
    EXPECT_EQ(floatText(value), text) << text;
  }
}

}  // namespace
}  // namespace velmora

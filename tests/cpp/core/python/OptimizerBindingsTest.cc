/*
 * Makes Adam and SGD factories from Python and checks from C++ that defaults, positional and
 * keyword arguments arrive as single-precision values.
 */
#include <velmora/core/Adam.h>
#include <velmora/core/SGD.h>

#include "core/python/ScratchModule.h"

#include <gtest/gtest.h>
#include <pybind11/stl.h>

#include <cstdio>
#include <memory>

namespace velmora::python::testing {
namespace {

// Eight significant digits reveal the rounding to float: 0.9f prints as 0.89999998, where six
// digits would give 0.9.
std::string eightDigits(float value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.8g", value);
  return text;
}

TEST(OptimizerBindings, FactoriesHoldTheSinglePrecisionValues) {
  auto g = runPython(R"(
o = v.tovel.nn.optimizers
default_adam = o.Adam()
adam = o.Adam(0.8, 0.99, 1e-8)
int_eps = o.Adam(eps=1)
no_clip = o.SGD()
clip = o.SGD(5)
)");
  // The cast to the base class shows that Python's Adam is usable as an OptimizerFactory; the
  // dynamic cast then finds the concrete class.
  auto adam =
      g["default_adam"].cast<std::shared_ptr<tovel::OptimizerFactory>>();
  auto defaults = std::dynamic_pointer_cast<tovel::AdamFactory>(adam);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(eightDigits(defaults->beta1()), "0.89999998");
  EXPECT_EQ(eightDigits(defaults->beta2()), "0.99900001");
  EXPECT_EQ(eightDigits(defaults->eps()), "1e-07");
  EXPECT_EQ(defaults->eps(), 1e-7f);

  auto given = g["adam"].cast<std::shared_ptr<tovel::AdamFactory>>();
  EXPECT_EQ(given->beta1(), 0.8f);
  EXPECT_EQ(given->beta2(), 0.99f);
  EXPECT_EQ(given->eps(), 1e-8f);
  EXPECT_EQ(g["int_eps"].cast<std::shared_ptr<tovel::AdamFactory>>()->eps(),
            1.0f);

  EXPECT_FALSE(
      g["no_clip"].cast<std::shared_ptr<tovel::SGDFactory>>()->gradClip());
  EXPECT_EQ(g["clip"].cast<std::shared_ptr<tovel::SGDFactory>>()->gradClip(),
            5.0f);
}

}  // namespace
}  // namespace velmora::python::testing

/*
 * Checks how activation names turn into enum values and back, which factor each function
 * contributes to a backward pass, and which argument error a fully connected layer reports first.
 * Failures are compared by exact message text, obtained by running a lambda through messageOf, so
 * rewording an error means changing the expected strings here too.
 */
#include "core/ops/FcTestUtils.h"

#include <velmora/core/ops/ActivationFunction.h>
#include <velmora/core/ops/FullyConnectedLayerConfig.h>
#include <velmora/core/sampling/DWTASamplingConfig.h>

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace velmora::tovel {
namespace {

using fctest::messageOf;

TEST(ActivationFunction, NamesRoundTripCaseInsensitively) {
  for (auto a : {ActivationFunction::ReLU, ActivationFunction::Softmax,
                 ActivationFunction::Linear, ActivationFunction::Tanh,
                 ActivationFunction::Sigmoid}) {
    EXPECT_EQ(activationFunctionFromStr(activationFunctionToStr(a)), a);
  }
  EXPECT_EQ(activationFunctionFromStr("RELU"), ActivationFunction::ReLU);
  EXPECT_EQ(activationFunctionFromStr("relu"), ActivationFunction::ReLU);
  // Case is ignored but whitespace is not: the leading blank is neither trimmed nor dropped from
  // the quoted name in the message.
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [] { activationFunctionFromStr(" relu"); }),
            "' relu' is not a valid activation function. Supported activation "
            "functions: 'relu', 'softmax', 'sigmoid', 'linear', and 'tanh'.");
  // An enum value outside the five names is a logic_error, whereas an unknown string is an
  // invalid_argument.
  EXPECT_THROW(activationFunctionToStr(static_cast<ActivationFunction>(7)),
               std::logic_error);
}

TEST(ActivationFunction, BackwardFactors) {
  EXPECT_EQ(activationBackwardFactor(ActivationFunction::ReLU, 0.0f), 0.0f);
  EXPECT_EQ(activationBackwardFactor(ActivationFunction::ReLU, 0.5f), 1.0f);
  // The second argument is the function's output, not its input. For tanh the slope is 1 - y * y,
  // so y = 1 and y = -1 both give 0.
  EXPECT_EQ(activationBackwardFactor(ActivationFunction::Tanh, 1.0f), 0.0f);
  EXPECT_EQ(activationBackwardFactor(ActivationFunction::Tanh, -1.0f), 0.0f);
  EXPECT_EQ(activationBackwardFactor(ActivationFunction::Sigmoid, 0.3f), 1.0f);
  EXPECT_EQ(activationBackwardFactor(static_cast<ActivationFunction>(9), 1.0f),
            0.0f);
}

// Each case breaks a rule and expects one message. The last row breaks two, the name and the
// sparsity, and expects the name's message, which pins the name check ahead of the range check.
// The NaN row matters because every ordered comparison with NaN is false, so a test for "too small
// or too large" alone would let it through.
TEST(FullyConnectedLayerConfig, ChecksInOrder) {
  auto sampling = DWTASamplingConfig::autotune(1000, 0.1f, false);
  const std::string range = "Layer sparsity must be in the range (0.0, 1.0].";
  struct Case {
    std::string activation;
    float sparsity;
    bool with_sampling;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"relu", 0.0f, true, range},
           {"relu", -0.5f, true, range},
           {"relu", 1.5f, true, range},
           {"relu", 0.5f, false,
            "SamplingConfig cannot be provided as null if sparsity < 1.0."},
           {"relu", std::nanf(""), true, range},
           {"bad", 0.0f, true,
            "'bad' is not a valid activation function. Supported activation "
            "functions: 'relu', 'softmax', 'sigmoid', 'linear', and 'tanh'."},
       }) {
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                FullyConnectedLayerConfig(10, c.activation,
                                          c.with_sampling ? sampling : nullptr,
                                          c.sparsity);
              }),
              c.message);
    // Without a sampling configuration the op checks the layer before it
    // autotunes one, so the messages are the layer's.
    if (c.with_sampling) {
      EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                  FullyConnected::make(10, 4, c.sparsity, c.activation);
                }),
                c.message);
    }
  }
  // 1.0 is the included end of the range, and the one sparsity here that is accepted with a null
  // sampling configuration.
  EXPECT_NO_THROW(FullyConnectedLayerConfig(10, "relu", nullptr, 1.0f));
}

}  // namespace
}  // namespace velmora::tovel

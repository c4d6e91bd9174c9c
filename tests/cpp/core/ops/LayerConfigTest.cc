/*
 * Pins the text conversions of layer settings, both names read from strings and names printed
 * back, together with the values an embedding config derives and the exact messages for names it
 * refuses.
 */
#include <velmora/core/ops/ActivationFunction.h>
#include <velmora/core/ops/EmbeddingLayerConfig.h>

#include "core/MessageCases.h"

#include <gtest/gtest.h>

namespace velmora::tovel {
namespace {

TEST(LayerConfig, ActivationNames) {
  for (const char* name : {"ReLU", "RELU", "relu"}) {
    EXPECT_EQ(activationFunctionFromStr(name), ActivationFunction::ReLU);
  }
  // The printed name must itself be readable, so a value survives a trip through text.
  for (auto a : {ActivationFunction::ReLU, ActivationFunction::Softmax,
                 ActivationFunction::Linear, ActivationFunction::Tanh,
                 ActivationFunction::Sigmoid}) {
    EXPECT_EQ(activationFunctionFromStr(activationFunctionToStr(a)), a);
  }
  // A number cast in from outside the five values above must throw instead of printing some name.
  EXPECT_THROW(activationFunctionToStr(static_cast<ActivationFunction>(5)),
               std::logic_error);
}

TEST(LayerConfig, ReductionsAndEmbeddingConfig) {
  for (const char* name : {"AVG", "Average", "avg"}) {
    EXPECT_EQ(reductionFromStr(name), EmbeddingReduction::Average);
  }
  EXPECT_EQ(reductionFromStr("Concatenation"),
            EmbeddingReduction::Concatenation);
  EXPECT_EQ(reductionToStr(EmbeddingReduction::Average), "avg");
  EXPECT_EQ(reductionToStr(EmbeddingReduction::Concatenation), "concat");

  EmbeddingLayerConfig defaults(2, 3, 10, "sum", std::nullopt);
  // No argument here is 4: it is the chunk size used when none is passed.
  EXPECT_EQ(defaults.update_chunk_size, 4u);
  EXPECT_EQ(EmbeddingLayerConfig(2, 3, 10, "concat", 5).num_tokens_per_input,
            5u);
}

TEST(LayerConfig, RefusedNames) {
  // Names are not trimmed, so the leading space is refused and quoted back. Concatenation needs a
  // token count, while "sum" above was built without one.
  testing::expectMessages<std::invalid_argument>({
      {[] { activationFunctionFromStr(" relu"); },
       "' relu' is not a valid activation function. Supported activation "
       "functions: 'relu', 'softmax', 'sigmoid', 'linear', and 'tanh'."},
      {[] { reductionFromStr("mean"); },
       "Invalid embedding reduction time 'mean', supported options are "
       "'sum', 'average'/'avg', or 'concat'/'concatenation'"},
      {[] { EmbeddingLayerConfig(2, 3, 10, 8, "concat", {}); },
       "Cannot construct embedding layer with concatenation reduction "
       "without specifying num_tokens_per_input."},
  });
}

}  // namespace
}  // namespace velmora::tovel

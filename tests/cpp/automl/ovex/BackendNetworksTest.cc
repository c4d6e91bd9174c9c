// Default backend networks: sparsity table, options, replacement checks and
// the softmax test.

#include <velmora/automl/ovex/BackendNetworks.h>
#include <velmora/automl/ovex/OptionMap.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/ops/Embedding.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/ops/LayerNorm.h>

#include <gtest/gtest.h>

#include <limits>

#include "core/MessageCases.h"

namespace velmora::automl::ovex {
namespace {

using tovel::testing::expectMessages;

// Each pair of rows holds the first and last dimension of one band, so an off-by-one at a
// threshold shows up: 449 must still give 1.0 and 450 must already give 0.2. The last band has no
// upper end, which the largest uint32_t value checks.
TEST(BackendNetworks, SparsityTable) {
  std::vector<std::pair<uint32_t, float>> cases = {
      {0, 1.0f},         {449, 1.0f},
      {450, 0.2f},       {899, 0.2f},
      {900, 0.1f},       {1799, 0.1f},
      {1800, 0.05f},     {3999, 0.05f},
      {4000, 0.02f},     {9999, 0.02f},
      {10000, 0.01f},    {19999, 0.01f},
      {20000, 0.005f},   {999999, 0.005f},
      {1000000, 0.005f}, {std::numeric_limits<uint32_t>::max(), 0.005f}};
  for (auto [dim, sparsity] : cases) {
    // Exact float comparison works here only because the function returns the same float constants
    // as the table. A formula giving a near value would fail.
    EXPECT_EQ(autotuneSparsity(dim), sparsity) << dim;
  }
}

// Returns null when the first output was not made by a fully connected op, and at(0) throws when
// the model has no output at all.
std::shared_ptr<tovel::FullyConnected> outputOp(const tovel::ModelPtr& m) {
  return std::dynamic_pointer_cast<tovel::FullyConnected>(
      m->outputs().at(0)->op());
}

TEST(BackendNetworks, DefaultNetworkFromOptions) {
  OptionMap options{{"embedding_dimension", 16u}};
  // The output dimension of 600 falls in the 450 to 899 band of the sparsity table, hence the 0.2
  // expected of the output kernel below.
  auto model = buildModel(1000, 600, options, std::nullopt,
                          /* use_sigmoid_bce= */ false, /* mach= */ false);
  EXPECT_EQ(model->inputDims(), std::vector<uint32_t>{1000});
  EXPECT_EQ(model->labelDims(), std::vector<uint32_t>{600});
  auto output = outputOp(model);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->inputDim(), 16u);
  EXPECT_EQ(output->kernel()->sparsity(), 0.2f);
  EXPECT_TRUE(output->kernel()->useBias());
  EXPECT_TRUE(hasSoftmaxOutput(model));

  // The graph is walked backwards from the output: its first input is the hidden layer.
  auto hidden = std::dynamic_pointer_cast<tovel::Embedding>(
      model->outputs()[0]->inputs().at(0)->op());
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(hidden->useBias());

  // No biases, tanh, layer norm, sigmoid and the document-id label.
  OptionMap other{{"embedding_dimension", 8u},
                  {"hidden_bias", false},
                  {"output_bias", false},
                  {"use_tanh", true},
                  {"normalize_embeddings", true}};
  // The last two arguments switch to sigmoid with binary cross entropy and add the second label,
  // whose dimension is the largest uint32_t. Four outputs lie below 450, so the layer stays dense.
  auto sigmoid = buildModel(50, 4, other, std::nullopt, true, true);
  EXPECT_FALSE(hasSoftmaxOutput(sigmoid));
  EXPECT_FALSE(outputOp(sigmoid)->kernel()->useBias());
  EXPECT_EQ(outputOp(sigmoid)->kernel()->sparsity(), 1.0f);
  // With normalize_embeddings set, the layer norm sits between the embedding and the output, so
  // the embedding is one step further back than in the first model.
  auto norm = sigmoid->outputs()[0]->inputs().at(0);
  EXPECT_TRUE(std::dynamic_pointer_cast<tovel::LayerNorm>(norm->op()));
  auto embedding =
      std::dynamic_pointer_cast<tovel::Embedding>(norm->inputs().at(0)->op());
  ASSERT_TRUE(embedding);
  EXPECT_FALSE(embedding->useBias());
  EXPECT_EQ(sigmoid->labelDims(),
            (std::vector<uint32_t>{4, std::numeric_limits<uint32_t>::max()}));
}

TEST(BackendNetworks, OptionErrors) {
  // The call is wrapped in a lambda so that the exception is raised when expectMessages runs the
  // case, not while the list is being built. The options are captured by value because the
  // parameter is gone by then.
  auto build = [](OptionMap options) {
    return
        [options] { buildModel(10, 2, options, std::nullopt, false, false); };
  };
  expectMessages<std::invalid_argument>({
      {build({{"use_bias", false}}),
       "Option 'use_bias' has been depreciated. Please use 'hidden_bias' or "
       "'output_bias'."},
      {build({{"embedding_dimension", 4.0f}}),
       "Expected parameter 'embedding_dimension' to have type integer."},
      {build({{"use_tanh", 1u}}),
       "Expected parameter 'use_tanh' to have type bool."},
  });

  // A configuration file is read in place of every option.
  try {
    // Reading the options would raise the use_bias error tested above. The path does not exist, so
    // an error without that name shows that the file took precedence.
    buildModel(10, 2, OptionMap{{"use_bias", true}},
               std::string("/nonexistent/velmora-config"), false, false);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).find("use_bias"), std::string::npos);
  }
}

TEST(BackendNetworks, SetModelChecks) {
  auto make = [](uint32_t in, uint32_t out) {
    return defaultModel(in, 4, out, false, false, true, true, false, false);
  };
  auto current = make(10, 3);
  // A replacement with equal dimensions must pass without an exception. This is the accepting case
  // beside the refusals below.
  verifyCanSetModel(current, make(10, 3));

  auto input = tovel::Input::make(10);
  auto a = tovel::FullyConnected::make(3, 10, 1.0f, "softmax")->apply(input);
  auto b = tovel::FullyConnected::make(3, 10, 1.0f, "softmax")->apply(input);
  // Both outputs are softmax layers of width 3 with their own loss, yet hasSoftmaxOutput is false
  // for them, and set_model refuses the pair as an output mismatch although each width equals the
  // current one.
  auto two_outputs = tovel::Model::make(
      {input}, {a, b},
      {tovel::CategoricalCrossEntropy::make(a, tovel::Input::make(3)),
       tovel::CategoricalCrossEntropy::make(b, tovel::Input::make(3))});
  EXPECT_FALSE(hasSoftmaxOutput(two_outputs));

  auto check = [&](tovel::ModelPtr replacement) {
    return [&current, replacement] { verifyCanSetModel(current, replacement); };
  };
  // The last case matches on input 10 and output 3 and differs only in the eighth argument, so the
  // first two checks pass and the label check is the one that fails.
  expectMessages<std::invalid_argument>({
      {check(make(11, 3)), "Input dim mismatch in set_model."},
      {check(make(10, 4)), "Output dim mismatch in set_model."},
      {check(two_outputs), "Output dim mismatch in set_model."},
      {check(defaultModel(10, 4, 3, false, false, true, true, true, false)),
       "Label dim mismatch in set_model."},
  });
}

}  // namespace
}  // namespace velmora::automl::ovex

// Input gradients of one sample: the row's own order for sparse rows, one
// gradient per position for dense rows, and the inputs refused before any
// pass runs.

#include <velmora/automl/RootCauseAnalysis.h>
#include <velmora/automl/ovex/BackendNetworks.h>

#include <gtest/gtest.h>

#include <vector>

#include "core/MessageCases.h"

namespace velmora::automl::rca {
namespace {

using tovel::testing::expectMessages;

tovel::ModelPtr smallModel(uint32_t input_dim) {
  return ovex::defaultModel(input_dim, /* hidden_dim= */ 8,
                            /* output_dim= */ 4, /* use_sigmoid_bce= */ false,
                            /* use_tanh= */ false, /* hidden_bias= */ true,
                            /* output_bias= */ true, /* mach= */ false,
                            /* normalize_embeddings= */ false);
}

// A featurizer's row; its ids need only fit the tensor, not the model.
tovel::TensorPtr sparseRow(uint32_t dim, std::vector<uint32_t> ids) {
  std::vector<float> values(ids.size(), 1.0f);
  size_t len = ids.size();
  return tovel::Tensor::sparseFromRows(std::move(ids), std::move(values), {len},
                                       dim);
}

TEST(RootCauseAnalysis, SparseRowsKeepTheirOrder) {
  auto model = smallModel(100000);
  auto result = explainNeuron(model, {sparseRow(100000, {7, 3})}, 2);
  ASSERT_TRUE(result.indices);
  EXPECT_EQ(*result.indices, (std::vector<uint32_t>{7, 3}));
  ASSERT_EQ(result.gradients.size(), 2u);
  EXPECT_NE(result.gradients[0], result.gradients[1]);

  // A row with as many entries as positions is copied densely; repeated ids
  // still get one gradient per entry, equal for equal ids.
  auto tiny = smallModel(3);
  auto full = explainPrediction(tiny, {sparseRow(3, {2, 0, 2})});
  EXPECT_EQ(*full.indices, (std::vector<uint32_t>{2, 0, 2}));
  ASSERT_EQ(full.gradients.size(), 3u);
  EXPECT_EQ(full.gradients[0], full.gradients[2]);
}

TEST(RootCauseAnalysis, DenseRowsGiveOneGradientPerPosition) {
  auto model = smallModel(6);
  auto row = tovel::Tensor::dense(1, 6);
  std::fill_n(row->getVector(0).activations, 6, 0.5f);
  auto result = explainPrediction(model, {row});
  EXPECT_FALSE(result.indices);
  EXPECT_EQ(result.gradients.size(), 6u);
}

TEST(RootCauseAnalysis, LeavesNothingForTheNextUpdate) {
  auto model = smallModel(50);
  auto samples = model->totalTrainingSamples();
  auto params = model->getFlattenedParameters();
  explainNeuron(model, {sparseRow(50, {1, 4})}, 3);
  EXPECT_EQ(model->totalTrainingSamples(), samples);
  for (float g : model->getFlattenedGradients()) {
    ASSERT_EQ(g, 0.0f);
  }
  model->updateParameters(0.1f);
  EXPECT_EQ(model->getFlattenedParameters(), params);
}

TEST(RootCauseAnalysis, RefusesBeforeAnyPass) {
  auto model = smallModel(100000);
  auto two = tovel::Tensor::make(2, 100000, 1);
  auto short_dense = tovel::Tensor::dense(1, 10);
  expectMessages<std::invalid_argument>({
      {[&] {
         explainPrediction(model, {sparseRow(200000, {5, 100000})});
       },
       "Recieved input index 100000 for input with dimension 100000."},
      {[&] { explainPrediction(model, {two}); },
       "RCA is only supported for single inputs and batch size 1."},
      {[&] { explainPrediction(model, {}); },
       "RCA is only supported for single inputs and batch size 1."},
      {[&] { explainNeuron(model, {sparseRow(100000, {1})}, 4); },
       "Cannot explain neuron 4 of an output with dimension 4."},
      {[&] { explainPrediction(model, {short_dense}); },
       "Expected a dense input of dimension 100000 but received one of "
       "dimension 10."},
  });
  EXPECT_EQ(model->totalTrainingSamples(), 0u);
}

}  // namespace
}  // namespace velmora::automl::rca

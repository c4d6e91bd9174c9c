// Input gradients of one sample: the row's own order for sparse rows, one
// gradient per position for dense rows, the inputs refused before any pass
// runs, and a model left as it was, sampled output and optimizer included.

#include <velmora/archive/Archive.h>
#include <velmora/automl/RootCauseAnalysis.h>
#include <velmora/automl/ovex/BackendNetworks.h>
#include <velmora/utils/Random.h>

#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/MessageCases.h"

namespace velmora::automl::rca {
namespace {

using tovel::testing::expectMessages;

tovel::ModelPtr smallModel(uint32_t input_dim, uint32_t output_dim = 4) {
  return ovex::defaultModel(input_dim, /* hidden_dim= */ 8, output_dim,
                            /* use_sigmoid_bce= */ false,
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

// Enough classes for a sampled output whose hash tables choose the neurons.
constexpr uint32_t kWideInput = 300;
constexpr uint32_t kWideOutput = 500;

// The same model for the same seed.
tovel::ModelPtr wideModel() {
  setSeed(17);
  return smallModel(kWideInput, kWideOutput);
}

// Batch `step` of a fixed stream: three ids and one label per row.
std::pair<tovel::TensorPtr, tovel::TensorPtr> wideBatch(uint32_t step) {
  constexpr uint32_t kRows = 16;
  std::vector<uint32_t> ids;
  std::vector<uint32_t> labels;
  for (uint32_t r = 0; r < kRows; r++) {
    uint32_t label = (step * 7 + r * 13) % 40;
    labels.push_back(label);
    for (uint32_t k = 0; k < 3; k++) {
      ids.push_back((label * 5 + k * 11 + step) % kWideInput);
    }
  }
  std::vector<float> values(ids.size(), 1.0f);
  std::vector<float> ones(labels.size(), 1.0f);
  auto input = tovel::Tensor::sparseFromRows(
      std::move(ids), std::move(values), std::vector<size_t>(kRows, 3),
      kWideInput);
  auto label = tovel::Tensor::sparseFromRows(
      std::move(labels), std::move(ones), std::vector<size_t>(kRows, 1),
      kWideOutput);
  return {input, label};
}

void trainStep(tovel::Model& model, uint32_t step) {
  auto [input, label] = wideBatch(step);
  model.trainOnBatch({input}, {label});
  model.updateParameters(0.01f);
}

// Trained, then frozen as training freezes it: from then on the tables learn
// the labels they fail to return.
tovel::ModelPtr frozenWideModel() {
  auto model = wideModel();
  for (uint32_t step = 0; step < 6; step++) {
    trainStep(*model, step);
  }
  model->freezeHashTables(/* insert_labels_if_not_found= */ true);
  trainStep(*model, 6);
  return model;
}

std::string checkpointBytes(const tovel::Model& model) {
  std::ostringstream bytes;
  ar::serialize(model.toArchive(/* with_optimizer= */ true), bytes);
  return bytes.str();
}

// Explains neurons the model never saw as labels, which the tables rarely
// hold for these inputs, and the predicted one.
void explainMany(const tovel::ModelPtr& model) {
  for (uint32_t neuron = 100; neuron < kWideOutput; neuron += 9) {
    explainNeuron(model, {sparseRow(kWideInput, {neuron % kWideInput, 3})},
                  neuron);
  }
  explainPrediction(model, {sparseRow(kWideInput, {1, 2, 3})});
}

bool sameParameters(const tovel::Model& a, const tovel::Model& b) {
  auto pa = a.getFlattenedParameters();
  auto pb = b.getFlattenedParameters();
  return pa.size() == pb.size() &&
         std::memcmp(pa.data(), pb.data(), pa.size() * sizeof(float)) == 0;
}

// Explains `model` and trains it and its twin on batches from
// `next_step`: the checkpoint before and after explaining must be equal, and
// the twins must stay equal.
void expectNoTrace(const tovel::ModelPtr& model, const tovel::ModelPtr& twin,
                   uint32_t next_step) {
  ASSERT_TRUE(sameParameters(*model, *twin));
  auto before = checkpointBytes(*model);
  explainMany(model);
  EXPECT_TRUE(checkpointBytes(*model) == before)
      << "explaining changed the checkpoint";
  for (uint32_t step = next_step; step < next_step + 2; step++) {
    trainStep(*model, step);
    trainStep(*twin, step);
  }
  EXPECT_TRUE(sameParameters(*model, *twin));
}

TEST(RootCauseAnalysis, LeavesNoTraceInSampledOrUntrainedModels) {
  // One thread: the gradients of a batch add up in one order, so twins
  // trained alike stay equal bit for bit.
  int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  {
    SCOPED_TRACE("frozen hash tables that learn missing labels");
    expectNoTrace(frozenWideModel(), frozenWideModel(), 7);
  }
  {
    SCOPED_TRACE("never trained: no optimizer state appears");
    expectNoTrace(wideModel(), wideModel(), 0);
  }
  omp_set_num_threads(threads);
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

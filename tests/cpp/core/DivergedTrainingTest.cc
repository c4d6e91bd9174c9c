#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/Model.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/utils/Random.h>

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::tovel {
namespace {

constexpr uint32_t kInputDim = 8;
constexpr uint32_t kOutputDim = 200;
constexpr uint32_t kBatch = 32;

std::string divergedAt(uint32_t epoch, uint32_t step) {
  return "Training diverged at epoch " + std::to_string(epoch) +
         ", train step " + std::to_string(step) +
         ": the model's outputs are not finite. Lower the learning rate, or "
         "check the data for NaN or infinite values.";
}

// A hidden layer, then an output layer that is dense (sparsity 1, trained
// a batch at a time) or sparse (a few active neurons a sample, trained a
// sample at a time).
ModelPtr makeModel(float sparsity) {
  setSeed(3);
  auto x = Input::make(kInputDim);
  auto label = Input::make(kOutputDim);
  auto hidden = FullyConnected::make(16, kInputDim, 1.0f, "relu")->apply(x);
  auto out =
      FullyConnected::make(kOutputDim, 16, sparsity, "softmax")->apply(hidden);
  return Model::make({x}, {out}, {CategoricalCrossEntropy::make(out, label)});
}

struct Batch {
  TensorPtr x;
  TensorPtr y;
};

// With `poison`, the last sample's inputs hold it: every row is read.
Batch makeBatch(uint32_t seed, std::optional<float> poison = std::nullopt) {
  std::vector<float> x;
  std::vector<uint32_t> y;
  std::vector<float> ones(kBatch, 1.0f);
  for (uint32_t i = 0; i < kBatch; i++) {
    for (uint32_t j = 0; j < kInputDim; j++) {
      x.push_back(std::sin(0.1f * static_cast<float>(seed * 97 + i * 13 + j)));
    }
    y.push_back((seed * 31 + i * 7) % kOutputDim);
  }
  if (poison) {
    x[(kBatch - 1) * kInputDim + 2] = *poison;
  }
  return {
      Tensor::fromArray(nullptr, x.data(), kBatch, kInputDim, kInputDim, false),
      Tensor::fromArray(y.data(), ones.data(), kBatch, kOutputDim, 1, false)};
}

void train(Model& model, const Batch& batch, float learning_rate) {
  model.trainOnBatch({batch.x}, {batch.y});
  model.updateParameters(learning_rate);
}

void expectRefused(const std::function<void()>& call, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << "the batch was not refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), text);
  }
}

// The refused batch left nothing: parameters and gradients are as the last
// update left them, and its samples are not counted.
void expectUntouched(Model& model, const std::vector<float>& parameters,
                     uint64_t samples) {
  EXPECT_EQ(model.getFlattenedParameters(), parameters);
  for (float g : model.getFlattenedGradients()) {
    ASSERT_EQ(g, 0.0f);
  }
  EXPECT_EQ(model.totalTrainingSamples(), samples);
}

class DivergedTraining : public testing::TestWithParam<float> {};

TEST_P(DivergedTraining, NonFiniteInputsAreRefusedBeforeTheyReachAWeight) {
  for (float poison : {std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()}) {
    auto model = makeModel(GetParam());
    train(*model, makeBatch(0), 0.01f);
    auto parameters = model->getFlattenedParameters();
    // Gradients of a good batch waiting for the update go with it: the
    // model stays as its last update left it.
    model->trainOnBatch({makeBatch(1).x}, {makeBatch(1).y});
    uint64_t samples = model->totalTrainingSamples();
    Batch bad = makeBatch(2, poison);
    expectRefused([&] { model->trainOnBatch({bad.x}, {bad.y}); },
                  divergedAt(0, 1));
    expectUntouched(*model, parameters, samples);

    // The separate forward and backward passes refuse it the same way.
    model->forward({bad.x}, /* use_sparsity= */ true);
    expectRefused([&] { model->backpropagate({bad.y}); }, divergedAt(0, 1));
    expectUntouched(*model, parameters, samples);

    // Training goes on from there with finite outputs.
    train(*model, makeBatch(3), 0.01f);
    for (float p : model->getFlattenedParameters()) {
      ASSERT_TRUE(std::isfinite(p));
    }
  }
}

TEST_P(DivergedTraining, AnOverflowingModelIsRefusedAtItsNextBatch) {
  auto model = makeModel(GetParam());
  train(*model, makeBatch(0), 0.01f);
  // Finite, but every weight moves by about the rate.
  train(*model, makeBatch(1), 1e30f);
  auto parameters = model->getFlattenedParameters();
  uint64_t samples = model->totalTrainingSamples();
  expectRefused([&] { train(*model, makeBatch(2), 0.01f); }, divergedAt(0, 2));
  expectUntouched(*model, parameters, samples);
}

TEST_P(DivergedTraining, ARefusedBatchLeavesNoTraceInLaterUpdates) {
  // One thread: the twins then sum their gradients in the same order.
  int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  auto refused = makeModel(GetParam());
  auto twin = makeModel(GetParam());
  for (auto* model : {refused.get(), twin.get()}) {
    train(*model, makeBatch(0), 0.01f);
  }
  Batch bad = makeBatch(1, std::numeric_limits<float>::quiet_NaN());
  EXPECT_THROW(refused->trainOnBatch({bad.x}, {bad.y}), std::invalid_argument);
  for (auto* model : {refused.get(), twin.get()}) {
    train(*model, makeBatch(2), 0.01f);
  }
  omp_set_num_threads(threads);
  EXPECT_EQ(refused->getFlattenedParameters(), twin->getFlattenedParameters());
  EXPECT_EQ(refused->trainSteps(), twin->trainSteps());
}

INSTANTIATE_TEST_SUITE_P(Outputs, DivergedTraining,
                         testing::Values(1.0f, 0.05f),
                         [](const testing::TestParamInfo<float>& info) {
                           return info.param == 1.0f ? "Dense" : "Sparse";
                         });

}  // namespace
}  // namespace velmora::tovel

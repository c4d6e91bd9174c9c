#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/ExternalLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/Model.h>
#include <velmora/core/SGD.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/utils/Random.h>

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::tovel {
namespace {

constexpr uint32_t kInputDim = 8;
constexpr uint32_t kOutputDim = 200;
constexpr uint32_t kBatch = 32;

// What every such message ends with: its counts run over the model's life.
constexpr const char* kAcrossCalls =
    " Epochs and train steps count all of this model's training, across "
    "calls.";

std::string divergedAt(uint32_t epoch, uint32_t step) {
  return "Training diverged at epoch " + std::to_string(epoch) +
         ", train step " + std::to_string(step) + ": ";
}

// Inputs that hold a NaN or an infinity.
std::string notFiniteData(uint32_t epoch, uint32_t step) {
  return divergedAt(epoch, step) +
         "the batch holds values that are not finite (NaN or infinite). "
         "Check the data." + std::string(kAcrossCalls);
}

// Finite inputs, outputs that are not: the model is spoilt.
std::string spoilt(uint32_t epoch, uint32_t step) {
  return divergedAt(epoch, step) +
         "the model's parameters no longer give finite outputs, even on "
         "finite input. It must be loaded from a save or built anew." +
         std::string(kAcrossCalls);
}

// A hidden layer, then an output layer that is dense (sparsity 1, trained
// a batch at a time) or sparse (a few active neurons a sample, trained a
// sample at a time).
ModelPtr makeModel(float sparsity, OptimizerFactoryPtr optimizer = nullptr) {
  setSeed(3);
  auto x = Input::make(kInputDim);
  auto label = Input::make(kOutputDim);
  auto hidden = FullyConnected::make(16, kInputDim, 1.0f, "relu")->apply(x);
  auto out =
      FullyConnected::make(kOutputDim, 16, sparsity, "softmax")->apply(hidden);
  return Model::make({x}, {out}, {CategoricalCrossEntropy::make(out, label)},
                     {}, std::move(optimizer));
}

// The model's whole saved state with its optimizers' moments, as bytes.
std::string withMoments(Model& model) {
  bool before = model.serializeOptimizer();
  model.setSerializeOptimizer(true);
  std::ostringstream out;
  model.saveStream(out);
  model.setSerializeOptimizer(before);
  return out.str();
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
                  notFiniteData(0, 2));
    expectUntouched(*model, parameters, samples);

    // The separate forward and backward passes refuse it the same way.
    model->forward({bad.x}, /* use_sparsity= */ true);
    expectRefused([&] { model->backpropagate({bad.y}); }, notFiniteData(0, 2));
    expectUntouched(*model, parameters, samples);

    // Training goes on from there with finite outputs.
    train(*model, makeBatch(3), 0.01f);
    for (float p : model->getFlattenedParameters()) {
      ASSERT_TRUE(std::isfinite(p));
    }
  }
}

TEST_P(DivergedTraining, ASpoiltModelIsToldSoAtEveryLaterBatch) {
  auto model = makeModel(GetParam());
  train(*model, makeBatch(0), 0.01f);
  // Finite, but every weight moves by about the rate.
  train(*model, makeBatch(1), 1e30f);
  auto parameters = model->getFlattenedParameters();
  uint64_t samples = model->totalTrainingSamples();
  // Never told to lower the rate: no rate mends it.
  for (float rate : {0.01f, 1e-6f}) {
    expectRefused([&] { train(*model, makeBatch(2), rate); }, spoilt(0, 3));
    expectUntouched(*model, parameters, samples);
  }
}

// An update that would write a value that is not finite is refused at its
// own batch, before any op applies it: parameters and Adam's moments keep
// the bits of the last good update, and training goes on from there. A
// finite 1e30 in the inputs gives finite outputs and gradients, whose
// squares leave the float range in Adam's velocity.
TEST_P(DivergedTraining, AnUpdateThatWouldSpoilTheModelIsRefusedWhole) {
  auto model = makeModel(GetParam());
  train(*model, makeBatch(0), 0.01f);
  std::string state = withMoments(*model);
  uint32_t steps = model->trainSteps();
  Batch bad = makeBatch(1, 1e30f);
  model->trainOnBatch({bad.x}, {bad.y});
  try {
    model->updateParameters(0.01f);
    ADD_FAILURE() << "the update was not refused";
  } catch (const std::invalid_argument& e) {
    std::string text = e.what();
    EXPECT_EQ(text.rfind(divergedAt(0, 2) + "the update was refused, as its "
                                            "gradients reach ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("too large for the optimizer's state, so the model "
                        "is as its last update left it. The value of largest "
                        "magnitude in the batch is 1e+30. Check the data for "
                        "values too large to train on."),
              std::string::npos)
        << text;
  }
  EXPECT_TRUE(withMoments(*model) == state);
  EXPECT_EQ(model->trainSteps(), steps);
  for (float g : model->getFlattenedGradients()) {
    ASSERT_EQ(g, 0.0f);
  }

  train(*model, makeBatch(3), 0.01f);
  EXPECT_EQ(model->trainSteps(), steps + 1);
  for (float p : model->getFlattenedParameters()) {
    ASSERT_TRUE(std::isfinite(p));
  }
}

// A step of plain SGD that would carry a weight past the float range is
// refused the same way, naming the rate; training goes on at a rate whose
// steps stay finite.
TEST_P(DivergedTraining, SgdRefusesStepsPastTheFloatRange) {
  auto model = makeModel(GetParam(), SGDFactory::make());
  train(*model, makeBatch(0), 0.01f);
  std::string state = withMoments(*model);
  model->trainOnBatch({makeBatch(1).x}, {makeBatch(1).y});
  std::vector<float> tens(model->numParams(), 10.0f);
  model->setFlattenedGradients(tens.data(), tens.size());
  expectRefused([&] { model->updateParameters(1e38f); },
                divergedAt(0, 2) +
                    "the update was refused, as at a learning rate of 1e+38 "
                    "it would carry parameters past the float range, so the "
                    "model is as its last update left it. Lower the learning "
                    "rate." +
                    std::string(kAcrossCalls));
  EXPECT_TRUE(withMoments(*model) == state);
  train(*model, makeBatch(2), 0.01f);
}

// Inputs too large for the model, on a sound model, are not called a spoilt
// model, whichever check meets them; the model trains on after them.
TEST_P(DivergedTraining, HugeInputsAreBlamedOnTheData) {
  auto model = makeModel(GetParam());
  train(*model, makeBatch(0), 0.01f);
  Batch bad = makeBatch(1, 3e38f);
  try {
    train(*model, bad, 0.01f);
    ADD_FAILURE() << "the batch was not refused";
  } catch (const std::invalid_argument& e) {
    std::string text = e.what();
    EXPECT_NE(text.find("3e+38"), std::string::npos) << text;
    EXPECT_NE(text.find("Check the data for values too large to train on."),
              std::string::npos)
        << text;
  }
  train(*model, makeBatch(2), 0.01f);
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

// Gradients the caller gives, as output gradients or written over the
// model's own with setFlattenedGradients (Python's set_gradients, as a
// data-parallel exchange does), too large or not finite, are blamed on the
// call that gave them, never on the model or the data, whichever call gave
// them; the model trains on after them, and a later refusal of the data's
// own gradients names the data again.
TEST(DivergedTraining, GradientsTheCallerGaveAreBlamedOnTheirCall) {
  setSeed(3);
  auto x = Input::make(kInputDim);
  auto given = Input::make(kOutputDim);
  auto hidden = FullyConnected::make(16, kInputDim, 1.0f, "relu")->apply(x);
  auto out = FullyConnected::make(kOutputDim, 16, 1.0f, "linear")->apply(hidden);
  auto model = Model::make({x}, {out},
                           {std::make_shared<ExternalLoss>(out, given)}, {});
  auto gradients = [](float value) {
    std::vector<float> values(kBatch * kOutputDim, value);
    return Tensor::fromArray(nullptr, values.data(), kBatch, kOutputDim,
                             kOutputDim, false);
  };
  Batch batch = makeBatch(0);
  model->forward({batch.x}, /* use_sparsity= */ true);
  model->backpropagate({gradients(0.01f)});
  model->updateParameters(0.01f);
  std::string state = withMoments(*model);
  // The model's own gradients of a pass, one of them replaced.
  auto setWith = [&](float value) {
    model->forward({batch.x}, /* use_sparsity= */ true);
    model->backpropagate({gradients(0.01f)});
    std::vector<float> flat = model->getFlattenedGradients();
    flat[flat.size() / 2] = value;
    model->setFlattenedGradients(flat.data(), flat.size());
  };

  auto expectBlamed = [&](const std::function<void()>& pass,
                          const std::string& words) {
    pass();
    try {
      model->updateParameters(0.01f);
      ADD_FAILURE() << "the update was not refused";
    } catch (const std::invalid_argument& e) {
      std::string text = e.what();
      EXPECT_NE(text.find("so the model is as its last update left it. " +
                          words + std::string(kAcrossCalls)),
                std::string::npos)
          << text;
      EXPECT_EQ(text.find("built anew"), std::string::npos) << text;
    }
    EXPECT_TRUE(withMoments(*model) == state);
  };
  const std::string too_large =
      " are too large to train on: their largest magnitude is 1e+30. Give "
      "smaller gradients.";
  const std::string set_advice =
      " Check what set them and the data they came from (in data-parallel "
      "training, every worker's).";
  expectBlamed(
      [&] {
        model->forward({batch.x}, /* use_sparsity= */ true);
        model->backpropagate({gradients(1e30f)}, "backpropagate_finetuning");
      },
      "The gradients given to backpropagate_finetuning" + too_large);
  expectBlamed(
      [&] {
        model->forward({batch.x}, /* use_sparsity= */ true);
        model->backpropagate({gradients(-1e30f)}, "backpropagate_finetuning");
      },
      "The gradients given to backpropagate_finetuning" + too_large);
  expectBlamed([&] { model->trainOnBatch({batch.x}, {gradients(1e30f)}); },
               "The output gradients given as labels" + too_large);
  expectBlamed([&] { setWith(1e30f); },
               "The gradients set through set_gradients reach 1e+30." +
                   set_advice);
  expectBlamed([&] { setWith(-1e30f); },
               "The gradients set through set_gradients reach 1e+30." +
                   set_advice);
  expectBlamed([&] { setWith(std::numeric_limits<float>::quiet_NaN()); },
               "The gradients set through set_gradients are not finite." +
                   set_advice);

  Batch large = makeBatch(1, 1e30f);
  expectBlamed(
      [&] { model->trainOnBatch({large.x}, {gradients(0.01f)}); },
      "The value of largest magnitude in the batch is 1e+30. Check the data "
      "for values too large to train on.");

  setWith(0.5f);
  model->updateParameters(0.01f);
  for (float p : model->getFlattenedParameters()) {
    ASSERT_TRUE(std::isfinite(p));
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, DivergedTraining,
                         testing::Values(1.0f, 0.05f),
                         [](const testing::TestParamInfo<float>& info) {
                           return info.param == 1.0f ? "Dense" : "Sparse";
                         });

}  // namespace
}  // namespace velmora::tovel

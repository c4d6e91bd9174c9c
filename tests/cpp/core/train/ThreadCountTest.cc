// Seeded training gives the same parameters and losses, to the bit, on one
// thread and on four: every sum shared by the samples of a batch takes them
// in sample order, and frozen hash tables take the labels they missed in
// sample order too.

#include "core/train/TrainingFixtures.h"
#include "support/ThreadCount.h"

#include <velmora/core/ops/Embedding.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/ops/RobeZ.h>
#include <velmora/core/train/Trainer.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velmora::tovel {
namespace {

constexpr uint32_t kVocabulary = 60;
constexpr uint32_t kClasses = 300;

using velmora::testing::ThreadCount;

// Six tokens per sample, most of them among the first few of the vocabulary
// so that the samples of a batch share embedding rows; one or two classes
// follow from the first token.
LabeledDataset tokenBatches(uint32_t samples, uint32_t batch_size) {
  Mt19937 gen(91);
  LabeledDataset data;
  for (uint32_t start = 0; start < samples; start += batch_size) {
    std::vector<TovelVector> inputs;
    std::vector<TovelVector> labels;
    for (uint32_t i = start; i < start + batch_size; i++) {
      std::vector<uint32_t> ids;
      std::vector<float> values;
      for (uint32_t k = 0; k < 6; k++) {
        uint32_t bound = k % 2 == 0 ? 8 : kVocabulary;
        ids.push_back(uniformBelow(gen, bound));
        values.push_back(0.25f + 0.125f * static_cast<float>(k));
      }
      inputs.push_back(TovelVector::makeSparseVector(ids, values));
      std::vector<uint32_t> classes = {ids[0] * 37 % kClasses};
      if (i % 3 == 0) {
        classes.push_back(ids[1] * 11 % kClasses);
      }
      labels.push_back(TovelVector::makeSparseVector(
          classes, std::vector<float>(classes.size(),
                                      1.0f / static_cast<float>(
                                                 classes.size()))));
    }
    data.first.push_back(
        {Tensor::fromBatch(TovelBatch(std::move(inputs)), kVocabulary)});
    data.second.push_back(
        {Tensor::fromBatch(TovelBatch(std::move(labels)), kClasses)});
  }
  return data;
}

struct Network {
  std::string name;
  std::function<ComputationPtr(const ComputationPtr&)> hidden;
  float output_sparsity;
  std::string output_activation;
};

ComputationPtr sampledHidden(const ComputationPtr& x) {
  return FullyConnected::make(64, kVocabulary, 0.25f, "relu", nullptr, true,
                              2, 5)
      ->apply(x);
}

const std::vector<Network>& networks() {
  static const std::vector<Network> cases = {
      // The retriever's shape.
      {"embedding, sampled softmax",
       [](const ComputationPtr& x) {
         return Embedding::make(32, kVocabulary, "relu", true)->apply(x);
       },
       0.1f, "softmax"},
      {"hashed embedding sum, sampled sigmoid",
       [](const ComputationPtr& x) {
         return RobeZ::make(2, 16, 9, "sum", std::nullopt, 4, 3)->apply(x);
       },
       0.1f, "sigmoid"},
      {"hashed embedding average, dense softmax",
       [](const ComputationPtr& x) {
         return RobeZ::make(3, 8, 8, "avg", std::nullopt, 8, 5)->apply(x);
       },
       1.0f, "softmax"},
      // Sparse inputs without gradients into a sampled layer, then sparse
      // inputs with gradients.
      {"sampled hidden, sampled softmax", sampledHidden, 0.1f, "softmax"},
      {"sampled hidden, dense softmax", sampledHidden, 1.0f, "softmax"},
  };
  return cases;
}

struct Trained {
  std::vector<std::vector<float>> parameters;
  std::vector<float> losses;
};

// Three epochs; the hash tables are rebuilt every two updates, then frozen
// after the first epoch and learn the labels they miss.
Trained train(const Network& network, int threads) {
  ThreadCount scope(threads);
  setSeed(17);
  auto x = Input::make(kVocabulary);
  auto hidden = network.hidden(x);
  auto out = FullyConnected::make(kClasses, hidden->dim(),
                                  network.output_sparsity,
                                  network.output_activation, nullptr, true, 2,
                                  5)
                 ->apply(hidden);
  auto label = Input::make(kClasses);
  LossPtr loss = network.output_activation == "softmax"
                     ? LossPtr(CategoricalCrossEntropy::make(out, label))
                     : LossPtr(BinaryCrossEntropy::make(out, label));
  auto model = Model::make({x}, {out}, {loss}, {}, AdamFactory::make());

  Trainer trainer(model, /* freeze_hash_tables_epoch= */ 1);
  metrics::MetricMap metrics = {
      {"loss", std::make_shared<metrics::LossMetric>(loss)}};
  auto history = trainer.train(tokenBatches(256, 64), 3, metrics,
                               std::nullopt, {}, std::nullopt, false, 0.01f,
                               {}, /* autotune_rehash_rebuild= */ false,
                               /* verbose= */ false);
  Trained trained;
  for (const auto* parameters : model->parameters()) {
    trained.parameters.push_back(*parameters);
  }
  trained.losses = history.at("loss");
  return trained;
}

TEST(ThreadCount, SeededTrainingHasTheSameBitsOnOneAndFourThreads) {
  for (const auto& network : networks()) {
    SCOPED_TRACE(network.name);
    Trained one = train(network, 1);
    Trained four = train(network, 4);
    ASSERT_EQ(one.parameters.size(), four.parameters.size());
    for (size_t p = 0; p < one.parameters.size(); p++) {
      EXPECT_EQ(one.parameters[p], four.parameters[p]) << "parameter " << p;
    }
    EXPECT_EQ(one.losses, four.losses);
    ASSERT_EQ(one.losses.size(), 3u);
    // It learns: the loss falls.
    EXPECT_LT(one.losses.back(), one.losses.front());
  }
}

}  // namespace
}  // namespace velmora::tovel

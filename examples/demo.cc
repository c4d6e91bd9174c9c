// Trains a small network on generated sparse data with the Trainer and prints
// the accuracy of every epoch, with the console progress bars.
//
// Every sample is a bag of 16 active features out of 2,000: 8 drawn from the
// 20 features typical of its class (neighbouring classes share some of
// them), 8 drawn at random. The network is
// sparse input -> 64 ReLU -> 500 softmax, where the output layer computes
// only the 5% of its neurons that its DWTA hash tables pick for each sample.

#include <velmora/Version.h>
#include <velmora/core/Adam.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/Model.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/train/Callback.h>
#include <velmora/core/train/Trainer.h>
#include <velmora/utils/Random.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <vector>

namespace {

using namespace velmora;
using namespace velmora::tovel;

constexpr uint32_t kFeatures = 2000;
constexpr uint32_t kClasses = 500;
constexpr uint32_t kTypicalPerClass = 20;
constexpr uint32_t kEpochs = 5;

LabeledDataset generate(uint32_t samples, uint32_t batch_size, uint32_t seed) {
  Mt19937 gen(seed);
  LabeledDataset data;
  for (uint32_t start = 0; start < samples; start += batch_size) {
    std::vector<TovelVector> inputs;
    std::vector<TovelVector> labels;
    for (uint32_t i = start; i < std::min(samples, start + batch_size); i++) {
      uint32_t label = uniformBelow(gen, kClasses);
      std::vector<uint32_t> ids;
      for (int k = 0; k < 8; k++) {
        ids.push_back((label * 4 + uniformBelow(gen, kTypicalPerClass)) %
                      kFeatures);
      }
      for (int k = 0; k < 8; k++) {
        ids.push_back(uniformBelow(gen, kFeatures));
      }
      inputs.push_back(TovelVector::makeSparseVector(
          ids, std::vector<float>(ids.size(), 1.0f)));
      labels.push_back(TovelVector::singleElementSparseVector(label, 1.0f));
    }
    data.first.push_back(
        {Tensor::fromBatch(TovelBatch(std::move(inputs)), kFeatures)});
    data.second.push_back(
        {Tensor::fromBatch(TovelBatch(std::move(labels)), kClasses)});
  }
  return data;
}

// Prints the validation accuracy the epoch just recorded.
class PrintAccuracy final : public callbacks::Callback {
 public:
  void onEpochEnd() final {
    auto history = getHistory();
    std::printf(
        "epoch %u/%u: train accuracy %.3f, validation accuracy %.3f\n\n",
        getModel()->epochs() + 1, kEpochs,
        history.at("train_categorical_accuracy").back(),
        history.at("val_categorical_accuracy").back());
    std::fflush(stdout);
  }
};

}  // namespace

int main() {
  std::cout << "velmora " << kVersion << ": training a small network\n\n";
  setSeed(42);

  auto input = Input::make(kFeatures);
  auto hidden = FullyConnected::make(64, kFeatures, 1.0f, "relu")->apply(input);
  auto output =
      FullyConnected::make(kClasses, 64, /* sparsity= */ 0.05f, "softmax")
          ->apply(hidden);
  auto labels = Input::make(kClasses);
  auto model = Model::make({input}, {output},
                           {CategoricalCrossEntropy::make(output, labels)}, {},
                           AdamFactory::make());

  auto train_data = generate(40000, 256, 1);
  auto val_data = generate(2000, 500, 2);

  Trainer trainer(model);
  auto history = trainer.trainWithMetricNames(
      train_data, kEpochs, {"categorical_accuracy"}, val_data,
      {"categorical_accuracy"}, std::nullopt,
      /* use_sparsity_in_validation= */ false, /* learning_rate= */ 0.005f,
      {std::make_shared<PrintAccuracy>()}, /* autotune_rehash_rebuild= */ false,
      /* verbose= */ true);

  float accuracy = history.at("val_categorical_accuracy").back();
  std::printf("final validation accuracy: %.3f\n", accuracy);
  return accuracy > 0.5f ? 0 : 1;
}

#pragma once

// Small networks, data and metrics for the training tests.

#include <velmora/core/Adam.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/LabeledDataset.h>
#include <velmora/core/Model.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/train/Metric.h>
#include <velmora/utils/Random.h>

#include <atomic>
#include <string>
#include <vector>

namespace velmora::tovel::testing {

inline std::string nextOpName() {
  static int counter = 0;
  return "train_test_op_" + std::to_string(++counter);
}

// inputs -> [hidden ReLU] -> softmax over `classes`, categorical
// cross-entropy, Adam.
inline ModelPtr makeClassifier(uint32_t input_dim, uint32_t classes,
                               uint32_t hidden = 0) {
  auto x = Input::make(input_dim);
  auto last = x;
  uint32_t last_dim = input_dim;
  if (hidden) {
    last = FullyConnected::make(hidden, input_dim, 1.0f, "relu")->apply(x);
    last_dim = hidden;
  }
  auto out =
      FullyConnected::make(classes, last_dim, 1.0f, "softmax")->apply(last);
  auto label = Input::make(classes);
  return Model::make({x}, {out}, {CategoricalCrossEntropy::make(out, label)},
                     {}, AdamFactory::make());
}

// Batches of two-class points: each point's class is drawn first, then
// point(gen, label) makes its input vector of dimension dim; the labels are
// one-hot sparse.
template <class MakePoint>
LabeledDataset twoClassBatches(uint32_t points, uint32_t batch_size,
                               uint32_t seed, uint32_t dim, MakePoint&& point) {
  Mt19937 gen(seed);
  LabeledDataset data;
  for (uint32_t start = 0; start < points; start += batch_size) {
    std::vector<TovelVector> inputs;
    std::vector<TovelVector> labels;
    for (uint32_t i = start; i < std::min(points, start + batch_size); i++) {
      uint32_t label = uniformBelow(gen, 2);
      inputs.push_back(point(gen, label));
      labels.push_back(TovelVector::singleElementSparseVector(label, 1.0f));
    }
    data.first.push_back(
        {Tensor::fromBatch(TovelBatch(std::move(inputs)), dim)});
    data.second.push_back(
        {Tensor::fromBatch(TovelBatch(std::move(labels)), 2)});
  }
  return data;
}

// Two Gaussian blobs of unit spread around (-2, -2) (class 0) and (2, 2)
// (class 1); dense 2-d inputs.
inline LabeledDataset gaussianBlobs(uint32_t points, uint32_t batch_size,
                                    uint32_t seed) {
  NormalSampler normal(0.0f, 1.0f);
  return twoClassBatches(points, batch_size, seed, 2,
                         [&](Mt19937& gen, uint32_t label) {
                           float center = label ? 2.0f : -2.0f;
                           float a = center + normal(gen);
                           float b = center + normal(gen);
                           return TovelVector::makeDenseVector({a, b});
                         });
}

// Sparse points: 3 ids drawn from a block of 8 starting at first_id
// (class 0) or first_id + 8 (class 1), at value 1, in inputs of dimension
// dim.
inline LabeledDataset sparseBlobs(uint32_t points, uint32_t batch_size,
                                  uint32_t seed, uint32_t first_id,
                                  uint32_t dim) {
  return twoClassBatches(
      points, batch_size, seed, dim, [&](Mt19937& gen, uint32_t label) {
        std::vector<uint32_t> ids;
        for (uint32_t k = 0; k < 3; k++) {
          ids.push_back(first_id + 8 * label + uniformBelow(gen, 8));
        }
        return TovelVector::makeSparseVector(ids, std::vector<float>(3, 1.0f));
      });
}

// A metric with a fixed value that counts the samples it saw.
class CountingMetric final : public metrics::Metric {
 public:
  explicit CountingMetric(float fixed = 0.5f) : _fixed(fixed) {}
  void record(uint32_t) final { samples++; }
  void reset() final { resets++; }
  float value() const final { return _fixed; }
  float worstValue() const final { return 0.0f; }
  bool betterThan(float a, float b) const final { return a > b; }

  std::atomic<uint64_t> samples{0};
  uint32_t resets = 0;

 private:
  float _fixed;
};

}  // namespace velmora::tovel::testing

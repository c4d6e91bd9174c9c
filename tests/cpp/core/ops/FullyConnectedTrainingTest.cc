/*
 * Trains small networks from fixed seeds and requires a minimum accuracy on samples not used for
 * training. One test fits a fully dense network to noisy clusters; the other trains an output
 * layer of 1000 classes that activates only a twentieth of its neurons per sample. Both alternate
 * trainOnBatch with updateParameters, then predict with sparsity off and count how often the
 * largest output is the label.
 */
#include "core/ops/FcTestUtils.h"

#include <velmora/core/Adam.h>
#include <velmora/core/sampling/DWTASamplingConfig.h>
#include <velmora/core/sampling/LshIndex.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace velmora::tovel {
namespace {

using namespace fctest;

// Returns a position, not a neuron id. The two agree only for a dense vector, so callers must run
// the forward pass without sparsity. On a tie the first position wins.
uint32_t argmax(const TovelVector& v) {
  return static_cast<uint32_t>(
      std::max_element(v.activations, v.activations + v.len) - v.activations);
}

TEST(FullyConnectedTraining, DenseNetworkSeparatesGaussianClusters) {
  setSeed(42);
  const uint32_t dim = 20;
  const uint32_t classes = 4;
  Mt19937 gen(7);
  NormalSampler normal(0.0f, 1.0f);
  std::vector<float> centers(classes * dim);
  for (float& c : centers) {
    c = normal(gen);
  }
  // Appends n samples, each a random class center plus noise with deviation 0.5. All calls draw
  // from the same generator and centers, so the test set has new noise around the same clusters.
  auto makeData = [&](uint32_t n, std::vector<float>& x,
                      std::vector<uint32_t>& y) {
    for (uint32_t i = 0; i < n; i++) {
      uint32_t c = uniformBelow(gen, classes);
      y.push_back(c);
      for (uint32_t j = 0; j < dim; j++) {
        x.push_back(centers[c * dim + j] + 0.5f * normal(gen));
      }
    }
  };
  std::vector<float> train_x, test_x;
  std::vector<uint32_t> train_y, test_y;
  makeData(2048, train_x, train_y);
  makeData(512, test_x, test_y);

  TwoLayerNet net(dim, 64, classes, "relu", 1.0f,
                  std::make_shared<AdamFactory>());
  const uint32_t batch = 128;
  for (int epoch = 0; epoch < 5; epoch++) {
    // 2048 samples make exactly 16 batches of 128. A size that is not a multiple of the batch
    // would make the last slice run past the end of the vectors.
    for (uint32_t start = 0; start < train_y.size(); start += batch) {
      std::vector<float> bx(train_x.begin() + start * dim,
                            train_x.begin() + (start + batch) * dim);
      std::vector<uint32_t> by(train_y.begin() + start,
                               train_y.begin() + start + batch);
      net.model->trainOnBatch({denseBatch(bx, dim)},
                              {oneHotLabels(by, classes)});
      net.model->updateParameters(0.005f);
    }
  }
  auto out = net.model->forward({denseBatch(test_x, dim)}, false)[0];
  uint32_t correct = 0;
  for (uint32_t i = 0; i < test_y.size(); i++) {
    correct += argmax(out->getVector(i)) == test_y[i];
  }
  double accuracy = static_cast<double>(correct) / test_y.size();
  // Of 512 test samples at least 487 must be right, as 0.95 * 512 is 486.4.
  EXPECT_GE(accuracy, 0.95);
  RecordProperty("accuracy", std::to_string(accuracy));
}

// 1000 classes, each with five features of its own; a sample shows four of
// its class's features and two noise features.
struct ExtremeTask {
  static constexpr uint32_t kClasses = 1000;
  static constexpr uint32_t kInputDim = 5000;
  // Must equal what sample appends per call: four class features plus two noise features. Likewise
  // the input dimension is five times the class count.
  static constexpr uint32_t kNonzeros = 6;
  Mt19937 gen{3};

  void sample(uint32_t c, std::vector<uint32_t>& ids,
              std::vector<float>& values) {
    // Class 7 owns features 35 to 39; if skip is 2, the sample shows 35, 36, 38 and 39.
    uint32_t skip = uniformBelow(gen, 5);
    for (uint32_t k = 0; k < 5; k++) {
      if (k != skip) {
        ids.push_back(c * 5 + k);
        values.push_back(1.0f);
      }
    }
    for (uint32_t k = 0; k < 2; k++) {
      // Noise may hit any feature, even one already in the sample, so an id can occur twice.
      ids.push_back(uniformBelow(gen, kInputDim));
      values.push_back(0.5f);
    }
  }
};

TEST(FullyConnectedTraining, SparseOutputLayerLearnsExtremeClassification) {
  setSeed(1);
  ExtremeTask task;
  auto x = Input::make(ExtremeTask::kInputDim);
  auto label = Input::make(ExtremeTask::kClasses);
  auto hidden = FullyConnected::make(64, ExtremeTask::kInputDim, 1.0f, "relu");
  auto sampling =
      DWTASamplingConfig::autotune(ExtremeTask::kClasses, 0.05f, false);
  auto output = FullyConnected::make(ExtremeTask::kClasses, 64, 0.05f,
                                     "softmax", sampling);
  auto out = output->apply(hidden->apply(x));
  auto model =
      Model::make({x}, {out}, {CategoricalCrossEntropy::make(out, label)});
  // Without this check the test could pass with some other index and say nothing about hashed
  // sampling.
  ASSERT_NE(
      std::dynamic_pointer_cast<LshIndex>(output->kernel()->neuronIndex()),
      nullptr);

  // 12 epochs of 8 batches give 24000 samples, about 24 per class, with about 50 active neurons
  // for each.
  const uint32_t batch = 250;
  for (int epoch = 0; epoch < 12; epoch++) {
    for (uint32_t b = 0; b < 8; b++) {
      std::vector<uint32_t> ids, classes;
      std::vector<float> values;
      for (uint32_t i = 0; i < batch; i++) {
        uint32_t c = uniformBelow(task.gen, ExtremeTask::kClasses);
        classes.push_back(c);
        task.sample(c, ids, values);
      }
      model->trainOnBatch({sparseBatch(ids, values, ExtremeTask::kNonzeros,
                                       ExtremeTask::kInputDim)},
                          {oneHotLabels(classes, ExtremeTask::kClasses)});
      model->updateParameters(0.005f);
    }
  }

  std::vector<uint32_t> ids, classes;
  std::vector<float> values;
  // One fresh sample per class, so every class weighs the same and at least 900 must be right.
  for (uint32_t c = 0; c < ExtremeTask::kClasses; c++) {
    classes.push_back(c);
    task.sample(c, ids, values);
  }
  auto batch_in =
      sparseBatch(ids, values, ExtremeTask::kNonzeros, ExtremeTask::kInputDim);
  auto dense_out = model->forward({batch_in}, /* use_sparsity= */ false)[0];
  uint32_t correct = 0;
  for (uint32_t i = 0; i < classes.size(); i++) {
    correct += argmax(dense_out->getVector(i)) == classes[i];
  }
  double precision_at_1 = static_cast<double>(correct) / classes.size();
  EXPECT_GE(precision_at_1, 0.9);
  RecordProperty("precision_at_1", std::to_string(precision_at_1));
}

}  // namespace
}  // namespace velmora::tovel

// The whole-batch backward of a layer over sparse inputs (neurons split
// among threads) against the per-sample path, bit for bit.

#include "core/ops/FcTestUtils.h"

#include <velmora/core/Tensor.h>
#include <velmora/core/ops/FullyConnectedLayer.h>

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>

namespace velmora::tovel {
namespace {

constexpr uint32_t kBatch = 90;
constexpr uint32_t kInputDim = 60;

struct Result {
  std::vector<float> outputs, output_grads, weight_grads, bias_grads;
};

// A wide input: a batch uses a few hundred of its features, spread out and
// far more than one block of gathered columns.
constexpr uint32_t kWideInputDim = 4001;

// Samples share most of their features, so every weight row takes
// contributions from many samples; some list a feature twice.
TensorPtr sparseInputs(uint32_t shift = 0, uint32_t input_dim = kInputDim) {
  std::vector<TovelVector> vectors;
  for (uint32_t i = 0; i < kBatch; i++) {
    std::vector<uint32_t> ids;
    std::vector<float> values;
    for (uint32_t j = 0; j < 9; j++) {
      if (input_dim == kWideInputDim) {
        ids.push_back(((i * 7 + j * j + shift) % 200 + (j > 6 ? 200 : 0)) * 13 %
                      kWideInputDim);
      } else {
        ids.push_back((i * 7 + j * j + shift) % 20 + (j > 6 ? 30 : 0) + shift);
      }
      values.push_back(std::cos(0.37f * static_cast<float>(i * 9 + j)));
    }
    if (i % 5 == 0) {
      ids.push_back(ids[0]);
      values.push_back(0.25f);
    }
    vectors.push_back(TovelVector::makeSparseVector(ids, values));
  }
  return Tensor::fromBatch(TovelBatch(std::move(vectors)), input_dim);
}

Result run(uint32_t dim, const std::string& activation, bool use_bias,
           bool whole_batch, int threads, uint32_t input_dim = kInputDim) {
  int before = omp_get_max_threads();
  omp_set_num_threads(threads);
  auto layer = fctest::exercisedLayer(dim, input_dim, activation, use_bias);
  auto input = sparseInputs(0, input_dim);
  auto output = Tensor::dense(kBatch, dim);
  auto setLossGradients = [&] {
    for (uint32_t i = 0; i < kBatch; i++) {
      TovelVector& y = output->getVector(i);
      for (uint32_t j = 0; j < y.len; j++) {
        y.gradients[j] = std::sin(0.19f * static_cast<float>(i * dim + j));
      }
    }
  };
  if (whole_batch) {
    EXPECT_TRUE(layer->computesWholeBatch(*input, *output));
    // A batch over other features first: nothing of it may carry over.
    layer->forwardBatch(*sparseInputs(/* shift= */ 9, input_dim), *output);
    layer->forwardBatch(*input, *output);
    setLossGradients();
    layer->backpropagateBatch(*input, *output);
  } else {
    for (uint32_t i = 0; i < kBatch; i++) {
      layer->forward(input->getVector(i), output->getVector(i), nullptr);
    }
    setLossGradients();
    for (uint32_t i = 0; i < kBatch; i++) {
      layer->backpropagateInputLayer(input->getVector(i), output->getVector(i));
    }
  }
  omp_set_num_threads(before);
  fctest::expectKeptBoundHolds(*layer);
  Result result{{}, {}, layer->weightGradients(), layer->biasGradients()};
  for (uint32_t i = 0; i < kBatch; i++) {
    const TovelVector& y = output->getVector(i);
    result.outputs.insert(result.outputs.end(), y.activations,
                          y.activations + y.len);
    result.output_grads.insert(result.output_grads.end(), y.gradients,
                               y.gradients + y.len);
  }
  return result;
}

TEST(FullyConnectedSparseInputBatch, SameBitsAsOneThreadSampleBySample) {
  // 70 neurons leave a partial block of 16.
  for (const std::string activation : {"relu", "tanh", "softmax"}) {
    for (bool use_bias : {true, false}) {
      SCOPED_TRACE(activation + (use_bias ? " with bias" : " without bias"));
      Result serial = run(70, activation, use_bias, false, 1);
      for (int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        Result batch = run(70, activation, use_bias, true, threads);
        EXPECT_EQ(batch.outputs, serial.outputs);
        EXPECT_EQ(batch.output_grads, serial.output_grads);
        EXPECT_EQ(batch.weight_grads, serial.weight_grads);
        EXPECT_EQ(batch.bias_grads, serial.bias_grads);
      }
    }
  }
}

TEST(FullyConnectedSparseInputBatch, WideInputsKeepTheBitsAcrossColumnBlocks) {
  for (bool use_bias : {true, false}) {
    SCOPED_TRACE(use_bias ? "with bias" : "without bias");
    Result serial = run(70, "relu", use_bias, false, 1, kWideInputDim);
    ASSERT_NE(serial.weight_grads,
              std::vector<float>(serial.weight_grads.size()));
    for (int threads : {1, 8}) {
      SCOPED_TRACE(threads);
      Result batch = run(70, "relu", use_bias, true, threads, kWideInputDim);
      EXPECT_EQ(batch.outputs, serial.outputs);
      EXPECT_EQ(batch.output_grads, serial.output_grads);
      EXPECT_EQ(batch.weight_grads, serial.weight_grads);
      EXPECT_EQ(batch.bias_grads, serial.bias_grads);
    }
  }
}

TEST(FullyConnectedSparseInputBatch, OnlySparseInputsWithoutGradientsQualify) {
  FullyConnectedLayer layer(
      FullyConnectedLayerConfig(16, "relu", nullptr, 1.0f), kInputDim, false,
      true);
  auto dense_out = Tensor::dense(kBatch, 16);
  EXPECT_TRUE(layer.computesWholeBatch(*sparseInputs(), *dense_out));
  // Inputs with gradients come from a layer below and keep the sample path.
  EXPECT_FALSE(layer.computesWholeBatch(*Tensor::make(kBatch, kInputDim, 5),
                                        *dense_out));
  EXPECT_FALSE(
      layer.computesWholeBatch(*sparseInputs(), *Tensor::make(kBatch, 16, 4)));
}

}  // namespace
}  // namespace velmora::tovel

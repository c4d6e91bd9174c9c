#pragma once

// Small builders shared by the fully connected tests.

#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Adam.h>
#include <velmora/core/Input.h>
#include <velmora/core/Model.h>
#include <velmora/core/Tensor.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/ops/FullyConnectedLayer.h>
#include <velmora/utils/Random.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace velmora::tovel::fctest {

// The message of the E that f throws, or a marker when it throws nothing.
template <class E, class F>
std::string messageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}

inline TensorPtr denseBatch(const std::vector<float>& values, uint32_t dim) {
  uint32_t batch = static_cast<uint32_t>(values.size() / dim);
  return Tensor::fromArray(nullptr, values.data(), batch, dim, dim, false);
}

// Every row has the same number of nonzeros.
inline TensorPtr sparseBatch(const std::vector<uint32_t>& ids,
                             const std::vector<float>& values,
                             uint32_t nonzeros, uint32_t dim) {
  uint32_t batch = static_cast<uint32_t>(ids.size() / nonzeros);
  return Tensor::fromArray(ids.data(), values.data(), batch, dim, nonzeros,
                           false);
}

inline TensorPtr oneHotLabels(const std::vector<uint32_t>& classes,
                              uint32_t dim) {
  std::vector<float> ones(classes.size(), 1.0f);
  return Tensor::fromArray(classes.data(), ones.data(), classes.size(), dim, 1,
                           false);
}

// x -> hidden -> output (softmax) with categorical cross-entropy.
struct TwoLayerNet {
  ComputationPtr x;
  ComputationPtr label;
  FullyConnectedPtr hidden;
  FullyConnectedPtr output;
  ComputationPtr out;
  ModelPtr model;

  TwoLayerNet(uint32_t input_dim, uint32_t hidden_dim, uint32_t output_dim,
              const std::string& hidden_activation,
              float output_sparsity = 1.0f,
              OptimizerFactoryPtr optimizer = nullptr, uint32_t rebuild = 4,
              uint32_t reconstruct = 100) {
    x = Input::make(input_dim);
    label = Input::make(output_dim);
    hidden =
        FullyConnected::make(hidden_dim, input_dim, 1.0f, hidden_activation);
    output =
        FullyConnected::make(output_dim, hidden_dim, output_sparsity, "softmax",
                             nullptr, true, rebuild, reconstruct);
    out = output->apply(hidden->apply(x));
    model = Model::make({x}, {out}, {CategoricalCrossEntropy::make(out, label)},
                        {}, std::move(optimizer));
  }
};

inline std::vector<float> tensorValues(const TensorPtr& tensor) {
  std::vector<float> all;
  for (size_t i = 0; i < tensor->batchSize(); i++) {
    const auto& v = tensor->getVector(i);
    all.insert(all.end(), v.activations, v.activations + v.len);
  }
  return all;
}

// A layer computing every neuron, with weights large enough that every
// activation is exercised, and Adam ready.
inline std::shared_ptr<FullyConnectedLayer> exercisedLayer(
    uint32_t dim, uint32_t input_dim, const std::string& activation,
    bool use_bias) {
  setSeed(21);
  auto layer = std::make_shared<FullyConnectedLayer>(
      FullyConnectedLayerConfig(dim, activation, nullptr, 1.0f), input_dim,
      false, use_bias);
  for (size_t i = 0; i < layer->weights().size(); i++) {
    layer->weights()[i] = std::sin(0.71f * static_cast<float>(i)) * 0.4f;
  }
  layer->initOptimizer(AdamFactory::make(), false);
  return layer;
}

// The per-sample backward pass over a batch, one sample after another;
// without input gradients as the first layer of a network runs it.
inline void backpropagateEachSample(FullyConnectedLayer& layer, Tensor& input,
                                    Tensor& output, bool input_gradients) {
  for (uint32_t i = 0; i < input.batchSize(); i++) {
    if (input_gradients) {
      layer.backpropagate(input.getVector(i), output.getVector(i));
    } else {
      layer.backpropagateInputLayer(input.getVector(i), output.getVector(i));
    }
  }
}

// The bound the backward passes kept holds every gradient, and is a bound
// at all: the check before an update then need not read them.
inline void expectKeptBoundHolds(float bound,
                                 const std::vector<float>& gradients) {
  float largest = 0.0f;
  for (float g : gradients) {
    largest = std::max(largest, std::fabs(g));
  }
  EXPECT_GE(bound, largest);
  EXPECT_LT(bound, std::numeric_limits<float>::infinity());
}

inline void expectKeptBoundHolds(const FullyConnectedLayer& layer) {
  expectKeptBoundHolds(layer.keptWeightGradientBound(),
                       layer.weightGradients());
}

}  // namespace velmora::tovel::fctest

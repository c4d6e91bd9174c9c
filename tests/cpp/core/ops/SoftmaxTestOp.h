/*
 * Each sample is handled on its own: forward turns one input vector into class probabilities, and
 * backpropagate adds that sample's share to gradient buffers common to the whole batch.
 * initOptimizer has to run before backpropagate and updateParameters, because it sizes those
 * buffers and makes the two optimizers. The output gradients are used as derivatives with respect
 * to the scores before softmax, so the loss has to supply them in that form.
 */
#pragma once

// A dense softmax output layer for classifier tests of the embedding ops:
// out = softmax(W x + b) over every class, gradients added into the input,
// Adam (or whatever the model's factory makes) through the Op interface.

#include <velmora/core/Computation.h>
#include <velmora/core/Op.h>
#include <velmora/core/Random.h>
#include <velmora/core/train/Optimizer.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace velmora::tovel::testing {

// apply hands out shared_from_this, so an instance has to be owned by a shared_ptr, as make
// arranges.
class SoftmaxTestOp final : public Op,
                            public std::enable_shared_from_this<SoftmaxTestOp> {
 public:
  // The name is built from the seed, so two ops need different seeds to have different names.
  SoftmaxTestOp(uint32_t dim, uint32_t input_dim, uint32_t seed)
      : Op("softmax_test_" + std::to_string(seed)),
        _dim(dim),
        _input_dim(input_dim),
        _weights(static_cast<size_t>(dim) * input_dim),
        _biases(dim, 0.0f) {
    fillNormal(_weights, seed, 0.0f, 0.1f);
  }

  static std::shared_ptr<SoftmaxTestOp> make(uint32_t dim, uint32_t input_dim,
                                             uint32_t seed = 7) {
    return std::make_shared<SoftmaxTestOp>(dim, input_dim, seed);
  }

  void forward(const ComputationList& inputs, const TensorPtr& output,
               uint32_t i, bool) final {
    const TovelVector& x = inputs.at(0)->tensor()->getVector(i);
    float* out = output->getVector(i).activations;
    float max = -INFINITY;
    for (uint32_t c = 0; c < _dim; c++) {
      float z = _biases[c];
      const float* w = _weights.data() + static_cast<size_t>(c) * _input_dim;
      // j counts stored entries while the neuron id picks the weight, so sparse and dense inputs
      // share this loop. Ids must stay below _input_dim.
      for (uint32_t j = 0; j < x.len; j++) {
        z += w[x.activeNeuronAtIndex(j)] * x.activations[j];
      }
      out[c] = z;
      max = std::max(max, z);
    }
    float sum = 0.0f;
    for (uint32_t c = 0; c < _dim; c++) {
      // Subtracting the maximum makes the largest exponent 0, so finite scores cannot overflow and
      // sum is at least 1. Scores of 1000 and 999 become 1 and 0.368, then 0.731 and 0.269.
      out[c] = std::exp(out[c] - max);
      sum += out[c];
    }
    for (uint32_t c = 0; c < _dim; c++) {
      out[c] /= sum;
    }
  }

  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t i) final {
    TovelVector& x = inputs.at(0)->tensor()->getVector(i);
    const float* g = output->getVector(i).gradients;
    for (uint32_t c = 0; c < _dim; c++) {
      float* w = _weights.data() + static_cast<size_t>(c) * _input_dim;
      float* wg = _weight_grads.data() + static_cast<size_t>(c) * _input_dim;
      for (uint32_t j = 0; j < x.len; j++) {
        uint32_t id = x.activeNeuronAtIndex(j);
        // Samples that run in parallel share the weight gradients, hence the atomic add;
        // x.gradients belongs to sample i and takes a plain one.
        float contribution = g[c] * x.activations[j];
#pragma omp atomic
        wg[id] += contribution;
        if (x.hasGradients()) {
          x.gradients[j] += g[c] * w[id];
        }
      }
      float gc = g[c];
#pragma omp atomic
      _bias_grads[c] += gc;
    }
  }

  void updateParameters(float learning_rate, uint32_t train_steps) final {
    _weight_opt->updateDense(_weights, _weight_grads, learning_rate,
                             train_steps);
    _bias_opt->updateDense(_biases, _bias_grads, learning_rate, train_steps);
  }

  void initOptimizer(const OptimizerFactoryPtr& factory,
                     bool replace_existing) final {
    // Existing optimizers keep their state unless replacement is asked for, but the gradients are
    // reset to zero either way.
    if (!_weight_opt || replace_existing) {
      _weight_opt = factory->makeOptimizer(_dim, _input_dim);
      _bias_opt = factory->makeOptimizer(1, _dim);
    }
    _weight_grads.assign(_weights.size(), 0.0f);
    _bias_grads.assign(_biases.size(), 0.0f);
  }

  uint32_t dim() const final { return _dim; }
  std::optional<uint32_t> nonzeros(const ComputationList&, bool) const final {
    return _dim;
  }
  // Updates here are always dense, so there is no sparse mode to switch.
  void disableSparseParameterUpdates() final {}
  void enableSparseParameterUpdates() final {}
  std::vector<std::vector<float>*> gradients() final {
    return {&_weight_grads, &_bias_grads};
  }
  std::vector<std::vector<float>*> parameters() final {
    return {&_weights, &_biases};
  }
  ComputationPtr apply(const ComputationList& inputs) final {
    return Computation::make(shared_from_this(), inputs);
  }
  ar::ConstArchivePtr toArchive(bool) const final {
    auto map = baseArchive();
    map->set("type", ar::value(std::string("softmax_test")));
    return map;
  }
  void summary(std::ostream& summary, const ComputationList&,
               const Computation& output) const final {
    summary << "SoftmaxTest -> " << output.name();
  }

 private:
  uint32_t _dim;
  uint32_t _input_dim;
  std::vector<float> _weights;
  std::vector<float> _biases;
  std::vector<float> _weight_grads;
  std::vector<float> _bias_grads;
  OptimizerPtr _weight_opt;
  OptimizerPtr _bias_opt;
};

}  // namespace velmora::tovel::testing

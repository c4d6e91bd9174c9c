/*
 * Computes a fully connected layer one sample at a time: forward reads a sparse or dense input
 * vector and fills every output, and backpropagate turns the output gradients into weight, bias
 * and input gradients. Those weight and bias gradients add up in buffers shared by the whole batch
 * until updateParameters hands them to the optimizers. A layer therefore has to be built through
 * make, connected with apply and given optimizers by initOptimizer before its first update.
 */
#pragma once

// A small dense fully connected op (weights, biases, ReLU or softmax, any
// optimizer through the op interface) for the demo and the training tests,
// until the library's own fully connected layer is available. Not part of
// the library.

#include <velmora/core/Computation.h>
#include <velmora/core/Op.h>
#include <velmora/core/Random.h>
#include <velmora/core/train/Optimizer.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::examples {

enum class Activation { Linear, ReLU, Softmax };

class DenseLayer final : public tovel::Op,
                         public std::enable_shared_from_this<DenseLayer> {
 public:
  DenseLayer(uint32_t dim, uint32_t input_dim, Activation activation,
             std::string name)
      : Op(std::move(name)),
        _dim(dim),
        _input_dim(input_dim),
        _activation(activation),
        _weights(static_cast<size_t>(dim) * input_dim),
        _weight_grads(_weights.size(), 0.0f),
        _biases(dim, 0.0f),
        _bias_grads(dim, 0.0f) {
    // He initialisation, drawn from the process-wide generator so a seed
    // repeats a run.
    fillNormal(_weights, randomEngineDraw(), 0.0f,
               std::sqrt(2.0f / static_cast<float>(input_dim)));
  }

  static std::shared_ptr<DenseLayer> make(uint32_t dim, uint32_t input_dim,
                                          Activation activation,
                                          const std::string& name) {
    return std::make_shared<DenseLayer>(dim, input_dim, activation, name);
  }

  // Only the input's active neurons are visited, so the cost per output follows the input's
  // nonzeros rather than _input_dim. The output is indexed by neuron id directly, which relies on
  // it being dense with _dim entries.
  void forward(const tovel::ComputationList& inputs,
               const tovel::TensorPtr& output, uint32_t index_in_batch,
               bool /*training*/) final {
    const TovelVector& in = inputs[0]->tensor()->getVector(index_in_batch);
    TovelVector& out = output->getVector(index_in_batch);
    for (uint32_t n = 0; n < _dim; n++) {
      const float* row = _weights.data() + static_cast<size_t>(n) * _input_dim;
      float z = _biases[n];
      for (uint32_t p = 0; p < in.len; p++) {
        z += row[in.activeNeuronAtIndex(p)] * in.activations[p];
      }
      out.activations[n] = z;
    }
    if (_activation == Activation::ReLU) {
      for (uint32_t n = 0; n < _dim; n++) {
        out.activations[n] = std::max(out.activations[n], 0.0f);
      }
    } else if (_activation == Activation::Softmax) {
      // Subtracting the largest logit leaves the result unchanged but keeps exp from overflowing a
      // float. Logits 100 and 98 become exp(0) = 1 and exp(-2) = 0.135, which normalise to 0.881
      // and 0.119; exp(100) itself would be infinite.
      float top = *std::max_element(out.activations, out.activations + _dim);
      float sum = 0.0f;
      for (uint32_t n = 0; n < _dim; n++) {
        out.activations[n] = std::exp(out.activations[n] - top);
        sum += out.activations[n];
      }
      for (uint32_t n = 0; n < _dim; n++) {
        out.activations[n] /= sum;
      }
    }
  }

  // The loss's gradient of a softmax output is already taken with respect
  // to the logits, so it passes through unchanged.
  void backpropagate(const tovel::ComputationList& inputs,
                     const tovel::TensorPtr& output,
                     uint32_t index_in_batch) final {
    TovelVector& in = inputs[0]->tensor()->getVector(index_in_batch);
    const TovelVector& out = output->getVector(index_in_batch);
    for (uint32_t n = 0; n < _dim; n++) {
      float g = out.gradients[n];
      // An output clipped to exactly 0 counts as inactive, so no gradient flows through it.
      if (_activation == Activation::ReLU && out.activations[n] <= 0.0f) {
        g = 0.0f;
      }
      if (g == 0.0f) {
        continue;
      }
      // The weight and bias buffers are shared between samples, so additions to them are atomic
      // and samples can be backpropagated in parallel. The input gradients belong to this sample's
      // own vector and need no atomic.
      size_t row = static_cast<size_t>(n) * _input_dim;
#pragma omp atomic
      _bias_grads[n] += g;
      for (uint32_t p = 0; p < in.len; p++) {
        uint32_t id = in.activeNeuronAtIndex(p);
        float contribution = g * in.activations[p];
#pragma omp atomic
        _weight_grads[row + id] += contribution;
        // Inputs that carry no gradient storage still contribute to the weight gradients; only the
        // step further back is skipped.
        if (in.hasGradients()) {
          in.gradients[p] += g * _weights[row + id];
        }
      }
    }
  }

  // Requires initOptimizer to have run, since both optimizer pointers start null.
  void updateParameters(float learning_rate, uint32_t train_steps) final {
    _weight_optimizer->updateDense(_weights, _weight_grads, learning_rate,
                                   train_steps);
    _bias_optimizer->updateDense(_biases, _bias_grads, learning_rate,
                                 train_steps);
  }

  void initOptimizer(const tovel::OptimizerFactoryPtr& factory,
                     bool replace_existing) final {
    // Both optimizers are created together, so testing the weight one covers the bias one.
    // Replacing them drops whatever state the old ones held.
    if (!_weight_optimizer || replace_existing) {
      _weight_optimizer = factory->makeOptimizer(_dim, _input_dim);
      // The biases are treated as a single row of _dim values.
      _bias_optimizer = factory->makeOptimizer(1, _dim);
    }
  }

  uint32_t dim() const final { return _dim; }
  std::optional<uint32_t> nonzeros(const tovel::ComputationList&,
                                   bool) const final {
    return _dim;
  }

  // Updates here always go through updateDense, so there is no sparse mode to switch.
  void disableSparseParameterUpdates() final {}
  void enableSparseParameterUpdates() final {}

  // Same order as parameters(), weights then biases, so entries pair up by index. The pointers
  // refer to members and are valid only while the layer lives.
  std::vector<std::vector<float>*> gradients() final {
    return {&_weight_grads, &_bias_grads};
  }
  std::vector<std::vector<float>*> parameters() final {
    return {&_weights, &_biases};
  }

  tovel::ComputationPtr apply(const tovel::ComputationList& inputs) final {
    if (inputs.size() != 1 || inputs[0]->dim() != _input_dim) {
      throw std::invalid_argument(
          "A dense layer takes one input of its input dimension.");
    }
    // shared_from_this needs a shared_ptr to own the layer already, which make ensures.
    return tovel::Computation::make(shared_from_this(), inputs);
  }

  ar::ConstArchivePtr toArchive(bool) const final {
    auto map = baseArchive();
    map->set("type", ar::value(std::string("dense_example")));
    return map;
  }

  void summary(std::ostream& summary, const tovel::ComputationList& inputs,
               const tovel::Computation& output) const final {
    summary << "Dense(" << name() << "): " << inputs[0]->name() << " -> "
            << output.name() << " [dim=" << _dim << "]";
  }

 private:
  uint32_t _dim;
  uint32_t _input_dim;
  Activation _activation;
  // Row-major, one row per output neuron: with _input_dim 4, the weight from input 1 to neuron 2
  // is at 2 * 4 + 1 = 9. Must stay declared before _weight_grads, whose initialiser reads its
  // size.
  std::vector<float> _weights;
  std::vector<float> _weight_grads;
  std::vector<float> _biases;
  std::vector<float> _bias_grads;
  tovel::OptimizerPtr _weight_optimizer;
  tovel::OptimizerPtr _bias_optimizer;
};

}  // namespace velmora::examples

/*
 * Gives engine tests an op whose numbers can be worked out by hand and whose calls can be counted.
 * apply records the input count and must run before forward or backpropagate, which loop over that
 * many inputs. Backpropagation adds into one gradient vector shared by the whole batch, and
 * updateParameters passes it with the weights to the optimizer that initOptimizer created. Public
 * fields let a test inject a failure, ask for labels and see what the engine passed in.
 */
#pragma once

// Small ops for engine tests: a per-neuron scaling op with one weight per
// output neuron that can also throw on a chosen sample.

#include <velmora/core/Computation.h>
#include <velmora/core/Op.h>
#include <velmora/core/Optimizer.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::tovel::testing {

// out[id] = w[id] * (sum of the inputs' activations at id), for the ids
// 0..nonzeros-1 of the output vector. Backpropagate adds g * w into the
// inputs and g * x into the weight gradients.
class ScaleOp final : public Op, public std::enable_shared_from_this<ScaleOp> {
 public:
  // Weights start at 1, so an untouched op outputs the plain sum of its inputs.
  ScaleOp(uint32_t dim, std::optional<uint32_t> nonzeros, std::string name)
      : Op(std::move(name)),
        _dim(dim),
        _nonzeros(nonzeros),
        _weights(dim, 1.0f),
        _weight_grads(dim, 0.0f) {}

  // Instances have to be held by a shared_ptr, because apply calls shared_from_this. Without a
  // nonzeros argument the op uses dim, meaning every output neuron is active.
  static std::shared_ptr<ScaleOp> make(
      uint32_t dim, const std::string& name,
      std::optional<uint32_t> nonzeros = std::nullopt) {
    return std::make_shared<ScaleOp>(dim, nonzeros.value_or(dim), name);
  }

  void forward(const ComputationList& inputs, const TensorPtr& output,
               uint32_t index_in_batch, bool training) final {
    // Counted before the possible throw, so a sample that fails is included.
    forward_calls++;
    if (throw_on_sample && *throw_on_sample == index_in_batch) {
      throw std::runtime_error("sample " + std::to_string(index_in_batch));
    }
    // An input beyond the count stored by apply is taken to be the labels. After apply with one
    // input, a training call with two sets the flag.
    if (training && takes_labels && inputs.size() > _num_inputs) {
      saw_labels = true;
    }
    TovelVector& out = output->getVector(index_in_batch);
    for (uint32_t j = 0; j < out.len; j++) {
      // The active ids of a sparse output are its first positions, so j serves as both position
      // and id. They are written here because backpropagate reads them back.
      uint32_t id = j;
      if (!out.isDense()) {
        out.active_neurons[j] = id;
      }
      float sum = 0.0f;
      // Stops at _num_inputs, not inputs.size(), so that appended labels never enter the sum. With
      // weight 2 and input activations 1 and 3, the output is 2 * 4 = 8.
      for (size_t k = 0; k < _num_inputs; k++) {
        sum += inputs[k]
                   ->tensor()
                   ->getVector(index_in_batch)
                   .findActiveNeuronChecked(id)
                   .activation;
      }
      out.activations[j] = _weights[id] * sum;
    }
  }

  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final {
    backward_calls++;
    TovelVector& out = output->getVector(index_in_batch);
    for (uint32_t j = 0; j < out.len; j++) {
      uint32_t id = out.isDense() ? j : out.active_neurons[j];
      float g = out.gradients[j];
      for (size_t k = 0; k < _num_inputs; k++) {
        TovelVector& in = inputs[k]->tensor()->getVector(index_in_batch);
        auto found = in.findActiveNeuronChecked(id);
        // With g = 0.5, activation 3 and weight 2, the weight gradient grows by 1.5 and the input
        // gradient by 1. The first sum is atomic because samples running on different threads
        // share _weight_grads; the second goes to this sample's own vector.
        float contribution = g * found.activation;
#pragma omp atomic
        _weight_grads[id] += contribution;
        // An input may carry no gradients, or may be sparse and lack this id. Either way there is
        // no slot to add to.
        if (in.hasGradients() && found.pos) {
          in.gradients[*found.pos] += g * _weights[id];
        }
      }
    }
  }

  // Needs an earlier initOptimizer call, since _optimizer is used directly. The arguments are
  // stored first so that a test can check what the engine sent.
  void updateParameters(float learning_rate, uint32_t train_steps) final {
    last_learning_rate = learning_rate;
    last_train_steps = train_steps;
    _optimizer->updateDense(_weights, _weight_grads, learning_rate,
                            train_steps);
  }

  void initOptimizer(const OptimizerFactoryPtr& factory,
                     bool replace_existing) final {
    // Counts calls, not optimizers made: a call that keeps the existing optimizer still adds one.
    init_optimizer_calls++;
    if (!_optimizer || replace_existing) {
      _optimizer = factory->makeOptimizer(1, _dim);
    }
  }

  uint32_t dim() const final { return _dim; }
  std::optional<uint32_t> nonzeros(const ComputationList&,
                                   bool use_sparsity) const final {
    if (!use_sparsity) {
      return _dim;
    }
    return _nonzeros;
  }

  // Both switches do nothing, as updateParameters always makes a dense update.
  void disableSparseParameterUpdates() final {}
  void enableSparseParameterUpdates() final {}

  // Hands out pointers to the live vectors, so callers change the op in place; the pointers are
  // valid only while the op exists.
  std::vector<std::vector<float>*> gradients() final {
    return {&_weight_grads};
  }
  std::vector<std::vector<float>*> parameters() final { return {&_weights}; }

  ComputationPtr apply(const ComputationList& inputs) final {
    // Each apply overwrites this count, so an op used more than once needs the same number of
    // inputs every time.
    _num_inputs = inputs.size();
    return Computation::make(shared_from_this(), inputs);
  }

  ar::ConstArchivePtr toArchive(bool) const final {
    auto map = baseArchive();
    map->set("type", ar::value(std::string("scale")));
    return map;
  }

  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation& output) const final {
    summary << "Scale(" << name() << "): ";
    for (size_t k = 0; k < inputs.size(); k++) {
      summary << (k ? ", " : "") << inputs[k]->name();
    }
    summary << " -> " << output.name() << " [dim=" << _dim << "]";
  }

  NormEntries parameterAndGradNorms() const final {
    NormEntries entries;
    paramNorms(_weights, "weight", entries);
    return entries;
  }

  bool takesLabelsAsInput() const final { return takes_labels; }

  std::vector<float>& weights() { return _weights; }
  std::vector<float>& weightGrads() { return _weight_grads; }
  bool hasOptimizer() const { return _optimizer != nullptr; }

  // While unset, forward never throws on purpose.
  std::optional<uint32_t> throw_on_sample;
  bool takes_labels = false;
  // Atomic, like the two counters below, because forward and backpropagate may run for several
  // samples at once.
  std::atomic<bool> saw_labels{false};
  std::atomic<uint32_t> forward_calls{0};
  std::atomic<uint32_t> backward_calls{0};
  uint32_t init_optimizer_calls = 0;
  float last_learning_rate = 0;
  uint32_t last_train_steps = 0;

 private:
  uint32_t _dim;
  std::optional<uint32_t> _nonzeros;
  size_t _num_inputs = 0;
  std::vector<float> _weights;
  std::vector<float> _weight_grads;
  OptimizerPtr _optimizer;
};

}  // namespace velmora::tovel::testing

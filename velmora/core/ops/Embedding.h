#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/core/Computation.h>
#include <velmora/core/Op.h>
#include <velmora/core/Optimizer.h>
#include <velmora/core/ops/ActivationFunction.h>
#include <velmora/core/ops/OrderedScatterAdd.h>
#include <velmora/utils/RegionLocks.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::tovel {

// A plain embedding table: the output of a sample is the value-weighted sum
// of the rows of its active input ids, plus an optional bias, through an
// activation. By default only rows whose ids appeared since the last update
// are given to the optimizer.
class Embedding final : public Op,
                        public std::enable_shared_from_this<Embedding> {
 public:
  Embedding(uint64_t dim, uint64_t input_dim, const std::string& activation,
            bool use_bias);

  static std::shared_ptr<Embedding> make(uint64_t dim, uint64_t input_dim,
                                         const std::string& activation,
                                         bool use_bias);

  void forward(const ComputationList& inputs, const TensorPtr& output,
               uint32_t index_in_batch, bool training) final;
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final;

  // A batch's row and bias gradients take their samples in sample order,
  // each row summed by one thread: the bits of one thread running the
  // samples in turn, whatever the number of threads. The forward pass stays
  // per sample.
  bool computesWholeBatch(const ComputationList& inputs,
                          const TensorPtr& output) const final;
  void backpropagateBatch(const ComputationList& inputs,
                          const TensorPtr& output, uint32_t batch_size) final;
  void updateParameters(float learning_rate, uint32_t train_steps) final;
  void checkUpdate(UpdateCheck& check, float learning_rate,
                   uint32_t train_steps) final;
  void initOptimizer(const OptimizerFactoryPtr& optimizer_factory,
                     bool replace_existing) final;

  uint32_t dim() const final { return static_cast<uint32_t>(_dim); }
  std::optional<uint32_t> nonzeros(const ComputationList& inputs,
                                   bool use_sparsity) const final;

  void disableSparseParameterUpdates() final {
    _disable_sparse_parameter_updates = true;
  }
  void enableSparseParameterUpdates() final {
    _disable_sparse_parameter_updates = false;
  }
  bool sparseParameterUpdatesDisabled() const final {
    return _disable_sparse_parameter_updates;
  }

  // Zeroes the gradient rows of the touched ids and the bias gradients.
  void discardGradients() final;

  // Handing the arrays out for writing forgets the kept bound.
  std::vector<std::vector<float>*> gradients() final {
    _embedding_gradient_bound.forget();
    return {&_embedding_gradients, &_bias_gradients};
  }
  std::vector<std::vector<float>*> parameters() final {
    return {&_embeddings, &_biases};
  }

  ComputationPtr apply(const ComputationList& inputs) final;
  ComputationPtr apply(const ComputationPtr& input);

  ar::ConstArchivePtr toArchive(bool with_optimizer) const final;
  static std::shared_ptr<Embedding> fromArchive(const ar::Archive& archive);

  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation& output) const final;

  void setSerializeOptimizer(bool should_serialize) final {
    _should_serialize_optimizer = should_serialize;
  }

  NormEntries parameterAndGradNorms() const final;

  // Writes the dim activations of one sample's output.
  void forwardSample(const TovelVector& input, float* output) const;

  uint64_t inputDim() const { return _input_dim; }
  bool useBias() const { return _use_bias; }
  ActivationFunction activation() const { return _activation; }
  std::vector<float>& embeddings() { return _embeddings; }
  std::vector<float>& biases() { return _biases; }
  const std::vector<bool>& touchedRows() const { return _touched_rows; }
  // What the backward passes kept of the embedding gradients' magnitudes
  // (KeptGradientBound::bound).
  float keptGradientBound() const { return _embedding_gradient_bound.bound(); }
  bool hasOptimizers() const { return _embedding_optimizer && _bias_optimizer; }

  // The older binary form: read only; writing throws.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  Embedding() = default;
  friend class cereal::access;

  void checkGradientsReady() const;
  // The part of a sample's backward pass that is its own: the output
  // gradients through the activation, in place, and the input gradients.
  void sampleGradients(TovelVector& input, TovelVector& out) const;
  // Adds to the kept bound what the sample's backward adds to any row.
  void noteAdded(const TovelVector& input, const TovelVector& output);

  uint64_t _dim = 0;
  uint64_t _input_dim = 0;
  bool _use_bias = false;
  ActivationFunction _activation = ActivationFunction::Linear;
  std::vector<float> _embeddings;
  std::vector<float> _biases;
  bool _disable_sparse_parameter_updates = false;
  std::vector<float> _embedding_gradients;
  // What the backward passes added to _embedding_gradients since the last
  // update; the bias array is small and is read at the check.
  KeptGradientBound _embedding_gradient_bound;
  std::vector<float> _bias_gradients;
  bool _should_serialize_optimizer = false;
  // The elements the next update of the embeddings reaches.
  UpdateSelection embeddingSelection();

  OptimizerPtr _embedding_optimizer;
  OptimizerPtr _bias_optimizer;
  std::vector<bool> _touched_rows;
  // One lock per row of embedding_gradients for the per-sample adds.
  RegionLocks _row_locks;
  // The whole-batch pass's runs, kept between batches.
  OrderedScatterAdd _row_sums;
};

}  // namespace velmora::tovel

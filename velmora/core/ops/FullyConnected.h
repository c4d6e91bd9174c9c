/*
 * Exposes one fully connected layer through the graph's op interface. Calls about weights,
 * gradients and hash tables go to the layer; the op itself adds the two index intervals with their
 * counts, the time spent on index work and the list of models to notify. A caller makes the op,
 * applies it to an input and then drives passes and updates through the interface. The op has to
 * live in a shared pointer, since apply and toArchive call shared_from_this; make and fromArchive
 * see to that.
 */
#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/core/Computation.h>
#include <velmora/core/Op.h>
#include <velmora/core/ops/FullyConnectedLayer.h>
#include <velmora/core/sampling/SamplingConfig.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora::tovel {

// The graph op of a fully connected layer: wraps one layer, keeps the
// schedule on which a sparse layer's hash tables are rebuilt and its hash
// functions redrawn, and tells the models using it to reallocate when its
// sparsity changes.
class FullyConnected final
    : public Op,
      public std::enable_shared_from_this<FullyConnected> {
 public:
  // A null sampling configuration means the autotuned DWTA configuration
  // (none for sparsity 1).
  static std::shared_ptr<FullyConnected> make(
      uint32_t dim, uint32_t input_dim, float sparsity,
      const std::string& activation, SamplingConfigPtr sampling = nullptr,
      bool use_bias = true, uint32_t rebuild_hash_tables = 4,
      uint32_t reconstruct_hash_functions = 100);

  static std::shared_ptr<FullyConnected> fromArchive(
      const ar::Archive& archive);

  void forward(const ComputationList& inputs, const TensorPtr& output,
               uint32_t index_in_batch, bool training) final;
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final;
  bool computesWholeBatch(const ComputationList& inputs,
                          const TensorPtr& output) const final;
  void forwardBatch(const ComputationList& inputs, const TensorPtr& output,
                    uint32_t batch_size, bool training) final;
  void backpropagateBatch(const ComputationList& inputs,
                          const TensorPtr& output, uint32_t batch_size) final;
  void updateParameters(float learning_rate, uint32_t train_steps) final;
  // Covers the layer's own step only; asking does not advance the index schedule.
  void checkUpdate(UpdateCheck& check, float learning_rate,
                   uint32_t train_steps) final {
    _kernel->checkUpdate(check, learning_rate, train_steps);
  }
  void initOptimizer(const OptimizerFactoryPtr& optimizer_factory,
                     bool replace_existing) final;

  uint32_t dim() const final { return static_cast<uint32_t>(_kernel->dim()); }
  std::optional<uint32_t> nonzeros(const ComputationList& inputs,
                                   bool use_sparsity) const final;

  void disableSparseParameterUpdates() final {
    _kernel->setDisableSparseParameterUpdates(true);
  }
  void enableSparseParameterUpdates() final {
    _kernel->setDisableSparseParameterUpdates(false);
  }
  bool sparseParameterUpdatesDisabled() const final {
    return _kernel->disableSparseParameterUpdatesFlag();
  }

  std::vector<std::vector<float>*> gradients() final;
  std::vector<std::vector<float>*> parameters() final;

  // One or two inputs (the second, a label input, is ignored here).
  ComputationPtr apply(const ComputationList& inputs) final;
  ComputationPtr apply(const ComputationPtr& input);

  ar::ConstArchivePtr toArchive(bool with_optimizer) const final;

  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation& output) const final;

  void setSerializeOptimizer(bool should_serialize) final {
    _kernel->setSerializeOptimizer(should_serialize);
  }
  void registerModel(const std::weak_ptr<Model>& model) final;
  NormEntries parameterAndGradNorms() const final;
  bool takesLabelsAsInput() const final { return true; }

  void setSparsity(float sparsity, bool rebuild_hash_tables,
                   bool experimental_autotune);
  void autotuneRehashRebuild(uint32_t num_batches, uint32_t batch_size) final;

  void freezeHashTables(bool insert_labels_if_not_found) final {
    _kernel->freezeHashTables(insert_labels_if_not_found);
  }
  void unfreezeHashTables() final { _kernel->unfreezeHashTables(); }
  void pauseHashTableInserts(bool paused) final {
    _kernel->pauseLabelInsertion(paused);
  }
  void reconstructHashFunctions() final { _kernel->reconstructHashFunctions(); }
  void discardGradients() final { _kernel->discardGradients(); }
  // The return type is deduced from the layer's getter, so it follows a change there without an
  // edit here.
  auto getHashTable() const { return _kernel->getHashTable(); }
  void setHashTable(std::shared_ptr<hashing::HashFunction> hash_fn,
                    std::shared_ptr<hashtable::SampledHashTable> hash_table) {
    _kernel->setHashTable(std::move(hash_fn), std::move(hash_table));
  }
  // No length is passed, so the array has to cover the whole weight matrix, dim() times inputDim()
  // values.
  void setWeights(const float* weights) { _kernel->setWeights(weights); }
  void setBiases(const float* biases) { _kernel->setBiases(biases); }

  // Hands out the shared layer itself. The list of models is kept in the op, so a sparsity change
  // made directly on the layer does not go through the notification in setSparsity.
  const FullyConnectedLayerPtr& kernel() const { return _kernel; }
  uint32_t inputDim() const {
    return static_cast<uint32_t>(_kernel->inputDim());
  }
  // Points into the layer's vector, so it is good only while that vector lives and is not resized.
  const float* weightsPtr() const { return _kernel->weights().data(); }
  const float* biasesPtr() const { return _kernel->biases().data(); }

  uint32_t rebuildHashTablesInterval() const { return _rebuild_hash_tables; }
  // Wall time spent rebuilding the hash tables and hash functions on the
  // update schedule; not saved.
  double indexRebuildSeconds() const { return _index_rebuild_seconds; }
  uint32_t reconstructHashFunctionsInterval() const {
    return _reconstruct_hash_functions;
  }
  uint32_t updatesSinceRebuild() const { return _updates_since_rebuild; }
  uint32_t updatesSinceReconstruct() const {
    return _updates_since_reconstruct;
  }

  // Public so that std::make_shared can reach it. The layer must not be null, since the methods
  // use it without a test; both update counts start at 0.
  FullyConnected(std::string name, FullyConnectedLayerPtr kernel,
                 uint32_t rebuild_hash_tables,
                 uint32_t reconstruct_hash_functions);

  // The older binary form: name, layer (a shared pointer), then the four
  // schedule counters. Writing it fails inside the layer.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  // For cereal, which creates an empty op through the friend access and then calls load. Until
  // load has run there is no layer to forward to.
  FullyConnected() = default;
  friend class cereal::access;

  FullyConnectedLayerPtr _kernel;
  uint32_t _rebuild_hash_tables = 4;
  uint32_t _reconstruct_hash_functions = 100;
  // This count and the one for redraws are handed to the schedule on every update. The binary form
  // saves both, the key map neither.
  uint32_t _updates_since_rebuild = 0;
  double _index_rebuild_seconds = 0.0;
  uint32_t _updates_since_reconstruct = 0;
  // Weak, so that the op does not keep a model alive and no ownership cycle can form through this
  // list.
  std::vector<std::weak_ptr<Model>> _models;
};

using FullyConnectedPtr = std::shared_ptr<FullyConnected>;

}  // namespace velmora::tovel

#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/core/Computation.h>
#include <velmora/core/Op.h>
#include <velmora/core/ops/FullyConnectedLayer.h>
#include <velmora/core/sampling/SamplingConfig.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::tovel {

// Embeds every patch of a dense sample (n_patches patches of patch_dim values)
// with one shared fully connected layer and lays the embeddings end to end.
// A sparse output holds k active neurons per patch, their ids local to the
// patch (below emb_dim), as PatchSum reads them.
class PatchEmbedding final
    : public Op,
      public std::enable_shared_from_this<PatchEmbedding> {
 public:
  // A null sampling configuration means the autotuned DWTA configuration
  // (none for sparsity 1).
  static std::shared_ptr<PatchEmbedding> make(
      uint64_t emb_dim, uint64_t patch_dim, uint64_t n_patches, float sparsity,
      const std::string& activation, SamplingConfigPtr sampling = nullptr,
      bool use_bias = true, uint64_t rebuild_hash_tables = 4,
      uint64_t reconstruct_hash_functions = 100);

  static std::shared_ptr<PatchEmbedding> fromArchive(
      const ar::Archive& archive);

  PatchEmbedding(std::string name, FullyConnectedLayerPtr kernel,
                 uint64_t n_patches, uint64_t rebuild_hash_tables,
                 uint64_t reconstruct_hash_functions);

  void forward(const ComputationList& inputs, const TensorPtr& output,
               uint32_t index_in_batch, bool training) final;
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final;
  // Training's backward pass runs as one batch of n_samples * n_patches
  // patch rows through the kernel's by-neuron backward, so that the patches
  // of all samples reach each shared weight-gradient row in sample and patch
  // order: the one-thread per-sample pass's bits on any number of threads.
  // Forward stays per sample.
  bool computesWholeBatch(const ComputationList& inputs,
                          const TensorPtr& output) const final;
  void backpropagateBatch(const ComputationList& inputs,
                          const TensorPtr& output, uint32_t batch_size) final;
  void updateParameters(float learning_rate, uint32_t train_steps) final;
  void checkUpdate(UpdateCheck& check, float learning_rate,
                   uint32_t train_steps) final {
    _kernel->checkUpdate(check, learning_rate, train_steps);
  }
  void initOptimizer(const OptimizerFactoryPtr& optimizer_factory,
                     bool replace_existing) final;

  uint32_t dim() const final;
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

  void discardGradients() final { _kernel->discardGradients(); }

  std::vector<std::vector<float>*> gradients() final {
    return {&_kernel->weightGradients(), &_kernel->biasGradients()};
  }
  std::vector<std::vector<float>*> parameters() final {
    return {&_kernel->weights(), &_kernel->biases()};
  }

  ComputationPtr apply(const ComputationList& inputs) final;
  ComputationPtr apply(const ComputationPtr& input);

  ar::ConstArchivePtr toArchive(bool with_optimizer) const final;

  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation& output) const final;

  void setSerializeOptimizer(bool should_serialize) final {
    _kernel->setSerializeOptimizer(should_serialize);
  }

  void setWeights(const float* weights) { _kernel->setWeights(weights); }
  void setBiases(const float* biases) { _kernel->setBiases(biases); }
  void setHashTable(std::shared_ptr<hashing::HashFunction> hash_fn,
                    std::shared_ptr<hashtable::SampledHashTable> hash_table) {
    _kernel->setHashTable(std::move(hash_fn), std::move(hash_table));
  }

  uint32_t embDim() const { return static_cast<uint32_t>(_kernel->dim()); }
  uint32_t patchDim() const {
    return static_cast<uint32_t>(_kernel->inputDim());
  }
  uint64_t nPatches() const { return _n_patches; }
  uint64_t rebuildHashTablesInterval() const { return _rebuild_hash_tables; }
  uint64_t reconstructHashFunctionsInterval() const {
    return _reconstruct_hash_functions;
  }
  const FullyConnectedLayerPtr& kernel() const { return _kernel; }
  uint64_t updatesSinceRebuild() const { return _updates_since_rebuild; }
  uint64_t updatesSinceReconstruct() const {
    return _updates_since_reconstruct;
  }

  // The older binary form, read only: name, a kernel byte, the kernel's
  // layer record, n_patches, both intervals and both update counters.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  PatchEmbedding() = default;
  friend class cereal::access;

  // Sample lengths are 32-bit.
  void checkShape() const;

  const TovelVector& densePatches(const ComputationList& inputs,
                                  uint32_t index_in_batch) const;
  // k for a sparse output (shorter than emb_dim per patch), else emb_dim.
  uint64_t outputChunkSize(const TovelVector& out) const;

  FullyConnectedLayerPtr _kernel;
  uint64_t _n_patches = 0;
  uint64_t _rebuild_hash_tables = 0;
  uint64_t _reconstruct_hash_functions = 0;
  uint64_t _updates_since_rebuild = 0;
  uint64_t _updates_since_reconstruct = 0;
};

}  // namespace velmora::tovel

/*
 * Declares the op as a thin shell whose state, apart from what Op holds, is one owned embedding
 * layer. Callers build it with make, fromArchive or cereal's load, connect it with apply, and set
 * up the optimizer before training steps. Short forwards to the layer are defined inline here; the
 * others are in the source file.
 */
#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/core/Computation.h>
#include <velmora/core/Op.h>
#include <velmora/core/ops/EmbeddingLayer.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::tovel {

// The graph op around a hashed embedding layer: token ids in, the layer's
// summed, averaged or concatenated lookups out. Duplicates share the block.
class RobeZ final : public Op, public std::enable_shared_from_this<RobeZ> {
 public:
  // Draws a generated name and builds a new layer; apply and toArchive additionally need the op to
  // be owned by a shared_ptr, which make provides.
  RobeZ(uint64_t num_embedding_lookups, uint64_t lookup_size,
        uint64_t log_embedding_block_size, const std::string& reduction,
        std::optional<uint64_t> num_tokens_per_input,
        uint64_t update_chunk_size, uint32_t seed);

  static std::shared_ptr<RobeZ> make(
      uint64_t num_embedding_lookups, uint64_t lookup_size,
      uint64_t log_embedding_block_size, const std::string& reduction,
      std::optional<uint64_t> num_tokens_per_input, uint64_t update_chunk_size,
      uint32_t seed);

  void forward(const ComputationList& inputs, const TensorPtr& output,
               uint32_t index_in_batch, bool training) final;
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final;

  // The backward pass by the layer's whole-batch form, whose bits do not
  // depend on the number of threads; the forward pass stays per sample.
  bool computesWholeBatch(const ComputationList& inputs,
                          const TensorPtr& output) const final;
  void backpropagateBatch(const ComputationList& inputs,
                          const TensorPtr& output, uint32_t batch_size) final;
  void updateParameters(float learning_rate, uint32_t train_steps) final;
  // Takes the same rate and step count as updateParameters, so that the check concerns the update
  // those arguments would make.
  void checkUpdate(UpdateCheck& check, float learning_rate,
                   uint32_t train_steps) final {
    _embedding_layer->checkUpdate(check, learning_rate, train_steps);
  }
  void initOptimizer(const OptimizerFactoryPtr& optimizer_factory,
                     bool replace_existing) final;

  // The width is asked of the layer and not cached, so it follows a layer that load puts in place.
  uint32_t dim() const final { return _embedding_layer->dim(); }
  std::optional<uint32_t> nonzeros(const ComputationList& inputs,
                                   bool use_sparsity) const final;

  // The layer's flag is phrased as a negative: true turns sparse updates off, and enabling them
  // passes false.
  void disableSparseParameterUpdates() final {
    _embedding_layer->setDisableSparseParameterUpdates(true);
  }
  void enableSparseParameterUpdates() final {
    _embedding_layer->setDisableSparseParameterUpdates(false);
  }
  bool sparseParameterUpdatesDisabled() const final {
    return _embedding_layer->disableSparseParameterUpdates();
  }

  void discardGradients() final { _embedding_layer->discardGradients(); }

  // The pointers lead into the layer's own vectors, so writing through them changes the op. They
  // must not be kept across load, which replaces the layer. Entry 0 here belongs to entry 0 of
  // parameters().
  std::vector<std::vector<float>*> gradients() final {
    return {&_embedding_layer->gradients()};
  }
  std::vector<std::vector<float>*> parameters() final {
    return {&_embedding_layer->embeddingBlock()};
  }

  ComputationPtr apply(const ComputationList& inputs) final;
  ComputationPtr apply(const ComputationPtr& input);

  ar::ConstArchivePtr toArchive(bool with_optimizer) const final;
  static std::shared_ptr<RobeZ> fromArchive(const ar::Archive& archive);

  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation& output) const final;

  void setSerializeOptimizer(bool should_serialize) final {
    _embedding_layer->setSerializeOptimizer(should_serialize);
  }

  // Yields the embeddings entry, and the gradient entry only when an optimizer is present.
  NormEntries parameterAndGradNorms() const final;

  // A new op named "robez_<n>_shared_<this op's name>" over the same block.
  std::shared_ptr<RobeZ> duplicateWithNewReduction(
      const std::string& reduction,
      std::optional<uint64_t> num_tokens_per_input);

  // Gives direct access to the layer, which the op still owns; the reference is valid no longer
  // than the layer itself.
  EmbeddingLayer& kernel() { return *_embedding_layer; }
  const EmbeddingLayer& kernel() const { return *_embedding_layer; }

  // The older binary form: name, a validity byte, the layer. Read only.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  // Leaves the layer null. It exists for cereal, which must call load before anything else uses
  // the op.
  RobeZ() = default;
  friend class cereal::access;

  RobeZ(std::string name, std::unique_ptr<EmbeddingLayer> layer);

  // Each op owns its own layer object, which lets duplicates differ in reduction while the block
  // beneath is shared.
  std::unique_ptr<EmbeddingLayer> _embedding_layer;
};

}  // namespace velmora::tovel

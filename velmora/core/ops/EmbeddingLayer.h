#pragma once

#include <velmora/archive/Archive.h>
#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/core/Optimizer.h>
#include <velmora/core/Tensor.h>
#include <velmora/core/TovelVector.h>
#include <velmora/core/ops/EmbeddingLayerConfig.h>
#include <velmora/core/ops/OrderedScatterAdd.h>
#include <velmora/hashing/UniversalHash.h>
#include <velmora/utils/RegionLocks.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace velmora::tovel {

class Op;

// A hashed embedding: every token is embedded by several lookups into one
// flat block of floats, each lookup placed by hashing (token, lookup index).
// The block's size is fixed by a power of two, independent of the
// vocabulary, and may be shared by several layers (each with its own
// reduction, gradients and optimizer). Sparse updates cover only the chunks
// of the block that some lookup touched.
class EmbeddingLayer {
 public:
  EmbeddingLayer(const EmbeddingLayerConfig& config, uint32_t seed);

  // Per sample, many samples at once: tokens are a sparse vector, output is
  // dense with dim() entries and gradients.
  void forward(const TovelVector& tokens, TovelVector& output) const;
  void backpropagate(const TovelVector& tokens, const TovelVector& output);
  // The whole batch at once, outside any parallel region: every gradient
  // takes its lookups in sample order, each part of the block summed by one
  // thread, so the bits are those of one thread running backpropagate over
  // the samples in turn, whatever the number of threads.
  void backpropagateBatch(const Tensor& tokens, const Tensor& output);

  void updateParameters(float learning_rate, uint32_t train_steps);
  // Op::checkUpdate of the update above.
  void checkUpdate(UpdateCheck& check, float learning_rate,
                   uint32_t train_steps);
  void initOptimizer(const OptimizerFactoryPtr& factory, bool replace_existing);

  uint32_t dim() const { return static_cast<uint32_t>(_total_embedding_dim); }

  std::vector<float>& embeddingBlock() { return *_embedding_block; }
  const std::vector<float>& embeddingBlock() const { return *_embedding_block; }
  const std::shared_ptr<std::vector<float>>& sharedBlock() const {
    return _embedding_block;
  }
  // Handing the array out for writing forgets the kept bound.
  std::vector<float>& gradients() {
    _block_gradient_bound.forget();
    return _embedding_block_gradients;
  }
  // What the backward passes kept of the gradients' magnitudes
  // (KeptGradientBound::bound).
  float keptGradientBound() const { return _block_gradient_bound.bound(); }
  const std::vector<float>& gradients() const {
    return _embedding_block_gradients;
  }
  const std::vector<bool>& touchedChunks() const { return _touched_chunks; }
  // Zeroes the gradients of the touched chunks and clears them.
  void discardGradients();
  bool hasOptimizer() const { return _embedding_optimizer != nullptr; }

  bool disableSparseParameterUpdates() const {
    return _disable_sparse_parameter_updates;
  }
  void setDisableSparseParameterUpdates(bool disable) {
    _disable_sparse_parameter_updates = disable;
  }
  bool serializeOptimizer() const { return _should_serialize_optimizer; }
  void setSerializeOptimizer(bool should_serialize) {
    _should_serialize_optimizer = should_serialize;
  }

  uint64_t numEmbeddingLookups() const { return _num_lookups_per_token; }
  uint64_t lookupSize() const { return _lookup_size; }
  uint64_t logEmbeddingBlockSize() const { return _log_embedding_block_size; }
  uint64_t updateChunkSize() const { return _update_chunk_size; }
  std::optional<uint64_t> numTokensPerInput() const {
    return _num_tokens_per_input;
  }
  uint64_t embeddingBlockSize() const { return _embedding_block_size; }
  uint64_t numChunks() const {
    return _embedding_block_size / _update_chunk_size;
  }
  uint32_t hashSeed() const { return _hash_fn.seed(); }
  EmbeddingReduction reduction() const { return _reduction; }

  // The start offset of lookup i of a token.
  uint64_t lookupOffset(uint32_t token, uint64_t lookup_index) const {
    uint64_t key =
        lookup_index + static_cast<uint64_t>(token) * _num_lookups_per_token;
    return _hash_fn.gethash(key) >> (64 - _log_embedding_block_size);
  }

  // Writes " num_embedding_lookups=..., lookup_size=..., ..." (leading blank).
  void summary(std::ostream& summary) const;

  // A layer sharing this one's block and hash function under another
  // reduction; it has its own marks and no gradients or optimizer.
  std::unique_ptr<EmbeddingLayer> duplicateWithNewReduction(
      const std::string& reduction,
      std::optional<uint64_t> num_tokens_per_input) const;

  // Adds the layer's keys to its op's archive map.
  void addToArchive(ar::Map& map, const std::shared_ptr<const Op>& owner,
                    bool with_optimizer) const;
  static std::unique_ptr<EmbeddingLayer> fromArchive(
      const ar::Archive& archive);

  // Reads the older binary form (no writer exists). The block is a tracked
  // shared pointer, so layers that shared it when written share it again.
  static std::unique_ptr<EmbeddingLayer> loadLegacy(
      ar::BinaryInputArchive& archive);

 private:
  EmbeddingLayer() = default;

  // Zeroed gradients for the whole block and the locks guarding them.
  void allocateGradients();

  struct Shape {
    uint64_t num_lookups_per_token;
    uint64_t lookup_size;
    uint64_t log_embedding_block_size;
    uint64_t update_chunk_size;
    EmbeddingReduction reduction;
    std::optional<uint64_t> num_tokens_per_input;
  };

  EmbeddingLayer(const Shape& shape, uint32_t seed,
                 std::shared_ptr<std::vector<float>> block);

  // Checks the shape and derives the output dimension and block size.
  void setShape(const Shape& shape);

  // Tokens this sample contributes and the reduction's scale for them.
  uint32_t checkedTokenCount(const TovelVector& tokens) const;

  // Marks the chunks a sample's lookups reach and calls
  // add(start, gradients, scale) for each lookup, in the order of the
  // per-sample pass: the lookup_size gradients go to the block at start.
  template <typename Add>
  void forEachLookup(const TovelVector& tokens, const TovelVector& output,
                     Add&& add);

  uint64_t _num_lookups_per_token = 0;
  uint64_t _lookup_size = 0;
  uint64_t _total_embedding_dim = 0;
  uint64_t _log_embedding_block_size = 0;
  uint64_t _update_chunk_size = 0;
  uint64_t _embedding_block_size = 0;
  EmbeddingReduction _reduction = EmbeddingReduction::Sum;
  std::optional<uint64_t> _num_tokens_per_input;
  hashing::UniversalHash _hash_fn;
  std::shared_ptr<std::vector<float>> _embedding_block;
  std::vector<bool> _touched_chunks;
  std::vector<float> _embedding_block_gradients;
  // What the backward passes added to it since the last update.
  KeptGradientBound _block_gradient_bound;
  // Guard the gradient array in regions of _lock_region_size floats, at
  // least lookup_size, so one lookup's run spans at most two regions.
  RegionLocks _gradient_locks;
  uint64_t _lock_region_size = 1;
  // The whole-batch pass's runs, kept between batches.
  OrderedScatterAdd _lookup_sums;
  // The elements the next update of the block reaches.
  UpdateSelection blockSelection();

  OptimizerPtr _embedding_optimizer;
  bool _should_serialize_optimizer = false;
  bool _disable_sparse_parameter_updates = false;
};

}  // namespace velmora::tovel

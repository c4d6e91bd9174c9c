/*
 * Turns tokens into vectors by hashing each token several times into one large float block and
 * joining the spans found there by adding, averaging or concatenating. setShape derives the sizes
 * that everything else indexes by, so it comes first in every way of building a layer. The
 * backward passes repeat the forward's hash offsets through forEachLookup, which marks the chunks
 * reached and hands each span to a callback that adds it under locks or records it for an ordered
 * batch sum. The optimizer treats each chunk as a row and picks the marked ones. The block is held
 * by shared pointer, and layers may share it.
 */
#include <velmora/core/ops/EmbeddingLayer.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/core/Adam.h>
#include <velmora/core/Op.h>
#include <velmora/utils/RowArithmetic.h>
#include <velmora/utils/AtomicBits.h>
#include <velmora/utils/Random.h>

#include <omp.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

// clang-format off
#include <cereal/types/memory.hpp>
#include <cereal/types/vector.hpp>
// clang-format on

namespace velmora::tovel {

namespace {

void throwConcatWithoutTokens() {
  throw std::invalid_argument(
      "Must specify a number of tokens per input with a concatenation "
      "reduction.");
}

}  // namespace

EmbeddingLayer::EmbeddingLayer(const EmbeddingLayerConfig& config,
                               uint32_t seed)
    : EmbeddingLayer(
          Shape{config.num_embedding_lookups, config.lookup_size,
                config.log_embedding_block_size, config.update_chunk_size,
                config.reduction, config.num_tokens_per_input},
          seed, nullptr) {}

// The seed fixes the hash function and, when block is null, the initial values too. A given block
// must come with the seed it was trained under, or tokens would land on other spans.
EmbeddingLayer::EmbeddingLayer(const Shape& shape, uint32_t seed,
                               std::shared_ptr<std::vector<float>> block)
    : _hash_fn(seed) {
  // Has to run before the rest of the body, which uses the block size and the number of chunks it
  // derives.
  setShape(shape);
  if (block) {
    if (block->size() != _embedding_block_size) {
      throw std::runtime_error(
          "Embedding block does not have expected size in fromArchive.");
    }
    _embedding_block = std::move(block);
  } else {
    _embedding_block =
        std::make_shared<std::vector<float>>(_embedding_block_size, 0.0f);
    // The block's initial values come from the hash seed, so two layers
    // built from one seed start identical.
    fillNormal(*_embedding_block, seed, 0.0f, 0.01f);
  }
  _touched_chunks.assign(numChunks(), false);
}

void EmbeddingLayer::setShape(const Shape& shape) {
  _num_lookups_per_token = shape.num_lookups_per_token;
  _lookup_size = shape.lookup_size;
  _log_embedding_block_size = shape.log_embedding_block_size;
  _update_chunk_size = shape.update_chunk_size;
  _reduction = shape.reduction;
  _num_tokens_per_input = shape.num_tokens_per_input;

  // Offsets are the top bits of a 64-bit hash and chunks divide the block:
  // values outside these ranges would shift by 64 or divide by zero.
  if (_update_chunk_size == 0) {
    throw std::invalid_argument(
        "The update chunk size of an embedding layer must be at least 1.");
  }
  if (_log_embedding_block_size < 1 || _log_embedding_block_size > 63) {
    throw std::invalid_argument(
        "The log embedding block size of an embedding layer must be between "
        "1 and 63.");
  }

  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  // Dividing avoids forming a product that might wrap: with a lookup size of 8, more than
  // 536870911 lookups are refused. The zero test keeps the division defined.
  if (_lookup_size != 0 && _num_lookups_per_token > kMax / _lookup_size) {
    throw std::invalid_argument(
        "Embedding layer output dimension is too large.");
  }
  _total_embedding_dim = _num_lookups_per_token * _lookup_size;
  // Summing and averaging fold the tokens into one vector, while concatenation gives each token
  // its own: 4 lookups of size 8 make 32 outputs, or 96 with 3 tokens.
  if (_reduction == EmbeddingReduction::Concatenation) {
    if (!_num_tokens_per_input) {
      throwConcatWithoutTokens();
    }
    // The same test by division, with a token count of 0 let through to give an output dimension
    // of 0.
    if (*_num_tokens_per_input != 0 &&
        _total_embedding_dim > kMax / *_num_tokens_per_input) {
      throw std::invalid_argument(
          "Embedding layer output dimension is too large.");
    }
    _total_embedding_dim *= *_num_tokens_per_input;
  }

  // The number of different offsets a lookup can start at, 0 to range - 1.
  uint64_t range = uint64_t(1) << _log_embedding_block_size;
  uint64_t limit = std::numeric_limits<uint64_t>::max() - range;
  // Keeps lookup size, chunk size and range from wrapping when added below. The rounded result is
  // no larger than that sum, so it fits too.
  if (_lookup_size > limit || _update_chunk_size > limit - _lookup_size) {
    throw std::invalid_argument("Embedding block size is too large.");
  }
  // Rounds range + lookup_size up to whole chunks, so a span starting at the last offset still
  // ends inside the block. With range 16, lookup size 8 and chunk size 10, 33 / 10 gives 3 chunks,
  // or 30 elements; the last span covers 15 to 22.
  _embedding_block_size =
      _update_chunk_size *
      ((_lookup_size + _update_chunk_size + range - 1) / _update_chunk_size);
}

uint32_t EmbeddingLayer::checkedTokenCount(const TovelVector& tokens) const {
  // The passes take token ids from active_neurons, so the input has to be sparse.
  if (tokens.isDense()) {
    throw std::invalid_argument(
        "Cannot pass dense TovelVector as tokens in EmbeddingLayer.");
  }
  // Concatenation has room for exactly num_tokens_per_input tokens.
  if (_reduction == EmbeddingReduction::Concatenation &&
      tokens.len > *_num_tokens_per_input) {
    throw std::invalid_argument(
        "Expected at most " + std::to_string(*_num_tokens_per_input) +
        " tokens per input with a concatenation reduction but received " +
        std::to_string(tokens.len) + ".");
  }
  // Fewer tokens than the configured number are fine under concatenation, and so is an empty
  // sample under any reduction.
  return tokens.len;
}

void EmbeddingLayer::forward(const TovelVector& tokens,
                             TovelVector& output) const {
  uint32_t n = checkedTokenCount(tokens);
  // Checked before the fills below, which write the full dimension without looking at len.
  if (output.len < _total_embedding_dim) {
    throw std::invalid_argument(
        "EmbeddingLayer output is shorter than the layer's dimension.");
  }
  // Every reduction starts from zeros, so slots of missing tokens under
  // concatenation hold zeros rather than an earlier batch's values.
  std::fill_n(output.activations, _total_embedding_dim, 0.0f);
  // The gradients of an output that has them are cleared here as well, so the next backward pass
  // does not start from an earlier batch's values.
  if (output.gradients != nullptr) {
    std::fill_n(output.gradients, _total_embedding_dim, 0.0f);
  }

  const float* block = _embedding_block->data();
  const bool concat = _reduction == EmbeddingReduction::Concatenation;
  // The distance between the same lookup of two neighbouring tokens in a concatenated output.
  const uint64_t token_stride = _num_lookups_per_token * _lookup_size;
  for (uint64_t i = 0; i < _num_lookups_per_token; i++) {
    // With 2 lookups of size 4, lookup 1 starts at element 4. Under concatenation the stride is 8,
    // so lookup 1 of the token at position 2 lands at 4 + 2 * 8 = 20.
    float* slot = output.activations + i * _lookup_size;
    for (uint32_t j = 0; j < n; j++) {
      // The offset depends on the token and the lookup number, so a token that appears twice reads
      // the same span twice and counts double in a sum.
      const float* src = block + lookupOffset(tokens.active_neurons[j], i);
      if (concat) {
        std::copy_n(src, _lookup_size, slot);
        slot += token_stride;
      } else {
        for (uint64_t k = 0; k < _lookup_size; k++) {
          slot[k] += src[k];
        }
      }
    }
    // An empty sample averages to zeros, not to 0/0.
    if (_reduction == EmbeddingReduction::Average && n > 0) {
      // Applied once after all tokens are added: 4 tokens give a scale of 0.25. The slot does not
      // move in this mode, so avg points at the same span.
      float scale = 1.0f / static_cast<float>(n);
      float* avg = output.activations + i * _lookup_size;
      for (uint64_t k = 0; k < _lookup_size; k++) {
        avg[k] *= scale;
      }
    }
  }
}

// Walks the same tokens, lookups and slots as forward, so each gradient goes to the block elements
// its output came from. It does the checks, the marking and the bound, and leaves the actual
// adding to the callback, which gets the block offset, the gradient slot and the scale.
template <typename Add>
void EmbeddingLayer::forEachLookup(const TovelVector& tokens,
                                   const TovelVector& output, Add&& add) {
  uint32_t n = checkedTokenCount(tokens);
  // Returns ahead of the gradient check, so an empty sample passes even before initOptimizer.
  if (n == 0) {
    return;
  }
  if (_embedding_block_gradients.size() != _embedding_block_size) {
    throw std::logic_error(
        "EmbeddingLayer needs initOptimizer before backpropagate.");
  }
  // An empty span has no last element: start + 0 - 1 would wrap around at offset 0 and send the
  // marking loop far past the chunks.
  if (_lookup_size == 0) {
    return;
  }
  const bool concat = _reduction == EmbeddingReduction::Concatenation;
  const uint64_t token_stride = _num_lookups_per_token * _lookup_size;
  // The factor forward applied when averaging, now passed on to the gradients.
  const float scale = _reduction == EmbeddingReduction::Average
                          ? 1.0f / static_cast<float>(n)
                          : 1.0f;
  for (uint64_t i = 0; i < _num_lookups_per_token; i++) {
    const float* slot = output.gradients + i * _lookup_size;
    for (uint32_t j = 0; j < n; j++) {
      uint64_t start = lookupOffset(tokens.active_neurons[j], i);
      // Every chunk the span reaches is marked, including one its last
      // entries cross into, so no gradient waits for a later lookup.
      uint64_t first = start / _update_chunk_size;
      // Subtracting 1 makes this the chunk of the span's final element. With chunk size 10 and
      // lookup size 8, a start of 14 ends at 21 and marks chunks 1 and 2, while a start of 2 ends
      // at 9 and marks just chunk 0.
      uint64_t last = (start + _lookup_size - 1) / _update_chunk_size;
      for (uint64_t c = first; c <= last; c++) {
        // Samples on different threads may mark chunks whose bits share a word, so a plain write
        // could lose a mark.
        atomicSetBit(_touched_chunks, c);
      }
      add(start, slot, scale);
      if (concat) {
        slot += token_stride;
      }
    }
  }
  // Lookups may overlap in the block: all of them could reach one element.
  _block_gradient_bound.add(
      static_cast<double>(n) * static_cast<double>(_num_lookups_per_token) *
      scale * largestMagnitude(output.gradients, output.len));
}

void EmbeddingLayer::backpropagate(const TovelVector& tokens,
                                   const TovelVector& output) {
  // May be taken before the array is allocated: forEachLookup throws in that case, before the
  // callback uses the pointer.
  float* grads = _embedding_block_gradients.data();
  // Each add holds the locks of the regions its span covers. A region is at least as long as a
  // lookup, so there are at most two: with regions of 16 and lookups of 8, a start of 12 ends at
  // 19 and takes regions 0 and 1.
  forEachLookup(tokens, output,
                [&](uint64_t start, const float* slot, float scale) {
                  RegionLocks::Guard guard(
                      _gradient_locks, start / _lock_region_size,
                      (start + _lookup_size - 1) / _lock_region_size);
                  // Times 1 for sums: the same bits as a plain add.
                  addScaledRow(grads + start, slot, scale,
                               static_cast<uint32_t>(_lookup_size));
                });
}

// Does for all samples what backpropagate does for one, but records the spans by sample number and
// sums them afterwards, so the adds need no region locks.
void EmbeddingLayer::backpropagateBatch(const Tensor& tokens,
                                        const Tensor& output) {
  const auto rows = static_cast<int64_t>(tokens.batchSize());
  const int team = rows > 1 ? omp_get_max_threads() : 1;
  // Spans can start at any element and overlap, unlike the whole rows of a plain embedding table,
  // hence units of 1 and within_units false.
  _lookup_sums.reserve(
      _embedding_block_size, 1, _lookup_size, /* within_units= */ false,
      static_cast<uint64_t>(rows),
      [&](uint64_t r) {
        // One span per token and lookup: 5 tokens with 3 lookups reserve 15, as many as
        // forEachLookup hands over for a nonzero lookup size.
        return static_cast<uint64_t>(tokens.getVector(r).len) *
               _num_lookups_per_token;
      },
      team);
  const auto len = static_cast<uint32_t>(_lookup_size);
  _lookup_sums.run(
      team, _embedding_block_gradients.data(),
      [&](uint64_t r) {
        // Still marks chunks and raises the bound along the way, from whichever thread handles
        // sample r.
        forEachLookup(tokens.getVector(r), output.getVector(r),
                      [&](uint64_t start, const float* slot, float scale) {
                        _lookup_sums.add(r, start, slot, len, scale);
                      });
      },
      [] {});
}

UpdateSelection EmbeddingLayer::blockSelection() {
  // The marks count chunks, matching the rows that initOptimizer gives the optimizer. With sparse
  // updates off, the empty selection stands for the whole block.
  if (_disable_sparse_parameter_updates) {
    return {};
  }
  return {&_touched_chunks, nullptr, /* reset_rows= */ true};
}

void EmbeddingLayer::checkUpdate(UpdateCheck& check, float learning_rate,
                                 uint32_t train_steps) {
  UpdateSelection block = blockSelection();
  // Each sample has added tokens * lookups * scale * largest gradient to this bound: 3 tokens, 2
  // lookups, a sum and a largest gradient of 0.5 add 3. It must be read before updateParameters
  // resets it.
  block.kept_bound = _block_gradient_bound.bound();
  check.merge(_embedding_optimizer->checkUpdate(
      *_embedding_block, _embedding_block_gradients, block, learning_rate,
      train_steps));
}

void EmbeddingLayer::updateParameters(float learning_rate,
                                      uint32_t train_steps) {
  if (!_embedding_optimizer) {
    throw std::logic_error(
        "EmbeddingLayer needs initOptimizer before updateParameters.");
  }
  // Changes the block in place, so any layer sharing it sees the new values at once.
  _embedding_optimizer->update(*_embedding_block, _embedding_block_gradients,
                               blockSelection(), learning_rate, train_steps);
  _block_gradient_bound.reset();
}

void EmbeddingLayer::discardGradients() {
  // The array is empty until allocateGradients has run; filling by chunk would then write outside
  // it.
  if (_embedding_block_gradients.size() == _embedding_block_size) {
    // forEachLookup marks each chunk a span reaches, so visiting the marked ones clears what the
    // backward passes added and leaves the rest of the block unread.
    for (uint64_t c = 0; c < _touched_chunks.size(); c++) {
      if (_touched_chunks[c]) {
        uint64_t begin = c * _update_chunk_size;
        uint64_t end = std::min(begin + _update_chunk_size,
                                static_cast<uint64_t>(_embedding_block_size));
        std::fill(_embedding_block_gradients.begin() + begin,
                  _embedding_block_gradients.begin() + end, 0.0f);
      }
    }
  }
  _block_gradient_bound.reset();
  // The marks guide the loop above, so they are cleared after it.
  std::fill(_touched_chunks.begin(), _touched_chunks.end(), false);
}

void EmbeddingLayer::initOptimizer(const OptimizerFactoryPtr& factory,
                                   bool replace_existing) {
  if (!_embedding_optimizer || replace_existing) {
    // One optimizer row per chunk, so its rows line up with the bits of _touched_chunks.
    _embedding_optimizer =
        factory->makeOptimizer(numChunks(), _update_chunk_size);
  }
  // Done even when the existing optimizer is kept, so gradients not yet applied are lost.
  allocateGradients();
}

// Chunk marks are left alone here; loadLegacy calls this after reading them.
void EmbeddingLayer::allocateGradients() {
  _embedding_block_gradients.assign(_embedding_block_size, 0.0f);
  _block_gradient_bound.reset();
  // Doubles from 16 until a region is as long as a lookup: a lookup size of 100 ends at 128.
  // Longer regions mean fewer locks but more waiting between samples whose spans lie close
  // together.
  _lock_region_size = 16;
  while (_lock_region_size < _lookup_size &&
         _lock_region_size < _embedding_block_size) {
    _lock_region_size *= 2;
  }
  // Rounds up so the tail of the block has a lock as well.
  _gradient_locks.reset((_embedding_block_size + _lock_region_size - 1) /
                        _lock_region_size);
}

void EmbeddingLayer::summary(std::ostream& summary) const {
  summary << " num_embedding_lookups=" << _num_lookups_per_token
          << ", lookup_size=" << _lookup_size
          << ", log_embedding_block_size=" << _log_embedding_block_size
          << ", reduction=" << reductionToStr(_reduction);
  if (_num_tokens_per_input) {
    summary << ", num_tokens_per_input=" << *_num_tokens_per_input;
  }
}

// Makes a layer that reads and trains the same block under another reduction. Gradients, chunk
// marks and optimizer are its own, so it needs its own initOptimizer before training.
std::unique_ptr<EmbeddingLayer> EmbeddingLayer::duplicateWithNewReduction(
    const std::string& reduction,
    std::optional<uint64_t> num_tokens_per_input) const {
  EmbeddingLayerConfig config(_num_lookups_per_token, _lookup_size,
                              _log_embedding_block_size, _update_chunk_size,
                              reduction, num_tokens_per_input);
  // The random seed matters only until the hash function and block are replaced below.
  auto layer = std::make_unique<EmbeddingLayer>(config, randomEngineDraw());
  // The block size does not depend on the reduction, so equal settings must give equal sizes; a
  // smaller shared block would be read past its end.
  if (layer->_embedding_block_size != _embedding_block_size) {
    throw std::runtime_error(
        "Expected embedding_block_size to be consistent in "
        "duplicateWithNewReduction.");
  }
  // Hash function and block go together: with another hash, a token would find spans that were
  // trained for other tokens.
  layer->_hash_fn = _hash_fn;
  // Copies the pointer, not the floats, so an update through either layer changes both.
  layer->_embedding_block = _embedding_block;
  return layer;
}

void EmbeddingLayer::addToArchive(ar::Map& map,
                                  const std::shared_ptr<const Op>& owner,
                                  bool with_optimizer) const {
  map.set("num_lookups_per_token", ar::value(_num_lookups_per_token));
  map.set("lookup_size", ar::value(_lookup_size));
  map.set("log_embedding_block_size", ar::value(_log_embedding_block_size));
  map.set("reduction", ar::value(reductionToStr(_reduction)));
  // The key is left out when there is no count, and fromArchive reads it as optional.
  if (_num_tokens_per_input) {
    map.set("num_tokens_per_input", ar::value(*_num_tokens_per_input));
  }
  map.set("update_chunk_size", ar::value(_update_chunk_size));
  // The seed is enough to rebuild the hash function. Block size and output dimension are not
  // stored, since setShape derives them again.
  map.set("hash_seed", ar::value(static_cast<uint64_t>(_hash_fn.seed())));
  map.set("embeddings", ar::ParameterReference::make(*_embedding_block, owner));
  if (with_optimizer && _embedding_optimizer) {
    map.set("embedding_optimizer", _embedding_optimizer->toArchive(owner));
  }
  map.set("disable_sparse_parameter_updates",
          ar::value(_disable_sparse_parameter_updates));
}

std::unique_ptr<EmbeddingLayer> EmbeddingLayer::fromArchive(
    const ar::Archive& archive) {
  Shape shape{};
  shape.num_lookups_per_token =
      archive.getAs<uint64_t>("num_lookups_per_token");
  shape.lookup_size = archive.getAs<uint64_t>("lookup_size");
  shape.log_embedding_block_size =
      archive.getAs<uint64_t>("log_embedding_block_size");
  shape.update_chunk_size = archive.getAs<uint64_t>("update_chunk_size");
  shape.reduction = reductionFromStr(archive.getAs<std::string>("reduction"));
  shape.num_tokens_per_input = archive.getOpt<uint64_t>("num_tokens_per_input");
  auto seed = static_cast<uint32_t>(archive.getAs<uint64_t>("hash_seed"));
  auto block = archive.get("embeddings")->param().sharedLoadedParameter();
  bool disable_sparse = archive.getAs<bool>("disable_sparse_parameter_updates");

  // The constructor checks the settings and the block's size, so a block that does not fit them
  // throws here.
  std::unique_ptr<EmbeddingLayer> layer(
      new EmbeddingLayer(shape, seed, std::move(block)));
  layer->_disable_sparse_parameter_updates = disable_sparse;
  // The gradients are still unallocated; initOptimizer with replace_existing false adds them and
  // keeps this optimizer.
  layer->_embedding_optimizer =
      Optimizer::fromArchiveIfPresent(archive, "embedding_optimizer");
  return layer;
}

std::unique_ptr<EmbeddingLayer> EmbeddingLayer::loadLegacy(
    ar::BinaryInputArchive& archive) {
  auto refuse = [](const std::string& what) {
    throw std::invalid_argument("Saved embedding layer: " + what + ".");
  };
  Shape shape{};
  uint64_t total_embedding_dim;
  uint32_t reduction;
  uint8_t tokens_absent;
  // The stream has no keys, so every read in this method has to keep its order and its integer
  // widths.
  archive(shape.num_lookups_per_token, shape.lookup_size, total_embedding_dim,
          shape.log_embedding_block_size, shape.update_chunk_size, reduction,
          tokens_absent);
  shape.reduction = reductionFromCode(reduction);
  // The flag is inverted: nonzero means no token count follows, and reading one anyway would shift
  // all later fields.
  if (!tokens_absent) {
    uint64_t tokens;
    archive(tokens);
    shape.num_tokens_per_input = tokens;
  }
  uint64_t embedding_block_size;
  archive(embedding_block_size);

  std::unique_ptr<EmbeddingLayer> layer(new EmbeddingLayer());
  // The stored sizes must be the ones the settings give: the passes index
  // the block and the output by the derived ones.
  layer->setShape(shape);
  if (total_embedding_dim != layer->_total_embedding_dim ||
      embedding_block_size != layer->_embedding_block_size) {
    refuse("stored dimensions do not follow from its settings");
  }
  layer->_hash_fn.load(archive);
  archive(layer->_embedding_block);
  // A saved pointer may be null, so that is tested before the size is read through it.
  if (!layer->_embedding_block ||
      layer->_embedding_block->size() != layer->_embedding_block_size) {
    refuse("block does not have the size its settings give");
  }
  archive(layer->_touched_chunks);
  // The backward pass sets bits by chunk number without a bounds check, so the length has to match
  // exactly.
  if (layer->_touched_chunks.size() != layer->numChunks()) {
    refuse("chunk marks do not match the number of chunks");
  }
  archive(layer->_disable_sparse_parameter_updates,
          layer->_should_serialize_optimizer);
  if (layer->_should_serialize_optimizer) {
    // A state marked absent leaves the block to a fresh optimizer.
    if (auto state = AdamLegacyState::load(archive)) {
      layer->_embedding_optimizer = Adam::fromMoments(
          *state, layer->numChunks(), layer->_update_chunk_size);
    }
    // Allocated even if the state was absent, so the backward pass can run. When the flag is off,
    // this waits for initOptimizer.
    layer->allocateGradients();
  }
  return layer;
}

}  // namespace velmora::tovel

#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::tovel {

enum class EmbeddingReduction : uint32_t {
  Sum = 0,
  Concatenation = 1,
  Average = 2,
};

// "sum", "average"/"avg", "concat"/"concatenation", any ASCII case.
EmbeddingReduction reductionFromStr(const std::string& name);

// The stored code of the older binary layout: 0 sum, 1 concat, 2 average.
EmbeddingReduction reductionFromCode(uint32_t code);

// "sum", "concat" or "avg": the forms archives store.
std::string reductionToStr(EmbeddingReduction reduction);

// The settings of a hashed embedding layer, checked once here.
struct EmbeddingLayerConfig {
  EmbeddingLayerConfig(uint64_t num_embedding_lookups, uint64_t lookup_size,
                       uint64_t log_embedding_block_size,
                       const std::string& reduction,
                       std::optional<uint64_t> num_tokens_per_input);

  EmbeddingLayerConfig(uint64_t num_embedding_lookups, uint64_t lookup_size,
                       uint64_t log_embedding_block_size,
                       uint64_t update_chunk_size, const std::string& reduction,
                       std::optional<uint64_t> num_tokens_per_input);

  uint64_t num_embedding_lookups;
  uint64_t lookup_size;
  uint64_t log_embedding_block_size;
  uint64_t update_chunk_size;
  EmbeddingReduction reduction;
  std::optional<uint64_t> num_tokens_per_input;
};

}  // namespace velmora::tovel

/*
 * Translates reduction names and stored codes into the enum and back, and builds the layer
 * settings from them. The names accepted are wider than the names written: "average" and "avg"
 * both read as Average, which is written as "avg" and so reads back the same. An unknown name, an
 * unknown code or a concatenation without a token count ends in std::invalid_argument.
 */
#include <velmora/core/ops/EmbeddingLayerConfig.h>

#include <velmora/core/ops/ActivationFunction.h>
#include <velmora/utils/QuotedText.h>

#include <stdexcept>

namespace velmora::tovel {

EmbeddingReduction reductionFromStr(const std::string& name) {
  std::string lowered = lowerAscii(name);
  if (lowered == "sum") {
    return EmbeddingReduction::Sum;
  }
  if (lowered == "average" || lowered == "avg") {
    return EmbeddingReduction::Average;
  }
  if (lowered == "concat" || lowered == "concatenation") {
    return EmbeddingReduction::Concatenation;
  }
  throw std::invalid_argument(
      "Invalid embedding reduction time " + quotedText(name) +
      ", supported options are 'sum', 'average'/'avg', or "
      "'concat'/'concatenation'");
}

EmbeddingReduction reductionFromCode(uint32_t code) {
  // Relies on the enumerators running from 0 without gaps, with Average the highest: code 2
  // passes, code 3 throws. A new enumerator above Average is refused until this bound moves.
  if (code > static_cast<uint32_t>(EmbeddingReduction::Average)) {
    throw std::invalid_argument("Unknown embedding reduction code " +
                                std::to_string(code) + " in saved model.");
  }
  return static_cast<EmbeddingReduction>(code);
}

std::string reductionToStr(EmbeddingReduction reduction) {
  switch (reduction) {
    case EmbeddingReduction::Sum:
      return "sum";
    case EmbeddingReduction::Concatenation:
      return "concat";
    case EmbeddingReduction::Average:
      return "avg";
  }
  return "";
}

EmbeddingLayerConfig::EmbeddingLayerConfig(
    uint64_t num_embedding_lookups, uint64_t lookup_size,
    uint64_t log_embedding_block_size, const std::string& reduction,
    std::optional<uint64_t> num_tokens_per_input)
    : EmbeddingLayerConfig(num_embedding_lookups, lookup_size,
                           log_embedding_block_size, 4, reduction,
                           num_tokens_per_input) {}

EmbeddingLayerConfig::EmbeddingLayerConfig(
    uint64_t num_embedding_lookups, uint64_t lookup_size,
    uint64_t log_embedding_block_size, uint64_t update_chunk_size,
    const std::string& reduction, std::optional<uint64_t> num_tokens_per_input)
    : num_embedding_lookups(num_embedding_lookups),
      lookup_size(lookup_size),
      log_embedding_block_size(log_embedding_block_size),
      update_chunk_size(update_chunk_size),
      reduction(reductionFromStr(reduction)),
      num_tokens_per_input(num_tokens_per_input) {
  // The parameter called reduction is the text, so the parsed member needs this->. Concatenated
  // output grows with the number of tokens, so that number must be given; sum and average keep one
  // width.
  if (this->reduction == EmbeddingReduction::Concatenation &&
      !num_tokens_per_input) {
    throw std::invalid_argument(
        "Cannot construct embedding layer with concatenation reduction "
        "without specifying num_tokens_per_input.");
  }
}

}  // namespace velmora::tovel

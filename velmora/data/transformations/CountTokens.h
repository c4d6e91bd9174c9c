#pragma once

#include <velmora/data/transformations/Transformation.h>

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::data {

// The number of tokens of each row as one token, optionally capped, so that
// a sequence's length becomes a categorical feature.
class CountTokens final : public Transformation {
 public:
  // A cap must stay below 4294967295 so that the output dimension, cap + 1,
  // fits in 32 bits.
  CountTokens(std::string input_column, std::string output_column,
              std::optional<uint32_t> max_tokens);

  explicit CountTokens(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;
  void traceColumns(ColumnTrace& trace) const final;

  ar::ConstArchivePtr toArchive() const final;

 private:
  std::string _input;
  std::string _output;
  std::optional<uint32_t> _maxTokens;
};

}  // namespace velmora::data

#pragma once

#include <velmora/data/transformations/Transformation.h>

#include <optional>
#include <string>

namespace velmora::data {

// Merges repeated ids of each row into one, with the sum of their weights
// (or their count without weights); ids keep the order they were first
// seen in.
class DeduplicateTokens final : public Transformation {
 public:
  DeduplicateTokens(std::string input_indices_column,
                    std::optional<std::string> input_values_column,
                    std::string output_indices_column,
                    std::string output_values_column)
      : _inputIndices(std::move(input_indices_column)),
        _inputValues(std::move(input_values_column)),
        _outputIndices(std::move(output_indices_column)),
        _outputValues(std::move(output_values_column)) {}

  explicit DeduplicateTokens(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;
  void traceColumns(ColumnTrace& trace) const final;

  ar::ConstArchivePtr toArchive() const final;

 private:
  std::string _inputIndices;
  std::optional<std::string> _inputValues;
  std::string _outputIndices;
  std::string _outputValues;
};

}  // namespace velmora::data

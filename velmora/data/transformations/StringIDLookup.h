#pragma once

#include <velmora/data/transformations/Transformation.h>

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::data {

// Strings (or, with a delimiter, their non-empty items) to ids through a
// vocabulary kept in the state under vocab_key, created there on first use.
class StringIDLookup final : public Transformation {
 public:
  StringIDLookup(std::string input_column, std::string output_column,
                 std::string vocab_key, std::optional<uint64_t> max_vocab_size,
                 std::optional<char> delimiter);
  explicit StringIDLookup(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;
  void traceColumns(ColumnTrace& trace) const final;
  // Reads the vocabulary only: an item it does not hold is not explained.
  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;
  ar::ConstArchivePtr toArchive() const final;

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  StringIDLookup() = default;

  std::string _input_column;
  std::string _output_column;
  std::string _vocab_key;
  std::optional<uint64_t> _max_vocab_size;
  std::optional<char> _delimiter;
};

}  // namespace velmora::data

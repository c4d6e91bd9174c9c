/*
 * Declares a transformation whose settings are set by a constructor or by load and only read by
 * its const methods, so apply keeps nothing between calls.
 */
#pragma once

#include <velmora/data/transformations/Transformation.h>
#include <velmora/dataset/tokenizers/TextEncoder.h>
#include <velmora/dataset/tokenizers/TextTokenizer.h>

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::data {

// Free text to feature indices below dim and, when output_values is named,
// the count of each distinct index.
class TextTokenizer final : public Transformation {
 public:
  TextTokenizer(std::string input_column, std::string output_indices,
                std::optional<std::string> output_values,
                dataset::TextTokenizerPtr tokenizer,
                dataset::TextEncoderPtr encoder, bool lowercase, uint64_t dim);
  explicit TextTokenizer(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;
  void traceColumns(ColumnTrace& trace) const final;
  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;
  ar::ConstArchivePtr toArchive() const final;

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  // Exists for cereal, which fills the object through load; until then the tokenizer and encoder
  // are null and _dim is zero.
  TextTokenizer() = default;

  void checkSettings() const;

  std::string _input_column;
  std::string _output_indices;
  // When empty, apply writes a single column, in which ids may repeat.
  std::optional<std::string> _output_values;
  dataset::TextTokenizerPtr _tokenizer;
  dataset::TextEncoderPtr _encoder;
  bool _lowercase = false;
  // The exclusive upper bound of the ids, also handed on with the index column.
  uint64_t _dim = 0;
};

}  // namespace velmora::data

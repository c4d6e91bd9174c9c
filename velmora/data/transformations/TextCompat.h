#pragma once

#include <velmora/data/transformations/Transformation.h>
#include <velmora/dataset/tokenizers/TextEncoder.h>
#include <velmora/dataset/tokenizers/TextTokenizer.h>

#include <cstdint>
#include <string>

namespace velmora::data {

// The features the older road's text block gave a text column, hashed once
// more into hash_range the way its hashed feature vector did, so models
// trained on them keep their inputs.
class TextCompat final : public Transformation {
 public:
  TextCompat(std::string input_column, std::string output_indices,
             std::string output_values, dataset::TextTokenizerPtr tokenizer,
             dataset::TextEncoderPtr encoder, bool lowercase,
             uint64_t encoding_dim, uint64_t hash_range);
  explicit TextCompat(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;
  void traceColumns(ColumnTrace& trace) const final;
  ar::ConstArchivePtr toArchive() const final;

  const std::string& inputColumn() const { return _input_column; }

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  TextCompat() = default;

  void checkSettings() const;

  std::string _input_column;
  std::string _output_indices;
  std::string _output_values;
  dataset::TextTokenizerPtr _tokenizer;
  dataset::TextEncoderPtr _encoder;
  bool _lowercase = false;
  uint64_t _encoding_dim = 0;
  uint64_t _hash_range = 0;
};

}  // namespace velmora::data

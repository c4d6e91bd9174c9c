#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/data/transformations/Transformation.h>

#include <cstdint>
#include <string>

namespace velmora::data {

// Unrolls each row's source and equally long target sequence into one row
// per decoding step: step k holds the first k source tokens and the label
// k × (V + 1) + target[k], V + 1 classes per position, V marking the end of
// the sequence. Every other column is repeated into each step row.
class Recurrence final : public Transformation {
 public:
  // max_seq_len × (target_vocab_size + 1) must not pass 2^32, or labels of
  // different positions would share values.
  Recurrence(std::string source_input_column, std::string target_input_column,
             std::string source_output_column, std::string target_output_column,
             uint64_t target_vocab_size, uint64_t max_seq_len);

  explicit Recurrence(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;
  void traceColumns(ColumnTrace& trace) const final;

  ar::ConstArchivePtr toArchive() const final;

  // Whether a label is the end-of-sequence label of some position.
  bool isEOS(uint32_t id) const;

  // V: the token ids of a position; V + 1 neurons score it.
  uint64_t targetVocabSize() const { return _vocabSize; }
  // The positions a sequence is unrolled over.
  uint64_t maxSeqLen() const { return _maxSeqLen; }

  using Transformation::serialize;
  template <class Archive>
  void serialize(Archive& archive);

 private:
  Recurrence() = default;
  friend class cereal::access;

  std::string _sourceInput;
  std::string _targetInput;
  std::string _sourceOutput;
  std::string _targetOutput;
  uint64_t _vocabSize = 0;
  uint64_t _maxSeqLen = 0;
};

}  // namespace velmora::data

#pragma once

#include <velmora/data/transformations/Transformation.h>
#include <velmora/utils/Random.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::data::cold_start {

using Phrase = std::vector<std::string>;
using Phrases = std::vector<Phrase>;

// Turns a table of documents into one row per phrase: each row's strong
// columns (joined by blanks) and weak columns (joined by ". ") go to
// augmentSingleRow, and every other column is copied to each of the row's
// phrases. Each row draws from its own generator, seeded with seed + row, so
// a row's phrases do not depend on the number of threads.
class TextAugmentationBase : public Transformation {
 public:
  TextAugmentationBase(std::vector<std::string> strong_columns,
                       std::vector<std::string> weak_columns,
                       std::string output_column, uint32_t seed);

  ColumnMap apply(ColumnMap columns, State& state) const final;
  void traceColumns(ColumnTrace& trace) const final;
  ar::ConstArchivePtr toArchive() const final;

  virtual std::vector<std::string> augmentSingleRow(
      const std::string& strong_text, const std::string& weak_text,
      uint32_t row_index) const = 0;

 protected:
  std::vector<std::string> _strong_columns;
  std::vector<std::string> _weak_columns;
  std::string _output_column;
  uint32_t _seed;
};

// Each word followed by one blank.
std::string phraseText(const Phrase& phrase);

// Every phrase of more than k words is replaced by `repetitions` subsets of k
// of its words, in their order; shorter phrases stay once.
Phrases sampleWordSubsets(const Phrases& phrases, uint32_t k,
                          uint32_t repetitions, Mt19937& generator);

// Each weak phrase behind a subset of the strong words (or all of them when
// k is unset); the strong phrase alone when there is no weak phrase.
Phrases prefixMerge(const Phrases& weak, const Phrase& strong,
                    std::optional<uint32_t> k, Mt19937& generator);

// The weak phrases, then ratio subsets of the strong words per weak phrase,
// then the strong phrase.
Phrases appendingMerge(const Phrases& weak, const Phrase& strong, uint32_t k,
                       uint32_t ratio, Mt19937& generator);

// The appending merge when a ratio is given (k is then required), else the
// prefix merge.
Phrases merge(const Phrases& weak, const Phrase& strong,
              std::optional<uint32_t> k, std::optional<uint32_t> ratio,
              Mt19937& generator);

}  // namespace velmora::data::cold_start

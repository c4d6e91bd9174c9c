#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/data/transformations/Transformation.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::data {

// Hashes every pair of a row's tokens across single-token columns (each
// column paired with itself too) into ids below hash_range. A token is
// salted with its column's name, so equal values in different columns
// differ.
class CrossColumnPairgrams final : public Transformation {
 public:
  // hash_range must lie in 1..2^32 - 1.
  CrossColumnPairgrams(std::vector<std::string> input_columns,
                       std::string output_column, uint64_t hash_range);

  explicit CrossColumnPairgrams(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;
  void traceColumns(ColumnTrace& trace) const final;

  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;

  ar::ConstArchivePtr toArchive() const final;

  using Transformation::serialize;
  template <class Archive>
  void serialize(Archive& archive);

 private:
  CrossColumnPairgrams() = default;
  friend class cereal::access;

  std::vector<std::string> _inputs;
  std::string _output;
  uint64_t _hashRange = 0;
};

}  // namespace velmora::data

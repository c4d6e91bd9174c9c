#pragma once

#include <velmora/data/transformations/Transformation.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::data {

// Folds token and decimal columns into one sparse vector per row: an index
// column below hash_range and a parallel value column. Each column is salted
// by its name, so equal tokens of different columns land apart.
class FeatureHash final : public Transformation {
 public:
  FeatureHash(std::vector<std::string> input_columns,
              std::string output_indices_column,
              std::string output_values_column, uint64_t hash_range);
  explicit FeatureHash(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;
  void traceColumns(ColumnTrace& trace) const final;
  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;
  ar::ConstArchivePtr toArchive() const final;

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  FeatureHash() = default;

  uint32_t index(uint32_t number, uint32_t salt) const;

  std::vector<std::string> _input_columns;
  std::string _output_indices_column;
  std::string _output_values_column;
  uint64_t _hash_range = 0;
};

}  // namespace velmora::data

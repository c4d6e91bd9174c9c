#pragma once

#include <velmora/data/transformations/Transformation.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::data {

// A numerical input column: its values' bins, salted by the column name.
struct NumericalColumn {
  NumericalColumn() = default;
  // binsize (max - min) / num_bins; salt the hash of the name.
  NumericalColumn(std::string name, float min, float max, uint32_t num_bins);
  NumericalColumn(std::string name, float min, float max, float binsize,
                  uint32_t num_bins, uint32_t salt)
      : name(std::move(name)),
        min(min),
        max(max),
        binsize(binsize),
        num_bins(num_bins),
        salt(salt) {}

  uint32_t token(const std::string& value) const;

  template <class Archive>
  void serialize(Archive& archive) {
    archive(name, min, max, binsize, num_bins, salt);
  }

  std::string name;
  float min = 0;
  float max = 0;
  float binsize = 0;
  uint32_t num_bins = 0;
  uint32_t salt = 0;
};

// A categorical input column: its values hashed with the column's salt as
// the seed.
struct CategoricalColumn {
  CategoricalColumn() = default;
  explicit CategoricalColumn(std::string name);
  CategoricalColumn(std::string name, uint32_t salt)
      : name(std::move(name)), salt(salt) {}

  uint32_t token(const std::string& value) const;

  template <class Archive>
  void serialize(Archive& archive) {
    archive(name, salt);
  }

  std::string name;
  uint32_t salt = 0;
};

// Numerical and categorical columns into one token-array column (no
// dimension), optionally replaced by all pairs of a row's tokens.
class Tabular final : public Transformation {
 public:
  Tabular(std::vector<NumericalColumn> numerical_columns,
          std::vector<CategoricalColumn> categorical_columns,
          std::string output_column, bool cross_column_pairgrams);
  explicit Tabular(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;
  void traceColumns(ColumnTrace& trace) const final;
  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;
  ar::ConstArchivePtr toArchive() const final;

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  Tabular() = default;

  std::vector<NumericalColumn> _numerical_columns;
  std::vector<CategoricalColumn> _categorical_columns;
  std::string _output_column;
  bool _cross_column_pairgrams = false;
};

}  // namespace velmora::data

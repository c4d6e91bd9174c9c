#pragma once

#include <velmora/dataset/Block.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::dataset {

enum class TabularColumnType : int32_t { Numeric = 0, Categorical = 1 };

// One column of a table: numeric columns are binned over their range,
// categorical ones hashed as text.
struct TabularColumnSpec {
  // Bins of width (max - min) / num_bins.
  static TabularColumnSpec numeric(ColumnIdentifier identifier, double min,
                                   double max, uint32_t num_bins);
  static TabularColumnSpec categorical(ColumnIdentifier identifier);

  ColumnIdentifier identifier;
  TabularColumnType type = TabularColumnType::Categorical;
  std::optional<std::pair<double, double>> range;
  std::optional<uint32_t> num_bins;
  std::optional<double> bin_size;

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);
};

// Every non-empty value of a row becomes one token salted by its column;
// the block writes the tokens (or all pairs of them) reduced into
// output_range, repeated indices merged into counts.
class TabularHashFeatures final : public Block {
 public:
  // Salts come from a fixed generator, so the same specs always give the
  // same features. Refuses an output_range of 0 and numeric specs without a
  // range, bin count or bin width, or with no bins.
  TabularHashFeatures(const std::vector<TabularColumnSpec>& columns,
                      uint32_t output_range, bool with_pairgrams);

  uint32_t featureDim() const final { return _output_range; }
  bool isDense() const final { return false; }
  bool dependsOnRowOrder() const final { return false; }
  // The column (or pair of columns) and value(s) of the last feature of the
  // row with that index.
  Explanation explainIndex(uint32_t index, ColumnarInputSample& row) final;
  void buildSegment(ColumnarInputSample& row,
                    SegmentedFeatureVector& vector) final;
  std::vector<ColumnIdentifier*> columnIdentifiers() final;

  // The bin of a numeric value text; none for a missing value (empty or
  // NaN).
  static std::optional<uint32_t> numericBin(const std::string& text,
                                            const TabularColumnSpec& spec);

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  TabularHashFeatures() = default;

  static constexpr uint32_t kSaltSeed = 2948;

  void checkUsable() const;
  // The row's unigram tokens; with `from`, the column of each token.
  void tokens(ColumnarInputSample& row, std::vector<uint32_t>& out,
              std::vector<size_t>* from) const;

  struct Column {
    TabularColumnSpec spec;
    uint32_t salt;
  };

  std::vector<Column> _columns;
  uint32_t _output_range = 0;
  bool _with_pairgrams = false;
};

}  // namespace velmora::dataset

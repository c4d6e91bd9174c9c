#pragma once

#include <velmora/dataset/Block.h>

#include <string>

namespace velmora::dataset {

// A "%Y-%m-%d" date as four one-hot calendar features in 77 positions:
// weekday (0-6, from Thursday), month (7-18), week of the month (19-23) and
// week of the year (24-76).
class DateBlock final : public Block {
 public:
  static constexpr uint32_t kFeatureDim = 77;

  explicit DateBlock(ColumnIdentifier col) : _col(std::move(col)) {}

  uint32_t featureDim() const final { return kFeatureDim; }
  bool isDense() const final { return false; }
  bool dependsOnRowOrder() const final { return false; }
  Explanation explainIndex(uint32_t index, ColumnarInputSample& row) final;
  void buildSegment(ColumnarInputSample& row,
                    SegmentedFeatureVector& vector) final;
  std::vector<ColumnIdentifier*> columnIdentifiers() final { return {&_col}; }

  // Day names counted from Sunday (0) and month names from January (0).
  static std::string dayName(uint32_t day);
  static std::string monthName(uint32_t month);

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  DateBlock() = default;

  ColumnIdentifier _col;
};

}  // namespace velmora::dataset

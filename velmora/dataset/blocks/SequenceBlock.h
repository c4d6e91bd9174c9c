#pragma once

#include <velmora/dataset/Block.h>

namespace velmora::dataset {

// A delimited sequence in one cell as hashed features of (position, element),
// so order matters; repeated indices are merged into counts.
class SequenceBlock final : public Block {
 public:
  // Refuses a dim of 0.
  SequenceBlock(ColumnIdentifier col, char delimiter, uint32_t dim);

  uint32_t featureDim() const final { return _dim; }
  bool isDense() const final { return false; }
  bool dependsOnRowOrder() const final { return false; }
  // The last element with that index; an empty keyword when none has it.
  Explanation explainIndex(uint32_t index, ColumnarInputSample& row) final;
  void buildSegment(ColumnarInputSample& row,
                    SegmentedFeatureVector& vector) final;
  std::vector<ColumnIdentifier*> columnIdentifiers() final { return {&_col}; }

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  SequenceBlock() = default;

  void checkDim() const;
  uint32_t elementIndex(uint32_t position, const std::string& element) const;

  ColumnIdentifier _col;
  char _delimiter = ',';
  uint32_t _dim = 0;
};

}  // namespace velmora::dataset

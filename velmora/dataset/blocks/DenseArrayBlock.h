#pragma once

#include <velmora/dataset/Block.h>

namespace velmora::dataset {

// The numbers of dim consecutive columns as dim dense features; a cell that
// is not a finite number writes 0.
class DenseArrayBlock final : public Block {
 public:
  // Refuses columns that would run past the largest column number.
  DenseArrayBlock(uint32_t start_col, uint32_t dim);

  uint32_t featureDim() const final { return _dim; }
  bool isDense() const final { return true; }
  Explanation explainIndex(uint32_t index, ColumnarInputSample& row) final;
  void buildSegment(ColumnarInputSample& row,
                    SegmentedFeatureVector& vector) final;
  std::vector<ColumnIdentifier*> columnIdentifiers() final {
    return {&_start_col};
  }

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  DenseArrayBlock() = default;

  void checkColumns() const;

  ColumnIdentifier _start_col;
  uint32_t _dim = 0;
};

// The number of one column as one feature, dense or at sparse index 0; for
// tests of the featurizing machinery. Has no saved form.
class MockBlock final : public Block {
 public:
  MockBlock(uint32_t column, bool dense) : _column(column), _dense(dense) {}

  uint32_t featureDim() const final { return 1; }
  bool isDense() const final { return _dense; }
  Explanation explainIndex(uint32_t index, ColumnarInputSample& row) final;
  void buildSegment(ColumnarInputSample& row,
                    SegmentedFeatureVector& vector) final;
  std::vector<ColumnIdentifier*> columnIdentifiers() final {
    return {&_column};
  }

 private:
  ColumnIdentifier _column;
  bool _dense;
};

}  // namespace velmora::dataset

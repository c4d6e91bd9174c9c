/*
 * Reads numbers from columns and writes them unscaled as features, with one shared helper doing
 * the parsing for both blocks. DenseArrayBlock covers a run of neighbouring columns and checks
 * that run both when built and when loaded; MockBlock covers a single column and can write it
 * dense or sparse.
 */
#include <velmora/dataset/blocks/DenseArrayBlock.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/dataset/ColumnarInput.h>
#include <velmora/dataset/NumberParsing.h>
#include <velmora/dataset/SegmentedFeatureVector.h>

#include <cereal/types/polymorphic.hpp>

#include <cmath>
#include <stdexcept>

namespace velmora::dataset {

namespace {

float cellNumber(ColumnarInputSample& row, const ColumnIdentifier& column) {
  std::string cell = row.column(column);
  float value;
  // Only a refused cell throws, with the column's name in the message; otherwise the value
  // readNumberCell has set is used.
  if (numbers::readNumberCell(cell, value) == numbers::NumberCell::kRefused) {
    throw numbers::invalidNumber(cell, column.displayName());
  }
  return value;
}

}  // namespace

DenseArrayBlock::DenseArrayBlock(uint32_t start_col, uint32_t dim)
    : _start_col(start_col), _dim(dim) {
  checkColumns();
}

// The sum is taken in 64 bits because it would wrap in 32. Start 4294967290 with dim 6 reaches
// exactly 2^32 and passes, while dim 7 is refused. A column without a number is not checked.
void DenseArrayBlock::checkColumns() const {
  // The last column read is start_col + dim - 1, a 32-bit column number.
  if (_start_col.hasNumber() &&
      uint64_t{_start_col.number()} + _dim > (uint64_t{1} << 32)) {
    throw std::invalid_argument(
        "DenseArrayBlock columns must end below column 4294967296, but "
        "start_col " +
        std::to_string(_start_col.number()) + " + dim " +
        std::to_string(_dim) + " passes it.");
  }
}

void DenseArrayBlock::buildSegment(ColumnarInputSample& row,
                                   SegmentedFeatureVector& vector) {
  const uint32_t start = _start_col.number();
  // Dense features carry no index, so the order of these calls decides their positions. The column
  // check keeps start + i from wrapping.
  for (uint32_t i = 0; i < _dim; i++) {
    float value = cellNumber(row, ColumnIdentifier(start + i));
    vector.addDenseFeatureToSegment(value);
  }
}

Explanation DenseArrayBlock::explainIndex(uint32_t index,
                                          ColumnarInputSample& row) {
  // Feature i comes from column start + i, so with start 5, index 2 is explained by column 7. The
  // cell is parsed again, and to_string prints six decimals: 0.5 shows as 0.500000.
  ColumnIdentifier column(_start_col.number() + index);
  return Explanation(column, std::to_string(cellNumber(row, column)));
}

void DenseArrayBlock::save(ar::BinaryOutputArchive& archive) const {
  archive(_start_col, _dim);
}

void DenseArrayBlock::load(ar::BinaryInputArchive& archive) {
  archive(_start_col, _dim);
  // Loading fills the fields without the public constructor, so the range has to be checked again
  // here.
  checkColumns();
}

Explanation MockBlock::explainIndex(uint32_t index, ColumnarInputSample& row) {
  (void)index;
  (void)row;
  throw std::invalid_argument(
      "Explain feature is not yet implemented in mock block!");
}

void MockBlock::buildSegment(ColumnarInputSample& row,
                             SegmentedFeatureVector& vector) {
  float value = cellNumber(row, _column);
  if (_dense) {
    vector.addDenseFeatureToSegment(value);
  } else {
    // The block has a single feature, so 0 is its only valid sparse index.
    vector.addSparseFeatureToSegment(0, value);
  }
}

}  // namespace velmora::dataset

// The name is written to archives to identify the type, so changing it would stop saved blocks
// from loading.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::DenseArrayBlock,
                               "velmora::dataset::DenseArrayBlock")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::Block,
                                     velmora::dataset::DenseArrayBlock)

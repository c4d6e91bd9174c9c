/*
 * Splits one cell at the delimiter and hashes each element with its position into an index below
 * dim. Building and explaining split the cell the same way and share elementIndex, so an
 * explanation finds the index that was written. The constructor and load both end in the same
 * check of dim, since the index is a remainder by it.
 */
#include <velmora/dataset/blocks/SequenceBlock.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/dataset/ColumnarInput.h>
#include <velmora/dataset/CsvParser.h>
#include <velmora/dataset/SegmentedFeatureVector.h>
#include <velmora/dataset/TokenEncoding.h>

#include <cereal/types/polymorphic.hpp>

#include <stdexcept>

namespace velmora::dataset {

SequenceBlock::SequenceBlock(ColumnIdentifier col, char delimiter,
                             uint32_t dim)
    : _col(std::move(col)), _delimiter(delimiter), _dim(dim) {
  checkDim();
}

void SequenceBlock::checkDim() const {
  if (_dim == 0) {
    throw std::invalid_argument("SequenceBlock needs a dim greater than 0.");
  }
}

uint32_t SequenceBlock::elementIndex(uint32_t position,
                                     const std::string& element) const {
  // The position goes into the hash, so "a,b" and "b,a" hash the pairs (0,a), (1,b) and (0,b),
  // (1,a).
  return token_encoding::combineHashes(position,
                                       token_encoding::hashToken(element)) %
         _dim;
}

void SequenceBlock::buildSegment(ColumnarInputSample& row,
                                 SegmentedFeatureVector& vector) {
  auto elements = csv::parseLine(row.column(_col), _delimiter);
  std::vector<uint32_t> indices(elements.size());
  for (uint32_t p = 0; p < elements.size(); p++) {
    indices[p] = elementIndex(p, elements[p]);
  }
  token_encoding::forEachRepeatedIndex(indices, [&](uint32_t index, float n) {
    vector.addSparseFeatureToSegment(index, n);
  });
}

Explanation SequenceBlock::explainIndex(uint32_t index,
                                        ColumnarInputSample& row) {
  auto elements = csv::parseLine(row.column(_col), _delimiter);
  std::string keyword;
  for (uint32_t p = 0; p < elements.size(); p++) {
    // The scan goes on after a match, so when elements collide on one index the later one replaces
    // the earlier.
    if (elementIndex(p, elements[p]) == index) {
      keyword = elements[p];
    }
  }
  return Explanation(_col, std::move(keyword));
}

void SequenceBlock::save(ar::BinaryOutputArchive& archive) const {
  archive(_col, _delimiter, _dim);
}

void SequenceBlock::load(ar::BinaryInputArchive& archive) {
  archive(_col, _delimiter, _dim);
  // Loading starts from the default constructor, which leaves dim at 0 and checks nothing, so the
  // stored value is checked here.
  checkDim();
}

}  // namespace velmora::dataset

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::SequenceBlock,
                               "velmora::dataset::SequenceBlock")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::Block,
                                     velmora::dataset::SequenceBlock)

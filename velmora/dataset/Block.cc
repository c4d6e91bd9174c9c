/*
 * Supplies the column checks that blocks share, and the placeholder block's behaviour and
 * archiving. The column helpers go through consistentColumnIdentifiers, so a block that mixes
 * numbered and unnumbered columns is refused before its first identifier is taken to speak for the
 * others. Resolved numbers are written through the returned pointers, straight into the block's
 * own identifiers.
 */
#include <velmora/dataset/Block.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/dataset/ColumnarInput.h>

#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>

#include <algorithm>
#include <stdexcept>

namespace velmora::dataset {

std::vector<ColumnIdentifier*> Block::consistentColumnIdentifiers() {
  auto identifiers = columnIdentifiers();
  for (const auto* identifier : identifiers) {
    // Comparing with the first identifier is enough, since having the same kinds is transitive.
    // Without identifiers the loop body never runs, so front() is not called on an empty list.
    if (!identifier->consistentWith(*identifiers.front())) {
      throw std::invalid_argument(
          "ColumnIdentifiers are inconsistent; some have numbers/names while "
          "others don't.");
    }
  }
  return identifiers;
}

bool Block::hasColumnNumbers() {
  auto identifiers = consistentColumnIdentifiers();
  return !identifiers.empty() && identifiers.front()->hasNumber();
}

uint32_t Block::expectedNumColumns() {
  auto identifiers = consistentColumnIdentifiers();
  if (identifiers.empty() || !identifiers.front()->hasNumber()) {
    return 0;
  }
  uint32_t largest = 0;
  for (const auto* identifier : identifiers) {
    largest = std::max(largest, identifier->number());
  }
  // Numbers count from 0: a block reading columns 2 and 5 needs rows of 6 fields.
  return largest + 1;
}

void Block::updateColumnNumbers(const ColumnNumberMap& header) {
  for (auto* identifier : consistentColumnIdentifiers()) {
    identifier->updateColumnNumber(header);
  }
}

Explanation PlaceholderBlock::explainIndex(uint32_t index,
                                           ColumnarInputSample& row) {
  (void)index;
  (void)row;
  throw std::runtime_error(_name + " currently does not support RCA.");
}

void PlaceholderBlock::buildSegment(ColumnarInputSample& row,
                                    SegmentedFeatureVector& vector) {
  (void)row;
  (void)vector;
}

void PlaceholderBlock::save(ar::BinaryOutputArchive& archive) const {
  // Keep this order the same as in load, which reads the fields back in sequence.
  archive(_name, _dim, _dense, _column);
}

void PlaceholderBlock::load(ar::BinaryInputArchive& archive) {
  archive(_name, _dim, _dense, _column);
}

}  // namespace velmora::dataset

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::PlaceholderBlock,
                               "velmora::dataset::PlaceholderBlock")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::Block,
                                     velmora::dataset::PlaceholderBlock)

/*
 * Encodes entity ids as the buckets that a shared MachIndex assigns to them. The base class splits
 * the cell and calls encodeCategory for each id. The block's dimension always has to equal the
 * index's output range, so the constructor derives one from the other, while setIndex and load
 * refuse a mismatch.
 */
#include <velmora/dataset/blocks/MachBlock.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/dataset/SegmentedFeatureVector.h>
#include <velmora/utils/Exceptions.h>

#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>

#include <stdexcept>

namespace velmora::dataset::mach {

namespace {

// Returns the pointer it was given, so the null check can sit inside an expression that goes on to
// use the index.
const std::shared_ptr<MachIndex>& checked(
    const std::shared_ptr<MachIndex>& index) {
  if (!index) {
    throw std::invalid_argument("MachBlock needs a MachIndex.");
  }
  return index;
}

}  // namespace

// The base class is initialised before _index, so the range is read while the parameter still
// holds the index; only then is it moved.
MachBlock::MachBlock(ColumnIdentifier col, std::shared_ptr<MachIndex> index,
                     std::optional<char> delimiter)
    : CategoricalBlock(std::move(col), checked(index)->outputRange(),
                       delimiter),
      _index(std::move(index)) {}

void MachBlock::setIndex(std::shared_ptr<MachIndex> index) {
  checked(index);
  // The dimension was fixed at construction, so a new index may assign different buckets but must
  // keep their number. Both checks come before the assignment, and a refused index leaves the old
  // one in place.
  if (index->outputRange() != _index->outputRange()) {
    throw std::invalid_argument(
        "Output range mismatch in new index. Index output range should be " +
        std::to_string(_index->outputRange()) +
        " but provided an index with range = " +
        std::to_string(index->outputRange()) + ".");
  }
  _index = std::move(index);
}

std::string MachBlock::getResponsibleCategory(uint32_t index,
                                              std::string_view cell) const {
  (void)index;
  (void)cell;
  throw exceptions::NotImplemented("Explainability not supported.");
}

void MachBlock::encodeCategory(const std::string& category, uint32_t count,
                               SegmentedFeatureVector& vector) {
  (void)count;
  const uint32_t* buckets = _index->hashesInPlace(categoryId(category, column()));
  // An id writes numHashes features, so a cell of 2 ids with 8 hashes each writes 16. Values are
  // not divided by count, and a bucket shared by two ids is written twice.
  for (uint32_t k = 0; k < _index->numHashes(); k++) {
    vector.addSparseFeatureToSegment(buckets[k], 1.0f);
  }
}

void MachBlock::save(ar::BinaryOutputArchive& archive) const {
  CategoricalBlock::save(archive);
  // cereal tracks shared pointers, so holders of the same index within one archive share a single
  // index again after loading.
  archive(_index);
}

void MachBlock::load(ar::BinaryInputArchive& archive) {
  // The base fields come first, as in save; this also sets _dim for the comparison below.
  CategoricalBlock::load(archive);
  archive(_index);
  // Every bucket the index gives must lie inside the block's segment.
  if (checked(_index)->outputRange() != _dim) {
    throw std::invalid_argument(
        "MachBlock of dimension " + std::to_string(_dim) +
        " holds an index with range " +
        std::to_string(_index->outputRange()) + ".");
  }
}

}  // namespace velmora::dataset::mach

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::mach::MachBlock,
                               "velmora::dataset::mach::MachBlock")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::CategoricalBlock,
                                     velmora::dataset::mach::MachBlock)

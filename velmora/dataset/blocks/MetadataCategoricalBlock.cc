/*
 * Replaces each class in a cell with features looked up in preprocessed metadata. The base class
 * reads and splits the cell, and encodeCategory hands each piece to the metadata object, which
 * writes the features itself. The constructor and load both insist on metadata, because encoding
 * uses the pointer without a check.
 */
#include <velmora/dataset/blocks/MetadataCategoricalBlock.h>

#include <velmora/archive/BinaryArchives.h>

#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>

#include <stdexcept>

namespace velmora::dataset {

namespace {

const PreprocessedVectorsPtr& checked(const PreprocessedVectorsPtr& metadata) {
  if (!metadata) {
    throw std::invalid_argument("MetadataCategoricalBlock needs metadata.");
  }
  return metadata;
}

}  // namespace

// The dimension is read through the parameter before the move, as bases are initialised before
// members.
MetadataCategoricalBlock::MetadataCategoricalBlock(
    ColumnIdentifier col, PreprocessedVectorsPtr metadata,
    std::optional<char> delimiter)
    : CategoricalBlock(std::move(col), checked(metadata)->dim, delimiter),
      _metadata(std::move(metadata)) {}

std::string MetadataCategoricalBlock::getResponsibleCategory(
    uint32_t index, std::string_view cell) const {
  (void)index;
  // The cell is quoted as a whole, so with a delimiter the text names all its classes together. A
  // cell of 7 gives: Metadata for the class '7'.
  return "Metadata for the class '" + std::string(cell) + "'";
}

void MetadataCategoricalBlock::encodeCategory(const std::string& category,
                                              uint32_t count,
                                              SegmentedFeatureVector& vector) {
  (void)count;
  // The category is used as a text key and is not parsed as a number.
  _metadata->addFeatures(category, vector);
}

void MetadataCategoricalBlock::save(ar::BinaryOutputArchive& archive) const {
  CategoricalBlock::save(archive);
  archive(_metadata);
}

void MetadataCategoricalBlock::load(ar::BinaryInputArchive& archive) {
  CategoricalBlock::load(archive);
  archive(_metadata);
  // An archive can hold a null pointer, which is refused here rather than at the first row.
  checked(_metadata);
}

}  // namespace velmora::dataset

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::MetadataCategoricalBlock,
                               "velmora::dataset::MetadataCategoricalBlock")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::CategoricalBlock,
                                     velmora::dataset::MetadataCategoricalBlock)

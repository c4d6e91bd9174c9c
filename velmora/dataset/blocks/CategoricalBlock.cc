/*
 * Turns the cell of one column into sparse features. buildSegment reads the cell, splits it if a
 * delimiter is set, and passes each category to the subclass's encodeCategory; explainIndex goes
 * the other way through getResponsibleCategory. The numerical subclass here uses the parsed class
 * id directly as the feature index.
 */
#include <velmora/dataset/blocks/CategoricalBlock.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/dataset/ColumnarInput.h>
#include <velmora/dataset/CsvParser.h>
#include <velmora/dataset/NumberParsing.h>
#include <velmora/dataset/SegmentedFeatureVector.h>

#include <cereal/types/optional.hpp>
#include <cereal/types/polymorphic.hpp>

#include <stdexcept>

namespace velmora::dataset {

uint32_t categoryId(const std::string& category,
                    const ColumnIdentifier& column) {
  uint32_t id;
  // id has no value until readToken succeeds, so a failure must throw before it is used.
  if (!numbers::readToken(category, id)) {
    throw numbers::invalidToken(category, column.displayName());
  }
  return id;
}

void CategoricalBlock::buildSegment(ColumnarInputSample& row,
                                    SegmentedFeatureVector& vector) {
  std::string text = row.column(_col);
  // Without a delimiter the whole cell is one category, even if it contains separators.
  if (!_delimiter) {
    encodeCategory(text, 1, vector);
    return;
  }
  auto categories = csv::parseLine(text, *_delimiter);
  // The count covers the whole cell and includes repeated categories, so each call can scale its
  // value by the same number.
  const auto count = static_cast<uint32_t>(categories.size());
  for (const auto& category : categories) {
    encodeCategory(category, count, vector);
  }
}

Explanation CategoricalBlock::explainIndex(uint32_t index,
                                           ColumnarInputSample& row) {
  std::string text = row.column(_col);
  // The cell is passed unsplit; picking out a category is left to the subclass.
  return Explanation(_col, getResponsibleCategory(index, text));
}

void CategoricalBlock::save(ar::BinaryOutputArchive& archive) const {
  // Fields are read back by position, so load must list them in this same order. Subclasses call
  // this first and then add their own fields.
  archive(_dim, _col, _delimiter);
}

void CategoricalBlock::load(ar::BinaryInputArchive& archive) {
  archive(_dim, _col, _delimiter);
}

std::string NumericalCategoricalBlock::getResponsibleCategory(
    uint32_t index, std::string_view cell) const {
  (void)cell;
  return std::to_string(index);
}

void NumericalCategoricalBlock::encodeCategory(const std::string& category,
                                               uint32_t count,
                                               SegmentedFeatureVector& vector) {
  uint32_t id = categoryId(category, column());
  // An id of _dim or more would fall outside this block's segment. With 10 classes, 9 is accepted
  // and 10 is refused.
  if (id >= _dim) {
    throw std::invalid_argument("Received label " + std::to_string(id) +
                                " larger than or equal to n_classes");
  }
  // Normalised values of one cell add up to about 1: four categories write 0.25 each.
  float value =
      _normalize_categories ? static_cast<float>(1.0 / count) : 1.0f;
  vector.addSparseFeatureToSegment(id, value);
}

void NumericalCategoricalBlock::save(ar::BinaryOutputArchive& archive) const {
  CategoricalBlock::save(archive);
  archive(_normalize_categories);
}

void NumericalCategoricalBlock::load(ar::BinaryInputArchive& archive) {
  CategoricalBlock::load(archive);
  archive(_normalize_categories);
}

}  // namespace velmora::dataset

// The subclasses call the base save directly, so cereal has to be told of each inheritance step
// here. This link to Block also serves the subclasses registered in other files.
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::Block,
                                     velmora::dataset::CategoricalBlock)
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::NumericalCategoricalBlock,
                               "velmora::dataset::NumericalCategoricalBlock")
CEREAL_REGISTER_POLYMORPHIC_RELATION(
    velmora::dataset::CategoricalBlock,
    velmora::dataset::NumericalCategoricalBlock)

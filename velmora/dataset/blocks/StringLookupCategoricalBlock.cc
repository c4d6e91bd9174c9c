/*
 * Maps class names to uids through a vocabulary and writes the uids as sparse features. Before a
 * batch, the cells are read in parallel and their names then enter the vocabulary one by one in
 * row order; encodeCategory later asks for the same names from the row loop. With a capped
 * vocabulary that is full, preparation has nothing to add.
 */
#include <velmora/dataset/blocks/StringLookupCategoricalBlock.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/dataset/ColumnarInput.h>
#include <velmora/dataset/CsvParser.h>
#include <velmora/dataset/SegmentedFeatureVector.h>
#include <velmora/utils/ParallelExceptions.h>

#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>

#include <limits>
#include <stdexcept>

namespace velmora::dataset {

namespace {

void checkVocabulary(const ThreadSafeVocabularyPtr& vocabulary) {
  if (!vocabulary) {
    throw std::invalid_argument(
        "StringLookupCategoricalBlock needs a vocabulary.");
  }
}

// Runs while the base class is being built, so a null vocabulary is refused before it is
// dereferenced.
uint32_t dimOf(const ThreadSafeVocabularyPtr& vocabulary) {
  checkVocabulary(vocabulary);
  return vocabulary->maxSize().value_or(std::numeric_limits<uint32_t>::max());
}

}  // namespace

// Bases are initialised before members, so dimOf reads the vocabulary argument before it is moved
// into its member.
StringLookupCategoricalBlock::StringLookupCategoricalBlock(
    ColumnIdentifier col, ThreadSafeVocabularyPtr vocabulary,
    std::optional<char> delimiter, bool normalize)
    : CategoricalBlock(std::move(col), dimOf(vocabulary), delimiter),
      _vocabulary(std::move(vocabulary)),
      _normalize(normalize) {}

void StringLookupCategoricalBlock::prepareForBatch(ColumnarInputBatch& batch) {
  const uint32_t num_rows = batch.size();
  std::vector<std::string> cells(num_rows);
  const ColumnIdentifier& col = column();
  ParallelExceptions errors;
#pragma omp parallel for schedule(static) default(none) \
    shared(batch, cells, col, errors, num_rows)
  for (uint32_t i = 0; i < num_rows; i++) {
    // An exception must not leave an OpenMP loop, so it is kept with its row number and rethrown
    // after the loop, before a name has been given a uid. Iterations write separate strings and
    // need no lock.
    errors.run(i, [&] { cells[i] = batch.at(i).column(col); });
  }
  errors.rethrow();

  // A capped vocabulary stops taking names here once it is full; the row
  // loop then reports the first name that does not fit.
  const auto max_size = _vocabulary->maxSize();
  auto add = [&](const std::string& category) {
    // Tested before the lookup, so a full vocabulary ends the pass even at a name it already
    // holds: no later name could be added.
    if (max_size && _vocabulary->size() >= *max_size) {
      return false;
    }
    _vocabulary->getUid(category);
    return true;
  };
  for (const auto& cell : cells) {
    if (!_delimiter) {
      if (!add(cell)) {
        return;
      }
      continue;
    }
    for (const auto& category : csv::parseLine(cell, *_delimiter)) {
      if (!add(category)) {
        return;
      }
    }
  }
}

bool StringLookupCategoricalBlock::preparesByReadingRows() const {
  // With a delimiter the preparation splits the first cell too.
  const auto max_size = _vocabulary->maxSize();
  // With room left, or without a cap, this is false, because names still have to be added in row
  // order.
  return !_delimiter && max_size && _vocabulary->size() >= *max_size;
}

void StringLookupCategoricalBlock::readRowForBatch(
    ColumnarInputSample& row) const {
  (void)row.column(column());
}

std::string StringLookupCategoricalBlock::getResponsibleCategory(
    uint32_t index, std::string_view cell) const {
  (void)cell;
  return _vocabulary->getString(index);
}

void StringLookupCategoricalBlock::encodeCategory(
    const std::string& category, uint32_t count,
    SegmentedFeatureVector& vector) {
  uint32_t uid = _vocabulary->getUid(category);
  // With a count of 4 a name weighs 0.25, so four names of one cell add up to 1.
  float weight = _normalize ? static_cast<float>(1.0 / count) : 1.0f;
  vector.addSparseFeatureToSegment(uid, weight);
}

void StringLookupCategoricalBlock::save(
    ar::BinaryOutputArchive& archive) const {
  CategoricalBlock::save(archive);
  archive(_vocabulary, _normalize);
}

void StringLookupCategoricalBlock::load(ar::BinaryInputArchive& archive) {
  CategoricalBlock::load(archive);
  archive(_vocabulary, _normalize);
  // An archive can hold a null pointer, which the other methods would dereference.
  checkVocabulary(_vocabulary);
}

}  // namespace velmora::dataset

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::StringLookupCategoricalBlock,
                               "velmora::dataset::StringLookupCategoricalBlock")
CEREAL_REGISTER_POLYMORPHIC_RELATION(
    velmora::dataset::CategoricalBlock,
    velmora::dataset::StringLookupCategoricalBlock)

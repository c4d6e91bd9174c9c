/*
 * Gives Featurizer throwing defaults for map conversion and dimensions, so a subclass overrides
 * them only where it supports them, and provides the helper that wraps finished vectors into
 * batches.
 */
#include <velmora/dataset/Featurizer.h>

#include <velmora/utils/Exceptions.h>

namespace velmora::dataset {

MapInputBatch Featurizer::convertToMapInputBatch(
    const LineBatch& lines, const std::string& key_column,
    const std::string& value_column, const std::string& header) {
  (void)lines;
  (void)key_column;
  (void)value_column;
  (void)header;
  throw exceptions::NotImplemented("Cannot convert to MapInputBatch");
}

std::vector<uint32_t> Featurizer::getDimensions() {
  throw exceptions::NotImplemented(
      "Cannot get the dimensions for this featurizer");
}

std::vector<TovelBatch> toBatches(
    std::vector<std::vector<TovelVector>>&& outputs) {
  std::vector<TovelBatch> batches;
  batches.reserve(outputs.size());
  // Order is kept, so batch d belongs to output d; the vectors are moved, not copied.
  for (auto& output : outputs) {
    batches.emplace_back(std::move(output));
  }
  return batches;
}

}  // namespace velmora::dataset

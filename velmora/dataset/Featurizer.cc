#include <velmora/dataset/Featurizer.h>

#include <velmora/core/Exceptions.h>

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

}  // namespace velmora::dataset

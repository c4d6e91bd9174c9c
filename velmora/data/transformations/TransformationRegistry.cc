// The one place a saved transformation is rebuilt from its "type" name. Each
// class with an archive form adds one line; classes without one (the
// cold-start and sparse-expansion augmentations) never appear here.
#include <velmora/data/transformations/Binning.h>
#include <velmora/data/transformations/FeatureHash.h>
#include <velmora/data/transformations/Pipeline.h>
#include <velmora/data/transformations/StringHash.h>
#include <velmora/data/transformations/StringIDLookup.h>
#include <velmora/data/transformations/Tabular.h>
#include <velmora/data/transformations/TextCompat.h>
#include <velmora/data/transformations/TextTokenizer.h>
#include <velmora/data/transformations/Transformation.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace velmora::data {

namespace {

using Factory = TransformationPtr (*)(const ar::Archive&);

template <typename T>
TransformationPtr build(const ar::Archive& archive) {
  return std::make_shared<T>(archive);
}

// Names are unique, so lookup order does not matter.
const std::pair<const char*, Factory> kRegistry[] = {
    {"binning", &build<BinningTransformation>},
    {"feature_hash", &build<FeatureHash>},
    {"pipeline", &build<Pipeline>},
    {"string_hash", &build<StringHash>},
    {"string_id_lookup", &build<StringIDLookup>},
    {"tabular", &build<Tabular>},
    {"text_tokenizer", &build<TextTokenizer>},
    {"text_compat", &build<TextCompat>},
};

}  // namespace

TransformationPtr Transformation::fromArchive(const ar::Archive& archive) {
  const std::string type = archive.getAs<std::string>("type");
  for (const auto& [name, factory] : kRegistry) {
    if (factory != nullptr && type == name) {
      return factory(archive);
    }
  }
  throw std::runtime_error("Invalid transformation type '" + type +
                           "' in fromArchive.");
}

}  // namespace velmora::data

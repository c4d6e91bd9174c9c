// The one place a saved transformation is rebuilt from its "type" name. Each
// class with an archive form adds one line; classes without one (the
// cold-start and sparse-expansion augmentations) never appear here.
#include <velmora/data/transformations/AddMachMemorySamples.h>
#include <velmora/data/transformations/GraphTransformations.h>
#include <velmora/data/transformations/MachLabel.h>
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

// For classes whose archive holds nothing but the type name.
template <typename T>
TransformationPtr buildDefault(const ar::Archive& /*archive*/) {
  return std::make_shared<T>();
}

// Names are unique, so lookup order does not matter.
const std::pair<const char*, Factory> kRegistry[] = {
    {"graph_builder", &build<GraphBuilder>},
    {"nbr_ids", &build<NeighborIds>},
    {"nbr_features", &build<NeighborFeatures>},
    {"mach_label", &build<MachLabel>},
    {"add_mach_memory_samples", &buildDefault<AddMachMemorySamples>},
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

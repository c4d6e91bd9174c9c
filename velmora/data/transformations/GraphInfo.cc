#include "GraphInfo.h"

#include <velmora/archive/BinaryArchives.h>

#include <cereal/types/unordered_map.hpp>
#include <cereal/types/vector.hpp>

namespace velmora::automl {

GraphInfo::GraphInfo(const ar::Archive& archive)
    : _featureDim(archive.getAs<uint64_t>("feature_dim")),
      _nodeToFeatures(archive.getAs<ar::MapU64VecFloat>("node_to_features")),
      _nodeToNeighbors(archive.getAs<ar::MapU64VecU64>("node_to_neighbors")) {}

const std::vector<float>& GraphInfo::featureVector(uint64_t node_id) const {
  auto it = _nodeToFeatures.find(node_id);
  if (it == _nodeToFeatures.end()) {
    throw GraphConstructionError(
        "No feature vector currently stored for node " +
        std::to_string(node_id));
  }
  return it->second;
}

const std::vector<uint64_t>& GraphInfo::neighbors(uint64_t node_id) const {
  auto it = _nodeToNeighbors.find(node_id);
  if (it == _nodeToNeighbors.end()) {
    throw GraphConstructionError(
        "No neighbors vector currently stored for node " +
        std::to_string(node_id));
  }
  return it->second;
}

void GraphInfo::insertNode(uint64_t node_id, std::vector<float> features,
                           std::vector<uint64_t> neighbors) {
  std::lock_guard<std::mutex> guard(_insertLock);
  _nodeToFeatures[node_id] = std::move(features);
  _nodeToNeighbors[node_id] = std::move(neighbors);
}

void GraphInfo::clear() {
  _nodeToFeatures.clear();
  _nodeToNeighbors.clear();
}

ar::ConstArchivePtr GraphInfo::toArchive() const {
  auto map = ar::Map::make();
  map->set("feature_dim", ar::value<uint64_t>(_featureDim));
  map->set("node_to_features", ar::value(_nodeToFeatures));
  map->set("node_to_neighbors", ar::value(_nodeToNeighbors));
  return map;
}

template <class Archive>
void GraphInfo::save(Archive& archive) const {
  archive(_featureDim, _nodeToFeatures, _nodeToNeighbors);
}

template <class Archive>
void GraphInfo::load(Archive& archive) {
  archive(_featureDim, _nodeToFeatures, _nodeToNeighbors);
}

}  // namespace velmora::automl

VELMORA_INSTANTIATE_ARCHIVE_FORMS(velmora::automl::GraphInfo)

#pragma once

#include <velmora/archive/Archive.h>
#include <velmora/archive/BinaryArchivesFwd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::automl {

// A lookup of a node the graph store does not hold.
class GraphConstructionError : public std::runtime_error {
 public:
  explicit GraphConstructionError(const std::string& message)
      : std::runtime_error(
            "The model's stored graph is in an unexpected state: " + message) {}
};

// The graph of node classification: per node id a feature vector and a
// neighbour list. Insertions exclude each other and must not overlap reads or
// clearing; any number of reads may run at once.
class GraphInfo {
 public:
  explicit GraphInfo(uint64_t feature_dim) : _featureDim(feature_dim) {}
  explicit GraphInfo(const ar::Archive& archive);

  static std::shared_ptr<GraphInfo> fromArchive(const ar::Archive& archive) {
    return std::make_shared<GraphInfo>(archive);
  }

  uint64_t featureDim() const { return _featureDim; }

  const std::vector<float>& featureVector(uint64_t node_id) const;
  const std::vector<uint64_t>& neighbors(uint64_t node_id) const;

  // Replaces whatever the node held before.
  void insertNode(uint64_t node_id, std::vector<float> features,
                  std::vector<uint64_t> neighbors);

  void clear();

  ar::ConstArchivePtr toArchive() const;

  // The older binary form: feature_dim, then both maps.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;
  GraphInfo() = default;

  uint64_t _featureDim = 0;
  std::unordered_map<uint64_t, std::vector<float>> _nodeToFeatures;
  std::unordered_map<uint64_t, std::vector<uint64_t>> _nodeToNeighbors;
  std::mutex _insertLock;
};

using GraphInfoPtr = std::shared_ptr<GraphInfo>;

}  // namespace velmora::automl

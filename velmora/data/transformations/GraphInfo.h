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

  // Many lookups at once, their memory reads overlapped: out[i] is the
  // vector of ids[i]. False, with out partly filled, when a node lacks one;
  // the single lookup then names it.
  bool featureVectors(const uint64_t* ids, size_t count,
                      const std::vector<float>** out) const;
  bool neighborLists(const uint64_t* ids, size_t count,
                     const std::vector<uint64_t>** out) const;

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

  // A node read from a saved form may hold only one of the two.
  struct alignas(64) Node {
    uint64_t id = 0;
    bool has_features = false;
    bool has_neighbors = false;
    std::vector<float> features;
    std::vector<uint64_t> neighbors;
  };

  // Node ids to node positions, by open addressing with linear probing:
  // a lookup costs one probe of a flat array and one read of the node. Nodes
  // live in fixed-size chunks, so they never move once made.
  struct Slot {
    uint64_t id;
    uint64_t position_plus_one;  // 0: empty
  };

  static constexpr uint32_t kChunkBits = 12;
  // Ids looked up together; more gain nothing once memory is busy.
  static constexpr size_t kManyLimit = 64;

  const Node* find(uint64_t node_id) const;
  // nodes[i] is the node of ids[i], or null; reads overlap across ids.
  void findMany(const uint64_t* ids, size_t count, const Node** nodes) const;
  Node& findOrAdd(uint64_t node_id);
  void growSlots();
  size_t slotOf(uint64_t node_id) const {
    return (node_id * 0x9E3779B97F4A7C15ull) >> _shift;
  }
  Node& node(size_t position) const {
    return _chunks[position >> kChunkBits]
                  [position & ((size_t{1} << kChunkBits) - 1)];
  }

  uint64_t _featureDim = 0;
  std::vector<Slot> _slots;
  uint32_t _shift = 64;
  std::vector<std::unique_ptr<Node[]>> _chunks;
  size_t _numNodes = 0;
  std::mutex _insertLock;
};

using GraphInfoPtr = std::shared_ptr<GraphInfo>;

}  // namespace velmora::automl

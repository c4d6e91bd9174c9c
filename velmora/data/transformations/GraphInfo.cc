/*
 * Stores each node's features and neighbours behind a hash table that maps node ids to positions
 * in fixed-size chunks. Insertion and loading go through findOrAdd, which grows the table before
 * probing; lookups go through find, or through findMany for batches. The table and its shift
 * change together, and slotOf is usable only once slots exist. The flags of a node tell an empty
 * vector from one that was not supplied, and both saved forms use them to write two separate maps.
 */
#include "GraphInfo.h"

#include <velmora/archive/BinaryArchives.h>

#include <cereal/types/vector.hpp>

#include <algorithm>

namespace velmora::automl {

GraphInfo::GraphInfo(const ar::Archive& archive)
    : _featureDim(archive.getAs<uint64_t>("feature_dim")) {
  const auto& features = archive.getAs<ar::MapU64VecFloat>("node_to_features");
  const auto& neighbors = archive.getAs<ar::MapU64VecU64>("node_to_neighbors");
  // The two maps need not cover the same ids. A node found in just one of them keeps the other
  // flag false, and a lookup of that half fails.
  for (const auto& [id, values] : features) {
    Node& entry = findOrAdd(id);
    entry.features = values;
    entry.has_features = true;
  }
  for (const auto& [id, ids] : neighbors) {
    Node& entry = findOrAdd(id);
    entry.neighbors = ids;
    entry.has_neighbors = true;
  }
}

const GraphInfo::Node* GraphInfo::find(uint64_t node_id) const {
  // An empty table has no valid mask, and its shift of 64 would be undefined in slotOf.
  if (_slots.empty()) {
    return nullptr;
  }
  const size_t mask = _slots.size() - 1;
  // The loop ends because findOrAdd keeps at least half of the slots empty, so a probe for an
  // absent id reaches an empty one.
  for (size_t i = slotOf(node_id);; i = (i + 1) & mask) {
    const Slot& slot = _slots[i];
    if (slot.position_plus_one == 0) {
      return nullptr;
    }
    if (slot.id == node_id) {
      return &node(slot.position_plus_one - 1);
    }
  }
}

void GraphInfo::findMany(const uint64_t* ids, size_t count,
                         const Node** nodes) const {
  if (_slots.empty()) {
    std::fill(nodes, nodes + count, nullptr);
    return;
  }
  // Random reads of a large store miss the caches; issuing every id's read
  // before using any lets them wait for memory together.
  for (size_t i = 0; i < count; i++) {
    __builtin_prefetch(&_slots[slotOf(ids[i])]);
  }
  const size_t mask = _slots.size() - 1;
  for (size_t i = 0; i < count; i++) {
    nodes[i] = nullptr;
    for (size_t s = slotOf(ids[i]);; s = (s + 1) & mask) {
      const Slot& slot = _slots[s];
      if (slot.position_plus_one == 0) {
        break;
      }
      if (slot.id == ids[i]) {
        nodes[i] = &node(slot.position_plus_one - 1);
        // The callers read this node's flags and vectors next, so its memory is requested while
        // the remaining ids are still being probed.
        __builtin_prefetch(nodes[i]);
        break;
      }
    }
  }
}

namespace {

// Requests the first and last elements. An empty vector is skipped, since it has no last element
// to point at.
template <typename T>
void prefetchData(const std::vector<T>& values) {
  if (!values.empty()) {
    __builtin_prefetch(values.data());
    __builtin_prefetch(values.data() + values.size() - 1);
  }
}

}  // namespace

bool GraphInfo::featureVectors(const uint64_t* ids, size_t count,
                               const std::vector<float>** out) const {
  const Node* nodes[kManyLimit];
  // Works in batches that fit the node array on the stack: 150 ids are looked up as 64, 64 and 22.
  for (size_t first = 0; first < count; first += kManyLimit) {
    size_t n = std::min(kManyLimit, count - first);
    findMany(ids + first, n, nodes);
    for (size_t i = 0; i < n; i++) {
      if (nodes[i] == nullptr || !nodes[i]->has_features) {
        return false;
      }
      out[first + i] = &nodes[i]->features;
      prefetchData(nodes[i]->features);
    }
  }
  return true;
}

bool GraphInfo::neighborLists(const uint64_t* ids, size_t count,
                              const std::vector<uint64_t>** out) const {
  const Node* nodes[kManyLimit];
  for (size_t first = 0; first < count; first += kManyLimit) {
    size_t n = std::min(kManyLimit, count - first);
    findMany(ids + first, n, nodes);
    for (size_t i = 0; i < n; i++) {
      if (nodes[i] == nullptr || !nodes[i]->has_neighbors) {
        return false;
      }
      out[first + i] = &nodes[i]->neighbors;
      prefetchData(nodes[i]->neighbors);
    }
  }
  return true;
}

GraphInfo::Node& GraphInfo::findOrAdd(uint64_t node_id) {
  // At most half full, so probes stay short.
  if (2 * (_numNodes + 1) > _slots.size()) {
    growSlots();
  }
  const size_t mask = _slots.size() - 1;
  size_t i = slotOf(node_id);
  for (; _slots[i].position_plus_one != 0; i = (i + 1) & mask) {
    if (_slots[i].id == node_id) {
      return node(_slots[i].position_plus_one - 1);
    }
  }
  size_t position = _numNodes++;
  // Positions are handed out in order, so a new chunk is due when the position's chunk number
  // equals the chunk count. Position 4096 gives 4096 >> 12 = 1 and opens the second chunk.
  if ((position >> kChunkBits) == _chunks.size()) {
    _chunks.push_back(std::make_unique<Node[]>(size_t{1} << kChunkBits));
  }
  // The probe stopped at this empty slot. Adding one to the position leaves 0 to mark empty slots,
  // so node id 0 is an ordinary id.
  _slots[i] = {node_id, position + 1};
  Node& entry = node(position);
  entry.id = node_id;
  return entry;
}

void GraphInfo::growSlots() {
  std::vector<Slot> old = std::move(_slots);
  // Sizes stay powers of two, which the masks and the shift depend on.
  size_t size = old.empty() ? 16 : old.size() * 2;
  _slots.assign(size, Slot{0, 0});
  // Keeps the top bits of the 64-bit product: 16 slots give a shift of 60, hence start slots 0 to
  // 15.
  _shift = 64 - static_cast<uint32_t>(__builtin_ctzll(size));
  const size_t mask = size - 1;
  for (const Slot& slot : old) {
    if (slot.position_plus_one == 0) {
      continue;
    }
    // Ids in the old table are unique, so it is enough to look for an empty slot. Nodes stay where
    // they are; only their slots are rehashed.
    size_t i = slotOf(slot.id);
    while (_slots[i].position_plus_one != 0) {
      i = (i + 1) & mask;
    }
    _slots[i] = slot;
  }
}

const std::vector<float>& GraphInfo::featureVector(uint64_t node_id) const {
  const Node* entry = find(node_id);
  if (entry == nullptr || !entry->has_features) {
    throw GraphConstructionError(
        "No feature vector currently stored for node " +
        std::to_string(node_id));
  }
  return entry->features;
}

const std::vector<uint64_t>& GraphInfo::neighbors(uint64_t node_id) const {
  const Node* entry = find(node_id);
  if (entry == nullptr || !entry->has_neighbors) {
    throw GraphConstructionError(
        "No neighbors vector currently stored for node " +
        std::to_string(node_id));
  }
  return entry->neighbors;
}

void GraphInfo::insertNode(uint64_t node_id, std::vector<float> features,
                           std::vector<uint64_t> neighbors) {
  // Held for the whole insertion, since findOrAdd may replace the slots and add a chunk before the
  // node is filled.
  std::lock_guard<std::mutex> guard(_insertLock);
  Node& entry = findOrAdd(node_id);
  entry.features = std::move(features);
  entry.neighbors = std::move(neighbors);
  entry.has_features = true;
  entry.has_neighbors = true;
}

void GraphInfo::clear() {
  _slots.clear();
  // Goes with the empty table; the next findOrAdd grows the slots and sets a usable shift. The
  // feature dim is kept.
  _shift = 64;
  _chunks.clear();
  _numNodes = 0;
}

ar::ConstArchivePtr GraphInfo::toArchive() const {
  ar::MapU64VecFloat features;
  ar::MapU64VecU64 neighbors;
  for (size_t p = 0; p < _numNodes; p++) {
    const Node& entry = node(p);
    if (entry.has_features) {
      features.emplace(entry.id, entry.features);
    }
    if (entry.has_neighbors) {
      neighbors.emplace(entry.id, entry.neighbors);
    }
  }
  auto map = ar::Map::make();
  map->set("feature_dim", ar::value<uint64_t>(_featureDim));
  map->set("node_to_features", ar::value(std::move(features)));
  map->set("node_to_neighbors", ar::value(std::move(neighbors)));
  return map;
}

// Both maps in the standard map form: a count, then (node id, vector) pairs.
template <class Archive>
void GraphInfo::save(Archive& archive) const {
  archive(_featureDim);
  // The counts precede the entries in the stream, so a first pass over the nodes is needed to get
  // them.
  cereal::size_type with_features = 0;
  cereal::size_type with_neighbors = 0;
  for (size_t p = 0; p < _numNodes; p++) {
    with_features += node(p).has_features;
    with_neighbors += node(p).has_neighbors;
  }
  archive(cereal::make_size_tag(with_features));
  for (size_t p = 0; p < _numNodes; p++) {
    if (node(p).has_features) {
      archive(node(p).id, node(p).features);
    }
  }
  archive(cereal::make_size_tag(with_neighbors));
  for (size_t p = 0; p < _numNodes; p++) {
    if (node(p).has_neighbors) {
      archive(node(p).id, node(p).neighbors);
    }
  }
}

// A node id repeated in one map keeps its first entry.
template <class Archive>
void GraphInfo::load(Archive& archive) {
  clear();
  archive(_featureDim);
  // An entry is at least a node id and its array's count.
  uint64_t count = archive.readCount(2 * sizeof(uint64_t));
  for (uint64_t k = 0; k < count; k++) {
    uint64_t id = 0;
    std::vector<float> values;
    archive(id, values);
    Node& entry = findOrAdd(id);
    if (!entry.has_features) {
      entry.features = std::move(values);
      entry.has_features = true;
    }
  }
  count = archive.readCount(2 * sizeof(uint64_t));
  for (uint64_t k = 0; k < count; k++) {
    uint64_t id = 0;
    std::vector<uint64_t> ids;
    archive(id, ids);
    // Finds the node made by the first map where there is one, so both halves meet in a single
    // node.
    Node& entry = findOrAdd(id);
    if (!entry.has_neighbors) {
      entry.neighbors = std::move(ids);
      entry.has_neighbors = true;
    }
  }
}

}  // namespace velmora::automl

VELMORA_INSTANTIATE_ARCHIVE_FORMS(velmora::automl::GraphInfo)

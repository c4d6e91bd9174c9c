#pragma once

#include <velmora/archive/Archive.h>
#include <velmora/core/TovelVector.h>
#include <velmora/core/sampling/EntityHashTable.h>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace cereal {
class access;
}  // namespace cereal

namespace velmora::dataset::mach {

// Maps every entity to num_hashes buckets out of a fixed output range and
// decodes bucket scores back into ranked entities. Reading operations may run
// concurrently; changing operations must not overlap any other call.
class MachIndex {
 public:
  using EntityToHashes = std::unordered_map<uint32_t, std::vector<uint32_t>>;

  static constexpr uint32_t kDefaultSeed = 341;

  // Entities 0 .. num_entities - 1 with buckets drawn from seed 341.
  MachIndex(uint32_t output_range, uint32_t num_hashes, uint32_t num_entities);

  // No entities; checks nothing.
  MachIndex(uint32_t output_range, uint32_t num_hashes);

  // The map's entities inserted one by one.
  MachIndex(const EntityToHashes& entity_to_hashes, uint32_t output_range,
            uint32_t num_hashes, uint32_t seed = kDefaultSeed);

  void insert(uint32_t entity, const std::vector<uint32_t>& hashes);
  // Ids already present are skipped; an id's buckets depend only on the id,
  // the seed, the output range and num_hashes.
  void insertNewEntities(const std::unordered_set<uint32_t>& new_entities);
  void erase(uint32_t entity);
  // All or nothing: every entity is checked, and an entity named twice is
  // unknown at its second mention, before any is erased.
  void erase(const std::vector<uint32_t>& entities);
  void clear();

  // A copy; hot loops read hashesInPlace instead.
  std::vector<uint32_t> getHashes(uint32_t entity) const;
  // The entity's numHashes() buckets inside the index, valid until the index
  // next changes.
  const uint32_t* hashesInPlace(uint32_t entity) const {
    const uint32_t* hashes = _entity_to_hashes.find(entity);
    if (hashes == nullptr) {
      throwUnknownEntity(entity);
    }
    return hashes;
  }
  bool contains(uint32_t entity) const {
    return _entity_to_hashes.find(entity) != nullptr;
  }
  void verifyHash(uint32_t hash) const;

  // (entity, score), best first.
  std::vector<std::pair<uint32_t, double>> decode(
      const TovelVector& output, uint32_t top_k,
      uint32_t num_buckets_to_eval) const;

  // (activation, bucket) pairs arranged as a min-heap (smallest on top).
  std::vector<std::pair<float, uint32_t>> topKNonEmptyBuckets(
      const TovelVector& output, uint32_t k) const;

  // The same into a caller's buffer, which it clears first.
  void topKNonEmptyBucketsInto(
      const TovelVector& output, uint32_t k,
      std::vector<std::pair<float, uint32_t>>& heap) const;

  std::vector<std::pair<uint32_t, double>> scoreEntities(
      const TovelVector& output, const std::unordered_set<uint32_t>& entities,
      std::optional<uint32_t> top_k) const;

  float sparsity() const;
  uint64_t numEntities() const { return _entity_to_hashes.size(); }
  uint32_t numHashes() const { return _num_hashes; }
  uint32_t outputRange() const {
    return static_cast<uint32_t>(_buckets.size());
  }
  const std::unordered_set<uint32_t>& nonemptyBuckets() const {
    return _nonempty_buckets;
  }
  const std::vector<uint32_t>& entitiesInBucket(uint32_t bucket) const {
    return _buckets.at(bucket);
  }
  // Built on each call: for saving and inspection, not for hot paths.
  EntityToHashes entityToHashes() const;

  void setSeed(uint32_t seed) { _seed = seed; }
  uint32_t seed() const { return _seed; }

  ar::ConstArchivePtr toArchive() const;
  static std::shared_ptr<MachIndex> fromArchive(const ar::Archive& archive);
  // The bucket count an archive stores, checked, without building the index.
  static uint32_t archivedOutputRange(const ar::Archive& archive);

  void save(const std::string& path) const;
  static std::shared_ptr<MachIndex> load(const std::string& path);

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  MachIndex() = default;

  std::vector<uint32_t> drawHashes(uint32_t seed) const;
  [[noreturn]] static void throwUnknownEntity(uint32_t entity);

  EntityHashTable _entity_to_hashes;
  std::vector<std::vector<uint32_t>> _buckets;
  uint32_t _num_hashes = 0;
  std::unordered_set<uint32_t> _nonempty_buckets;
  uint32_t _seed = kDefaultSeed;

  friend class cereal::access;
};

}  // namespace velmora::dataset::mach

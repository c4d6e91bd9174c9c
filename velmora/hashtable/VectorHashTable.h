#pragma once

#include <velmora/archive/Archive.h>
#include <velmora/hashtable/HashTable.h>
#include <atomic>
#include <memory>
#include <optional>

namespace cereal {
class access;
}  // namespace cereal

namespace velmora::hashtable {

// Growable hash table: each bucket is an array of labels. With a reservoir
// size, a full bucket replaces or drops further labels using random numbers
// drawn once at construction. Insertion runs in parallel over the tables, so
// each bucket has one writer.
class VectorHashTable final : public HashTable<uint32_t> {
 public:
  VectorHashTable(uint32_t num_tables, uint64_t table_range,
                  std::optional<uint64_t> reservoir_size, uint32_t seed,
                  uint64_t max_rand = 10000);

  void insert(uint64_t n, const uint32_t* labels, const uint32_t* hashes) final;
  void insertSequential(uint64_t n, uint32_t start,
                        const uint32_t* hashes) final;
  void queryBySet(const uint32_t* hashes,
                  std::unordered_set<uint32_t>& store) const final;
  void queryByCount(const uint32_t* hashes,
                    std::vector<uint32_t>& counts) const final;
  void queryByVector(const uint32_t* hashes,
                     std::vector<uint32_t>& results) const final;
  void clearTables() final;
  uint32_t numTables() const final { return _num_tables; }
  uint64_t tableRange() const final { return _table_range; }

  void sortBuckets();

  // Calls f(label) for every label of the item's buckets, table by table.
  template <typename F>
  void forEachLabel(const uint32_t* hashes, F&& f) const {
    checkHashes(hashes, _num_tables, _table_range);
    for (uint64_t t = 0; t < _num_tables; t++) {
      for (uint32_t label : _buckets[t * _table_range + hashes[t]]) {
        f(label);
      }
    }
  }

  std::optional<uint64_t> reservoirSize() const { return _reservoir_size; }
  const std::vector<std::vector<uint32_t>>& buckets() const { return _buckets; }
  const std::vector<uint32_t>& insertionsPerBucket() const {
    return _insertions_per_bucket;
  }
  uint64_t totalInsertions() const { return _total_insertions.load(); }
  const std::vector<uint32_t>& genRand() const { return _gen_rand; }

  ar::ConstArchivePtr toArchive() const;
  static std::shared_ptr<VectorHashTable> fromArchive(
      const ar::Archive& archive);

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  VectorHashTable() = default;

  void checkShape() const;

  template <typename LabelOf>
  void insertImpl(uint64_t n, const uint32_t* hashes, LabelOf label_of);

  uint32_t _num_tables = 0;
  uint64_t _table_range = 0;
  std::optional<uint64_t> _reservoir_size;
  std::vector<std::vector<uint32_t>> _buckets;
  std::vector<uint32_t> _insertions_per_bucket;
  std::atomic<uint64_t> _total_insertions{0};
  std::vector<uint32_t> _gen_rand;

  friend class cereal::access;
};

}  // namespace velmora::hashtable

#pragma once

#include <velmora/archive/Archive.h>
#include <velmora/hashtable/HashTable.h>
#include <algorithm>
#include <iosfwd>
#include <memory>
#include <string>

namespace cereal {
class access;
}  // namespace cereal

namespace velmora::hashtable {

// Fixed-memory hash table: every bucket has reservoir_size label slots; once
// full, further labels replace stored ones by reservoir sampling driven by
// random numbers drawn once at construction. Counters and slots are read
// and written atomically, so insertions and queryUpToCount may run
// concurrently with queries. An insertion gives every bucket its labels in
// item order, as one thread would, and must not run beside another
// insertion or queryUpToCount.
class SampledHashTable final
    : public HashTable<uint32_t>,
      public std::enable_shared_from_this<SampledHashTable> {
 public:
  SampledHashTable(uint64_t num_tables, uint64_t reservoir_size, uint64_t range,
                   uint32_t seed, uint64_t max_rand = 10000);

  void insert(uint64_t n, const uint32_t* labels, const uint32_t* hashes) final;
  void insertSequential(uint64_t n, uint32_t start,
                        const uint32_t* hashes) final;
  // insertSequential with the hashes table by table: item i's hash in table
  // t at hashes[t * n + i]. The same result; each table's hashes are read in
  // one sweep, which is what a rebuild of a wide layer waits on otherwise.
  // With clear_first the tables are emptied first, as by clearTables, each
  // by the thread that then fills it.
  void insertSequentialByTable(uint64_t n, uint32_t start,
                               const uint32_t* hashes,
                               bool clear_first = false);
  void queryBySet(const uint32_t* hashes,
                  std::unordered_set<uint32_t>& store) const final;
  void queryByCount(const uint32_t* hashes,
                    std::vector<uint32_t>& counts) const final;
  void queryByVector(const uint32_t* hashes,
                     std::vector<uint32_t>& results) const final;
  void clearTables() final;
  uint32_t numTables() const final {
    return static_cast<uint32_t>(_num_tables);
  }
  uint64_t tableRange() const final { return _range; }

  // Adds bucket contents to store until count minus the labels already in it
  // is used up, and inserts into the item's buckets every label of store
  // that those buckets did not return.
  void queryUpToCount(const uint32_t* hashes,
                      std::unordered_set<uint32_t>& store, uint32_t count);
  // queryUpToCount in two steps: the first fills store alike and lists the
  // labels it would insert in `missing` (in store's order); the second
  // inserts them. Queries may then all run before any of their insertions.
  void collectUpToCount(const uint32_t* hashes,
                        std::unordered_set<uint32_t>& store, uint32_t count,
                        std::vector<uint32_t>& missing) const;
  void insertMissing(const uint32_t* hashes,
                     const std::vector<uint32_t>& missing);
  // insertMissing for `items` items, as calls in item order would: item i's
  // hashes at hashes[i], its labels in *missing[i]. Each thread takes whole
  // tables, so a bucket's labels still arrive in item order.
  void insertMissingInOrder(uint64_t items, const uint32_t* const* hashes,
                            const std::vector<uint32_t>* const* missing);
  // The same labels in store, inserting nothing.
  void peekUpToCount(const uint32_t* hashes,
                     std::unordered_set<uint32_t>& store,
                     uint32_t count) const;

  // Calls f(label) for every label of the item's buckets, table by table.
  // The neuron index gathers candidates through this without allocating.
  template <typename F>
  void forEachLabel(const uint32_t* hashes, F&& f) const {
    // An item's buckets lie at random in tables far larger than the caches,
    // so each bucket's counter and slots are fetched `first` tables ahead
    // (the last table's again near the end). The prefetches stay in this body:
    // GCC drops a call to a helper holding nothing but prefetches. A hash
    // out of range, which bucketIndex refuses, fetches bucket 0.
    constexpr uint64_t kAhead = 16;
    const uint64_t first = std::min(kAhead, _num_tables);
    for (uint64_t t = 0; t < _num_tables + first; t++) {
      uint64_t ahead = std::min(t, _num_tables - 1);
      uint64_t hash = hashes[ahead];
      uint64_t next = ahead * _range + (hash < _range ? hash : 0);
      const uint32_t* next_slots = _data.data() + next * _reservoir_size;
      __builtin_prefetch(_counters.data() + next);
      __builtin_prefetch(next_slots);
      __builtin_prefetch(next_slots + _reservoir_size - 1);
      if (t < first) {
        continue;
      }
      uint64_t b = bucketIndex(t - first, hashes[t - first]);
      uint64_t n = bucketSize(b);
      const uint32_t* slots = _data.data() + b * _reservoir_size;
      for (uint64_t j = 0; j < n; j++) {
        f(__atomic_load_n(slots + j, __ATOMIC_RELAXED));
      }
    }
  }

  uint32_t maxElement() const;

  uint64_t reservoirSize() const { return _reservoir_size; }
  uint64_t maxRand() const { return _max_rand; }
  const std::vector<uint32_t>& data() const { return _data; }
  const std::vector<uint32_t>& counters() const { return _counters; }
  const std::vector<uint32_t>& genRand() const { return _gen_rand; }

  ar::ConstArchivePtr toArchive() const;
  static std::shared_ptr<SampledHashTable> fromArchive(
      const ar::Archive& archive);

  void saveStream(std::ostream& output) const;
  void save(const std::string& path) const;
  static std::shared_ptr<SampledHashTable> loadStream(std::istream& input);
  static std::shared_ptr<SampledHashTable> load(const std::string& path);

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  SampledHashTable() = default;

  // Refuses stored arrays whose lengths disagree with the sizes.
  void checkShape() const;
  // Fills _slot_of_count from the random numbers.
  void countSlots();

  uint64_t bucketIndex(uint64_t table, uint32_t hash) const {
    checkHashes(&hash, 1, _range);
    return table * _range + hash;
  }
  // Where insertMissing stores a label that finds `count` labels in its
  // bucket: a full bucket always takes it, in a slot chosen by the label.
  uint64_t missingSlot(uint32_t count, uint32_t label) const {
    if (count < _reservoir_size) {
      return count;
    }
    return _gen_rand[static_cast<uint32_t>(label * 13u) % _max_rand] %
           _reservoir_size;
  }
  uint64_t bucketSize(uint64_t bucket) const {
    uint64_t c = __atomic_load_n(&_counters[bucket], __ATOMIC_RELAXED);
    return c < _reservoir_size ? c : _reservoir_size;
  }

  // The bucket contents queryUpToCount adds to a store holding
  // `stored` labels.
  std::unordered_set<uint32_t> upToCount(const uint32_t* hashes,
                                         size_t stored, uint32_t count) const;

  template <typename LabelOf>
  void insertImpl(uint64_t n, const uint32_t* hashes, bool by_table,
                  bool clear_first, LabelOf label_of);

  uint64_t _num_tables = 0;
  uint64_t _reservoir_size = 0;
  uint64_t _range = 0;
  uint64_t _max_rand = 0;
  std::vector<uint32_t> _data;
  // Updated with atomic builtins: queryUpToCount calls from several threads
  // share buckets.
  std::vector<uint32_t> _counters;
  std::vector<uint32_t> _gen_rand;
  // The slot an insertion that finds c labels in a full bucket takes, for
  // c below the length: kDiscarded when it takes none. Derived from
  // _gen_rand and not saved; empty when the reservoir does not fit a byte.
  static constexpr uint8_t kDiscarded = 255;
  std::vector<uint8_t> _slot_of_count;

  friend class cereal::access;
};

}  // namespace velmora::hashtable

#pragma once

#include <velmora/archive/Archive.h>
#include <velmora/core/TovelVector.h>
#include <velmora/hashing/HashFunction.h>
#include <velmora/hashtable/VectorHashTable.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace velmora::search {

// A nearest-neighbour index of labelled vectors: each vector's label goes
// into its bucket of every table, and a query returns the labels met most
// often in its buckets, scored by count / number of tables. Batch calls run
// in parallel over their vectors; calls on one index must not overlap.
class FlashIndex {
 public:
  using QueryResults = std::pair<std::vector<std::vector<uint32_t>>,
                                 std::vector<std::vector<float>>>;

  // Without a reservoir size, buckets grow without limit.
  FlashIndex(std::shared_ptr<hashing::HashFunction> hash_function,
             std::optional<uint64_t> reservoir_size = std::nullopt);

  void addBatch(const std::vector<TovelVector>& vectors,
                const std::vector<uint32_t>& labels);

  // Labels best first (count descending, then label descending) with their
  // scores; with pad_zeros every entry is filled to top_k with (0, 0.0).
  QueryResults queryBatch(const std::vector<TovelVector>& queries,
                          uint32_t top_k, bool pad_zeros) const;

  uint64_t totalSamplesIndexed() const { return _total_samples_indexed; }
  const std::shared_ptr<hashing::HashFunction>& hashFunction() const {
    return _hash_function;
  }
  const std::shared_ptr<hashtable::VectorHashTable>& hashTable() const {
    return _hashtable;
  }

  ar::ConstArchivePtr toArchive() const;
  static std::unique_ptr<FlashIndex> fromArchive(const ar::Archive& archive);

  // The binary form: the hash function and the table as polymorphic shared
  // pointers, then the sample count.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

  // Candidates ranked by how often they occur; scores are count / num_tables.
  static std::pair<std::vector<uint32_t>, std::vector<float>> topKByCount(
      std::vector<uint32_t>& candidates, uint32_t top_k, uint32_t num_tables);

  FlashIndex() = default;  // for loading only

 private:
  std::vector<uint32_t> hashBatch(
      const std::vector<TovelVector>& vectors) const;

  // The table must have the hash function's shape.
  void checkConsistent() const;

  std::shared_ptr<hashing::HashFunction> _hash_function;
  uint64_t _total_samples_indexed = 0;
  std::shared_ptr<hashtable::VectorHashTable> _hashtable;
};

}  // namespace velmora::search

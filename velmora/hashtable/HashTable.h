#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace velmora::hashtable {

// A set of independent tables of buckets holding labels. Item i's hashes are
// hashes[i * numTables() + t] for table t; every hash must be below
// tableRange(). Queries visit tables in order and each bucket's labels in
// stored order.
template <typename LABEL_T>
class HashTable {
 public:
  virtual void insert(uint64_t n, const LABEL_T* labels,
                      const uint32_t* hashes) = 0;
  virtual void insertSequential(uint64_t n, LABEL_T start,
                                const uint32_t* hashes) = 0;
  virtual void queryBySet(const uint32_t* hashes,
                          std::unordered_set<LABEL_T>& store) const = 0;
  virtual void queryByCount(const uint32_t* hashes,
                            std::vector<uint32_t>& counts) const = 0;
  virtual void queryByVector(const uint32_t* hashes,
                             std::vector<LABEL_T>& results) const = 0;
  virtual void clearTables() = 0;
  virtual uint32_t numTables() const = 0;
  virtual uint64_t tableRange() const = 0;
  virtual ~HashTable() = default;

  // The base part of the binary forms is empty.
  template <class Archive>
  void save(Archive& archive) const {
    (void)archive;
  }
  template <class Archive>
  void load(Archive& archive) {
    (void)archive;
  }

 protected:
  // The three queries differ only in where a found label goes.
  template <typename Table>
  static void collectInto(const Table& table, const uint32_t* hashes,
                          std::unordered_set<LABEL_T>& store) {
    table.forEachLabel(hashes,
                       [&store](LABEL_T label) { store.insert(label); });
  }
  template <typename Table>
  static void collectInto(const Table& table, const uint32_t* hashes,
                          std::vector<uint32_t>& counts, bool /*count*/) {
    table.forEachLabel(hashes, [&counts](LABEL_T label) {
      if (label >= counts.size()) {
        throw std::invalid_argument("Label " + std::to_string(label) +
                                    " has no entry in the counts vector.");
      }
      counts[label]++;
    });
  }
  template <typename Table>
  static void collectInto(const Table& table, const uint32_t* hashes,
                          std::vector<LABEL_T>& results) {
    table.forEachLabel(hashes,
                       [&results](LABEL_T label) { results.push_back(label); });
  }

  // Hashes at or past the range would index outside the buckets.
  static void checkHashes(const uint32_t* hashes, uint64_t count,
                          uint64_t range) {
    for (uint64_t i = 0; i < count; i++) {
      if (hashes[i] >= range) {
        throw std::invalid_argument("Hash " + std::to_string(hashes[i]) +
                                    " is not below the hash table range " +
                                    std::to_string(range) + ".");
      }
    }
  }
};

}  // namespace velmora::hashtable

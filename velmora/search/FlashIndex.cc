/*
 * Hashes labelled vectors into a multi-table hash table and answers queries by counting how often
 * each label turns up in the buckets a query hashes to. Adding and querying both go through the
 * same hash function, so stored and queried vectors land in comparable buckets. The table takes
 * its shape from that function when an index is built. The two restore paths, keyed archive and
 * binary stream, read function and table separately and then check that they still fit each other.
 */
#include <velmora/search/FlashIndex.h>

// clang-format off
#include <velmora/archive/BinaryArchives.h>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/memory.hpp>
// clang-format on

#include <velmora/hashing/DWTAHashFunction.h>
#include <velmora/hashing/MinHash.h>
#include <velmora/search/HashVectors.h>
#include <velmora/utils/ParallelExceptions.h>
#include <velmora/utils/QuotedText.h>
#include <velmora/utils/Random.h>

#include <algorithm>
#include <functional>
#include <queue>
#include <stdexcept>
#include <string>

namespace velmora::search {

FlashIndex::FlashIndex(std::shared_ptr<hashing::HashFunction> hash_function,
                       std::optional<uint64_t> reservoir_size)
    : _hash_function(std::move(hash_function)) {
  // Tested before the body dereferences the pointer to size the table.
  if (!_hash_function) {
    throw std::invalid_argument("FlashIndex needs a hash function.");
  }
  _hashtable = std::make_shared<hashtable::VectorHashTable>(
      _hash_function->getNumTables(), _hash_function->getRange(),
      reservoir_size, randomEngineDraw(), 10000);
}

std::vector<uint32_t> FlashIndex::hashBatch(
    const std::vector<TovelVector>& vectors) const {
  return hashVectors(*_hash_function, vectors);
}

void FlashIndex::addBatch(const std::vector<TovelVector>& vectors,
                          const std::vector<uint32_t>& labels) {
  // The insert below gets raw pointers and only the vector count, so a shorter label list would be
  // read past its end.
  if (labels.size() != vectors.size()) {
    throw std::invalid_argument("Batch size and number of labels must match.");
  }
  if (vectors.empty()) {
    return;
  }
  std::vector<uint32_t> hashes = hashBatch(vectors);
  _hashtable->insert(vectors.size(), labels.data(), hashes.data());
  // Counted once the batch is in: a refused batch leaves the count as it was.
  _total_samples_indexed += vectors.size();
}

std::pair<std::vector<uint32_t>, std::vector<float>> FlashIndex::topKByCount(
    std::vector<uint32_t>& candidates, uint32_t top_k, uint32_t num_tables) {
  // Sorting puts equal labels side by side so that each run's length is its count; the caller's
  // vector is left reordered.
  std::sort(candidates.begin(), candidates.end());
  using CountLabel = std::pair<uint32_t, uint32_t>;
  // Smallest (count, label) on top, so it is the one dropped past top_k.
  std::priority_queue<CountLabel, std::vector<CountLabel>,
                      std::greater<CountLabel>>
      heap;
  size_t i = 0;
  while (i < candidates.size()) {
    size_t j = i;
    while (j < candidates.size() && candidates[j] == candidates[i]) {
      j++;
    }
    // With candidates {7, 3, 7, 5, 3, 7}, top_k 2 and 4 tables, the runs give (2, 3), (1, 5) and
    // (3, 7). The third push drops (1, 5), leaving labels {7, 3} with scores {0.75, 0.5}.
    heap.emplace(static_cast<uint32_t>(j - i), candidates[i]);
    if (heap.size() > top_k) {
      heap.pop();
    }
    i = j;
  }

  std::vector<uint32_t> labels(heap.size());
  std::vector<float> scores(heap.size());
  const float inv_tables = 1.0f / static_cast<float>(num_tables);
  // The heap yields its smallest pair first, so the arrays are filled from the back to end up best
  // first. Counts are not capped at num_tables, so a label occurring more often than that scores
  // above 1.
  for (size_t k = heap.size(); k-- > 0;) {
    labels[k] = heap.top().second;
    scores[k] = static_cast<float>(heap.top().first) * inv_tables;
    heap.pop();
  }
  return {std::move(labels), std::move(scores)};
}

FlashIndex::QueryResults FlashIndex::queryBatch(
    const std::vector<TovelVector>& queries, uint32_t top_k,
    bool pad_zeros) const {
  QueryResults results;
  // Sized before the parallel loop, so each iteration writes only its own slot and no lock is
  // needed.
  results.first.resize(queries.size());
  results.second.resize(queries.size());
  if (queries.empty()) {
    return results;
  }
  std::vector<uint32_t> hashes = hashBatch(queries);
  const uint32_t t = _hashtable->numTables();
  const hashtable::VectorHashTable& table = *_hashtable;

  // An exception may not leave an OpenMP loop, so failures are collected here and rethrown once
  // the loop has ended.
  ParallelExceptions errors;
#pragma omp parallel for schedule(static) default(none) \
    shared(queries, hashes, table, t, top_k, pad_zeros, results, errors)
  for (size_t i = 0; i < queries.size(); i++) {
    errors.run(i, [&] {
      std::vector<uint32_t> candidates;
      // Hashes lie row by row, t per query: with t = 3, query 2 starts at offset 6.
      table.queryByVector(hashes.data() + i * t, candidates);
      auto ranked = topKByCount(candidates, top_k, t);
      if (pad_zeros) {
        // At most top_k labels are ranked, so this pads to exactly top_k. A padded label 0 differs
        // from a real label 0 only by its score, as a real match has a count of at least 1.
        ranked.first.resize(std::max<size_t>(ranked.first.size(), top_k), 0);
        ranked.second.resize(std::max<size_t>(ranked.second.size(), top_k),
                             0.0f);
      }
      results.first[i] = std::move(ranked.first);
      results.second[i] = std::move(ranked.second);
    });
  }
  errors.rethrow();
  return results;
}

ar::ConstArchivePtr FlashIndex::toArchive() const {
  auto map = ar::Map::make();
  map->set("hash_function", _hash_function->toArchive());
  map->set("hashtable", _hashtable->toArchive());
  map->set("total_samples_indexed", ar::value(_total_samples_indexed));
  return map;
}

std::unique_ptr<FlashIndex> FlashIndex::fromArchive(
    const ar::Archive& archive) {
  auto index = std::make_unique<FlashIndex>();
  index->_total_samples_indexed =
      archive.getAs<uint64_t>("total_samples_indexed");
  index->_hashtable =
      hashtable::VectorHashTable::fromArchive(*archive.get("hashtable"));
  const auto& fn = *archive.get("hash_function");
  const auto& type = fn.getAs<std::string>("type");
  // The stored type name picks the class to rebuild; a further kind of hash function needs its own
  // branch here to be restorable.
  if (type == "minhash") {
    index->_hash_function = hashing::MinHash::fromArchive(fn);
  } else if (type == "dwta") {
    index->_hash_function = hashing::DWTAHashFunction::fromArchive(fn);
  } else {
    throw std::invalid_argument("Invalid hash function type " +
                                quotedText(type) + ".");
  }
  index->checkConsistent();
  return index;
}

// The null tests come first because the comparisons after them dereference both pointers.
void FlashIndex::checkConsistent() const {
  // Every hash must fall inside its table. The table may be wider than the
  // function's range: a DWTA function read from its archive has the range its
  // hashes actually span, which can be below the one the table was made for.
  if (!_hash_function || !_hashtable ||
      _hash_function->getNumTables() != _hashtable->numTables() ||
      _hash_function->getRange() > _hashtable->tableRange()) {
    throw std::invalid_argument(
        "FlashIndex hash table does not match its hash function.");
  }
}

void FlashIndex::save(ar::BinaryOutputArchive& archive) const {
  // The stream is read back by position, so this order must stay the same as in load.
  archive(_hash_function, _hashtable, _total_samples_indexed);
}

void FlashIndex::load(ar::BinaryInputArchive& archive) {
  archive(_hash_function, _hashtable, _total_samples_indexed);
  // The members are already overwritten when this check throws, so a failed load does not bring
  // back the earlier contents.
  checkConsistent();
}

}  // namespace velmora::search

/*
 * Keeps labels in num_tables x table_range growable buckets held in one flat array, table t owning
 * the run that starts at t * table_range. Both insert forms go through insertImpl, which fills the
 * tables in parallel and, once a bucket has reached the reservoir size, uses the random numbers
 * drawn at construction to replace or drop. A table can be saved as a named archive or a binary
 * stream, and reading either ends in checkShape, so the array lengths agree with the sizes
 * insertImpl indexes by.
 */
#include <velmora/hashtable/VectorHashTable.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/utils/Random.h>
#include <algorithm>
#include <cereal/types/base_class.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/vector.hpp>
#include <limits>
#include <stdexcept>

namespace velmora::hashtable {

VectorHashTable::VectorHashTable(uint32_t num_tables, uint64_t table_range,
                                 std::optional<uint64_t> reservoir_size,
                                 uint32_t seed, uint64_t max_rand)
    : _num_tables(num_tables),
      _table_range(table_range),
      _reservoir_size(reservoir_size) {
  // insertImpl takes a count modulo the number of random numbers, so a reservoir needs at least
  // one. Without a reservoir that step is not reached and max_rand may be 0.
  if (reservoir_size && max_rand == 0) {
    throw std::invalid_argument(
        "VectorHashTable max_rand must be at least 1 with a reservoir size.");
  }
  // The division finds an overflow before the product is formed. A table_range of 0 skips it and
  // gives no buckets.
  if (table_range != 0 &&
      num_tables > std::numeric_limits<uint64_t>::max() / table_range) {
    throw std::invalid_argument("VectorHashTable sizes are too large.");
  }
  uint64_t buckets = num_tables * table_range;
  _buckets.resize(buckets);
  _insertions_per_bucket.assign(buckets, 0);
  _gen_rand.resize(max_rand);
  Mt19937 gen(seed);
  for (auto& r : _gen_rand) {
    r = gen();
  }
}

// Item i's hash for table t lies at hashes[i * num_tables + t]: with 3 tables, item 2 in table 1
// reads hashes[7], and with a range of 10 and a hash of 4 its label goes to bucket 14.
template <typename LabelOf>
void VectorHashTable::insertImpl(uint64_t n, const uint32_t* hashes,
                                 LabelOf label_of) {
  // The loop below indexes buckets by these hashes unchecked, so they are checked first, outside
  // the parallel region, which an exception may not leave.
  checkHashes(hashes, n * _num_tables, _table_range);
  const uint32_t num_tables = _num_tables;
  const uint64_t range = _table_range;
  const bool has_reservoir = _reservoir_size.has_value();
  const uint64_t reservoir = _reservoir_size.value_or(0);
  const uint64_t num_rand = _gen_rand.size();

#pragma omp parallel for schedule(static) default(none)                      \
    shared(n, hashes, label_of, num_tables, range, has_reservoir, reservoir, \
           num_rand)
  for (uint32_t t = 0; t < num_tables; t++) {
    for (uint64_t i = 0; i < n; i++) {
      uint32_t label = label_of(i);
      uint64_t b = t * range + hashes[i * num_tables + t];
      std::vector<uint32_t>& bucket = _buckets[b];
      // A reservoir of 0 makes an empty bucket count as full; no slot is below 0, so no label is
      // stored.
      if (has_reservoir && bucket.size() == reservoir) {
        // All threads share this total, hence the atomic. Which random number an insertion draws
        // can depend on how the threads interleave.
        uint32_t k = static_cast<uint32_t>(_total_insertions.fetch_add(1));
        uint32_t m = ++_insertions_per_bucket[b];
        uint32_t r = _gen_rand[k % num_rand];
        // m only wraps to 0 after 2^32 full-bucket insertions.
        uint32_t slot = m == 0 ? r : r % m;
        // With a reservoir of 4 and counts starting at 0, the first four insertions into a full
        // bucket have m from 1 to 4, so r % m is below 4 and each replaces a label. At m = 10,
        // remainders 0 to 3 replace one and 4 to 9 drop the new label.
        if (slot < reservoir) {
          bucket[slot] = label;
        }
      } else {
        bucket.push_back(label);
      }
    }
  }
}

void VectorHashTable::insert(uint64_t n, const uint32_t* labels,
                             const uint32_t* hashes) {
  insertImpl(n, hashes, [labels](uint64_t i) { return labels[i]; });
}

void VectorHashTable::insertSequential(uint64_t n, uint32_t start,
                                       const uint32_t* hashes) {
  insertImpl(n, hashes,
             [start](uint64_t i) { return static_cast<uint32_t>(start + i); });
}

void VectorHashTable::queryBySet(const uint32_t* hashes,
                                 std::unordered_set<uint32_t>& store) const {
  collectInto(*this, hashes, store);
}

void VectorHashTable::queryByCount(const uint32_t* hashes,
                                   std::vector<uint32_t>& counts) const {
  collectInto(*this, hashes, counts, true);
}

void VectorHashTable::queryByVector(const uint32_t* hashes,
                                    std::vector<uint32_t>& results) const {
  collectInto(*this, hashes, results);
}

void VectorHashTable::clearTables() {
  for (auto& bucket : _buckets) {
    bucket.clear();
  }
}

void VectorHashTable::sortBuckets() {
  for (auto& bucket : _buckets) {
    std::sort(bucket.begin(), bucket.end());
  }
}

void VectorHashTable::checkShape() const {
  // The unsigned product may wrap; dividing it by table_range then no longer gives num_tables.
  uint64_t buckets = static_cast<uint64_t>(_num_tables) * _table_range;
  if (_table_range != 0 && buckets / _table_range != _num_tables) {
    throw std::invalid_argument("VectorHashTable sizes are too large.");
  }
  if (_buckets.size() != buckets || _insertions_per_bucket.size() != buckets) {
    throw std::invalid_argument(
        "VectorHashTable buckets and insertions_per_bucket must hold "
        "num_tables x table_range entries.");
  }
  if (_reservoir_size && _gen_rand.empty()) {
    throw std::invalid_argument(
        "VectorHashTable with a reservoir size needs random numbers.");
  }
}

ar::ConstArchivePtr VectorHashTable::toArchive() const {
  auto map = ar::Map::make();
  map->set("num_tables", ar::value<uint64_t>(_num_tables));
  map->set("table_range", ar::value<uint64_t>(_table_range));
  if (_reservoir_size) {
    map->set("reservoir_size", ar::value<uint64_t>(*_reservoir_size));
  }
  // Buckets are laid end to end, with offsets marking where each begins and ends: {5, 7}, {}, {9}
  // become the labels 5, 7, 9 and the offsets 0, 2, 2, 3. The leading 0 makes one offset more than
  // there are buckets.
  std::vector<uint32_t> flat;
  std::vector<uint64_t> offsets;
  offsets.reserve(_buckets.size() + 1);
  offsets.push_back(0);
  for (const auto& bucket : _buckets) {
    flat.insert(flat.end(), bucket.begin(), bucket.end());
    offsets.push_back(flat.size());
  }
  map->set("buckets", ar::value(std::move(flat)));
  map->set("bucket_offsets", ar::value(std::move(offsets)));
  map->set("insertions_per_bucket", ar::value(_insertions_per_bucket));
  map->set("total_insertions", ar::value<uint64_t>(_total_insertions.load()));
  map->set("gen_rand", ar::value(_gen_rand));
  return map;
}

std::shared_ptr<VectorHashTable> VectorHashTable::fromArchive(
    const ar::Archive& archive) {
  std::shared_ptr<VectorHashTable> table(new VectorHashTable());
  table->_num_tables =
      static_cast<uint32_t>(archive.getAs<uint64_t>("num_tables"));
  table->_table_range = archive.getAs<uint64_t>("table_range");
  table->_reservoir_size = archive.getOpt<uint64_t>("reservoir_size");
  uint64_t buckets =
      static_cast<uint64_t>(table->_num_tables) * table->_table_range;
  const auto& flat = archive.getAs<std::vector<uint32_t>>("buckets");
  const auto& offsets = archive.getAs<std::vector<uint64_t>>("bucket_offsets");
  // Offsets must describe exactly the stored labels before anything is sized
  // from them.
  if (table->_table_range != 0 &&
      buckets / table->_table_range != table->_num_tables) {
    throw std::invalid_argument("VectorHashTable sizes are too large.");
  }
  if (offsets.size() != buckets + 1 || offsets.front() != 0 ||
      offsets.back() != flat.size()) {
    throw std::invalid_argument(
        "VectorHashTable bucket_offsets do not match num_tables x table_range "
        "buckets over the stored labels.");
  }
  // With the ends fixed at 0 and the label count, offsets that never decrease all lie within the
  // stored labels, so the assign below cannot run past them.
  for (uint64_t b = 0; b < buckets; b++) {
    if (offsets[b + 1] < offsets[b]) {
      throw std::invalid_argument(
          "VectorHashTable bucket_offsets must not decrease.");
    }
  }
  table->_insertions_per_bucket =
      archive.getAs<std::vector<uint32_t>>("insertions_per_bucket");
  table->_total_insertions = archive.getAs<uint64_t>("total_insertions");
  table->_gen_rand = archive.getAs<std::vector<uint32_t>>("gen_rand");
  table->_buckets.resize(buckets);
  for (uint64_t b = 0; b < buckets; b++) {
    table->_buckets[b].assign(flat.begin() + offsets[b],
                              flat.begin() + offsets[b + 1]);
  }
  table->checkShape();
  return table;
}

// The binary form carries no field names, so load must read the same values in the same order and
// widths.
void VectorHashTable::save(ar::BinaryOutputArchive& archive) const {
  archive(cereal::base_class<HashTable<uint32_t>>(this), _num_tables,
          _table_range, _buckets);
  uint8_t absent = _reservoir_size.has_value() ? 0 : 1;
  archive(absent);
  if (!absent) {
    archive(*_reservoir_size);
  }
  archive(_buckets, _insertions_per_bucket, _gen_rand);
}

void VectorHashTable::load(ar::BinaryInputArchive& archive) {
  archive(cereal::base_class<HashTable<uint32_t>>(this), _num_tables,
          _table_range, _buckets);
  // One byte, any nonzero value meaning "absent", as archive flags are read
  // everywhere; a byte read straight into a bool could hold neither value.
  uint8_t absent = 1;
  archive(absent);
  if (absent != 0) {
    _reservoir_size.reset();
  } else {
    uint64_t value = 0;
    archive(value);
    _reservoir_size = value;
  }
  archive(_buckets, _insertions_per_bucket, _gen_rand);
  // This form does not hold the total, so draws start again from the first random number;
  // fromArchive restores the stored total.
  _total_insertions = 0;
  checkShape();
}

}  // namespace velmora::hashtable

// Lets cereal save and load the table through a pointer to its HashTable base. The string is
// written into such data, so changing it would make data saved earlier unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::hashtable::VectorHashTable,
                               "velmora::hashtable::VectorHashTable")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::hashtable::HashTable<uint32_t>,
                                     velmora::hashtable::VectorHashTable)

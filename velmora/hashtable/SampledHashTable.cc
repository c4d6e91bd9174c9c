#include <velmora/hashtable/SampledHashTable.h>

#include <omp.h>
#include <velmora/archive/BinaryArchives.h>
#include <velmora/utils/FileHelpers.h>
#include <velmora/utils/HugePages.h>
#include <velmora/utils/Random.h>
#include <cereal/types/base_class.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/vector.hpp>
#include <algorithm>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace velmora::hashtable {

namespace {

// a * b, or an exception when the product does not fit.
uint64_t checkedProduct(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
    throw std::invalid_argument("SampledHashTable sizes are too large.");
  }
  return a * b;
}

}  // namespace

SampledHashTable::SampledHashTable(uint64_t num_tables, uint64_t reservoir_size,
                                   uint64_t range, uint32_t seed,
                                   uint64_t max_rand)
    : _num_tables(num_tables),
      _reservoir_size(reservoir_size),
      _range(range),
      _max_rand(max_rand) {
  // Both are divisors when a full bucket picks a replacement slot.
  if (reservoir_size == 0) {
    throw std::invalid_argument(
        "SampledHashTable reservoir_size must be at least 1.");
  }
  if (max_rand == 0) {
    throw std::invalid_argument(
        "SampledHashTable max_rand must be at least 1.");
  }
  if (num_tables > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument(
        "SampledHashTable num_tables must fit in 32 bits.");
  }
  uint64_t buckets = checkedProduct(num_tables, range);
  // Insertions and queries reach the slots and counters at random; on huge
  // pages a wide layer's tables miss the address translation cache far
  // less. The advice must come before the pages are first touched.
  assignZerosOnHugePages(_data, checkedProduct(buckets, reservoir_size));
  assignZerosOnHugePages(_counters, buckets);
  _gen_rand.assign(max_rand, 0);
  Mt19937 gen(seed);
  for (uint64_t i = 1; i < max_rand; i++) {
    _gen_rand[i] = gen();
  }
  countSlots();
}

void SampledHashTable::countSlots() {
  // The skewed buckets of a trained layer take most insertions past their
  // reservoir, each of which would otherwise wait on a division by its
  // count; the slot depends on the count alone.
  constexpr uint64_t kCounts = uint64_t{1} << 16;
  _slot_of_count.clear();
  if (_reservoir_size >= kDiscarded) {
    return;
  }
  _slot_of_count.resize(kCounts);
  for (uint64_t c = 0; c < kCounts; c++) {
    uint64_t slot = c < _reservoir_size
                        ? c
                        : _gen_rand[c % _max_rand] % (c + 1);
    _slot_of_count[c] =
        slot < _reservoir_size ? static_cast<uint8_t>(slot) : kDiscarded;
  }
}

template <typename LabelOf>
void SampledHashTable::insertImpl(uint64_t n, const uint32_t* hashes,
                                  bool by_table, bool clear_first,
                                  LabelOf label_of) {
  const uint64_t num_tables = _num_tables;
  const uint64_t range = _range;
  if (num_tables == 0 || (n == 0 && !clear_first)) {
    return;
  }
  // Validate up front so that the parallel loop cannot fail half-way; the
  // scan is parallel, as it reads as much as the insertion itself.
  const uint64_t total = n * num_tables;
  uint32_t highest = 0;
  if ((range & (range - 1)) == 0) {
    // A power of two bounds every hash exactly when it bounds their union
    // of bits, which the base instruction set finds faster than a maximum.
#pragma omp parallel for simd schedule(static) reduction(| : highest) \
    default(none) shared(total, hashes)
    for (uint64_t i = 0; i < total; i++) {
      highest |= hashes[i];
    }
  } else {
#pragma omp parallel for simd schedule(static) reduction(max : highest) \
    default(none) shared(total, hashes)
    for (uint64_t i = 0; i < total; i++) {
      highest = hashes[i] > highest ? hashes[i] : highest;
    }
  }
  if (total > 0 && highest >= range) {
    checkHashes(hashes, total, range);
  }
  uint32_t* data = _data.data();
  uint32_t* counters = _counters.data();
  const uint32_t* gen_rand = _gen_rand.data();
  const uint8_t* slot_of_count = _slot_of_count.data();
  const uint64_t counted = _slot_of_count.size();
  const uint64_t reservoir = _reservoir_size;
  const uint64_t max_rand = _max_rand;
  // Item i's hash in table t is at i * item_stride + t * table_stride.
  const uint64_t item_stride = by_table ? 1 : num_tables;
  const uint64_t table_stride = by_table ? n : 1;

  // c % max_rand without a division: Lemire's remainder by multiplication,
  // exact for 32-bit c and divisors.
  const bool short_rand = max_rand <= std::numeric_limits<uint32_t>::max();
  const uint64_t rand_magic =
      short_rand ? std::numeric_limits<uint64_t>::max() / max_rand + 1 : 0;
  auto rand_index = [short_rand, rand_magic, max_rand](uint32_t c) {
    if (!short_rand) {
      return static_cast<uint64_t>(c);
    }
    unsigned __int128 product =
        static_cast<unsigned __int128>(rand_magic * c) * max_rand;
    return static_cast<uint64_t>(product >> 64);
  };
  // Every bucket receives its items in item order, as a serial insertion
  // gives them, whatever the number of threads: a task owns a range of one
  // table's buckets, so its counters need no atomic increment (a locked add
  // is a full barrier on x86 and stops the cache misses of successive
  // insertions from overlapping).
  // With fewer tables than threads each table is cut into several ranges,
  // every one of which reads all of the table's hashes.
  const uint64_t threads = static_cast<uint64_t>(omp_get_max_threads());
  const uint64_t parts =
      std::min<uint64_t>(range, (threads + num_tables - 1) / num_tables);
  const uint64_t tasks = num_tables * parts;
#pragma omp parallel for schedule(dynamic, 1) default(none)                \
    shared(n, range, parts, tasks, hashes, data, counters, gen_rand,       \
           slot_of_count, counted, reservoir, item_stride, table_stride,   \
           clear_first, label_of, rand_index)
  for (uint64_t task = 0; task < tasks; task++) {
    const uint64_t t = task / parts;
    const uint64_t part = task % parts;
    const uint64_t lo = range * part / parts;
    const uint64_t span = range * (part + 1) / parts - lo;
    const uint32_t* h = hashes + t * table_stride;
    uint32_t* bucket_counts = counters + t * range + lo;
    uint32_t* slots = data + (t * range + lo) * reservoir;
    if (clear_first) {
      std::fill(bucket_counts, bucket_counts + span, 0u);
    }
    // Everything by value, so that the item loop keeps it in registers: the
    // atomic stores would otherwise make the compiler reload it per item.
    // Counting an item and storing its label are apart: a store whose
    // address waits on the count would otherwise hold back the next item's
    // counter load.
    auto count_item = [bucket_counts](uint64_t k) {
      // A plain load and store: the task owns the bucket. Relaxed atomics,
      // as queries may read the counter meanwhile.
      uint32_t c = __atomic_load_n(&bucket_counts[k], __ATOMIC_RELAXED);
      // Wraps only after 2^32 insertions.
      __atomic_store_n(&bucket_counts[k], c + 1, __ATOMIC_RELAXED);
      return c;
    };
    // Stores item i's label in bucket k, which held c labels before it.
    auto store_label = [slots, gen_rand, slot_of_count, counted, reservoir,
                        rand_index, label_of](uint64_t i, uint64_t k,
                                              uint32_t c) {
      uint32_t* bucket = slots + k * reservoir;
      if (c < reservoir) {
        __atomic_store_n(bucket + c, label_of(i), __ATOMIC_RELAXED);
        return;
      }
      // A full bucket: the skewed buckets of a trained layer take most
      // insertions here, so the slot is looked up by count where it can
      // be, no division by a constant otherwise, and no branch on the coin
      // flip.
      uint32_t discarded;
      uint32_t* target = &discarded;
      if (c < counted) {
        uint32_t slot = slot_of_count[c];
        target = slot < reservoir ? bucket + slot : &discarded;
      } else {
        uint32_t r = gen_rand[rand_index(c)];
        uint32_t m = c + 1;
        uint64_t slot = m == 0 ? r : r % m;
        target = slot < reservoir ? bucket + slot : &discarded;
      }
      __atomic_store_n(target, label_of(i), __ATOMIC_RELAXED);
    };
    if (parts == 1) {
      // The buckets of the items further on are fetched while the current
      // ones are filled: this takes about 40% off filling a wide layer's
      // tables, whose buckets are far larger than the cache. Items go in
      // runs: every count of a run, then every label, in item order.
      constexpr uint64_t kAhead = 64;
      constexpr uint64_t kRun = 256;
      const uint64_t stride = item_stride;
      const uint64_t bucket_size = reservoir;
      uint32_t counts[kRun];
      for (uint64_t first = 0; first < n; first += kRun) {
        const uint64_t last = n - first < kRun ? n : first + kRun;
        for (uint64_t i = first; i < last; i++) {
          if (i + kAhead < n) {
            uint64_t ahead = h[(i + kAhead) * stride];
            __builtin_prefetch(bucket_counts + ahead, 1);
            __builtin_prefetch(slots + ahead * bucket_size, 1);
          }
          counts[i - first] = count_item(h[i * stride]);
        }
        for (uint64_t i = first; i < last; i++) {
          store_label(i, h[i * stride], counts[i - first]);
        }
      }
    } else {
      for (uint64_t i = 0; i < n; i++) {
        uint64_t k = h[i * item_stride] - lo;
        if (k < span) {
          store_label(i, k, count_item(k));
        }
      }
    }
  }
}

void SampledHashTable::insert(uint64_t n, const uint32_t* labels,
                              const uint32_t* hashes) {
  insertImpl(n, hashes, /* by_table= */ false, /* clear_first= */ false,
             [labels](uint64_t i) { return labels[i]; });
}

void SampledHashTable::insertSequential(uint64_t n, uint32_t start,
                                        const uint32_t* hashes) {
  insertImpl(n, hashes, /* by_table= */ false, /* clear_first= */ false,
             [start](uint64_t i) { return static_cast<uint32_t>(start + i); });
}

void SampledHashTable::insertSequentialByTable(uint64_t n, uint32_t start,
                                               const uint32_t* hashes,
                                               bool clear_first) {
  insertImpl(n, hashes, /* by_table= */ true, clear_first,
             [start](uint64_t i) { return static_cast<uint32_t>(start + i); });
}

void SampledHashTable::queryBySet(const uint32_t* hashes,
                                  std::unordered_set<uint32_t>& store) const {
  collectInto(*this, hashes, store);
}

void SampledHashTable::queryByCount(const uint32_t* hashes,
                                    std::vector<uint32_t>& counts) const {
  collectInto(*this, hashes, counts, true);
}

void SampledHashTable::queryByVector(const uint32_t* hashes,
                                     std::vector<uint32_t>& results) const {
  collectInto(*this, hashes, results);
}

void SampledHashTable::clearTables() {
  std::fill(_counters.begin(), _counters.end(), 0u);
}

std::unordered_set<uint32_t> SampledHashTable::upToCount(
    const uint32_t* hashes, size_t stored, uint32_t count) const {
  checkHashes(hashes, _num_tables, _range);
  // Wraps to a large allowance when store already holds more than count.
  uint32_t allowance = count - static_cast<uint32_t>(stored);
  std::unordered_set<uint32_t> candidates;
  candidates.max_load_factor(1.0);
  for (uint64_t t = 0; t < _num_tables; t++) {
    uint64_t b = t * _range + hashes[t];
    uint64_t n = bucketSize(b);
    const uint32_t* slots = _data.data() + b * _reservoir_size;
    uint64_t take = allowance < n ? allowance : n;
    for (uint64_t j = 0; j < take; j++) {
      candidates.insert(__atomic_load_n(slots + j, __ATOMIC_RELAXED));
    }
    if (allowance < n) {
      break;
    }
    allowance -= static_cast<uint32_t>(n);
  }
  return candidates;
}

void SampledHashTable::queryUpToCount(const uint32_t* hashes,
                                      std::unordered_set<uint32_t>& store,
                                      uint32_t count) {
  std::vector<uint32_t> missing;
  collectUpToCount(hashes, store, count, missing);
  insertMissing(hashes, missing);
}

void SampledHashTable::collectUpToCount(const uint32_t* hashes,
                                        std::unordered_set<uint32_t>& store,
                                        uint32_t count,
                                        std::vector<uint32_t>& missing) const {
  auto candidates = upToCount(hashes, store.size(), count);
  missing.clear();
  for (uint32_t label : store) {
    if (!candidates.count(label)) {
      missing.push_back(label);
    }
  }
  store.insert(candidates.begin(), candidates.end());
}

void SampledHashTable::insertMissing(const uint32_t* hashes,
                                     const std::vector<uint32_t>& missing) {
  for (uint32_t label : missing) {
    for (uint64_t t = 0; t < _num_tables; t++) {
      uint64_t b = t * _range + hashes[t];
      uint32_t c = __atomic_fetch_add(&_counters[b], 1u, __ATOMIC_RELAXED);
      __atomic_store_n(&_data[b * _reservoir_size + missingSlot(c, label)],
                       label, __ATOMIC_RELAXED);
    }
  }
}

void SampledHashTable::insertMissingInOrder(
    uint64_t items, const uint32_t* const* hashes,
    const std::vector<uint32_t>* const* missing) {
  uint64_t labels = 0;
  for (uint64_t i = 0; i < items; i++) {
    labels += missing[i]->size();
  }
  // Below this many insertions waking a team costs more than it saves.
  constexpr uint64_t kMinParallel = uint64_t{1} << 12;
  const auto tables = static_cast<int64_t>(_num_tables);
#pragma omp parallel for schedule(static) \
    if (labels * _num_tables >= kMinParallel)
  for (int64_t t = 0; t < tables; t++) {
    const uint64_t first = static_cast<uint64_t>(t) * _range;
    for (uint64_t i = 0; i < items; i++) {
      const uint64_t b = first + hashes[i][t];
      uint32_t* counter = &_counters[b];
      for (uint32_t label : *missing[i]) {
        // The thread owns the table: a plain load and store, relaxed atomics
        // for the queries that may read the counter elsewhere.
        uint32_t c = __atomic_load_n(counter, __ATOMIC_RELAXED);
        __atomic_store_n(counter, c + 1, __ATOMIC_RELAXED);
        __atomic_store_n(&_data[b * _reservoir_size + missingSlot(c, label)],
                         label, __ATOMIC_RELAXED);
      }
    }
  }
}

void SampledHashTable::peekUpToCount(const uint32_t* hashes,
                                     std::unordered_set<uint32_t>& store,
                                     uint32_t count) const {
  auto candidates = upToCount(hashes, store.size(), count);
  store.insert(candidates.begin(), candidates.end());
}

uint32_t SampledHashTable::maxElement() const {
  uint32_t best = 0;
  uint64_t buckets = _num_tables * _range;
  for (uint64_t b = 0; b < buckets; b++) {
    uint64_t c = _counters.at(b);
    uint64_t n = c < _reservoir_size ? c : _reservoir_size;
    for (uint64_t j = 0; j < n; j++) {
      best = std::max(best, _data.at(b * _reservoir_size + j));
    }
  }
  return best;
}

void SampledHashTable::checkShape() const {
  if (_num_tables > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument(
        "SampledHashTable num_tables must fit in 32 bits.");
  }
  if (_reservoir_size == 0) {
    throw std::invalid_argument(
        "SampledHashTable reservoir_size must be at least 1.");
  }
  uint64_t buckets = checkedProduct(_num_tables, _range);
  if (_counters.size() != buckets ||
      _data.size() != checkedProduct(buckets, _reservoir_size)) {
    throw std::invalid_argument(
        "SampledHashTable data and counters do not match num_tables x range x "
        "reservoir_size.");
  }
  if (_gen_rand.empty() || _gen_rand.size() != _max_rand) {
    throw std::invalid_argument(
        "SampledHashTable gen_rand must be non-empty and hold max_rand "
        "entries.");
  }
}

ar::ConstArchivePtr SampledHashTable::toArchive() const {
  auto map = ar::Map::make();
  map->set("num_tables", ar::value<uint64_t>(_num_tables));
  map->set("reservoir_size", ar::value<uint64_t>(_reservoir_size));
  map->set("range", ar::value<uint64_t>(_range));
  // The slots are most of a wide layer's saved bytes: a table that a shared
  // pointer keeps alive lends them to the tree instead of copying them.
  std::shared_ptr<const void> owner = weak_from_this().lock();
  auto slots = [&](const std::vector<uint32_t>& values) {
    return owner ? ar::borrowedValue(values, owner) : ar::value(values);
  };
  map->set("data", slots(_data));
  map->set("counters", slots(_counters));
  map->set("gen_rand", ar::value(_gen_rand));
  return map;
}

std::shared_ptr<SampledHashTable> SampledHashTable::fromArchive(
    const ar::Archive& archive) {
  std::shared_ptr<SampledHashTable> table(new SampledHashTable());
  table->_num_tables = archive.getAs<uint64_t>("num_tables");
  table->_reservoir_size = archive.getAs<uint64_t>("reservoir_size");
  table->_range = archive.getAs<uint64_t>("range");
  // Moved out of the tree, which read large arrays onto huge pages already:
  // queries reach them at random, as in a table built here.
  table->_data = ar::takeValue<std::vector<uint32_t>>(archive, "data");
  table->_counters = ar::takeValue<std::vector<uint32_t>>(archive, "counters");
  table->_gen_rand = archive.getAs<std::vector<uint32_t>>("gen_rand");
  table->_max_rand = table->_gen_rand.size();
  table->checkShape();
  table->countSlots();
  return table;
}

void SampledHashTable::save(ar::BinaryOutputArchive& archive) const {
  archive(cereal::base_class<HashTable<uint32_t>>(this), _num_tables,
          _reservoir_size, _range, _max_rand, _data, _counters, _gen_rand);
}

void SampledHashTable::load(ar::BinaryInputArchive& archive) {
  archive(cereal::base_class<HashTable<uint32_t>>(this), _num_tables,
          _reservoir_size, _range, _max_rand, _data, _counters, _gen_rand);
  checkShape();
  countSlots();
}

void SampledHashTable::saveStream(std::ostream& output) const {
  ar::writeBinary(output, *this);
}

void SampledHashTable::save(const std::string& path) const {
  saveThroughStream(path, [this](std::ostream& out) { saveStream(out); });
}

std::shared_ptr<SampledHashTable> SampledHashTable::loadStream(
    std::istream& input) {
  return ar::readBinary(
      input, std::shared_ptr<SampledHashTable>(new SampledHashTable()));
}

std::shared_ptr<SampledHashTable> SampledHashTable::load(
    const std::string& path) {
  return loadThroughStream(path, "hash table", &SampledHashTable::loadStream);
}

}  // namespace velmora::hashtable

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::hashtable::SampledHashTable,
                               "velmora::hashtable::SampledHashTable")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::hashtable::HashTable<uint32_t>,
                                     velmora::hashtable::SampledHashTable)

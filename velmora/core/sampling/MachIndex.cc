/*
 * Assigns each entity a fixed number of buckets and turns a model's scores over buckets back into
 * scores over entities. Two views of the same assignment are kept in step: a table from entity to
 * buckets and a list of entities per bucket, with a set of the nonempty buckets beside them.
 * insert and erase update all three, and the constructors that take entities and fromArchive go
 * through insert. decode picks the strongest nonempty buckets, collects their entities and ranks
 * them by the mean activation over all their buckets. The number of buckets is the output range.
 */
#include <velmora/core/sampling/MachIndex.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/hashing/MurmurHash.h>
#include <velmora/utils/FileHelpers.h>
#include <velmora/utils/NamedBadAlloc.h>
#include <velmora/utils/Random.h>
#include <velmora/utils/RowArithmetic.h>
#include <algorithm>
#include <cereal/types/unordered_map.hpp>
#include <cereal/types/vector.hpp>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace velmora::dataset::mach {

namespace {

std::string moreHashesThanBuckets() {
  return "Can't have more hashes than buckets";
}

// Draws num_hashes distinct buckets below range, in draw order.
std::vector<uint32_t> drawDistinct(Mt19937& gen, uint32_t range,
                                   uint32_t num_hashes) {
  if (num_hashes > range) {
    // Distinct draws could never finish.
    throw std::invalid_argument(moreHashesThanBuckets());
  }
  std::vector<uint32_t> hashes;
  hashes.reserve(num_hashes);
  // A repeated draw is thrown away: for two hashes, the draws 2, 2, 0 give {2, 0}. With a range of
  // 1 the generator is not used at all.
  while (hashes.size() < num_hashes) {
    uint32_t h = range == 1 ? 0 : uniformBelow(gen, range);
    if (std::find(hashes.begin(), hashes.end(), h) == hashes.end()) {
      hashes.push_back(h);
    }
  }
  return hashes;
}

// An index with no hashes, or more than its buckets, could never be loaded
// back: ids would have no buckets, or distinct draws would never finish.
void checkHashCount(uint32_t output_range, uint32_t num_hashes) {
  if (num_hashes == 0) {
    throw std::invalid_argument("Cannot have num_hashes=0.");
  }
  if (num_hashes > output_range) {
    throw std::invalid_argument(moreHashesThanBuckets());
  }
}

void checkBucketsFitInMemory(uint64_t num_buckets) {
  // Counts just the empty list objects, before any entity is stored. At 24 bytes each, a common
  // size on 64-bit platforms, 4 billion buckets already need 96 GB.
  if (!fitsInMemory(num_buckets, sizeof(std::vector<uint32_t>))) {
    throw std::runtime_error("MachIndex stores " + std::to_string(num_buckets) +
                             " buckets, more than this machine's memory holds.");
  }
}

}  // namespace

MachIndex::MachIndex(uint32_t output_range, uint32_t num_hashes,
                     uint32_t num_entities) {
  checkHashCount(output_range, num_hashes);
  _buckets.resize(output_range);
  _num_hashes = num_hashes;
  _entity_to_hashes = EntityHashTable(num_hashes);
  _seed = kDefaultSeed;
  // One generator with a fixed seed serves all entities in ascending order, so equal arguments
  // give equal buckets. Drawing in another order would assign them differently.
  Mt19937 gen(kDefaultSeed);
  for (uint32_t entity = 0; entity < num_entities; entity++) {
    insert(entity, drawDistinct(gen, output_range, num_hashes));
  }
}

// The comma expression runs the check and then yields num_hashes, so a bad count throws from the
// initializer list.
MachIndex::MachIndex(uint32_t output_range, uint32_t num_hashes)
    : _entity_to_hashes((checkHashCount(output_range, num_hashes), num_hashes)),
      _buckets(output_range),
      _num_hashes(num_hashes) {}

MachIndex::MachIndex(const EntityToHashes& entity_to_hashes,
                     uint32_t output_range, uint32_t num_hashes, uint32_t seed)
    : _entity_to_hashes(num_hashes),
      _buckets(output_range),
      _num_hashes(num_hashes),
      _seed(seed) {
  // Going through insert applies the same checks to a caller's map as to single insertions; a bad
  // entry throws and no index results.
  for (const auto& [entity, hashes] : entity_to_hashes) {
    insert(entity, hashes);
  }
}

void MachIndex::insert(uint32_t entity, const std::vector<uint32_t>& hashes) {
  if (hashes.size() != _num_hashes) {
    throw std::invalid_argument(
        "Wrong number of hashes for entity " + std::to_string(entity) +
        " expected " + std::to_string(_num_hashes) + " hashes but received " +
        std::to_string(hashes.size()) + " hashes.");
  }
  if (contains(entity)) {
    throw std::invalid_argument(
        "Manually adding a previously seen label: " + std::to_string(entity) +
        ". Please use a new label for any new insertions.");
  }
  // All hashes are checked before any bucket changes, so a failed insert
  // leaves no trace.
  for (uint32_t h : hashes) {
    verifyHash(h);
  }
  for (uint32_t h : hashes) {
    _buckets[h].push_back(entity);
    _nonempty_buckets.insert(h);
  }
  // The entity is known to be absent, as the table requires, and verifyHash has kept each bucket
  // below the output range, hence below the value that marks a free slot.
  _entity_to_hashes.insert(entity, hashes.data());
}

std::vector<uint32_t> MachIndex::drawHashes(uint32_t seed) const {
  Mt19937 gen(seed);
  return drawDistinct(gen, outputRange(), _num_hashes);
}

// Derives an entity's buckets from its id and the index's seed alone, so neither the set's
// iteration order nor earlier insertions affect them. Entities already present keep their buckets.
void MachIndex::insertNewEntities(
    const std::unordered_set<uint32_t>& new_entities) {
  for (uint32_t entity : new_entities) {
    if (contains(entity)) {
      continue;
    }
    // The bytes are laid out lowest first by hand, so the seed does not depend on the machine's
    // byte order: entity 258 becomes 2, 1, 0, 0.
    char bytes[4] = {static_cast<char>(entity & 0xFF),
                     static_cast<char>((entity >> 8) & 0xFF),
                     static_cast<char>((entity >> 16) & 0xFF),
                     static_cast<char>((entity >> 24) & 0xFF)};
    uint32_t seed = hashing::MurmurHash(bytes, 4, _seed);
    insert(entity, drawHashes(seed));
  }
}

void MachIndex::erase(uint32_t entity) {
  // This has to be a copy: removing the entity from the table invalidates pointers to its values,
  // and the loop below still needs them.
  std::vector<uint32_t> hashes = getHashes(entity);
  _entity_to_hashes.erase(entity);
  for (uint32_t h : hashes) {
    auto& bucket = _buckets[h];
    // Removes every occurrence while keeping the order of the others, so a bucket that appears
    // twice among the hashes does no harm on its second turn.
    bucket.erase(std::remove(bucket.begin(), bucket.end(), entity),
                 bucket.end());
    if (bucket.empty()) {
      _nonempty_buckets.erase(h);
    }
  }
}

void MachIndex::erase(const std::vector<uint32_t>& entities) {
  std::unordered_set<uint32_t> seen;
  seen.reserve(entities.size());
  for (uint32_t entity : entities) {
    // The whole list is checked before anything is erased, so an unknown id leaves the index
    // unchanged. A repeated id counts as unknown, since its first erasure would already have
    // removed it.
    if (!contains(entity) || !seen.insert(entity).second) {
      throwUnknownEntity(entity);
    }
  }
  for (uint32_t entity : entities) {
    erase(entity);
  }
}

void MachIndex::clear() {
  _entity_to_hashes.clear();
  _nonempty_buckets.clear();
  // The lists are emptied but not removed, since their number is the output range, which must
  // survive.
  for (auto& bucket : _buckets) {
    bucket = {};
  }
}

void MachIndex::throwUnknownEntity(uint32_t entity) {
  throw std::invalid_argument(
      "Unknown id " + std::to_string(entity) +
      ": the model has not learned it (by training, cold-starting or "
      "introducing), or has forgotten it.");
}

std::vector<uint32_t> MachIndex::getHashes(uint32_t entity) const {
  const uint32_t* hashes = hashesInPlace(entity);
  return {hashes, hashes + _num_hashes};
}

MachIndex::EntityToHashes MachIndex::entityToHashes() const {
  EntityToHashes map;
  map.reserve(_entity_to_hashes.size());
  _entity_to_hashes.forEach([&](uint32_t entity, const uint32_t* hashes) {
    map.emplace(entity, std::vector<uint32_t>(hashes, hashes + _num_hashes));
  });
  return map;
}

void MachIndex::verifyHash(uint32_t hash) const {
  if (hash >= outputRange()) {
    throw std::invalid_argument("Invalid hash " + std::to_string(hash) +
                                " for index with range " +
                                std::to_string(outputRange()) + ".");
  }
}

std::vector<std::pair<float, uint32_t>> MachIndex::topKNonEmptyBuckets(
    const TovelVector& output, uint32_t k) const {
  std::vector<std::pair<float, uint32_t>> heap;
  topKNonEmptyBucketsInto(output, k, heap);
  return heap;
}

// Leaves the result in heap order, not sorted: the smallest kept pair is at the front. Fewer than
// k pairs come back when fewer nonempty buckets are offered, and an earlier result in `heap` is
// discarded.
void MachIndex::topKNonEmptyBucketsInto(
    const TovelVector& output, uint32_t k,
    std::vector<std::pair<float, uint32_t>>& heap) const {
  heap.clear();
  if (k == 0) {
    return;
  }
  using Pair = std::pair<float, uint32_t>;
  std::greater<Pair> cmp;  // min-heap
  bool dense = output.isDense();
  // A longer row would make offer read past the last bucket list. A shorter one is accepted, and
  // the buckets beyond its end are not considered.
  if (dense && output.len > outputRange()) {
    throw std::out_of_range("Bucket " + std::to_string(outputRange()) +
                            " is not below the output range " +
                            std::to_string(outputRange()) + ".");
  }
  // Once the heap is full, an activation below its smallest can never enter
  // it; before that nothing is below the floor.
  float floor = -std::numeric_limits<float>::infinity();
  auto offer = [&](float activation, uint32_t bucket) {
    // An empty bucket has no entity to offer and would take one of the k places from a bucket that
    // does.
    if (_buckets[bucket].empty()) {
      return;
    }
    Pair pair{activation, bucket};
    if (heap.size() < k) {
      heap.push_back(pair);
      std::push_heap(heap.begin(), heap.end(), cmp);
    } else if (cmp(pair, heap.front())) {
      // The front is the smallest kept pair and gives way to a larger one. Pairs compare by
      // activation and then by bucket, so on equal activations the higher bucket number is kept.
      std::pop_heap(heap.begin(), heap.end(), cmp);
      heap.back() = pair;
      std::push_heap(heap.begin(), heap.end(), cmp);
    }
    // With k = 2 and activations 0.5, 0.1, 0.3, the floor becomes 0.1 after the second and 0.3
    // after the third.
    if (heap.size() == k) {
      floor = heap.front().first;
    }
  };
  const float* activations = output.activations;
  if (dense) {
    // Most activations fall below the floor: blocks of them are skipped
    // with one branch-free test.
    constexpr uint32_t kBlock = 16;
    uint32_t i = 0;
    for (; i + kBlock <= output.len; i += kBlock) {
      // While the heap still has room the floor is negative infinity, which nothing is below, so
      // no block is skipped too early.
      if (allBelow(activations + i, floor)) {
        continue;
      }
      for (uint32_t j = i; j < i + kBlock; j++) {
        // An activation equal to the floor must still reach offer, where its bucket number can win
        // the tie.
        if (!(activations[j] < floor)) {
          offer(activations[j], j);
        }
      }
    }
    // Handles the rest that fills no block: a row of 40 leaves positions 32 to 39.
    for (; i < output.len; i++) {
      if (!(activations[i] < floor)) {
        offer(activations[i], i);
      }
    }
    return;
  }
  for (uint32_t i = 0; i < output.len; i++) {
    uint32_t bucket = output.active_neurons[i];
    // Tested before the floor, so a bucket out of range throws even when its activation is too
    // small to matter.
    if (bucket >= outputRange()) {
      throw std::out_of_range("Bucket " + std::to_string(bucket) +
                              " is not below the output range " +
                              std::to_string(outputRange()) + ".");
    }
    if (!(activations[i] < floor)) {
      offer(activations[i], bucket);
    }
  }
}

namespace {

using Scores = std::vector<std::pair<uint32_t, double>>;

// One output row's activation for each bucket, 0 past the end of a short
// dense row. A dense row is read in place; a sparse row is spread over a
// per-thread array of zeros (the last activation of a repeated bucket
// counts) that is zeroed again when the view goes away, so no row builds a
// map.
class BucketActivations {
 public:
  // Keeps a reference to the row, which must outlive the view because the destructor reads it
  // again. Sparse views on one thread share the spread array, so only one may be alive at a time.
  BucketActivations(const TovelVector& output, uint32_t range)
      : _output(output), _range(range) {
    if (output.isDense()) {
      _values = output.activations;
      _len = output.len;
      return;
    }
    thread_local std::vector<float> spread;
    // The array only grows, so indexes with different ranges can use it in turn on one thread. New
    // entries start at zero, as the destructor leaves the old ones.
    if (spread.size() < range) {
      spread.resize(range, 0.0f);
    }
    for (uint32_t i = 0; i < output.len; i++) {
      if (output.active_neurons[i] < range) {
        spread[output.active_neurons[i]] = output.activations[i];
      }
    }
    _spread = spread.data();
    _values = _spread;
    _len = range;
  }

  ~BucketActivations() {
    // A null pointer marks a dense row, which was read in place and needs no cleaning.
    if (_spread == nullptr) {
      return;
    }
    // Zeroes just the entries this row wrote, so the cost follows the row's active buckets and not
    // the output range.
    for (uint32_t i = 0; i < _output.len; i++) {
      if (_output.active_neurons[i] < _range) {
        _spread[_output.active_neurons[i]] = 0.0f;
      }
    }
  }

  // A copy would zero the shared array when destroyed, while the first view was still reading it.
  BucketActivations(const BucketActivations&) = delete;
  BucketActivations& operator=(const BucketActivations&) = delete;

  float operator[](uint32_t bucket) const {
    // For a dense row of 3 values in an index of 5 buckets, bucket 4 reads as 0.
    return bucket < _len ? _values[bucket] : 0.0f;
  }

 private:
  const TovelVector& _output;
  uint32_t _range;
  const float* _values = nullptr;
  uint32_t _len = 0;
  float* _spread = nullptr;
};

// The mean activation of an entity's buckets.
double meanActivation(const uint32_t* hashes, uint32_t num_hashes,
                      const BucketActivations& activations, double scale) {
  double score = 0.0;
  for (uint32_t k = 0; k < num_hashes; k++) {
    score += activations[hashes[k]];
  }
  // The caller passes 1 / num_hashes as the scale, computed once for all entities: activations 0.2
  // and 0.4 with scale 0.5 give 0.3.
  return score * scale;
}

// Highest score first (ties by entity), the first top_k; scores is scratch
// space and the result a fresh vector.
Scores bestFirst(Scores& scores, std::optional<uint32_t> top_k) {
  // Breaking ties by entity leaves no two distinct entities equal, so the order in which a set or
  // the buckets supplied them does not show in the result.
  auto better = [](const auto& a, const auto& b) {
    return a.second > b.second || (a.second == b.second && a.first < b.first);
  };
  if (top_k && *top_k < scores.size()) {
    std::partial_sort(scores.begin(), scores.begin() + *top_k, scores.end(),
                      better);
    return {scores.begin(), scores.begin() + *top_k};
  }
  std::sort(scores.begin(), scores.end(), better);
  return scores;
}

}  // namespace

// Scores exactly the given entities, whether or not their buckets are among the strongest; without
// top_k all of them are returned.
std::vector<std::pair<uint32_t, double>> MachIndex::scoreEntities(
    const TovelVector& output, const std::unordered_set<uint32_t>& entities,
    std::optional<uint32_t> top_k) const {
  output.checkScoresFinite();
  BucketActivations activations(output, outputRange());
  double scale = 1.0 / static_cast<double>(_num_hashes);
  Scores scores;
  scores.reserve(entities.size());
  for (uint32_t entity : entities) {
    scores.emplace_back(entity, meanActivation(hashesInPlace(entity),
                                               _num_hashes, activations,
                                               scale));
  }
  return bestFirst(scores, top_k);
}

// num_buckets_to_eval limits which entities become candidates, not how they are scored: a
// candidate's mean also includes its buckets outside the top ones. Fewer than top_k results are
// possible when the chosen buckets hold few entities.
std::vector<std::pair<uint32_t, double>> MachIndex::decode(
    const TovelVector& output, uint32_t top_k,
    uint32_t num_buckets_to_eval) const {
  output.checkScoresFinite();
  // Decoding runs for every row of a batch: each thread keeps its scratch
  // buffers from row to row instead of handing memory back to the allocator.
  thread_local std::vector<std::pair<float, uint32_t>> top_buckets;
  thread_local Scores scores;
  // Position of each top bucket in the list (kNotTop elsewhere): an entity
  // is taken from the first top bucket holding it, so no sort removes
  // repeats. Entries are reset before returning.
  constexpr uint32_t kNotTop = std::numeric_limits<uint32_t>::max();
  thread_local std::vector<uint32_t> position;
  // Between calls every entry is kNotTop, so growing may overwrite the whole array without losing
  // anything.
  if (position.size() < outputRange()) {
    position.assign(outputRange(), kNotTop);
  }
  topKNonEmptyBucketsInto(output, num_buckets_to_eval, top_buckets);
  // Cleaning up in a destructor covers exceptions as well. Stale positions would make a later row
  // on this thread skip entities it should score. If the bucket search above throws, no position
  // has been written yet.
  struct Reset {
    ~Reset() {
      for (const auto& [activation, bucket] : top_buckets) {
        (void)activation;
        position[bucket] = kNotTop;
      }
    }
  } reset;
  for (uint32_t j = 0; j < top_buckets.size(); j++) {
    uint32_t& first = position[top_buckets[j].second];
    // A sparse row may name a bucket twice; the earliest position is kept, so its entities are
    // taken once and skipped the second time.
    first = std::min(first, j);
  }
  BucketActivations activations(output, outputRange());
  double scale = 1.0 / static_cast<double>(_num_hashes);
  scores.clear();
  for (uint32_t j = 0; j < top_buckets.size(); j++) {
    if (j + 1 < top_buckets.size()) {
      // The next bucket's entities are scattered over the table: their
      // loads start while this bucket is scored.
      for (uint32_t entity : _buckets[top_buckets[j + 1].second]) {
        _entity_to_hashes.prefetch(entity);
      }
    }
    for (uint32_t entity : _buckets[top_buckets[j].second]) {
      // Each candidate's hashes are read once, for the repeat check and
      // for its score.
      const uint32_t* hashes = hashesInPlace(entity);
      bool earlier = false;
      for (uint32_t k = 0; k < _num_hashes; k++) {
        // An entity in the top buckets at positions 0 and 2 is scored at j = 0 and skipped at j =
        // 2, because 0 < 2. Buckets outside the top hold kNotTop, which is not below any j.
        earlier |= position[hashes[k]] < j;
      }
      if (!earlier) {
        scores.emplace_back(
            entity, meanActivation(hashes, _num_hashes, activations, scale));
      }
    }
  }
  return bestFirst(scores, top_k);
}

// Finds a fraction that, multiplied by the range and cut to an integer, still covers all nonempty
// buckets. Plain n / range may fall short in float arithmetic: a product of 2.9999998 would be cut
// to 2 instead of 3. The numerator therefore rises by one until the product reaches n; with n = 0
// the first try returns 0.
float MachIndex::sparsity() const {
  uint64_t n = _nonempty_buckets.size();
  uint32_t range = outputRange();
  if (range == 0) {
    return 0.0f;
  }
  float s = 1.0f / static_cast<float>(range);
  for (uint64_t k = 0;; k++) {
    float c = static_cast<float>(n + k) * s;
    float scaled = c * static_cast<float>(range);
    if (static_cast<uint64_t>(static_cast<uint32_t>(scaled)) >= n) {
      return c;
    }
  }
}

// Stores the entity map without the bucket lists, since fromArchive rebuilds those by inserting
// each entity.
ar::ConstArchivePtr MachIndex::toArchive() const {
  ar::MapU64VecU64 map;
  _entity_to_hashes.forEach([&](uint32_t entity, const uint32_t* hashes) {
    map[entity] = std::vector<uint64_t>(hashes, hashes + _num_hashes);
  });
  auto archive = ar::Map::make();
  archive->set("entity_to_hashes", ar::value(std::move(map)));
  archive->set("num_buckets", ar::value<uint64_t>(outputRange()));
  archive->set("num_hashes", ar::value<uint64_t>(_num_hashes));
  archive->set("seed", ar::value<uint64_t>(_seed));
  return archive;
}

uint32_t MachIndex::archivedOutputRange(const ar::Archive& archive) {
  uint64_t stored_buckets = archive.getAs<uint64_t>("num_buckets");
  uint64_t stored_hashes = archive.getAs<uint64_t>("num_hashes");
  // Also bounds the hash count by the bucket count, so both fit in 32 bits and the cast of
  // num_hashes in fromArchive loses nothing.
  if (stored_buckets > std::numeric_limits<uint32_t>::max() ||
      stored_hashes > stored_buckets) {
    throw std::runtime_error("MachIndex stores an unusable number of buckets (" +
                             std::to_string(stored_buckets) + ") or hashes (" +
                             std::to_string(stored_hashes) + ").");
  }
  return static_cast<uint32_t>(stored_buckets);
}

std::shared_ptr<MachIndex> MachIndex::fromArchive(const ar::Archive& archive) {
  const auto& stored = archive.getAs<ar::MapU64VecU64>("entity_to_hashes");
  auto num_buckets = archivedOutputRange(archive);
  // A damaged count must raise here, not exhaust memory building the buckets.
  checkBucketsFitInMemory(num_buckets);
  auto num_hashes =
      static_cast<uint32_t>(archive.getAs<uint64_t>("num_hashes"));
  // An archive without a seed gets the default one.
  auto seed = static_cast<uint32_t>(
      archive.getOr<uint64_t>("seed", uint64_t{kDefaultSeed}));
  std::shared_ptr<MachIndex> index(new MachIndex(num_buckets, num_hashes));
  index->_seed = seed;
  for (const auto& [entity, hashes] : stored) {
    // Ids and buckets are 32 bits wide: a wider stored value must not be
    // cut down to another id or bucket.
    if (entity > std::numeric_limits<uint32_t>::max()) {
      throw std::runtime_error("MachIndex stores entity " +
                               std::to_string(entity) +
                               ", which is not a 32-bit id.");
    }
    std::vector<uint32_t> buckets;
    buckets.reserve(hashes.size());
    for (uint64_t h : hashes) {
      if (h > std::numeric_limits<uint32_t>::max()) {
        throw std::runtime_error("MachIndex entity " + std::to_string(entity) +
                                 " has a hash outside the output range.");
      }
      buckets.push_back(static_cast<uint32_t>(h));
    }
    // insert checks the rest: the number of hashes, their range and that the entity is new.
    index->insert(static_cast<uint32_t>(entity), buckets);
  }
  return index;
}

void MachIndex::save(ar::BinaryOutputArchive& archive) const {
  // The table is written as a plain map, which keeps its slot layout out of the format. The bucket
  // lists are written as they stand.
  archive(entityToHashes(), _buckets, _num_hashes);
}

void MachIndex::load(ar::BinaryInputArchive& archive) {
  _seed = kDefaultSeed;
  EntityToHashes entity_to_hashes;
  // The map is read into a local first, because the table's width is fixed at construction and
  // depends on the hash count read here.
  archive(entity_to_hashes, _buckets, _num_hashes);
  uint32_t range = outputRange();
  if (_buckets.size() > std::numeric_limits<uint32_t>::max()) {
    throw std::runtime_error("MachIndex stores too many buckets.");
  }
  for (const auto& [entity, hashes] : entity_to_hashes) {
    if (hashes.size() != _num_hashes) {
      throw std::runtime_error("MachIndex entity " + std::to_string(entity) +
                               " does not store num_hashes hashes.");
    }
    for (uint32_t h : hashes) {
      if (h >= range) {
        throw std::runtime_error("MachIndex entity " + std::to_string(entity) +
                                 " has a hash outside the output range.");
      }
    }
  }
  // Decoding reads entities through the bucket lists, so every listed entity
  // must be one that hashes to its bucket.
  for (uint32_t b = 0; b < range; b++) {
    for (uint32_t entity : _buckets[b]) {
      auto it = entity_to_hashes.find(entity);
      if (it == entity_to_hashes.end() ||
          std::find(it->second.begin(), it->second.end(), b) ==
              it->second.end()) {
        throw std::runtime_error("MachIndex bucket " + std::to_string(b) +
                                 " lists entity " + std::to_string(entity) +
                                 " that does not hash to it.");
      }
    }
  }
  // The set is not stored but derived from the lists, so it agrees with them whatever it held
  // before.
  _nonempty_buckets.clear();
  for (uint32_t b = 0; b < range; b++) {
    if (!_buckets[b].empty()) {
      _nonempty_buckets.insert(b);
    }
  }
  // Built last, once the hash counts and ranges are checked: insert copies num_hashes values from
  // each list and would read past the end of a shorter one.
  _entity_to_hashes = EntityHashTable(_num_hashes);
  for (const auto& [entity, hashes] : entity_to_hashes) {
    _entity_to_hashes.insert(entity, hashes.data());
  }
}

void MachIndex::save(const std::string& path) const {
  saveThroughStream(path,
                    [this](std::ostream& out) { ar::writeBinary(out, *this); });
}

std::shared_ptr<MachIndex> MachIndex::load(const std::string& path) {
  return loadThroughStream(path, "MACH index", [](std::istream& in) {
    return ar::readBinary(in, std::shared_ptr<MachIndex>(new MachIndex()));
  });
}

}  // namespace velmora::dataset::mach

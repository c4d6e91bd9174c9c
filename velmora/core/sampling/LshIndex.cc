/*
 * Picks the neurons a layer computes for an input by hashing the input and collecting the neurons
 * whose weight rows landed in the same buckets. buildIndex fills the tables from the weights; the
 * query methods then hash their input and share chooseNeurons, which merges labels, bucket
 * contents and a top-up from a fixed random order. In the mode that inserts missing labels, a
 * query may change the tables, or leave that work in a DeferredLabels for insertDeferred to apply
 * later. Hash function and table are replaceable parts that must agree on the number of tables.
 */
#include <velmora/core/sampling/LshIndex.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/core/TovelVector.h>
#include <velmora/core/sampling/CandidateSet.h>
#include <velmora/core/sampling/DWTASamplingConfig.h>
#include <velmora/core/sampling/NeuronOrder.h>
#include <velmora/hashing/DWTAHashFunction.h>
#include <velmora/hashing/HashUtils.h>
#include <velmora/utils/Check.h>
#include <velmora/utils/HugePages.h>
#include <velmora/utils/ParallelExceptions.h>
#include <velmora/utils/QuotedText.h>
#include <velmora/utils/Random.h>
#include <algorithm>
#include <cereal/types/base_class.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/vector.hpp>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace velmora::tovel {

LshIndex::LshIndex(uint32_t dim, std::shared_ptr<hashing::HashFunction> hash_fn,
                   std::shared_ptr<hashtable::SampledHashTable> hash_table)
    : _hash_fn(std::move(hash_fn)), _hash_table(std::move(hash_table)) {
  // Checked before the ordering is drawn, so a mismatched pair throws without taking that seed
  // from the generator.
  checkConsistent();
  _rand_neurons = shuffledNeuronIds(dim);
}

LshIndex::LshIndex(const ar::Archive& archive) {
  _hash_table =
      hashtable::SampledHashTable::fromArchive(*archive.get("hash_table"));
  _rand_neurons = archive.getAs<std::vector<uint32_t>>("rand_neurons");
  _insert_labels_when_not_found =
      archive.getAs<bool>("insert_labels_when_not_found");
  const auto& hash_fn = archive.get("hash_fn");
  const auto& type = hash_fn->getAs<std::string>("type");
  if (type != "dwta") {
    throw std::invalid_argument("Unsupported hash function type " +
                                quotedText(type) + ".");
  }
  _hash_fn = hashing::DWTAHashFunction::fromArchive(*hash_fn);
  checkConsistent();
  checkIsPermutation(_rand_neurons, "An LSH index's random neuron order");
}

// A query hands the table one hash per table of the hash function, so unequal counts would leave
// tables without a hash or hashes without a table.
void LshIndex::checkConsistent() const {
  if (!_hash_fn || !_hash_table) {
    throw std::invalid_argument(
        "An LSH index needs a hash function and a hash table.");
  }
  if (_hash_fn->getNumTables() != _hash_table->numTables()) {
    throw std::invalid_argument(
        "The hash function gives " + std::to_string(_hash_fn->getNumTables()) +
        " hashes per input but the hash table has " +
        std::to_string(_hash_table->numTables()) + " tables.");
  }
}

namespace {

// The calling thread's candidate set, reached through a call: inside a
// shared library each access to a thread_local costs a call to
// __tls_get_addr, and GCC repeats that for every candidate of the loops
// below rather than keep the address.
__attribute__((noinline)) CandidateSet& threadCandidateSet() {
  thread_local CandidateSet candidates;
  return candidates;
}

}  // namespace

void LshIndex::query(const TovelVector& input, TovelVector& output,
                     const TovelVector* labels) const {
  queryInto(input, output, labels, nullptr);
}

void LshIndex::queryDeferringInserts(const TovelVector& input,
                                     TovelVector& output,
                                     const TovelVector* labels,
                                     DeferredLabels& deferred) const {
  queryInto(input, output, labels, &deferred);
}

void LshIndex::insertDeferred(const DeferredLabels* deferred,
                              uint64_t count) {
  std::vector<const uint32_t*> hashes;
  std::vector<const std::vector<uint32_t>*> labels;
  for (uint64_t i = 0; i < count; i++) {
    // chooseNeurons fills the hashes only when a sample has missing labels, so entries without
    // labels are left out here. The two pointer arrays stay aligned, and samples keep their order.
    if (!deferred[i].labels.empty()) {
      hashes.push_back(deferred[i].hashes.data());
      labels.push_back(&deferred[i].labels);
    }
  }
  _hash_table->insertMissingInOrder(hashes.size(), hashes.data(),
                                    labels.data());
}

void LshIndex::queryInto(const TovelVector& input, TovelVector& output,
                         const TovelVector* labels,
                         DeferredLabels* deferred) const {
  // chooseNeurons relies on the output asking for no more neurons than the ordering holds, or its
  // top-up could not fill it.
  checkQueryOutput(output, _rand_neurons.size());
  const uint32_t num_tables = _hash_fn->getNumTables();
  // One buffer per thread lets concurrent queries hash without sharing it or allocating on every
  // call. Its contents last only until the thread's next query.
  thread_local std::vector<uint32_t> hashes;
  hashes.assign(num_tables, 0);
  if (input.isDense()) {
    _hash_fn->hashSingleDense(input.activations, input.len, hashes.data());
  } else {
    _hash_fn->hashSingleSparse(input.active_neurons, input.activations,
                               input.len, hashes.data());
  }
  chooseNeurons(hashes.data(), output, labels, deferred);
}

void LshIndex::queryChunks(const TovelVector& input, TovelVector& output,
                           uint64_t count) const {
  // Frozen tables that learn labels keep the one-query path.
  if (count == 0 || !input.isDense() || _insert_labels_when_not_found ||
      count > std::numeric_limits<uint32_t>::max()) {
    // The base class path also takes a count of zero, which would divide by zero below, and counts
    // that the 32-bit casts would cut short.
    NeuronIndex::queryChunks(input, output, count);
    return;
  }
  // An input of 12 activations with a count of 3 gives rows of 4. The hashes come back row after
  // row, so with 50 tables those of row 2 start at 100.
  const uint64_t in_chunk = input.len / count;
  const uint64_t out_chunk = output.len / count;
  const uint64_t num_tables = _hash_fn->getNumTables();
  thread_local std::vector<uint32_t> hashes;
  hashes.resize(count * num_tables);
  _hash_fn->hashDenseRows(input.activations, static_cast<uint32_t>(count),
                          static_cast<uint32_t>(in_chunk), hashes.data());
  for (uint64_t i = 0; i < count; i++) {
    TovelVector out = output.viewChunk(i, out_chunk);
    checkQueryOutput(out, _rand_neurons.size());
    chooseNeurons(hashes.data() + i * num_tables, out, nullptr, nullptr);
  }
}

// Works in two phases: first it gathers at least output.len distinct candidates, then it writes
// the labels followed by the others until the output is full. The output's activations are not
// touched.
void LshIndex::chooseNeurons(const uint32_t* hashes, TovelVector& output,
                             const TovelVector* labels,
                             DeferredLabels* deferred) const {
  const uint32_t count = output.len;
  const uint64_t num_neurons = _rand_neurons.size();
  const bool use_labels =
      labels != nullptr && !labels->isDense() && labels->len > 0;
  const uint32_t num_tables = _hash_fn->getNumTables();

  CandidateSet& candidates = threadCandidateSet();
  // The set outlives the call, so what the thread's previous query left in it has to go first.
  candidates.reset(static_cast<uint32_t>(num_neurons));
  if (use_labels) {
    for (uint32_t i = 0; i < labels->len; i++) {
      // Labels enter before the bucket contents and count towards the size, so they reduce the
      // top-up even when no bucket holds them.
      candidates.insert(labels->active_neurons[i]);
    }
  }

  if (_insert_labels_when_not_found) {
    // Frozen tables learn the labels they failed to return; this path keeps
    // the set form the table's operation works on.
    std::unordered_set<uint32_t> store;
    store.max_load_factor(1.0);
    if (use_labels) {
      store.insert(labels->active_neurons,
                   labels->active_neurons + labels->len);
    }
    // Pausing takes precedence over deferral: while paused, `deferred` is left as the caller
    // passed it.
    if (_label_insertion_paused) {
      _hash_table->peekUpToCount(hashes, store, count);
    } else if (deferred != nullptr) {
      _hash_table->collectUpToCount(hashes, store, count, deferred->labels);
      if (!deferred->labels.empty()) {
        // The hashes live in a per-thread buffer that the next query overwrites, so insertDeferred
        // needs its own copy.
        deferred->hashes.assign(hashes, hashes + num_tables);
      }
    } else {
      _hash_table->queryUpToCount(hashes, store, count);
    }
    for (uint32_t id : store) {
      candidates.insert(id);
    }
  } else {
    // The buckets are read in full, without stopping at count; the surplus is dropped when the
    // output is written.
    _hash_table->forEachLabel(
        hashes, [&candidates](uint32_t id) { candidates.insert(id); });
  }

  // The walk starts at a place derived from the first hash, so equal inputs get the same top-up
  // while others may start elsewhere. With 10 neurons and a mixed value of 23 it visits positions
  // 3 to 9, then 0 to 2. With no neurons count is 0 as well, so the modulo is not reached.
  if (candidates.size() < count) {
    uint32_t first = num_tables > 0 ? hashes[0] : 0;
    uint64_t pos =
        static_cast<uint64_t>(hashing::mixStart(first)) % num_neurons;
    // Every id of the ordering is distinct and count <= num_neurons, so one
    // pass always reaches count.
    for (uint64_t step = 0; step < num_neurons && candidates.size() < count;
         step++) {
      candidates.insert(_rand_neurons[pos]);
      pos = pos + 1 == num_neurons ? 0 : pos + 1;
    }
  }

  uint32_t written = 0;
  if (use_labels && count > 0) {
    // When there are more labels than places, the first ones win: 5 labels for 3 places write
    // labels 0 to 2.
    uint32_t k = std::min(labels->len, count);
    for (uint32_t i = 0; i < k; i++) {
      uint32_t id = labels->active_neurons[i];
      output.active_neurons[written++] = id;
      // Taken out of the set so that the loop below does not write the label a second time.
      candidates.erase(id);
    }
  }
  for (uint32_t id : candidates.order()) {
    if (written == count) {
      break;
    }
    // Skips the labels erased above. At least count candidates were gathered, so the labels and
    // the remaining ones together fill the output.
    if (candidates.present(id)) {
      output.active_neurons[written++] = id;
    }
  }
}

// Expects dim rows of equal length, one after the other in `weights`, and replaces the table's
// contents with neuron ids 0 to dim - 1. The random ordering stays as it was.
void LshIndex::buildIndex(const std::vector<float>& weights, uint32_t dim,
                          bool use_new_seed) {
  if (dim == 0 || weights.size() % dim != 0) {
    throw std::invalid_argument(
        "Cannot build an LSH index over " + std::to_string(weights.size()) +
        " weights for " + std::to_string(dim) + " neurons.");
  }
  if (use_new_seed) {
    // The copy replaces this index's pointer, so another holder of the old hash function keeps it
    // with its old seeds.
    _hash_fn = _hash_fn->copyWithNewSeeds();
  }
  uint64_t input_dim = weights.size() / dim;
  if (input_dim > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("LSH index rows are too long.");
  }
  uint32_t num_tables = _hash_table->numTables();
  if (_hash_fn->getNumTables() != num_tables) {
    throw std::invalid_argument(
        "The hash function and the hash table disagree on the number of "
        "tables.");
  }
  // Table by table (row i's hash in table t at t * dim + i): the tables are
  // filled one sweep per table.
  std::vector<uint32_t>& hashes = _row_hashes;
  const uint64_t num_hashes = static_cast<uint64_t>(dim) * num_tables;
  if (hashes.capacity() < num_hashes) {
    // Written a group of rows at a time into every table's part and then
    // read table by table: on huge pages those parts share few address
    // translations. The advice comes before the pages are first touched.
    hashes = std::vector<uint32_t>();
    hashes.reserve(num_hashes);
    adviseHugePages(hashes.data(), num_hashes * sizeof(uint32_t));
  }
  hashes.resize(num_hashes);
  const float* rows = weights.data();
  const hashing::HashFunction& fn = *_hash_fn;
  // Blocks of rows, so that a hash function can share work between the rows
  // of a block.
  constexpr uint32_t kRowsPerBlock = 256;
  // Rounds up so that a partial block is counted: 1000 rows make 4 blocks, the last with 232 rows.
  const uint32_t blocks = (dim + kRowsPerBlock - 1) / kRowsPerBlock;
  ParallelExceptions errors;
#pragma omp parallel for schedule(dynamic) default(none) \
    shared(dim, input_dim, hashes, rows, fn, errors, blocks, kRowsPerBlock)
  for (uint32_t block = 0; block < blocks; block++) {
    // An exception must not leave the body of an OpenMP loop, so each block runs through `errors`,
    // and the first chance to rethrow comes after the loop.
    errors.run(block, [&] {
      uint32_t first = block * kRowsPerBlock;
      uint32_t count = std::min(kRowsPerBlock, dim - first);
      // Blocks write to disjoint places, so they need no lock. With dim 1000, block 1 starts at
      // row 256, and its first hash for table 2 goes to 2 * 1000 + 256 = 2256.
      fn.hashDenseRowsByTable(rows + static_cast<uint64_t>(first) * input_dim,
                              count, static_cast<uint32_t>(input_dim),
                              hashes.data() + first, dim);
    });
  }
  errors.rethrow();
  // Reached only when every block was hashed, so a failure while hashing leaves the table's
  // previous contents in place.
  _hash_table->insertSequentialByTable(dim, 0, hashes.data(),
                                       /* clear_first= */ true);
}

// Swaps in a hash function and table with newly tuned parameters. The weight rows are not hashed
// here, so buildIndex has to follow before the buckets reflect them. The random ordering is kept,
// so dim should be the size the index already has.
void LshIndex::autotuneForNewSparsity(uint64_t dim, uint32_t input_dim,
                                      float sparsity,
                                      bool experimental_autotune) {
  if (dim > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("LSH index dim must fit in 32 bits.");
  }
  auto config = DWTASamplingConfig::autotune(static_cast<uint32_t>(dim),
                                             sparsity, experimental_autotune);
  if (!config) {
    throw std::invalid_argument(
        "Cannot tune an LSH index for a sparsity of 1.0.");
  }
  auto hash_fn = config->getHashFunction(input_dim);
  auto hash_table = std::dynamic_pointer_cast<hashtable::SampledHashTable>(
      config->getHashTable());
  // Both parts are built before either member changes, so an exception above leaves the old pair
  // in use.
  _hash_fn = std::move(hash_fn);
  _hash_table = std::move(hash_table);
}

std::ostream& LshIndex::summary(std::ostream& summary) const {
  summary << "hash_function=" << _hash_fn->getName() << ", ";
  if (_hash_fn->getName() == "DWTA") {
    const auto& dwta =
        dynamic_cast<const hashing::DWTAHashFunction&>(*_hash_fn);
    summary << "permutations= " << dwta.getPermutations() << ", "
            << "binsize= " << dwta.getBinsize() << ", "
            << "hashes_per_table= " << dwta.getHashesPerTable() << ", ";
  }
  summary << "num_tables=" << static_cast<uint64_t>(_hash_table->numTables())
          << ", range=" << _hash_table->tableRange()
          << ", reservoir_size=" << _hash_table->reservoirSize();
  return summary;
}

// Checks the ids in the tables as well as the ordering, because a query can return either: a
// stored id of dim or more would point past the layer's neurons.
bool LshIndex::matchesDim(uint64_t dim) const {
  return _rand_neurons.size() == dim && _hash_table->maxElement() < dim;
}

// The pause flag and the row hash buffer are working state and are left out.
ar::ConstArchivePtr LshIndex::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value<std::string>("lsh_index"));
  map->set("hash_fn", _hash_fn->toArchive());
  map->set("hash_table", _hash_table->toArchive());
  map->set("rand_neurons", ar::value(_rand_neurons));
  map->set("insert_labels_when_not_found",
           ar::value(_insert_labels_when_not_found));
  return map;
}

void LshIndex::save(ar::BinaryOutputArchive& archive) const {
  archive(cereal::base_class<NeuronIndex>(this), _hash_fn, _hash_table,
          _rand_neurons, _insert_labels_when_not_found);
}

void LshIndex::load(ar::BinaryInputArchive& archive) {
  // The order of the fields must match save. The checks come afterwards because they need the hash
  // function, the table and the ordering in place.
  archive(cereal::base_class<NeuronIndex>(this), _hash_fn, _hash_table,
          _rand_neurons, _insert_labels_when_not_found);
  checkConsistent();
  checkIsPermutation(_rand_neurons, "An LSH index's random neuron order");
}

std::shared_ptr<hashtable::HashTable<uint32_t>> makeSampledHashTable(
    uint32_t num_tables, uint32_t reservoir_size, uint32_t range_pow,
    const char* pow_name) {
  uint32_t seed = randomEngineDraw();
  checkArgument(range_pow < 31, "{} must be below 31, got {}.", pow_name,
                range_pow);
  // 10000 random numbers pick the reservoir slots of every table.
  return std::make_shared<hashtable::SampledHashTable>(
      num_tables, reservoir_size, uint64_t{1} << range_pow, seed, 10000);
}

}  // namespace velmora::tovel

// This name is written into archives to identify the type, so it has to stay as it is for saved
// indexes to load, even though it differs from the class's namespace.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::tovel::LshIndex,
                               "velmora::tovel::nn::LshIndex")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::NeuronIndex,
                                     velmora::tovel::LshIndex)

/*
 * Hashes a set of indices with one tabulation hash per elementary hash, keeping the minimum each
 * reaches over the set, and folds these minima into table values. The input's values are ignored,
 * and dense input is refused. The hashes are drawn from a seed on construction, or restored one by
 * one by fromArchive and load. Each of these paths goes through checkCounts, because hashing walks
 * _hash_functions by _num_hashes without looking at its size.
 */
#include <velmora/hashing/MinHash.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/hashing/HashUtils.h>
#include <velmora/utils/Exceptions.h>
#include <velmora/utils/Random.h>
#include <algorithm>
#include <cereal/types/base_class.hpp>
#include <cereal/types/polymorphic.hpp>
#include <limits>
#include <stdexcept>

namespace velmora::hashing {

namespace {

// num_hashes arrives as a 32-bit product that may have wrapped, so it is compared with the 64-bit
// one: 65536 x 65536 arrives as 0 and is refused.
void checkCounts(uint32_t hashes_per_table, uint32_t num_tables,
                 uint32_t num_hashes, uint64_t num_functions) {
  if (hashes_per_table == 0 || num_tables == 0) {
    throw std::invalid_argument(
        "MinHash hashes_per_table and num_tables must be at least 1.");
  }
  if (static_cast<uint64_t>(hashes_per_table) * num_tables != num_hashes ||
      num_functions != num_hashes) {
    throw std::invalid_argument(
        "MinHash must hold hashes_per_table x num_tables tabulation hashes.");
  }
}

}  // namespace

MinHash::MinHash(uint32_t hashes_per_table, uint32_t num_tables, uint32_t range,
                 uint32_t seed)
    : HashFunction(num_tables, range),
      _hashes_per_table(hashes_per_table),
      _num_hashes(hashes_per_table * num_tables) {
  // The number of functions is passed as already matching, since they are created below; here the
  // call catches zero counts and a wrapped product before memory is reserved.
  checkCounts(hashes_per_table, num_tables, _num_hashes, _num_hashes);
  Mt19937 gen(seed);
  _hash_functions.reserve(_num_hashes);
  for (uint32_t i = 0; i < _num_hashes; i++) {
    // Each hash takes its own seed from the generator, so the order of creation fixes which hash a
    // given seed puts in which place.
    _hash_functions.emplace_back(gen());
  }
}

void MinHash::hashSingleSparse(const uint32_t* indices, const float* values,
                               uint32_t length, uint32_t* output) const {
  (void)values;
  thread_local std::vector<uint32_t> mins;
  mins.assign(_num_hashes, 0xFFFFFFFFu);
  for (uint32_t i = 0; i < _num_hashes; i++) {
    const UniversalHash& fn = _hash_functions[i];
    // An empty set leaves this value in place for every hash. Otherwise the order of the indices
    // and any repeats make no difference to the minimum.
    uint32_t m = 0xFFFFFFFFu;
    for (uint32_t k = 0; k < length; k++) {
      m = std::min(m, static_cast<uint32_t>(fn.gethash(indices[k])));
    }
    mins[i] = m;
  }
  // Hash i feeds table i / hashes_per_table: with 4 per table, hash 9 belongs to table 2.
  foldHashesPerTable(mins.data(), _hashes_per_table, _num_tables, _range,
                     output);
}

void MinHash::hashSingleDense(const float* values, uint32_t dim,
                              uint32_t* output) const {
  (void)values;
  (void)dim;
  (void)output;
  throw exceptions::NotImplemented(
      "DensifiedMinHash cannot hash dense arrays.");
}

std::unique_ptr<HashFunction> MinHash::copyWithNewSeeds() const {
  // Only the counts and the range carry over; the new seed gives a fresh set of hashes.
  return std::make_unique<MinHash>(_hashes_per_table, _num_tables, _range,
                                   randomEngineDraw());
}

ar::ConstArchivePtr MinHash::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value<std::string>("minhash"));
  map->set("num_tables", ar::value<uint64_t>(_num_tables));
  map->set("hashes_per_table", ar::value<uint64_t>(_hashes_per_table));
  map->set("range", ar::value<uint64_t>(_range));
  auto list = ar::List::make();
  for (const auto& fn : _hash_functions) {
    // The order of the list has to be kept, because a hash's place decides its table and its turn
    // in the fold.
    list->append(fn.toArchive());
  }
  map->set("hash_functions", list);
  return map;
}

std::shared_ptr<MinHash> MinHash::fromArchive(const ar::Archive& archive) {
  std::shared_ptr<MinHash> fn(new MinHash());
  fn->_num_tables =
      static_cast<uint32_t>(archive.getAs<uint64_t>("num_tables"));
  fn->_range = static_cast<uint32_t>(archive.getAs<uint64_t>("range"));
  fn->_hashes_per_table =
      static_cast<uint32_t>(archive.getAs<uint64_t>("hashes_per_table"));
  fn->_num_hashes = fn->_hashes_per_table * fn->_num_tables;
  const auto& list = archive.get("hash_functions")->list();
  // The list's real length is checked before any hash is built, so a list that is too short or too
  // long is refused.
  checkCounts(fn->_hashes_per_table, fn->_num_tables, fn->_num_hashes,
              list.size());
  fn->_hash_functions.reserve(list.size());
  for (const auto& element : list) {
    fn->_hash_functions.emplace_back(*element);
  }
  return fn;
}

void MinHash::save(ar::BinaryOutputArchive& archive) const {
  archive(cereal::base_class<HashFunction>(this), _hashes_per_table,
          _num_hashes);
  // The count is written as 64 bits ahead of the hashes, and load reads it back with the same
  // width.
  archive(static_cast<uint64_t>(_hash_functions.size()));
  for (const auto& fn : _hash_functions) {
    fn.save(archive);
  }
}

void MinHash::load(ar::BinaryInputArchive& archive) {
  archive(cereal::base_class<HashFunction>(this), _hashes_per_table,
          _num_hashes);
  uint64_t count = 0;
  archive(count);
  // Each tabulation hash takes 16 KiB in memory; refuse counts the stream
  // cannot back before allocating for them.
  if (count >
      std::numeric_limits<uint64_t>::max() / UniversalHash::kSerializedBytes) {
    throw std::runtime_error("MinHash stores an impossible number of hashes.");
  }
  // The bound above keeps count x kSerializedBytes within 64 bits.
  archive.checkCount(count, UniversalHash::kSerializedBytes);
  checkCounts(_hashes_per_table, _num_tables, _num_hashes, count);
  // Hashes the object already held are dropped, so that loading replaces them and the size ends up
  // equal to count.
  _hash_functions.clear();
  _hash_functions.reserve(count);
  for (uint64_t i = 0; i < count; i++) {
    _hash_functions.emplace_back();
    // Each hash is first added in its default state and then filled in place from the stream, in
    // the order save wrote them.
    _hash_functions.back().load(archive);
  }
}

}  // namespace velmora::hashing

// Ties the type to a stored name, by which an archive read through a HashFunction pointer knows to
// create a MinHash.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::hashing::MinHash,
                               "velmora::hashing::MinHash")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::hashing::HashFunction,
                                     velmora::hashing::MinHash)

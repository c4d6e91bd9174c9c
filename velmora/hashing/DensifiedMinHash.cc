/*
 * Hashes a set of indices by hashing each index once and letting that hash choose a bin, where the
 * smallest hash stays. Bins that no index reached then borrow a value through densifyHashes, and
 * foldHashesPerTable turns each run of hashes_per_table bins into one table value. The constructor
 * and load both enforce the tie between the counts and the bin width that this indexing relies on.
 */
#include <velmora/hashing/DensifiedMinHash.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/hashing/HashUtils.h>
#include <velmora/hashing/MurmurHash.h>
#include <velmora/utils/Exceptions.h>
#include <velmora/utils/Random.h>
#include <algorithm>
#include <cereal/types/base_class.hpp>
#include <cereal/types/polymorphic.hpp>
#include <limits>
#include <stdexcept>
#include <vector>

namespace velmora::hashing {

DensifiedMinHash::DensifiedMinHash(uint32_t hashes_per_table,
                                   uint32_t num_tables, uint32_t range,
                                   uint32_t seed)
    : HashFunction(num_tables, range),
      _hashes_per_table(hashes_per_table),
      _num_hashes(hashes_per_table * num_tables),
      _seed(seed) {
  // The 32-bit product in the initializer list may have wrapped, so it is formed again in 64 bits.
  // 65536 x 65536 would wrap to 0 and make the bin width below a division by zero.
  if (static_cast<uint64_t>(hashes_per_table) * num_tables >
      std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("DensifiedMinHash has too many hashes.");
  }
  if (hashes_per_table == 0 || num_tables == 0) {
    throw std::invalid_argument(
        "DensifiedMinHash hashes_per_table and num_tables must be at least 1.");
  }
  _binsize = 4294967295u / _num_hashes;
}

void DensifiedMinHash::hashSingleSparse(const uint32_t* indices,
                                        const float* values, uint32_t length,
                                        uint32_t* output) const {
  (void)values;
  thread_local std::vector<uint32_t> bins;
  // The buffer is reused between calls on a thread, so every bin is reset. An empty set leaves
  // them all empty, and densifying then makes them 0.
  bins.assign(_num_hashes, kEmptyBin);
  for (uint32_t k = 0; k < length; k++) {
    uint32_t x = indices[k];
    char bytes[4] = {static_cast<char>(x & 0xFF),
                     static_cast<char>((x >> 8) & 0xFF),
                     static_cast<char>((x >> 16) & 0xFF),
                     static_cast<char>((x >> 24) & 0xFF)};
    uint32_t h = MurmurHash(bytes, 4, _seed);
    // The bin width is rounded down, so the highest hashes can fall past the end: with 4 bins of
    // width 1073741823, hash 4294967295 gives 4 and is held to bin 3.
    uint32_t b = std::min(_num_hashes - 1, h / _binsize);
    bins[b] = std::min(bins[b], h);
  }
  densifyHashes(bins.data(), _num_hashes);
  foldHashesPerTable(bins.data(), _hashes_per_table, _num_tables, _range,
                     output);
}

void DensifiedMinHash::hashSingleDense(const float* values, uint32_t dim,
                                       uint32_t* output) const {
  (void)values;
  (void)dim;
  (void)output;
  throw exceptions::NotImplemented(
      "DensifiedMinHash cannot hash dense arrays.");
}

std::unique_ptr<HashFunction> DensifiedMinHash::copyWithNewSeeds() const {
  return std::make_unique<DensifiedMinHash>(_hashes_per_table, _num_tables,
                                            _range, randomEngineDraw());
}

void DensifiedMinHash::save(ar::BinaryOutputArchive& archive) const {
  archive(cereal::base_class<HashFunction>(this), _hashes_per_table,
          _num_hashes, _binsize, _seed);
}

void DensifiedMinHash::load(ar::BinaryInputArchive& archive) {
  archive(cereal::base_class<HashFunction>(this), _hashes_per_table,
          _num_hashes, _binsize, _seed);
  // hashSingleSparse divides by _binsize and folds exactly _num_hashes bins, so the stored fields
  // must agree. The zero test comes first because the last one divides by _num_hashes.
  if (_num_hashes == 0 ||
      static_cast<uint64_t>(_hashes_per_table) * _num_tables != _num_hashes ||
      _binsize != 4294967295u / _num_hashes) {
    throw std::invalid_argument(
        "DensifiedMinHash fields do not match: num_hashes must be "
        "hashes_per_table x num_tables and binsize 4294967295 / num_hashes.");
  }
}

}  // namespace velmora::hashing

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::hashing::DensifiedMinHash,
                               "velmora::hashing::DensifiedMinHash")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::hashing::HashFunction,
                                     velmora::hashing::DensifiedMinHash)

/*
 * Turns an input into bits that are signs of random signed sums, then packs hashes_per_table bits
 * into each table value. The constructor draws a sign and a slot for every coordinate in each
 * permutation, and eight consecutive slots make one bin, which yields one bit. Both hashing calls
 * check their input and then run hashInto, which only reads these maps and keeps its working
 * buffers per thread. A loaded function must pass the same relations the constructor establishes,
 * first between the scalar fields and then inside the maps.
 */
#include <velmora/hashing/FastSRP.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/hashing/HashUtils.h>
#include <velmora/utils/Random.h>
#include <algorithm>
#include <cereal/types/base_class.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/vector.hpp>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

namespace velmora::hashing {

namespace {
// Marks a bin that has received no coordinate yet; 0 would not do, as it is an ordinary sum.
constexpr float kNoSum = std::numeric_limits<float>::lowest();

uint32_t logNumHashes(uint32_t num_hashes) {
  return static_cast<uint32_t>(std::log2(double(num_hashes)));
}

// Gives enough permutations for their slots to fill num_hashes bins of eight. With 10 hashes and
// input_dim 32, 80 / 32 rounds up to 3 permutations, whose 96 slots make 12 bins; hashInto skips
// the 2 surplus ones.
uint32_t permutationsFor(uint32_t num_hashes, uint32_t input_dim) {
  return static_cast<uint32_t>(
      std::ceil(double(num_hashes) * 8.0 / double(input_dim)));
}
}  // namespace

FastSRP::FastSRP(uint32_t input_dim, uint32_t hashes_per_table,
                 uint32_t num_tables, uint32_t range, uint32_t seed)
    : HashFunction(num_tables, 0),
      _hashes_per_table(hashes_per_table),
      _num_hashes(hashes_per_table * num_tables),
      _input_dim(input_dim) {
  // The limit comes before 2^hashes_per_table is formed.
  if (hashes_per_table >= 32) {
    throw std::invalid_argument("For now, we require <31 SRP per hash");
  }
  if (static_cast<uint64_t>(hashes_per_table) * num_tables >
      std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("FastSRP has too many hashes.");
  }
  if (input_dim == 0 || hashes_per_table == 0 || num_tables == 0) {
    throw std::invalid_argument(
        "FastSRP input_dim, hashes_per_table and num_tables must be at least "
        "1.");
  }
  // A range of 0 stays 0 here, and hashInto then leaves the table values whole.
  _range = std::min<uint32_t>(1u << hashes_per_table, range);
  _log_num_hashes = logNumHashes(_num_hashes);
  _permutations = permutationsFor(_num_hashes, input_dim);

  uint64_t total = static_cast<uint64_t>(input_dim) * _permutations;
  _bin_map.resize(total);
  _positions.resize(total);
  _signs.resize(total);

  Mt19937 gen(seed);
  // The order of draws is part of what a seed means: this one, then the signs, then the shuffles.
  // Removing or moving a draw would change the function that an existing seed produces.
  _rand_double_hash_seed = gen();
  for (uint64_t s = 0; s < total; s++) {
    _signs[s] = (gen() & 1u) ? -1 : 1;
  }
  std::vector<uint32_t> order(input_dim);
  std::iota(order.begin(), order.end(), 0u);
  for (uint32_t p = 0; p < _permutations; p++) {
    shuffle(order, gen);
    uint64_t base = static_cast<uint64_t>(p) * input_dim;
    for (uint32_t k = 0; k < input_dim; k++) {
      // Coordinate order[k] takes slot k of this permutation's block. With input_dim 10, p = 1 and
      // k = 3, the slot is 13, so that coordinate goes to bin 1 at position 5. Bins run on across
      // blocks, so one bin can draw from two permutations.
      uint64_t s = base + order[k];
      uint64_t g = base + k;
      _bin_map[s] = static_cast<uint32_t>(g / 8);
      _positions[s] = static_cast<uint32_t>(g % 8);
    }
  }
}

template <bool DENSE>
void FastSRP::hashInto(const uint32_t* indices, const float* values,
                       uint32_t length, uint32_t* output) const {
  thread_local std::vector<uint32_t> bits;
  thread_local std::vector<float> sums;
  bits.assign(_num_hashes, kEmptyBin);
  sums.assign(_num_hashes, kNoSum);
  uint32_t* bits_ptr = bits.data();
  float* sums_ptr = sums.data();

  for (uint32_t p = 0; p < _permutations; p++) {
    uint64_t base = static_cast<uint64_t>(p) * _input_dim;
    for (uint32_t k = 0; k < length; k++) {
      uint64_t s = base + (DENSE ? k : indices[k]);
      uint32_t b = _bin_map[s];
      if (b >= _num_hashes) {
        continue;
      }
      float d = values[k] * static_cast<float>(_signs[s]);
      // The first value replaces the marker, because adding it to the lowest float would swamp it.
      // The bit is rewritten after each addition, so the last write gives the sign of the complete
      // sum.
      float sum = sums_ptr[b] == kNoSum ? d : sums_ptr[b] + d;
      sums_ptr[b] = sum;
      bits_ptr[b] = (sum >= 0.0f) ? 0 : 1;  // NaN counts as negative
    }
  }

  if (!DENSE) {
    // A sparse input can miss whole bins, whose bits are still kEmptyBin and would spoil the
    // packing below. Densifying copies a bit from another bin, or gives 0 if none is found, as for
    // an empty input.
    densifyHashes(bits_ptr, _num_hashes);
  }

  for (uint32_t t = 0; t < _num_tables; t++) {
    uint32_t value = 0;
    const uint32_t* group =
        bits_ptr + static_cast<uint64_t>(t) * _hashes_per_table;
    for (uint32_t j = 0; j < _hashes_per_table; j++) {
      // The group's first bit is the highest: bits 1, 0, 1 give 4 + 0 + 1 = 5, which a range of 3
      // reduces to 2.
      value += group[j] << (_hashes_per_table - 1 - j);
    }
    output[t] = _range == 0 ? value : value % _range;
  }
}

void FastSRP::hashSingleSparse(const uint32_t* indices, const float* values,
                               uint32_t length, uint32_t* output) const {
  // hashInto uses each index to reach into the maps without testing it, so one past the input
  // dimension has to be refused first.
  checkSparseIndices(indices, length, _input_dim);
  hashInto<false>(indices, values, length, output);
}

void FastSRP::hashSingleDense(const float* values, uint32_t dim,
                              uint32_t* output) const {
  checkDenseDim(dim, _input_dim);
  // The dense form uses the position k itself as the coordinate, so the null indices are not read.
  hashInto<true>(nullptr, values, dim, output);
}

std::unique_ptr<HashFunction> FastSRP::copyWithNewSeeds() const {
  // _range is already cut to 2^hashes_per_table, so the constructor's cut leaves it unchanged.
  return std::make_unique<FastSRP>(_input_dim, _hashes_per_table, _num_tables,
                                   _range, randomEngineDraw());
}

template <class Archive>
void FastSRP::save(Archive& archive) const {
  // The three vectors must stay last: load reads the scalars, checks them, and only then reads the
  // vectors.
  archive(cereal::base_class<HashFunction>(this), _hashes_per_table,
          _num_hashes, _log_num_hashes, _input_dim, _binsize, _permutations,
          _rand_double_hash_seed, _bin_map, _positions, _signs);
}

template <class Archive>
void FastSRP::load(Archive& archive) {
  archive(cereal::base_class<HashFunction>(this), _hashes_per_table,
          _num_hashes, _log_num_hashes, _input_dim, _binsize, _permutations,
          _rand_double_hash_seed);
  // The sizes agree before anything is sized by them.
  checkStoredFields();
  archive(_bin_map, _positions, _signs);
  checkStoredSlots();
}

void FastSRP::checkStoredFields() const {
  // Keeping hashes_per_table below 32 also keeps the shift in the range test further down defined.
  if (_input_dim == 0 || _hashes_per_table == 0 || _num_tables == 0 ||
      _hashes_per_table >= 32) {
    throw std::invalid_argument(
        "FastSRP input_dim, hashes_per_table and num_tables must be at least "
        "1, with fewer than 32 hashes per table.");
  }
  if (static_cast<uint64_t>(_hashes_per_table) * _num_tables != _num_hashes) {
    throw std::invalid_argument(
        "FastSRP num_hashes must equal hashes_per_table x num_tables.");
  }
  if (_range > (1u << _hashes_per_table)) {
    throw std::invalid_argument(
        "FastSRP range " + std::to_string(_range) +
        " is past 2^hashes_per_table = 2^" + std::to_string(_hashes_per_table) +
        ".");
  }
  // These are recomputed with the constructor's own helpers, so a change to either formula makes
  // functions stored earlier fail to load.
  if (_binsize != 8 ||
      _log_num_hashes != logNumHashes(_num_hashes) ||
      _permutations != permutationsFor(_num_hashes, _input_dim)) {
    throw std::invalid_argument(
        "FastSRP binsize, log_num_hashes and permutations must be 8, "
        "log2(num_hashes) and ceil(num_hashes x 8 / input_dim).");
  }
}

void FastSRP::checkStoredSlots() const {
  uint64_t total = static_cast<uint64_t>(_input_dim) * _permutations;
  if (_bin_map.size() != total || _positions.size() != total ||
      _signs.size() != total) {
    throw std::invalid_argument(
        "FastSRP bin map, positions and signs must hold input_dim x "
        "permutations entries.");
  }
  // Each permutation sends the input_dim positions to distinct slots of its
  // own block of input_dim slots, eight to a bin.
  std::vector<bool> taken(_input_dim);
  for (uint64_t p = 0; p < _permutations; p++) {
    std::fill(taken.begin(), taken.end(), false);
    const uint64_t base = p * _input_dim;
    for (uint64_t s = base; s < base + _input_dim; s++) {
      const uint64_t slot = uint64_t{_bin_map[s]} * 8 + _positions[s];
      // The position test rules out a second spelling of a slot: bin 0 with position 9 would equal
      // bin 1 with position 1. Testing slot < base before subtracting avoids wrapping, and the
      // bound on slot - base keeps the lookup in taken in range. As input_dim distinct slots must
      // fit in input_dim places, passing means that the block is a full permutation.
      if (_positions[s] >= 8 || slot < base || slot - base >= _input_dim ||
          taken[slot - base]) {
        throw std::invalid_argument(
            "FastSRP bin map and positions must send each permutation's "
            "inputs to distinct slots of its own.");
      }
      taken[slot - base] = true;
    }
  }
  for (int8_t sign : _signs) {
    if (sign != 1 && sign != -1) {
      throw std::invalid_argument("FastSRP signs must be 1 or -1.");
    }
  }
}

}  // namespace velmora::hashing

// The name is written to archives that store the function through a base pointer, so changing it
// would make those unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::hashing::FastSRP,
                               "velmora::hashing::FastSRP")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::hashing::HashFunction,
                                     velmora::hashing::FastSRP)

VELMORA_INSTANTIATE_ARCHIVE_FORMS(velmora::hashing::FastSRP)

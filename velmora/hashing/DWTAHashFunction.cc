#include <velmora/hashing/DWTAHashFunction.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/hashing/HashUtils.h>
#include <velmora/utils/FileHelpers.h>
#include <velmora/utils/Random.h>
#include <algorithm>
#include <cereal/types/base_class.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/vector.hpp>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace velmora::hashing {

namespace {

// Fisher-Yates from the front over a raw range.
void shuffleRange(uint32_t* items, uint64_t n, Mt19937& gen) {
  for (uint64_t i = 0; i + 1 < n; i++) {
    uint32_t d = uniformInt(gen, 0, static_cast<uint32_t>(n - 1 - i));
    if (d != 0) {
      std::swap(items[i], items[i + d]);
    }
  }
}

constexpr float kLowestFloat = std::numeric_limits<float>::lowest();

// Rows hashed together by hashDenseRows: two vectors of kLanes lanes, one
// row per lane. Two vectors give two independent chains of comparisons per
// bin slot, which the processor overlaps.
constexpr uint32_t kLanes = 16;
constexpr uint32_t kRowsAtOnce = 2 * kLanes;
typedef float FloatLanes __attribute__((vector_size(kLanes * sizeof(float))));
typedef uint32_t BinLanes
    __attribute__((vector_size(kLanes * sizeof(uint32_t))));

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VELMORA_DWTA_CLONES \
  __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define VELMORA_DWTA_CLONES
#endif

// The table values of kRowsAtOnce rows at once. transposed holds the rows
// feature-major (entry l of feature k is row l's value k); the slots of each
// bin come in the order hashInto visits them and are compared the same strict
// way, so every lane's winners are the ones hashInto finds for its row, and
// they are packed the same way. values receives table t's rows at
// t * kRowsAtOnce.
VELMORA_DWTA_CLONES
void tableValuesOfLanes(const float* transposed, const uint32_t* slot_start,
                        const uint32_t* slot_feature,
                        const uint32_t* slot_position, uint32_t num_tables,
                        uint32_t hashes_per_table, uint32_t log_binsize,
                        uint32_t* values) {
  const uint32_t mask = (1u << log_binsize) - 1;
  for (uint32_t t = 0; t < num_tables; t++) {
    BinLanes value_a = BinLanes{};
    BinLanes value_b = BinLanes{};
    for (uint32_t j = 0; j < hashes_per_table; j++) {
      uint32_t b = t * hashes_per_table + j;
      FloatLanes best_a = FloatLanes{} + kLowestFloat;
      FloatLanes best_b = best_a;
      BinLanes bin_a = BinLanes{} + kEmptyBin;
      BinLanes bin_b = bin_a;
      for (uint32_t e = slot_start[b]; e < slot_start[b + 1]; e++) {
        const float* feature =
            transposed + static_cast<uint64_t>(slot_feature[e]) * kRowsAtOnce;
        FloatLanes v_a, v_b;
        std::memcpy(&v_a, feature, sizeof(v_a));
        std::memcpy(&v_b, feature + kLanes, sizeof(v_b));
        BinLanes position = BinLanes{} + slot_position[e];
        auto wins_a = best_a < v_a;
        auto wins_b = best_b < v_b;
        best_a = wins_a ? v_a : best_a;
        best_b = wins_b ? v_b : best_b;
        bin_a = wins_a ? position : bin_a;
        bin_b = wins_b ? position : bin_b;
      }
      uint32_t shift = log_binsize * (hashes_per_table - 1 - j);
      value_a += (bin_a & mask) << shift;
      value_b += (bin_b & mask) << shift;
    }
    uint32_t* out = values + static_cast<uint64_t>(t) * kRowsAtOnce;
    std::memcpy(out, &value_a, sizeof(value_a));
    std::memcpy(out + kLanes, &value_b, sizeof(value_b));
  }
}

}  // namespace

// The table values of one row from its bins.
void DWTAHashFunction::packTables(const uint32_t* bins,
                                  uint32_t* output) const {
  uint32_t mask = _binsize - 1;
  for (uint32_t t = 0; t < _num_tables; t++) {
    uint32_t value = 0;
    uint64_t group = static_cast<uint64_t>(t) * _hashes_per_table;
    for (uint32_t j = 0; j < _hashes_per_table; j++) {
      value += (bins[group + j] & mask)
               << (_log_binsize * (_hashes_per_table - 1 - j));
    }
    output[t] = value;
  }
}

void DWTAHashFunction::buildSlots() {
  // The slots of every bin, in the order hashInto visits them: permutation
  // by permutation, feature by feature.
  _slot_start.assign(static_cast<uint64_t>(_num_hashes) + 1, 0);
  const uint64_t total = static_cast<uint64_t>(_permutations) * _input_dim;
  for (uint64_t s = 0; s < total; s++) {
    if (_bin_map[s] < _num_hashes) {
      _slot_start[_bin_map[s] + 1]++;
    }
  }
  for (uint32_t b = 0; b < _num_hashes; b++) {
    _slot_start[b + 1] += _slot_start[b];
  }
  _slot_feature.assign(_slot_start[_num_hashes], 0);
  _slot_position.assign(_slot_start[_num_hashes], 0);
  std::vector<uint32_t> cursor(_slot_start.begin(), _slot_start.end() - 1);
  for (uint64_t s = 0; s < total; s++) {
    uint32_t b = _bin_map[s];
    if (b < _num_hashes) {
      uint32_t e = cursor[b]++;
      _slot_feature[e] = static_cast<uint32_t>(s % _input_dim);
      _slot_position[e] = _positions[s];
    }
  }
}

template <typename Sink>
void DWTAHashFunction::forEachRowGroup(const float* rows, uint32_t count,
                                       uint32_t dim, Sink sink) const {
  checkDenseDim(dim, _input_dim);
  if (count == 0) {
    return;
  }
  // Per thread and kept: a rebuild hashes every weight row in blocks.
  thread_local std::vector<float> transposed;
  thread_local std::vector<uint32_t> values;
  // Lanes past the last row keep stale values; their results are dropped.
  transposed.resize(static_cast<uint64_t>(_input_dim) * kRowsAtOnce);
  values.resize(static_cast<uint64_t>(_num_tables) * kRowsAtOnce);
  // Features past a shorter row are absent, as in hashInto: the lowest
  // value never wins a bin.
  std::fill(transposed.begin() + static_cast<uint64_t>(dim) * kRowsAtOnce,
            transposed.end(), kLowestFloat);
  for (uint32_t first = 0; first < count; first += kRowsAtOnce) {
    uint32_t lanes = std::min(kRowsAtOnce, count - first);
    for (uint32_t l = 0; l < lanes; l++) {
      const float* row = rows + static_cast<uint64_t>(first + l) * dim;
      for (uint32_t k = 0; k < dim; k++) {
        transposed[static_cast<uint64_t>(k) * kRowsAtOnce + l] = row[k];
      }
    }
    tableValuesOfLanes(transposed.data(), _slot_start.data(),
                       _slot_feature.data(), _slot_position.data(),
                       _num_tables, _hashes_per_table, _log_binsize,
                       values.data());
    sink(first, lanes, values.data());
  }
}

void DWTAHashFunction::hashDenseRows(const float* rows, uint32_t count,
                                     uint32_t dim, uint32_t* output) const {
  const uint32_t num_tables = _num_tables;
  forEachRowGroup(rows, count, dim,
                  [&](uint32_t first, uint32_t lanes, const uint32_t* values) {
                    for (uint32_t l = 0; l < lanes; l++) {
                      uint32_t* row =
                          output + static_cast<uint64_t>(first + l) * num_tables;
                      for (uint32_t t = 0; t < num_tables; t++) {
                        row[t] = values[static_cast<uint64_t>(t) * kRowsAtOnce + l];
                      }
                    }
                  });
}

void DWTAHashFunction::hashDenseRowsByTable(const float* rows, uint32_t count,
                                            uint32_t dim, uint32_t* output,
                                            uint64_t table_stride) const {
  const uint32_t num_tables = _num_tables;
  forEachRowGroup(rows, count, dim,
                  [&](uint32_t first, uint32_t lanes, const uint32_t* values) {
                    for (uint32_t t = 0; t < num_tables; t++) {
                      std::memcpy(output + t * table_stride + first,
                                  values + static_cast<uint64_t>(t) * kRowsAtOnce,
                                  lanes * sizeof(uint32_t));
                    }
                  });
}

DWTAHashFunction::DWTAHashFunction(uint32_t input_dim,
                                   uint32_t hashes_per_table,
                                   uint32_t num_tables, uint32_t range_pow,
                                   uint32_t binsize,
                                   std::optional<uint32_t> permutations,
                                   uint32_t seed)
    : HashFunction(num_tables, 0),
      _hashes_per_table(hashes_per_table),
      _num_hashes(hashes_per_table * num_tables),
      _input_dim(input_dim),
      _binsize(binsize) {
  if (range_pow >= 32) {
    throw std::invalid_argument("DWTA range_pow must be below 32, got " +
                                std::to_string(range_pow) + ".");
  }
  if (input_dim == 0 || hashes_per_table == 0 || num_tables == 0 ||
      binsize == 0) {
    throw std::invalid_argument(
        "DWTA input_dim, hashes_per_table, num_tables and binsize must be at "
        "least 1.");
  }
  uint64_t num_hashes = static_cast<uint64_t>(hashes_per_table) * num_tables;
  uint64_t total_positions = num_hashes * binsize;
  if (total_positions > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument(
        "DWTA hashes_per_table x num_tables x binsize must fit in 32 bits.");
  }
  _range = 1u << range_pow;
  _log_binsize = static_cast<uint32_t>(std::floor(std::log2(double(binsize))));
  if (static_cast<uint64_t>(_log_binsize) * hashes_per_table >= 32) {
    throw std::invalid_argument(
        "DWTA log2(binsize) x hashes_per_table must be below 32.");
  }

  if (permutations) {
    _permutations = *permutations;
  } else {
    _permutations = static_cast<uint32_t>(
        std::ceil(double(binsize) * double(num_hashes) / double(input_dim)));
  }

  uint64_t total = static_cast<uint64_t>(input_dim) * _permutations;
  if (total > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument(
        "DWTA input_dim x permutations must fit in 32 bits.");
  }
  Mt19937 gen(seed);
  uint64_t block = total_positions;
  uint64_t blocks = (total + block - 1) / block;

  std::vector<uint32_t> scratch(blocks * block);
  for (uint64_t b = 0; b < blocks; b++) {
    for (uint64_t v = 0; v < block; v++) {
      scratch[b * block + v] = static_cast<uint32_t>(v);
    }
  }
  if (blocks > 0) {
    shuffleRange(scratch.data() + (blocks - 1) * block, block, gen);
  }
  shuffleRange(scratch.data(), total, gen);

  _bin_map.resize(total);
  _positions.resize(total);
  for (uint64_t s = 0; s < total; s++) {
    _bin_map[s] = scratch[s] / binsize;
    _positions[s] = scratch[s] % binsize;
  }
  _rand_double_hash_seed = uniformInt(gen, 0, 4294967293u) + 1;
  buildSlots();
}

void DWTAHashFunction::checkShape() const {
  uint64_t total = static_cast<uint64_t>(_input_dim) * _permutations;
  if (_bin_map.size() != total || _positions.size() != total) {
    throw std::invalid_argument(
        "DWTA bin map and positions must hold input_dim x permutations "
        "entries.");
  }
  if (static_cast<uint64_t>(_hashes_per_table) * _num_tables != _num_hashes) {
    throw std::invalid_argument(
        "DWTA num_hashes must equal hashes_per_table x num_tables.");
  }
  if (static_cast<uint64_t>(_log_binsize) * _hashes_per_table >= 32) {
    throw std::invalid_argument(
        "DWTA log2(binsize) x hashes_per_table must be below 32.");
  }
}

template <bool DENSE>
void DWTAHashFunction::hashInto(const uint32_t* indices, const float* values,
                                uint32_t length, uint32_t* output) const {
  // Scratch lives per thread: hashing runs inside parallel loops and should
  // not allocate on every call.
  thread_local std::vector<uint32_t> bins;
  thread_local std::vector<float> best;
  bins.assign(_num_hashes, kEmptyBin);
  best.assign(_num_hashes, kLowestFloat);
  uint32_t* bins_ptr = bins.data();
  float* best_ptr = best.data();

  const uint32_t* bin_map = _bin_map.data();
  const uint32_t* positions = _positions.data();
  const uint32_t num_hashes = _num_hashes;
  const uint32_t input_dim = _input_dim;
  for (uint32_t p = 0; p < _permutations; p++) {
    uint64_t base = static_cast<uint64_t>(p) * input_dim;
    for (uint32_t k = 0; k < length; k++) {
      uint64_t s = base + (DENSE ? k : indices[k]);
      uint32_t b = bin_map[s];
      if (b >= num_hashes) {
        continue;
      }
      // Masks instead of a branch: on real data the comparison is a coin
      // flip, and mispredictions would dominate the hash.
      float v = values[k];
      float old = best_ptr[b];
      uint32_t wins = 0u - static_cast<uint32_t>(old < v);
      best_ptr[b] = old < v ? v : old;
      bins_ptr[b] = (positions[s] & wins) | (bins_ptr[b] & ~wins);
    }
  }

  if (!DENSE) {
    densifyHashes(bins_ptr, _num_hashes);
  }

  packTables(bins_ptr, output);
}

void DWTAHashFunction::hashSingleSparse(const uint32_t* indices,
                                        const float* values, uint32_t length,
                                        uint32_t* output) const {
  checkSparseIndices(indices, length, _input_dim);
  hashInto<false>(indices, values, length, output);
}

void DWTAHashFunction::hashSingleDense(const float* values, uint32_t dim,
                                       uint32_t* output) const {
  checkDenseDim(dim, _input_dim);
  hashInto<true>(nullptr, values, dim, output);
}

std::unique_ptr<HashFunction> DWTAHashFunction::copyWithNewSeeds() const {
  return std::make_unique<DWTAHashFunction>(
      _input_dim, _hashes_per_table, _num_tables,
      _log_binsize * _hashes_per_table, _binsize, _permutations,
      randomEngineDraw());
}

ar::ConstArchivePtr DWTAHashFunction::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value<std::string>("dwta"));
  map->set("num_tables", ar::value<uint64_t>(_num_tables));
  map->set("hashes_per_table", ar::value<uint64_t>(_hashes_per_table));
  map->set("log_binsize", ar::value<uint64_t>(_log_binsize));
  map->set("input_dim", ar::value<uint64_t>(_input_dim));
  map->set("permutations", ar::value<uint64_t>(_permutations));
  map->set("bin_map", ar::value(_bin_map));
  map->set("positions", ar::value(_positions));
  map->set("rand_double_hash_seed",
           ar::value<uint64_t>(_rand_double_hash_seed));
  return map;
}

std::shared_ptr<DWTAHashFunction> DWTAHashFunction::fromArchive(
    const ar::Archive& archive) {
  std::shared_ptr<DWTAHashFunction> fn(new DWTAHashFunction());
  fn->_num_tables =
      static_cast<uint32_t>(archive.getAs<uint64_t>("num_tables"));
  fn->_hashes_per_table =
      static_cast<uint32_t>(archive.getAs<uint64_t>("hashes_per_table"));
  fn->_log_binsize =
      static_cast<uint32_t>(archive.getAs<uint64_t>("log_binsize"));
  fn->_input_dim = static_cast<uint32_t>(archive.getAs<uint64_t>("input_dim"));
  fn->_permutations =
      static_cast<uint32_t>(archive.getAs<uint64_t>("permutations"));
  fn->_bin_map = archive.getAs<std::vector<uint32_t>>("bin_map");
  fn->_positions = archive.getAs<std::vector<uint32_t>>("positions");
  fn->_rand_double_hash_seed =
      static_cast<uint32_t>(archive.getAs<uint64_t>("rand_double_hash_seed"));
  fn->_num_hashes = fn->_hashes_per_table * fn->_num_tables;
  if (fn->_log_binsize >= 32) {
    throw std::invalid_argument("DWTA log_binsize must be below 32.");
  }
  fn->_binsize = 1u << fn->_log_binsize;
  fn->checkShape();
  fn->buildSlots();
  fn->_range = 1u << (fn->_log_binsize * fn->_hashes_per_table);
  return fn;
}

template <class Archive>
ar::IfArchive<Archive> DWTAHashFunction::save(Archive& archive) const {
  archive(cereal::base_class<HashFunction>(this), _hashes_per_table,
          _num_hashes, _input_dim, _binsize, _log_binsize, _permutations,
          _bin_map, _positions, _rand_double_hash_seed);
}

template <class Archive>
ar::IfArchive<Archive> DWTAHashFunction::load(Archive& archive) {
  archive(cereal::base_class<HashFunction>(this), _hashes_per_table,
          _num_hashes, _input_dim, _binsize, _log_binsize, _permutations,
          _bin_map, _positions, _rand_double_hash_seed);
  checkShape();
  buildSlots();
}

void DWTAHashFunction::saveStream(std::ostream& output) const {
  ar::writeBinary(output, *this);
}

std::shared_ptr<DWTAHashFunction> DWTAHashFunction::loadStream(
    std::istream& input) {
  return ar::readBinary(
      input, std::shared_ptr<DWTAHashFunction>(new DWTAHashFunction()));
}

void DWTAHashFunction::save(const std::string& path) const {
  saveThroughStream(path, [this](std::ostream& out) { saveStream(out); });
}

std::shared_ptr<DWTAHashFunction> DWTAHashFunction::load(
    const std::string& path) {
  return loadThroughStream(path, &DWTAHashFunction::loadStream);
}

}  // namespace velmora::hashing

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::hashing::DWTAHashFunction,
                               "velmora::hashing::DWTAHashFunction")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::hashing::HashFunction,
                                     velmora::hashing::DWTAHashFunction)

VELMORA_INSTANTIATE_ARCHIVE_FORMS(velmora::hashing::DWTAHashFunction)

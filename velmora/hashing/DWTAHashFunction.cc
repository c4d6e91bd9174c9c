/*
 * Hashes float vectors into one value per table by letting the features dealt to each bin compete
 * and packing the winners' positions. The constructor deals every slot, a pair of permutation and
 * feature, a bin and a position within it; buildSlots then regroups these slots by bin for the row
 * kernels. Single vectors go through hashInto and packTables, while batches go through
 * forEachRowGroup, which hands each group's values to a sink that lays them out by row or by
 * table. Code that fills the two maps must end with buildSlots, and when they come from storage
 * checkShape must run before it. Hashing changes no member, as its scratch is kept per thread.
 */
#include <velmora/hashing/DWTAHashFunction.h>

#include <velmora/hashing/DWTARowKernels.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/hashing/HashUtils.h>
#include <velmora/utils/FileHelpers.h>
#include <velmora/utils/Random.h>
#include <algorithm>
#include <cereal/types/base_class.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/vector.hpp>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::hashing {

namespace {

// Fisher-Yates from the front over a raw range.
void shuffleRange(uint32_t* items, uint64_t n, Mt19937& gen) {
  // Position i swaps with one from i to n - 1, so earlier picks stay put. The test is written i +
  // 1 < n because n - 1 would wrap for an empty range.
  for (uint64_t i = 0; i + 1 < n; i++) {
    uint32_t d = uniformInt(gen, 0, static_cast<uint32_t>(n - 1 - i));
    if (d != 0) {
      std::swap(items[i], items[i + d]);
    }
  }
}

// This is the most negative finite float, not min(), which is the smallest positive normal one, so
// negative values can still win a bin. A value equal to it, minus infinity or NaN never passes the
// strict comparison in hashInto.
constexpr float kLowestFloat = std::numeric_limits<float>::lowest();

// Copies a whole group's values of one table. Where the destination allows,
// the stores bypass the cache: a rebuild writes every row's hashes once, far
// more than the cache holds, and reads them only after all rows are hashed,
// so fetching the lines first would only add traffic. Returns whether it
// did; endStreaming must then follow before others read the values.
bool copyWholeGroup(const uint32_t* values, uint32_t rows_at_once,
                    uint32_t* out) {
#if defined(__SSE2__)
  // The streaming store faults on an address that is not a multiple of 16, so other destinations
  // take the memcpy. The loop moves four values a step and thus needs rows_at_once to be a
  // multiple of 4.
  if ((reinterpret_cast<uintptr_t>(out) & 15) == 0) {
    for (uint32_t q = 0; q < rows_at_once / 4; q++) {
      _mm_stream_si128(
          reinterpret_cast<__m128i*>(out) + q,
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(values) + q));
    }
    return true;
  }
#endif
  std::memcpy(out, values, rows_at_once * sizeof(uint32_t));
  return false;
}

// Streaming stores are weakly ordered: without the fence, another thread could see a later "done"
// signal before the values themselves.
void endStreaming() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

}  // namespace

// The table values of one row from its bins.
void DWTAHashFunction::packTables(const uint32_t* bins,
                                  uint32_t* output) const {
  // The first hash of a table lands in the highest bits. With binsize 8 and three hashes,
  // positions 5, 2 and 7 give 5 << 6 | 2 << 3 | 7 = 343.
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

// Regroups the slots by bin, bins with equally many slots side by side, so that a kernel can run
// one fixed-length loop over a whole run of bins. It reads both maps and the shape fields, so
// those must be final before the call.
void DWTAHashFunction::buildSlots() {
  // Only the bins that slots name get entries, so a function whose few slots
  // leave most of its bins empty costs what its slots do: the value every
  // table starts from holds what empty bins add, binsize - 1 each.
  // Bins of one position add nothing; only they allow more than 31 hashes a
  // table, so the sum below never runs past 31 terms whatever a file claims.
  const uint32_t mask = _binsize - 1;
  // With binsize 8 and three hashes a table this becomes 7 + 56 + 448 = 511, what packTables gives
  // for three empty bins.
  _empty_table_value = 0;
  for (uint32_t j = 0; mask != 0 && j < _hashes_per_table; j++) {
    _empty_table_value += mask << (_log_binsize * j);
  }
  // Each slot's bin as its rank among the bins slots name (kEmptyBin for
  // none), in bin order. A bin map of at least as many slots as there are
  // bins is ranked through a table of the bins, any other by sorting the
  // bins it names.
  const uint64_t total = static_cast<uint64_t>(_permutations) * _input_dim;
  std::vector<uint32_t> rank(total, kEmptyBin);
  std::vector<uint32_t> named;
  if (_num_hashes <= total) {
    // The vector serves first as a flag for named bins and then, overwritten in place, as their
    // rank. Bins that no slot names keep 0, which is also a valid rank, but they are never looked
    // up.
    std::vector<uint32_t> rank_of_bin(_num_hashes, 0);
    for (uint64_t s = 0; s < total; s++) {
      if (_bin_map[s] < _num_hashes) {
        rank_of_bin[_bin_map[s]] = 1;
      }
    }
    for (uint32_t b = 0; b < _num_hashes; b++) {
      if (rank_of_bin[b] != 0) {
        rank_of_bin[b] = static_cast<uint32_t>(named.size());
        named.push_back(b);
      }
    }
    for (uint64_t s = 0; s < total; s++) {
      if (_bin_map[s] < _num_hashes) {
        rank[s] = rank_of_bin[_bin_map[s]];
      }
    }
  } else {
    for (uint32_t b : _bin_map) {
      if (b < _num_hashes) {
        named.push_back(b);
      }
    }
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    for (uint64_t s = 0; s < total; s++) {
      if (_bin_map[s] < _num_hashes) {
        rank[s] = static_cast<uint32_t>(
            std::lower_bound(named.begin(), named.end(), _bin_map[s]) -
            named.begin());
      }
    }
  }
  const uint32_t num_named = static_cast<uint32_t>(named.size());

  // The slots of every named bin, in the order hashInto visits them:
  // permutation by permutation, feature by feature.
  std::vector<uint32_t> start(static_cast<uint64_t>(num_named) + 1, 0);
  // Counts go one place to the right, so that the running sum further down turns start[r] into the
  // offset of the first slot of rank r. Counts 2, 1, 2, 1 are held here as 0, 2, 1, 2, 1.
  for (uint64_t s = 0; s < total; s++) {
    if (rank[s] != kEmptyBin) {
      start[rank[s] + 1]++;
    }
  }
  // The bins by their number of slots, ties in bin order.
  std::vector<uint32_t> order(num_named);
  for (uint32_t r = 0; r < num_named; r++) {
    order[r] = r;
  }
  // This must run before the running sum, while start still holds plain counts. Counts 2, 1, 2, 1
  // give the order 1, 3, 0, 2.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    return start[x + 1] < start[y + 1];
  });
  // A run is a stretch of bins with the same slot count: _run_slots holds that count and _run_bins
  // how many bins share it. The counts 2, 1, 2, 1 become _run_slots 1, 2 and _run_bins 2, 2.
  _run_slots.clear();
  _run_bins.clear();
  for (uint32_t r : order) {
    if (_run_slots.empty() || _run_slots.back() != start[r + 1]) {
      _run_slots.push_back(start[r + 1]);
      _run_bins.push_back(0);
    }
    _run_bins.back()++;
  }
  // From here on a bin's count is start[r + 1] - start[r]: 0, 2, 1, 2, 1 becomes 0, 2, 3, 5, 6.
  for (uint32_t r = 0; r < num_named; r++) {
    start[r + 1] += start[r];
  }
  // Where each bin's slots go in the processing order.
  std::vector<uint32_t> cursor(num_named);
  _bin_place.resize(num_named);
  uint32_t next = 0;
  for (uint32_t i = 0; i < num_named; i++) {
    uint32_t r = order[i];
    // In the same example ranks 1, 3, 0 and 2 begin at 0, 1, 2 and 4, and next ends at 6, the
    // number of slots that have a bin.
    cursor[r] = next;
    next += start[r + 1] - start[r];
    uint64_t t = named[r] / _hashes_per_table;
    uint32_t j = named[r] % _hashes_per_table;
    // The table number sits above the low five bits, which hold the shift of the bin's position
    // within the table value. Five bits suffice because log_binsize x hashes_per_table is kept
    // below 32. With log_binsize 3 and three hashes a table, bin 4 is hash 1 of table 1 and is
    // stored as 1 << 5 | 3 = 35.
    _bin_place[i] = t << 5 | (_log_binsize * (_hashes_per_table - 1 - j));
  }
  _slot_feature.assign(next, 0);
  _slot_gain.assign(next, 0);
  // Inputs this wide are hashed through hashInto, which reads the maps directly, so the two slot
  // lists may stay zero.
  if (!hashesRowsTogether()) {
    return;
  }
  // Walking s upwards keeps each bin's slots in the order hashInto visits them, which matters when
  // equal values compete.
  for (uint64_t s = 0; s < total; s++) {
    if (rank[s] != kEmptyBin) {
      uint32_t e = cursor[rank[s]]++;
      _slot_feature[e] = static_cast<uint32_t>(s % _input_dim);
      // The gain is what a win adds to a bin that already counts as empty, wrapping in unsigned
      // arithmetic. With mask 7, position 5 is stored as -2; shifted by 3 it takes 16 from 511 and
      // leaves 495 = 7 << 6 | 5 << 3 | 7, the middle hash now being 5.
      _slot_gain[e] = (_positions[s] & mask) - mask;
    }
  }
}

// Dividing the limit avoids the overflow that input_dim x kMaxRowsAtOnce could run into in 32
// bits. buildSlots and forEachRowGroup must both ask this same question, or a kernel would be
// handed unfilled slot lists.
bool DWTAHashFunction::hashesRowsTogether() const {
  return _input_dim <=
         std::numeric_limits<uint32_t>::max() / dwta::kMaxRowsAtOnce;
}

template <typename Sink>
void DWTAHashFunction::forEachRowGroup(const dwta::RowKernel& kernel,
                                       const float* rows, uint32_t count,
                                       uint32_t dim, Sink sink) const {
  checkDenseDim(dim, _input_dim);
  if (count == 0) {
    return;
  }
  const uint32_t group = kernel.rows_at_once;
  // Per thread and kept: a rebuild hashes every weight row in blocks.
  thread_local std::vector<float> transposed;
  // The buffer belongs to the thread and is overwritten by the next group, so a sink must copy
  // what it needs before it returns.
  thread_local std::vector<uint32_t> values;
  values.resize(static_cast<uint64_t>(_num_tables) * group);
  if (hashesRowsTogether()) {
    // Lanes past the last row keep stale values; their results are dropped.
    transposed.resize(static_cast<uint64_t>(_input_dim) * group);
    // Features past a shorter row are absent, as in hashInto: the lowest
    // value never wins a bin.
    std::fill(transposed.begin() + static_cast<uint64_t>(dim) * group,
              transposed.end(), kLowestFloat);
  }
  const dwta::SlotTables slots{_run_slots.data(),
                               _run_bins.data(),
                               static_cast<uint32_t>(_run_slots.size()),
                               _slot_feature.data(),
                               _slot_gain.data(),
                               _bin_place.data(),
                               _num_tables,
                               _empty_table_value};
  for (uint32_t first = 0; first < count; first += group) {
    // Only the last group can be partial: 70 rows in groups of 32 give 32, 32 and 6 lanes.
    uint32_t lanes = std::min(group, count - first);
    if (!hashesRowsTogether()) {
      thread_local std::vector<uint32_t> row_values;
      // hashInto writes one row's tables next to each other, while a sink expects one table's rows
      // next to each other, so each row is hashed aside and then spread out with a stride of
      // group.
      row_values.resize(_num_tables);
      for (uint32_t l = 0; l < lanes; l++) {
        hashInto<true>(nullptr, rows + static_cast<uint64_t>(first + l) * dim,
                       dim, row_values.data());
        for (uint32_t t = 0; t < _num_tables; t++) {
          values[static_cast<uint64_t>(t) * group + l] = row_values[t];
        }
      }
      sink(first, lanes, group, values.data());
      continue;
    }
    // The size of the group after this one, 0 at the end: 70 rows in groups of 32 pass 32, 6 and
    // 0.
    uint32_t next =
        first + lanes < count ? std::min(group, count - first - lanes) : 0;
    kernel.table_values(rows + static_cast<uint64_t>(first) * dim, lanes, next,
                        dim, transposed.data(), slots, values.data());
    sink(first, lanes, group, values.data());
  }
}

void DWTAHashFunction::hashDenseRows(const float* rows, uint32_t count,
                                     uint32_t dim, uint32_t* output) const {
  hashDenseRowsThrough(dwta::chosenRowKernel(), rows, count, dim, output);
}

void DWTAHashFunction::hashDenseRowsThrough(const dwta::RowKernel& kernel,
                                            const float* rows, uint32_t count,
                                            uint32_t dim,
                                            uint32_t* output) const {
  const uint32_t num_tables = _num_tables;
  // The sink turns the group's layout around: table t of row r ends up at output[r x num_tables +
  // t].
  forEachRowGroup(kernel, rows, count, dim,
                  [&](uint32_t first, uint32_t lanes, uint32_t group,
                      const uint32_t* values) {
                    for (uint32_t l = 0; l < lanes; l++) {
                      uint32_t* row = output + static_cast<uint64_t>(first + l) *
                                                   num_tables;
                      for (uint32_t t = 0; t < num_tables; t++) {
                        row[t] = values[static_cast<uint64_t>(t) * group + l];
                      }
                    }
                  });
}

// Writes table t of row r to output[t x table_stride + r], so table_stride must be at least count
// or the tables would overlap.
void DWTAHashFunction::hashDenseRowsByTable(const float* rows, uint32_t count,
                                            uint32_t dim, uint32_t* output,
                                            uint64_t table_stride) const {
  const uint32_t num_tables = _num_tables;
  bool streamed = false;
  forEachRowGroup(
      dwta::chosenRowKernel(), rows, count, dim,
      [&](uint32_t first, uint32_t lanes, uint32_t group,
          const uint32_t* values) {
        if (lanes == group) {
          for (uint32_t t = 0; t < num_tables; t++) {
            // Each table's destination has its own alignment, so some copies may stream and others
            // not. The |= always makes the call, where a short-circuiting || would skip the copy
            // once streamed is true.
            streamed |=
                copyWholeGroup(values + static_cast<uint64_t>(t) * group,
                               group, output + t * table_stride + first);
          }
          return;
        }
        // In a partial group only the first lanes values belong to rows. Copying the whole group
        // would write past this table's rows.
        for (uint32_t t = 0; t < num_tables; t++) {
          std::memcpy(output + t * table_stride + first,
                      values + static_cast<uint64_t>(t) * group,
                      lanes * sizeof(uint32_t));
        }
      });
  // One fence after the last group covers every streamed store of this call.
  if (streamed) {
    endStreaming();
  }
}

void DWTAHashFunction::hashDenseRowsWith(const std::string& kernel,
                                         const float* rows, uint32_t count,
                                         uint32_t dim,
                                         uint32_t* output) const {
  for (const dwta::RowKernel& supported : dwta::supportedRowKernels()) {
    if (kernel == supported.name) {
      hashDenseRowsThrough(supported, rows, count, dim, output);
      return;
    }
  }
  throw std::invalid_argument("DWTA has no row kernel \"" + kernel +
                              "\" on this machine.");
}

std::vector<std::string> DWTAHashFunction::rowKernels() {
  std::vector<std::string> names;
  for (const dwta::RowKernel& kernel : dwta::supportedRowKernels()) {
    names.emplace_back(kernel.name);
  }
  return names;
}

// The base class gets a range of 0 only until range_pow has been checked, since shifting a 32-bit
// one by 32 or more is undefined.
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
  // The sizes are divisors further down: input_dim for the permutations, binsize for the bins and
  // their product for the blocks.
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
  // Keeps a table value within 32 bits and every packing shift defined. Binsize 8 takes 3 bits a
  // hash, so 10 hashes a table pass with 30 bits and 11 are refused.
  if (static_cast<uint64_t>(_log_binsize) * hashes_per_table >= 32) {
    throw std::invalid_argument(
        "DWTA log2(binsize) x hashes_per_table must be below 32.");
  }

  if (permutations) {
    _permutations = *permutations;
  } else {
    // Rounds up so that there are at least as many slots as bin positions: 256 hashes of binsize 8
    // are 2048 positions, which 100 inputs cover with 21 permutations, or 2100 slots.
    _permutations = static_cast<uint32_t>(
        std::ceil(double(binsize) * double(num_hashes) / double(input_dim)));
  }

  uint64_t total = static_cast<uint64_t>(input_dim) * _permutations;
  if (total > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument(
        "DWTA input_dim x permutations must fit in 32 bits.");
  }
  Mt19937 gen(seed);
  // A block lists every bin position once. With 2100 slots and 2048 positions two blocks are laid
  // out, and only the first 52 entries of the second are used.
  uint64_t block = total_positions;
  uint64_t blocks = (total + block - 1) / block;

  std::vector<uint32_t> scratch(blocks * block);
  for (uint64_t b = 0; b < blocks; b++) {
    for (uint64_t v = 0; v < block; v++) {
      scratch[b * block + v] = static_cast<uint32_t>(v);
    }
  }
  // The last block may be cut short, so it is shuffled first; otherwise its used part would always
  // be the lowest positions, and so the first bins. The test keeps blocks - 1 from wrapping when
  // permutations is 0.
  if (blocks > 0) {
    shuffleRange(scratch.data() + (blocks - 1) * block, block, gen);
  }
  shuffleRange(scratch.data(), total, gen);

  _bin_map.resize(total);
  _positions.resize(total);
  for (uint64_t s = 0; s < total; s++) {
    // With binsize 8, entry 2047 becomes position 7 of bin 255. Entries stay below num_hashes x
    // binsize, so each bin is below num_hashes.
    _bin_map[s] = scratch[s] / binsize;
    _positions[s] = scratch[s] % binsize;
  }
  // Drawn after both shuffles: changing the order or number of draws would give the same seed
  // different maps or a different value here.
  _rand_double_hash_seed = uniformInt(gen, 0, 4294967293u) + 1;
  buildSlots();
}

void DWTAHashFunction::checkShape() const {
  if (_input_dim == 0 || _hashes_per_table == 0 || _num_tables == 0) {
    throw std::invalid_argument(
        "DWTA input_dim, hashes_per_table and num_tables must be at least 1.");
  }
  // hashInto indexes both maps by permutation x input_dim + feature with no bounds check of its
  // own, so their sizes must match exactly. Zero permutations with empty maps pass.
  uint64_t total = static_cast<uint64_t>(_input_dim) * _permutations;
  if (_bin_map.size() != total || _positions.size() != total) {
    throw std::invalid_argument(
        "DWTA bin map and positions must hold input_dim x permutations "
        "entries.");
  }
  // hashInto sizes its bins by num_hashes, while packTables reads hashes_per_table x num_tables of
  // them; a smaller num_hashes would let it read past the end.
  if (static_cast<uint64_t>(_hashes_per_table) * _num_tables != _num_hashes) {
    throw std::invalid_argument(
        "DWTA num_hashes must equal hashes_per_table x num_tables.");
  }
  // As hashes_per_table is at least 1 by now, this also holds log_binsize below 32, which the
  // shift below relies on.
  if (static_cast<uint64_t>(_log_binsize) * _hashes_per_table >= 32) {
    throw std::invalid_argument(
        "DWTA log2(binsize) x hashes_per_table must be below 32.");
  }
  // The constructor keeps num_hashes x binsize within 32 bits; bins take
  // memory per hash, so a count past that is damage. Fewer slots than bin
  // positions are fine: an explicit permutations may leave bins empty.
  uint64_t positions = static_cast<uint64_t>(_num_hashes) << _log_binsize;
  if (positions > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument(
        "DWTA num_hashes " + std::to_string(_num_hashes) +
        " does not fit in 32 bits with bins of 2^" +
        std::to_string(_log_binsize) + " positions.");
  }
  for (uint32_t bin : _bin_map) {
    if (bin >= _num_hashes) {
      throw std::invalid_argument("DWTA bin map holds bin " +
                                  std::to_string(bin) + ", past its " +
                                  std::to_string(_num_hashes) + " bins.");
    }
  }
}

void DWTAHashFunction::checkStoredSizes() const {
  // What the constructor makes of any binsize and range_pow: log_binsize =
  // floor(log2(binsize)), num_hashes x binsize within 32 bits, and a range
  // of 2^range_pow, unrelated to the values hashed.
  if (_log_binsize >= 32 || (_binsize >> _log_binsize) != 1) {
    throw std::invalid_argument(
        "DWTA binsize " + std::to_string(_binsize) +
        " is not of log_binsize " + std::to_string(_log_binsize) +
        ": it must lie in 2^log_binsize ... 2^(log_binsize + 1) - 1.");
  }
  // Stricter than the similar test in checkShape, which counts only 2^log_binsize positions a bin:
  // for a binsize of 6 that is 4.
  if (static_cast<uint64_t>(_num_hashes) * _binsize >
      std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument(
        "DWTA num_hashes " + std::to_string(_num_hashes) +
        " does not fit in 32 bits with bins of " + std::to_string(_binsize) +
        " positions.");
  }
  // A power of two has a single bit set, so clearing its lowest bit leaves 0: 8 & 7 is 0, but 12 &
  // 11 is 8.
  if (_range == 0 || (_range & (_range - 1)) != 0) {
    throw std::invalid_argument("DWTA range " + std::to_string(_range) +
                                " is not a power of two.");
  }
  for (uint32_t position : _positions) {
    if (position >= _binsize) {
      throw std::invalid_argument("DWTA positions hold " +
                                  std::to_string(position) +
                                  ", past its binsize " +
                                  std::to_string(_binsize) + ".");
    }
  }
}

// Runs every permutation over the input and keeps, for each bin, the largest value so far and its
// position. When DENSE, indices is never read and may be null, as the feature is simply k.
template <bool DENSE>
void DWTAHashFunction::hashInto(const uint32_t* indices, const float* values,
                                uint32_t length, uint32_t* output) const {
  // Scratch lives per thread: hashing runs inside parallel loops and should
  // not allocate on every call.
  thread_local std::vector<uint32_t> bins;
  thread_local std::vector<float> best;
  // Both vectors still hold the last call's contents, possibly from another function on this
  // thread, so they are refilled in full.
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
      // The mask is all ones when v is larger and zero otherwise, so the line that sets the bin
      // takes either the new position or the old one whole. The comparison is strict, so the first
      // of equal values keeps the bin.
      uint32_t wins = 0u - static_cast<uint32_t>(old < v);
      best_ptr[b] = old < v ? v : old;
      bins_ptr[b] = (positions[s] & wins) | (bins_ptr[b] & ~wins);
    }
  }

  // Dense rows keep kEmptyBin where nothing won, which is what _empty_table_value stands for in
  // the row kernels. Densifying them here would make hashSingleDense disagree with hashDenseRows.
  if (!DENSE) {
    densifyHashes(bins_ptr, _num_hashes);
  }

  packTables(bins_ptr, output);
}

void DWTAHashFunction::hashSingleSparse(const uint32_t* indices,
                                        const float* values, uint32_t length,
                                        uint32_t* output) const {
  // Must come before hashInto: an index of input_dim or more would land in the next permutation's
  // slots or past the end of the maps.
  checkSparseIndices(indices, length, _input_dim);
  hashInto<false>(indices, values, length, output);
}

void DWTAHashFunction::hashSingleDense(const float* values, uint32_t dim,
                                       uint32_t* output) const {
  // A vector shorter than input_dim simply has fewer competitors, as hashInto still steps from
  // permutation to permutation by input_dim.
  checkDenseDim(dim, _input_dim);
  hashInto<true>(nullptr, values, dim, output);
}

// Passes the permutations explicitly, so the copy has as many slots as this function even if they
// were not the default number. Its range is rebuilt from the packed width: log_binsize 3 with four
// hashes gives 2^12 = 4096.
std::unique_ptr<HashFunction> DWTAHashFunction::copyWithNewSeeds() const {
  return std::make_unique<DWTAHashFunction>(
      _input_dim, _hashes_per_table, _num_tables,
      _log_binsize * _hashes_per_table, _binsize, _permutations,
      randomEngineDraw());
}

// The slot lists and num_hashes are left out because fromArchive derives them again. The keys must
// match the ones read there.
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
  // The default constructor is private, which std::make_shared cannot reach, hence the plain new.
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
  // Tested ahead of checkShape because the shift on the next statement is undefined from 32 on.
  if (fn->_log_binsize >= 32) {
    throw std::invalid_argument("DWTA log_binsize must be below 32.");
  }
  fn->_binsize = 1u << fn->_log_binsize;
  // The order matters: buildSlots indexes the maps by the sizes checked here, and the shift that
  // sets the range relies on the checked limit of 31 bits.
  fn->checkShape();
  fn->buildSlots();
  fn->_range = 1u << (fn->_log_binsize * fn->_hashes_per_table);
  return fn;
}

// The fields carry no names in a binary archive, so their order and types here must stay the same
// as in load.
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
  // checkStoredSizes looks only at what checkShape leaves open, and buildSlots comes last because
  // it trusts the map sizes. A refused archive throws before any slot list is built.
  checkShape();
  checkStoredSizes();
  buildSlots();
}

void DWTAHashFunction::saveStream(std::ostream& output) const {
  ar::writeBinary(output, *this);
}

// The empty object is made here, where the private constructor can be reached, and is then filled
// through load, so a stream gets the same checks as any other archive.
std::shared_ptr<DWTAHashFunction> DWTAHashFunction::loadStream(
    std::istream& input) {
  return ar::readBinary(
      input, std::shared_ptr<DWTAHashFunction>(new DWTAHashFunction()));
}

// Both path forms only wrap the stream forms, so a file holds the same bytes that saveStream
// writes.
void DWTAHashFunction::save(const std::string& path) const {
  saveThroughStream(path, [this](std::ostream& out) { saveStream(out); });
}

std::shared_ptr<DWTAHashFunction> DWTAHashFunction::load(
    const std::string& path) {
  return loadThroughStream(path, "DWTA hash function",
                           &DWTAHashFunction::loadStream);
}

}  // namespace velmora::hashing

// This name is written into archives that hold the function through a base class pointer, so
// changing it would leave existing ones unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::hashing::DWTAHashFunction,
                               "velmora::hashing::DWTAHashFunction")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::hashing::HashFunction,
                                     velmora::hashing::DWTAHashFunction)

VELMORA_INSTANTIATE_ARCHIVE_FORMS(velmora::hashing::DWTAHashFunction)

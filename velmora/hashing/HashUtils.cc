/*
 * Fills empty bins from occupied ones and folds groups of elementary hashes into table values.
 * Densifying works in place on windows whose size is a power of two, so that a donor can be taken
 * from the top bits of a probe hash. The results depend only on the bins, with no random state.
 */
#include <velmora/hashing/HashUtils.h>

namespace velmora::hashing {

namespace {

constexpr uint32_t kMaxProbes = 100;

// Rounds down: 6 gives 2, and 8 gives 3.
inline uint32_t floorLog2(uint32_t n) {
  uint32_t c = 0;
  while ((n >> (c + 1)) != 0) {
    c++;
  }
  return c;
}

// Fills the empty positions from..to-1 of one window of 2^c bins starting at
// `window`.
inline void densifyWindow(uint32_t* window, uint32_t c, uint32_t from,
                          uint32_t to) {
  for (uint32_t w = from; w < to; w++) {
    if (window[w] != kEmptyBin) {
      continue;
    }
    uint32_t value = 0;
    for (uint32_t k = 1; k <= kMaxProbes; k++) {
      uint32_t h = w * 25803449u + k * 92821u;
      // The top c bits give a position within the window. c must be at least 1, as a 32-bit shift
      // by 32 is undefined; densifyHashes handles a single bin separately for that reason.
      uint32_t donor = h >> (32 - c);
      if (window[donor] != kEmptyBin) {
        value = window[donor];
        break;
      }
    }
    // A filled bin can donate to later ones, so the order of the loop affects the result.
    window[w] = value;
  }
}

}  // namespace

void densifyHashes(uint32_t* bins, uint32_t num_bins) {
  if (num_bins == 0) {
    return;
  }
  if (num_bins == 1) {
    // No other bin can donate.
    if (bins[0] == kEmptyBin) {
      bins[0] = 0;
    }
    return;
  }
  uint32_t c = floorLog2(num_bins);
  uint32_t width = 1u << c;
  densifyWindow(bins, c, 0, width);
  if (width != num_bins) {
    // A second window covers the tail. With 6 bins the width is 4: the first pass fills bins 0 to
    // 3, and the second window starts at bin 2 and fills only its places 2 and 3, which are bins 4
    // and 5.
    densifyWindow(bins + (num_bins - width), c, 2 * width - num_bins, width);
  }
}

void foldHashesPerTable(const uint32_t* hashes, uint32_t hashes_per_table,
                        uint32_t num_tables, uint32_t range, uint32_t* output) {
  for (uint32_t t = 0; t < num_tables; t++) {
    const uint32_t* group =
        hashes + static_cast<uint64_t>(t) * hashes_per_table;
    // The fold starts from the first hash, so hashes_per_table must be at least 1.
    uint32_t v = group[0];
    for (uint32_t j = 1; j < hashes_per_table; j++) {
      v = combineHashes(v, group[j]);
    }
    output[t] = range == 0 ? v : v % range;
  }
}

}  // namespace velmora::hashing

#pragma once

#include <velmora/utils/HugePages.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velmora::tovel {

// A counting sort of a batch's (row, position) pairs by key, stable in
// (row, position) order, run by every thread of a parallel region: thread t
// counts the pairs of its block of rows and sums the counts of its block of
// keys, so key k's pairs start at offsets()[k] and those of row block c at
// cursor (c, k). The layout does not depend on the number of threads.
// group() is defined in PairGrouping.inc, for the files that run it.
class PairGrouping {
 public:
  // Sizes the scratch for `keys` keys and `team` threads; called before the
  // parallel region.
  void reserve(uint64_t keys, int team) {
    _keys = keys;
    _offsets.resize(keys + 1);
    growOnHugePages(_cursors, static_cast<uint64_t>(team) * keys);
    _totals.assign(static_cast<uint64_t>(team) + 1, 0);
  }

  // pairs(r) is row r's number of pairs, key(r, i) the key of its pair i
  // (below the reserved keys), place(at, r, i) stores that pair at place
  // `at`. Every thread of the region calls it; it ends with a barrier.
  template <typename Pairs, typename Key, typename Place>
  void group(uint64_t rows, Pairs&& pairs, Key&& key, Place&& place);

  // Key k owns places [offsets()[k], offsets()[k + 1]).
  const uint64_t* offsets() const { return _offsets.data(); }

 private:
  uint64_t _keys = 0;
  std::vector<uint64_t> _offsets;
  // Per thread's block of rows: its count, then its write cursor, per key;
  // and the pair totals of the threads' blocks of keys.
  std::vector<uint64_t> _cursors;
  std::vector<uint64_t> _totals;
};

}  // namespace velmora::tovel

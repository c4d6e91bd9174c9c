/*
 * Sorts the recorded runs by the part of the target they fall in, then lets threads take whole
 * parts, so no two threads write the same element.
 */
#include <velmora/core/ops/OrderedScatterAdd.h>

#include <velmora/utils/RowArithmetic.h>
#include <velmora/core/ops/PairGrouping.inc>

namespace velmora::tovel {

void OrderedScatterAdd::sum(float* target) {
  const uint64_t rows = _counts.size();
  // add() cut runs at part ends, so a run's begin alone identifies its part.
  _grouping.group(
      rows, [&](uint64_t r) { return _counts[r]; },
      [&](uint64_t r, uint64_t i) { return _runs[_first[r] + i].begin / _part; },
      [&](uint64_t at, uint64_t r, uint64_t i) { _order[at] = _first[r] + i; });
  const uint64_t* offsets = _grouping.offsets();
  const auto parts = static_cast<int64_t>(_parts);
#pragma omp for schedule(dynamic, 4)
  for (int64_t p = 0; p < parts; p++) {
    for (uint64_t at = offsets[p]; at < offsets[p + 1]; at++) {
      const Run& run = _runs[_order[at]];
      addScaledRow(target + run.begin, run.values, run.scale, run.len);
    }
  }
}

}  // namespace velmora::tovel

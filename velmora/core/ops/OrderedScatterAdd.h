#pragma once

#include <velmora/core/ops/PairGrouping.h>
#include <velmora/utils/ParallelExceptions.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velmora::tovel {

// Adds runs of per-sample values into one shared array so that every element
// takes its runs in sample order (a sample's own runs in the order it gave
// them), whatever the number of threads: the bits of one thread adding the
// samples in turn, without locks. Samples record their runs in slots of
// their own; the runs are then grouped by the part of the array they land
// in, and one thread adds each part's runs. The parts depend only on the
// array's shape, never on the number of threads.
class OrderedScatterAdd {
 public:
  // Before the parallel region. The array holds `units` units of `unit`
  // floats, and parts hold whole units. Row r records at most runs_of(r)
  // runs of at most `longest` floats. With `within_units` every run lies
  // inside one unit; otherwise a run may cross a part's end and is cut there.
  template <typename RunsOf>
  void reserve(uint64_t units, uint64_t unit, uint64_t longest,
               bool within_units, uint64_t rows, RunsOf&& runs_of, int team) {
    unit = std::max<uint64_t>(unit, 1);
    uint64_t units_per_part = std::max<uint64_t>((units + kParts - 1) / kParts, 1);
    if (!within_units) {
      // A run then crosses at most one part's end.
      units_per_part = std::max(units_per_part, (longest + unit - 1) / unit);
    }
    _part = units_per_part * unit;
    _parts = (units + units_per_part - 1) / units_per_part;
    const uint64_t pieces = within_units ? 1 : 2;
    _first.resize(rows + 1);
    _first[0] = 0;
    for (uint64_t r = 0; r < rows; r++) {
      _first[r + 1] = _first[r] + runs_of(r) * pieces;
    }
    if (_runs.size() < _first[rows]) {
      _runs.resize(_first[rows]);
      _order.resize(_first[rows]);
    }
    _counts.assign(rows, 0);
    _grouping.reserve(_parts, team);
  }

  // By the thread running row r, between reserve and sum:
  // target[begin + k] += values[k] * scale for k < len. The values must stay
  // in place until sum.
  void add(uint64_t row, uint64_t begin, const float* values, uint32_t len,
           float scale) {
    Run* slots = _runs.data() + _first[row];
    uint32_t& count = _counts[row];
    for (;;) {
      const uint64_t part_end = (begin / _part + 1) * _part;
      if (begin + len <= part_end) {
        slots[count++] = {begin, values, len, scale};
        return;
      }
      const auto head = static_cast<uint32_t>(part_end - begin);
      slots[count++] = {begin, values, head, scale};
      begin += head;
      values += head;
      len -= head;
    }
  }

  // Called by every thread of the region once every row's runs are recorded
  // and the threads have met at a barrier: adds the runs into target. Ends
  // with a barrier.
  void sum(float* target);

  // The whole pass in one parallel region of `team` threads: record(r) for
  // every reserved row (which adds the row's runs), then, unless a record
  // threw, the sum into target and then(), which every thread of the region
  // calls, for more of the batch's work without waking another team. The
  // first row's failure is rethrown after the region.
  template <typename Record, typename Then>
  void run(int team, float* target, Record&& record, Then&& then) {
    const auto rows = static_cast<int64_t>(_counts.size());
    ParallelExceptions errors;
#pragma omp parallel num_threads(team)
    {
#pragma omp for schedule(static)
      for (int64_t r = 0; r < rows; r++) {
        errors.run(r, [&] { record(static_cast<uint64_t>(r)); });
      }
      // After the loop's barrier every thread sees the same answer.
      if (!errors.failed()) {
        sum(target);
        then();
      }
    }
    errors.rethrow();
  }

 private:
  // At most this many parts: enough for dynamic scheduling to balance
  // skewed rows, few enough that grouping costs little per batch.
  static constexpr uint64_t kParts = 1024;

  struct Run {
    uint64_t begin;
    const float* values;
    uint32_t len;
    float scale;
  };

  uint64_t _part = 1;
  uint64_t _parts = 0;
  // Row r's runs in _runs[_first[r], _first[r] + _counts[r]); _order lists
  // the runs part by part.
  std::vector<Run> _runs;
  std::vector<uint64_t> _first;
  std::vector<uint32_t> _counts;
  std::vector<uint64_t> _order;
  PairGrouping _grouping;
};

}  // namespace velmora::tovel

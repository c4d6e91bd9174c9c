/*
 * Counts observations in striped atomics and adds the stripes up on reading. The bounds and array
 * sizes are fixed at construction, so observing and reading need no lock. A snapshot taken while
 * others observe can include a value's count but not yet its sum.
 */
#include <velmora/telemetry/Histogram.h>

#include <velmora/utils/AtomicFloat.h>

#include <cmath>
#include <stdexcept>

namespace velmora::telemetry {

namespace {

// Threads take stripes in turn as they first observe anything.
size_t threadStripe(size_t stripes) {
  static std::atomic<size_t> next{0};
  thread_local size_t stripe = next.fetch_add(1, std::memory_order_relaxed);
  return stripe % stripes;
}

}  // namespace

Histogram::Histogram(std::vector<double> bounds) : _bounds(std::move(bounds)) {
  for (size_t i = 0; i < _bounds.size(); i++) {
    // The negated comparison also refuses equal neighbours: {1, 1} throws.
    if (std::isnan(_bounds[i]) || (i > 0 && !(_bounds[i - 1] < _bounds[i]))) {
      throw std::invalid_argument(
          "Histogram bounds must be increasing numbers.");
    }
  }
  size_t buckets = _bounds.size() + 1;
  // Rounds up to whole lines, so stripes never share one: 10 bounds make 11 buckets and (11 + 7) /
  // 8 = 2 lines.
  _lines_per_stripe = (buckets + kWordsPerLine - 1) / kWordsPerLine;
  _lines.reset(new Line[kStripes * _lines_per_stripe]);
  for (size_t i = 0; i < kStripes * _lines_per_stripe; i++) {
    for (auto& word : _lines[i].words) {
      word.store(0, std::memory_order_relaxed);
    }
  }
  _sums.reset(new SumLine[kStripes]);
}

void Histogram::observe(double value, uint64_t count) {
  size_t bucket = 0;
  // Negated so that NaN, which fails every comparison, runs on to the unbounded bucket.
  while (bucket < _bounds.size() && !(value <= _bounds[bucket])) {
    bucket++;
  }
  size_t stripe = threadStripe(kStripes);
  this->count(stripe, bucket).fetch_add(count, std::memory_order_relaxed);
  atomicAdd(_sums[stripe].sum, value * static_cast<double>(count));
}

HistogramSnapshot Histogram::snapshot() const {
  HistogramSnapshot out;
  out.cumulative_counts.assign(_bounds.size() + 1, 0);
  for (size_t s = 0; s < kStripes; s++) {
    for (size_t b = 0; b <= _bounds.size(); b++) {
      out.cumulative_counts[b] += count(s, b).load(std::memory_order_relaxed);
    }
    out.sum += _sums[s].sum.load(std::memory_order_relaxed);
  }
  for (size_t b = 1; b < out.cumulative_counts.size(); b++) {
    out.cumulative_counts[b] += out.cumulative_counts[b - 1];
  }
  // Taken from the buckets, so it always equals the last one.
  out.count = out.cumulative_counts.back();
  return out;
}

}  // namespace velmora::telemetry

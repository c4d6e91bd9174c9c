#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace velmora::telemetry {

// Bucket counts, sum and count of one histogram at one moment; the counts
// are cumulative, the last being the unbounded bucket.
struct HistogramSnapshot {
  std::vector<uint64_t> cumulative_counts;
  double sum = 0.0;
  uint64_t count = 0;
};

// A histogram of fixed upper bounds (ascending) plus an unbounded bucket.
// Observations may come from any thread: each thread adds into one of a few
// cache-line-aligned stripes, so concurrent observers rarely share a line,
// and a snapshot adds the stripes up.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);

  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // A value lands in the first bucket whose bound is not below it; NaN and
  // values above every bound land in the unbounded bucket.
  void observe(double value) { observe(value, 1); }
  // `count` observations of the same value.
  void observe(double value, uint64_t count);

  HistogramSnapshot snapshot() const;
  const std::vector<double>& bounds() const { return _bounds; }

 private:
  static constexpr size_t kStripes = 8;
  static constexpr size_t kWordsPerLine = 8;

  struct alignas(64) Line {
    std::atomic<uint64_t> words[kWordsPerLine];
  };
  struct alignas(64) SumLine {
    std::atomic<double> sum{0.0};
  };

  // The count of `bucket` in `stripe`.
  std::atomic<uint64_t>& count(size_t stripe, size_t bucket) const {
    return _lines[stripe * _lines_per_stripe + bucket / kWordsPerLine]
        .words[bucket % kWordsPerLine];
  }

  std::vector<double> _bounds;
  size_t _lines_per_stripe;
  std::unique_ptr<Line[]> _lines;
  std::unique_ptr<SumLine[]> _sums;
};

}  // namespace velmora::telemetry

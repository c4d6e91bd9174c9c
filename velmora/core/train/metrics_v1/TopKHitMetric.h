#pragma once

#include <velmora/core/train/metrics_v1/Metrics.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::tovel_v1 {

// The hits among the top k outputs over a per-sample total that each
// subclass defines, both counted atomically.
class TopKHitMetric : public Metric {
 public:
  void record(const TovelVector& output, const TovelVector& labels) final;
  double value() const final;
  void reset() final;
  std::string summary() const final;
  std::string name() const final;
  double worstValue() const final { return 0; }
  bool betterThan(double a, double b) const final { return a >= b; }

  uint32_t k() const { return _k; }

 protected:
  // prefix: the name without k ("precision@"); title: the summary's
  // ("Precision@").
  TopKHitMetric(uint32_t k, std::string_view prefix, std::string_view title)
      : _k(k), _prefix(prefix), _title(title) {}

  virtual uint64_t sampleTotal(const TovelVector& labels) const = 0;

  const uint32_t _k;

 private:
  std::string_view _prefix;
  std::string_view _title;
  std::atomic<uint64_t> _hits{0};
  std::atomic<uint64_t> _total{0};
};

}  // namespace velmora::tovel_v1

#pragma once

#include <velmora/core/train/metrics_v1/Metrics.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::tovel_v1 {

// The hits among the top k outputs over k per sample.
class PrecisionAtK final : public Metric {
 public:
  static constexpr std::string_view kPrefix = "precision@";

  explicit PrecisionAtK(uint32_t k) : _k(k) {}

  // Takes a name "precision@k" with k a positive 32-bit integer.
  static std::shared_ptr<PrecisionAtK> make(const std::string& name);

  void record(const TovelVector& output, const TovelVector& labels) final;
  double value() const final;
  void reset() final;
  std::string summary() const final;
  std::string name() const final;
  double worstValue() const final { return 0; }
  bool betterThan(double a, double b) const final { return a >= b; }

  uint32_t k() const { return _k; }

 private:
  const uint32_t _k;
  std::atomic<uint64_t> _hits{0};
  std::atomic<uint64_t> _num_samples{0};
};

}  // namespace velmora::tovel_v1

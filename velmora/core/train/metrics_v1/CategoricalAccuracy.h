#pragma once

#include <velmora/core/train/metrics_v1/Metrics.h>

#include <atomic>
#include <cstdint>

namespace velmora::tovel_v1 {

// The share of samples whose highest output activation lands on a label.
class CategoricalAccuracy final : public Metric {
 public:
  void record(const TovelVector& output, const TovelVector& labels) final;
  double value() const final;
  void reset() final;
  std::string summary() const final;
  std::string name() const final { return "categorical_accuracy"; }
  double worstValue() const final { return 0; }
  bool betterThan(double a, double b) const final { return a >= b; }

 private:
  std::atomic<uint32_t> _correct{0};
  std::atomic<uint32_t> _num_samples{0};
};

}  // namespace velmora::tovel_v1

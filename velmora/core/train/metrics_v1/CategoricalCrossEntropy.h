#pragma once

#include <velmora/core/train/metrics_v1/Metrics.h>

#include <atomic>
#include <cstdint>

namespace velmora::tovel_v1 {

// The mean over samples of -sum(y * ln(p + 1e-7)) over the label neurons.
class CategoricalCrossEntropy final : public Metric {
 public:
  void record(const TovelVector& output, const TovelVector& labels) final;
  double value() const final;
  void reset() final;
  std::string summary() const final;
  std::string name() const final { return "categorical_cross_entropy"; }
  double worstValue() const final;
  bool betterThan(double a, double b) const final { return a <= b; }

 private:
  std::atomic<float> _loss_sum{0};
  std::atomic<uint32_t> _num_samples{0};
};

}  // namespace velmora::tovel_v1

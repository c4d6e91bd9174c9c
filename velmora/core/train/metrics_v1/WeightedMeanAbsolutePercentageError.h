#pragma once

#include <velmora/core/train/metrics_v1/Metrics.h>

#include <atomic>

namespace velmora::tovel_v1 {

// The sum over samples of |labels - output| (Euclidean norm) divided by the
// sum over samples of |labels|.
class WeightedMeanAbsolutePercentageError final : public Metric {
 public:
  void record(const TovelVector& output, const TovelVector& labels) final;
  double value() const final;
  void reset() final;
  std::string summary() const final;
  std::string name() const final {
    return "weighted_mean_absolute_percentage_error";
  }
  double worstValue() const final;
  bool betterThan(double a, double b) const final { return a <= b; }

 private:
  std::atomic<float> _error_norm_sum{0};
  std::atomic<float> _label_norm_sum{0};
};

}  // namespace velmora::tovel_v1

#pragma once

#include <velmora/core/train/metrics_v1/Metrics.h>

#include <atomic>
#include <cstdint>

namespace velmora::tovel_v1 {

// The mean over samples of the summed squared differences between labels and
// output (not divided by the vector length).
class MeanSquaredErrorMetric final : public Metric {
 public:
  void record(const TovelVector& output, const TovelVector& labels) final;
  double value() const final;
  void reset() final;
  std::string summary() const final;
  std::string name() const final { return "mean_squared_error"; }
  double worstValue() const final;
  bool betterThan(double a, double b) const final { return a <= b; }

 private:
  std::atomic<float> _squared_error_sum{0};
  std::atomic<uint32_t> _num_samples{0};
};

}  // namespace velmora::tovel_v1

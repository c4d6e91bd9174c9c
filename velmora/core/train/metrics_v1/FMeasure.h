#pragma once

#include <velmora/core/train/metrics_v1/Metrics.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace velmora::tovel_v1 {

// The F-beta score of the neurons whose output reaches a threshold (at least
// the highest one per sample) against the positive labels.
class FMeasure final : public Metric {
 public:
  explicit FMeasure(float threshold, float beta = 1)
      : _beta_squared(beta * beta), _threshold(threshold) {}

  // Takes a name "f_measure(0.<digits>)", optionally with a beta between the
  // "f" and the "_" ("f2_measure(0.3)", "f0.5_measure(0.3)").
  static std::shared_ptr<FMeasure> make(const std::string& name);

  void record(const TovelVector& output, const TovelVector& labels) final;
  double value() const final;
  void reset() final;
  std::string summary() const final;
  std::string name() const final;
  double worstValue() const final { return 0; }
  bool betterThan(double a, double b) const final { return a >= b; }

  float threshold() const { return _threshold; }
  float betaSquared() const { return _beta_squared; }

 private:
  double precision() const;
  double recall() const;
  double fMeasure(double precision, double recall) const;

  const float _beta_squared;
  const float _threshold;
  std::atomic<uint64_t> _true_positives{0};
  std::atomic<uint64_t> _false_positives{0};
  std::atomic<uint64_t> _false_negatives{0};
};

}  // namespace velmora::tovel_v1

#pragma once

#include <velmora/core/TovelVector.h>

#include <memory>
#include <string>

namespace velmora::tovel_v1 {

// An evaluation metric over (output, labels) pairs of single samples. Records
// may run on many threads at once on one metric: every counter is atomic.
class Metric {
 public:
  virtual void record(const TovelVector& output, const TovelVector& labels) = 0;

  // The metric over every sample recorded since construction or `reset`.
  virtual double value() const = 0;

  virtual void reset() = 0;

  virtual std::string summary() const = 0;

  // The name `makeMetric` accepts for this metric.
  virtual std::string name() const = 0;

  // A value that every finite value of the metric beats or ties.
  virtual double worstValue() const = 0;

  // Whether a is at least as good as b; false when either is not a number.
  virtual bool betterThan(double a, double b) const = 0;

  virtual ~Metric() = default;
};

using MetricPtr = std::shared_ptr<Metric>;

// Builds a fresh metric from its name: "mean_squared_error",
// "weighted_mean_absolute_percentage_error", "categorical_accuracy",
// "f_measure(0.5)" (optionally "f<beta>_measure(...)"), "recall@k",
// "precision@k" or "categorical_cross_entropy".
MetricPtr makeMetric(const std::string& name);

}  // namespace velmora::tovel_v1

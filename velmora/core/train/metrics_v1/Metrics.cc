/*
 * Turns a metric's name into a new metric object with its counters at zero. Fixed names are
 * compared whole, while names that carry a parameter are first matched by form and then passed to
 * the class's own make, which reads the parameter. The at-k classes share one parser, which
 * reports a bad name in the words of the class that asked.
 */
#include <velmora/core/train/metrics_v1/Metrics.h>

#include <velmora/core/train/MetricNames.h>
#include <velmora/core/train/metrics_v1/CategoricalAccuracy.h>
#include <velmora/core/train/metrics_v1/CategoricalCrossEntropy.h>
#include <velmora/core/train/metrics_v1/FMeasure.h>
#include <velmora/core/train/metrics_v1/MeanSquaredErrorMetric.h>
#include <velmora/core/train/metrics_v1/MetricHelpers.h>
#include <velmora/core/train/metrics_v1/PrecisionAtK.h>
#include <velmora/core/train/metrics_v1/RecallAtK.h>
#include <velmora/core/train/metrics_v1/WeightedMeanAbsolutePercentageError.h>

#include <stdexcept>

namespace velmora::tovel_v1 {

namespace detail {

uint32_t parseAtKName(const std::string& name, std::string_view prefix,
                      std::string_view className) {
  // A k past 32 bits is refused rather than wrapped (a wrapped k of 0 would
  // make a metric of nothing).
  auto k = metric_names::readAtK(name, prefix);
  // An empty result covers both a malformed name and a k too large, so "recall@4294967296" gets
  // the same message as a name without a number.
  if (!k) {
    std::string cls(className);
    throw std::invalid_argument(
        "Invoked " + cls + "::make with invalid string '" + name + "'. " + cls +
        "::make should be invoked with a string in the format '" +
        std::string(prefix) + "k', where k is a positive integer.");
  }
  return *k;
}

}  // namespace detail

MetricPtr makeMetric(const std::string& name) {
  if (name == "mean_squared_error") {
    return std::make_shared<MeanSquaredErrorMetric>();
  }
  if (name == "weighted_mean_absolute_percentage_error") {
    return std::make_shared<WeightedMeanAbsolutePercentageError>();
  }
  if (name == "categorical_accuracy") {
    return std::make_shared<CategoricalAccuracy>();
  }
  // The form is tested first because make throws on a mismatch, which would keep the later names
  // from being tried.
  if (metric_names::matchesBetaFMeasure(name)) {
    return FMeasure::make(name);
  }
  if (metric_names::matchesAtK(name, RecallAtK::kPrefix)) {
    return RecallAtK::make(name);
  }
  if (metric_names::matchesAtK(name, PrecisionAtK::kPrefix)) {
    return PrecisionAtK::make(name);
  }
  if (name == "categorical_cross_entropy") {
    return std::make_shared<CategoricalCrossEntropy>();
  }
  // Names are matched exactly, so a difference in case or a stray space ends here.
  throw std::invalid_argument("'" + name + "' is not a valid metric.");
}

}  // namespace velmora::tovel_v1

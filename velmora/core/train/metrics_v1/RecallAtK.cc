/*
 * Builds the metric from its name and supplies its per-sample denominator, the count of positive
 * labels, where PrecisionAtK uses k.
 */
#include <velmora/core/train/metrics_v1/RecallAtK.h>

#include <velmora/core/train/metrics_v1/MetricHelpers.h>

namespace velmora::tovel_v1 {

std::shared_ptr<RecallAtK> RecallAtK::make(const std::string& name) {
  return std::make_shared<RecallAtK>(
      detail::parseAtKName(name, kPrefix, "RecallAtK"));
}

uint64_t RecallAtK::sampleTotal(const TovelVector& labels) const {
  return detail::countPositiveLabels(labels);
}

}  // namespace velmora::tovel_v1

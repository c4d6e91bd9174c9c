#include <velmora/core/train/metrics_v1/PrecisionAtK.h>

#include <velmora/core/train/metrics_v1/MetricHelpers.h>

namespace velmora::tovel_v1 {

std::shared_ptr<PrecisionAtK> PrecisionAtK::make(const std::string& name) {
  return std::make_shared<PrecisionAtK>(
      detail::parseAtKName(name, kPrefix, "PrecisionAtK"));
}

// k per sample even when an output held fewer entries.
uint64_t PrecisionAtK::sampleTotal(const TovelVector& labels) const {
  (void)labels;
  return _k;
}

}  // namespace velmora::tovel_v1

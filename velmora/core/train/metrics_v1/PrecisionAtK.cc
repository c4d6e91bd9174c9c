#include <velmora/core/train/metrics_v1/PrecisionAtK.h>

#include <velmora/core/train/metrics_v1/MetricHelpers.h>

namespace velmora::tovel_v1 {

std::shared_ptr<PrecisionAtK> PrecisionAtK::make(const std::string& name) {
  return std::make_shared<PrecisionAtK>(
      detail::parseAtKName(name, kPrefix, "PrecisionAtK"));
}

void PrecisionAtK::record(const TovelVector& output,
                          const TovelVector& labels) {
  _hits.fetch_add(detail::topKHits(output, labels, _k),
                  std::memory_order_relaxed);
  _num_samples.fetch_add(1, std::memory_order_relaxed);
}

double PrecisionAtK::value() const {
  // The divisor counts k per sample even when an output held fewer entries.
  uint64_t divisor = _num_samples.load() * static_cast<uint64_t>(_k);
  return static_cast<double>(_hits.load()) / static_cast<double>(divisor);
}

void PrecisionAtK::reset() {
  _hits.store(0);
  _num_samples.store(0);
}

std::string PrecisionAtK::summary() const {
  auto out = detail::classicStream();
  out.precision(3);
  out << "Precision@" << _k << ": " << value();
  return out.str();
}

std::string PrecisionAtK::name() const {
  return std::string(kPrefix) + std::to_string(_k);
}

}  // namespace velmora::tovel_v1

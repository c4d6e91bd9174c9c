#include <velmora/core/train/metrics_v1/RecallAtK.h>

#include <velmora/core/train/metrics_v1/MetricHelpers.h>

namespace velmora::tovel_v1 {

std::shared_ptr<RecallAtK> RecallAtK::make(const std::string& name) {
  return std::make_shared<RecallAtK>(
      detail::parseAtKName(name, kPrefix, "RecallAtK"));
}

void RecallAtK::record(const TovelVector& output, const TovelVector& labels) {
  _hits.fetch_add(detail::topKHits(output, labels, _k),
                  std::memory_order_relaxed);
  _num_positive_labels.fetch_add(detail::countPositiveLabels(labels),
                                 std::memory_order_relaxed);
}

double RecallAtK::value() const {
  return static_cast<double>(_hits.load()) /
         static_cast<double>(_num_positive_labels.load());
}

void RecallAtK::reset() {
  _hits.store(0);
  _num_positive_labels.store(0);
}

std::string RecallAtK::summary() const {
  auto out = detail::classicStream();
  out.precision(3);
  out << "Recall@" << _k << ": " << value();
  return out.str();
}

std::string RecallAtK::name() const {
  return std::string(kPrefix) + std::to_string(_k);
}

}  // namespace velmora::tovel_v1

/*
 * Keeps two running counts, top-k hits and the subclass's per-sample totals, and reports their
 * quotient.
 */
#include <velmora/core/train/metrics_v1/TopKHitMetric.h>

#include <velmora/core/train/metrics_v1/MetricHelpers.h>

namespace velmora::tovel_v1 {

void TopKHitMetric::record(const TovelVector& output,
                           const TovelVector& labels) {
  // Relaxed order is enough: each count only needs its own additions to be atomic.
  _hits.fetch_add(detail::topKHits(output, labels, _k),
                  std::memory_order_relaxed);
  _total.fetch_add(sampleTotal(labels), std::memory_order_relaxed);
}

double TopKHitMetric::value() const {
  // The casts keep the fraction: 3 hits of 4 give 0.75, not 0.
  return static_cast<double>(_hits.load()) / static_cast<double>(_total.load());
}

void TopKHitMetric::reset() {
  _hits.store(0);
  _total.store(0);
}

std::string TopKHitMetric::summary() const {
  auto out = detail::classicStream();
  out.precision(3);
  out << _title << _k << ": " << value();
  return out.str();
}

std::string TopKHitMetric::name() const {
  return std::string(_prefix) + std::to_string(_k);
}

}  // namespace velmora::tovel_v1

#pragma once

#include <velmora/core/train/metrics_v1/TopKHitMetric.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::tovel_v1 {

// The hits among the top k outputs over k per sample.
class PrecisionAtK final : public TopKHitMetric {
 public:
  static constexpr std::string_view kPrefix = "precision@";

  explicit PrecisionAtK(uint32_t k) : TopKHitMetric(k, kPrefix, "Precision@") {}

  // Takes a name "precision@k" with k a positive 32-bit integer.
  static std::shared_ptr<PrecisionAtK> make(const std::string& name);

 private:
  uint64_t sampleTotal(const TovelVector& labels) const final;
};

}  // namespace velmora::tovel_v1

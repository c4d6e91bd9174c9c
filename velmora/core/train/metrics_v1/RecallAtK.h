#pragma once

#include <velmora/core/train/metrics_v1/TopKHitMetric.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::tovel_v1 {

// The hits among the top k outputs over all positive labels.
class RecallAtK final : public TopKHitMetric {
 public:
  static constexpr std::string_view kPrefix = "recall@";

  explicit RecallAtK(uint32_t k) : TopKHitMetric(k, kPrefix, "Recall@") {}

  // Takes a name "recall@k" with k a positive 32-bit integer.
  static std::shared_ptr<RecallAtK> make(const std::string& name);

 private:
  uint64_t sampleTotal(const TovelVector& labels) const final;
};

}  // namespace velmora::tovel_v1

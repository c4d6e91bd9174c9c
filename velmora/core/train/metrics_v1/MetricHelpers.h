#pragma once

// Small pieces the metrics of this family share; not part of their interface.

#include <velmora/core/TovelVector.h>
#include <velmora/core/train/MetricCounting.h>
#include <velmora/utils/AtomicFloat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <locale>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::tovel_v1::detail {

// Numbers in summaries and names must not follow a locale someone installed.
inline std::ostringstream classicStream() {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  return out;
}

// The (id, first position) pairs of a sparse vector whose ids lie below
// `limit`, in increasing id order, one per id.
inline std::vector<std::pair<uint32_t, uint32_t>> firstPositionsBelow(
    const TovelVector& sparse, uint64_t limit) {
  std::vector<std::pair<uint32_t, uint32_t>> entries;
  for (uint32_t pos = 0; pos < sparse.len; pos++) {
    if (sparse.active_neurons[pos] < limit) {
      entries.emplace_back(sparse.active_neurons[pos], pos);
    }
  }
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const auto& a, const auto& b) {
                              return a.first == b.first;
                            }),
                entries.end());
  return entries;
}

// Shared with the newer metrics.
using tovel::metrics::countPositiveLabels;
using tovel::metrics::NeuronLookup;
using tovel::metrics::topKHits;
using velmora::atomicAdd;

// k of a name "<prefix>k" made for the class `className`; a name of another
// form, or a k beyond 32 bits, fails with that class's message.
uint32_t parseAtKName(const std::string& name, std::string_view prefix,
                      std::string_view className);

}  // namespace velmora::tovel_v1::detail

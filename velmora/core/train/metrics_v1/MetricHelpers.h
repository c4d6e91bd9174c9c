#pragma once

// Small pieces the metrics of this family share; not part of their interface.

#include <velmora/core/TovelVector.h>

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

// Float sums have no atomic add; a compare-and-swap loop loses no update.
inline void atomicAdd(std::atomic<float>& target, float amount) {
  float current = target.load(std::memory_order_relaxed);
  while (!target.compare_exchange_weak(current, current + amount,
                                       std::memory_order_relaxed)) {
  }
}

// Numbers in summaries and names must not follow a locale someone installed.
inline std::ostringstream classicStream() {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  return out;
}

// Finds the position of a neuron in a vector as a front-to-back scan would
// (the first position holding the id), without the scan's quadratic cost when
// a long vector is probed many times. Ids of a dense vector at or past its end
// are absent rather than read out of bounds.
class NeuronLookup {
 public:
  explicit NeuronLookup(const TovelVector& vector) : _vector(vector) {
    if (!vector.isDense() && vector.len > kScanLimit) {
      _sorted.reserve(vector.len);
      for (uint32_t pos = 0; pos < vector.len; pos++) {
        _sorted.emplace_back(vector.active_neurons[pos], pos);
      }
      // Sorting pairs puts the first position of every id first among equals.
      std::sort(_sorted.begin(), _sorted.end());
    }
  }

  std::optional<uint32_t> find(uint32_t id) const {
    if (_vector.isDense()) {
      return id < _vector.len ? std::optional<uint32_t>(id) : std::nullopt;
    }
    if (_vector.len <= kScanLimit) {
      for (uint32_t pos = 0; pos < _vector.len; pos++) {
        if (_vector.active_neurons[pos] == id) {
          return pos;
        }
      }
      return std::nullopt;
    }
    auto it = std::lower_bound(_sorted.begin(), _sorted.end(),
                               std::make_pair(id, uint32_t{0}));
    if (it != _sorted.end() && it->first == id) {
      return it->second;
    }
    return std::nullopt;
  }

  // The activation of a neuron, 0 when absent.
  float activation(uint32_t id) const {
    auto pos = find(id);
    return pos ? _vector.activations[*pos] : 0.0f;
  }

 private:
  static constexpr uint32_t kScanLimit = 32;

  const TovelVector& _vector;
  std::vector<std::pair<uint32_t, uint32_t>> _sorted;
};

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

// The number of the output's top k neurons that carry a positive label.
inline uint64_t topKHits(const TovelVector& output, const TovelVector& labels,
                         uint32_t k) {
  auto top = output.topKNeurons(k);
  NeuronLookup lookup(labels);
  uint64_t hits = 0;
  while (!top.empty()) {
    if (lookup.activation(top.top().second) > 0) {
      hits++;
    }
    top.pop();
  }
  return hits;
}

inline uint64_t countPositiveLabels(const TovelVector& labels) {
  uint64_t count = 0;
  for (uint32_t pos = 0; pos < labels.len; pos++) {
    if (labels.activations[pos] > 0) {
      count++;
    }
  }
  return count;
}

// k of a name "<prefix>k" made for the class `className`; a name of another
// form, or a k beyond 32 bits, fails with that class's message.
uint32_t parseAtKName(const std::string& name, std::string_view prefix,
                      std::string_view className);

}  // namespace velmora::tovel_v1::detail

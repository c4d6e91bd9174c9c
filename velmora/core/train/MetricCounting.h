#pragma once

// Per-sample counting that both metric families share.

#include <velmora/core/TovelVector.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace velmora::tovel::metrics {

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

}  // namespace velmora::tovel::metrics

#pragma once

#include <velmora/core/TovelVector.h>

#include <cstdint>
#include <unordered_map>

namespace velmora::tovel {

// Calls f(i, k) for every pair of entries, i in a and k in b, that the dot
// product of a and b multiplies: equal positions for two dense vectors, the
// sparse side's id as position in the dense side, and for two sparse vectors
// every entry of a whose id b holds, paired with b's last entry of that id.
// The map of the sparse-by-sparse case lives for one call.
template <class F>
void forEachMatchedEntry(const TovelVector& a, const TovelVector& b, F&& f) {
  const bool a_dense = a.isDense();
  const bool b_dense = b.isDense();
  if (a_dense && b_dense) {
    for (uint32_t p = 0; p < a.len; p++) {
      f(p, p);
    }
  } else if (a_dense) {
    for (uint32_t j = 0; j < b.len; j++) {
      f(b.active_neurons[j], j);
    }
  } else if (b_dense) {
    for (uint32_t j = 0; j < a.len; j++) {
      f(j, a.active_neurons[j]);
    }
  } else {
    std::unordered_map<uint32_t, uint32_t> position;
    position.reserve(b.len);
    for (uint32_t j = 0; j < b.len; j++) {
      position[b.active_neurons[j]] = j;
    }
    for (uint32_t i = 0; i < a.len; i++) {
      auto it = position.find(a.active_neurons[i]);
      if (it != position.end()) {
        f(i, it->second);
      }
    }
  }
}

// Dot product of two vectors by the pairing above; the dense-by-dense case
// runs four independent chains.
float matchedDot(const TovelVector& a, const TovelVector& b);

// Sum of the squares of every stored entry (an id stored twice counts twice).
float storedSquareSum(const TovelVector& v);

}  // namespace velmora::tovel

#pragma once

#include <velmora/core/TovelVector.h>

#include <cstdint>
#include <vector>

namespace velmora::testing {

// The ids and the values of a sparse vector, for comparing in tests.
inline std::vector<uint32_t> ids(const TovelVector& v) {
  return {v.active_neurons, v.active_neurons + v.len};
}
inline std::vector<float> values(const TovelVector& v) {
  return {v.activations, v.activations + v.len};
}

}  // namespace velmora::testing

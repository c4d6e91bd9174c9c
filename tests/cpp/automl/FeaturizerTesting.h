#pragma once

// A featurizer's binary stream form written and read back, and the active
// indices of a tensor's rows.

#include <velmora/core/Tensor.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::automl::testing {

template <class T>
std::string binaryOf(const T& featurizer) {
  std::ostringstream out;
  featurizer.saveStream(out);
  return out.str();
}

template <class T>
std::shared_ptr<T> fromBinary(const std::string& bytes) {
  std::istringstream in(bytes);
  return T::loadStream(in);
}

inline std::vector<std::vector<uint32_t>> indices(
    const tovel::TensorPtr& tensor) {
  std::vector<std::vector<uint32_t>> rows;
  for (size_t i = 0; i < tensor->batchSize(); i++) {
    const auto& vector = tensor->getVector(i);
    rows.emplace_back(vector.active_neurons, vector.active_neurons + vector.len);
  }
  return rows;
}

}  // namespace velmora::automl::testing

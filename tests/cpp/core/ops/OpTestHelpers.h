#pragma once

#include <velmora/archive/Archive.h>
#include <velmora/core/Computation.h>
#include <velmora/core/Input.h>
#include <velmora/core/Tensor.h>

#include <sstream>
#include <string>
#include <vector>

namespace velmora::tovel::testing {

// Writes a tree to bytes and reads it back, so parameter references hold
// loaded arrays.
inline ar::ConstArchivePtr reloaded(const ar::ConstArchivePtr& tree) {
  std::stringstream bytes(std::ios::in | std::ios::out | std::ios::binary);
  ar::serialize(tree, bytes);
  return ar::deserialize(bytes);
}

// A copy of an op's archive map with one key's value replaced.
inline ar::ConstArchivePtr withKey(const ar::ConstArchivePtr& tree,
                                   const std::string& key,
                                   ar::ConstArchivePtr value) {
  auto map = ar::Map::make();
  for (const auto& [k, v] : tree->map()) {
    map->set(k, k == key ? value : v);
  }
  return map;
}

// An input computation holding one sparse sample of these token ids.
inline ComputationPtr tokenInput(const std::vector<uint32_t>& ids,
                                 uint32_t dim = 1000, bool with_grad = false) {
  auto input = Input::make(dim);
  std::vector<float> ones(ids.size(), 1.0f);
  input->setTensor(Tensor::fromArray(ids.data(), ones.data(), 1, dim,
                                     ids.size(), with_grad));
  return input;
}

// Runs one sample forward and returns its activations.
inline std::vector<float> forwardOne(const ComputationPtr& computation) {
  computation->allocate(1, true);
  computation->forward(0, true);
  const TovelVector& out = computation->tensor()->getVector(0);
  return std::vector<float>(out.activations, out.activations + out.len);
}

}  // namespace velmora::tovel::testing

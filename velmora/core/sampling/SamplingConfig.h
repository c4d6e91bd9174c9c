#pragma once

#include <velmora/core/sampling/NeuronIndex.h>
#include <cstdint>
#include <memory>

namespace velmora::tovel {

// An immutable recipe from which a sparse layer gets its neuron index.
class SamplingConfig {
 public:
  // A new index with fresh seeds on every call.
  virtual std::shared_ptr<NeuronIndex> getNeuronIndex(
      uint32_t dim, uint32_t input_dim) const = 0;

  virtual ~SamplingConfig() = default;

  // The base part of the binary forms is empty.
  template <class Archive>
  void save(Archive& archive) const {
    (void)archive;
  }
  template <class Archive>
  void load(Archive& archive) {
    (void)archive;
  }
};

using SamplingConfigPtr = std::shared_ptr<SamplingConfig>;

}  // namespace velmora::tovel

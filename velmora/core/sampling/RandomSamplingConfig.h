#pragma once

#include <velmora/core/sampling/SamplingConfig.h>

namespace velmora::tovel {

// A RandomSampler over the layer's neurons; the input dimension is unused.
class RandomSamplingConfig final : public SamplingConfig {
 public:
  RandomSamplingConfig() = default;

  std::shared_ptr<NeuronIndex> getNeuronIndex(uint32_t dim,
                                              uint32_t input_dim) const final;

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);
};

}  // namespace velmora::tovel

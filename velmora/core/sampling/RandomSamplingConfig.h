#pragma once

#include <velmora/core/sampling/SamplingConfig.h>

namespace velmora::tovel {

// A RandomSampler over the layer's neurons; the input dimension is unused.
class RandomSamplingConfig final : public SamplingConfig {
 public:
  RandomSamplingConfig() = default;

  std::shared_ptr<NeuronIndex> getNeuronIndex(uint32_t dim,
                                              uint32_t input_dim) const final;

  // The same fields in the binary and the portable binary archives.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);
};

}  // namespace velmora::tovel

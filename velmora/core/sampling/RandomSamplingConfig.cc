#include <velmora/core/sampling/RandomSamplingConfig.h>

#include <velmora/archive/BinaryArchives.h>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/base_class.hpp>
#include <velmora/core/sampling/RandomSampler.h>

namespace velmora::tovel {

std::shared_ptr<NeuronIndex> RandomSamplingConfig::getNeuronIndex(
    uint32_t dim, uint32_t input_dim) const {
  (void)input_dim;
  return RandomSampler::make(dim);
}

void RandomSamplingConfig::save(ar::BinaryOutputArchive& archive) const {
  archive(cereal::base_class<SamplingConfig>(this));
}

void RandomSamplingConfig::load(ar::BinaryInputArchive& archive) {
  archive(cereal::base_class<SamplingConfig>(this));
}

}  // namespace velmora::tovel

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::tovel::RandomSamplingConfig,
                               "velmora::tovel::RandomSamplingConfig")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::SamplingConfig,
                                     velmora::tovel::RandomSamplingConfig)

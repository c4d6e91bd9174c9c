/*
 * Builds a RandomSampler for a layer on request and serialises the config, which has no fields of
 * its own beyond the base part. Each request shuffles anew, so two layers of equal size get
 * separately drawn orders.
 */
#include <velmora/core/sampling/RandomSamplingConfig.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/core/sampling/RandomSampler.h>
#include <cereal/types/base_class.hpp>
#include <cereal/types/polymorphic.hpp>

namespace velmora::tovel {

std::shared_ptr<NeuronIndex> RandomSamplingConfig::getNeuronIndex(
    uint32_t dim, uint32_t input_dim) const {
  (void)input_dim;
  return RandomSampler::make(dim);
}

// Save and load are templates defined outside the header, so the archive types other sources use
// must be instantiated here.
template <class Archive>
void RandomSamplingConfig::save(Archive& archive) const {
  archive(cereal::base_class<SamplingConfig>(this));
}

template <class Archive>
void RandomSamplingConfig::load(Archive& archive) {
  archive(cereal::base_class<SamplingConfig>(this));
}

}  // namespace velmora::tovel

// This name identifies the type in polymorphic archives and has to stay the same for stored
// configs to load.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::tovel::RandomSamplingConfig,
                               "velmora::tovel::RandomSamplingConfig")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::SamplingConfig,
                                     velmora::tovel::RandomSamplingConfig)

VELMORA_INSTANTIATE_ARCHIVE_FORMS(velmora::tovel::RandomSamplingConfig)

/*
 * Hands each block list's segmented vector on as that output's only vector for the row, and
 * registers the class so that archives can restore it through an Augmentation pointer.
 */
#include <velmora/dataset/Augmentation.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/dataset/SegmentedFeatureVector.h>

#include <cereal/types/polymorphic.hpp>

namespace velmora::dataset {

std::vector<std::vector<TovelVector>> NoOpAugmentation::augment(
    std::vector<SegmentedFeatureVectorPtr>& vectors, ColumnarInputSample& row) {
  (void)row;
  std::vector<std::vector<TovelVector>> outputs(vectors.size());
  for (size_t i = 0; i < vectors.size(); i++) {
    // Two block lists give {{v0}, {v1}}: the outer index is the output, the inner one its vectors.
    outputs[i].push_back(vectors[i]->toTovelVector());
  }
  return outputs;
}

}  // namespace velmora::dataset

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::NoOpAugmentation,
                               "velmora::dataset::NoOpAugmentation")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::Augmentation,
                                     velmora::dataset::NoOpAugmentation)

#include <velmora/dataset/PreprocessedVectors.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/dataset/SegmentedFeatureVector.h>

#include <cereal/types/string.hpp>

namespace velmora::dataset {

void PreprocessedVectors::addFeatures(const std::string& key,
                                      SegmentedFeatureVector& vector) const {
  auto found = vectors.find(key);
  if (found == vectors.end()) {
    return;
  }
  const TovelVector& stored = found->second;
  if (stored.isDense()) {
    for (uint32_t i = 0; i < stored.len; i++) {
      vector.addDenseFeatureToSegment(stored.activations[i]);
    }
    return;
  }
  for (uint32_t i = 0; i < stored.len; i++) {
    vector.addSparseFeatureToSegment(stored.active_neurons[i],
                                     stored.activations[i]);
  }
}

void PreprocessedVectors::save(ar::BinaryOutputArchive& archive) const {
  archive(cereal::make_size_tag(static_cast<uint64_t>(vectors.size())));
  for (const auto& [key, vector] : vectors) {
    archive(key);
    vector.save(archive);
  }
  archive(dim);
}

void PreprocessedVectors::load(ar::BinaryInputArchive& archive) {
  // An entry is at least a key's count and a stored vector's six bytes.
  const uint64_t entries = archive.readCount(sizeof(uint64_t) + 6);
  vectors.clear();
  vectors.max_load_factor(1.0);
  for (uint64_t i = 0; i < entries; i++) {
    std::string key;
    TovelVector vector;
    archive(key);
    vector.load(archive);
    vectors[std::move(key)] = std::move(vector);
  }
  archive(dim);
}

}  // namespace velmora::dataset

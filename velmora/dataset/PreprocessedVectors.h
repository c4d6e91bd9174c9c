#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/core/TovelVector.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace velmora::dataset {

class SegmentedFeatureVector;

// The featurised metadata row of each class (or item), shared by the blocks
// that write it in place of the class. Not changed while rows are encoded.
class PreprocessedVectors {
 public:
  PreprocessedVectors() { vectors.max_load_factor(1.0); }
  PreprocessedVectors(std::unordered_map<std::string, TovelVector> vectors_in,
                      uint32_t dim_in)
      : vectors(std::move(vectors_in)), dim(dim_in) {
    vectors.max_load_factor(1.0);
  }

  // Writes the key's vector into the current segment: dense values in order,
  // or the sparse pairs in order; nothing for an unknown key.
  void addFeatures(const std::string& key,
                   SegmentedFeatureVector& vector) const;

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

  std::unordered_map<std::string, TovelVector> vectors;
  uint32_t dim = 0;
};

using PreprocessedVectorsPtr = std::shared_ptr<PreprocessedVectors>;

}  // namespace velmora::dataset

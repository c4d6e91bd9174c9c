#pragma once

#include <velmora/dataset/PreprocessedVectors.h>
#include <velmora/dataset/blocks/CategoricalBlock.h>

namespace velmora::dataset {

// Writes the stored metadata vector of each class in the cell instead of a
// one-hot feature; a class without metadata writes nothing.
class MetadataCategoricalBlock final : public CategoricalBlock {
 public:
  // The dimension is the metadata's.
  MetadataCategoricalBlock(ColumnIdentifier col,
                           PreprocessedVectorsPtr metadata,
                           std::optional<char> delimiter = std::nullopt);

  std::string getResponsibleCategory(uint32_t index,
                                     std::string_view cell) const final;
  void encodeCategory(const std::string& category, uint32_t count,
                      SegmentedFeatureVector& vector) final;

  const PreprocessedVectorsPtr& metadata() const { return _metadata; }

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  MetadataCategoricalBlock() = default;

  PreprocessedVectorsPtr _metadata;
};

}  // namespace velmora::dataset

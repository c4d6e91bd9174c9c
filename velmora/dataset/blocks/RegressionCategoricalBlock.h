#pragma once

#include <velmora/dataset/blocks/CategoricalBlock.h>

namespace velmora::dataset {

// A numeric target as a label: [min, max] cut into bins of bin_size; the
// target's bin and its neighbours within the radius are written.
class RegressionCategoricalBlock final : public CategoricalBlock {
 public:
  RegressionCategoricalBlock(ColumnIdentifier col, uint32_t dim,
                             std::optional<char> delimiter, float min,
                             float max, float bin_size, uint32_t num_bins,
                             float label_value, uint32_t correct_label_radius);

  // The bin's centre, min + bin_size * (index + 0.5).
  std::string getResponsibleCategory(uint32_t index,
                                     std::string_view cell) const final;
  void encodeCategory(const std::string& category, uint32_t count,
                      SegmentedFeatureVector& vector) final;

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  RegressionCategoricalBlock() = default;

  float _min = 0;
  float _max = 0;
  float _bin_size = 0;
  uint32_t _num_bins = 0;
  float _label_value = 0;
  uint32_t _correct_label_radius = 0;
};

}  // namespace velmora::dataset

/*
 * Turns a numeric target cell into a run of sparse label features. The cell is parsed, clamped to
 * the range and divided into a bin, then the bin and its neighbours are written with one shared
 * weight. The reverse path gives the centre of a bin as text and ignores the cell. Saving and
 * loading pass through the base class first and then the block's own fields in the same order.
 */
#include <velmora/dataset/blocks/RegressionCategoricalBlock.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/dataset/NumberParsing.h>
#include <velmora/dataset/SegmentedFeatureVector.h>

#include <cereal/types/polymorphic.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace velmora::dataset {

RegressionCategoricalBlock::RegressionCategoricalBlock(
    ColumnIdentifier col, uint32_t dim, std::optional<char> delimiter,
    float min, float max, float bin_size, uint32_t num_bins, float label_value,
    uint32_t correct_label_radius)
    : CategoricalBlock(std::move(col), dim, delimiter),
      _min(min),
      _max(max),
      _bin_size(bin_size),
      _num_bins(num_bins),
      _label_value(label_value),
      _correct_label_radius(correct_label_radius) {}

std::string RegressionCategoricalBlock::getResponsibleCategory(
    uint32_t index, std::string_view cell) const {
  (void)cell;
  // With a minimum of 0 and a bin size of 2, index 3 gives 2 * 3.5 + 0, printed as 7.000000.
  return std::to_string(
      std::fma(_bin_size, static_cast<float>(index) + 0.5f, _min));
}

void RegressionCategoricalBlock::encodeCategory(
    const std::string& category, uint32_t count,
    SegmentedFeatureVector& vector) {
  (void)count;
  float value = 0.0f;
  const auto cell = numbers::readNumberCell(category, value);
  // A row without a target has no bin to write, so a missing cell is an error rather than a
  // skipped feature.
  if (cell == numbers::NumberCell::kMissing) {
    throw std::invalid_argument(
        "Missing float data in regression target column.");
  }
  if (cell == numbers::NumberCell::kRefused) {
    throw numbers::invalidNumber(category, column().displayName());
  }
  if (value < _min) {
    value = _min;
  } else if (value > _max) {
    value = _max;
  }
  // Truncated toward zero; a damaged stored range or bin size must not make
  // the conversion undefined, so it saturates.
  float quotient = (value - _min) / _bin_size;
  // Stays 0 for a quotient below 1 and for NaN, which fails both comparisons.
  uint32_t bin = 0;
  if (quotient >= 4294967296.0f) {
    bin = std::numeric_limits<uint32_t>::max();
  } else if (quotient >= 1.0f) {
    bin = static_cast<uint32_t>(quotient);
  }
  // The maximum itself divides to one past the last bin: for 0 to 10 in 5 bins of 2, the value 10
  // gives 5 and is moved to 4.
  bin = std::min(bin, _num_bins - 1);
  // Cut at 0 because the unsigned subtraction would wrap. Bin 1 with radius 2 and a dim of 5
  // writes 0 to 3.
  uint64_t first = bin >= _correct_label_radius ? bin - _correct_label_radius : 0;
  // Added in 64 bits, so a large radius cannot wrap before the cut at the last index.
  uint64_t last = std::min<uint64_t>(uint64_t{bin} + _correct_label_radius,
                                     static_cast<uint32_t>(_dim - 1));
  for (uint64_t i = first; i <= last; i++) {
    vector.addSparseFeatureToSegment(static_cast<uint32_t>(i), _label_value);
  }
}

void RegressionCategoricalBlock::save(ar::BinaryOutputArchive& archive) const {
  CategoricalBlock::save(archive);
  archive(_min, _max, _bin_size, _num_bins, _label_value,
          _correct_label_radius);
}

void RegressionCategoricalBlock::load(ar::BinaryInputArchive& archive) {
  CategoricalBlock::load(archive);
  archive(_min, _max, _bin_size, _num_bins, _label_value,
          _correct_label_radius);
}

}  // namespace velmora::dataset

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::RegressionCategoricalBlock,
                               "velmora::dataset::RegressionCategoricalBlock")
CEREAL_REGISTER_POLYMORPHIC_RELATION(
    velmora::dataset::CategoricalBlock,
    velmora::dataset::RegressionCategoricalBlock)

#pragma once

#include <velmora/data/transformations/Transformation.h>

#include <cstdint>
#include <string>

namespace velmora::data {

// Puts the values of a decimal column into num_bins bins of width binsize
// over [min, max); values outside are clamped to the first or last bin.
class BinningTransformation final : public Transformation {
 public:
  // binsize is (max - min) / num_bins.
  BinningTransformation(std::string input_column, std::string output_column,
                        float min, float max, uint32_t num_bins);
  explicit BinningTransformation(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;
  void traceColumns(ColumnTrace& trace) const final;
  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;
  ar::ConstArchivePtr toArchive() const final;

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  BinningTransformation() = default;

  uint32_t bin(float value) const;

  std::string _input_column;
  std::string _output_column;
  float _min = 0;
  float _max = 0;
  float _binsize = 0;
  uint32_t _num_bins = 0;
};

// The whole part of a non-negative bin position; NaN, negatives and values
// beyond 32 bits (a zero or negative width) clamp instead of overflowing.
uint32_t binIndex(float position);

}  // namespace velmora::data

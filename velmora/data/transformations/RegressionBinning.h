#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/data/transformations/Transformation.h>

#include <cstdint>
#include <string>

namespace velmora::data {

// Lets a classifier learn a number: [min, max] is cut into num_bins bins of
// equal width; each value becomes its bin's label together with the labels
// of the bins within correct_label_radius of it.
class RegressionBinning final : public Transformation {
 public:
  // Refuses min >= max, NaN bounds and num_bins 0.
  RegressionBinning(std::string input_column, std::string output_column,
                    float min, float max, uint64_t num_bins,
                    uint32_t correct_label_radius);

  // Takes the saved bin width as it is and checks nothing.
  explicit RegressionBinning(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;
  void traceColumns(ColumnTrace& trace) const final;

  ar::ConstArchivePtr toArchive() const final;

  uint32_t bin(float value) const;

  // The bin's centre.
  float unbin(uint32_t bin) const;

  using Transformation::serialize;
  template <class Archive>
  void serialize(Archive& archive);

 private:
  RegressionBinning() = default;
  friend class cereal::access;

  std::string _input;
  std::string _output;
  float _min = 0;
  float _max = 0;
  float _binsize = 0;
  uint64_t _numBins = 0;
  uint32_t _radius = 0;
};

}  // namespace velmora::data

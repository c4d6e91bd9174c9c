/*
 * Converts a float column into lists of neighbouring bin labels and turns a bin back into a
 * number. bin clamps and quantises one value, apply widens that bin by _radius on both sides, and
 * unbin returns a bin's centre. All of them depend on _min, _binsize and _numBins agreeing, which
 * is why the width is saved along with the bounds.
 */
#include <velmora/data/transformations/RegressionBinning.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/data/transformations/RowLoop.h>

#include <algorithm>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace velmora::data {

RegressionBinning::RegressionBinning(std::string input_column,
                                     std::string output_column, float min,
                                     float max, uint64_t num_bins,
                                     uint32_t correct_label_radius)
    : _input(std::move(input_column)),
      _output(std::move(output_column)),
      _min(min),
      _max(max),
      _binsize((max - min) / static_cast<float>(num_bins)),
      _numBins(num_bins),
      _radius(correct_label_radius) {
  // A NaN bound makes this comparison false and passes through, so the finiteness check below is
  // needed as well.
  if (min >= max) {
    throw std::invalid_argument("min must be < max in RegressionBinning.");
  }
  // An infinite bound makes every bin centre infinite: refused like NaN.
  if (!std::isfinite(min) || !std::isfinite(max)) {
    throw std::invalid_argument(
        "RegressionBinning: min and max must not be NaN.");
  }
  if (num_bins == 0) {
    throw std::invalid_argument(
        "RegressionBinning: num_bins must be at least 1.");
  }
}

RegressionBinning::RegressionBinning(const ar::Archive& archive)
    : _input(archive.getAs<std::string>("input_column")),
      _output(archive.getAs<std::string>("output_column")),
      _min(archive.getAs<float>("min")),
      _max(archive.getAs<float>("max")),
      _binsize(archive.getAs<float>("binsize")),
      _numBins(archive.getAs<uint64_t>("num_bins")),
      _radius(static_cast<uint32_t>(
          archive.getAs<uint64_t>("correct_label_radius"))) {}

// With _min 0, _max 10 and 5 bins the width is 2: 7.3 gives q = 3.65 and bin 3. The value 10 gives
// q = 5, one past the end, and the final min brings it back to bin 4.
uint32_t RegressionBinning::bin(float value) const {
  // std::clamp would not leave a NaN as it is.
  if (value < _min) {
    value = _min;
  }
  if (value > _max) {
    value = _max;
  }
  float q = (value - _min) / _binsize;
  uint64_t b;
  // Written as a negated comparison so that NaN, for which each ordered comparison is false, lands
  // in bin 0 and never reaches the integer cast.
  if (!(q > 0.0f)) {  // negative, zero or NaN
    b = 0;
  } else if (q >= 4294967296.0f) {
    // Capped before the cast, since converting a float too large for the integer type is
    // undefined.
    b = 0xFFFFFFFFu;
  } else {
    b = static_cast<uint64_t>(q);
  }
  // num_bins 0 wraps to the largest value, and the column refuses the bin.
  return static_cast<uint32_t>(std::min<uint64_t>(b, _numBins - 1));
}

// Adding one half selects the middle of the bin: with _min 0 and width 2, bin 3 gives 3.5 × 2 = 7.
// The result is therefore within about half a width of any value inside the bounds that fell into
// the bin.
float RegressionBinning::unbin(uint32_t bin) const {
  return std::fma(static_cast<float>(bin) + 0.5f, _binsize, _min);
}

ColumnMap RegressionBinning::apply(ColumnMap columns, State& /*state*/) const {
  auto input = columns.getValueColumn<float>(_input);
  size_t n = input->numRows();
  std::vector<std::vector<uint32_t>> rows(n);
  forEachRow(n, [&](size_t r) {
    uint64_t b = bin(input->value(r));
    // Tested before subtracting because the unsigned difference would wrap. With 10 bins and
    // radius 2, bin 1 gives labels 0 to 3 and bin 9 gives 7 to 9, so rows near the edges hold
    // fewer labels.
    uint64_t lo = b >= _radius ? b - _radius : 0;
    uint64_t hi = std::min<uint64_t>(_numBins - 1, b + _radius);
    auto& labels = rows[r];
    labels.reserve(hi - lo + 1);
    for (uint64_t label = lo; label <= hi; label++) {
      labels.push_back(static_cast<uint32_t>(label));
    }
  });
  columns.setColumn(_output,
                    ArrayColumn<uint32_t>::make(std::move(rows), _numBins));
  return columns;
}

void RegressionBinning::traceColumns(ColumnTrace& trace) const {
  trace.read(*this, _input);
  trace.write(*this, _output, _numBins);
}

ar::ConstArchivePtr RegressionBinning::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value(std::string("regression_binning")));
  map->set("input_column", ar::value(_input));
  map->set("output_column", ar::value(_output));
  map->set("min", ar::value(_min));
  map->set("max", ar::value(_max));
  map->set("binsize", ar::value(_binsize));
  map->set("num_bins", ar::value(_numBins));
  // Widened to 64 bits to match the type the archive constructor reads.
  map->set("correct_label_radius", ar::value<uint64_t>(_radius));
  return map;
}

template <class Archive>
void RegressionBinning::serialize(Archive& archive) {
  archive(_input, _output, _min, _max, _binsize, _numBins, _radius);
}

// Older model files hold this transformation by its concrete type, so the
// model builder saves and loads it directly, outside this file.
template void RegressionBinning::serialize(ar::BinaryOutputArchive&);
template void RegressionBinning::serialize(ar::BinaryInputArchive&);

}  // namespace velmora::data

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::RegressionBinning,
                               "velmora::data::RegressionBinning")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::RegressionBinning)

/*
 * Turns a decimal column into a token column of bin numbers. Table calls and explanations share
 * one value-to-bin function, so an explained token matches the one apply writes. The settings are
 * fixed at construction or loading, and they travel in two forms: a map with named fields and a
 * cereal binary with fields in a fixed order. Both forms carry the bin width along with the range
 * it came from.
 */
#include <velmora/data/transformations/Binning.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/data/transformations/SettingChecks.h>

#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>

#include <limits>
#include <vector>

namespace velmora::data {

uint32_t binIndex(float position) {
  if (!(position >= 0.0f)) {
    return 0;
  }
  // The limit is 2^32, which a float holds exactly, while 4294967295 would round up to it.
  // Converting a float at or beyond the limit to uint32_t is undefined behaviour, so this test
  // must come before the cast.
  if (position >= 4294967296.0f) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(position);
}

BinningTransformation::BinningTransformation(std::string input_column,
                                             std::string output_column,
                                             float min, float max,
                                             uint32_t num_bins)
    : _input_column(std::move(input_column)),
      _output_column(std::move(output_column)),
      _min(min),
      _max(max),
      _binsize((max - min) / static_cast<float>(num_bins)),
      _num_bins(num_bins) {}

// The width is read back and not recomputed, so a loaded object divides by the very float that was
// saved.
BinningTransformation::BinningTransformation(const ar::Archive& archive)
    : _input_column(archive.getAs<std::string>("input_column")),
      _output_column(archive.getAs<std::string>("output_column")),
      _min(archive.getAs<float>("min")),
      _max(archive.getAs<float>("max")),
      _binsize(archive.getAs<float>("binsize")),
      _num_bins(archiveU32(archive, "num_bins")) {}

uint32_t BinningTransformation::bin(float value) const {
  // NaN fails this test too and takes bin 0.
  if (!(value >= _min)) {
    return 0;
  }
  if (value >= _max) {
    return _num_bins - 1;
  }
  // With min 0, max 10 and 5 bins the width is 2: the value 7 gives 3.5 and so bin 3, while 10 has
  // already returned bin 4 and -1 bin 0.
  return binIndex((value - _min) / _binsize);
}

ColumnMap BinningTransformation::apply(ColumnMap columns,
                                       State& /*state*/) const {
  auto input = columns.getValueColumn<float>(_input_column);
  const size_t n = input->numRows();
  std::vector<uint32_t> bins(n, 0);
#pragma omp parallel for schedule(static) if (n > 1)
  // Rows can run in parallel because bin changes nothing and every iteration writes its own
  // element of a vector sized beforehand.
  for (size_t i = 0; i < n; i++) {
    bins[i] = bin(input->value(i));
  }
  columns.setColumn(_output_column,
                    TokenColumn::make(std::move(bins), _num_bins));
  return columns;
}

void BinningTransformation::traceColumns(ColumnTrace& trace) const {
  trace.read(*this, _input_column);
  trace.write(*this, _output_column, _num_bins);
}

void BinningTransformation::buildExplanationMap(
    const ColumnMap& input, State& /*state*/,
    ExplanationMap& explanations) const {
  // Explains row 0 alone; the reason given for the bin is whatever explained the input value.
  float value = input.getValueColumn<float>(_input_column)->value(0);
  explanations.store(_output_column, bin(value),
                     explanations.explain(_input_column, 0));
}

ar::ConstArchivePtr BinningTransformation::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value<std::string>("binning"));
  map->set("input_column", ar::value(_input_column));
  map->set("output_column", ar::value(_output_column));
  map->set("min", ar::value(_min));
  map->set("max", ar::value(_max));
  map->set("binsize", ar::value(_binsize));
  map->set("num_bins", ar::value<uint64_t>(_num_bins));
  return map;
}

void BinningTransformation::save(ar::BinaryOutputArchive& archive) const {
  // The binary form stores no field names, so load must list the same fields in the same order.
  archive(_input_column,
          _output_column, _min, _max, _binsize, _num_bins);
}

void BinningTransformation::load(ar::BinaryInputArchive& archive) {
  archive(_input_column,
          _output_column, _min, _max, _binsize, _num_bins);
}

}  // namespace velmora::data

// Registration lets cereal write and read this class through a Transformation pointer. The quoted
// name becomes part of the saved data, so changing it makes earlier data unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::BinningTransformation,
                               "velmora::data::BinningTransformation")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::BinningTransformation)

/*
 * Replaces the ids of each row by the hashes that the MACH index in the state holds for them, and
 * sets these as the output column with the index's output range as its dimension. The two column
 * names are the whole configuration: the index is looked up in the state when the step is applied,
 * so neither archive form carries it.
 */
#include "MachLabel.h"

#include <velmora/archive/BinaryArchives.h>
#include <velmora/utils/ParallelExceptions.h>

#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>

#include <vector>

namespace velmora::data {

MachLabel::MachLabel(std::string input_column, std::string output_column)
    : _inputColumn(std::move(input_column)),
      _outputColumn(std::move(output_column)) {}

MachLabel::MachLabel(const ar::Archive& archive)
    : _inputColumn(archive.getAs<std::string>("input_column")),
      _outputColumn(archive.getAs<std::string>("output_column")) {}

ColumnMap MachLabel::apply(ColumnMap columns, State& state) const {
  auto input = columns.getArrayColumn<uint32_t>(_inputColumn);
  const size_t rows = input->numRows();
  std::vector<std::vector<uint32_t>> buckets(rows);
  const auto& index = *state.machIndex();

  // A missing id fails the batch but does not stop the other ids.
  ParallelExceptions errors;
#pragma omp parallel for schedule(static) if (rows > 1)
  for (size_t i = 0; i < rows; i++) {
    auto& out = buckets[i];
    RowReference<uint32_t> ids = input->row(i);
    // With 2 ids and 3 hashes per id the row gets 6 entries, 0 to 2 from the first id and 3 to 5
    // from the second. Equal buckets are kept, not merged.
    out.reserve(ids.size() * index.numHashes());
    for (uint32_t id : ids) {
      // An exception must not leave an OpenMP region, so it is held here and thrown again by
      // rethrow after the loop.
      errors.run(i, [&] {
        const uint32_t* hashes = index.hashesInPlace(id);
        out.insert(out.end(), hashes, hashes + index.numHashes());
      });
    }
  }
  errors.rethrow();

  columns.setColumn(
      _outputColumn,
      ArrayColumn<uint32_t>::make(std::move(buckets), index.outputRange()));
  return columns;
}

// The range is the state's index's.
void MachLabel::traceColumns(ColumnTrace& trace) const {
  trace.read(*this, _inputColumn);
  trace.write(*this, _outputColumn, std::nullopt);
}

ar::ConstArchivePtr MachLabel::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value<std::string>(kType));
  map->set("input_column", ar::value(_inputColumn));
  map->set("output_column", ar::value(_outputColumn));
  return map;
}

template <class Archive>
void MachLabel::save(Archive& archive) const {
  // load must read the fields in this same order: both are strings, so a swap would go unnoticed.
  archive(_inputColumn, _outputColumn);
}

template <class Archive>
void MachLabel::load(Archive& archive) {
  archive(_inputColumn, _outputColumn);
}

}  // namespace velmora::data

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::MachLabel,
                               "velmora::data::MachLabel")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::MachLabel)

VELMORA_INSTANTIATE_ARCHIVE_FORMS(velmora::data::MachLabel)

/*
 * Runs a list of transformations as one, handing each step the table the previous one returned,
 * together with the same state. Tracing, explaining and both archive forms walk the steps in that
 * same order. While applying, it also carries row origins along, so that a refused row can be
 * reported by the row it came from.
 */
#include <velmora/data/transformations/Pipeline.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/utils/Exceptions.h>
#include <velmora/utils/FileHelpers.h>

#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/vector.hpp>

#include <stdexcept>

namespace velmora::data {

Pipeline::Pipeline(const ar::Archive& archive) {
  for (const auto& step : archive.get("transformations")->list()) {
    _transformations.push_back(Transformation::fromArchive(*step));
  }
}

PipelinePtr Pipeline::then(TransformationPtr transformation) const {
  // Only the list of pointers is copied: the old and the new pipeline share the step objects.
  auto steps = _transformations;
  steps.push_back(std::move(transformation));
  return make(std::move(steps));
}

ColumnMap Pipeline::apply(ColumnMap columns, State& state) const {
  for (const auto& step : _transformations) {
    // A step after one that made rows from rows refuses a row of its own
    // table: the refusal names the row it came from.
    ColumnMap::RowOrigins origins = columns.rowOrigins();
    // Origins and row count are read first because the table is moved into the step and cannot be
    // asked afterwards.
    const size_t rows = columns.numRows();
    try {
      columns = step->apply(std::move(columns), state);
    } catch (const exceptions::RowRefusal& e) {
      // Without origins, with a row already traced back, or with a row beyond the origins, there
      // is nothing to map and the refusal passes on unchanged. With origins 0, 0, 1, a refusal of
      // row 2 is thrown again as row 1.
      if (!origins || e.isReadRow() || e.row() >= origins->size()) {
        throw;
      }
      throw exceptions::RowRefusal(e.what(), (*origins)[e.row()], true);
    }
    // A step that keeps the rows but makes a table of its own keeps them
    // traced too.
    if (origins && !columns.rowOrigins() && columns.numRows() == rows) {
      columns.setRowOrigins(std::move(origins));
    }
  }
  return columns;
}

void Pipeline::traceColumns(ColumnTrace& trace) const {
  for (const auto& step : _transformations) {
    step->traceColumns(trace);
  }
}

void Pipeline::buildExplanationMap(const ColumnMap& input, State& state,
                                   ExplanationMap& explanations) const {
  ColumnMap current = input;
  for (const auto& step : _transformations) {
    // The step gets a copy, as its explanation still needs the table from before it.
    ColumnMap output = step->apply(current, state);
    step->buildExplanationMap(current, state, explanations);
    current = std::move(output);
  }
}

ar::ConstArchivePtr Pipeline::toArchive() const {
  auto steps = ar::List::make();
  for (const auto& step : _transformations) {
    steps->append(step->toArchive());
  }
  auto map = ar::Map::make();
  map->set("type", ar::value<std::string>("pipeline"));
  map->set("transformations", steps);
  return map;
}

void Pipeline::save(const std::string& path) const {
  // The bytes are made first, so a step without a binary form leaves an
  // existing file as it was.
  saveThroughStream(path, [&](std::ostream& output) { saveStream(output); });
}

void Pipeline::saveStream(std::ostream& output) const {
  ar::writeBinary(output, *this);
}

PipelinePtr Pipeline::load(const std::string& path) {
  return loadThroughStream(
      path, "transformation pipeline",
      [](std::istream& input) { return loadStream(input); });
}

PipelinePtr Pipeline::loadStream(std::istream& input) {
  // The default constructor is private, so make_shared could not call it.
  return ar::readBinary(input, PipelinePtr(new Pipeline()));
}

void Pipeline::save(ar::BinaryOutputArchive& archive) const {
  archive(_transformations);
}

void Pipeline::load(ar::BinaryInputArchive& archive) {
  archive(_transformations);
  for (const auto& step : _transformations) {
    // cereal can restore a null pointer, and the other methods call through each step without
    // checking.
    if (!step) {
      throw std::runtime_error("A saved pipeline holds an empty step.");
    }
  }
}

}  // namespace velmora::data

// The name is written with each polymorphic pointer, so changing it would make existing files
// unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::Pipeline,
                               "velmora::data::Pipeline")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::Pipeline)

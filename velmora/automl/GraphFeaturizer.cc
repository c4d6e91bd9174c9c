/*
 * Featurizes the nodes of a graph for a model with two inputs: hashed features of a node and its
 * neighbours, and the neighbours' ids. The graph builder pipeline fills the graph in the shared
 * state from node rows, and the input transformation looks neighbours up there. Indexing must
 * therefore come before featurizing; getDataLoader does it itself, while direct featurize calls
 * rely on an earlier index or a loaded state. One input transformation serves both training and
 * inference.
 */
#include <velmora/automl/GraphFeaturizer.h>

#include <velmora/automl/FeaturizerSavedForms.h>
#include <velmora/automl/InputTransformations.h>
#include <velmora/automl/ReservedColumns.h>
#include <velmora/automl/TransformationRoad.h>
#include <velmora/core/Model.h>
#include <velmora/data/CsvIterator.h>
#include <velmora/data/transformations/FeatureHash.h>
#include <velmora/data/transformations/GraphInfo.h>
#include <velmora/data/transformations/GraphTransformations.h>
#include <velmora/data/transformations/Pipeline.h>
#include <velmora/data/transformations/StringCast.h>
#include <velmora/dataset/HeldLines.h>
#include <velmora/utils/FileHelpers.h>

#include <cereal/types/polymorphic.hpp>

#include <stdexcept>

namespace velmora::automl {

namespace {

// Fixed: the graph backend's input layer has this width whatever the options.
constexpr uint64_t kGraphHashRange = 100000;

// The one column of a kind; a second one is refused at once.
template <typename IsKind>
std::optional<std::string> onlyColumn(const ColumnDataTypes& types,
                                      IsKind is_kind,
                                      const char* duplicate_message) {
  // Stays empty when no column matches, which leaves the caller to decide whether that is an
  // error.
  std::optional<std::string> found;
  for (const auto& [name, type] : types) {
    if (!is_kind(type)) continue;
    if (found) throw std::invalid_argument(duplicate_message);
    found = name;
  }
  return found;
}

// Casts the node column in place, so later steps find numeric ids under the user's own column
// name. The input and builder pipelines both start from string columns, so each needs its own
// cast.
data::TransformationPtr nodeIdCast(const std::string& node_column) {
  return std::make_shared<data::CastToValue<uint32_t>>(node_column, node_column,
                                                       std::nullopt);
}

}  // namespace

// Builds three pipelines, for input, label and graph building, and a state whose graph is still
// empty. A table without exactly one node ID column and exactly one neighbors column is refused.
GraphFeaturizer::GraphFeaturizer(const ColumnDataTypes& data_types,
                                 const std::string& target_column,
                                 uint32_t n_target_classes,
                                 const TabularOptions& options)
    : _delimiter(options.delimiter) {
  auto columns = nonTemporalTransformations(data_types, target_column, options);
  auto node = onlyColumn(data_types, asNodeID,
                         "Only a single node ID column is allowed in GNN.");
  if (!node) throw std::invalid_argument("NodeID column is required for GNN.");
  const std::string& node_column = *node;

  auto& steps = columns.transformations;
  // The cast comes before the neighbour steps, which look nodes up by the numeric id it produces.
  steps.push_back(nodeIdCast(node_column));
  steps.push_back(
      std::make_shared<data::NeighborIds>(node_column, kGraphNeighborIds));
  steps.push_back(std::make_shared<data::NeighborFeatures>(
      node_column, kGraphNeighborFeatures));
  // Added before the hash is built, so neighbour features are hashed together with the node's own.
  // With output columns {"a", "b"}, the hash reads "a", "b" and kGraphNeighborFeatures. The
  // neighbour ids are not added, as they form a tensor of their own.
  columns.output_columns.push_back(kGraphNeighborFeatures);
  steps.push_back(std::make_shared<data::FeatureHash>(
      columns.output_columns, kFeaturizedIndices, kFeaturizedValues,
      kGraphHashRange));
  _input_transform = data::Pipeline::make(std::move(steps));
  // The order of the two entries is the order of the model's inputs: hashed features first,
  // neighbour ids second. The ids have no value column, so their values are filled with ones.
  _tovel_input_columns = {
      data::OutputColumns(kFeaturizedIndices, kFeaturizedValues),
      data::OutputColumns(kGraphNeighborIds, data::ValueFillType::Ones)};

  _label_transform = std::make_shared<data::CastToValue<uint32_t>>(
      target_column, kLabelColumn, n_target_classes, "n_target_classes");
  _tovel_label_columns = {
      data::OutputColumns(kLabelColumn, data::ValueFillType::Ones)};

  // Indexing runs this pipeline on the raw rows without the input transformation, so it has to
  // make its own casts.
  std::vector<data::TransformationPtr> builder;
  std::vector<std::string> feature_columns;
  for (const auto& [name, type] : data_types) {
    // Only numerical columns are stored in the graph as node features. Other kinds can still reach
    // a node's own hashed input, but not its neighbours' features.
    if (!asNumerical(type)) continue;
    feature_columns.push_back(name);
    builder.push_back(std::make_shared<data::CastToValue<float>>(name, name));
  }
  builder.push_back(nodeIdCast(node_column));
  auto neighbors_column =
      onlyColumn(data_types, asNeighbors,
                 "Only a single neighbors column is allowed in GNN.");
  if (!neighbors_column) {
    throw std::invalid_argument("Neighbors column is required for GNN.");
  }
  // A cell is split at spaces: "3 7 12" becomes the neighbour ids 3, 7 and 12.
  builder.push_back(std::make_shared<data::CastToArray<uint32_t>>(
      *neighbors_column, *neighbors_column, ' ', std::nullopt));
  builder.push_back(std::make_shared<data::GraphBuilder>(
      node_column, *neighbors_column, feature_columns));
  _graph_builder = data::Pipeline::make(std::move(builder));

  // The graph's feature count has to match the list given to GraphBuilder, so both come from
  // feature_columns. Two numerical columns and one categorical column give a count of 2.
  _state = std::make_shared<data::State>(
      std::make_shared<GraphInfo>(feature_columns.size()));
}

data::LoaderPtr GraphFeaturizer::getDataLoader(
    const dataset::DataSourcePtr& source, size_t batch_size, bool shuffle,
    bool verbose, size_t shuffle_buffer_size, uint32_t shuffle_seed) {
  // The graph is indexed before its rows are read: one pass over a pipe is
  // held.
  auto rows = dataset::rereadable(source);
  index(rows);
  // Indexing has read the source to its end, so it is restarted for the loader's own pass.
  rows->restart();
  auto iterator =
      std::make_shared<data::CsvIterator>(rows, _delimiter, kRowsPerLoad);
  return std::make_shared<data::Loader>(
      iterator, data::Pipeline::make({_input_transform, _label_transform}),
      _state, _tovel_input_columns, _tovel_label_columns, batch_size, shuffle,
      verbose, shuffle_buffer_size, shuffle_seed);
}

void GraphFeaturizer::index(const dataset::DataSourcePtr& source) {
  // The iterator restarts the source: a source already read still indexes
  // every node.
  data::CsvIterator iterator(source, _delimiter, kRowsPerLoad);
  auto line_of_row = [&](size_t row) { return iterator.rowLine(row); };
  readNamingSource(source->resourceName(), line_of_row, [&] {
    // Reads the source chunk by chunk, up to kRowsPerLoad rows each. The tables returned by the
    // builder are dropped, since its result is the graph in the state. Nothing here clears that
    // graph, so a further call works on the one already held.
    while (auto table = iterator.next()) {
      _graph_builder->apply(std::move(*table), *_state);
    }
  });
}

// The neighbours' ids and features come from the graph in the state, so the result depends on
// which nodes were indexed before.
data::TensorList GraphFeaturizer::featurizeInput(const MapInput& sample) {
  auto columns =
      _input_transform->apply(data::ColumnMap::fromSample(sample), *_state);
  return data::toTensors(columns, _tovel_input_columns);
}

data::TensorList GraphFeaturizer::featurizeInputBatch(
    const MapInputBatch& samples) {
  // An empty batch throws in batchTable before any graph lookup.
  auto columns = _input_transform->apply(batchTable(samples), *_state);
  return data::toTensors(columns, _tovel_input_columns);
}

// ------------------------------------------------------------ saved forms

ar::ConstArchivePtr GraphFeaturizer::toArchive() const {
  // The builder is saved next to the state, so a loaded featurizer has the graph and can also
  // index more nodes.
  auto map = ar::Map::make();
  map->set("input_transform", _input_transform->toArchive());
  map->set("label_transform", _label_transform->toArchive());
  map->set("graph_builder", _graph_builder->toArchive());
  setSharedArchiveKeys(*map, _tovel_input_columns, _tovel_label_columns,
                       _delimiter, *_state);
  return map;
}

// Each piece is read by the key toArchive wrote, and the graph comes back as part of the state.
GraphFeaturizer::GraphFeaturizer(const ar::Archive& archive)
    : _input_transform(
          data::Transformation::fromArchive(*archive.get("input_transform"))),
      _label_transform(
          data::Transformation::fromArchive(*archive.get("label_transform"))),
      _graph_builder(
          data::Transformation::fromArchive(*archive.get("graph_builder"))),
      _tovel_input_columns(data::OutputColumns::fromArchive(
          *archive.get("tovel_input_columns"))),
      _tovel_label_columns(data::OutputColumns::fromArchive(
          *archive.get("tovel_label_columns"))),
      _delimiter(archive.getAs<char>("delimiter")),
      _state(data::State::fromArchive(*archive.get("state"))) {}

GraphFeaturizerPtr GraphFeaturizer::fromArchive(const ar::Archive& archive) {
  return std::make_shared<GraphFeaturizer>(archive);
}

void GraphFeaturizer::checkAgreement(const tovel::Model& model) const {
  // The label road continues from the input road because the loader runs the label step on the
  // table the input step leaves.
  TransformationRoad inputs("input_transform", {_input_transform.get()});
  TransformationRoad labels("label_transform", {_label_transform.get()}, {},
                            &inputs);
  // Indexing feeds no tensor; its chain is followed for what it reads.
  TransformationRoad("graph_builder", {_graph_builder.get()});
  inputs.checkTensors(_tovel_input_columns, model.inputDims(), "input");
  labels.checkTensors(_tovel_label_columns, model.labelDims(), "label");
}

// Positional like the other featurizer's binary form: load has to read the same fields in the same
// order.
void GraphFeaturizer::save(ar::BinaryOutputArchive& archive) const {
  archive(_input_transform, _label_transform, _graph_builder);
  data::saveOutputColumns(archive, _tovel_input_columns);
  data::saveOutputColumns(archive, _tovel_label_columns);
  archive(_delimiter, _state);
}

void GraphFeaturizer::load(ar::BinaryInputArchive& archive) {
  archive(_input_transform, _label_transform, _graph_builder);
  _tovel_input_columns = data::loadOutputColumns(archive);
  _tovel_label_columns = data::loadOutputColumns(archive);
  archive(_delimiter, _state);
  // The builder is required as well, although featurizing does not use it, because index
  // dereferences it.
  requireLoaded(_input_transform && _label_transform && _graph_builder &&
                _state);
}

void GraphFeaturizer::saveStream(std::ostream& output) const {
  saveOwnedStream(*this, output);
}

GraphFeaturizerPtr GraphFeaturizer::loadStream(std::istream& input) {
  return loadOwnedStream<GraphFeaturizer>(input);
}

}  // namespace velmora::automl

/*
 * Turns rows of named string columns into the input and label tensors a model consumes. Loaders,
 * indexing and featurizeTrainingBatch run the input transformation that updates history in the
 * shared state, while the inference calls run the const one, built not to update it. History
 * therefore has to be loaded or indexed before inference can see it. In a loader an optional text
 * augmentation comes first, then the input transformation, then the label one. A keyed archive and
 * a positional binary stream save the same pieces, and checkAgreement compares the chains with
 * each other and with the network.
 */
#include <velmora/automl/Featurizer.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/automl/FeaturizerSavedForms.h>
#include <velmora/automl/InputTransformations.h>
#include <velmora/automl/ReservedColumns.h>
#include <velmora/automl/TransformationRoad.h>
#include <velmora/core/Model.h>
#include <velmora/data/CsvIterator.h>
#include <velmora/data/transformations/CategoricalTemporal.h>
#include <velmora/data/transformations/ColdStartTextAugmentation.h>
#include <velmora/data/transformations/Pipeline.h>
#include <velmora/data/transformations/SpladeAugmentation.h>
#include <velmora/data/transformations/StringConcat.h>
#include <velmora/data/transformations/VariableLengthColdStart.h>
#include <velmora/utils/Random.h>
#include <velmora/utils/ThreadTeam.h>

#include <cereal/types/memory.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>

#include <deque>
#include <stdexcept>

namespace velmora::automl {

namespace {

const char* const kTextOnly =
    "This method is only supported for models with a text input and a "
    "categorical output.";

}  // namespace

// Builds both input transformations from one table description and starts with an empty state. The
// text dataset is recorded only for exactly two columns without temporal relationships, one a
// categorical label and the other text. For example, a text column "title" and a label "tags" with
// delimiter ':' give {"title", "tags", ':'}. For other tables it stays empty, and cold start and
// splade loading then throw.
Featurizer::Featurizer(ColumnDataTypes data_types,
                       const TemporalRelationships& relationships,
                       const std::string& label_column,
                       data::TransformationPtr label_transform,
                       data::OutputColumnsList label_columns,
                       const TabularOptions& options)
    : _label_transform(std::move(label_transform)),
      _tovel_label_columns(std::move(label_columns)),
      _delimiter(options.delimiter),
      _state(std::make_shared<data::State>()) {
  // The two calls differ only in the history flag, so the output columns of the first serve both
  // transformations and the second list is dropped.
  std::tie(_input_transform, _tovel_input_columns) = inputTransformations(
      data_types, label_column, relationships, options,
      /*should_update_history=*/true);
  _const_input_transform =
      inputTransformations(data_types, label_column, relationships, options,
                           /*should_update_history=*/false)
          .first;

  // Leaving here keeps _text_dataset empty but the featurizer is otherwise complete, since both
  // input transformations are already built.
  if (data_types.size() != 2 || !relationships.empty()) return;
  auto label_type = asCategorical(data_types.at(label_column));
  // With the label erased, the single entry left at begin() is the input column. This works on the
  // constructor's own copy of the types.
  data_types.erase(label_column);
  auto text_type = asText(data_types.begin()->second);
  if (label_type && text_type) {
    _text_dataset = TextDatasetConfig{data_types.begin()->first, label_column,
                                      label_type->delimiter};
  }
}

// Takes finished pieces as they are and checks none of them. Later calls dereference the
// transformations and the state without a null test, so these must be set; text_dataset may be
// empty.
Featurizer::Featurizer(data::TransformationPtr input_transform,
                       data::TransformationPtr const_input_transform,
                       data::TransformationPtr label_transform,
                       data::OutputColumnsList input_columns,
                       data::OutputColumnsList label_columns, char delimiter,
                       data::StatePtr state,
                       std::optional<TextDatasetConfig> text_dataset)
    : _input_transform(std::move(input_transform)),
      _const_input_transform(std::move(const_input_transform)),
      _label_transform(std::move(label_transform)),
      _tovel_input_columns(std::move(input_columns)),
      _tovel_label_columns(std::move(label_columns)),
      _delimiter(delimiter),
      _state(std::move(state)),
      _text_dataset(std::move(text_dataset)) {}

Featurizer::~Featurizer() = default;

// Throws for models that are not text to category; textDataset() returns the optional itself for
// callers that want to test first.
TextDatasetConfig Featurizer::textDatasetConfig() const {
  if (!_text_dataset) throw std::runtime_error(kTextOnly);
  return *_text_dataset;
}

// ---------------------------------------------------------------- loaders

data::LoaderPtr Featurizer::getDataLoader(
    const dataset::DataSourcePtr& source, size_t batch_size, bool shuffle,
    bool verbose, const std::shared_ptr<data::SpladeConfig>& splade,
    size_t shuffle_buffer_size, uint32_t shuffle_seed) {
  // Stays null without splade, and buildDataLoader then adds no augmentation step.
  data::TransformationPtr augmentation;
  if (splade) {
    if (!_text_dataset) throw std::runtime_error(kTextOnly);
    // Rewrites the text column in place.
    augmentation = std::make_shared<data::SpladeAugmentation>(
        _text_dataset->text_column, _text_dataset->text_column, *splade);
  }
  return buildDataLoader(source, batch_size, shuffle, verbose,
                         shuffle_buffer_size, shuffle_seed, augmentation);
}

// The augmentation is built before the loader, so a model without a text dataset is refused before
// the source is wrapped in a CSV iterator.
data::LoaderPtr Featurizer::getColdStartDataLoader(
    const dataset::DataSourcePtr& source,
    const std::vector<std::string>& strong_columns,
    const std::vector<std::string>& weak_columns,
    std::optional<data::VariableLengthConfig> variable_length,
    const std::shared_ptr<data::SpladeConfig>& splade, bool fast_approximation,
    size_t batch_size, bool shuffle, bool verbose, size_t shuffle_buffer_size,
    uint32_t shuffle_seed) {
  auto augmentation =
      coldStartAugmentation(strong_columns, weak_columns,
                            std::move(variable_length), splade,
                            fast_approximation);
  return buildDataLoader(source, batch_size, shuffle, verbose,
                         shuffle_buffer_size, shuffle_seed, augmentation);
}

// With splade, the strong and weak columns are joined into the scratch column kSpladeTokens,
// splade rewrites that column in place, and cold start then treats it as one more strong column.
// For strong {"title"} and weak {"body"}, the scratch column starts as title, a space and body;
// cold start then runs with strong {"title", kSpladeTokens} and weak {"body"}.
data::TransformationPtr Featurizer::coldStartAugmentation(
    const std::vector<std::string>& strong_columns,
    const std::vector<std::string>& weak_columns,
    std::optional<data::VariableLengthConfig> variable_length,
    const std::shared_ptr<data::SpladeConfig>& splade,
    bool fast_approximation) const {
  // With no columns named there is no text to join for splade, so a given splade config is passed
  // over and plain cold start is used.
  if (!splade || (strong_columns.empty() && weak_columns.empty())) {
    return coldStartTransformation(strong_columns, weak_columns,
                                   variable_length, fast_approximation);
  }
  // The override matters only to variable-length sampling, so it is dropped when no such config is
  // given. The config was taken by value, which keeps the caller's copy unchanged: an override of
  // 5 sets strong_sample_num_words to 5 here alone.
  if (splade->strong_sample_override && variable_length) {
    variable_length->strong_sample_num_words = *splade->strong_sample_override;
  }
  std::vector<std::string> strong = strong_columns;
  strong.push_back(kSpladeTokens);
  // Built from strong_columns rather than from strong, because strong already lists kSpladeTokens,
  // the column this join is about to create.
  std::vector<std::string> all_text = strong_columns;
  all_text.insert(all_text.end(), weak_columns.begin(), weak_columns.end());

  auto pipeline = data::Pipeline::make({})
                      ->then(std::make_shared<data::StringConcat>(
                          all_text, kSpladeTokens, " "))
                      ->then(std::make_shared<data::SpladeAugmentation>(
                          kSpladeTokens, kSpladeTokens, *splade));
  // Cold start has to come last because it reads the kSpladeTokens column the two steps before it
  // fill. The check that the model supports cold start also happens in this call.
  return pipeline->then(coldStartTransformation(
      strong, weak_columns, variable_length, fast_approximation));
}

// Chooses how a document's columns become the model's text column. Both ways write to the column
// named by _text_dataset, which the input transformation then reads like ordinary user text.
data::TransformationPtr Featurizer::coldStartTransformation(
    const std::vector<std::string>& strong_columns,
    const std::vector<std::string>& weak_columns,
    const std::optional<data::VariableLengthConfig>& variable_length,
    bool fast_approximation) const {
  if (!_text_dataset) {
    throw std::invalid_argument("Cold start is not supported for this model.");
  }
  const std::string& text_column = _text_dataset->text_column;
  // The fast form samples no phrases: it joins the weak columns, then the strong ones, straight
  // into the text column. variable_length has no effect on this path.
  if (fast_approximation) {
    std::vector<std::string> columns = weak_columns;
    columns.insert(columns.end(), strong_columns.begin(), strong_columns.end());
    return std::make_shared<data::StringConcat>(columns, text_column, "");
  }
  return makeColdStartTextAugmentation(strong_columns, weak_columns,
                                       text_column, variable_length);
}

data::TransformationPtr makeColdStartTextAugmentation(
    const std::vector<std::string>& strong_columns,
    const std::vector<std::string>& weak_columns,
    const std::string& text_column,
    const std::optional<data::VariableLengthConfig>& variable_length) {
  // A given config selects variable-length sampling; otherwise the default TextAugmentationConfig
  // is used. Each branch draws its seed from the random engine, so two calls with equal arguments
  // may sample differently.
  if (variable_length) {
    return std::make_shared<data::VariableLengthColdStart>(
        strong_columns, weak_columns, text_column, *variable_length,
        randomEngineDraw());
  }
  return std::make_shared<data::ColdStartTextAugmentation>(
      strong_columns, weak_columns, text_column,
      data::TextAugmentationConfig{}, randomEngineDraw());
}

// Shared end of both loader methods. The loader gets the history-updating input transformation and
// this featurizer's own state, so what it records is there for later inference calls.
data::LoaderPtr Featurizer::buildDataLoader(
    const dataset::DataSourcePtr& source, size_t batch_size, bool shuffle,
    bool verbose, size_t shuffle_buffer_size, uint32_t shuffle_seed,
    const data::TransformationPtr& augmentation) {
  auto iterator =
      std::make_shared<data::CsvIterator>(source, _delimiter, kRowsPerLoad);
  std::vector<data::TransformationPtr> steps;
  // The order is fixed by the data: the augmentation writes the text column the input
  // transformation reads, and the label transformation works on the table the input one leaves.
  if (augmentation) steps.push_back(augmentation);
  steps.push_back(_input_transform);
  steps.push_back(_label_transform);
  return std::make_shared<data::Loader>(
      iterator, data::Pipeline::make(std::move(steps)), _state,
      _tovel_input_columns, _tovel_label_columns, batch_size, shuffle, verbose,
      shuffle_buffer_size, shuffle_seed);
}

// ----------------------------------------------------------- featurizing

data::TensorList Featurizer::featurizeInput(const MapInput& sample) {
  // The const transformation reads history from the state without updating it, so scoring a sample
  // does not make it part of the history.
  auto columns = _const_input_transform->apply(
      data::ColumnMap::fromSample(sample), *_state);
  return data::toTensors(columns, _tovel_input_columns);
}

data::ColumnMap batchTable(const MapInputBatch& samples) {
  if (samples.empty()) {
    throw std::invalid_argument("Cannot featurize empty batch.");
  }
  return data::ColumnMap::fromPartialSamples(samples);
}

data::TensorList Featurizer::featurizeInputBatch(const MapInputBatch& samples) {
  parallel::TeamScope team;
  // The whole batch becomes one table, and batchTable throws on an empty batch before the
  // transformation runs.
  auto columns =
      _const_input_transform->apply(batchTable(samples), *_state);
  return data::toTensors(columns, _tovel_input_columns);
}

// Applies the same cold-start step as a loader, without splade, variable lengths or the fast form,
// and then the inference transformation.
data::TensorList Featurizer::featurizeInputColdStart(
    MapInput document, const std::vector<std::string>& strong_columns,
    const std::vector<std::string>& weak_columns) {
  // Must come before _text_dataset is dereferenced below, since this call is what throws when the
  // model has no text dataset.
  auto augmentation = coldStartTransformation(strong_columns, weak_columns,
                                              std::nullopt, false);
  // The document was taken by value, so setting the label column, even over a value the caller
  // gave, does not reach the caller's map.
  document[_text_dataset->label_column] = "";
  auto columns =
      augmentation->apply(data::ColumnMap::fromSample(document), *_state);
  columns = _const_input_transform->apply(std::move(columns), *_state);
  return data::toTensors(columns, _tovel_input_columns);
}

std::pair<data::TensorList, data::TensorList>
Featurizer::featurizeTrainingBatch(const MapInputBatch& samples) {
  // This is the training transformation, so a call updates history in the state just as reading
  // the batch through a loader would.
  auto columns = _input_transform->apply(batchTable(samples), *_state);
  columns = _label_transform->apply(std::move(columns), *_state);
  // Both tensor lists are cut from the final table, so the label transformation must leave the
  // input's output columns in place.
  return {data::toTensors(columns, _tovel_input_columns),
          data::toTensors(columns, _tovel_label_columns)};
}

// Runs the training transformation only for what it writes into the state; the resulting table is
// dropped.
void Featurizer::index(const MapInput& sample) {
  _input_transform->apply(data::ColumnMap::fromSample(sample), *_state);
}

void Featurizer::indexBatch(const MapInputBatch& samples) {
  _input_transform->apply(data::ColumnMap::fromPartialSamples(samples),
                          *_state);
}

// Both input transformations work on this one state, so training and inference lose the recorded
// history together. The state object itself is kept.
void Featurizer::resetTemporalTrackers() { _state->clearHistoryTrackers(); }

// Searches breadth first, opening nested pipelines as it meets them. For a pipeline holding a cast
// and an inner pipeline with a CategoricalTemporal, the outer one queues both, the cast adds
// nothing, and the inner one queues the temporal step, which returns true. Only Pipeline is
// opened, so another kind of transformation that wraps steps would have to be unpacked here too.
bool Featurizer::hasTemporalTransformations() const {
  std::deque<data::TransformationPtr> queue = {_input_transform};
  while (!queue.empty()) {
    auto front = std::move(queue.front());
    queue.pop_front();
    if (std::dynamic_pointer_cast<data::CategoricalTemporal>(front)) {
      return true;
    }
    if (auto pipeline = std::dynamic_pointer_cast<data::Pipeline>(front)) {
      for (const auto& step : pipeline->transformations()) {
        queue.push_back(step);
      }
    }
  }
  return false;
}

// ------------------------------------------------------------ saved forms

ar::ConstArchivePtr Featurizer::toArchive() const { return toArchiveMap(); }

// The key names are a contract with the archive constructor below: renaming one here means
// changing it there as well, and archives saved earlier still carry the old name.
std::shared_ptr<ar::Map> Featurizer::toArchiveMap() const {
  auto map = ar::Map::make();
  map->set("input_transform", _input_transform->toArchive());
  map->set("const_input_transform", _const_input_transform->toArchive());
  map->set("label_transform", _label_transform->toArchive());
  setSharedArchiveKeys(*map, _tovel_input_columns, _tovel_label_columns,
                       _delimiter, *_state);
  // Optional parts are left out instead of being stored empty. The constructor tests for the
  // "text_dataset" key and reads "label_delimiter" as optional.
  if (_text_dataset) {
    auto text = ar::Map::make();
    text->set("text_column", ar::value(_text_dataset->text_column));
    text->set("label_column", ar::value(_text_dataset->label_column));
    if (_text_dataset->label_delimiter) {
      text->set("label_delimiter", ar::value(*_text_dataset->label_delimiter));
    }
    map->set("text_dataset", text);
  }
  return map;
}

const ar::Archive& Featurizer::archivedState(const ar::Archive& archive) {
  return *archive.get("state");
}

// Reads each piece by key, so the order in the archive does not matter. It does not test whether
// the pieces fit together; that takes a separate checkAgreement call.
Featurizer::Featurizer(const ar::Archive& archive)
    : _input_transform(
          data::Transformation::fromArchive(*archive.get("input_transform"))),
      _const_input_transform(data::Transformation::fromArchive(
          *archive.get("const_input_transform"))),
      _label_transform(
          data::Transformation::fromArchive(*archive.get("label_transform"))),
      _tovel_input_columns(data::OutputColumns::fromArchive(
          *archive.get("tovel_input_columns"))),
      _tovel_label_columns(data::OutputColumns::fromArchive(
          *archive.get("tovel_label_columns"))),
      _delimiter(archive.getAs<char>("delimiter")),
      _state(data::State::fromArchive(archivedState(archive))) {
  // Without this key _text_dataset stays empty, and the loaded featurizer refuses cold start just
  // as the saved one did.
  if (archive.contains("text_dataset")) {
    const auto& text = *archive.get("text_dataset");
    _text_dataset = TextDatasetConfig{text.getAs<std::string>("text_column"),
                                      text.getAs<std::string>("label_column"),
                                      text.getOpt<char>("label_delimiter")};
  }
}

FeaturizerPtr Featurizer::fromArchive(const ar::Archive& archive) {
  return std::make_shared<Featurizer>(archive);
}

std::vector<std::string> Featurizer::textDatasetColumns() const {
  if (!_text_dataset) {
    return {};
  }
  return {_text_dataset->text_column, _text_dataset->label_column};
}

// Follows each chain as a road of column reads and writes, then compares the roads with each other
// and with the model's dimensions. The label road continues from the input road because the label
// step runs on that step's table.
void Featurizer::checkAgreement(const tovel::Model& model) const {
  const auto declared = textDatasetColumns();
  TransformationRoad inputs("input_transform", {_input_transform.get()},
                            declared);
  TransformationRoad inference("const_input_transform",
                               {_const_input_transform.get()}, declared);
  // Labels are made from the table the input transformation left.
  TransformationRoad labels("label_transform", {_label_transform.get()},
                            declared, &inputs);
  // The inference chain is the training one without history updates, which
  // alone read the target.
  checkUsesAmong(inference, {&inputs});
  // The label road is accepted here too, because the training chain may read the target to update
  // history while the inference chain does not.
  checkUsesAmong(inputs, {&inference, &labels});
  checkWritesAlso(inference, inputs);
  const auto input_dims = model.inputDims();
  // Both input chains are held to the same column list and dimensions, since toTensors uses
  // _tovel_input_columns after either of them.
  inputs.checkTensors(_tovel_input_columns, input_dims, "input");
  inference.checkTensors(_tovel_input_columns, input_dims, "input");
  labels.checkTensors(_tovel_label_columns, model.labelDims(), "label");
  // Cold start writes its text to text_column, so that name has to be a user column on the input
  // road; label_column is looked up on the label road instead.
  if (_text_dataset) {
    requireUserColumn(inputs, _text_dataset->text_column, "text_column");
    requireUserColumn(labels, _text_dataset->label_column, "label_column");
  }
}

// The fields are written by position, without names. load must read them in exactly this order, so
// a change to one method needs the same change in the other.
void Featurizer::save(ar::BinaryOutputArchive& archive) const {
  archive(_input_transform, _const_input_transform, _label_transform);
  data::saveOutputColumns(archive, _tovel_input_columns);
  data::saveOutputColumns(archive, _tovel_label_columns);
  archive(_delimiter, _state, _text_dataset);
}

void Featurizer::load(ar::BinaryInputArchive& archive) {
  archive(_input_transform, _const_input_transform, _label_transform);
  _tovel_input_columns = data::loadOutputColumns(archive);
  _tovel_label_columns = data::loadOutputColumns(archive);
  archive(_delimiter, _state, _text_dataset);
  // A null pointer can be stored and read back without an error, so the pointers are tested once
  // everything is read. An empty _text_dataset is valid and is not tested.
  requireLoaded(_input_transform && _const_input_transform &&
                _label_transform && _state);
}

void Featurizer::saveStream(std::ostream& output) const {
  saveOwnedStream(*this, output);
}

// Throws if the stream's pointer record is null; otherwise the object is default-constructed and
// filled by load, including its completeness test.
FeaturizerPtr Featurizer::loadStream(std::istream& input) {
  return loadOwnedStream<Featurizer>(input);
}

}  // namespace velmora::automl

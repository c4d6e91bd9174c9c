/*
 * Turns rows with a token sequence as target into tensors for a model that predicts the sequence
 * position by position. Two pipelines share their steps, except that the training one also unrolls
 * the target into labels. Training loads run on the saved state and may extend its vocabulary,
 * while prediction runs on a private copy. Saved models come back through a keyed archive or a
 * byte stream, and checkAgreement then tests that both pipelines, the vocabulary, the recurrence
 * step and the network fit together.
 */
#include <velmora/automl/RecurrentFeaturizer.h>

#include <velmora/automl/FeaturizerSavedForms.h>
#include <velmora/automl/InputTransformations.h>
#include <velmora/automl/ReservedColumns.h>
#include <velmora/automl/TransformationRoad.h>
#include <velmora/core/Model.h>
#include <velmora/data/CsvIterator.h>
#include <velmora/data/transformations/FeatureHash.h>
#include <velmora/data/transformations/Pipeline.h>
#include <velmora/data/transformations/PositionEncoding.h>
#include <velmora/data/transformations/StringIDLookup.h>

#include <cereal/types/polymorphic.hpp>

#include <optional>
#include <stdexcept>
#include <string>

namespace velmora::automl {

namespace {

// Decoding reads the token of a position's neuron i as uid i modulo the
// vocabulary's maximum, so the vocabulary must allow exactly as many tokens
// as the model scores per position.
void checkTargetVocabulary(std::optional<uint64_t> max_size,
                           uint64_t vocab_size) {
  // Without a maximum there is no fixed number to take the modulo by.
  if (!max_size) {
    throw std::invalid_argument(
        "Saved target vocabulary has no maximum size, but the model predicts " +
        std::to_string(vocab_size) + " tokens per position.");
  }
  // Larger and smaller are both refused. With 100 tokens per position, neuron 207 means token 7; a
  // vocabulary allowing 90 would read it as 27.
  if (*max_size != vocab_size) {
    throw std::invalid_argument(
        "Saved target vocabulary allows " + std::to_string(*max_size) +
        " tokens, but the model predicts " + std::to_string(vocab_size) +
        " tokens per position.");
  }
}

}  // namespace

RecurrentFeaturizer::RecurrentFeaturizer(
    const ColumnDataTypes& data_types, const std::string& target_column,
    const std::shared_ptr<SequenceDataType>& target_type,
    uint32_t n_target_classes, const TabularOptions& options)
    : _delimiter(options.delimiter), _state(std::make_shared<data::State>()) {
  // buildPipeline reads max_length without testing it, so this must come before both calls.
  if (!target_type->max_length) {
    throw std::invalid_argument(
        "Parameter max_length must be specified for target sequence.");
  }
  // This call also sets _recurrence_augmentation, which saving and checkAgreement rely on. Both
  // pipelines look tokens up under the same vocabulary key, so a token has the same id in training
  // and prediction.
  _augmenting_transform =
      buildPipeline(data_types, target_column, *target_type, n_target_classes,
                    options, /*augment=*/true);
  _non_augmenting_transform =
      buildPipeline(data_types, target_column, *target_type, n_target_classes,
                    options, /*augment=*/false);
  // Both pipelines end in a feature hash that writes these two columns, so one list serves
  // training and prediction.
  _tovel_input_columns = {
      data::OutputColumns(kFeaturizedIndices, kFeaturizedValues)};
  _tovel_label_columns = {
      data::OutputColumns(kLabelColumn, data::ValueFillType::Ones)};
}

// The order of steps matters: tokens become ids, ids are offset by position, the training pipeline
// unrolls them, and hashing comes last because it reads columns the earlier steps write.
data::TransformationPtr RecurrentFeaturizer::buildPipeline(
    const ColumnDataTypes& data_types, const std::string& target_column,
    const SequenceDataType& target_type, uint32_t n_target_classes,
    const TabularOptions& options, bool augment) {
  uint32_t max_length = *target_type.max_length;
  auto columns = nonTemporalTransformations(data_types, target_column, options);
  auto& steps = columns.transformations;
  // Input and output are the same column, so the target's text is replaced by its token ids and
  // later steps reading target_column see numbers.
  steps.push_back(std::make_shared<data::StringIDLookup>(
      target_column, target_column, _vocab_key, n_target_classes,
      target_type.delimiter));
  steps.push_back(std::make_shared<data::OffsetPositionTransform>(
      target_column, kSequentialTarget, max_length));
  // Adds the position-encoded target to the columns to be hashed, so the tokens so far are
  // features next to the other inputs.
  columns.output_columns.push_back(kSequentialTarget);
  // Only the training pipeline gets this step. The member keeps the same object as the pipeline,
  // so its vocabulary size and length can be asked for later.
  if (augment) {
    _recurrence_augmentation = std::make_shared<data::Recurrence>(
        kSequentialTarget, target_column, kSequentialTarget, kLabelColumn,
        n_target_classes, max_length);
    steps.push_back(_recurrence_augmentation);
  }
  steps.push_back(std::make_shared<data::FeatureHash>(
      columns.output_columns, kFeaturizedIndices, kFeaturizedValues,
      options.input_dim));
  // Moves the steps out through the reference into columns, which is not used after this.
  return data::Pipeline::make(std::move(steps));
}

data::LoaderPtr RecurrentFeaturizer::getDataLoader(
    const dataset::DataSourcePtr& source, size_t batch_size, bool shuffle,
    bool verbose, size_t shuffle_buffer_size, uint32_t shuffle_seed) {
  // Rewinds the source, so a source read before is loaded from its beginning again.
  source->restart();
  auto iterator =
      std::make_shared<data::CsvIterator>(source, _delimiter, kRowsPerLoad);
  // The loader gets the live state rather than a copy, so tokens met in training reach the
  // vocabulary that is saved with the model.
  return std::make_shared<data::Loader>(
      iterator, _augmenting_transform, _state, _tovel_input_columns,
      _tovel_label_columns, batch_size, shuffle, verbose, shuffle_buffer_size,
      shuffle_seed);
}

data::TensorList RecurrentFeaturizer::featurize(data::ColumnMap columns) const {
  // A per-call copy of the state and its target vocabulary: a new token gets
  // the id it would get, but typos and placeholder tokens never fill the
  // saved vocabulary.
  data::State local = *_state;
  // A state that has no target vocabulary yet has nothing to detach.
  if (local.containsVocab(_vocab_key)) {
    auto& vocab = local.getVocab(_vocab_key);
    // The entry is a pointer, so it is replaced with a new object built from the archive form, and
    // added tokens go there. This copies the whole vocabulary on each call, which makes one batch
    // cheaper than many single samples.
    vocab = dataset::ThreadSafeVocabulary::fromArchive(*vocab->toArchive());
  }
  columns = _non_augmenting_transform->apply(std::move(columns), local);
  return data::toTensors(columns, _tovel_input_columns);
}

data::TensorList RecurrentFeaturizer::featurizeInput(const MapInput& sample) {
  return featurize(data::ColumnMap::fromSample(sample));
}

data::TensorList RecurrentFeaturizer::featurizeInputBatch(
    const MapInputBatch& samples) {
  return featurize(data::ColumnMap::fromPartialSamples(samples));
}

// Meant for a state that has the key; checkAgreement asks hasVocabulary first.
dataset::ThreadSafeVocabularyPtr RecurrentFeaturizer::vocabulary() const {
  return _state->getVocab(_vocab_key);
}

bool RecurrentFeaturizer::hasVocabulary() const {
  return _state->containsVocab(_vocab_key);
}

// ------------------------------------------------------------ saved forms

ar::ConstArchivePtr RecurrentFeaturizer::toArchive() const {
  // The recurrence step is written under its own key as well as inside the augmenting pipeline.
  // The archive constructor therefore builds it a second time, as an object apart from the
  // pipeline's step.
  auto map = ar::Map::make();
  map->set("augmenting_transform", _augmenting_transform->toArchive());
  map->set("non_augmenting_transform", _non_augmenting_transform->toArchive());
  map->set("recurrence_augmentation", _recurrence_augmentation->toArchive());
  setSharedArchiveKeys(*map, _tovel_input_columns, _tovel_label_columns,
                       _delimiter, *_state);
  return map;
}

RecurrentFeaturizer::RecurrentFeaturizer(const ar::Archive& archive)
    : _augmenting_transform(data::Transformation::fromArchive(
          *archive.get("augmenting_transform"))),
      _non_augmenting_transform(data::Transformation::fromArchive(
          *archive.get("non_augmenting_transform"))),
      _recurrence_augmentation(std::make_shared<data::Recurrence>(
          *archive.get("recurrence_augmentation"))),
      _tovel_input_columns(data::OutputColumns::fromArchive(
          *archive.get("tovel_input_columns"))),
      _tovel_label_columns(data::OutputColumns::fromArchive(
          *archive.get("tovel_label_columns"))),
      _delimiter(archive.getAs<char>("delimiter")) {
  // Checked on the archive, before the state is built: building the
  // vocabulary reserves room for its maximum, and narrows it to 32 bits.
  const auto& state = *archive.get("state");
  const auto& vocabs = *state.get("vocabs");
  // A state saved without a target vocabulary passes. Checking the unnarrowed number matters: a
  // maximum of 4294967396 would narrow to 100 and wrongly match a model with 100 tokens per
  // position.
  if (vocabs.contains(_vocab_key)) {
    checkTargetVocabulary(
        vocabs.get(_vocab_key)->getOpt<uint64_t>("max_vocab_size"),
        _recurrence_augmentation->targetVocabSize());
  }
  _state = data::State::fromArchive(state);
}

RecurrentFeaturizerPtr RecurrentFeaturizer::fromArchive(
    const ar::Archive& archive) {
  return std::make_shared<RecurrentFeaturizer>(archive);
}

// Traces both pipelines from the saved transformations and throws on the first disagreement. It
// changes nothing in the featurizer, so it can run on a model that was just loaded.
void RecurrentFeaturizer::checkAgreement(
    const tovel::Model& model, const std::string& target_column) const {
  TransformationRoad training("augmenting_transform",
                              {_augmenting_transform.get()}, {target_column});
  TransformationRoad inference("non_augmenting_transform",
                               {_non_augmenting_transform.get()},
                               {target_column});
  checkUsesAmong(training, {&inference});
  checkUsesAmong(inference, {&training});
  // Training adds the unrolled labels to the features prediction makes.
  checkWritesAlso(inference, training);
  requireStateKey(inference, _vocab_key, "the target vocabulary");
  // The vocabulary may be absent, and then the pipelines' own lookup dimension, compared further
  // down, is what ties the token count to the model.
  if (hasVocabulary()) {
    const auto max_size = vocabulary()->maxSize();
    checkTargetVocabulary(
        max_size ? std::optional<uint64_t>(*max_size) : std::nullopt,
        _recurrence_augmentation->targetVocabSize());
  }
  const auto input_dims = model.inputDims();
  training.checkTensors(_tovel_input_columns, input_dims, "input");
  inference.checkTensors(_tovel_input_columns, input_dims, "input");
  // Only the training road is checked for labels, since the prediction pipeline has no step that
  // writes them.
  training.checkTensors(_tovel_label_columns, model.labelDims(), "label");
  // Prediction fills the target column in with the tokens decoded so far.
  requireUserColumn(inference, target_column, "target_name");
  // Guards front() on an empty list. The label column must come from a step matching the
  // separately saved recurrence, because the sizes used below are read from that object.
  if (!_tovel_label_columns.empty()) {
    training.requireSameWriter(_tovel_label_columns.front().indices,
                               *_recurrence_augmentation,
                               "recurrence_augmentation");
  }
  // Last, once the columns are known by name: each road numbers the
  // target's tokens and offsets them by position as the constructor builds
  // it, below the vocabulary's maximum (without one the positions have no
  // dimension to offset by) and over max_length positions.
  const uint64_t vocab_size = _recurrence_augmentation->targetVocabSize();
  const uint64_t positions = _recurrence_augmentation->maxSeqLen();
  for (const TransformationRoad* road : {&training, &inference}) {
    const auto lookup_dim = road->trace().dim(target_column);
    // A lookup column without a dimension is passed on as no maximum and refused with that
    // message.
    checkTargetVocabulary(
        lookup_dim ? std::optional<uint64_t>(*lookup_dim) : std::nullopt,
        vocab_size);
    // With 100 tokens and max_length 5 the encoded target must have dimension 500. A missing
    // dimension compares unequal to any number, so it is refused too.
    if (road->trace().dim(kSequentialTarget) !=
        std::optional<size_t>(vocab_size * positions)) {
      throw std::invalid_argument(
          "Saved " + road->name() +
          " does not encode the target's positions over max_length " +
          std::to_string(positions) + " and the target vocabulary.");
    }
  }
}

// The byte form has no keys, so load must read the same fields in exactly this order.
void RecurrentFeaturizer::save(ar::BinaryOutputArchive& archive) const {
  archive(_augmenting_transform, _non_augmenting_transform,
          _recurrence_augmentation);
  data::saveOutputColumns(archive, _tovel_input_columns);
  data::saveOutputColumns(archive, _tovel_label_columns);
  archive(_delimiter, _state);
}

void RecurrentFeaturizer::load(ar::BinaryInputArchive& archive) {
  archive(_augmenting_transform, _non_augmenting_transform,
          _recurrence_augmentation);
  _tovel_input_columns = data::loadOutputColumns(archive);
  _tovel_label_columns = data::loadOutputColumns(archive);
  archive(_delimiter, _state);
  // A serialized shared pointer can be null, and other methods use these four without testing
  // them, so a null one is caught here, after all fields are read.
  requireLoaded(_augmenting_transform && _non_augmenting_transform &&
                _recurrence_augmentation && _state);
}

void RecurrentFeaturizer::saveStream(std::ostream& output) const {
  saveOwnedStream(*this, output);
}

RecurrentFeaturizerPtr RecurrentFeaturizer::loadStream(std::istream& input) {
  return loadOwnedStream<RecurrentFeaturizer>(input);
}

}  // namespace velmora::automl

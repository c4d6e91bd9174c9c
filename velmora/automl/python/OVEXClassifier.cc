/*
 * Runs a classification model by pairing a featurizer, which turns raw columns and samples into
 * tensors, with a wrapped network that consumes them. Calls over a data source build a loader and
 * hand it to the wrapped classifier, while samples and batches passed in directly are featurized
 * on the spot. Targets become class ids by an integer cast or through a vocabulary kept in the
 * featurizer's state, and whether that vocabulary exists later decides which form of label the
 * lookups accept. Splade settings travel as Python keyword arguments, so they are read at the
 * start of each call instead of being stored.
 */
#include <velmora/automl/python/OVEXClassifier.h>

#include <velmora/automl/python/OlderBackendLayout.h>

#include <velmora/automl/CppClassifier.h>
#include <velmora/automl/RootCauseAnalysis.h>
#include <velmora/automl/TransformationRoad.h>
#include <velmora/automl/ovex/BackendNetworks.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/python/NamedCast.h>
#include <velmora/data/ToTensor.h>
#include <velmora/data/transformations/StringCast.h>
#include <velmora/data/transformations/StringIDLookup.h>
#include <velmora/utils/BoundText.h>
#include <velmora/utils/Random.h>

#include <pybind11/numpy.h>

#include <algorithm>
#include <stdexcept>

namespace velmora::automl::ovex {

namespace {

// The label transformation writes this column and the featurizer's output list reads it, so both
// have to use the same name.
const char* const kLabelColumn = "__labels__";

// Integer targets are parsed straight into ids and leave vocab_key unused; other targets are
// looked up in the vocabulary stored under that key. With a delimiter of ';', the integer target
// "3;7" becomes the two ids 3 and 7, while without a delimiter the whole cell is one id.
data::TransformationPtr labelTransformation(
    const std::string& target, const CategoricalDataType& target_type,
    uint32_t n_target_classes, bool integer_target,
    const std::string& vocab_key) {
  if (integer_target) {
    if (target_type.delimiter) {
      return std::make_shared<data::CastToArray<uint32_t>>(
          target, kLabelColumn, *target_type.delimiter, n_target_classes,
          "n_target_classes");
    }
    return std::make_shared<data::CastToValue<uint32_t>>(
        target, kLabelColumn, n_target_classes, "n_target_classes");
  }
  // The delimiter is passed on while still optional, so this one transformation serves both
  // single-label and multi-label string targets.
  return std::make_shared<data::StringIDLookup>(
      target, kLabelColumn, vocab_key, n_target_classes, target_type.delimiter);
}

}  // namespace

// The model is built before the featurizer because the label fill below depends on its output
// layer. target_type must not be null, as it is dereferenced for the label transformation.
OVEXClassifier::OVEXClassifier(
    const ColumnDataTypes& data_types,
    const UserTemporalRelationships& temporal_relationships,
    const std::string& target, const CategoricalDataTypePtr& target_type,
    uint32_t n_target_classes, bool integer_target,
    const TabularOptions& tabular_options,
    const std::optional<std::string>& model_config, const OptionMap& options) {
  bool sigmoid_bce = options.get<bool>("sigmoid_bce", "boolean", false);
  auto model = buildModel(tabular_options.input_dim, n_target_classes, options,
                          model_config, sigmoid_bce, /* mach= */ false);
  bool freeze = options.get<bool>("freeze_hash_tables", "boolean", true);
  _classifier = std::make_shared<utils::Classifier>(model, freeze);

  auto label_transform = labelTransformation(
      target, *target_type, n_target_classes, integer_target, _label_vocab_key);
  auto relationships = makeTemporalRelationships(
      data_types, temporal_relationships, tabular_options.lookahead);
  // Softmax outputs form a distribution, so the label weights of a sample must add up to one: two
  // labels get 0.5 each. With other outputs each class is scored on its own, and the same two
  // labels get 1.0 each.
  auto fill = hasSoftmaxOutput(model) ? data::ValueFillType::SumToOne
                                      : data::ValueFillType::Ones;
  _featurizer = std::make_shared<Featurizer>(
      data_types, relationships, target, label_transform,
      data::OutputColumnsList{data::OutputColumns(kLabelColumn, fill)},
      tabular_options);
}

// Mirrors toArchive: the classifier's entries sit at the top level of the archive and the
// featurizer is nested under its own key.
OVEXClassifier::OVEXClassifier(const ar::Archive& archive)
    : _classifier(utils::Classifier::fromArchive(archive)),
      _featurizer(Featurizer::fromArchive(*archive.get("featurizer"))) {}

py::object OVEXClassifier::train(const dataset::DataSourcePtr& data,
                                 float learning_rate, uint32_t epochs,
                                 const std::vector<std::string>& train_metrics,
                                 const dataset::DataSourcePtr& val_data,
                                 const std::vector<std::string>& val_metrics,
                                 const std::vector<CallbackPtr>& callbacks,
                                 TrainOptions options,
                                 const tovel::DistributedCommPtr& comm,
                                 const py::dict& kwargs) {
  // Both keywords are read before a loader is built, so a value that fails to convert stops the
  // call before training starts.
  auto splade = getSpladeConfig(kwargs);
  bool splade_in_validation = useSpladeInValidation(kwargs);

  auto train_loader = _featurizer->getDataLoader(
      data, options.batch_size.value_or(kDefaultBatchSize), /* shuffle= */ true,
      options.verbose, splade, options.shuffle_config.min_vecs_in_buffer,
      options.shuffle_config.seed);

  auto val_loader =
      validationLoader(*_featurizer, val_data, options, splade,
                       splade_in_validation);
  return _classifier->train(train_loader, epochs, train_metrics, val_loader,
                            val_metrics, callbacks, options, learning_rate,
                            comm);
}

// Gives null when there is no validation data, and the callers pass that null on to the
// classifier's train. The batch size is fixed, so a run with a training batch size of 256 still
// validates in batches of 2048. The splade configuration is dropped unless splade_in_validation is
// set, even when training uses it.
data::LoaderPtr validationLoader(
    Featurizer& featurizer, const dataset::DataSourcePtr& val_data,
    const TrainOptions& options,
    const std::shared_ptr<data::SpladeConfig>& splade,
    bool splade_in_validation) {
  if (!val_data) {
    return nullptr;
  }
  return featurizer.getDataLoader(val_data, kDefaultBatchSize,
                                  /* shuffle= */ false, options.verbose,
                                  splade_in_validation ? splade : nullptr,
                                  kShuffleBufferSize, randomEngineDraw());
}

// Differs from train only in the training loader, which draws on the strong and weak columns.
// Validation data still goes through the ordinary loader, so it needs the same columns as in
// train, including the target.
py::object OVEXClassifier::coldstart(
    const dataset::DataSourcePtr& data,
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    std::optional<data::VariableLengthConfig> variable_length,
    float learning_rate, uint32_t epochs,
    const std::vector<std::string>& train_metrics,
    const dataset::DataSourcePtr& val_data,
    const std::vector<std::string>& val_metrics,
    const std::vector<CallbackPtr>& callbacks, TrainOptions options,
    const tovel::DistributedCommPtr& comm, const py::dict& kwargs) {
  auto splade = getSpladeConfig(kwargs);
  bool splade_in_validation = useSpladeInValidation(kwargs);

  auto train_loader = _featurizer->getColdStartDataLoader(
      data, strong_column_names, weak_column_names, std::move(variable_length),
      splade, /* fast_approximation= */ false,
      options.batch_size.value_or(kDefaultBatchSize), /* shuffle= */ true,
      options.verbose, options.shuffle_config.min_vecs_in_buffer,
      options.shuffle_config.seed);
  auto val_loader =
      validationLoader(*_featurizer, val_data, options, splade,
                       splade_in_validation);
  return _classifier->train(train_loader, epochs, train_metrics, val_loader,
                            val_metrics, callbacks, options, learning_rate,
                            comm);
}

py::object OVEXClassifier::embeddingRepresentation(
    const MapInputBatch& samples) {
  return _classifier->embedding(_featurizer->featurizeInputBatch(samples));
}

// The embedding of a class is the weight vector of its neuron in the output layer, which is why
// the model must have a single fully connected output. The label is resolved first, so a bad label
// is reported before an unsuitable architecture.
py::object OVEXClassifier::getEntityEmbedding(const Label& label) {
  uint32_t id = labelToId(label);
  auto layer = singleFullyConnectedOutput(_classifier->model());
  if (!layer) {
    throw std::invalid_argument(
        "This OVEX architecture currently doesn't support getting entity "
        "embeddings.");
  }
  auto weights = layer->kernel()->neuronWeights(id);
  // The values are copied into an array that owns its memory, so Python can keep or change it
  // without touching the model's weights.
  py::array_t<float> array(static_cast<py::ssize_t>(weights.size()));
  std::copy(weights.begin(), weights.end(), array.mutable_data());
  return std::move(array);
}

std::string OVEXClassifier::className(uint32_t class_id) {
  const auto& state = _featurizer->state();
  auto labels = _classifier->model()->labelDims();
  // The range check applies only when the model has exactly one label dimension. With 10 classes,
  // id 9 passes and id 10 is refused.
  if (labels.size() == 1 && class_id >= labels[0]) {
    throw std::invalid_argument(notBelow("class_id", class_id,
                                         "n_target_classes", labels[0],
                                         "class ids"));
  }
  // Without a vocabulary there are no names to look up, so id 7 is returned as "7".
  if (!state->containsVocab(_label_vocab_key)) {
    return std::to_string(class_id);
  }
  // An id in range may still have no name, as when 10 classes are declared but only 6 names have
  // been seen; the second argument is the text for that case.
  return state->getVocab(_label_vocab_key)
      ->getString(class_id, "[UNSEEN CLASS]");
}

// Performs one full optimisation step. The update must follow trainOnBatch, which computes the
// gradients it applies. No metrics are gathered, so the result is None.
py::object OVEXClassifier::trainBatch(const MapInputBatch& batch,
                                      float learning_rate) {
  auto [inputs, labels] = _featurizer->featurizeTrainingBatch(batch);
  const auto& model = _classifier->model();
  model->trainOnBatch(inputs, labels);
  model->updateParameters(learning_rate);
  return py::none();
}

void OVEXClassifier::setOutputSparsity(float sparsity,
                                       bool rebuild_hash_tables) {
  setOutputLayerSparsity(_classifier->model(), sparsity, rebuild_hash_tables);
}

py::object OVEXClassifier::evaluate(const dataset::DataSourcePtr& data,
                                    const std::vector<std::string>& metrics,
                                    bool sparse_inference, bool verbose,
                                    const py::dict& kwargs) {
  // Unlike validation during training, evaluation applies the splade configuration whenever one is
  // given; use_splade_in_validation is not consulted.
  auto loader = _featurizer->getDataLoader(
      data, kDefaultBatchSize, /* shuffle= */ false, verbose,
      getSpladeConfig(kwargs), kShuffleBufferSize, randomEngineDraw());
  return _classifier->evaluate(loader, metrics, sparse_inference, verbose);
}

py::object OVEXClassifier::predict(const MapInput& sample,
                                   bool sparse_inference,
                                   bool return_predicted_class,
                                   std::optional<uint32_t> top_k) {
  // The single flag tells the shared predict call that these tensors hold one sample; predictBatch
  // passes false for the same call.
  return _classifier->predict(_featurizer->featurizeInput(sample),
                              sparse_inference, return_predicted_class,
                              /* single= */ true, top_k);
}

py::object OVEXClassifier::predictBatch(const MapInputBatch& samples,
                                        bool sparse_inference,
                                        bool return_predicted_class,
                                        std::optional<uint32_t> top_k) {
  return _classifier->predict(_featurizer->featurizeInputBatch(samples),
                              sparse_inference, return_predicted_class,
                              /* single= */ false, top_k);
}

void OVEXClassifier::checkLoaded() const {
  _featurizer->checkAgreement(*_classifier->model());
  // Class names are read from the vocabulary a categorical target fills.
  TransformationRoad labels("label_transform",
                            {_featurizer->labelTransform().get()});
  // An integer cast keeps no state, so there is nothing to require. A string lookup does, and its
  // vocabulary must sit under the key that className and labelToId read.
  if (!labels.stateKeys().empty()) {
    requireStateKey(labels, _label_vocab_key, "the class names");
  }
}

ar::ConstArchivePtr OVEXClassifier::toArchive(bool with_optimizer) {
  // The extra entries are added to the classifier's own map, so their keys must not clash with
  // those it writes. The "featurizer" key is the one the archive constructor looks up.
  auto map = _classifier->toArchive(with_optimizer);
  map->set("type", ar::Value<std::string>::make("ovex_classifier"));
  map->set("featurizer", _featurizer->toArchive());
  return map;
}

std::vector<std::pair<std::string, float>> OVEXClassifier::explain(
    const MapInput& sample, const std::optional<Label>& target_class) {
  // Stays empty when no target class is given, which leaves the choice of neuron to explainSample.
  std::optional<uint32_t> neuron;
  if (target_class) {
    neuron = labelToId(*target_class);
  }
  return rca::explainSample(*_featurizer, _classifier->model(), sample, neuron);
}

void OVEXClassifier::saveCppClassifier(const std::string& save_path) {
  // Built first: its checks refuse a model before any file is touched.
  CppClassifier classifier(_featurizer, _classifier->model(),
                           _classifier->binaryPredictionThreshold());
  classifier.save(save_path);
}

void OVEXClassifier::setModel(const tovel::ModelPtr& model) {
  // The check comes before the swap, so a refused model leaves the current one in place.
  verifyCanSetModel(_classifier->model(), model);
  _classifier->setModel(model);
}

// Workers featurize separately, so state built up from the data can differ between them. One
// worker could give id 0 to "cat" while another gives it to "dog", and their gradients would then
// update the same neuron for different classes. Temporal histories depend on the rows a worker has
// seen in the same way.
void OVEXClassifier::verifyCanDistribute() {
  if (_featurizer->state()->containsVocab(_label_vocab_key)) {
    throw std::invalid_argument(
        "OVEX with a categorical target cannot be trained in distributed "
        "setting without integer_target=True. Please convert the categorical "
        "target column into an integer target to train OVEX in a distributed "
        "setting.");
  }
  if (_featurizer->hasTemporalTransformations()) {
    throw std::invalid_argument(
        "OVEX with temporal relationships cannot be trained in a distributed "
        "setting.");
  }
}

// Accepts just the form of label the model was trained with: a string when the vocabulary exists,
// an integer when it does not. A mismatch throws instead of being converted, so the string "3" is
// not taken as id 3 under an integer target.
uint32_t OVEXClassifier::labelToId(const Label& label) const {
  const auto& state = _featurizer->state();
  bool has_vocab = state->containsVocab(_label_vocab_key);
  if (const auto* name = std::get_if<std::string>(&label)) {
    if (!has_vocab) {
      throw std::invalid_argument(
          "Received a string but integer_target is set to True. Target must "
          "be passed in as an integer.");
    }
    auto& vocab = state->getVocab(_label_vocab_key);
    auto max_size = vocab->maxSize();
    // A full vocabulary has no id left for a new name, so it is only searched. With a limit of 3
    // and three names stored, a stored name returns its id and a fourth is refused with the class
    // count in the message. getUid is reached only while there is room or no limit is set.
    if (max_size && vocab->size() >= *max_size) {
      if (auto id = vocab->findUid(*name)) {
        return *id;
      }
      throw std::invalid_argument(
          "Class '" + *name + "' is not among the model's " +
          std::to_string(*max_size) +
          (*max_size == 1 ? " class" : " classes") + " (n_target_classes=" +
          std::to_string(*max_size) + ").");
    }
    return vocab->getUid(*name);
  }
  if (const auto* id = std::get_if<uint32_t>(&label)) {
    if (has_vocab) {
      throw std::invalid_argument(
          "Received an integer but integer_target is set to False (it is "
          "False by default). Target must be passed in as a string.");
    }
    return *id;
  }
  // Both alternatives of Label return or throw above, so only a variant left without a value by an
  // exception gets here.
  throw std::invalid_argument("Invalid entity type.");
}

namespace {
// These strings serve both as the keys read from the keyword arguments and as the names reported
// to the binding, which keeps the two in step.
constexpr const char* kSpladeConfig = "splade_config";
constexpr const char* kSpladeInValidation = "use_splade_in_validation";
}  // namespace

// A missing keyword and an explicit None mean the same: a null result, which the loaders receive
// as no splade configuration.
std::shared_ptr<data::SpladeConfig> getSpladeConfig(const py::dict& kwargs) {
  if (!kwargs.contains(kSpladeConfig) || kwargs[kSpladeConfig].is_none()) {
    return nullptr;
  }
  return std::make_shared<data::SpladeConfig>(
      python::castNamed<data::SpladeConfig>(kwargs[kSpladeConfig],
                                            kSpladeConfig));
}

// Missing or None counts as false, so passing splade_config alone affects the training loader and
// not the validation loader.
bool useSpladeInValidation(const py::dict& kwargs) {
  if (!kwargs.contains(kSpladeInValidation) ||
      kwargs[kSpladeInValidation].is_none()) {
    return false;
  }
  return python::castNamed<bool>(kwargs[kSpladeInValidation],
                                 kSpladeInValidation);
}

// Must match what the calls really read, since the binding warns about names not listed here.
// Evaluation reads the configuration alone; training and cold start read both keywords.
std::vector<std::string> spladeKeywordArguments(
    OVEXBackend::KeywordCall call) {
  if (call == OVEXBackend::KeywordCall::Evaluate) {
    return {kSpladeConfig};
  }
  return {kSpladeConfig, kSpladeInValidation};
}

std::vector<std::string> OVEXClassifier::keywordArguments(
    KeywordCall call) const {
  return spladeKeywordArguments(call);
}

// ------------------------------------------------------------ older body

void OVEXClassifier::save(ar::BinaryOutputArchive& archive,
                         uint32_t class_version) const {
  writeOlderHead(archive, class_version, kOlderClassVersion,
                 "OVEX_CLASSIFIER");
  // The order of these two fields is part of the stored layout, so load has to read them in the
  // same order, after the head.
  archive(_classifier, _featurizer);
}

void OVEXClassifier::load(ar::BinaryInputArchive& archive, uint32_t class_version) {
  readOlderHead(archive, class_version, kOlderClassVersion,
                "OVEX_CLASSIFIER");
  archive(_classifier, _featurizer);
  // A stored shared pointer can be null, and the other methods dereference both members without
  // testing them, so an incomplete object is refused here.
  requireOlderFields(_classifier && _featurizer, "classification");
}

}  // namespace velmora::automl::ovex

VELMORA_REGISTER_VERSIONED_OLDER_BACKEND(OVEXClassifier)

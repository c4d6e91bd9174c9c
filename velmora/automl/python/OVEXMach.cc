/*
 * Trains and queries a classifier whose network scores hash buckets instead of classes, with an
 * index that maps a class id to several of those buckets. Input passes through _featurizer into
 * tensors, through the network in _classifier into bucket activations, and through the index back
 * to classes when a prediction is decoded. The index lives in the featurizer's state, so label
 * featurization and decoding share one mapping. Its range has to match the network's output layer,
 * and changes to it are followed by updateSamplingStrategy. An optional store, _rlhf_sampler,
 * keeps samples of documents that feedback training mixes in with its new rows.
 */
#include <velmora/automl/python/OVEXMach.h>

#include <velmora/automl/python/OlderBackendLayout.h>

#include <velmora/automl/ReservedColumns.h>
#include <velmora/automl/ovex/BackendNetworks.h>
#include <velmora/automl/python/MachOperations.h>
#include <velmora/automl/python/OVEXClassifier.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/python/NumpyConversions.h>
#include <velmora/core/sampling/DWTASamplingConfig.h>
#include <velmora/core/sampling/MachIndexInsertions.h>
#include <velmora/core/sampling/MachNeuronIndex.h>
#include <velmora/core/train/LambdaOnStoppedCallback.h>
#include <velmora/core/train/Trainer.h>
#include <velmora/data/transformations/TextCompat.h>
#include <velmora/dataset/HeldLines.h>
#include <velmora/utils/NamedBadAlloc.h>
#include <velmora/utils/ParallelExceptions.h>
#include <velmora/utils/QuotedText.h>
#include <velmora/utils/Random.h>
#include <velmora/utils/SourceRewind.h>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace velmora::automl::ovex {

using mach::checkOutputMatchesIndex;
using mach::outputLayer;

namespace {

// Limit passed to one collection of balancing samples from a data source. What the store itself
// may keep is governed separately, by the two sizes given to enableRlhf.
constexpr size_t kMaxBalancingSamples = 100000;

const char* const kNoIndex = "Transformation state does not contain MachIndex.";

// Reads a count that toArchive wrote in 64 bits and narrows it to the 32 bits the members hold.
// The range check comes before the cast because 4294967296, for example, would narrow to 0, a
// value that is refused as well.
uint32_t decodeParam(const ar::Archive& archive, const std::string& key) {
  uint64_t value = archive.getAs<uint64_t>(key);
  if (value == 0 || value > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("Invalid value " + std::to_string(value) +
                                " for " + quotedText(key) +
                                " in the saved model.");
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

// ------------------------------------------------------------ construction

OVEXMach::OVEXMach(
    const ColumnDataTypes& data_types,
    const UserTemporalRelationships& temporal_tracking_relationships,
    const std::string& target_name, const CategoricalDataTypePtr& target_config,
    uint32_t n_target_classes, bool integer_target,
    const TabularOptions& tabular_options,
    const std::optional<std::string>& model_config, OptionMap user_args) {
  (void)target_config;
  // The network and the featurizer are both built from this copy, so a preset that changes
  // input_dim reaches both and the hashing range stays equal to the network's input width.
  TabularOptions featurizer_options = tabular_options;

  // The preset is written into user_args before the options below are read. The output width, hash
  // count and rlhf flag therefore come from here and their defaults do not apply; buildModel
  // receives the same map.
  if (user_args.get<bool>("norvax", "boolean", false)) {
    user_args.set("embedding_dimension", uint32_t{2048});
    user_args.set("extreme_output_dim", uint32_t{50000});
    user_args.set("extreme_num_hashes", uint32_t{8});
    user_args.set("use_tanh", true);
    user_args.set("rlhf", true);
    user_args.set("hidden_bias", false);
    user_args.set("output_bias", false);
    // The featurizer hashes into the network's input range.
    featurizer_options.input_dim = 50000;
  }

  // Small class counts get one bucket per class and larger ones share buckets: 4999 classes give
  // 4999 buckets, 5000 give 200 and 100000 give 4000. An explicit extreme_output_dim takes the
  // place of the derived value.
  uint32_t output_dim = user_args.get<uint32_t>(
      "extreme_output_dim", "integer",
      n_target_classes < 5000 ? n_target_classes : n_target_classes / 25);
  uint32_t num_hashes =
      user_args.get<uint32_t>("extreme_num_hashes", "integer", 7);
  // This one flag selects both the loss in buildModel and the fill of the label values in the
  // featurizer below. With softmax a row's label values sum to one; with the sigmoid loss each
  // labelled bucket gets a one. The two uses have to change together.
  bool softmax = user_args.get<bool>("softmax", "bool", false);

  auto model = buildModel(featurizer_options.input_dim, output_dim, user_args,
                          model_config, /* use_sigmoid_bce= */ !softmax,
                          /* mach= */ true);
  // The returned layer is dropped. The call is made for its check, so that a network whose output
  // layer does not fit is refused before a classifier is built around it.
  outputLayer(model);

  bool freeze = user_args.get<bool>("freeze_hash_tables", "boolean", true);
  _classifier = std::make_shared<utils::Classifier>(model, freeze);

  if (!integer_target) {
    throw std::invalid_argument(
        "Option 'integer_target=True' must be specified when using extreme "
        "classification options.");
  }

  if (num_hashes == 0) {
    throw std::invalid_argument("Cannot have num_hashes=0.");
  }
  // A class needs num_hashes buckets to choose from. With 5 target classes and no options the
  // width is 5 and the hash count 7, so construction stops here; such a model needs a smaller
  // extreme_num_hashes or a larger extreme_output_dim.
  if (num_hashes > output_dim) {
    throw std::invalid_argument("Can't have more hashes than buckets");
  }
  auto index = std::make_shared<dataset::mach::MachIndex>(output_dim,
                                                          num_hashes);
  // The seed is set while the index is still empty, before any id has been given buckets.
  if (user_args.contains("mach_index_seed")) {
    index->setSeed(user_args.get<uint32_t>("mach_index_seed", "integer"));
  }

  auto relationships =
      makeTemporalRelationships(data_types, temporal_tracking_relationships,
                                featurizer_options.lookahead);
  _featurizer = std::make_shared<MachFeaturizer>(
      data_types, relationships, target_name, index, featurizer_options,
      softmax ? data::ValueFillType::SumToOne : data::ValueFillType::Ones);

  _mach_sampling_threshold =
      user_args.get<float>("mach_sampling_threshold", "float", 0.01f);

  // Reads the network, the index inside the featurizer and the threshold, so it can only run once
  // all three are set.
  updateSamplingStrategy();

  // The norvax preset switches this on too. enableRlhf takes the input width from the network and
  // the bucket range from the index, which is why it comes last.
  if (user_args.get<bool>("rlhf", "bool", false)) {
    uint32_t docs = user_args.get<uint32_t>("rlhf_balancing_docs", "int", 1000);
    uint32_t per_doc =
        user_args.get<uint32_t>("rlhf_balancing_samples_per_doc", "int", 10);
    enableRlhf(docs, per_doc);
  }
}

// Assembles a model from the parts of a converted one. The network and the decode settings are
// taken as they are, and a text-only featurizer is put together from the settings of the text
// block. Pointers and optional parts are tested before they are dereferenced, and a balancing
// store is made only when the source carries one.
OVEXMach::OVEXMach(const MachConversionInfo& info)
    : _classifier(info.classifier),
      _default_top_k_to_return(info.default_top_k_to_return),
      _num_buckets_to_eval(info.num_buckets_to_eval),
      _mach_sampling_threshold(info.mach_sampling_threshold) {
  if (!_classifier) {
    throw std::invalid_argument("Cannot convert a model without a network.");
  }
  if (!info.text_block) {
    throw std::invalid_argument("Cannot convert non text based models.");
  }
  const auto& block = *info.text_block;
  auto text = std::make_shared<data::TextCompat>(
      info.text_column, kFeaturizedIndices, kFeaturizedValues,
      block.tokenizer(), block.encoder(), block.lowercase(),
      block.featureDim(), info.input_hash_range);
  // The text transformation writes to kFeaturizedIndices and kFeaturizedValues, and the output
  // list reads the same two columns. The balancing store further down is given these names as
  // well, so its rows can be joined with freshly featurized ones.
  _featurizer = std::make_shared<MachFeaturizer>(
      text,
      data::OutputColumnsList{
          data::OutputColumns(kFeaturizedIndices, kFeaturizedValues)},
      info.label_column, info.mach_index, info.csv_delimiter,
      info.label_delimiter, data::ValueFillType::Ones);
  // The index was handed to the featurizer without a test, so a missing one shows up here, before
  // the comparison with the output layer dereferences it.
  auto index = machIndex();
  if (!index) {
    throw std::invalid_argument(kNoIndex);
  }
  checkOutputMatchesIndex(*outputLayer(_classifier->model()), *index);
  if (info.balancing_samples) {
    auto input_dims = _classifier->model()->inputDims();
    if (input_dims.empty()) {
      throw std::invalid_argument("The model has no input.");
    }
    _rlhf_sampler = RLHFSampler::fromV1(
        kFeaturizedIndices, kFeaturizedValues, kMachLabels, kMachDocIds,
        input_dims.front(), index->outputRange(), *info.balancing_samples);
  }
}

namespace {

// The saved index's bucket count is checked against the model before the
// index is built, so a damaged count cannot decide what the load allocates.
MachFeaturizerPtr featurizerMatching(const ar::Archive& archive,
                                     const utils::Classifier& classifier) {
  const auto& featurizer = *archive.get("featurizer");
  mach::checkOutputMatchesArchivedState(*outputLayer(classifier.model()),
                                        Featurizer::archivedState(featurizer));
  return MachFeaturizer::fromArchive(featurizer);
}

}  // namespace

// The featurizer's initialiser dereferences _classifier. Members are initialised in the order the
// class declares them, whatever the order of this list, so _classifier has to stay declared before
// _featurizer.
OVEXMach::OVEXMach(const ar::Archive& archive)
    : _classifier(utils::Classifier::fromArchive(archive)),
      _featurizer(featurizerMatching(archive, *_classifier)),
      _default_top_k_to_return(decodeParam(archive, "default_top_k_to_return")),
      _num_buckets_to_eval(decodeParam(archive, "num_buckets_to_eval")),
      _mach_sampling_threshold(
          archive.getAs<float>("mach_sampling_threshold")) {
  // The saved form of the index was compared with the network before it was built; this repeats
  // the comparison on the index that was actually built.
  checkOutputMatchesIndex(*outputLayer(_classifier->model()), *machIndex());
  if (archive.contains("balancing_samples")) {
    _rlhf_sampler =
        RLHFSampler::fromArchive(*archive.get("balancing_samples"));
  }
}

std::unique_ptr<OVEXMach> OVEXMach::fromArchive(const ar::Archive& archive) {
  return std::make_unique<OVEXMach>(archive);
}

void OVEXMach::checkLoaded() const {
  _featurizer->checkAgreement(*_classifier->model());
}

// Extends the classifier's own map, so the network and the extra keys sit side by side and the
// archive constructor can hand the same archive to Classifier::fromArchive. The two decode counts
// are written as uint64_t because decodeParam reads that type. The balancing_samples key is left
// out when there is no store, and the constructor tests for it.
ar::ConstArchivePtr OVEXMach::toArchive(bool with_optimizer) {
  auto map = _classifier->toArchive(with_optimizer);
  map->set("type", ar::Value<std::string>::make("ovex_mach"));
  map->set("featurizer", _featurizer->toArchive());
  map->set("default_top_k_to_return",
           ar::Value<uint64_t>::make(_default_top_k_to_return));
  map->set("num_buckets_to_eval",
           ar::Value<uint64_t>::make(_num_buckets_to_eval));
  map->set("mach_sampling_threshold",
           ar::Value<float>::make(_mach_sampling_threshold));
  if (_rlhf_sampler) {
    map->set("balancing_samples", _rlhf_sampler->toArchive());
  }
  return map;
}

// ------------------------------------------------------ model and index

OVEXMach::MachIndexPtr OVEXMach::machIndex() const {
  // Fetched from the featurizer's state on each call instead of being cached in a member, because
  // setIndex replaces the pointer there and a cached one would go on naming the old index.
  return _featurizer->state()->machIndex();
}

// Brings the output layer's sampling into line with the current index and threshold. A method that
// inserts, erases or replaces index entries, or sets the threshold, has to call this afterwards,
// otherwise sparse training would go on with a choice made for the earlier contents.
void OVEXMach::updateSamplingStrategy() {
  mach::updateSamplingStrategy(_classifier->model(), machIndex(),
                               _mach_sampling_threshold);
}

// Both checks run before the assignment, so a refused model leaves the current network in place.
void OVEXMach::setModel(const tovel::ModelPtr& model) {
  outputLayer(model);
  verifyCanSetModel(_classifier->model(), model);
  _classifier->setModel(model);
}

void OVEXMach::verifyCanDistribute() {
  if (_featurizer->hasTemporalTransformations()) {
    throw std::invalid_argument(
        "OVEX with temporal relationships cannot be trained in a distributed "
        "setting.");
  }
}

TextDatasetConfig OVEXMach::textDatasetConfig() {
  return _featurizer->textDatasetConfig();
}

// Creates the balancing store with the shape of the network's input and the index's range; samples
// arrive later through addBalancingSamples. If a store exists already the call returns quietly and
// keeps it, with its samples and its old sizes. A zero per-document count is refused even then,
// since that test comes first.
void OVEXMach::enableRlhf(size_t num_balancing_docs,
                          size_t num_balancing_samples_per_doc) {
  if (num_balancing_samples_per_doc == 0) {
    throw std::invalid_argument(
        "The number of balancing samples per document must be at least 1.");
  }
  if (_rlhf_sampler) {
    return;
  }
  auto input_dims = _classifier->model()->inputDims();
  if (input_dims.empty()) {
    throw std::invalid_argument("The model has no input.");
  }
  auto index = machIndex();
  _rlhf_sampler.emplace(kFeaturizedIndices, kFeaturizedValues, kMachLabels,
                        kMachDocIds, input_dims.front(), index->outputRange(),
                        num_balancing_docs, num_balancing_samples_per_doc);
}

// ---------------------------------------------------------------- training

tovel::metrics::MetricMap OVEXMach::getMetrics(
    const std::vector<std::string>& names, const std::string& prefix) {
  // Class metrics have to go from buckets back to classes, hence the index and
  // _num_buckets_to_eval next to the model. The prefix keeps training and validation entries apart
  // in the history.
  return mach::metrics(_classifier->model(), machIndex(), _num_buckets_to_eval,
                       names, prefix);
}

// Does nothing without a store, so the training methods can call it unconditionally. The source is
// rewound before reading, because earlier steps may have consumed it, and again afterwards, so
// that the training that follows starts at the first row.
void OVEXMach::addBalancingSamples(
    const dataset::DataSourcePtr& data,
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::optional<data::VariableLengthConfig>& variable_length) {
  if (!_rlhf_sampler) {
    return;
  }
  data->restart();
  auto samples = _featurizer->getBalancingSamples(
      data, strong_column_names, weak_column_names, variable_length,
      kMaxBalancingSamples);
  _rlhf_sampler->addSamples(samples);
  restartFor("collecting balancing samples before training",
             [&] { data->restart(); });
}

py::object OVEXMach::train(const dataset::DataSourcePtr& data,
                           float learning_rate, uint32_t epochs,
                           const std::vector<std::string>& train_metrics,
                           const dataset::DataSourcePtr& val_data,
                           const std::vector<std::string>& val_metrics,
                           const std::vector<CallbackPtr>& callbacks,
                           TrainOptions options,
                           const tovel::DistributedCommPtr& comm,
                           const py::dict& kwargs) {
  // Bad metric names or a model of the wrong shape fail before the index or
  // the store change.
  auto train_objects = getMetrics(train_metrics, "train_");
  auto val_objects = getMetrics(val_metrics, "val_");
  auto splade = getSpladeConfig(kwargs);
  bool splade_in_validation = useSpladeInValidation(kwargs);

  // Ids and samples are read before training: one pass over a pipe is held.
  auto source = dataset::rereadable(data, val_data);
  // The order matters: labels are turned into buckets through the index, so new ids have to be in
  // it before balancing samples are collected or a training loader is made. The sampling is
  // refreshed as soon as the index has grown.
  _featurizer->insertNewDocIds(source);
  updateSamplingStrategy();
  addBalancingSamples(source, {}, {}, std::nullopt);

  auto train_loader = _featurizer->getDataLoader(
      source, options.batch_size.value_or(kDefaultBatchSize), /* shuffle= */ true,
      options.verbose, splade, options.shuffle_config.min_vecs_in_buffer,
      options.shuffle_config.seed);
  auto val_loader = validationLoader(*_featurizer, val_data, options, splade,
                                     splade_in_validation);

  return _classifier->trainWithDataLoader(train_loader, epochs, train_objects,
                                          val_loader, val_objects, callbacks,
                                          options, learning_rate, comm);
}

// Runs a single parameter update on a batch that may name ids the index has not seen.
py::object OVEXMach::trainBatch(const MapInputBatch& batch,
                                float learning_rate) {
  // The labels are featurized through the index, so the new ids go in
  // first; a row refused then takes them out again.
  auto inserted = _featurizer->insertNewDocIds(batchTable(batch));
  auto [inputs, labels] = [&] {
    try {
      return _featurizer->featurizeTrainingBatch(batch);
    } catch (...) {
      // Erases just the ids this call added, so classes known before keep their buckets. The
      // sampling has not been refreshed at this point and needs no undoing.
      machIndex()->erase(inserted);
      throw;
    }
  }();
  updateSamplingStrategy();
  const auto& model = _classifier->model();
  model->trainOnBatch(inputs, labels);
  model->updateParameters(learning_rate);
  return py::none();
}

// Here the batch already gives buckets as its labels. No ids enter the index, so unlike trainBatch
// this needs neither a rollback nor a refresh of the sampling.
py::object OVEXMach::trainWithHashes(const MapInputBatch& batch,
                                     float learning_rate) {
  auto [inputs, labels] = _featurizer->featurizeTrainWithHashesBatch(batch);
  const auto& model = _classifier->model();
  model->trainOnBatch(inputs, labels);
  model->updateParameters(learning_rate);
  return py::none();
}

std::vector<std::string> OVEXMach::keywordArguments(KeywordCall call) const {
  return spladeKeywordArguments(call);
}

py::object OVEXMach::evaluate(const dataset::DataSourcePtr& data,
                              const std::vector<std::string>& metrics,
                              bool sparse_inference, bool verbose,
                              const py::dict& kwargs) {
  // Shuffling is off, so rows are evaluated in the order of the source; the buffer size and the
  // seed only complete the loader's argument list.
  auto loader = _featurizer->getDataLoader(
      data, kDefaultBatchSize, /* shuffle= */ false, verbose,
      getSpladeConfig(kwargs), kShuffleBufferSize, randomEngineDraw());
  return _classifier->evaluateWithDataLoader(
      loader, getMetrics(metrics, "val_"), sparse_inference, verbose);
}

// Trains on text columns instead of a query column, in one or more passes. With variable_length
// set, five epochs become five passes of one epoch, each with a new loader; without it they are
// one pass of five. The index, the sampling and the balancing store are brought up to date once,
// before the first pass.
py::object OVEXMach::coldstart(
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
  // Checked before anything changes; built anew for every pass below.
  getMetrics(train_metrics, "train_");
  // The returned metrics are discarded in both calls; a bad name throws here, before the index
  // grows.
  getMetrics(val_metrics, "val_");

  // Ids and samples are read before training: one pass over a pipe is held.
  auto source = dataset::rereadable(data, val_data);

  _featurizer->insertNewDocIds(source);
  updateSamplingStrategy();
  addBalancingSamples(source, strong_column_names, weak_column_names,
                      variable_length);

  auto splade = getSpladeConfig(kwargs);
  bool splade_in_validation = useSpladeInValidation(kwargs);
  auto val_loader = validationLoader(*_featurizer, val_data, options, splade,
                                     splade_in_validation);

  // A callback's stop request ends the whole cold start, not one pass.
  bool stopped = false;
  // A copy, so that the extra callback does not end up in the caller's list. It holds a reference
  // to the local stopped, so it must not be called after this method returns.
  auto all_callbacks = callbacks;
  all_callbacks.push_back(
      std::make_shared<tovel::callbacks::LambdaOnStoppedCallback>(
          [&stopped] { stopped = true; }));

  // Variable-length slices are drawn afresh for every epoch.
  uint32_t epochs_per_pass = variable_length ? 1 : epochs;
  py::object result = py::dict();
  // With zero epochs the body never runs and the empty dict is returned, which also means a step
  // of zero cannot loop forever.
  for (uint32_t done = 0; done < epochs && !stopped;
       done += epochs_per_pass) {
    auto loader = _featurizer->getColdStartDataLoader(
        source, strong_column_names, weak_column_names, variable_length, splade,
        /* fast_approximation= */ false,
        options.batch_size.value_or(kDefaultBatchSize), /* shuffle= */ true,
        options.verbose, options.shuffle_config.min_vecs_in_buffer,
        options.shuffle_config.seed);
    result = _classifier->trainWithDataLoader(
        loader, epochs_per_pass, getMetrics(train_metrics, "train_"),
        val_loader, getMetrics(val_metrics, "val_"), all_callbacks, options,
        learning_rate, comm);
    // Rewinds only when another pass will follow. The validation loader is shared by the passes,
    // unlike the training loader, and would otherwise be at its end when the next pass validates.
    if (done + epochs_per_pass < epochs && !stopped) {
      restartFor(kFurtherEpochLoopPass, [&] {
        source->restart();
        if (val_loader) {
          val_loader->restart();
        }
      });
    }
  }
  return result;
}

// -------------------------------------------------------------- prediction

tovel::TensorPtr OVEXMach::forward(const MapInputBatch& samples,
                                   bool use_sparsity) {
  // Common path for prediction, scoring and hash queries: featurize the samples without labels,
  // run the network, and keep its first output, with one row per sample.
  return _classifier->model()
      ->forward(_featurizer->featurizeInputBatch(samples), use_sparsity)
      .at(0);
}

std::vector<OVEXMach::Prediction> OVEXMach::predictImpl(
    const MapInputBatch& samples, bool sparse_inference,
    bool return_predicted_class, std::optional<uint32_t> top_k) {
  // Decoding gives a ranked list of classes per row and not a single class, so the flag is refused
  // before the network runs.
  if (return_predicted_class) {
    throw std::invalid_argument(
        "OVEX Extreme Classification does not support the "
        "return_predicted_class flag.");
  }
  auto output = forward(samples, sparse_inference);
  // top_k applies to this call alone; when it is empty the stored default decides how many classes
  // come back.
  return mach::decode(*output, *machIndex(), top_k, _default_top_k_to_return,
                      _num_buckets_to_eval);
}

py::object OVEXMach::predict(const MapInput& sample, bool sparse_inference,
                             bool return_predicted_class,
                             std::optional<uint32_t> top_k) {
  return mach::predictionToPy(
      predictImpl({sample}, sparse_inference, return_predicted_class, top_k)
          .at(0));
}

py::object OVEXMach::predictBatch(const MapInputBatch& samples,
                                  bool sparse_inference,
                                  bool return_predicted_class,
                                  std::optional<uint32_t> top_k) {
  return mach::predictionsToPy(
      predictImpl(samples, sparse_inference, return_predicted_class, top_k));
}

py::object OVEXMach::predictActivationsBatch(const MapInputBatch& samples,
                                             bool sparse_inference) {
  // With single_row_to_vector set, a lone sample gives a one-dimensional array and not a matrix
  // with one row.
  return python::tensorToNumpy(forward(samples, sparse_inference),
                               /* single_row_to_vector= */ true);
}

py::object OVEXMach::scoreBatch(const MapInputBatch& samples,
                                const std::vector<std::vector<Label>>& classes,
                                std::optional<uint32_t> top_k) {
  // The class lists are checked against the number of samples first, so a mismatch costs no
  // forward pass. The pass itself is dense because the requested classes may lie in any bucket,
  // and a sparse pass could leave some of those without an activation.
  auto entities = mach::classSets(classes, samples.size());
  auto output = forward(samples, /* use_sparsity= */ false);
  return mach::predictionsToPy(
      mach::scoreClasses(*output, *machIndex(), entities, top_k));
}

std::vector<std::vector<uint32_t>> OVEXMach::predictHashesImpl(
    const MapInputBatch& samples, bool sparse_inference, bool force_non_empty,
    std::optional<uint32_t> num_hashes) {
  // An explicit count of zero is refused before the forward pass. An empty count means the index's
  // own number of hashes, which is what one class occupies.
  mach::refuseZeroHashes(num_hashes);
  auto output = forward(samples, sparse_inference);
  auto index = machIndex();
  return mach::topBuckets(*output, *index,
                          num_hashes.value_or(index->numHashes()),
                          force_non_empty);
}

py::object OVEXMach::predictHashes(const MapInput& sample,
                                   bool sparse_inference, bool force_non_empty,
                                   std::optional<uint32_t> num_hashes) {
  return py::cast(
      predictHashesImpl({sample}, sparse_inference, force_non_empty, num_hashes)
          .at(0));
}

py::object OVEXMach::predictHashesBatch(const MapInputBatch& samples,
                                        bool sparse_inference,
                                        bool force_non_empty,
                                        std::optional<uint32_t> num_hashes) {
  return py::cast(
      predictHashesImpl(samples, sparse_inference, force_non_empty, num_hashes));
}

py::object OVEXMach::outputCorrectness(const MapInputBatch& samples,
                                       const std::vector<uint32_t>& labels,
                                       bool sparse_inference,
                                       std::optional<uint32_t> num_hashes) {
  // Labels and samples are matched by position, so the counts must agree before the predictions
  // are compared with the labels' buckets.
  mach::checkOneLabelPerRow(labels.size(), samples.size());
  auto predicted = predictHashesImpl(samples, sparse_inference,
                                     /* force_non_empty= */ true, num_hashes);
  return py::cast(mach::correctBuckets(predicted, labels, *machIndex()));
}

py::object OVEXMach::embeddingRepresentation(const MapInputBatch& samples) {
  return _classifier->embedding(_featurizer->featurizeInputBatch(samples));
}

py::object OVEXMach::getEntityEmbedding(const Label& label) {
  return mach::entityEmbedding(_classifier->model(), *machIndex(), label);
}

void OVEXMach::setDecodeParams(uint32_t top_k_to_return,
                               uint32_t num_buckets_to_eval) {
  // Both values are checked together before either is stored, so a refusal keeps the old pair and
  // never leaves one new value beside one old.
  mach::checkDecodeParams(*machIndex(), top_k_to_return, num_buckets_to_eval);
  _default_top_k_to_return = top_k_to_return;
  _num_buckets_to_eval = num_buckets_to_eval;
}

// ------------------------------------------------------ documents and labels

uint32_t OVEXMach::expectedBucketLoad(uint64_t classes, uint32_t num_hashes,
                                      uint32_t buckets) {
  if (buckets == 0) return 0;
  uint32_t total = static_cast<uint32_t>(classes * num_hashes);
  // Integer division rounded up, giving the mean number of entries per bucket once the classes are
  // in. For 100 classes, 7 hashes and 200 buckets the total is 700, and (200 + 700 - 1) / 200
  // gives 4 for a mean of 3.5.
  return (buckets + total - 1) / buckets;
}

// Chooses the num_hashes buckets of one class. The rows of the class vote for buckets, the votes
// are ranked, the best k may be reordered by how full they are, and random buckets can take part
// in the vote or be appended after it. The index is only read; the caller inserts the result.
std::vector<uint32_t> OVEXMach::introduceLabelsHelper(
    const dataset::mach::MachIndex& index,
    const std::vector<BucketCandidates>& candidates, uint32_t k,
    uint32_t expected_load, uint32_t num_random_hashes, bool load_balancing,
    bool sort_random_hashes) {
  uint32_t num_hashes = index.numHashes();
  uint32_t num_buckets = index.outputRange();
  // Together the two tests establish num_hashes <= k <= num_buckets, which the ranking and the
  // random draws below rely on.
  if (k < num_hashes) {
    throw std::invalid_argument(
        "Sampling from fewer buckets than num_hashes is not supported. If "
        "you'd like to introduce using fewer hashes, please reset the number "
        "of hashes for the index.");
  }
  if (num_buckets < k) {
    throw std::invalid_argument(
        "Cannot sample more buckets than there are in the index.");
  }

  struct Record {
    uint32_t bucket;
    uint32_t count;
    float score;
  };
  // Maps a bucket to its place in records, so repeated votes add to one entry and the vector can
  // be sorted later. Once it is sorted these places no longer hold, so tally must not be called
  // after the first sort.
  std::unordered_map<uint32_t, size_t> position;
  std::vector<Record> records;
  // Rows voting {5: 0.9, 2: 0.4} and {2: 0.5, 7: 0.3} leave bucket 2 with two votes and buckets 5
  // and 7 with one each. The ranking becomes 2, 5, 7: the count decides first and the summed
  // activation separates 5 from 7.
  auto tally = [&](uint32_t bucket, float score) {
    auto [it, fresh] = position.emplace(bucket, records.size());
    if (fresh) {
      records.push_back({bucket, 1, score});
    } else {
      records[it->second].count++;
      records[it->second].score += score;
    }
  };
  for (const auto& list : candidates) {
    for (const auto& [activation, bucket] : list) tally(bucket, activation);
  }

  // Takes one value from the shared random engine on every call, even when no random buckets are
  // wanted, and uses it to seed a generator private to this class.
  Mt19937 gen(randomEngineDraw());
  auto draw = [&] { return uniformInt(gen, 0, num_buckets - 1); };

  // In this mode random buckets compete like any other. A draw adds a vote with no activation, so
  // it lifts a bucket the rows already chose and otherwise ranks below sampled buckets that have
  // one vote and a positive score.
  if (sort_random_hashes) {
    for (uint32_t r = 0; r < num_random_hashes; r++) tally(draw(), 0.0f);
  }

  auto byCountThenScore = [](const Record& a, const Record& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.score != b.score) return a.score > b.score;
    // The bucket number settles the remaining ties, so the order does not depend on how std::sort
    // treats equal elements.
    return a.bucket < b.bucket;
  };
  std::sort(records.begin(), records.end(), byCountThenScore);

  auto size = [&](uint32_t bucket) {
    return static_cast<uint32_t>(index.entitiesInBucket(bucket).size());
  };
  // Only the k best voted buckets are reordered, and only if k leaves a choice beyond num_hashes.
  // With k equal to num_hashes the vote order stands.
  if (num_hashes < k) {
    auto end = records.begin() + std::min<size_t>(k, records.size());
    std::sort(records.begin(), end, [&](const Record& a, const Record& b) {
      uint32_t size_a = size(a.bucket);
      uint32_t size_b = size(b.bucket);
      // Take buckets A, B, C in vote order, holding 1, 0 and 4 entries, with an expected load of
      // 2. Under load balancing A and B are below the load and keep their vote order, so A comes
      // first. Without it the emptiest bucket wins and B comes first. Buckets at or above the load
      // are ordered by size in both cases.
      if (load_balancing) {
        bool below_a = size_a < expected_load;
        bool below_b = size_b < expected_load;
        if (below_a != below_b) return below_a;
        if (below_a) return byCountThenScore(a, b);
      }
      if (size_a != size_b) return size_a < size_b;
      return byCountThenScore(a, b);
    });
  }

  // Has to precede the subtraction below, which is unsigned and would wrap to a huge count.
  if (num_random_hashes > num_hashes) {
    throw std::invalid_argument(
        "num_random_hashes cannot be greater than num hashes.");
  }

  // When random buckets took part in the vote, all buckets come from the ranking. Otherwise room
  // is left for them: with 7 hashes and 2 random ones, 5 come from the ranking.
  uint32_t from_tally =
      sort_random_hashes ? num_hashes : num_hashes - num_random_hashes;
  // Guards the indexing in the loop below, for example when the candidate lists are empty.
  if (records.size() < from_tally) {
    throw std::invalid_argument(
        "Too few candidate buckets to choose " + std::to_string(num_hashes) +
        " buckets for the class.");
  }
  std::vector<uint32_t> buckets;
  buckets.reserve(num_hashes);
  for (uint32_t i = 0; i < from_tally; i++) {
    buckets.push_back(records[i].bucket);
  }

  if (!sort_random_hashes && num_random_hashes > 0) {
    // Redrawing only ends when some bucket is below the load.
    bool redraw = load_balancing;
    // Looks for at least one bucket under the expected load. If there is none, the first draw is
    // taken as it comes, since the redraw loop would otherwise never finish.
    if (redraw) {
      redraw = false;
      for (uint32_t b = 0; b < num_buckets && !redraw; b++) {
        redraw = size(b) < expected_load;
      }
    }
    for (uint32_t r = 0; r < num_random_hashes; r++) {
      uint32_t bucket = draw();
      while (redraw && size(bucket) >= expected_load) bucket = draw();
      buckets.push_back(bucket);
    }
  }
  return buckets;
}

// Decides how many buckets a row may vote for. With 200 buckets and 7 hashes, a given count of 20
// yields 20, no count yields 7, and load balancing yields 200 whatever was given.
uint32_t OVEXMach::bucketsToSample(
    std::optional<uint32_t> num_buckets_to_sample, bool load_balancing) const {
  auto index = machIndex();
  // A count given is held to its range also where load balancing votes
  // over every bucket, so a call refused without it is refused with it.
  if (num_buckets_to_sample) {
    mach::checkBucketsToSample(*index, *num_buckets_to_sample);
  }
  if (load_balancing) return index->outputRange();
  return num_buckets_to_sample.value_or(index->numHashes());
}

namespace {

// One row's votes as pairs of activation and bucket. Load balancing takes the whole row, so the
// summed activations decide between buckets that all rows have voted for; otherwise only the row's
// k strongest buckets vote.
OVEXMach::BucketCandidates candidatesOf(const TovelVector& row, uint32_t k,
                                        bool load_balancing) {
  return load_balancing ? row.activationIdPairs() : row.topKNeuronsSorted(k);
}

void refuseNoSamples(size_t rows) {
  if (rows == 0) {
    throw std::invalid_argument(
        "Cannot introduce a class without any sample of it.");
  }
}

// A pending interrupt ends the operation with the interpreter's exception.
void checkSignals() {
  // Calls into the Python C API, so the interpreter lock must be held here. The exception type
  // picks up the error that the signal handler has already set.
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace

void OVEXMach::insertNewDocIds(const dataset::DataSourcePtr& data) {
  _featurizer->insertNewDocIds(data);
  updateSamplingStrategy();
}

// Introduces one class from tensors that are already featurized; all rows vote together for its
// buckets. The index is changed only by the insert near the end, so an earlier failure leaves it
// as it was.
void OVEXMach::introduceLabelImpl(const data::TensorList& inputs,
                                  const Label& new_label,
                                  std::optional<uint32_t> num_buckets_to_sample,
                                  uint32_t num_random_hashes,
                                  bool load_balancing,
                                  bool sort_random_hashes) {
  // Converted first, so that a label that is not a valid integer is refused before the forward
  // pass.
  const uint32_t label = mach::integerLabel(new_label);
  uint32_t k = bucketsToSample(num_buckets_to_sample, load_balancing);
  auto output =
      _classifier->model()->forward(inputs, /* use_sparsity= */ false).at(0);
  refuseNoSamples(output->batchSize());
  std::vector<BucketCandidates> candidates(output->batchSize());
  for (size_t i = 0; i < candidates.size(); i++) {
    candidates[i] = candidatesOf(output->getVector(i), k, load_balancing);
  }

  auto index = machIndex();
  // The new class is counted in, so the load is the mean the index will have after the insert.
  uint32_t load = expectedBucketLoad(index->numEntities() + 1,
                                     index->numHashes(), index->outputRange());
  auto buckets =
      introduceLabelsHelper(*index, candidates, k, load, num_random_hashes,
                            load_balancing, sort_random_hashes);
  index->insert(label, buckets);
  updateSamplingStrategy();
}

void OVEXMach::introduceLabel(const MapInputBatch& samples,
                              const Label& new_label,
                              std::optional<uint32_t> num_buckets_to_sample,
                              uint32_t num_random_hashes, bool load_balancing,
                              bool sort_random_hashes) {
  // Tested before featurization; the shared implementation tests the output rows again because
  // introduceDocument reaches it too.
  refuseNoSamples(samples.size());
  introduceLabelImpl(_featurizer->featurizeInputBatch(samples), new_label,
                     num_buckets_to_sample, num_random_hashes, load_balancing,
                     sort_random_hashes);
}

void OVEXMach::introduceDocument(
    const MapInput& document,
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names, const Label& new_label,
    std::optional<uint32_t> num_buckets_to_sample, uint32_t num_random_hashes,
    bool load_balancing, bool sort_random_hashes) {
  auto inputs = _featurizer->featurizeInputColdStart(
      document, strong_column_names, weak_column_names);
  // The column lists can leave a document without tensors, so the list is tested before front() is
  // read. One document may give several rows, and all of them vote for its single label.
  refuseNoSamples(inputs.empty() ? 0 : inputs.front()->batchSize());
  introduceLabelImpl(inputs, new_label, num_buckets_to_sample,
                     num_random_hashes, load_balancing, sort_random_hashes);
}

void OVEXMach::introduceDocuments(
    const dataset::DataSourcePtr& data,
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    std::optional<uint32_t> num_buckets_to_sample, uint32_t num_random_hashes,
    bool load_balancing, bool fast_approximation, bool verbose,
    bool sort_random_hashes) {
  (void)verbose;
  auto index = machIndex();
  // Settled before the data is read, so an invalid count is refused without featurizing anything.
  uint32_t k = bucketsToSample(num_buckets_to_sample, load_balancing);
  auto batches = _featurizer->featurizeForIntroduceDocuments(
      data, strong_column_names, weak_column_names, fast_approximation,
      kDefaultBatchSize);

  // Documents in order of first appearance, rows pooled across batches.
  std::unordered_map<uint32_t, size_t> slot;
  // doc_ids and candidates grow together: the value in slot is a document's position in both. Rows
  // of one document may be spread over several batches and still end up in one vote.
  std::vector<uint32_t> doc_ids;
  std::vector<std::vector<BucketCandidates>> candidates;
  for (const auto& [inputs, ids] : batches) {
    auto output =
        _classifier->model()->forward(inputs, /* use_sparsity= */ false).at(0);
    // Goes by the ids of the batch, so row i of the output belongs to document ids[i]. All forward
    // passes finish before the first insertion.
    for (size_t i = 0; i < ids.size(); i++) {
      auto [it, fresh] = slot.emplace(ids[i], doc_ids.size());
      if (fresh) {
        doc_ids.push_back(ids[i]);
        candidates.emplace_back();
      }
      candidates[it->second].push_back(
          candidatesOf(output->getVector(i), k, load_balancing));
    }
    checkSignals();
  }

  // Without strong or weak columns no document yields a sample.
  refuseNoSamples(doc_ids.size());
  // A document refused, or an interrupt, takes out the ones inserted before
  // it: the call introduces every document or none.
  dataset::mach::MachIndexInsertions insertions(*index);
  // Computed once with the new documents already counted, so every document is held to the same
  // load. The bucket sizes do change between documents: each insertion is seen by the ones that
  // follow, which spreads a large batch over the buckets.
  uint32_t load = expectedBucketLoad(index->numEntities() + doc_ids.size(),
                                     index->numHashes(), index->outputRange());
  for (size_t d = 0; d < doc_ids.size(); d++) {
    auto buckets =
        introduceLabelsHelper(*index, candidates[d], k, load, num_random_hashes,
                              load_balancing, sort_random_hashes);
    insertions.insert(doc_ids[d], buckets);
    checkSignals();
  }

  // Runs before the commit, so a failure while collecting samples still takes the new documents
  // out of the index. It needs the documents in the index already, since the samples' labels are
  // their buckets.
  addBalancingSamples(data, strong_column_names, weak_column_names,
                      std::nullopt);
  insertions.commit();
  updateSamplingStrategy();
}

void OVEXMach::forget(const Label& label) {
  mach::forgetLabel(*machIndex(), label);
  // The sampling is refreshed after a removal too, because it depends on the contents of the index
  // and not only on growth.
  updateSamplingStrategy();
}

void OVEXMach::clearIndex() {
  machIndex()->clear();
  updateSamplingStrategy();
  // Stored samples carry the labels and ids of documents that have just left the index. Replaying
  // them would train the network towards classes that no longer exist.
  if (_rlhf_sampler) _rlhf_sampler->clear();
}

void OVEXMach::setIndex(const MachIndexPtr& index) {
  if (!index) {
    throw std::invalid_argument("Cannot set a missing MACH index.");
  }
  auto current = machIndex();
  // An output neuron stands for a bucket, so a replacement index must have the same range or its
  // bucket numbers would not fit the network. Only the range is compared; the hash count may
  // differ from that of the current index.
  if (index->outputRange() != current->outputRange()) {
    throw std::invalid_argument(
        "Output range mismatch in new index. Index output range should be " +
        std::to_string(current->outputRange()) +
        " but provided an index with range = " +
        std::to_string(index->outputRange()) + ".");
  }
  // Replaces the pointer in the featurizer's state, so label featurization and decoding switch to
  // the new index together.
  _featurizer->state()->setMachIndex(index);
  updateSamplingStrategy();
}

void OVEXMach::setMachSamplingThreshold(float threshold) {
  _mach_sampling_threshold = threshold;
  updateSamplingStrategy();
}

// ---------------------------------------------------------------- feedback

void OVEXMach::requireRlhf() const {
  // The store is present after enableRlhf, after a conversion that carried samples, or after
  // loading a model saved with one.
  if (!_rlhf_sampler) {
    throw std::runtime_error(
        "This model was not configured to support rlhf. Please pass {'rlhf': "
        "True} in the model options or call enable_rlhf().");
  }
}

// Makes rows that teach the network to treat the first text of a pair like the second. The second
// texts are run through the network, and each first text is paired with buckets sampled from the
// prediction for its partner. Three pairs with 16 association samples give 48 rows.
std::vector<MachFeaturizer::HashedSample> OVEXMach::getAssociateSamples(
    const std::vector<std::pair<std::string, std::string>>& pairs,
    uint32_t n_buckets, uint32_t n_association_samples,
    bool force_non_empty) {
  std::string text_column = _featurizer->textDatasetConfig().text_column;
  MapInputBatch targets;
  targets.reserve(pairs.size());
  for (const auto& pair : pairs) {
    targets.push_back({{text_column, pair.second}});
  }
  std::vector<std::vector<uint32_t>> predicted;
  // Skips the network when there are no pairs, as there would be no batch to featurize. Otherwise
  // predicted[p] belongs to pairs[p], which the loop below relies on.
  if (!targets.empty()) {
    predicted = predictHashesImpl(targets, /* sparse_inference= */ false,
                                  force_non_empty, machIndex()->numHashes());
  }

  Mt19937 gen(randomEngineDraw());
  std::vector<MachFeaturizer::HashedSample> samples;
  samples.reserve(pairs.size() * n_association_samples);
  for (size_t p = 0; p < pairs.size(); p++) {
    for (uint32_t s = 0; s < n_association_samples; s++) {
      // The generator is shared by all repetitions, so each one makes its own draw from the same
      // predicted buckets.
      samples.emplace_back(pairs[p].first,
                           mach::sampleBuckets(predicted[p], n_buckets, gen));
    }
  }
  return samples;
}

// Training loop behind associate and upvote: new samples are mixed with stored balancing samples
// so that learning the new rows does not wash out what the network knows about other documents.
// The index is not changed, so no refresh of the sampling follows.
void OVEXMach::teach(const std::vector<MachFeaturizer::HashedSample>& samples,
                     uint64_t n_balancing, uint32_t epochs, size_t batch_size,
                     float learning_rate) {
  // Comes first because the store is dereferenced below; at this point the network's parameters
  // are untouched.
  requireRlhf();
  if (batch_size == 0) {
    throw std::invalid_argument("The batch size must be at least 1.");
  }
  auto balancing = _rlhf_sampler->balancingSamplesForAssociate(n_balancing);
  auto columns = _featurizer->featurizeHashedSamples(samples);
  columns = columns.concat(balancing);
  // After concat the new samples stand in front of the balancing ones. Shuffling before the
  // batches are cut mixes the two kinds within a batch; the batches are then reused in the same
  // order in each epoch.
  columns.shuffle(randomEngineDraw());
  auto [inputs, labels] =
      _featurizer->balancingSamplesToTensors(columns, batch_size);

  const auto& model = _classifier->model();
  for (uint32_t e = 0; e < epochs; e++) {
    for (size_t b = 0; b < inputs.size(); b++) {
      model->trainOnBatch(inputs[b], labels[b]);
      model->updateParameters(learning_rate);
    }
  }
}

void OVEXMach::associate(
    const std::vector<std::pair<std::string, std::string>>&
        source_target_samples,
    uint32_t n_buckets, uint32_t n_association_samples,
    uint32_t n_balancing_samples, float learning_rate, uint32_t epochs,
    bool force_non_empty, size_t batch_size) {
  // Passed as a function, so one description of the requested sizes serves both the check before
  // allocation and the wrapper around the whole operation.
  auto sizes = [&] {
    return mach::associateSizes(n_buckets, n_association_samples,
                                n_balancing_samples);
  };
  withMemoryFor(sizes, [&] {
    // Estimates the sample list before anything is predicted or reserved. The cast widens the
    // product: 100000 pairs with 50000 samples each make 5000000000 rows, which 32 bits cannot
    // hold.
    checkFitsInMemory(
        static_cast<uint64_t>(source_target_samples.size()) *
            n_association_samples,
        sizeof(MachFeaturizer::HashedSample), sizes);
    auto samples = getAssociateSamples(source_target_samples, n_buckets,
                                       n_association_samples, force_non_empty);
    // In 64 bits: the product of two 32-bit counts would wrap.
    teach(samples,
          static_cast<uint64_t>(n_balancing_samples) *
              source_target_samples.size(),
          epochs, batch_size, learning_rate);
  });
}

// Strengthens the link between a text and a known label by repeating the text with the label's own
// buckets. Unlike associate, no prediction is needed, because the index already gives the target.
void OVEXMach::upvote(
    const std::vector<std::pair<std::string, uint32_t>>& source_target_samples,
    uint32_t n_upvote_samples, uint32_t n_balancing_samples,
    float learning_rate, uint32_t epochs, size_t batch_size) {
  auto index = machIndex();
  auto sizes = [&] {
    return mach::upvoteSizes(n_upvote_samples, n_balancing_samples);
  };
  withMemoryFor(sizes, [&] {
    checkFitsInMemory(
        static_cast<uint64_t>(source_target_samples.size()) * n_upvote_samples,
        sizeof(MachFeaturizer::HashedSample), sizes);
    std::vector<MachFeaturizer::HashedSample> samples;
    samples.reserve(source_target_samples.size() * n_upvote_samples);
    for (const auto& [text, label] : source_target_samples) {
      // Looked up once per pair and copied into each sample. All samples are complete before
      // training starts.
      const auto& buckets = index->getHashes(label);
      for (uint32_t i = 0; i < n_upvote_samples; i++) {
        samples.emplace_back(text, buckets);
      }
    }
    teach(samples,
          static_cast<uint64_t>(n_balancing_samples) *
              source_target_samples.size(),
          epochs, batch_size, learning_rate);
  });
}

// Trains on rows already held in memory, with metrics, callbacks and a history, where teach runs a
// bare loop. The columns are taken by value because they are shuffled in place.
py::object OVEXMach::trainOnColumns(data::ColumnMap columns,
                                    float learning_rate, uint32_t epochs,
                                    const std::vector<std::string>& metrics,
                                    const std::vector<CallbackPtr>& callbacks,
                                    const TrainOptions& options) {
  size_t batch_size = options.batch_size.value_or(kDefaultBatchSize);
  // Zero has to be refused here because it would otherwise be used to cut the rows into batches.
  if (batch_size == 0) {
    throw std::invalid_argument("The batch size must be at least 1.");
  }
  columns.shuffle(randomEngineDraw());
  auto [inputs, labels] =
      _featurizer->balancingSamplesToTensors(columns, batch_size);
  tovel::Trainer trainer(_classifier->model());
  // The empty optionals stand for validation data, so only training metrics appear in the history.
  auto history = trainer.train(
      {std::move(inputs), std::move(labels)}, epochs,
      getMetrics(metrics, "train_"), std::nullopt, {}, std::nullopt,
      /* use_sparsity_in_validation= */ false, learning_rate, callbacks,
      /* autotune_rehash_rebuild= */ true, options.verbose,
      options.logging_interval);
  return utils::metricsToPyDict(history);
}

// Joins the rows of a data source with association samples made from the pairs and trains on both
// together. Here the data source itself does the balancing, so no store is required.
py::object OVEXMach::associateDataSource(
    const dataset::DataSourcePtr& data,
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::vector<std::pair<std::string, std::string>>& pairs,
    uint32_t n_buckets, uint32_t n_association_samples, float learning_rate,
    uint32_t epochs, const std::vector<std::string>& metrics,
    const TrainOptions& options) {
  // Refused before the data's ids enter the index.
  if (options.max_in_memory_batches) {
    throw std::invalid_argument(
        "Streaming is not supported for associate_train/associate_cold_start. "
        "Please pass max_in_memory_batches=None.");
  }
  getMetrics(metrics, "train_");

  // The rows are read for their ids before training: one pass over a pipe
  // is held.
  auto source = dataset::rereadable(data);

  // Ids go in before the rows are featurized, since the labels of those rows are looked up in the
  // index.
  insertNewDocIds(source);
  mach::warnAssociateMetrics(metrics);

  auto columns = _featurizer->featurizeColdStartColumns(
      source, strong_column_names, weak_column_names, std::nullopt);
  // The columns now hold the rows in memory, so the source can be put back to its start before
  // training begins.
  source->restart();
  // The target buckets are predicted by the network as it stands before this training. Non-empty
  // buckets are asked for, because an empty one decodes to no class.
  auto association = _featurizer->featurizeHashedSamples(getAssociateSamples(
      pairs, n_buckets, n_association_samples, /* force_non_empty= */ true));
  return trainOnColumns(columns.concat(association), learning_rate, epochs,
                        metrics, {}, options);
}

py::object OVEXMach::associateTrainDataSource(
    const dataset::DataSourcePtr& balancing_data,
    const std::vector<std::pair<std::string, std::string>>&
        source_target_samples,
    uint32_t n_buckets, uint32_t n_association_samples, float learning_rate,
    uint32_t epochs, const std::vector<std::string>& metrics,
    TrainOptions options) {
  // Empty strong and weak column lists select the plain supervised reading of the rows in the
  // shared method.
  return associateDataSource(balancing_data, {}, {}, source_target_samples,
                             n_buckets, n_association_samples, learning_rate,
                             epochs, metrics, options);
}

py::object OVEXMach::associateColdStartDataSource(
    const dataset::DataSourcePtr& balancing_data,
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::vector<std::pair<std::string, std::string>>&
        source_target_samples,
    uint32_t n_buckets, uint32_t n_association_samples, float learning_rate,
    uint32_t epochs, const std::vector<std::string>& metrics,
    TrainOptions options) {
  return associateDataSource(balancing_data, strong_column_names,
                             weak_column_names, source_target_samples,
                             n_buckets, n_association_samples, learning_rate,
                             epochs, metrics, options);
}

// Cold start on a data source with stored samples mixed in, so that new documents can be learned
// without losing older ones. The new documents' samples enter the store first and may therefore be
// among the rows that are mixed in.
py::object OVEXMach::coldStartWithBalancingSamples(
    const dataset::DataSourcePtr& data,
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names, float learning_rate,
    uint32_t epochs, const std::vector<std::string>& train_metrics,
    const std::vector<CallbackPtr>& callbacks, TrainOptions options,
    const std::optional<data::VariableLengthConfig>& variable_length) {
  // Refused before the data's ids or samples are added.
  if (options.max_in_memory_batches) {
    throw std::invalid_argument(
        "Streaming is not supported for cold_start_with_balancing_samples. "
        "Please pass max_in_memory_batches=None.");
  }
  getMetrics(train_metrics, "train_");
  // Unlike ordinary training, which skips a missing store, this method dereferences it below. The
  // check stands ahead of the insertion, so a refusal leaves the index alone.
  requireRlhf();

  // The rows are read for their ids before training: one pass over a pipe
  // is held.
  auto source = dataset::rereadable(data);

  insertNewDocIds(source);
  addBalancingSamples(source, strong_column_names, weak_column_names,
                      variable_length);
  mach::warnAssociateMetrics(train_metrics);

  auto columns = _featurizer->featurizeColdStartColumns(
      source, strong_column_names, weak_column_names, variable_length);
  source->restart();
  size_t rows = columns.numRows();
  // Keeps the balancing rows from outnumbering the data rows. With 500 data rows and 1000 stored
  // samples, 500 are requested; with 2000 data rows the whole store is used. An empty store takes
  // the second branch and is not sampled.
  auto balancing = _rlhf_sampler->numDocuments() > 0 &&
                           rows < _rlhf_sampler->totalBalancingSamples()
                       ? _rlhf_sampler->balancingSamplesForAssociate(rows)
                       : _rlhf_sampler->balancingSamples();
  return trainOnColumns(columns.concat(balancing), learning_rate, epochs,
                        train_metrics, callbacks, options);
}

// ------------------------------------------------------------ older body

void OVEXMach::save(ar::BinaryOutputArchive& archive,
                   uint32_t class_version) const {
  // The order of the fields from here on is the format itself: load reads the same sequence, so a
  // change to one method has to be made in the other.
  writeOlderHead(archive, class_version, kOlderClassVersion,
                 "OVEX_MACH_CLASSIFIER");
  archive(_classifier, _featurizer, _default_top_k_to_return,
          _num_buckets_to_eval, _mach_sampling_threshold);
  // The flag is inverted: true means that no store follows.
  bool no_store = !_rlhf_sampler;
  archive(no_store);
  if (_rlhf_sampler) {
    // The method is const, so the member can only be seen as const here; the archive is given a
    // mutable copy instead.
    RLHFSampler copy = *_rlhf_sampler;
    archive(copy);
  }
}

void OVEXMach::load(ar::BinaryInputArchive& archive, uint32_t class_version) {
  readOlderHead(archive, class_version, kOlderClassVersion,
                "OVEX_MACH_CLASSIFIER");
  archive(_classifier, _featurizer, _default_top_k_to_return,
          _num_buckets_to_eval, _mach_sampling_threshold);
  bool no_store = true;
  archive(no_store);
  if (!no_store) {
    // A default-built store is placed in the optional and filled directly from the archive.
    archive(_rlhf_sampler.emplace());
  }
  // The pointers may come out of the archive empty, so they are tested before the next line
  // dereferences both of them, the featurizer through machIndex().
  requireOlderFields(_classifier && _featurizer, "MACH");
  checkOutputMatchesIndex(*outputLayer(_classifier->model()), *machIndex());
}

}  // namespace velmora::automl::ovex

VELMORA_REGISTER_VERSIONED_OLDER_BACKEND(OVEXMach)

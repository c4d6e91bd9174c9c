#include <velmora/automl/python/OVEXMach.h>

#include <velmora/automl/ReservedColumns.h>
#include <velmora/automl/ovex/BackendNetworks.h>
#include <velmora/automl/python/MachOperations.h>
#include <velmora/automl/python/OVEXClassifier.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/python/NumpyConversions.h>
#include <velmora/core/sampling/DWTASamplingConfig.h>
#include <velmora/core/sampling/MachNeuronIndex.h>
#include <velmora/core/train/LambdaOnStoppedCallback.h>
#include <velmora/data/transformations/TextCompat.h>
#include <velmora/utils/ParallelExceptions.h>
#include <velmora/utils/Random.h>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>
#include <unordered_set>

namespace velmora::automl::ovex {

using mach::checkOutputMatchesIndex;
using mach::outputLayer;

namespace {

constexpr size_t kMaxBalancingSamples = 100000;

const char* const kNoIndex = "Transformation state does not contain MachIndex.";

uint32_t decodeParam(const ar::Archive& archive, const std::string& key) {
  uint64_t value = archive.getAs<uint64_t>(key);
  if (value == 0 || value > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("Invalid value " + std::to_string(value) +
                                " for '" + key + "' in the saved model.");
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
  TabularOptions featurizer_options = tabular_options;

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

  uint32_t output_dim = user_args.get<uint32_t>(
      "extreme_output_dim", "integer",
      n_target_classes < 5000 ? n_target_classes : n_target_classes / 25);
  uint32_t num_hashes =
      user_args.get<uint32_t>("extreme_num_hashes", "integer", 7);
  bool softmax = user_args.get<bool>("softmax", "bool", false);

  auto model = buildModel(featurizer_options.input_dim, output_dim, user_args,
                          model_config, /* use_sigmoid_bce= */ !softmax,
                          /* mach= */ true);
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
  if (num_hashes > output_dim) {
    throw std::invalid_argument("Can't have more hashes than buckets");
  }
  auto index = std::make_shared<dataset::mach::MachIndex>(output_dim,
                                                          num_hashes);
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

  updateSamplingStrategy();

  if (user_args.get<bool>("rlhf", "bool", false)) {
    uint32_t docs = user_args.get<uint32_t>("rlhf_balancing_docs", "int", 1000);
    uint32_t per_doc =
        user_args.get<uint32_t>("rlhf_balancing_samples_per_doc", "int", 10);
    enableRlhf(docs, per_doc);
  }
}

OVEXMach::OVEXMach(const MachConversionInfo& info)
    : _classifier(info.classifier),
      _default_top_k_to_return(info.default_top_k_to_return),
      _num_buckets_to_eval(info.num_buckets_to_eval),
      _mach_sampling_threshold(info.mach_sampling_threshold) {
  if (!_classifier) {
    throw std::invalid_argument("Cannot convert a model without a network.");
  }
  auto text = std::make_shared<data::TextCompat>(
      info.text_column, kFeaturizedIndices, kFeaturizedValues, info.tokenizer,
      info.encoder, info.lowercase, info.encoding_dim, info.hash_range);
  _featurizer = std::make_shared<MachFeaturizer>(
      text,
      data::OutputColumnsList{
          data::OutputColumns(kFeaturizedIndices, kFeaturizedValues)},
      info.label_column, info.mach_index, info.csv_delimiter,
      info.label_delimiter, data::ValueFillType::Ones);
  checkOutputMatchesIndex(*outputLayer(_classifier->model()), *machIndex());
}

OVEXMach::OVEXMach(const ar::Archive& archive)
    : _classifier(utils::Classifier::fromArchive(archive)),
      _featurizer(MachFeaturizer::fromArchive(*archive.get("featurizer"))),
      _default_top_k_to_return(decodeParam(archive, "default_top_k_to_return")),
      _num_buckets_to_eval(decodeParam(archive, "num_buckets_to_eval")),
      _mach_sampling_threshold(
          archive.getAs<float>("mach_sampling_threshold")) {
  checkOutputMatchesIndex(*outputLayer(_classifier->model()), *machIndex());
  if (archive.contains("balancing_samples")) {
    _rlhf_sampler =
        RLHFSampler::fromArchive(*archive.get("balancing_samples"));
  }
}

std::unique_ptr<OVEXMach> OVEXMach::fromArchive(const ar::Archive& archive) {
  return std::make_unique<OVEXMach>(archive);
}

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
  return _featurizer->state()->machIndex();
}

void OVEXMach::updateSamplingStrategy() {
  mach::updateSamplingStrategy(_classifier->model(), machIndex(),
                               _mach_sampling_threshold);
}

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
  return mach::metrics(_classifier->model(), machIndex(), _num_buckets_to_eval,
                       names, prefix);
}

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
  data->restart();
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

  _featurizer->insertNewDocIds(data);
  updateSamplingStrategy();
  addBalancingSamples(data, {}, {}, std::nullopt);

  auto train_loader = _featurizer->getDataLoader(
      data, options.batch_size.value_or(kDefaultBatchSize), /* shuffle= */ true,
      options.verbose, splade, options.shuffle_config.min_vecs_in_buffer,
      options.shuffle_config.seed);
  auto val_loader = validationLoader(*_featurizer, val_data, options, splade,
                                     splade_in_validation);

  return _classifier->trainWithDataLoader(train_loader, epochs, train_objects,
                                          val_loader, val_objects, callbacks,
                                          options, learning_rate, comm);
}

py::object OVEXMach::trainBatch(const MapInputBatch& batch,
                                float learning_rate) {
  _featurizer->insertNewDocIds(data::ColumnMap::fromSamples(batch));
  updateSamplingStrategy();
  auto [inputs, labels] = _featurizer->featurizeTrainingBatch(batch);
  const auto& model = _classifier->model();
  model->trainOnBatch(inputs, labels);
  model->updateParameters(learning_rate);
  return py::none();
}

py::object OVEXMach::trainWithHashes(const MapInputBatch& batch,
                                     float learning_rate) {
  auto [inputs, labels] = _featurizer->featurizeTrainWithHashesBatch(batch);
  const auto& model = _classifier->model();
  model->trainOnBatch(inputs, labels);
  model->updateParameters(learning_rate);
  return py::none();
}

py::object OVEXMach::evaluate(const dataset::DataSourcePtr& data,
                              const std::vector<std::string>& metrics,
                              bool sparse_inference, bool verbose,
                              const py::dict& kwargs) {
  auto loader = _featurizer->getDataLoader(
      data, kDefaultBatchSize, /* shuffle= */ false, verbose,
      getSpladeConfig(kwargs), kShuffleBufferSize, randomEngineDraw());
  return _classifier->evaluateWithDataLoader(
      loader, getMetrics(metrics, "val_"), sparse_inference, verbose);
}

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
  getMetrics(val_metrics, "val_");

  _featurizer->insertNewDocIds(data);
  updateSamplingStrategy();
  addBalancingSamples(data, strong_column_names, weak_column_names,
                      variable_length);

  auto splade = getSpladeConfig(kwargs);
  bool splade_in_validation = useSpladeInValidation(kwargs);
  auto val_loader = validationLoader(*_featurizer, val_data, options, splade,
                                     splade_in_validation);

  // A callback's stop request ends the whole cold start, not one pass.
  bool stopped = false;
  auto all_callbacks = callbacks;
  all_callbacks.push_back(
      std::make_shared<tovel::callbacks::LambdaOnStoppedCallback>(
          [&stopped] { stopped = true; }));

  // Variable-length slices are drawn afresh for every epoch.
  uint32_t epochs_per_pass = variable_length ? 1 : epochs;
  py::object result = py::dict();
  for (uint32_t done = 0; done < epochs && !stopped;
       done += epochs_per_pass) {
    auto loader = _featurizer->getColdStartDataLoader(
        data, strong_column_names, weak_column_names, variable_length, splade,
        /* fast_approximation= */ false,
        options.batch_size.value_or(kDefaultBatchSize), /* shuffle= */ true,
        options.verbose, options.shuffle_config.min_vecs_in_buffer,
        options.shuffle_config.seed);
    result = _classifier->trainWithDataLoader(
        loader, epochs_per_pass, getMetrics(train_metrics, "train_"),
        val_loader, getMetrics(val_metrics, "val_"), all_callbacks, options,
        learning_rate, comm);
    data->restart();
    if (val_loader) {
      val_loader->restart();
    }
  }
  return result;
}

// -------------------------------------------------------------- prediction

tovel::TensorPtr OVEXMach::forward(const MapInputBatch& samples,
                                   bool use_sparsity) {
  return _classifier->model()
      ->forward(_featurizer->featurizeInputBatch(samples), use_sparsity)
      .at(0);
}

std::vector<OVEXMach::Prediction> OVEXMach::predictImpl(
    const MapInputBatch& samples, bool sparse_inference,
    bool return_predicted_class, std::optional<uint32_t> top_k) {
  if (return_predicted_class) {
    throw std::invalid_argument(
        "OVEX Extreme Classification does not support the "
        "return_predicted_class flag.");
  }
  auto output = forward(samples, sparse_inference);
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
  return python::tensorToNumpy(forward(samples, sparse_inference),
                               /* single_row_to_vector= */ true);
}

py::object OVEXMach::scoreBatch(const MapInputBatch& samples,
                                const std::vector<std::vector<Label>>& classes,
                                std::optional<uint32_t> top_k) {
  auto entities = mach::classSets(classes, samples.size());
  auto output = forward(samples, /* use_sparsity= */ false);
  return mach::predictionsToPy(
      mach::scoreClasses(*output, *machIndex(), entities, top_k));
}

std::vector<std::vector<uint32_t>> OVEXMach::predictHashesImpl(
    const MapInputBatch& samples, bool sparse_inference, bool force_non_empty,
    std::optional<uint32_t> num_hashes) {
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
  mach::checkDecodeParams(*machIndex(), top_k_to_return, num_buckets_to_eval);
  _default_top_k_to_return = top_k_to_return;
  _num_buckets_to_eval = num_buckets_to_eval;
}

}  // namespace velmora::automl::ovex

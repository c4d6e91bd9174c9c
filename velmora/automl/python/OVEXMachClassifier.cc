/*
 * Classifies into many ids through a smaller output layer whose neurons are hash buckets. The
 * MachIndex held by the label block maps an id to its buckets; training uses those buckets as
 * labels, and prediction decodes bucket scores back to ids. The dataset factory shares that label
 * block, so index changes reach later featurization. Methods here that edit the index or the
 * threshold then call updateSamplingStrategy. An optional balancing sampler keeps featurized rows,
 * which associate and upvote mix with their feedback rows. It must be enabled before those two are
 * called.
 */
#include <velmora/automl/python/OVEXMachClassifier.h>

#include <velmora/automl/python/OlderBackendLayout.h>

#include <velmora/Version.h>
#include <velmora/archive/BinaryArchives.h>
#include <velmora/automl/BalancingDraw.h>
#include <velmora/automl/ClassifierHead.h>
#include <velmora/automl/ovex/BackendNetworks.h>
#include <velmora/automl/python/OVEXMach.h>
#include <velmora/core/sampling/MachIndexInsertions.h>
#include <velmora/core/train/DatasetConversion.h>
#include <velmora/data/transformations/ColdStartTextAugmentation.h>
#include <velmora/dataset/CsvParser.h>
#include <velmora/dataset/HeldLines.h>
#include <velmora/dataset/NumberParsing.h>
#include <velmora/dataset/blocks/CategoricalBlock.h>
#include <velmora/dataset/blocks/TabularHashFeatures.h>
#include <velmora/dataset/blocks/TextBlock.h>
#include <velmora/utils/FileHelpers.h>
#include <velmora/utils/NamedBadAlloc.h>
#include <velmora/utils/OutputSink.h>
#include <velmora/utils/QuotedText.h>
#include <velmora/utils/Random.h>
#include <velmora/utils/SourceRewind.h>

#include <pybind11/stl.h>

#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace velmora::automl::ovex {

namespace {

// Width of the class id label. Ids run from 0 to 4294967294, because an id has to lie below the
// dimension.
constexpr uint32_t kClassIdDim = std::numeric_limits<uint32_t>::max();
// Rows scored per batch while documents are introduced. Signals are checked once per batch, so
// this also sets how soon a Ctrl-C is noticed during scoring.
constexpr size_t kIntroductionBatchSize = 2048;
// Limits how much of a source is loaded to fill the balancing sampler, as the loaded rows are all
// in memory at once.
constexpr size_t kMaxBalancingRows = 100000;

// Ids are decimals read whole, below kClassIdDim as the other file roads
// read them; a sign, a wider value or text after the digits is refused
// rather than wrapped or cut.
uint32_t parseDocumentId(const std::string& text, const std::string& column) {
  // Left unset on purpose of the call below: id is compared only after readToken has succeeded,
  // since || stops at a failed read. For example "42" gives 42, while "4294967295" is refused
  // because it equals kClassIdDim.
  uint32_t id;
  if (!dataset::numbers::readToken(text, id) || id >= kClassIdDim) {
    throw dataset::numbers::invalidToken(text, column, kClassIdDim);
  }
  return id;
}

// A batch head for the common network: input, embedding, sigmoid output.
std::optional<ClassifierHead> buildClassifierHead(
    const tovel::ModelPtr& model) {
  // An empty result is not an error: introduceDocuments then runs the network's own forward pass.
  // The counts are tested first, so order[0] and order[1] are known to exist when the casts below
  // read them.
  auto order = model->computationOrder();
  if (model->inputDims().size() != 1 || order.size() != 2) {
    return std::nullopt;
  }
  auto embedding =
      std::dynamic_pointer_cast<tovel::Embedding>(order[0]->op());
  auto output =
      std::dynamic_pointer_cast<tovel::FullyConnected>(order[1]->op());
  // A failed dynamic cast leaves a null pointer. Both pointers are tested before output is
  // dereferenced for its activation, so the order of these conditions matters.
  if (!embedding || !output ||
      output->kernel()->activation() != tovel::ActivationFunction::Sigmoid) {
    return std::nullopt;
  }
  return ClassifierHead(std::move(embedding), output);
}

// PyErr_CheckSignals runs pending Python signal handlers and returns nonzero when one raised, for
// example KeyboardInterrupt. error_already_set then carries that exception out through the C++
// frames. The GIL must be held, and Python handles signals only on its main thread.
void checkInterrupt() {
  if (PyErr_CheckSignals() != 0) {
    throw py::error_already_set();
  }
}

}  // namespace

// ------------------------------------------------------------ construction

OVEXMachClassifier::OVEXMachClassifier(
    const ColumnDataTypes& data_types,
    const UserTemporalRelationships& temporal_tracking_relationships,
    const std::string& target, const CategoricalDataTypePtr& target_config,
    uint32_t n_target_classes, bool integer_target,
    const TabularOptions& tabular_options,
    const std::optional<std::string>& model_config, OptionMap options) {
  uint32_t input_dim = tabular_options.input_dim;
  TabularOptions factory_options = tabular_options;

  // The preset writes its values into the options before they are read further down, so the output
  // size, hash count and rlhf lookups in this constructor pick them up. It has to stay ahead of
  // those reads.
  if (options.get<bool>("norvax", "boolean", false)) {
    options.set("embedding_dimension", uint32_t{2048});
    options.set("extreme_output_dim", uint32_t{50000});
    options.set("extreme_num_hashes", uint32_t{8});
    options.set("use_tanh", true);
    options.set("rlhf", true);
    // Biases off through the options the network reads; features hashed
    // into the network's own input range.
    options.set("hidden_bias", false);
    options.set("output_bias", false);
    input_dim = 50000;
    factory_options.input_dim = 50000;
  }

  // Below 5000 classes the default is one bucket per class; from there on it is one per 25. So
  // 4999 classes give 4999 buckets, 5000 give 200, and 100000 give 4000. An explicit
  // extreme_output_dim replaces this default.
  uint32_t output_dim = options.get<uint32_t>(
      "extreme_output_dim", "integer",
      n_target_classes < 5000 ? n_target_classes : n_target_classes / 25);
  uint32_t num_hashes =
      options.get<uint32_t>("extreme_num_hashes", "integer", 7);

  auto model = buildModel(input_dim, output_dim, options, model_config,
                          /* use_sigmoid_bce= */ true, /* mach= */ true);
  mach::outputLayer(model);
  bool freeze = options.get<bool>("freeze_hash_tables", "boolean", true);
  _classifier = std::make_shared<utils::Classifier>(model, freeze);

  if (!integer_target) {
    throw std::invalid_argument(
        "Option 'integer_target=True' must be specified when using extreme "
        "classification options.");
  }

  if (num_hashes == 0) {
    throw std::invalid_argument("Cannot have num_hashes=0.");
  }
  // An entity needs num_hashes different buckets. With default options and 5 classes there are 5
  // buckets but 7 hashes, so construction fails here unless extreme_num_hashes is lowered.
  if (num_hashes > output_dim) {
    throw std::invalid_argument("Can't have more hashes than buckets");
  }
  // The index's bucket count is the network's output size, since decoding reads output neuron b as
  // bucket b. checkLoaded compares the two again for a model read from an archive.
  auto index = std::make_shared<dataset::mach::MachIndex>(
      output_dim, num_hashes, n_target_classes);
  std::optional<char> delimiter =
      target_config ? target_config->delimiter : std::nullopt;
  // Holds the only index pointer this class keeps; getIndex and setIndex both go through the
  // block. The factory below is given the same block, so a replaced index is also the one that
  // labels later training rows.
  _mach_label_block = std::make_shared<dataset::mach::MachBlock>(
      dataset::ColumnIdentifier(target), index, delimiter);

  bool force_parallel = options.get<bool>("force_parallel", "boolean", false);
  auto class_ids = std::make_shared<dataset::NumericalCategoricalBlock>(
      dataset::ColumnIdentifier(target), kClassIdDim, delimiter);
  // Loaded rows come out as input, then buckets, then class ids. collectBalancingSamples,
  // conversionInfo and associateTrainDataSource depend on this order. The target column is read
  // twice, once through the index and once as the plain id.
  _dataset_factory = std::make_shared<TabularDatasetFactory>(
      data_types, temporal_tracking_relationships,
      std::vector<dataset::BlockList>{dataset::BlockList({_mach_label_block}),
                                      dataset::BlockList({class_ids})},
      std::set<std::string>{target}, factory_options, force_parallel);

  // Reads the target column as bucket numbers instead of ids, separated by spaces: "3 17" labels
  // buckets 3 and 17 without consulting the index. trainWithHashes uses this factory.
  auto bucket_ids = std::make_shared<dataset::NumericalCategoricalBlock>(
      dataset::ColumnIdentifier(target), output_dim, ' ');
  _pre_hashed_labels_dataset_factory = std::make_shared<TabularDatasetFactory>(
      data_types, temporal_tracking_relationships,
      std::vector<dataset::BlockList>{dataset::BlockList({bucket_ids})},
      std::set<std::string>{target}, factory_options, force_parallel);

  _mach_sampling_threshold =
      options.get<float>("mach_sampling_threshold", "float", 0.01f);
  // Needs the classifier, the label block and the threshold, so it can run only after all three
  // have been set.
  updateSamplingStrategy();

  // The presence of the sampler is itself the switch for feedback training: requireRlhf and
  // collectBalancingSamples look at it and not at the option.
  if (options.get<bool>("rlhf", "boolean", false)) {
    uint32_t docs =
        options.get<uint32_t>("rlhf_balancing_docs", "integer", 1000);
    uint32_t per_doc = options.get<uint32_t>("rlhf_balancing_samples_per_doc",
                                             "integer", 10);
    _rlhf_sampler.emplace(docs, per_doc);
  }
}

void OVEXMachClassifier::enableRlhf(size_t num_balancing_docs,
                                    size_t num_balancing_samples_per_doc) {
  // A second call keeps the existing sampler with its rows and its original limits; the new
  // numbers are not applied. Replacing it would drop the samples gathered so far.
  if (_rlhf_sampler) {
    writeOut("rlhf already enabled.\n");
    return;
  }
  _rlhf_sampler.emplace(num_balancing_docs, num_balancing_samples_per_doc);
}

void OVEXMachClassifier::collectBalancingSamples(
    const dataset::DataSourcePtr& data) {
  if (!_rlhf_sampler) {
    return;
  }
  // The source may already have been read, as in introduceDocuments, where the rows were just
  // scored. Without this restart the loader would begin at the end of the data.
  data->restart();
  auto loader =
      _dataset_factory->getLabeledDatasetLoader(data, /* shuffle= */ true);
  auto loaded = loader->loadSome(kMaxBalancingRows, 1, /* verbose= */ false);
  if (!loaded) {
    throw std::invalid_argument("No data found for training.");
  }
  // The three datasets follow the factory's order of input, buckets, ids. A row has the same batch
  // and position in each, which is what lets one pair of loop counters address all of them.
  const auto& inputs = *loaded->at(0);
  const auto& buckets = *loaded->at(1);
  const auto& ids = *loaded->at(2);
  for (uint64_t b = 0; b < inputs.numBatches(); b++) {
    for (size_t i = 0; i < inputs[b].batchSize(); i++) {
      const auto& id = ids[b][i];
      // Reading neuron 0 requires at least one active entry, so rows without an id are passed
      // over. A row with several ids is filed under its first, though its bucket label is stored
      // whole.
      if (id.len == 0) continue;
      _rlhf_sampler->addSamples(id.activeNeuronAtIndex(0), inputs[b][i],
                                buckets[b][i]);
    }
  }
  restartFor("collecting balancing samples before training",
             [&] { data->restart(); });
}

ar::ConstArchivePtr OVEXMachClassifier::toArchive(bool with_optimizer) {
  (void)with_optimizer;
  throw std::invalid_argument("To archive is not supported for v1 mach.");
}

// ------------------------------------------------- older form, conversion

std::unique_ptr<OVEXMachClassifier> OVEXMachClassifier::loadOlderBody(
    ar::BinaryInputArchive& archive, uint32_t class_version) {
  // saveOlderBody writes a version string ahead of the fields. The head has to be consumed first,
  // or the reads below would start in the wrong place.
  readOlderHead(archive, class_version, kOlderClassVersion,
                "OVEX_MACH_CLASSIFIER");
  std::unique_ptr<OVEXMachClassifier> backend(new OVEXMachClassifier());
  // A binary archive carries no field names, so this list must match the one in saveOlderBody in
  // order and type. Changing one side alone makes existing saves unreadable.
  archive(backend->_classifier, backend->_mach_label_block,
          backend->_dataset_factory,
          backend->_pre_hashed_labels_dataset_factory,
          backend->_default_top_k_to_return, backend->_num_buckets_to_eval,
          backend->_mach_sampling_threshold);
  // The flag is inverted: true means that no sampler follows. Only when it is false is a sampler
  // created and filled from the archive, so the loaded model allows feedback training exactly when
  // the saved one did.
  bool no_store = true;
  archive(no_store);
  if (!no_store) {
    archive(backend->_rlhf_sampler.emplace());
  }
  // Runs before the object is handed out. load moves from it only after this has passed, so a
  // failed load leaves the target object as it was.
  backend->checkLoaded();
  return backend;
}

void OVEXMachClassifier::saveOlderBody(ar::BinaryOutputArchive& archive) const {
  std::string version = kVersion;
  archive(version, _classifier, _mach_label_block, _dataset_factory,
          _pre_hashed_labels_dataset_factory, _default_top_k_to_return,
          _num_buckets_to_eval, _mach_sampling_threshold);
  // Written even when there is no sampler, because the reader needs the flag to know whether more
  // bytes belong to this model.
  bool no_store = !_rlhf_sampler;
  archive(no_store);
  if (_rlhf_sampler) {
    archive(*_rlhf_sampler);
  }
}

void OVEXMachClassifier::save(ar::BinaryOutputArchive& archive,
                              uint32_t class_version) const {
  (void)class_version;
  saveOlderBody(archive);
}

void OVEXMachClassifier::load(ar::BinaryInputArchive& archive,
                              uint32_t class_version) {
  *this = std::move(*loadOlderBody(archive, class_version));
}

void OVEXMachClassifier::checkLoaded() const {
  // Tests the pointers first, since the checks that follow dereference the classifier and the
  // label block. An archive can hold null shared pointers without failing to read.
  if (!_classifier || !_mach_label_block || !_dataset_factory ||
      !_pre_hashed_labels_dataset_factory) {
    throw std::invalid_argument(
        "A saved first-generation MACH model lacks its network, label block "
        "or dataset factories.");
  }
  // The shape every operation of this backend relies on.
  const auto& model = _classifier->model();
  // forward takes output 0 as the bucket scores, and the dataset factory supplies two labels,
  // buckets and then ids. A network of another shape could not be fed by the training methods
  // here.
  if (model->outputs().size() != 1 || model->labels().size() != 2 ||
      model->losses().size() != 1) {
    throw std::invalid_argument(
        "A saved first-generation MACH model needs a network with one output, "
        "two labels and one loss.");
  }
  auto layer = mach::outputLayer(model);
  // Decoding reads the output as the index's buckets.
  if (model->outputs().front() != model->computationOrder().back()) {
    throw std::invalid_argument(
        "A saved first-generation MACH model's output is not computed by its "
        "last layer.");
  }
  // Compares the last layer with the index, because bucket numbers from the index are used as
  // neuron positions in that layer.
  mach::checkOutputMatchesIndex(*layer, *_mach_label_block->index());
}

// Collects what a second-generation model is built from, after checking that the featurizer has
// the one layout it can express. The shared pointers are passed on as they are, so the network and
// index are not duplicated here.
MachConversionInfo OVEXMachClassifier::conversionInfo() const {
  const auto& lists = _dataset_factory->labeledFeaturizer()->blockLists();
  // Three lists are the input and the two label lists set up in the constructor. The input list
  // must hold two blocks, text first and tabular hash features second; the casts below check those
  // positions.
  if (lists.size() != 3 || lists.front().blocks.size() != 2) {
    writeErr("n block lists: " + std::to_string(lists.size()) +
             "\nblocks in first list: " +
             std::to_string(lists.at(0).blocks.size()) + "\n");
    throw std::invalid_argument("Unexpected number of blocks in featurizer.");
  }
  const auto& inputs = lists.front();
  if (!inputs.hash_range) {
    throw std::invalid_argument(
        "Invalid parameterization of featurization for conversion.");
  }
  if (!std::dynamic_pointer_cast<dataset::TabularHashFeatures>(
          inputs.blocks[1])) {
    throw std::invalid_argument("Invalid combinations of blocks.");
  }
  // The cast to TextBlock gives null for another block type, which is how models whose first input
  // is not text are turned away.
  auto text = std::dynamic_pointer_cast<dataset::TextBlock>(inputs.blocks[0]);
  if (!text) {
    throw std::invalid_argument("Cannot convert non text based models.");
  }
  MachConversionInfo info;
  info.classifier = _classifier;
  info.text_block = std::move(text);
  info.input_hash_range = *inputs.hash_range;
  info.mach_index = _mach_label_block->index();
  info.text_column = requireSingleTextInput();
  info.label_column = _mach_label_block->column().name();
  info.label_delimiter = _mach_label_block->delimiter();
  info.csv_delimiter = _dataset_factory->options().delimiter;
  info.default_top_k_to_return = _default_top_k_to_return;
  info.num_buckets_to_eval = _num_buckets_to_eval;
  info.mach_sampling_threshold = _mach_sampling_threshold;
  info.balancing_samples = _rlhf_sampler;
  return info;
}

std::unique_ptr<OVEXBackend> OVEXMachClassifier::toSecondGeneration() {
  return std::make_unique<OVEXMach>(conversionInfo());
}

// Hands the network the current index and threshold together. It has to follow an edit to either
// of them, since the call works from the values at that moment.
void OVEXMachClassifier::updateSamplingStrategy() {
  mach::updateSamplingStrategy(_classifier->model(), getIndex(),
                               _mach_sampling_threshold);
}

void OVEXMachClassifier::setModel(const tovel::ModelPtr& model) {
  // This check and the next come before the replacement, so if either throws the classifier keeps
  // its present network.
  mach::outputLayer(model);
  verifyCanSetModel(_classifier->model(), model);
  _classifier->setModel(model);
}

void OVEXMachClassifier::verifyCanDistribute() {
  // Both kinds of history must be empty. A model that tracks either quantities or item histories
  // over time is refused.
  const auto& histories = _dataset_factory->histories();
  if (!histories.quantity_trackers.empty() ||
      !histories.item_history_collections.empty()) {
    throw std::invalid_argument(
        "OVEX with temporal relationships cannot be trained in a distributed "
        "setting.");
  }
}

std::string OVEXMachClassifier::requireSingleTextInput() const {
  auto inputs = _dataset_factory->inputDataTypes();
  // The size is tested first, so begin() is not dereferenced on an empty map. Two text columns are
  // refused just as a single non-text column is, because the callers build rows with exactly one
  // column.
  if (inputs.size() != 1 || !asText(inputs.begin()->second)) {
    throw std::invalid_argument(
        "Introducing documents can only be used when OVEX is configured with "
        "a single text input column and target column. The current model is "
        "configured with " +
        std::to_string(inputs.size()) + " input columns.");
  }
  return inputs.begin()->first;
}

TextDatasetConfig OVEXMachClassifier::textDatasetConfig() {
  return TextDatasetConfig{requireSingleTextInput(),
                           _mach_label_block->column().name(),
                           _mach_label_block->delimiter()};
}

cold_start::ColdStartMetaDataPtr OVEXMachClassifier::coldStartMetaData()
    const {
  auto metadata = std::make_shared<cold_start::ColdStartMetaData>();
  metadata->label_delimiter = _mach_label_block->delimiter();
  metadata->label_column_name = _mach_label_block->column().name();
  return metadata;
}

py::object OVEXMachClassifier::embeddingRepresentation(
    const MapInputBatch& samples) {
  return _classifier->embedding(_dataset_factory->featurizeInputBatch(samples));
}

py::object OVEXMachClassifier::getEntityEmbedding(const Label& label) {
  return mach::entityEmbedding(_classifier->model(), *getIndex(), label);
}

// ---------------------------------------------------------------- training

tovel::metrics::MetricMap OVEXMachClassifier::getMetrics(
    const std::vector<std::string>& names, const std::string& prefix) {
  return mach::metrics(_classifier->model(), getIndex(), _num_buckets_to_eval,
                       names, prefix);
}

// Builds the metrics, then the validation loader, fills the balancing sampler if there is one, and
// only then opens the training loader. Sampling reads the same rows as training, which is why the
// source must be readable more than once when a sampler exists.
py::object OVEXMachClassifier::train(
    const dataset::DataSourcePtr& data, float learning_rate, uint32_t epochs,
    const std::vector<std::string>& train_metrics,
    const dataset::DataSourcePtr& val_data,
    const std::vector<std::string>& val_metrics,
    const std::vector<CallbackPtr>& callbacks, TrainOptions options,
    const tovel::DistributedCommPtr& comm, const py::dict& kwargs) {
  (void)kwargs;
  // Bad names fail before any source is read.
  auto train_objects = getMetrics(train_metrics, "train_");
  auto val_objects = getMetrics(val_metrics, "val_");
  dataset::DatasetLoaderPtr val_loader;
  if (val_data) {
    val_loader = _dataset_factory->getLabeledDatasetLoader(
        val_data, /* shuffle= */ false);
  }
  // Samples are read before training: one pass over a pipe is held.
  auto source = _rlhf_sampler ? dataset::rereadable(data, val_data) : data;
  // Returns at once without a sampler. With one, it reads rows from the source and rewinds it,
  // using the labels that the index gives at this moment.
  collectBalancingSamples(source);
  dataset::DatasetShuffleConfig shuffle;
  shuffle.min_vecs_in_buffer = options.shuffle_config.min_vecs_in_buffer;
  shuffle.seed = options.shuffle_config.seed;
  // From its header: the validation loader may have read it from this source.
  source->restart();
  auto train_loader = _dataset_factory->getLabeledDatasetLoader(
      source, /* shuffle= */ true, shuffle);
  return _classifier->trainOnDatasetLoader(
      train_loader, epochs, train_objects, val_loader, val_objects, callbacks,
      options, learning_rate, comm);
}

py::object OVEXMachClassifier::evaluate(const dataset::DataSourcePtr& data,
                                        const std::vector<std::string>& metrics,
                                        bool sparse_inference, bool verbose,
                                        const py::dict& kwargs) {
  (void)kwargs;
  auto objects = getMetrics(metrics, "val_");
  auto loader =
      _dataset_factory->getLabeledDatasetLoader(data, /* shuffle= */ false);
  return _classifier->evaluateOnDatasetLoader(loader, objects,
                                              sparse_inference, verbose);
}

py::object OVEXMachClassifier::trainBatch(const MapInputBatch& batch,
                                          float learning_rate) {
  // The labels come back as buckets and ids together, matching the network's two label inputs. One
  // call makes one parameter update.
  auto [inputs, labels] = _dataset_factory->featurizeTrainingBatch(batch);
  const auto& model = _classifier->model();
  model->trainOnBatch(inputs, labels);
  model->updateParameters(learning_rate);
  return py::none();
}

py::object OVEXMachClassifier::trainWithHashes(const MapInputBatch& batch,
                                               float learning_rate) {
  // This factory yields only the bucket label, as its target column holds bucket numbers. The
  // second label has to be added by hand before the network will accept the batch.
  auto [inputs, labels] =
      _pre_hashed_labels_dataset_factory->featurizeTrainingBatch(batch);
  // The id label only feeds metrics; an empty one keeps the shapes right.
  labels.push_back(
      tovel::Tensor::make(inputs.at(0)->batchSize(), kClassIdDim, 1));
  const auto& model = _classifier->model();
  model->trainOnBatch(inputs, labels);
  model->updateParameters(learning_rate);
  return py::none();
}

// Turns documents into labelled text rows and trains on them. Without variable_length, one
// prepared source serves all epochs in a single train call. With it, the rows are prepared again
// for each epoch, so train is called once per epoch with an epoch count of 1.
py::object OVEXMachClassifier::coldstart(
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
  auto metadata = coldStartMetaData();
  if (!variable_length) {
    auto source = cold_start::preprocessColdStartTrainSource(
        data, strong_column_names, weak_column_names, _dataset_factory,
        metadata);
    return train(source, learning_rate, epochs, train_metrics, val_data,
                 val_metrics, callbacks, options, comm, kwargs);
  }
  // A fresh augmentation for every epoch.
  py::object history = py::dict();
  for (uint32_t epoch = 0; epoch < epochs; epoch++) {
    auto source = cold_start::preprocessColdStartTrainSource(
        data, strong_column_names, weak_column_names, _dataset_factory,
        metadata, variable_length);
    history = train(source, learning_rate, 1, train_metrics, val_data,
                    val_metrics, callbacks, options, comm, kwargs);
    // Rewinds only between passes. With 3 epochs the sources restart after the first and second,
    // and a single epoch asks for no restart, so a source that can be read once still works.
    if (epoch + 1 < epochs) {
      restartFor(kFurtherEpochLoopPass, [&] {
        data->restart();
        if (val_data) val_data->restart();
      });
    }
  }
  return history;
}

// -------------------------------------------------------------- prediction

tovel::TensorPtr OVEXMachClassifier::forward(const MapInputBatch& samples,
                                             bool use_sparsity) {
  // Takes output 0, the bucket scores, with one row per sample. Turning use_sparsity off gives
  // scores for all buckets, which the introduction and scoring methods ask for.
  return _classifier->model()
      ->forward(_dataset_factory->featurizeInputBatch(samples), use_sparsity)
      .at(0);
}

std::vector<OVEXMachClassifier::Prediction> OVEXMachClassifier::predictImpl(
    const MapInputBatch& samples, bool sparse_inference,
    std::optional<uint32_t> top_k) {
  // Two stages: the network scores buckets, then decode uses the index to turn them into ids. The
  // caller's top_k is passed beside the stored default, so an omitted value can fall back on the
  // one set by setDecodeParams.
  auto output = forward(samples, sparse_inference);
  return mach::decode(*output, *getIndex(), top_k, _default_top_k_to_return,
                      _num_buckets_to_eval);
}

namespace {
void refusePredictedClass(bool return_predicted_class) {
  if (return_predicted_class) {
    throw std::invalid_argument(
        "OVEX Extreme Classification does not support the "
        "return_predicted_class flag.");
  }
}
}  // namespace

py::object OVEXMachClassifier::predict(const MapInput& sample,
                                       bool sparse_inference,
                                       bool return_predicted_class,
                                       std::optional<uint32_t> top_k) {
  refusePredictedClass(return_predicted_class);
  // A single sample is scored as a batch of one, so at(0) is its only row. predictBatch shares the
  // same path, which keeps the two decoding alike.
  return mach::predictionToPy(
      predictImpl({sample}, sparse_inference, top_k).at(0));
}

py::object OVEXMachClassifier::predictBatch(const MapInputBatch& samples,
                                            bool sparse_inference,
                                            bool return_predicted_class,
                                            std::optional<uint32_t> top_k) {
  refusePredictedClass(return_predicted_class);
  return mach::predictionsToPy(predictImpl(samples, sparse_inference, top_k));
}

py::object OVEXMachClassifier::scoreBatch(
    const MapInputBatch& samples,
    const std::vector<std::vector<Label>>& classes,
    std::optional<uint32_t> top_k) {
  // The class lists are matched against the number of samples before the forward pass, so a bad
  // request costs no scoring. Each sample has its own list of candidates.
  auto entities = mach::classSets(classes, samples.size());
  auto output = forward(samples, /* use_sparsity= */ false);
  return mach::predictionsToPy(
      mach::scoreClasses(*output, *getIndex(), entities, top_k));
}

// Shared by the bucket predictions, outputCorrectness and associationRecords. It stops at the raw
// buckets and does not decode them to ids.
std::vector<std::vector<uint32_t>> OVEXMachClassifier::predictHashesImpl(
    const MapInputBatch& samples, bool sparse_inference, bool force_non_empty,
    std::optional<uint32_t> num_hashes) {
  mach::refuseZeroHashes(num_hashes);
  auto output = forward(samples, sparse_inference);
  auto index = getIndex();
  // Without num_hashes it returns as many buckets as an entity owns. For an index with 7 hashes,
  // an omitted value asks for the top 7.
  return mach::topBuckets(*output, *index,
                          num_hashes.value_or(index->numHashes()),
                          force_non_empty);
}

py::object OVEXMachClassifier::predictHashes(
    const MapInput& sample, bool sparse_inference, bool force_non_empty,
    std::optional<uint32_t> num_hashes) {
  return py::cast(
      predictHashesImpl({sample}, sparse_inference, force_non_empty, num_hashes)
          .at(0));
}

py::object OVEXMachClassifier::predictHashesBatch(
    const MapInputBatch& samples, bool sparse_inference, bool force_non_empty,
    std::optional<uint32_t> num_hashes) {
  return py::cast(
      predictHashesImpl(samples, sparse_inference, force_non_empty, num_hashes));
}

py::object OVEXMachClassifier::outputCorrectness(
    const MapInputBatch& samples, const std::vector<uint32_t>& labels,
    bool sparse_inference, std::optional<uint32_t> num_hashes) {
  // predicted[i] is compared with labels[i], so the counts must agree. Checking here avoids
  // running the network for a request that cannot be answered.
  mach::checkOneLabelPerRow(labels.size(), samples.size());
  auto predicted = predictHashesImpl(samples, sparse_inference,
                                     /* force_non_empty= */ true, num_hashes);
  return py::cast(mach::correctBuckets(predicted, labels, *getIndex()));
}

void OVEXMachClassifier::setDecodeParams(uint32_t top_k_to_return,
                                         uint32_t num_buckets_to_eval) {
  // Both numbers are checked before either is stored, so a refused call leaves the previous pair
  // in force.
  mach::checkDecodeParams(*getIndex(), top_k_to_return, num_buckets_to_eval);
  _default_top_k_to_return = top_k_to_return;
  _num_buckets_to_eval = num_buckets_to_eval;
}

// ------------------------------------------------------------ introduction

std::shared_ptr<dataset::mach::MachIndex> OVEXMachClassifier::getIndex() {
  // Returns the shared pointer itself, not a copy of the index. A change made through it acts on
  // the labels of later training rows and on decoding.
  return _mach_label_block->index();
}

void OVEXMachClassifier::setIndex(
    const std::shared_ptr<dataset::mach::MachIndex>& index) {
  // The block is updated first because updateSamplingStrategy fetches the index from it. In the
  // other order the network would be tuned to the index being replaced.
  _mach_label_block->setIndex(index);
  updateSamplingStrategy();
}

void OVEXMachClassifier::setMachSamplingThreshold(float threshold) {
  _mach_sampling_threshold = threshold;
  updateSamplingStrategy();
}

void OVEXMachClassifier::introduceLabel(
    const MapInputBatch& samples, const Label& new_label,
    std::optional<uint32_t> num_buckets_to_sample, uint32_t num_random_hashes,
    bool load_balancing, bool sort_random_hashes) {
  (void)load_balancing;
  // The label is converted before the forward pass, so an unsuitable one fails early and leaves
  // the index untouched.
  const uint32_t label = mach::integerLabel(new_label);
  auto index = getIndex();
  // Defaults to the number of hashes per entity. A larger value widens the set of candidate
  // buckets taken from each sample; it does not change how many hashes the index uses.
  uint32_t k = num_buckets_to_sample.value_or(index->numHashes());
  auto output = forward(samples, /* use_sparsity= */ false);
  std::vector<mach::TopBuckets> tops;
  tops.reserve(output->batchSize());
  for (size_t i = 0; i < output->batchSize(); i++) {
    tops.push_back(mach::topKPairs(output->getVector(i), k));
  }
  // All samples describe the same label, so their top lists are judged together. Three samples
  // with k = 7 give three lists, from which one set of buckets is chosen.
  auto buckets = mach::chooseBuckets(tops, *index, k, num_random_hashes,
                                     sort_random_hashes);
  index->insert(label, buckets);
  updateSamplingStrategy();
}

void OVEXMachClassifier::introduceDocument(
    const MapInput& document,
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names, const Label& new_label,
    std::optional<uint32_t> num_buckets_to_sample, uint32_t num_random_hashes,
    bool load_balancing, bool sort_random_hashes) {
  // Fetched first so that a model with several inputs is refused before any text is prepared. The
  // name is also the column under which the phrases are placed.
  std::string text_column = requireSingleTextInput();
  data::ColdStartTextAugmentation augmentation(
      strong_column_names, weak_column_names, text_column);
  MapInputBatch rows;
  // Each phrase becomes a sample of its own with one text column. introduceLabel then scores them
  // as one batch and inserts the document once.
  for (auto& phrase : augmentation.augmentMapInput(document)) {
    rows.push_back({{text_column, std::move(phrase)}});
  }
  introduceLabel(rows, new_label, num_buckets_to_sample, num_random_hashes,
                 load_balancing, sort_random_hashes);
}

// Adds many documents in one call. It reads the ids from the prepared text, scores the same rows
// with the network, groups the top buckets by id, and then inserts the documents. Index changes
// start only after all rows are scored, so a bad id or an interrupt before that has nothing to
// undo.
void OVEXMachClassifier::introduceDocuments(
    const dataset::DataSourcePtr& data,
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    std::optional<uint32_t> num_buckets_to_sample, uint32_t num_random_hashes,
    bool load_balancing, bool fast_approximation, bool verbose,
    bool sort_random_hashes) {
  (void)load_balancing;
  auto metadata = coldStartMetaData();
  auto source =
      fast_approximation
          ? cold_start::concatenatedDocumentsSource(
                data, strong_column_names, weak_column_names, _dataset_factory,
                metadata)
          : cold_start::preprocessColdStartTrainSource(
                data, strong_column_names, weak_column_names, _dataset_factory,
                metadata);

  auto index = getIndex();
  uint32_t k = num_buckets_to_sample.value_or(index->numHashes());
  // Checked before the ids are read, so a bad count fails without scanning the source.
  mach::checkBucketsToSample(*index, k);

  // The ids of the prepared rows, in load order.
  std::vector<uint32_t> ids;
  {
    // The rows are read twice: here for ids, later by an unlabeled loader for features. The id
    // list and the loaded rows are joined only by position, so both passes must give the same rows
    // in the same order.
    source->restart();
    auto header = source->nextLine();
    if (!header) {
      throw std::invalid_argument(
          "Did not find any data to load from the data source '" +
          source->resourceName() + "'.");
    }
    char delimiter = _dataset_factory->options().delimiter;
    auto names = dataset::csv::parseLine(*header, delimiter);
    auto found = std::find(names.begin(), names.end(),
                           metadata->label_column_name);
    if (found == names.end()) {
      throw std::invalid_argument("Unable to find column " +
                                  quotedText(metadata->label_column_name) +
                                  ".");
    }
    // Position of the label column in the header. at(target) below throws for a row with too few
    // columns instead of reading past its end.
    size_t target = found - names.begin();
    while (auto line = source->nextLine()) {
      auto columns = dataset::csv::parseLine(*line, delimiter);
      std::string cell(columns.at(target));
      if (metadata->label_delimiter) {
        // Keeps only the first id of a cell with several: with ';' as the delimiter, "12;40"
        // becomes "12". If the delimiter does not occur, find returns npos and the cell stays
        // whole.
        cell = cell.substr(0, cell.find(*metadata->label_delimiter));
      }
      try {
        ids.push_back(parseDocumentId(cell, metadata->label_column_name));
      } catch (const std::invalid_argument& e) {
        // Rethrown with the source name and line, because the parser knows only the text and the
        // column. The scan stops at the first bad id.
        throw std::invalid_argument(namingFile(
            e.what(), source->resourceName(), source->lastLineNumber()));
      }
    }
    // The scan has used up the source, so it is rewound for the loader that reads the features.
    source->restart();
  }

  // Built without labels since these ids need not be in the index yet. That is why they were
  // gathered separately above.
  auto loader = _dataset_factory->getUnlabeledDatasetLoader(source);
  auto datasets = loader->loadAll(kIntroductionBatchSize, verbose);
  auto batches = tovel::convertDatasets(
      datasets, _classifier->model()->inputDims(), /* copy= */ false);

  // Documents in the order they first appear.
  std::vector<std::pair<uint32_t, std::vector<mach::TopBuckets>>> per_document;
  // Maps an id to its position in per_document. Ids 40, 12, 40 get positions 0, 1 and 0 again, so
  // document 40 ends with two top lists and document 12 with one.
  std::unordered_map<uint32_t, size_t> slot_of;
  size_t row = 0;
  auto head = buildClassifierHead(_classifier->model());
  for (const auto& batch : batches) {
    // Uses the batch head when the network has the common shape and the ordinary dense forward
    // otherwise. Either way the output has one row per prepared row.
    auto output =
        head ? head->predict(batch.at(0))
             : _classifier->model()
                   ->forward(batch, /* use_sparsity= */ false)
                   .at(0);
    for (size_t i = 0; i < output->batchSize(); i++, row++) {
      // row runs on across batches while i restarts at 0. With batches of 2048, row 0 of the
      // second batch takes ids[2048]. at() throws if the loader yields more rows than ids were
      // read.
      uint32_t id = ids.at(row);
      auto [slot, fresh] = slot_of.try_emplace(id, per_document.size());
      if (fresh) per_document.emplace_back(id, std::vector<mach::TopBuckets>{});
      per_document[slot->second].second.push_back(
          mach::topKPairs(output->getVector(i), k));
    }
    checkInterrupt();
  }

  // A document refused, or an interrupt, takes out the ones inserted before
  // it: the call introduces every document or none.
  dataset::mach::MachIndexInsertions insertions(*index);
  // Follows the order of per_document rather than the hash map, so the insertion order depends on
  // the data and not on hashing.
  for (const auto& [id, tops] : per_document) {
    insertions.insert(id,
                      mach::chooseBuckets(tops, *index, k, num_random_hashes,
                                          sort_random_hashes));
    checkInterrupt();
  }
  // Comes after the insertions because the label block looks up the new ids in the index to label
  // these rows. It comes before commit so that a failure here still takes the new documents out
  // again.
  collectBalancingSamples(source);
  insertions.commit();
  updateSamplingStrategy();
}

void OVEXMachClassifier::forget(const Label& label) {
  mach::forgetLabel(*getIndex(), label);
  updateSamplingStrategy();
}

void OVEXMachClassifier::clearIndex() {
  getIndex()->clear();
  updateSamplingStrategy();
  if (_rlhf_sampler) {
    // Stored samples carry bucket labels that came from entries now gone, so they are dropped with
    // the index. Only the contents are cleared; the sampler itself remains and feedback training
    // stays enabled.
    _rlhf_sampler->clear();
  }
}

// ---------------------------------------------------------------- feedback

std::vector<OVEXMachClassifier::FeedbackRecord>
OVEXMachClassifier::associationRecords(
    const std::vector<std::pair<std::string, std::string>>& pairs,
    bool force_non_empty) {
  // For a pair (source, target), the network's buckets for the target become the label for the
  // source. The source text is then trained to land where the target already does.
  std::string text = requireSingleTextInput();
  MapInputBatch targets;
  targets.reserve(pairs.size());
  for (const auto& [source, target] : pairs) {
    targets.push_back({{text, target}});
  }
  std::vector<FeedbackRecord> records;
  records.reserve(pairs.size());
  // An empty list of pairs skips the network and returns no records, so the forward pass does not
  // see a batch of zero rows.
  if (!targets.empty()) {
    auto buckets = predictHashesImpl(targets, /* sparse_inference= */ false,
                                     force_non_empty, std::nullopt);
    for (size_t i = 0; i < targets.size(); i++) {
      // Row i of the prediction belongs to pair i, because targets was filled in the order of
      // pairs. The buckets are moved out, as they are not read again.
      records.emplace_back(MapInput{{text, pairs[i].first}},
                           std::move(buckets[i]));
    }
  }
  return records;
}

// Hands take a fresh input and label for each copy of each record: 2 records with 16 copies make
// 32 calls. The generator is passed in by reference, so successive draws advance one sequence.
void OVEXMachClassifier::feedbackCopies(
    const std::vector<FeedbackRecord>& records, uint32_t n_buckets,
    uint32_t copies, Mt19937& gen,
    const std::function<void(TovelVector, TovelVector)>& take) {
  for (const auto& [row, buckets] : records) {
    // Featurized once per record, outside the copy loop, since the text is the same for all its
    // copies. Only the choice of buckets can differ between them.
    auto input = _dataset_factory->featurizeInput(row).at(0)->getVector(0);
    for (uint32_t c = 0; c < copies; c++) {
      auto chosen = mach::sampleBuckets(buckets, n_buckets, gen);
      std::vector<float> ones(chosen.size(), 1.0f);
      // take receives its vectors by value and keeps them, so the input is copied for each call
      // while the original serves the next one. The label gives each chosen bucket a weight of 1.
      take(input.copy(), TovelVector::makeSparseVector(chosen, ones));
    }
  }
}

void OVEXMachClassifier::associate(
    const std::vector<std::pair<std::string, std::string>>&
        source_target_samples,
    uint32_t n_buckets, uint32_t n_association_samples,
    uint32_t n_balancing_samples, float learning_rate, uint32_t epochs,
    bool force_non_empty, size_t batch_size) {
  // Checked before associationRecords runs the network, so a model without a sampler fails at
  // once.
  requireRlhf();
  auto records = associationRecords(source_target_samples, force_non_empty);
  auto sizes = [&] {
    // Passed as a function so that the text about the sizes is built only if it is called for.
    // Both the memory wrapper and the helper receive it.
    return mach::associateSizes(n_buckets, n_association_samples,
                                n_balancing_samples);
  };
  withMemoryFor(sizes, [&] {
    rlhfHelper(records, n_buckets, n_association_samples, n_balancing_samples,
               epochs, batch_size, learning_rate, sizes);
  });
}

void OVEXMachClassifier::upvote(
    const std::vector<std::pair<std::string, uint32_t>>& source_target_samples,
    uint32_t n_upvote_samples, uint32_t n_balancing_samples,
    float learning_rate, uint32_t epochs, size_t batch_size) {
  requireRlhf();
  std::string text = requireSingleTextInput();
  auto index = getIndex();
  std::vector<FeedbackRecord> records;
  records.reserve(source_target_samples.size());
  for (const auto& [source, label] : source_target_samples) {
    // The buckets come from the index and not from a prediction, since an upvote names a known
    // label. The source text is trained toward the buckets that this label owns.
    records.emplace_back(MapInput{{text, source}}, index->getHashes(label));
  }
  auto sizes = [&] {
    return mach::upvoteSizes(n_upvote_samples, n_balancing_samples);
  };
  withMemoryFor(sizes, [&] {
    // Passes the full hash count as n_buckets, where associate passes the caller's number.
    rlhfHelper(records, index->numHashes(), n_upvote_samples,
               n_balancing_samples, epochs, batch_size, learning_rate, sizes);
  });
}

void OVEXMachClassifier::requireRlhf() const {
  if (!_rlhf_sampler) {
    throw std::runtime_error(
        "This model was not configured to support rlhf. Please pass {'rlhf': "
        "True} in the model options or call enable_rlhf().");
  }
}

// Common training step of associate and upvote. It joins stored balancing rows with copies of the
// feedback rows, shuffles them, cuts them into batches and trains on those for the given epochs.
// The balancing rows keep the network's earlier mappings in the mix while it learns the new ones.
void OVEXMachClassifier::rlhfHelper(const std::vector<FeedbackRecord>& records,
                                    uint32_t n_buckets, uint32_t copies,
                                    uint32_t n_balancing_samples,
                                    uint32_t epochs, size_t batch_size,
                                    float learning_rate,
                                    const std::function<std::string()>& sizes) {
  requireRlhf();
  // The batch loop below advances by batch_size, so zero would keep it at the same start forever.
  if (batch_size == 0) {
    throw std::invalid_argument("The batch size must be at least 1.");
  }
  // Each copy is a pair of vectors at least; past memory they would fill it
  // copy by copy before failing.
  checkFitsInMemory(static_cast<uint64_t>(records.size()) * copies,
                    2 * sizeof(TovelVector), sizes);
  // The count grows with the feedback: 3 records with 50 balancing samples each ask for 150. The
  // cast makes the product 64 bits wide, so large requests do not wrap at 32 bits.
  auto pairs = _rlhf_sampler->balancingSamplesForAssociate(
      static_cast<uint64_t>(n_balancing_samples) * records.size());

  Mt19937 gen(randomEngineDraw());
  feedbackCopies(records, n_buckets, copies, gen,
                 [&](TovelVector input, TovelVector label) {
                   pairs.emplace_back(std::move(input), std::move(label));
                 });
  // Balancing rows come first in the list and feedback rows after them. Shuffling before the cut
  // keeps batches from being made of one kind only.
  shuffle(pairs, gen);

  const auto& model = _classifier->model();
  uint32_t input_dim = model->inputDims().at(0);
  uint32_t label_dim = model->labelDims().at(0);
  std::vector<std::pair<tovel::TensorList, tovel::TensorList>> batches;
  // The last batch may be short: 470 pairs with a batch size of 200 give batches of 200, 200 and
  // 70. With no pairs at all the loop does not run and nothing is trained.
  for (size_t start = 0; start < pairs.size(); start += batch_size) {
    size_t end = std::min(pairs.size(), start + batch_size);
    std::vector<TovelVector> inputs;
    std::vector<TovelVector> labels;
    for (size_t i = start; i < end; i++) {
      // The vectors are moved out of pairs, which is not read again once its rows are in batches.
      inputs.push_back(std::move(pairs[i].first));
      labels.push_back(std::move(pairs[i].second));
    }
    tovel::TensorList input_list = {
        tovel::Tensor::fromBatch(TovelBatch(std::move(inputs)), input_dim)};
    // The network expects both labels. The second one is made empty with a row count of end -
    // start, so that a short last batch still matches its inputs.
    tovel::TensorList label_list = {
        tovel::Tensor::fromBatch(TovelBatch(std::move(labels)), label_dim),
        tovel::Tensor::make(end - start, kClassIdDim, 1)};
    batches.emplace_back(std::move(input_list), std::move(label_list));
  }
  // The batches are built once and reused in the same order for each epoch. Three batches over 3
  // epochs make 9 parameter updates.
  for (uint32_t epoch = 0; epoch < epochs; epoch++) {
    for (const auto& [inputs, labels] : batches) {
      model->trainOnBatch(inputs, labels);
      model->updateParameters(learning_rate);
    }
  }
}

// Trains on a full source with association rows mixed in, in place of the stored balancing
// samples. It therefore does not call requireRlhf and works without a sampler.
py::object OVEXMachClassifier::associateTrainDataSource(
    const dataset::DataSourcePtr& balancing_data,
    const std::vector<std::pair<std::string, std::string>>&
        source_target_samples,
    uint32_t n_buckets, uint32_t n_association_samples, float learning_rate,
    uint32_t epochs, const std::vector<std::string>& metrics,
    TrainOptions options) {
  // Bad names fail before the source is read or anything is scored.
  auto train_metrics = getMetrics(metrics, "train_");
  mach::warnAssociateMetrics(metrics);
  auto loader = _dataset_factory->getLabeledDatasetLoader(balancing_data,
                                                          /* shuffle= */ true);
  // The targets are scored by the network as it stands before this training starts, so the labels
  // stay fixed while the weights move.
  auto records =
      associationRecords(source_target_samples, /* force_non_empty= */ true);

  // The association rows wait in the shuffle buffer, so the first epoch
  // mixes them among the balancing rows; restarts refill it from the source
  // alone.
  Mt19937 gen(randomEngineDraw());
  feedbackCopies(records, n_buckets, n_association_samples, gen,
                 [&](TovelVector input, TovelVector label) {
                   std::vector<TovelVector> vectors;
                   vectors.push_back(std::move(input));
                   vectors.push_back(std::move(label));
                   // A buffered row needs the loader's three parts in order: input, buckets, class
                   // id. An association has no class id, so id 0 fills the place; the bucket label
                   // is what the loss trains on.
                   vectors.push_back(TovelVector::makeSparseVector({0}, {1.0f}));
                   loader->addToBuffer(std::move(vectors));
                 });
  return _classifier->trainOnDatasetLoader(loader, epochs, train_metrics,
                                           nullptr, {}, {}, options,
                                           learning_rate, nullptr);
}

py::object OVEXMachClassifier::associateColdStartDataSource(
    const dataset::DataSourcePtr& balancing_data,
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::vector<std::pair<std::string, std::string>>&
        source_target_samples,
    uint32_t n_buckets, uint32_t n_association_samples, float learning_rate,
    uint32_t epochs, const std::vector<std::string>& metrics,
    TrainOptions options) {
  // Only the balancing documents need preparing. Once they are labelled text rows, the rest is the
  // same as for an ordinary training source, so the work is passed on.
  auto source = cold_start::preprocessColdStartTrainSource(
      balancing_data, strong_column_names, weak_column_names, _dataset_factory,
      coldStartMetaData());
  return associateTrainDataSource(source, source_target_samples, n_buckets,
                                  n_association_samples, learning_rate, epochs,
                                  metrics, options);
}

}  // namespace velmora::automl::ovex

VELMORA_REGISTER_VERSIONED_OLDER_BACKEND(OVEXMachClassifier)

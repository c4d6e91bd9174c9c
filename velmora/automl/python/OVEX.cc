/*
 * Puts one interface in front of the different model backends: a constructor picks and builds a
 * backend, and nearly every method then hands its arguments to it. Training, evaluation,
 * prediction and explanation calls also pass through timed, which reports their duration to
 * telemetry once they succeed. Saving writes a version header followed by the backend's archive
 * tree. Loading reads that header first and then takes either the current road or the older one,
 * where the backend is read as a polymorphic object and may be converted to the second generation.
 * The static functions at the end run several models on one batch and merge or collect their
 * predictions.
 */
#include <velmora/automl/python/OVEX.h>

#include <velmora/Version.h>
#include <velmora/archive/BinaryArchives.h>
#include <velmora/archive/SavedKinds.h>
#include <velmora/automl/ovex/BackendChoice.h>
#include <velmora/automl/python/BackendFactory.h>
#include <velmora/automl/python/OVEXClassifier.h>
#include <velmora/automl/python/OVEXGraphClassifier.h>
#include <velmora/automl/python/OVEXMach.h>
#include <velmora/automl/python/OVEXMachClassifier.h>
#include <velmora/automl/python/OVEXQueryReformulation.h>
#include <velmora/automl/python/OVEXRecurrentClassifier.h>
#include <velmora/automl/python/OVEXRegression.h>
#include <velmora/automl/python/OVEXSVMClassifier.h>
#include <velmora/core/python/NumpyConversions.h>
#include <velmora/telemetry/TelemetryClient.h>
#include <velmora/utils/Exceptions.h>
#include <velmora/utils/FileHelpers.h>
#include <velmora/utils/ParallelExceptions.h>
#include <velmora/utils/Random.h>

#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace velmora::automl::ovex {

namespace {

const char* const kModelTypeName = "OVEX_BASE";
// What messages call a saved model-builder model.
const char* const kKindName = "Ovexor model";
// The last layout in which backends wrote themselves field by field.
constexpr uint32_t kOlderClassVersion = 2;

// The backends of the three constructor forms are made here and only here.
OVEXBackendPtr makeBackend(
    BackendKind kind, const ColumnDataTypes& data_types,
    const UserTemporalRelationships& temporal_tracking_relationships,
    const std::string& target, std::optional<uint32_t> n_target_classes,
    bool integer_target, const TabularOptions& tabular,
    const std::optional<std::string>& model_config, const OptionMap& options) {
  // The target must be a key of data_types, since its type decides how the cases below convert it.
  const auto& target_type = data_types.at(target);
  // Except for Regression, which takes the optional as it is, the cases dereference
  // n_target_classes, so it must hold a value by the time the kind is chosen. There is no default
  // case: a value outside the enumeration falls through to the throw after the switch.
  switch (kind) {
    case BackendKind::Classifier:
      return std::make_unique<OVEXClassifier>(
          data_types, temporal_tracking_relationships, target,
          asCategorical(target_type), *n_target_classes, integer_target,
          tabular, model_config, options);
    case BackendKind::Mach:
      return std::make_unique<OVEXMach>(
          data_types, temporal_tracking_relationships, target,
          asCategorical(target_type), *n_target_classes, integer_target,
          tabular, model_config, options);
    case BackendKind::MachV1:
      return std::make_unique<OVEXMachClassifier>(
          data_types, temporal_tracking_relationships, target,
          asCategorical(target_type), *n_target_classes, integer_target,
          tabular, model_config, options);
    case BackendKind::Regression:
      return std::make_unique<OVEXRegression>(
          data_types, temporal_tracking_relationships, target,
          asNumerical(target_type), n_target_classes, tabular, model_config,
          options);
    case BackendKind::Recurrent:
      return std::make_unique<OVEXRecurrentClassifier>(
          data_types, temporal_tracking_relationships, target,
          asSequence(target_type), *n_target_classes, tabular, model_config,
          options);
    // This backend is given neither temporal relationships nor model_config nor options, so they
    // go no further than this call.
    case BackendKind::Graph:
      return std::make_unique<OVEXGraphClassifier>(
          data_types, target, *n_target_classes, integer_target, tabular);
  }
  throw std::logic_error("Unknown backend kind.");
}

OVEXBackendPtr makeQueryReformulationBackend(
    std::optional<std::string> source_column, std::string target_column,
    std::string dataset_size, bool use_spell_checker, char delimiter,
    const std::optional<std::string>& model_config, const OptionMap& options) {
  return std::make_unique<OVEXQueryReformulation>(
      std::move(source_column), std::move(target_column), dataset_size,
      use_spell_checker, delimiter, model_config, options);
}

OVEXBackendPtr makeSvmBackend(uint32_t n_target_classes, uint32_t input_dim,
                              const std::optional<std::string>& model_config,
                              const OptionMap& options) {
  return std::make_unique<OVEXSVMClassifier>(n_target_classes, input_dim,
                                             model_config, options);
}

// Runs `call` and, only when it returns, hands its steady-clock duration in
// seconds to `report`.
template <class Call, class Report>
auto timed(Call&& call, Report&& report) {
  auto start = std::chrono::steady_clock::now();
  // The result is kept in a local so that the clock is read after the call is done and before the
  // value goes back. A call returning void cannot be wrapped this way.
  auto result = call();
  report(std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                       start)
             .count());
  return result;
}

}  // namespace

OVEX::OVEX(const ColumnDataTypes& data_types,
           const UserTemporalRelationships& temporal_tracking_relationships,
           const std::string& target, std::optional<uint32_t> n_target_classes,
           bool integer_target, std::string time_granularity,
           uint32_t lookahead, char delimiter,
           const std::optional<std::string>& model_config,
           const OptionMap& options) {
  // The tabular settings and the kind are worked out first because makeBackend needs both.
  // chooseBackend sees the same target, class count and options that the backend is then built
  // from.
  auto tabular = tabularOptions(options, std::move(time_granularity),
                                lookahead, delimiter);
  auto kind = chooseBackend(data_types, target, n_target_classes, options);
  _backend = makeBackend(kind, data_types, temporal_tracking_relationships,
                         target, n_target_classes, integer_target, tabular,
                         model_config, options);
}

OVEX::OVEX(std::optional<std::string> source_column, std::string target_column,
           std::string dataset_size, bool use_spell_checker, char delimiter,
           const std::optional<std::string>& model_config,
           const OptionMap& options)
    : _backend(makeQueryReformulationBackend(
          std::move(source_column), std::move(target_column),
          std::move(dataset_size), use_spell_checker, delimiter, model_config,
          options)) {}

OVEX::OVEX(const std::string& file_format, uint32_t n_target_classes,
           uint32_t input_dim, const std::optional<std::string>& model_config,
           const OptionMap& options) {
  // The format is checked before anything is built, which is why the backend is assigned in the
  // body and not in an initialiser list.
  checkSvmFileFormat(file_format);
  _backend = makeSvmBackend(n_target_classes, input_dim, model_config, options);
}

OVEX::OVEX(OVEXBackendPtr backend) : _backend(std::move(backend)) {
  // The test reads the member, because the parameter has already been moved from and is empty by
  // now.
  if (!_backend) {
    throw std::invalid_argument("OVEX needs a backend.");
  }
}

py::object OVEX::train(const dataset::DataSourcePtr& data,
                       LearningRate learning_rate, uint32_t epochs,
                       const std::vector<std::string>& train_metrics,
                       const dataset::DataSourcePtr& val_data,
                       const std::vector<std::string>& val_metrics,
                       const std::vector<CallbackPtr>& callbacks,
                       TrainOptions options,
                       const tovel::DistributedCommPtr& comm,
                       const py::dict& kwargs) {
  // The lambda captures by reference, which holds because timed runs it before returning. It runs
  // once, so moving options out inside it is sound.
  return timed(
      [&] {
        return _backend->train(data, learning_rate, epochs, train_metrics,
                               val_data, val_metrics, callbacks,
                               std::move(options), comm, kwargs);
      },
      [](double seconds) { telemetry::client.trackTraining(seconds); });
}

py::object OVEX::trainBatch(const MapInputBatch& batch,
                            LearningRate learning_rate) {
  // A single batch is recorded under the same training measure as a whole train call.
  return timed([&] { return _backend->trainBatch(batch, learning_rate); },
               [](double seconds) { telemetry::client.trackTraining(seconds); });
}

py::object OVEX::evaluate(const dataset::DataSourcePtr& data,
                          const std::vector<std::string>& metrics,
                          bool sparse_inference, bool verbose,
                          const py::dict& kwargs) {
  return timed(
      [&] {
        return _backend->evaluate(data, metrics, sparse_inference, verbose,
                                  kwargs);
      },
      [](double seconds) { telemetry::client.trackEvaluation(seconds); });
}

py::object OVEX::predict(const MapInput& sample, bool sparse_inference,
                         bool return_predicted_class,
                         std::optional<uint32_t> top_k) {
  return timed(
      [&] {
        return _backend->predict(sample, sparse_inference,
                                 return_predicted_class, top_k);
      },
      [](double seconds) { telemetry::client.trackPrediction(seconds); });
}

py::object OVEX::predictBatch(const MapInputBatch& samples,
                              bool sparse_inference,
                              bool return_predicted_class,
                              std::optional<uint32_t> top_k) {
  return timed(
      [&] {
        return _backend->predictBatch(samples, sparse_inference,
                                      return_predicted_class, top_k);
      },
      [&](double seconds) {
        // The report carries the number of samples as well as the duration, so a batch of 32 is
        // counted as 32 predictions made in that time.
        telemetry::client.trackBatchPredictions(samples.size(), seconds);
      });
}

py::object OVEX::scoreBatch(const MapInputBatch& samples,
                            const std::vector<std::vector<Label>>& classes,
                            std::optional<uint32_t> top_k) {
  // Scoring given classes is recorded as batch prediction too, by the number of samples and not by
  // the number of classes.
  return timed([&] { return _backend->scoreBatch(samples, classes, top_k); },
               [&](double seconds) {
                 telemetry::client.trackBatchPredictions(samples.size(),
                                                         seconds);
               });
}

std::vector<std::pair<std::string, float>> OVEX::explain(
    const MapInput& sample, const std::optional<Label>& target_class) {
  return timed(
      [&] { return _backend->explain(sample, target_class); },
      [](double seconds) { telemetry::client.trackExplanation(seconds); });
}

// Goes straight to the backend without timing, as do the single-model methods that follow. In this
// class only the methods above report to telemetry.
void OVEX::setOutputSparsity(float sparsity, bool rebuild_hash_tables) {
  _backend->setOutputSparsity(sparsity, rebuild_hash_tables);
}

py::object OVEX::predictActivationsBatch(const MapInputBatch& samples,
                                         bool sparse_inference) {
  return _backend->predictActivationsBatch(samples, sparse_inference);
}

py::object OVEX::outputCorrectness(const MapInputBatch& samples,
                                   const std::vector<uint32_t>& labels,
                                   bool sparse_inference,
                                   std::optional<uint32_t> num_hashes) {
  return _backend->outputCorrectness(samples, labels, sparse_inference,
                                     num_hashes);
}

tovel::ModelPtr OVEX::getModel() { return _backend->getModel(); }

void OVEX::setModel(const tovel::ModelPtr& model) {
  _backend->setModel(model);
}

void OVEX::verifyCanDistribute() { _backend->verifyCanDistribute(); }

py::object OVEX::coldstart(
    const dataset::DataSourcePtr& data,
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    std::optional<data::VariableLengthConfig> variable_length,
    LearningRate learning_rate, uint32_t epochs,
    const std::vector<std::string>& train_metrics,
    const dataset::DataSourcePtr& val_data,
    const std::vector<std::string>& val_metrics,
    const std::vector<CallbackPtr>& callbacks, TrainOptions options,
    const tovel::DistributedCommPtr& comm, const py::dict& kwargs) {
  return _backend->coldstart(data, strong_column_names, weak_column_names,
                             std::move(variable_length), learning_rate, epochs,
                             train_metrics, val_data, val_metrics, callbacks,
                             std::move(options), comm, kwargs);
}

py::object OVEX::embeddingRepresentation(const MapInputBatch& samples) {
  return _backend->embeddingRepresentation(samples);
}

py::object OVEX::getEntityEmbedding(const Label& label) {
  return _backend->getEntityEmbedding(label);
}

std::string OVEX::className(uint32_t class_id) {
  return _backend->className(class_id);
}

TextDatasetConfig OVEX::textDatasetConfig() {
  return _backend->textDatasetConfig();
}

void OVEX::indexNodes(const dataset::DataSourcePtr& source) {
  _backend->indexNodes(source);
}

void OVEX::clearGraph() { _backend->clearGraph(); }

void OVEX::setDecodeParams(uint32_t top_k_to_return,
                           uint32_t num_buckets_to_eval) {
  _backend->setDecodeParams(top_k_to_return, num_buckets_to_eval);
}

void OVEX::insertNewDocIds(const dataset::DataSourcePtr& data) {
  _backend->insertNewDocIds(data);
}

void OVEX::introduceDocuments(
    const dataset::DataSourcePtr& data,
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    std::optional<uint32_t> num_buckets_to_sample, uint32_t num_random_hashes,
    bool load_balancing, bool fast_approximation, bool verbose,
    bool sort_random_hashes) {
  _backend->introduceDocuments(data, strong_column_names, weak_column_names,
                               num_buckets_to_sample, num_random_hashes,
                               load_balancing, fast_approximation, verbose,
                               sort_random_hashes);
}

void OVEX::introduceDocument(
    const MapInput& document,
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names, const Label& new_label,
    std::optional<uint32_t> num_buckets_to_sample, uint32_t num_random_hashes,
    bool load_balancing, bool sort_random_hashes) {
  _backend->introduceDocument(document, strong_column_names, weak_column_names,
                              new_label, num_buckets_to_sample,
                              num_random_hashes, load_balancing,
                              sort_random_hashes);
}

void OVEX::introduceLabel(const MapInputBatch& samples, const Label& new_label,
                          std::optional<uint32_t> num_buckets_to_sample,
                          uint32_t num_random_hashes, bool load_balancing,
                          bool sort_random_hashes) {
  _backend->introduceLabel(samples, new_label, num_buckets_to_sample,
                           num_random_hashes, load_balancing,
                           sort_random_hashes);
}

void OVEX::forget(const Label& label) { _backend->forget(label); }

void OVEX::clearIndex() { _backend->clearIndex(); }

py::object OVEX::trainWithHashes(const MapInputBatch& batch,
                                 LearningRate learning_rate) {
  return _backend->trainWithHashes(batch, learning_rate);
}

py::object OVEX::predictHashes(const MapInput& sample, bool sparse_inference,
                               bool force_non_empty,
                               std::optional<uint32_t> num_hashes) {
  return _backend->predictHashes(sample, sparse_inference, force_non_empty,
                                 num_hashes);
}

py::object OVEX::predictHashesBatch(const MapInputBatch& samples,
                                    bool sparse_inference, bool force_non_empty,
                                    std::optional<uint32_t> num_hashes) {
  return _backend->predictHashesBatch(samples, sparse_inference,
                                      force_non_empty, num_hashes);
}

void OVEX::associate(const std::vector<std::pair<std::string, std::string>>&
                         source_target_samples,
                     uint32_t n_buckets, uint32_t n_association_samples,
                     uint32_t n_balancing_samples, LearningRate learning_rate,
                     uint32_t epochs, bool force_non_empty, size_t batch_size) {
  _backend->associate(source_target_samples, n_buckets, n_association_samples,
                      n_balancing_samples, learning_rate, epochs,
                      force_non_empty, batch_size);
}

void OVEX::upvote(
    const std::vector<std::pair<std::string, uint32_t>>& source_target_samples,
    uint32_t n_upvote_samples, uint32_t n_balancing_samples,
    LearningRate learning_rate, uint32_t epochs, size_t batch_size) {
  _backend->upvote(source_target_samples, n_upvote_samples,
                   n_balancing_samples, learning_rate, epochs, batch_size);
}

py::object OVEX::associateTrainDataSource(
    const dataset::DataSourcePtr& balancing_data,
    const std::vector<std::pair<std::string, std::string>>&
        source_target_samples,
    uint32_t n_buckets, uint32_t n_association_samples,
    LearningRate learning_rate, uint32_t epochs,
    const std::vector<std::string>& metrics, TrainOptions options) {
  return _backend->associateTrainDataSource(
      balancing_data, source_target_samples, n_buckets, n_association_samples,
      learning_rate, epochs, metrics, std::move(options));
}

py::object OVEX::associateColdStartDataSource(
    const dataset::DataSourcePtr& balancing_data,
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::vector<std::pair<std::string, std::string>>&
        source_target_samples,
    uint32_t n_buckets, uint32_t n_association_samples,
    LearningRate learning_rate, uint32_t epochs,
    const std::vector<std::string>& metrics, TrainOptions options) {
  return _backend->associateColdStartDataSource(
      balancing_data, strong_column_names, weak_column_names,
      source_target_samples, n_buckets, n_association_samples, learning_rate,
      epochs, metrics, std::move(options));
}

py::object OVEX::coldStartWithBalancingSamples(
    const dataset::DataSourcePtr& data,
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    LearningRate learning_rate, uint32_t epochs,
    const std::vector<std::string>& train_metrics,
    const std::vector<CallbackPtr>& callbacks,
    std::optional<uint32_t> batch_size, bool verbose,
    const std::optional<data::VariableLengthConfig>& variable_length) {
  // Built anew on every call: each call shuffles with a fresh draw of the
  // process-wide generator, and the data is never streamed.
  TrainOptions options;
  // Without a batch size the field keeps the value that TrainOptions starts with.
  if (batch_size) {
    options.batch_size = static_cast<uint64_t>(*batch_size);
  }
  options.verbose = verbose;
  options.shuffle_config.min_vecs_in_buffer = 64000;
  // Taking the seed moves the process-wide generator on by one draw, so two calls in a row get
  // different positions in its sequence, while seeding that generator beforehand makes a run
  // repeatable up to here.
  options.shuffle_config.seed = randomEngineDraw();
  return _backend->coldStartWithBalancingSamples(
      data, strong_column_names, weak_column_names, learning_rate, epochs,
      train_metrics, callbacks, std::move(options), variable_length);
}

void OVEX::enableRlhf(size_t num_balancing_docs,
                      size_t num_balancing_samples_per_doc) {
  _backend->enableRlhf(num_balancing_docs, num_balancing_samples_per_doc);
}

std::shared_ptr<dataset::mach::MachIndex> OVEX::getIndex() {
  return _backend->getIndex();
}

void OVEX::setIndex(const std::shared_ptr<dataset::mach::MachIndex>& index) {
  _backend->setIndex(index);
}

void OVEX::setMachSamplingThreshold(float threshold) {
  _backend->setMachSamplingThreshold(threshold);
}

void OVEX::saveCppClassifier(const std::string& save_path) {
  _backend->saveCppClassifier(save_path);
}

// A backend may have no featurizer, and then the call does nothing and raises no error. indexBatch
// and resetTemporalTrackers behave the same way.
void OVEX::index(const MapInput& sample) {
  if (auto featurizer = _backend->featurizer()) {
    featurizer->index(sample);
  }
}

void OVEX::indexBatch(const MapInputBatch& samples) {
  if (auto featurizer = _backend->featurizer()) {
    featurizer->indexBatch(samples);
  }
}

void OVEX::resetTemporalTrackers() {
  if (auto featurizer = _backend->featurizer()) {
    featurizer->resetTemporalTrackers();
  }
}

// Gives one entry per computation, in the order the network lists them, so position i here matches
// computations()[i].
std::vector<uint32_t> OVEX::modelDims() {
  std::vector<uint32_t> dims;
  for (const auto& computation : _backend->getModel()->computations()) {
    dims.push_back(computation->dim());
  }
  return dims;
}

bool OVEX::isV1() const {
  return _backend->isFirstGenerationMach();
}

py::array_t<float> OVEX::getParameters() {
  return python::getParameters(_backend->getModel());
}

// The c_style and forcecast flags make pybind11 convert other element types and memory layouts to
// a contiguous float array before the body runs. A float64 array is therefore accepted, at the
// cost of a converted copy and of precision.
void OVEX::setParameters(
    const py::array_t<float, py::array::c_style | py::array::forcecast>&
        new_parameters) {
  python::setParameters(_backend->getModel(), new_parameters);
}

// Leaves the optimizer state out, where checkpoint puts it in. Both use the same layout and differ
// only in the flag given to saveToFile.
void OVEX::save(const std::string& path) {
  saveToFile(path, /* with_optimizer= */ false);
}

void OVEX::checkpoint(const std::string& path) {
  saveToFile(path, /* with_optimizer= */ true);
}

void OVEX::saveToFile(const std::string& path, bool with_optimizer) {
  // write takes no flag and reads this member instead, so it must be set before the stream
  // callback runs. It keeps its value after the call.
  _save_optimizer = with_optimizer;
  saveThroughStream(path, [this](std::ostream& output) { write(output); });
}

void OVEX::saveStream(std::ostream& output) {
  // Resets what an earlier checkpoint may have left behind. Without this line, a stream saved
  // after a checkpoint would carry the optimizer state as well.
  _save_optimizer = false;
  write(output);
}

void OVEX::write(std::ostream& output) {
  // A backend that cannot archive itself fails before any byte is written.
  auto archive = _backend->toArchive(_save_optimizer);
  // The header goes first because loadStream reads the class version before it can tell which
  // layout follows.
  ar::writeVersionHeader(output, {kClassVersion, kVersion});
  ar::serialize(archive, output);
}

namespace {

// Older files hold the backend as a polymorphic pointer under its
// registered class name. The name is checked before any of the body is
// read: a class that is no backend would otherwise read the backend's bytes
// as its own.
const std::unordered_set<std::string> kOlderBackendNames = {
    "velmora::automl::ovex::OVEXClassifier",
    "velmora::automl::ovex::OVEXMach",
    "velmora::automl::ovex::OVEXMachClassifier",
    "velmora::automl::ovex::OVEXRecurrentClassifier",
    "velmora::automl::ovex::OVEXRegression",
    "velmora::automl::ovex::OVEXQueryReformulation",
    "velmora::automl::ovex::OVEXSVMClassifier",
    "velmora::automl::ovex::OVEXGraphClassifier"};

// The current form holds the backend's tree, keyed by its type; the older
// one a backend by its class name.
[[maybe_unused]] const bool kTreeKindAdded =
    ar::addTreeKind(kKindName, /* headed= */ true, {"type"});
// Registration happens as a side effect of initialising this constant. Within one source file such
// objects are initialised from top to bottom, so the set of names has to stay defined above this
// line, or its range would be read before it exists.
[[maybe_unused]] const bool kNamedKindAdded = ar::addNamedKind(
    kKindName, /* headed= */ true,
    {kOlderBackendNames.begin(), kOlderBackendNames.end()});

// Follows the steps by which cereal loads a polymorphic pointer, but does them by hand so that the
// class name can be tested before the body is read. The archive must stand right after the version
// header. Each refusal throws, and a backend that comes back is never null.
OVEXBackendPtr readOlderBackend(ar::BinaryInputArchive& archive) {
  constexpr uint32_t kFirstAppearance = 0x80000000u;
  uint32_t name_id = 0;
  archive(name_id);
  // cereal writes id 0 for a null pointer, and then no name or body follows.
  if (name_id == 0) {
    throw std::invalid_argument("Saved model holds no backend.");
  }
  // The backend is the archive's first polymorphic object, so its name
  // must follow here.
  if (!(name_id & kFirstAppearance)) {
    // An id of 0x80000001 has the top bit set, so a name follows it. A bare 0x00000001 would point
    // back to a name given earlier, and at this place there is none.
    throw std::invalid_argument(
        "Saved model names its backend by an unknown type id.");
  }
  std::string name;
  archive(name);
  // Done by hand because cereal's own loading step is bypassed here. It lets a later object in the
  // same archive refer to this class by id alone.
  archive.registerPolymorphicName(name_id, name);
  const auto& bindings = cereal::detail::StaticObject<
      cereal::detail::InputBindingMap<ar::BinaryInputArchive>>::getInstance()
                             .map;
  // The map covers every class registered for this archive type, not just backends. Two tests are
  // therefore needed: an unregistered name ends in cereal's message, and a registered class that
  // is not in the list of backends is refused just after.
  auto binding = bindings.find(name);
  if (binding == bindings.end()) {
    // The serialisation library's own words for a name no class answers to.
    throw cereal::Exception(
        "Trying to load an unregistered polymorphic type (" + name +
        ").\nMake sure your type is registered with CEREAL_REGISTER_TYPE and "
        "that the archive you are using was included (and registered with "
        "CEREAL_REGISTER_ARCHIVE) prior to calling CEREAL_REGISTER_TYPE.\nIf "
        "your type is already registered and you still see this error, you "
        "may need to use CEREAL_REGISTER_DYNAMIC_INIT.");
  }
  if (!kOlderBackendNames.count(name)) {
    throw std::invalid_argument("Saved model holds a " + name +
                                " where its backend belongs.");
  }
  // The pointer is typed void because the binding is type-erased, and deleting through void is not
  // possible, hence the empty deleter. Ownership starts only when release hands the object to the
  // OVEXBackendPtr below.
  std::unique_ptr<void, cereal::detail::EmptyDeleter<void>> loaded;
  // Passing typeid(OVEXBackend) makes the binding store a pointer already converted to that base
  // class. The static_cast from void on the next line is valid only because of this.
  binding->second.unique_ptr(&archive, loaded, typeid(OVEXBackend));
  OVEXBackendPtr backend(static_cast<OVEXBackend*>(loaded.release()));
  // The body has a null marker of its own, apart from the name id, so a named backend can still
  // turn out empty.
  if (!backend) {
    throw std::invalid_argument("Saved model holds no backend.");
  }
  return backend;
}

}  // namespace

std::shared_ptr<OVEX> OVEX::load(const std::string& path) {
  return loadThroughStream(path, kKindName, &OVEX::loadStream);
}

std::shared_ptr<OVEX> OVEX::loadStream(std::istream& input) {
  // The model starts without a backend, so both roads below have to set one before they return it.
  std::shared_ptr<OVEX> model(new OVEX());
  auto [class_version, saved_version] = ar::readVersionHeader(input);
  if (class_version == kClassVersion) {
    tovel::checkModelVersion(class_version, kClassVersion, saved_version,
                             kVersion, kModelTypeName);
    // Any library version writing this layout is read alike.
    auto root = ar::deserialize(input);
    if (!root) {
      throw std::invalid_argument("Saved model holds no backend archive.");
    }
    model->_backend = backendFromArchive(*root);
    // Runs on the finished backend. On the older road it comes after the migration for the same
    // reason, so that it looks at the backend the caller will get and not at the one being
    // replaced.
    model->_backend->checkLoaded();
    return model;
  }
  // A newer class version is a layout this library cannot know; below the
  // older layout nothing is readable.
  uint32_t expected =
      class_version > kClassVersion ? kClassVersion : kOlderClassVersion;
  ar::BinaryInputArchive archive(input);
  // Class version 2 matches and goes on to the older reader. Version 1 is compared with 2, and a
  // version above kClassVersion with kClassVersion itself. In both cases the stream is first
  // examined for being another kind of saved model, which gives a more fitting message than a
  // version mismatch.
  if (class_version != expected) {
    ar::refuseAnotherKind(archive, saved_version, kKindName);
  }
  tovel::checkModelVersion(class_version, expected, saved_version, kVersion,
                           kModelTypeName, kClassVersion);
  model->_backend = readOlderBackend(archive);
  model->migrateToV2();
  model->_backend->checkLoaded();
  return model;
}

// Backends other than first-generation MACH are left as they are. In loadStream this runs only for
// the older layout, after the backend has been read in full, as the conversion takes over its
// network and index.
void OVEX::migrateToV2() {
  if (!_backend->isFirstGenerationMach()) {
    return;
  }
  // The old backend goes only once its replacement stands.
  _backend = _backend->toSecondGeneration();
}

// ------------------------------------------------- multi-model inference

namespace {

// body(i) for every i, in parallel when asked; the first error is rethrown.
template <typename F>
void forEachIndex(size_t n, bool parallel, F&& body) {
  // An exception must not leave an OpenMP region, so errors are caught inside each iteration and
  // rethrown after the loop. With parallel false the same loop runs on one thread, and errors are
  // handled alike.
  ParallelExceptions errors;
#pragma omp parallel for schedule(static) if (parallel)
  for (size_t i = 0; i < n; i++) {
    errors.run(i, [&] { body(i); });
  }
  errors.rethrow();
}

// One model runs one forward pass at a time: models given twice are run in
// turn, never side by side.
bool allDistinct(const std::vector<const OVEX*>& models) {
  // Compares the addresses of the models: {a, b, a} gives false at the third entry. An empty list
  // counts as distinct.
  std::unordered_set<const OVEX*> seen;
  for (const auto* model : models) {
    if (!seen.insert(model).second) {
      return false;
    }
  }
  return true;
}

bool allDistinct(const std::vector<std::shared_ptr<OVEX>>& models) {
  std::vector<const OVEX*> raw;
  for (const auto& model : models) raw.push_back(model.get());
  return allDistinct(raw);
}

// The parts of one second-generation MACH model that label probing reads.
struct ProbedModel {
  // A plain pointer that owns nothing. It stays valid because the caller's list of shared models
  // outlives the probing.
  OVEXBackend* backend;
  std::shared_ptr<dataset::mach::MachIndex> index;
  OVEXBackend::MachDecodeSettings settings;
  // Null while the models are being checked, and filled by the forward pass before any row is
  // read.
  tovel::TensorPtr output;
};

}  // namespace

std::vector<std::vector<OVEX::Prediction>> OVEX::parallelInference(
    const std::vector<std::shared_ptr<OVEX>>& models,
    const MapInputBatch& batch, bool sparse_inference,
    std::optional<uint32_t> top_k) {
  std::vector<std::vector<Prediction>> result(models.size());
  bool non_mach = false;
  // Models run side by side only for a single sample and when none is listed twice. Larger batches
  // take the models one after another. Either way model i writes only to result[i], so the answers
  // keep the order of the models.
  forEachIndex(models.size(), batch.size() == 1 && allDistinct(models),
               [&](size_t i) {
    auto predictions =
        models[i]->backend().machPredictions(batch, sparse_inference, top_k);
    if (predictions) {
      result[i] = std::move(*predictions);
    } else {
#pragma omp critical(velmora_parallel_inference)
      // This flag is the one thing the iterations share, hence the critical section. The error is
      // raised after the loop, so one model of another kind makes the whole call fail even if the
      // others have answered.
      non_mach = true;
    }
  });
  if (non_mach) {
    throw std::invalid_argument(
        "Cannot perform parallel inference on non mach model.");
  }
  return result;
}

// Works in three stages: check each model and collect its parts, run each network once on the
// batch, then decode row by row. For a row, the labels found in any model's best buckets are
// pooled, and each pooled label is scored by the sum over all models.
std::vector<OVEX::Prediction> OVEX::labelProbeMultipleMach(
    const std::vector<std::shared_ptr<OVEX>>& models,
    const MapInputBatch& batch, bool sparse_inference,
    std::optional<uint32_t> top_k) {
  if (models.empty()) {
    throw std::invalid_argument("Atleast 1 model should be passed for decoding");
  }
  std::vector<ProbedModel> probed;
  probed.reserve(models.size());
  for (const auto& model : models) {
    auto& backend = model->backend();
    auto settings = backend.machDecodeSettings();
    // The featurizer is asked for only when there are MACH settings, so a missing setting and a
    // missing featurizer end in the same error.
    auto featurizer = settings ? backend.featurizer() : nullptr;
    if (!featurizer) {
      throw std::invalid_argument("Cannot perform decoding on non mach model.");
    }
    auto index = featurizer->state()->machIndex();
    // The scoring below reads only the first hash of a label, which is its whole score only when
    // the index uses a single hash.
    if (index->numHashes() > 1) {
      throw std::invalid_argument(
          "Cannot perform label probing for a mach model with more than 1 "
          "hash");
    }
    probed.push_back({&backend, index, *settings, nullptr});
  }

  bool one_sample = batch.size() == 1;
  // The checks above have passed for all models before the first forward pass starts. Each pass
  // stores its output in its own entry, and the decoding below only reads from them.
  forEachIndex(probed.size(), one_sample && allDistinct(models), [&](size_t j) {
    auto& backend = *probed[j].backend;
    auto inputs = backend.featurizer()->featurizeInputBatch(batch);
    probed[j].output =
        backend.getModel()->forward(inputs, sparse_inference).at(0);
  });

  // When top_k is not given, the first model's setting decides for the merged result, whatever the
  // other models have. The number of buckets to probe, in contrast, is taken from each model's own
  // settings.
  uint32_t k = top_k.value_or(probed.front().settings.top_k_to_return);
  size_t n = probed.front().output->batchSize();
  std::vector<Prediction> result(n);
  // Rows run in parallel when there are at least two, and the inner loops over models do so only
  // for a batch of one sample. The work is thus spread over rows or over models, not both at once.
  forEachIndex(n, n >= 2, [&](size_t i) {
    std::vector<std::set<uint32_t>> found(probed.size());
    forEachIndex(probed.size(), one_sample, [&](size_t j) {
      const auto& index = *probed[j].index;
      auto top = probed[j].output->getVector(i).topKNeurons(
          probed[j].settings.num_buckets_to_eval);
      // The neurons come as a heap that is emptied from the top. The order does not matter here,
      // as the labels go into a set. Each model fills a set of its own, so no lock is needed.
      for (; !top.empty(); top.pop()) {
        uint32_t bucket = top.top().second;
        index.verifyHash(bucket);
        const auto& labels = index.entitiesInBucket(bucket);
        found[j].insert(labels.begin(), labels.end());
      }
    });
    // The union is ordered by id and free of duplicates: {2, 7} from one model and {5, 7} from
    // another give 2, 5, 7. The position in this list is the column index of scores below.
    std::set<uint32_t> all;
    for (const auto& labels : found) all.insert(labels.begin(), labels.end());
    std::vector<uint32_t> labels(all.begin(), all.end());

    std::vector<std::vector<double>> scores(
        probed.size(), std::vector<double>(labels.size(), 0.0));
    forEachIndex(probed.size(), one_sample, [&](size_t j) {
      const auto& index = *probed[j].index;
      const auto& row = probed[j].output->getVector(i);
      for (size_t l = 0; l < labels.size(); l++) {
        const auto& hashes = index.getHashes(labels[l]);
        // The label may have come from another model and be absent from this index. It then adds
        // nothing for this model, and front() must not be called on an empty list.
        if (hashes.empty()) continue;
        auto found_neuron = row.findActiveNeuron(hashes.front());
        // In a sparse output the label's bucket may not be among the active neurons, and the entry
        // then stays at 0.0.
        if (found_neuron.pos) scores[j][l] += found_neuron.activation;
      }
    });

    Prediction prediction(labels.size());
    // The sums are formed after the loop over models has ended and in the order of the models, so
    // they do not depend on thread timing. A label scored 0.5 and 0.25 by two models gets 0.75 and
    // beats one scored 0.6 by a single model.
    for (size_t l = 0; l < labels.size(); l++) {
      double sum = 0.0;
      for (const auto& model_scores : scores) sum += model_scores[l];
      prediction[l] = {labels[l], sum};
    }
    // The labels are in ascending order before the sort, and a stable sort keeps that order among
    // equals: ids 2 and 5 with the same sum come out as 2, then 5.
    std::stable_sort(prediction.begin(), prediction.end(),
                     [](const auto& a, const auto& b) {
                       return a.second > b.second;
                     });
    // Fewer than k labels are returned as they are, without padding, and k = 0 leaves an empty
    // prediction.
    if (prediction.size() > k) prediction.resize(k);
    result[i] = std::move(prediction);
  });
  return result;
}

std::vector<std::vector<OVEX::Prediction>> OVEX::labelProbeMultipleShards(
    const std::vector<std::vector<std::shared_ptr<OVEX>>>& shards,
    const MapInputBatch& batch, bool sparse_inference,
    std::optional<uint32_t> top_k) {
  std::vector<std::vector<Prediction>> result(shards.size());
  // The models of all shards are gathered because labelProbeMultipleMach compares only those
  // within its own shard. A model that belongs to two shards would otherwise run in both at the
  // same time.
  std::vector<const OVEX*> all;
  for (const auto& shard : shards) {
    for (const auto& model : shard) all.push_back(model.get());
  }
  forEachIndex(shards.size(), batch.size() == 1 && allDistinct(all),
               [&](size_t s) {
    // An empty shard makes the inner call throw, and forEachIndex passes that error on, so the
    // whole call fails. An empty list of shards gives an empty result.
    result[s] =
        labelProbeMultipleMach(shards[s], batch, sparse_inference, top_k);
  });
  return result;
}

}  // namespace velmora::automl::ovex

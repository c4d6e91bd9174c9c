/*
 * Gives the base backend's answer for each optional operation, so a kind of model that does not
 * override one refuses it with an exception instead of doing nothing. The refusals share one
 * helper that builds the message, and their bodies read no argument, so empty or null input is
 * refused in the same way as valid input. Two queries answer instead of throwing, featurizer()
 * with null and keywordArguments() with an empty list, because having none is an ordinary state
 * for a backend. Nothing here changes the backend, so it is as usable after a refusal as before.
 */
#include <velmora/automl/python/OVEXBackend.h>

namespace velmora::automl::ovex {

// Returns the exception rather than throwing it, so each caller's own `throw` visibly ends its
// body and non-void methods need no dummy return. The name is pasted in unchanged: "train_batch"
// gives "Method 'train_batch' is not supported for this type of model."
std::runtime_error notSupported(const std::string& name) {
  return std::runtime_error("Method '" + name +
                            "' is not supported for this type of model.");
}

// The rate is a plain float here: OVEX's LearningRate argument has already refused non-positive
// and non-finite values, a check that a direct call through backend() does not pass through. Since
// OVEX reports durations only on normal return, a refusal leaves no training time in the
// telemetry.
py::object OVEXBackend::trainBatch(const MapInputBatch&, float) {
  throw notSupported("train_batch");
}

void OVEXBackend::setOutputSparsity(float, bool) {
  throw notSupported("set_output_sparsity");
}

py::object OVEXBackend::predictActivationsBatch(const MapInputBatch&, bool) {
  throw notSupported("predict_activations_batch");
}

py::object OVEXBackend::scoreBatch(const MapInputBatch&,
                                   const std::vector<std::vector<Label>>&,
                                   std::optional<uint32_t>) {
  throw notSupported("scoring");
}

py::object OVEXBackend::outputCorrectness(const MapInputBatch&,
                                          const std::vector<uint32_t>&, bool,
                                          std::optional<uint32_t>) {
  throw notSupported("output correctness");
}

// The quoted text need not be a method name; here it describes the operation, so code matching on
// messages cannot derive it from the C++ name.
void OVEXBackend::setModel(const tovel::ModelPtr&) {
  throw notSupported("modifying underlying model");
}

// Null means there are no temporal trackers to update or reset, so callers must test the pointer
// before using it.
FeaturizerPtr OVEXBackend::featurizer() { return nullptr; }

// The answer is given by control flow: an override permits distribution by returning normally and
// refuses by throwing.
void OVEXBackend::verifyCanDistribute() {
  throw notSupported("train_distributed");
}

std::vector<std::pair<std::string, float>> OVEXBackend::explain(
    const MapInput&, const std::optional<Label>&) {
  throw notSupported("explain");
}

py::object OVEXBackend::coldstart(
    const dataset::DataSourcePtr&, const std::vector<std::string>&,
    const std::vector<std::string>&, std::optional<data::VariableLengthConfig>,
    float, uint32_t, const std::vector<std::string>&,
    const dataset::DataSourcePtr&, const std::vector<std::string>&,
    const std::vector<CallbackPtr>&, TrainOptions,
    const tovel::DistributedCommPtr&, const py::dict&) {
  throw notSupported("cold_start");
}

// The same empty list answers whichever call is asked about.
std::vector<std::string> OVEXBackend::keywordArguments(KeywordCall) const {
  return {};
}

py::object OVEXBackend::embeddingRepresentation(const MapInputBatch&) {
  throw notSupported("embedding");
}

py::object OVEXBackend::getEntityEmbedding(const Label&) {
  throw notSupported("entity_embedding");
}

std::string OVEXBackend::className(uint32_t) {
  throw notSupported("class_name");
}

TextDatasetConfig OVEXBackend::textDatasetConfig() {
  throw notSupported("text_dataset_config");
}

void OVEXBackend::indexNodes(const dataset::DataSourcePtr&) {
  throw notSupported("index_nodes");
}

// Throws even though there is no graph to clear, unlike OVEX::resetTemporalTrackers, which does
// nothing when there is no featurizer.
void OVEXBackend::clearGraph() { throw notSupported("clear_graph"); }

void OVEXBackend::setDecodeParams(uint32_t, uint32_t) {
  throw notSupported("set_decode_params");
}

void OVEXBackend::insertNewDocIds(const dataset::DataSourcePtr&) {
  throw notSupported("insert_new_doc_ids");
}

void OVEXBackend::introduceDocuments(const dataset::DataSourcePtr&,
                                     const std::vector<std::string>&,
                                     const std::vector<std::string>&,
                                     std::optional<uint32_t>, uint32_t, bool,
                                     bool, bool, bool) {
  throw notSupported("introduce_documents");
}

void OVEXBackend::introduceDocument(const MapInput&,
                                    const std::vector<std::string>&,
                                    const std::vector<std::string>&,
                                    const Label&, std::optional<uint32_t>,
                                    uint32_t, bool, bool) {
  throw notSupported("introduce_document");
}

void OVEXBackend::introduceLabel(const MapInputBatch&, const Label&,
                                 std::optional<uint32_t>, uint32_t, bool,
                                 bool) {
  throw notSupported("introduce_label");
}

void OVEXBackend::forget(const Label&) { throw notSupported("forget"); }

void OVEXBackend::clearIndex() { throw notSupported("clear_index"); }

py::object OVEXBackend::trainWithHashes(const MapInputBatch&, float) {
  throw notSupported("train_with_hashes");
}

py::object OVEXBackend::predictHashes(const MapInput&, bool, bool,
                                      std::optional<uint32_t>) {
  throw notSupported("predict_hashes");
}

py::object OVEXBackend::predictHashesBatch(const MapInputBatch&, bool, bool,
                                           std::optional<uint32_t>) {
  throw notSupported("predict_hashes_batch");
}

void OVEXBackend::associate(
    const std::vector<std::pair<std::string, std::string>>&, uint32_t, uint32_t,
    uint32_t, float, uint32_t, bool, size_t) {
  throw notSupported("associate");
}

void OVEXBackend::upvote(const std::vector<std::pair<std::string, uint32_t>>&,
                         uint32_t, uint32_t, float, uint32_t, size_t) {
  throw notSupported("upvote");
}

py::object OVEXBackend::associateTrainDataSource(
    const dataset::DataSourcePtr&,
    const std::vector<std::pair<std::string, std::string>>&, uint32_t, uint32_t,
    float, uint32_t, const std::vector<std::string>&, TrainOptions) {
  throw notSupported("associate_train");
}

py::object OVEXBackend::associateColdStartDataSource(
    const dataset::DataSourcePtr&, const std::vector<std::string>&,
    const std::vector<std::string>&,
    const std::vector<std::pair<std::string, std::string>>&, uint32_t, uint32_t,
    float, uint32_t, const std::vector<std::string>&, TrainOptions) {
  throw notSupported("associate_cold_start");
}

// Takes TrainOptions where OVEX's method of this name takes a separate optional batch size and
// verbose flag.
py::object OVEXBackend::coldStartWithBalancingSamples(
    const dataset::DataSourcePtr&, const std::vector<std::string>&,
    const std::vector<std::string>&, float, uint32_t,
    const std::vector<std::string>&, const std::vector<CallbackPtr>&,
    TrainOptions, const std::optional<data::VariableLengthConfig>&) {
  throw notSupported("cold_start_with_balancing_samples");
}

void OVEXBackend::enableRlhf(size_t, size_t) {
  throw notSupported("enable_rlhf");
}

// Unlike featurizer(), the lack of an index is reported by exception, not by null.
std::shared_ptr<dataset::mach::MachIndex> OVEXBackend::getIndex() {
  throw notSupported("get_index");
}

void OVEXBackend::setIndex(const std::shared_ptr<dataset::mach::MachIndex>&) {
  throw notSupported("set_index");
}

void OVEXBackend::setMachSamplingThreshold(float) {
  throw notSupported("set_mach_sampling_threshold");
}

// Throws before the path is used, so no file is created or replaced.
void OVEXBackend::saveCppClassifier(const std::string&) {
  throw notSupported("save_cpp_classifier");
}

// A logic_error, which a handler for runtime_error does not catch: reaching this body is a
// caller's mistake, not an unsupported request. The caller must first establish that the backend
// is first-generation, as OVEX::migrateToV2 leaves any other as it is. An override hands ownership
// of the converted backend to the caller.
std::unique_ptr<OVEXBackend> OVEXBackend::toSecondGeneration() {
  throw std::logic_error("Only a first-generation MACH model converts.");
}

}  // namespace velmora::automl::ovex

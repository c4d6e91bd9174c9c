/*
 * Adapts a QueryReformulator to the backend interface that Python calls, converting arguments on
 * the way in and results on the way out. Training, evaluation, prediction and both archive forms
 * all end in _reformulator, the only data member this class adds. Arguments of the shared
 * interface that a phrase lookup has no use for, such as the learning rate or the sparsity flag,
 * are discarded without an error. Evaluation takes its top_k from the keyword arguments, while
 * prediction takes it as an ordinary optional argument.
 */
#include <velmora/automl/python/OVEXQueryReformulation.h>

#include <velmora/automl/python/OlderBackendLayout.h>
#include <velmora/core/python/NamedCast.h>

#include <pybind11/stl.h>

#include <stdexcept>
#include <utility>

namespace velmora::automl::ovex {

namespace {

// Applies only when the caller leaves batch_size unset in the options; an explicit size takes
// precedence.
constexpr size_t kDefaultTrainBatchSize = 10000;

}  // namespace

OVEXQueryReformulation::OVEXQueryReformulation(
    std::optional<std::string> incorrect_column_name,
    std::string correct_column_name, const std::string& dataset_size,
    bool use_spell_checker, char delimiter,
    const std::optional<std::string>& model_config, const OptionMap& options)
    : _reformulator(std::move(incorrect_column_name),
                    std::move(correct_column_name), dataset_size,
                    use_spell_checker, delimiter, model_config, options) {}

OVEXQueryReformulation::OVEXQueryReformulation(const ar::Archive& archive)
    : _reformulator(archive) {}

std::unique_ptr<OVEXQueryReformulation> OVEXQueryReformulation::fromArchive(
    const ar::Archive& archive) {
  return std::make_unique<OVEXQueryReformulation>(archive);
}

py::object OVEXQueryReformulation::train(
    const dataset::DataSourcePtr& data, float learning_rate, uint32_t epochs,
    const std::vector<std::string>& train_metrics,
    const dataset::DataSourcePtr& val_data,
    const std::vector<std::string>& val_metrics,
    const std::vector<CallbackPtr>& callbacks, TrainOptions options,
    const tovel::DistributedCommPtr& comm, const py::dict& kwargs) {
  (void)learning_rate, (void)epochs, (void)train_metrics, (void)val_data;
  (void)val_metrics, (void)callbacks, (void)comm, (void)kwargs;
  // Only the data, the batch size and the verbose flag reach the reformulator, so passing
  // validation data or callbacks changes nothing here.
  _reformulator.train(data, options.batch_size.value_or(kDefaultTrainBatchSize),
                      options.verbose);
  return py::none();
}

uint32_t OVEXQueryReformulation::parseTopK(const py::dict& kwargs) {
  // Looked up before indexing, so a missing argument reaches Python as a ValueError with this
  // message rather than as a KeyError from the dictionary.
  if (!kwargs.contains(kTopK)) {
    throw std::invalid_argument(
        "top_k is a required argument for query reformulation.");
  }
  return python::castNamed<uint32_t>(kwargs[kTopK], kTopK);
}

std::vector<std::string> OVEXQueryReformulation::keywordArguments(
    KeywordCall call) const {
  // The name comes from the constant that parseTopK reads, so the two cannot drift apart.
  if (call == KeywordCall::Evaluate) {
    return {kTopK};
  }
  return {};
}

py::object OVEXQueryReformulation::evaluate(
    const dataset::DataSourcePtr& data, const std::vector<std::string>& metrics,
    bool sparse_inference, bool verbose, const py::dict& kwargs) {
  (void)metrics, (void)sparse_inference;
  // parseTopK runs before the evaluation starts, so a missing or unusable top_k fails before any
  // row is scored.
  float recall = _reformulator.evaluate(data, parseTopK(kwargs), verbose);
  py::dict history;
  // The single figure is wrapped in a list: a recall of 0.5 gives {"val_recall": [0.5]}.
  history["val_recall"] = py::cast(std::vector<float>{recall});
  return std::move(history);
}

py::object OVEXQueryReformulation::predict(const MapInput& sample,
                                           bool sparse_inference,
                                           bool return_predicted_class,
                                           std::optional<uint32_t> top_k) {
  return predictBatch({sample}, sparse_inference, return_predicted_class,
                      top_k);
}

py::object OVEXQueryReformulation::predictBatch(const MapInputBatch& samples,
                                                bool sparse_inference,
                                                bool return_predicted_class,
                                                std::optional<uint32_t> top_k) {
  (void)sparse_inference, (void)return_predicted_class;
  // An unset top_k is passed on as it is; no default is chosen here.
  auto [phrases, scores] = _reformulator.predict(samples, top_k);
  return py::make_tuple(py::cast(std::move(phrases)),
                        py::cast(std::move(scores)));
}

ar::ConstArchivePtr OVEXQueryReformulation::toArchive(bool with_optimizer) {
  (void)with_optimizer;
  // The flag makes no difference, as there is no network whose optimizer state could be stored.
  return _reformulator.toArchive();
}

tovel::ModelPtr OVEXQueryReformulation::getModel() {
  throw notSupported("accessing underlying model");
}

void OVEXQueryReformulation::save(ar::BinaryOutputArchive& archive) const {
  // This class adds no bytes around the reformulator's body, and load mirrors that; an extra field
  // on one side alone would shift every later read.
  _reformulator.save(archive);
}

void OVEXQueryReformulation::load(ar::BinaryInputArchive& archive) {
  _reformulator.load(archive);
}

}  // namespace velmora::automl::ovex

VELMORA_REGISTER_OLDER_BACKEND(OVEXQueryReformulation)

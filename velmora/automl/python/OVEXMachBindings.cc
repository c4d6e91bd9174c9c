/*
 * Adds the index, introduction, feedback and balancing calls of OVEX to a Python class that
 * already exists. Plain calls bind a member function directly. The others go through a lambda that
 * checks or narrows its arguments before the model sees them. No binding gives a call guard, so
 * the GIL stays held while the model works; the interrupt check inside
 * OVEXMachClassifier::introduceDocuments relies on that.
 */
#include <velmora/automl/python/OVEXBinders.h>
#include <velmora/automl/python/OVEXDocs.h>
#include <velmora/core/python/EngineTypes.h>
#include <velmora/core/python/LearningRate.h>
#include <velmora/data/transformations/VariableLengthColdStart.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace velmora::python {

namespace {

using automl::ovex::CallbackPtr;
using automl::ovex::OVEX;
using automl::ovex::TrainOptions;
using dataset::DataSourcePtr;

using Names = std::vector<std::string>;
using Callbacks = std::vector<CallbackPtr>;
using TextPairs = std::vector<std::pair<std::string, std::string>>;
using LabelPairs = std::vector<std::pair<std::string, uint32_t>>;

// Takes a pointer because pybind11 passes None to a pointer parameter as nullptr, whereas a
// reference parameter is refused by the caster itself. The result refers to the caller's object
// and must not outlive the call.
const TrainOptions& requireOptions(const TrainOptions* options) {
  if (options == nullptr) {
    throw std::runtime_error("");
  }
  return *options;
}

}  // namespace

// Works on the class object handed in and creates none. Keyword names are matched to C++
// parameters by position alone, so the py::arg list of a binding has to follow its function's
// parameter order exactly.
void defineOVEXMachMethods(OVEXClass& ovex) {
  ovex.def("set_decode_params", &OVEX::setDecodeParams,
           py::arg("top_k_to_return"), py::arg("num_buckets_to_eval"),
           docs::kOvexorSetDecodeParams);

  ovex.def("insert_new_doc_ids", &OVEX::insertNewDocIds, requiredArg("data"),
           docs::kOvexorInsertNewDocIds);

  // None for num_buckets_to_sample arrives as an empty optional; OVEXMachClassifier reads that as
  // the number of hashes per entity in its index. Defaults written here apply only to Python
  // callers, since C++ callers pass their own values.
  ovex.def("introduce_documents", &OVEX::introduceDocuments,
           requiredArg("data_source"), py::arg("strong_column_names"),
           py::arg("weak_column_names"),
           py::arg("num_buckets_to_sample") = py::none(),
           py::arg("num_random_hashes") = 0, py::arg("load_balancing") = false,
           py::arg("fast_approximation") = false, py::arg("verbose") = true,
           py::arg("sort_random_hashes") = false,
           docs::kOvexorIntroduceDocuments);

  // Takes one document and its label directly, so it has neither the fast_approximation nor the
  // verbose switch of introduce_documents.
  ovex.def("introduce_document", &OVEX::introduceDocument, py::arg("document"),
           py::arg("strong_column_names"), py::arg("weak_column_names"),
           py::arg("label"), py::arg("num_buckets_to_sample") = py::none(),
           py::arg("num_random_hashes") = 0, py::arg("load_balancing") = false,
           py::arg("sort_random_hashes") = false,
           docs::kOvexorIntroduceDocument);

  ovex.def("introduce_label", &OVEX::introduceLabel, py::arg("input_batch"),
           py::arg("label"), py::arg("num_buckets_to_sample") = py::none(),
           py::arg("num_random_hashes") = 0, py::arg("load_balancing") = false,
           py::arg("sort_random_hashes") = false, docs::kOvexorIntroduceLabel);

  ovex.def("forget", &OVEX::forget, py::arg("label"), docs::kOvexorForget);

  ovex.def("clear_index", &OVEX::clearIndex, docs::kOvexorClearIndex);

  ovex.def("train_with_hashes", &OVEX::trainWithHashes, py::arg("batch"),
           py::arg("learning_rate") = 0.001, docs::kOvexorTrainWithHashes);

  // With num_hashes left as None, OVEXMachClassifier returns as many buckets as its index gives an
  // entity. An explicit zero is handed to its zero check before the network runs.
  ovex.def("predict_hashes", &OVEX::predictHashes, py::arg("sample"),
           py::arg("sparse_inference") = false,
           py::arg("force_non_empty") = true,
           py::arg("num_hashes") = py::none(), docs::kOvexorPredictHashes);

  ovex.def("predict_hashes_batch", &OVEX::predictHashesBatch,
           py::arg("samples"), py::arg("sparse_inference") = false,
           py::arg("force_non_empty") = true,
           py::arg("num_hashes") = py::none(), docs::kOvexorPredictHashesBatch);

  // pybind11 turns default values into Python objects once, while def runs, and not at each call.
  // The braces in size_t{200} give the default the type of a size rather than that of an int
  // literal.
  ovex.def("associate", &OVEX::associate, py::arg("source_target_samples"),
           py::arg("n_buckets"), py::arg("n_association_samples") = 16,
           py::arg("n_balancing_samples") = 50,
           py::arg("learning_rate") = 0.001, py::arg("epochs") = 3,
           py::arg("force_non_empty") = true,
           py::arg("batch_size") = size_t{200}, docs::kOvexorAssociate);

  ovex.def("upvote", &OVEX::upvote, py::arg("source_target_samples"),
           py::arg("n_upvote_samples") = 16,
           py::arg("n_balancing_samples") = 50,
           py::arg("learning_rate") = 0.001, py::arg("epochs") = 3,
           py::arg("batch_size") = size_t{200}, docs::kOvexorUpvote);

  // None for `options` converts, then fails as a reference cast does, with
  // an empty RuntimeError before the model is asked. The binding layer
  // would turn its own reference-cast failure into a TypeError.
  ovex.def(
      "associate_train_data_source",
      [](OVEX& model, const DataSourcePtr& balancing_data,
         const TextPairs& source_target_samples, uint32_t n_buckets,
         uint32_t n_association_samples, LearningRate learning_rate,
         uint32_t epochs, const Names& metrics, const TrainOptions* options) {
        // The options are checked while the arguments are being evaluated, so a None ends the call
        // before associateTrainDataSource is entered.
        return model.associateTrainDataSource(
            balancing_data, source_target_samples, n_buckets,
            n_association_samples, learning_rate, epochs, metrics,
            requireOptions(options));
      },
      requiredArg("balancing_data"), py::arg("source_target_samples"),
      py::arg("n_buckets"), py::arg("n_association_samples"),
      py::arg("learning_rate"), py::arg("epochs"), py::arg("metrics"),
      py::arg("options"), docs::kOvexorAssociateTrainDataSource);

  // The strong and weak column lists have the same C++ type. Swapping them in the lambda or in the
  // py::arg list would still compile and would quietly cross the two keywords.
  ovex.def(
      "associate_cold_start_data_source",
      [](OVEX& model, const DataSourcePtr& balancing_data,
         const Names& strong_column_names, const Names& weak_column_names,
         const TextPairs& source_target_samples, uint32_t n_buckets,
         uint32_t n_association_samples, LearningRate learning_rate,
         uint32_t epochs, const Names& metrics, const TrainOptions* options) {
        return model.associateColdStartDataSource(
            balancing_data, strong_column_names, weak_column_names,
            source_target_samples, n_buckets, n_association_samples,
            learning_rate, epochs, metrics, requireOptions(options));
      },
      requiredArg("balancing_data"), py::arg("strong_column_names"),
      py::arg("weak_column_names"), py::arg("source_target_samples"),
      py::arg("n_buckets"), py::arg("n_association_samples"),
      py::arg("learning_rate"), py::arg("epochs"), py::arg("metrics"),
      py::arg("options"), docs::kOvexorAssociateColdStartDataSource);

  // Here train_metrics and callbacks default to empty lists, so a caller can leave both out. An
  // omitted batch_size arrives as an empty optional, which leaves the choice to the model.
  ovex.def(
      "cold_start_with_balancing_samples",
      [](OVEX& model, const DataSourcePtr& data,
         const Names& strong_column_names, const Names& weak_column_names,
         LearningRate learning_rate, uint32_t epochs,
         const Names& train_metrics, const Callbacks& callbacks,
         std::optional<uint32_t> batch_size, bool verbose,
         const std::optional<data::VariableLengthConfig>& variable_length) {
        // Runs before the model gets anything, so a list refused here stops the call before any
        // data is read.
        checkCallbacks(callbacks);
        return model.coldStartWithBalancingSamples(
            data, strong_column_names, weak_column_names, learning_rate, epochs,
            train_metrics, callbacks, batch_size, verbose, variable_length);
      },
      requiredArg("data"), py::arg("strong_column_names"),
      py::arg("weak_column_names"), py::arg("learning_rate"), py::arg("epochs"),
      py::arg("train_metrics") = Names{}, py::arg("callbacks") = Callbacks{},
      py::arg("batch_size") = py::none(), py::arg("verbose") = true,
      variableLengthArg(), docs::kOvexorColdStartWithBalancingSamples);

  // 32-bit counts in Python, whatever width the model keeps them in.
  ovex.def(
      "enable_rlhf",
      [](OVEX& model, uint32_t num_balancing_docs,
         uint32_t num_balancing_samples_per_doc) {
        // A Python integer outside 0 to 4294967295 fails pybind11's conversion with a TypeError,
        // so this line is not reached with a wrapped count. Passing the values on to a size_t
        // parameter, as in OVEXMachClassifier, loses nothing.
        model.enableRlhf(num_balancing_docs, num_balancing_samples_per_doc);
      },
      py::arg("num_balancing_docs") = 1000,
      py::arg("num_balancing_samples_per_doc") = 10, docs::kOvexorEnableRlhf);

  ovex.def("get_index", &OVEX::getIndex, docs::kOvexorGetIndex);

  ovex.def("set_index", &OVEX::setIndex, requiredArg("index"),
           docs::kOvexorSetIndex);

  // Positional only: the threshold is named for help() but takes no keyword.
  ovex.def("set_mach_sampling_threshold", &OVEX::setMachSamplingThreshold,
           py::arg("threshold"), py::pos_only(),
           docs::kOvexorSetMachSamplingThreshold);
}

}  // namespace velmora::python

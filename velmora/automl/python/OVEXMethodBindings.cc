/*
 * Binds the training, inference and query methods of the model class to Python. Most names go
 * straight to a member function, while train, evaluate and cold_start pass through lambdas that
 * check the call first and warn about keywords the current backend would ignore. Those three still
 * forward the keywords, so the backend sees what the caller wrote. Default values are converted to
 * Python objects while the definitions run, so the types behind them must be registered before
 * these functions are called.
 */
#include <velmora/automl/python/OVEXBinders.h>
#include <velmora/automl/python/OVEXDocs.h>
#include <velmora/core/python/EngineTypes.h>
#include <velmora/core/python/IgnoredArguments.h>
#include <velmora/core/python/LearningRate.h>
#include <velmora/data/transformations/VariableLengthColdStart.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace velmora::python {

namespace {

using automl::MapInput;
using automl::MapInputBatch;
using automl::ovex::CallbackPtr;
using automl::ovex::Label;
using automl::ovex::OVEX;
using automl::ovex::OVEXBackend;
using automl::ovex::TrainOptions;
using dataset::DataSourcePtr;
using tovel::DistributedCommPtr;

using Names = std::vector<std::string>;
using Callbacks = std::vector<CallbackPtr>;

// Keywords that belong on the TrainOptions record, the usual slip.
std::string trainOptionsHint(const std::string& name) {
  // Built once, on the first call. The comparison below is between a std::string and a C string,
  // so it compares text and not addresses.
  static const std::array<const char*, 7> kFields = {
      "batch_size",        "max_in_memory_batches", "steps_per_validation",
      "sparse_validation", "verbose",               "logging_interval",
      "shuffle_config"};
  bool field = std::any_of(kFields.begin(), kFields.end(),
                           [&](const char* f) { return name == f; });
  // An empty result means there is no hint to add. For example, "batch_size" gives the sentence,
  // while a misspelt "epoch" gives the empty string.
  return field ? "It is a field of TrainOptions, given as options=." : "";
}

}  // namespace

// The third argument is the text shown for the default in the Python signature; without it the
// signature would show the object's own repr.
py::arg_v variableLengthArg() {
  return py::arg_v("variable_length", data::VariableLengthConfig(),
                   "VariableLengthConfig()");
}

// Argument names are matched to parameters by position. pybind11 checks their number at compile
// time but not their order, so a new parameter needs its py::arg at the same place in the list.
void defineOVEXTrainingMethods(OVEXClass& ovex) {
  ovex.def(
      "train",
      [](OVEX& model, const DataSourcePtr& data, LearningRate learning_rate,
         uint32_t epochs, const Names& train_metrics,
         const DataSourcePtr& val_data, const Names& val_metrics,
         const Callbacks& callbacks, std::optional<TrainOptions> options,
         const DistributedCommPtr& comm, const py::kwargs& kwargs) {
        // Comes before any work, so a problem with the callbacks shows up before training starts.
        checkCallbacks(callbacks);
        // Because the lambda accepts **kwargs, a misspelt keyword raises no TypeError and would
        // otherwise pass unnoticed. The accepted names come from the backend, since they differ
        // between backends.
        warnIgnoredKeywords(
            kwargs,
            model.backend().keywordArguments(OVEXBackend::KeywordCall::Train),
            "train", trainOptionsHint);
        // Made here, so its shuffle seed is this call's draw: set_seed then
        // repeats the call.
        if (!options) {
          // A TrainOptions default in the argument list would be built once at binding time and
          // shared by every call that omits options, so the Python default is None instead.
          options.emplace();
        }
        // The optional holds a value on both paths by now, so dereferencing it is valid.
        return model.train(data, learning_rate, epochs, train_metrics, val_data,
                           val_metrics, callbacks, *options, comm, kwargs);
      },
      requiredArg("data"), py::arg("learning_rate"), py::arg("epochs"),
      py::arg("train_metrics") = Names{}, py::arg("val_data") = py::none(),
      py::arg("val_metrics") = Names{}, py::arg("callbacks") = Callbacks{},
      py::arg("options") = py::none(), py::arg("comm") = py::none(),
      docs::kOvexorTrain);

  ovex.def("train_batch", &OVEX::trainBatch, py::arg("batch"),
           py::arg("learning_rate") = 0.001, docs::kOvexorTrainBatch);

  ovex.def("set_output_sparsity", &OVEX::setOutputSparsity, py::arg("sparsity"),
           py::arg("rebuild_hash_tables") = false,
           docs::kOvexorSetOutputSparsity);

  ovex.def(
      "evaluate",
      [](OVEX& model, const DataSourcePtr& data, const Names& metrics,
         bool sparse_inference, bool verbose, const py::kwargs& kwargs) {
        // No hint function is passed here, as evaluate takes no TrainOptions to which a stray
        // keyword could belong.
        warnIgnoredKeywords(kwargs,
                            model.backend().keywordArguments(
                                OVEXBackend::KeywordCall::Evaluate),
                            "evaluate");
        return model.evaluate(data, metrics, sparse_inference, verbose, kwargs);
      },
      requiredArg("data"), py::arg("metrics") = Names{},
      py::arg("sparse_inference") = false, py::arg("verbose") = true,
      docs::kOvexorEvaluate);

  // None for top_k arrives as an empty optional, which leaves the number of results to the
  // backend.
  ovex.def("predict", &OVEX::predict, py::arg("sample"),
           py::arg("sparse_inference") = false,
           py::arg("return_predicted_class") = false,
           py::arg("top_k") = py::none(), docs::kOvexorPredict);

  ovex.def("predict_batch", &OVEX::predictBatch, py::arg("samples"),
           py::arg("sparse_inference") = false,
           py::arg("return_predicted_class") = false,
           py::arg("top_k") = py::none(), docs::kOvexorPredictBatch);

  ovex.def("predict_activations_batch", &OVEX::predictActivationsBatch,
           py::arg("samples"), py::arg("sparse_inference") = false,
           docs::kOvexorPredictActivationsBatch);

  ovex.def("score_batch", &OVEX::scoreBatch, py::arg("samples"),
           py::arg("classes"), py::arg("top_k") = py::none(),
           docs::kOvexorScoreBatch);

  // Unlike train, options has no default here and must be given. variable_length has one although
  // required arguments follow it, so only callers using keywords can leave it out. Leaving it out
  // gives the default configuration, whereas passing None gives an empty optional.
  ovex.def(
      "cold_start",
      [](OVEX& model, const DataSourcePtr& data, const Names& strong_columns,
         const Names& weak_columns,
         std::optional<data::VariableLengthConfig> variable_length,
         LearningRate learning_rate, uint32_t epochs,
         const Names& train_metrics, const DataSourcePtr& val_data,
         const Names& val_metrics, const Callbacks& callbacks,
         const TrainOptions& options, const DistributedCommPtr& comm,
         const py::kwargs& kwargs) {
        checkCallbacks(callbacks);
        warnIgnoredKeywords(kwargs,
                            model.backend().keywordArguments(
                                OVEXBackend::KeywordCall::ColdStart),
                            "cold_start", trainOptionsHint);
        // The configuration is this lambda's own copy and is not read again, so it can be moved.
        return model.coldstart(data, strong_columns, weak_columns,
                               std::move(variable_length), learning_rate,
                               epochs, train_metrics, val_data, val_metrics,
                               callbacks, options, comm, kwargs);
      },
      requiredArg("data"), py::arg("strong_column_names"),
      py::arg("weak_column_names"), variableLengthArg(),
      py::arg("learning_rate"), py::arg("epochs"), py::arg("train_metrics"),
      py::arg("val_data"), py::arg("val_metrics"), py::arg("callbacks"),
      py::arg("options"), py::arg("comm") = py::none(), docs::kOvexorColdStart);

  ovex.def("output_correctness", &OVEX::outputCorrectness, py::arg("samples"),
           py::arg("labels"), py::arg("sparse_inference") = false,
           py::arg("num_hashes") = py::none(), docs::kOvexorOutputCorrectness);

  ovex.def("embedding_representation", &OVEX::embeddingRepresentation,
           py::arg("input_sample"), docs::kOvexorEmbedding);

  ovex.def("get_entity_embedding", &OVEX::getEntityEmbedding,
           py::arg("label_id"), docs::kOvexorEntityEmbedding);

  ovex.def("index", &OVEX::index, py::arg("input_sample"), docs::kOvexorIndex);

  ovex.def("index_batch", &OVEX::indexBatch, py::arg("input_samples"),
           docs::kOvexorIndexBatch);

  ovex.def("reset_temporal_trackers", &OVEX::resetTemporalTrackers,
           docs::kOvexorResetTemporalTrackers);

  ovex.def("index_nodes", &OVEX::indexNodes, requiredArg("data_source"),
           docs::kOvexorIndexNodes);

  ovex.def("clear_graph", &OVEX::clearGraph, docs::kOvexorClearGraph);
}

// Kept apart from the training methods but applied to the same class object, so Python sees one
// class.
void defineOVEXQueryMethods(OVEXClass& ovex) {
  ovex.def("explain", &OVEX::explain, py::arg("input_sample"),
           py::arg("target_class") = py::none(), docs::kOvexorExplain);

  // Positional only: the id is named for help() but takes no keyword.
  ovex.def("class_name", &OVEX::className, py::arg("class_id"), py::pos_only(),
           docs::kOvexorClassName);

  // The leading underscore marks this and _set_model as internal by Python convention; nothing
  // prevents a call. They work on the network itself, below the level of labels and columns.
  ovex.def("_get_model", &OVEX::getModel, docs::kOvexorGetModel);

  ovex.def("_set_model", &OVEX::setModel, requiredArg("trained_model"),
           docs::kOvexorSetModel);

  ovex.def("model_dims", &OVEX::modelDims, docs::kOvexorModelDims);

  ovex.def("text_dataset_config", &OVEX::textDatasetConfig,
           docs::kOvexorTextDatasetConfig);

  ovex.def("verify_can_distribute", &OVEX::verifyCanDistribute,
           docs::kOvexorVerifyCanDistribute);
}

}  // namespace velmora::python

#include <velmora/automl/python/OVEXBinders.h>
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
  static const std::array<const char*, 7> kFields = {
      "batch_size",        "max_in_memory_batches", "steps_per_validation",
      "sparse_validation", "verbose",               "logging_interval",
      "shuffle_config"};
  bool field = std::any_of(kFields.begin(), kFields.end(),
                           [&](const char* f) { return name == f; });
  return field ? "It is a field of TrainOptions, given as options=." : "";
}

const char* const kTrainBatchDoc = R"(
Trains the model on one batch of samples.

Args:
    batch (List[Dict[str, str]]): The samples, each a dictionary from column
        name to the column's value, the target column included.
    learning_rate (float): Defaults to 0.001.

Returns:
    The model's training metrics for the batch.

Example:
    >>> model.train_batch([{"text": "a good film", "label": "1"}], learning_rate=0.001)
)";

const char* const kPredictDoc = R"(
Predicts the target of one sample.

Args:
    sample (Dict[str, str]): Column name to the column's value; the target
        column is not needed.
    sparse_inference (bool): Whether to compute only the likeliest outputs.
        Defaults to False.
    return_predicted_class (bool): Return the predicted class id instead of
        the output activations. Defaults to False.
    top_k (Optional[int]): Return the top k classes with their scores.

Returns:
    The output activations as a numpy array, the predicted class, or the
    top k classes with their scores.

Example:
    >>> model.predict({"text": "a good film"}, return_predicted_class=True)
)";

const char* const kPredictBatchDoc = R"(
Predicts the target of every sample of a batch.

Args:
    samples (List[Dict[str, str]]): The samples, each column name to the
        column's value.
    sparse_inference (bool): Whether to compute only the likeliest outputs.
        Defaults to False.
    return_predicted_class (bool): Return the predicted class ids instead of
        the output activations. Defaults to False.
    top_k (Optional[int]): Return the top k classes with their scores.

Returns:
    One row of results per sample.

Example:
    >>> model.predict_batch([{"text": "a good film"}, {"text": "dull"}])
)";

const char* const kEmbeddingDoc = R"(
The hidden-layer output of the model for a batch of samples.

Args:
    input_sample (List[Dict[str, str]]): The samples, each column name to the
        column's value.

Returns:
    A numpy array of one embedding per sample.

Example:
    >>> model.embedding_representation([{"text": "a good film"}])
)";

const char* const kEntityEmbeddingDoc = R"(
The output-layer weights of one class.

Args:
    label_id (Union[int, str]): The class id, or the class name.

Returns:
    A numpy array.

Example:
    >>> model.get_entity_embedding(5)
)";

const char* const kIndexDoc = R"(
Updates the temporal context with one sample without training or
predicting.

Args:
    input_sample (Dict[str, str]): Column name to the column's value.

Example:
    >>> model.index({"user_id": "A33225", "timestamp": "2022-02-02", "movie_title": "Dune"})
)";

const char* const kIndexBatchDoc = R"(
Updates the temporal context with a batch of samples without training or
predicting.

Args:
    input_samples (List[Dict[str, str]]): The samples.

Example:
    >>> model.index_batch([{"user_id": "A33225", "timestamp": "2022-02-02", "movie_title": "Dune"}])
)";

const char* const kResetDoc = R"(
Forgets the temporal context: every tracked history starts empty again.

Example:
    >>> model.reset_temporal_trackers()
)";

const char* const kIndexNodesDoc = R"(
Adds the graph nodes of a data source to the model's graph.

Args:
    data_source (DataSource): The nodes with their features and neighbours.

Example:
    >>> model.index_nodes(dataset.FileDataSource("nodes.csv"))
)";

const char* const kClearGraphDoc = R"(
Empties the model's graph.

Example:
    >>> model.clear_graph()
)";

const char* const kExplainDoc = R"(
The contribution of each input feature to a prediction.

Args:
    input_sample (Dict[str, str]): Column name to the column's value.
    target_class (Optional[Union[int, str]]): The class to explain. Defaults
        to the predicted class.

Returns:
    List[Tuple[str, float]]: A description of each feature with its weight.

Example:
    >>> model.explain({"text": "a good film"})
)";

const char* const kClassNameDoc = R"(
The name of a class id.

Args:
    class_id (int): The id, given by position only.

Returns:
    str

Example:
    >>> model.class_name(0)
)";

}  // namespace

py::arg_v variableLengthArg() {
  return py::arg_v("variable_length", data::VariableLengthConfig(),
                   "VariableLengthConfig()");
}

void defineOVEXTrainingMethods(OVEXClass& ovex) {
  ovex.def(
      "train",
      [](OVEX& model, const DataSourcePtr& data, LearningRate learning_rate,
         uint32_t epochs, const Names& train_metrics,
         const DataSourcePtr& val_data, const Names& val_metrics,
         const Callbacks& callbacks, std::optional<TrainOptions> options,
         const DistributedCommPtr& comm, const py::kwargs& kwargs) {
        checkCallbacks(callbacks);
        warnIgnoredKeywords(
            kwargs,
            model.backend().keywordArguments(OVEXBackend::KeywordCall::Train),
            "train", trainOptionsHint);
        // Made here, so its shuffle seed is this call's draw: set_seed then
        // repeats the call.
        if (!options) {
          options.emplace();
        }
        return model.train(data, learning_rate, epochs, train_metrics, val_data,
                           val_metrics, callbacks, *options, comm, kwargs);
      },
      requiredArg("data"), py::arg("learning_rate"), py::arg("epochs"),
      py::arg("train_metrics") = Names{}, py::arg("val_data") = py::none(),
      py::arg("val_metrics") = Names{}, py::arg("callbacks") = Callbacks{},
      py::arg("options") = py::none(), py::arg("comm") = py::none());

  ovex.def("train_batch", &OVEX::trainBatch, py::arg("batch"),
           py::arg("learning_rate") = 0.001F, kTrainBatchDoc);

  ovex.def("set_output_sparsity", &OVEX::setOutputSparsity, py::arg("sparsity"),
           py::arg("rebuild_hash_tables") = false);

  ovex.def(
      "evaluate",
      [](OVEX& model, const DataSourcePtr& data, const Names& metrics,
         bool sparse_inference, bool verbose, const py::kwargs& kwargs) {
        warnIgnoredKeywords(kwargs,
                            model.backend().keywordArguments(
                                OVEXBackend::KeywordCall::Evaluate),
                            "evaluate");
        return model.evaluate(data, metrics, sparse_inference, verbose, kwargs);
      },
      requiredArg("data"), py::arg("metrics") = Names{},
      py::arg("sparse_inference") = false, py::arg("verbose") = true);

  ovex.def("predict", &OVEX::predict, py::arg("sample"),
           py::arg("sparse_inference") = false,
           py::arg("return_predicted_class") = false,
           py::arg("top_k") = py::none(), kPredictDoc);

  ovex.def("predict_batch", &OVEX::predictBatch, py::arg("samples"),
           py::arg("sparse_inference") = false,
           py::arg("return_predicted_class") = false,
           py::arg("top_k") = py::none(), kPredictBatchDoc);

  ovex.def("predict_activations_batch", &OVEX::predictActivationsBatch,
           py::arg("samples"), py::arg("sparse_inference") = false);

  ovex.def("score_batch", &OVEX::scoreBatch, py::arg("samples"),
           py::arg("classes"), py::arg("top_k") = py::none());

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
        return model.coldstart(data, strong_columns, weak_columns,
                               std::move(variable_length), learning_rate,
                               epochs, train_metrics, val_data, val_metrics,
                               callbacks, options, comm, kwargs);
      },
      requiredArg("data"), py::arg("strong_column_names"),
      py::arg("weak_column_names"), variableLengthArg(),
      py::arg("learning_rate"), py::arg("epochs"), py::arg("train_metrics"),
      py::arg("val_data"), py::arg("val_metrics"), py::arg("callbacks"),
      py::arg("options"), py::arg("comm") = py::none());

  ovex.def("output_correctness", &OVEX::outputCorrectness, py::arg("samples"),
           py::arg("labels"), py::arg("sparse_inference") = false,
           py::arg("num_hashes") = py::none());

  ovex.def("embedding_representation", &OVEX::embeddingRepresentation,
           py::arg("input_sample"), kEmbeddingDoc);

  ovex.def("get_entity_embedding", &OVEX::getEntityEmbedding,
           py::arg("label_id"), kEntityEmbeddingDoc);

  ovex.def("index", &OVEX::index, py::arg("input_sample"), kIndexDoc);

  ovex.def("index_batch", &OVEX::indexBatch, py::arg("input_samples"),
           kIndexBatchDoc);

  ovex.def("reset_temporal_trackers", &OVEX::resetTemporalTrackers, kResetDoc);

  ovex.def("index_nodes", &OVEX::indexNodes, requiredArg("data_source"),
           kIndexNodesDoc);

  ovex.def("clear_graph", &OVEX::clearGraph, kClearGraphDoc);
}

void defineOVEXQueryMethods(OVEXClass& ovex) {
  ovex.def("explain", &OVEX::explain, py::arg("input_sample"),
           py::arg("target_class") = py::none(), kExplainDoc);

  // Positional only: the id is named for help() but takes no keyword.
  ovex.def("class_name", &OVEX::className, py::arg("class_id"), py::pos_only(),
           kClassNameDoc);

  ovex.def("_get_model", &OVEX::getModel);

  ovex.def("_set_model", &OVEX::setModel, requiredArg("trained_model"));

  ovex.def("model_dims", &OVEX::modelDims);

  ovex.def("text_dataset_config", &OVEX::textDatasetConfig);

  ovex.def("verify_can_distribute", &OVEX::verifyCanDistribute);
}

}  // namespace velmora::python

#include <velmora/automl/python/OVEXBinders.h>
#include <velmora/core/python/EngineTypes.h>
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

const TrainOptions& requireOptions(const TrainOptions* options) {
  if (options == nullptr) {
    throw std::runtime_error("");
  }
  return *options;
}


// Help texts of the MACH methods: every one names its arguments.
const char* const kSetDecodeParamsDoc = R"(
Sets how predictions are decoded from the buckets (MACH models).

Args:
    top_k_to_return (int): Classes returned per sample.
    num_buckets_to_eval (int): Best buckets read per sample.

Example:
    >>> model.set_decode_params(top_k_to_return=5, num_buckets_to_eval=25)
)";

const char* const kInsertNewDocIdsDoc = R"(
Gives every id of a data source's rows that the MACH index lacks random
buckets, without training.

Args:
    data (DataSource): Rows holding the id (target) column.

Example:
    >>> model.insert_new_doc_ids(dataset.FileDataSource("new_docs.csv"))
)";

const char* const kIntroduceDocumentsDoc = R"(
Adds the documents of a data source to the MACH index without training:
each gets the buckets the model already predicts for its text.

Args:
    data_source (DataSource): The documents, target (id) column included.
    strong_column_names (List[str]): Short text columns, used whole.
    weak_column_names (List[str]): Long text columns, cut into pieces.
    num_buckets_to_sample (Optional[int]): Buckets considered per document;
        defaults to the index's number of hashes.
    num_random_hashes (int): Buckets chosen at random instead. Defaults to 0.
    load_balancing (bool): Consider every bucket, preferring emptier ones.
        Defaults to False.
    fast_approximation (bool): Join the columns instead of cutting them.
        Defaults to False.
    verbose (bool): Print progress. Defaults to True.
    sort_random_hashes (bool): Rank the random buckets together with the
        predicted ones instead of appending them. Defaults to False.

Example:
    >>> model.introduce_documents(dataset.FileDataSource("docs.csv"), ["title"], ["text"])
)";

const char* const kIntroduceDocumentDoc = R"(
Adds one document to the MACH index under a label, without training.

Args:
    document (Dict[str, str]): Column name to the column's text.
    strong_column_names (List[str]): Short text columns, used whole.
    weak_column_names (List[str]): Long text columns, cut into pieces.
    label (Union[int, str]): The document's id.
    num_buckets_to_sample (Optional[int]): Buckets considered; defaults to
        the index's number of hashes.
    num_random_hashes (int): Buckets chosen at random instead. Defaults to 0.
    load_balancing (bool): Consider every bucket, preferring emptier ones.
        Defaults to False.
    sort_random_hashes (bool): Rank the random buckets together with the
        predicted ones instead of appending them. Defaults to False.

Example:
    >>> model.introduce_document({"title": "Sorting", "text": "..."}, ["title"], ["text"], label=7)
)";

const char* const kIntroduceLabelDoc = R"(
Adds a label to the MACH index under the buckets the model predicts for a
batch of samples, without training.

Args:
    input_batch (List[Dict[str, str]]): Samples that stand for the label.
    label (Union[int, str]): The new label.
    num_buckets_to_sample (Optional[int]): Buckets considered; defaults to
        the index's number of hashes.
    num_random_hashes (int): Buckets chosen at random instead. Defaults to 0.
    load_balancing (bool): Consider every bucket, preferring emptier ones.
        Defaults to False.
    sort_random_hashes (bool): Rank the random buckets together with the
        predicted ones instead of appending them. Defaults to False.

Example:
    >>> model.introduce_label([{"text": "how to sort"}], label=7)
)";

const char* const kForgetDoc = R"(
Removes a label from the MACH index: it is no longer predicted.

Args:
    label (Union[int, str]): The label.

Example:
    >>> model.forget(7)
)";

const char* const kClearIndexDoc = R"(
Removes every label from the MACH index.

Example:
    >>> model.clear_index()
)";

const char* const kTrainWithHashesDoc = R"(
Trains on one batch whose target column holds bucket ids instead of labels.

Args:
    batch (List[Dict[str, str]]): The samples.
    learning_rate (float): Defaults to 0.001.

Example:
    >>> model.train_with_hashes([{"text": "how to sort", "id": "3 17 42"}])
)";

const char* const kPredictHashesDoc = R"(
The buckets the model lights up for one sample.

Args:
    sample (Dict[str, str]): Column name to the column's value.
    sparse_inference (bool): Compute only the likeliest outputs. Defaults
        to False.
    force_non_empty (bool): Only buckets that hold a label. Defaults to True.
    num_hashes (Optional[int]): Buckets returned; defaults to the index's
        number of hashes.

Returns:
    List[int]

Example:
    >>> model.predict_hashes({"text": "how to sort"})
)";

const char* const kPredictHashesBatchDoc = R"(
The buckets the model lights up for each sample of a batch.

Args:
    samples (List[Dict[str, str]]): The samples.
    sparse_inference (bool): Compute only the likeliest outputs. Defaults
        to False.
    force_non_empty (bool): Only buckets that hold a label. Defaults to True.
    num_hashes (Optional[int]): Buckets returned per sample; defaults to
        the index's number of hashes.

Returns:
    List[List[int]]

Example:
    >>> model.predict_hashes_batch([{"text": "how to sort"}])
)";

const char* const kAssociateDoc = R"(
Teaches the model that each source text means what its target text means.

Args:
    source_target_samples (List[Tuple[str, str]]): (source, target) pairs.
    n_buckets (int): Buckets of the target taken for the source.
    n_association_samples (int): Copies of each pair trained on. Defaults
        to 16.
    n_balancing_samples (int): Stored samples mixed in, so that the rest
        is not forgotten. Defaults to 50.
    learning_rate (float): Defaults to 0.001.
    epochs (int): Defaults to 3.
    force_non_empty (bool): Only buckets that hold a label. Defaults to True.
    batch_size (int): Defaults to 200.

Example:
    >>> model.associate([("laptop", "notebook computer")], n_buckets=4)
)";

const char* const kUpvoteDoc = R"(
Teaches the model that each source text should predict a label.

Args:
    source_target_samples (List[Tuple[str, int]]): (text, label id) pairs.
    n_upvote_samples (int): Copies of each pair trained on. Defaults to 16.
    n_balancing_samples (int): Stored samples mixed in. Defaults to 50.
    learning_rate (float): Defaults to 0.001.
    epochs (int): Defaults to 3.
    batch_size (int): Defaults to 200.

Example:
    >>> model.upvote([("how to sort", 7)])
)";

const char* const kAssociateTrainDataSourceDoc = R"(
associate() mixed with training on the rows of a data source.

Args:
    balancing_data (DataSource): Labelled rows trained on alongside.
    source_target_samples (List[Tuple[str, str]]): (source, target) pairs.
    n_buckets (int): Buckets of the target taken for the source.
    n_association_samples (int): Copies of each pair trained on.
    learning_rate (float): The learning rate.
    epochs (int): Passes.
    metrics (List[str]): Metrics recorded.
    options (TrainOptions): Batch size, verbosity, shuffling; without
        max_in_memory_batches.

Example:
    >>> model.associate_train_data_source(dataset.FileDataSource("train.csv"),
    ...     [("laptop", "notebook computer")], 4, 16, 0.001, 3, [], tovel.TrainOptions())
)";

const char* const kAssociateColdStartDataSourceDoc = R"(
associate() mixed with cold-start training on the documents of a data
source.

Args:
    balancing_data (DataSource): Documents trained on alongside.
    strong_column_names (List[str]): Short text columns, used whole.
    weak_column_names (List[str]): Long text columns, cut into pieces.
    source_target_samples (List[Tuple[str, str]]): (source, target) pairs.
    n_buckets (int): Buckets of the target taken for the source.
    n_association_samples (int): Copies of each pair trained on.
    learning_rate (float): The learning rate.
    epochs (int): Passes.
    metrics (List[str]): Metrics recorded.
    options (TrainOptions): Batch size, verbosity, shuffling; without
        max_in_memory_batches.

Example:
    >>> model.associate_cold_start_data_source(dataset.FileDataSource("docs.csv"),
    ...     ["title"], ["text"], [("laptop", "notebook computer")], 4, 16, 0.001, 3, [],
    ...     tovel.TrainOptions())
)";

const char* const kColdStartWithBalancingSamplesDoc = R"(
cold_start() that also keeps samples of the documents for later feedback
(associate, upvote).

Args:
    data (DataSource): The documents, id column included.
    strong_column_names (List[str]): Short text columns, used whole.
    weak_column_names (List[str]): Long text columns, cut into pieces.
    learning_rate (float): The learning rate.
    epochs (int): Passes.
    train_metrics (List[str]): Metrics recorded. Defaults to none.
    callbacks (List[tovel.train.callbacks.Callback]): Defaults to none.
    batch_size (Optional[int]): Defaults to 2048.
    verbose (bool): Print progress. Defaults to True.
    variable_length (Optional[data.transformations.VariableLengthConfig]):
        How pieces of varying length are cut. Defaults to
        VariableLengthConfig().

Example:
    >>> model.cold_start_with_balancing_samples(dataset.FileDataSource("docs.csv"),
    ...     ["title"], ["text"], learning_rate=0.001, epochs=5)
)";

const char* const kEnableRlhfDoc = R"(
Starts keeping samples of the documents trained on, for associate and
upvote.

Args:
    num_balancing_docs (int): Documents kept. Defaults to 1000.
    num_balancing_samples_per_doc (int): Samples kept per document.
        Defaults to 10.

Example:
    >>> model.enable_rlhf()
)";

const char* const kGetIndexDoc = R"(
The MACH index of labels to buckets: the model's own, not a copy.

Returns:
    dataset.MachIndex

Example:
    >>> index = model.get_index()
)";

const char* const kSetIndexDoc = R"(
Replaces the MACH index of labels to buckets.

Args:
    index (dataset.MachIndex): An index with the model's number of buckets.

Example:
    >>> model.set_index(other.get_index())
)";

const char* const kSetMachSamplingThresholdDoc = R"(
Sets the largest share of filled buckets at which the output layer computes
only the buckets of known labels.

Args:
    threshold (float): The share, given by position only (default of new
        models 0.01; 0 never samples).

Example:
    >>> model.set_mach_sampling_threshold(0.05)
)";

}  // namespace

// These calls print nothing through Python's streams: what a backend prints
// goes to the process's own standard output.
void defineOVEXMachMethods(OVEXClass& ovex) {
  ovex.def("set_decode_params", &OVEX::setDecodeParams,
           py::arg("top_k_to_return"), py::arg("num_buckets_to_eval"),
           kSetDecodeParamsDoc);

  ovex.def("insert_new_doc_ids", &OVEX::insertNewDocIds, requiredArg("data"),
           kInsertNewDocIdsDoc);

  ovex.def("introduce_documents", &OVEX::introduceDocuments,
           requiredArg("data_source"), py::arg("strong_column_names"),
           py::arg("weak_column_names"),
           py::arg("num_buckets_to_sample") = py::none(),
           py::arg("num_random_hashes") = 0,
           py::arg("load_balancing") = false,
           py::arg("fast_approximation") = false, py::arg("verbose") = true,
           py::arg("sort_random_hashes") = false, kIntroduceDocumentsDoc);

  ovex.def("introduce_document", &OVEX::introduceDocument,
           py::arg("document"), py::arg("strong_column_names"),
           py::arg("weak_column_names"), py::arg("label"),
           py::arg("num_buckets_to_sample") = py::none(),
           py::arg("num_random_hashes") = 0,
           py::arg("load_balancing") = false,
           py::arg("sort_random_hashes") = false, kIntroduceDocumentDoc);

  ovex.def("introduce_label", &OVEX::introduceLabel, py::arg("input_batch"),
           py::arg("label"), py::arg("num_buckets_to_sample") = py::none(),
           py::arg("num_random_hashes") = 0,
           py::arg("load_balancing") = false,
           py::arg("sort_random_hashes") = false, kIntroduceLabelDoc);

  ovex.def("forget", &OVEX::forget, py::arg("label"), kForgetDoc);

  ovex.def("clear_index", &OVEX::clearIndex, kClearIndexDoc);

  ovex.def("train_with_hashes", &OVEX::trainWithHashes, py::arg("batch"),
           py::arg("learning_rate") = 0.001F, kTrainWithHashesDoc);

  ovex.def("predict_hashes", &OVEX::predictHashes, py::arg("sample"),
           py::arg("sparse_inference") = false,
           py::arg("force_non_empty") = true,
           py::arg("num_hashes") = py::none(), kPredictHashesDoc);

  ovex.def("predict_hashes_batch", &OVEX::predictHashesBatch,
           py::arg("samples"), py::arg("sparse_inference") = false,
           py::arg("force_non_empty") = true,
           py::arg("num_hashes") = py::none(), kPredictHashesBatchDoc);

  ovex.def("associate", &OVEX::associate, py::arg("source_target_samples"),
           py::arg("n_buckets"), py::arg("n_association_samples") = 16,
           py::arg("n_balancing_samples") = 50,
           py::arg("learning_rate") = 0.001F, py::arg("epochs") = 3,
           py::arg("force_non_empty") = true,
           py::arg("batch_size") = size_t{200}, kAssociateDoc);

  ovex.def("upvote", &OVEX::upvote, py::arg("source_target_samples"),
           py::arg("n_upvote_samples") = 16,
           py::arg("n_balancing_samples") = 50,
           py::arg("learning_rate") = 0.001F, py::arg("epochs") = 3,
           py::arg("batch_size") = size_t{200}, kUpvoteDoc);

  // None for `options` converts, then fails as a reference cast does, with
  // an empty RuntimeError before the model is asked. The binding layer
  // would turn its own reference-cast failure into a TypeError.
  ovex.def(
      "associate_train_data_source",
      [](OVEX& model, const DataSourcePtr& balancing_data,
         const TextPairs& source_target_samples, uint32_t n_buckets,
         uint32_t n_association_samples, float learning_rate, uint32_t epochs,
         const Names& metrics, const TrainOptions* options) {
        return model.associateTrainDataSource(
            balancing_data, source_target_samples, n_buckets,
            n_association_samples, learning_rate, epochs, metrics,
            requireOptions(options));
      },
      requiredArg("balancing_data"), py::arg("source_target_samples"),
      py::arg("n_buckets"), py::arg("n_association_samples"),
      py::arg("learning_rate"), py::arg("epochs"), py::arg("metrics"),
      py::arg("options"), kAssociateTrainDataSourceDoc);

  ovex.def(
      "associate_cold_start_data_source",
      [](OVEX& model, const DataSourcePtr& balancing_data,
         const Names& strong_column_names, const Names& weak_column_names,
         const TextPairs& source_target_samples, uint32_t n_buckets,
         uint32_t n_association_samples, float learning_rate, uint32_t epochs,
         const Names& metrics, const TrainOptions* options) {
        return model.associateColdStartDataSource(
            balancing_data, strong_column_names, weak_column_names,
            source_target_samples, n_buckets, n_association_samples,
            learning_rate, epochs, metrics, requireOptions(options));
      },
      requiredArg("balancing_data"), py::arg("strong_column_names"),
      py::arg("weak_column_names"), py::arg("source_target_samples"),
      py::arg("n_buckets"), py::arg("n_association_samples"),
      py::arg("learning_rate"), py::arg("epochs"), py::arg("metrics"),
      py::arg("options"), kAssociateColdStartDataSourceDoc);

  ovex.def(
      "cold_start_with_balancing_samples",
      [](OVEX& model, const DataSourcePtr& data,
         const Names& strong_column_names, const Names& weak_column_names,
         float learning_rate, uint32_t epochs, const Names& train_metrics,
         const Callbacks& callbacks, std::optional<uint32_t> batch_size,
         bool verbose,
         const std::optional<data::VariableLengthConfig>& variable_length) {
        checkCallbacks(callbacks);
        return model.coldStartWithBalancingSamples(
            data, strong_column_names, weak_column_names, learning_rate,
            epochs, train_metrics, callbacks, batch_size, verbose,
            variable_length);
      },
      requiredArg("data"), py::arg("strong_column_names"),
      py::arg("weak_column_names"), py::arg("learning_rate"),
      py::arg("epochs"), py::arg("train_metrics") = Names{},
      py::arg("callbacks") = Callbacks{},
      py::arg("batch_size") = py::none(), py::arg("verbose") = true,
      py::arg("variable_length") = data::VariableLengthConfig(),
      kColdStartWithBalancingSamplesDoc);

  // 32-bit counts in Python, whatever width the model keeps them in.
  ovex.def(
      "enable_rlhf",
      [](OVEX& model, uint32_t num_balancing_docs,
         uint32_t num_balancing_samples_per_doc) {
        model.enableRlhf(num_balancing_docs, num_balancing_samples_per_doc);
      },
      py::arg("num_balancing_docs") = 1000,
      py::arg("num_balancing_samples_per_doc") = 10, kEnableRlhfDoc);

  ovex.def("get_index", &OVEX::getIndex, kGetIndexDoc);

  ovex.def("set_index", &OVEX::setIndex, requiredArg("index"), kSetIndexDoc);

  // Positional only: the threshold is named for help() but takes no keyword.
  ovex.def("set_mach_sampling_threshold", &OVEX::setMachSamplingThreshold,
           py::arg("threshold"), py::pos_only(), kSetMachSamplingThresholdDoc);
}

}  // namespace velmora::python

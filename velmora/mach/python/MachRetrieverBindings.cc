#include <velmora/mach/python/MachRetrieverBindings.h>

#include <velmora/core/train/Callback.h>
#include <velmora/data/Column.h>
#include <velmora/data/ColumnMap.h>
#include <velmora/mach/MachConfig.h>
#include <velmora/mach/MachRetriever.h>
#include <velmora/mach/python/MachTrainingInputs.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace velmora::python {

// The candidate ids of one query: a Python set (not a frozenset) of 32-bit
// ids.
struct CandidateSet {
  std::unordered_set<uint32_t> ids;
};

}  // namespace velmora::python

namespace pybind11::detail {

template <>
struct type_caster<velmora::python::CandidateSet> {
  PYBIND11_TYPE_CASTER(velmora::python::CandidateSet, const_name("Set[int]"));

  bool load(handle src, bool convert) {
    if (!src || !PySet_Check(src.ptr())) {
      return false;
    }
    value.ids.clear();
    for (auto item : reinterpret_borrow<set>(src)) {
      make_caster<uint32_t> id;
      if (!id.load(item, convert)) {
        return false;
      }
      value.ids.insert(cast_op<uint32_t>(id));
    }
    return true;
  }

  static handle cast(const velmora::python::CandidateSet& candidates,
                     return_value_policy, handle) {
    set result;
    for (uint32_t id : candidates.ids) {
      result.add(int_(id));
    }
    return result.release();
  }
};

}  // namespace pybind11::detail

namespace velmora::python {

namespace py = pybind11;
using mach::MachConfig;
using mach::MachRetriever;
using Callbacks = std::vector<tovel::callbacks::CallbackPtr>;
using Strings = std::vector<std::string>;

namespace {

// Help texts: each names every argument of every form of its method.
const char* const kTrainDoc = R"(
Trains on (text, ids) rows: a CSV file or a column-table iterator.

Args:
    filename (str) or data (data.ColumnMapIterator): The rows; a file has a
        header and ids separated by label_delimiter.
    learning_rate (float): The optimizer's learning rate.
    epochs (int): Passes over the data.
    metrics (List[str]): Metrics recorded, such as "precision@1". Defaults
        to none.
    callbacks (List[tovel.train.callbacks.Callback]): Defaults to none.
    **kwargs: batch_size (2048), max_in_memory_batches, verbose (True);
        delimiter (",") and label_delimiter (":") for a file.

Returns:
    Dict[str, List[float]]: The metric history.

Example:
    >>> retriever.train("queries.csv", learning_rate=0.001, epochs=5, verbose=False)
)";

const char* const kColdStartDoc = R"(
Trains on documents alone: their text columns are cut into pieces that
stand in for queries.

Args:
    filename (str) or data (data.ColumnMapIterator): The documents, id
        column included.
    strong_cols (List[str]): Short columns, such as titles, used whole.
    weak_cols (List[str]): Long columns, cut into pieces.
    learning_rate (float): The optimizer's learning rate.
    epochs (int): Passes over the data.
    metrics (List[str]): Metrics recorded. Defaults to none.
    callbacks (List[tovel.train.callbacks.Callback]): Defaults to none.
    **kwargs: batch_size, max_in_memory_batches, verbose, variable_length,
        splade_config; delimiter and label_delimiter for a file.

Returns:
    Dict[str, List[float]]: The metric history.

Example:
    >>> retriever.coldstart("docs.csv", strong_cols=["title"], weak_cols=["text"],
    ...                     learning_rate=0.001, epochs=5, verbose=False)
)";

const char* const kEvaluateDoc = R"(
Evaluates on (text, ids) rows.

Args:
    filename (str) or data (data.ColumnMapIterator): The rows.
    metrics (List[str]): Metrics to compute, such as "precision@1".
    **kwargs: verbose (True), use_sparsity (False); delimiter and
        label_delimiter for a file.

Returns:
    Dict[str, List[float]]

Example:
    >>> retriever.evaluate("queries.csv", metrics=["precision@1"], verbose=False)
)";

const char* const kSearchDoc = R"(
The best documents for each query.

Args:
    query (str), queries (List[str]) or queries (data.ColumnMap): One query
        or several; a table holds them in the text column.
    top_k (int): Documents per query.
    sparse_inference (bool): Compute only the likeliest buckets. Defaults
        to False.

Returns:
    (id, score) pairs, best first: one list for one query, a list of them
    for several.

Example:
    >>> retriever.search("how do I sort an array", top_k=5)
)";

const char* const kRankDoc = R"(
Ranks given candidate documents for each query.

Args:
    query (str), queries (List[str]) or queries (data.ColumnMap): One query
        or several.
    candidate (Set[int], or a list of them for several queries): The ids
        to rank.
    top_k (int; Optional[int] for a table): Documents kept per query.
    sparse_inference (bool): Compute only the likeliest buckets. Defaults
        to False.

Returns:
    (id, score) pairs, best first, per query.

Example:
    >>> retriever.rank("how do I sort an array", {3, 7, 11}, top_k=2)
)";

const char* const kIntroduceDoc = R"(
Adds documents to the index without training: each gets the buckets the
model already predicts for its text.

Args:
    data (data.ColumnMapIterator): The documents, id column included.
    strong_cols (List[str]): Short columns, used whole.
    weak_cols (List[str]): Long columns, cut into pieces.
    text_augmentation (bool): Cut the text into pieces. Defaults to True.
    n_buckets_to_sample (Optional[int]): Buckets considered per document;
        defaults to the number of hashes.
    n_random_hashes (int): Buckets chosen at random instead. Defaults to 0.
    load_balancing (bool): Prefer emptier buckets. Defaults to True.
    sort_random_hashes (bool): Rank the random buckets together with the
        predicted ones. Defaults to False.

Example:
    >>> retriever.introduce(data.CsvIterator("new_docs.csv"), ["title"], ["text"])
)";

const char* const kEraseDoc = R"(
Forgets documents: they are no longer returned.

Args:
    ids (List[int]): The documents.
)";

const char* const kClearDoc = R"(
Forgets every document.
)";

const char* const kUpvoteDoc = R"(
Teaches the retriever that each query should find its document.

Args:
    upvotes (data.ColumnMap): Queries in the text column and their ids in
        the id column.
    n_upvote_samples (int): Copies of each pair trained on. Defaults to 16.
    n_balancing_samples (int): Stored samples mixed in. Defaults to 50.
    learning_rate (float): Defaults to 0.001.
    epochs (int): Defaults to 3.
    batch_size (int): Defaults to 200.
)";

const char* const kAssociateDoc = R"(
Teaches the retriever that each source text means what its target text
means.

Args:
    sources (data.ColumnMap): Source texts in the text column.
    targets (data.ColumnMap): Target texts, row by row.
    n_buckets (int): Buckets of the target taken for the source.
    n_association_samples (int): Copies of each pair trained on. Defaults
        to 16.
    n_balancing_samples (int): Stored samples mixed in. Defaults to 50.
    learning_rate (float): Defaults to 0.001.
    epochs (int): Defaults to 3.
    force_non_empty (bool): Only buckets that hold a document. Defaults to
        True.
    batch_size (int): Defaults to 200.
)";

const char* const kIndexDoc = R"(
The retriever's MACH index of document ids to buckets (dataset.MachIndex):
its own, so changes made through it change the retriever.
)";

const char* const kSaveDoc = R"(
Saves the retriever to a file.

Args:
    filename (str): The file.
    with_optimizer (bool): Also keep the optimizer's state, to train on
        later. Defaults to False.
)";

const char* const kLoadDoc = R"(
Loads a retriever saved by save.

Args:
    filename (str): The file.

Returns:
    MachRetriever
)";

// None passes the holder conversion as an empty pointer.
void refuseNone(const data::ColumnMapIteratorPtr& data,
                const Callbacks& callbacks) {
  if (!data) {
    throw std::invalid_argument("data must not be None.");
  }
  for (const auto& callback : callbacks) {
    if (!callback) {
      throw std::invalid_argument("callbacks must not contain None.");
    }
  }
}

data::ColumnMap queryTable(const MachRetriever& retriever, Strings queries) {
  return data::ColumnMap(
      {{retriever.textColumn(),
        data::ValueColumn<std::string>::make(std::move(queries))}});
}

std::vector<std::unordered_set<uint32_t>> idSets(
    const std::vector<CandidateSet>& candidates) {
  std::vector<std::unordered_set<uint32_t>> sets;
  sets.reserve(candidates.size());
  for (const auto& candidate : candidates) {
    sets.push_back(candidate.ids);
  }
  return sets;
}

void defineConfig(py::module_& tovel) {
  py::class_<MachConfig>(tovel, "MachConfig")
      .def(py::init<>())
      .def("build", &MachConfig::build)
      .def("text_col", &MachConfig::textCol, py::arg("col"))
      .def("id_col", &MachConfig::idCol, py::arg("col"))
      .def("tokenizer", &MachConfig::tokenizer, py::arg("tokenizer"))
      .def("contextual_encoding", &MachConfig::contextualEncoding,
           py::arg("encoding"))
      .def("lowercase", &MachConfig::lowercase, py::arg("lowercase") = true)
      .def("text_feature_dim", &MachConfig::textFeatureDim,
           py::arg("text_feature_dim"))
      .def("emb_dim", &MachConfig::embDim, py::arg("emb_dim"))
      // The keyword's spelling is part of the interface.
      .def("n_buckets", &MachConfig::nBuckets, py::arg("n_bukcets"))
      .def("emb_bias", &MachConfig::embBias, py::arg("bias") = true)
      .def("output_bias", &MachConfig::outputBias, py::arg("bias") = true)
      .def("emb_activation", &MachConfig::embActivation,
           py::arg("activation"))
      .def("output_activation", &MachConfig::outputActivation,
           py::arg("activation"))
      .def("n_hashes", &MachConfig::nHashes, py::arg("n_hashes"))
      .def("mach_sampling_threshold", &MachConfig::machSamplingThreshold,
           py::arg("threshold"))
      .def("num_buckets_to_eval", &MachConfig::numBucketsToEval,
           py::arg("n_buckets_to_eval"))
      .def("mach_memory_params", &MachConfig::machMemoryParams,
           py::arg("max_memory_ids"), py::arg("max_memory_samples_per_id"))
      .def("freeze_hash_tables_epoch", &MachConfig::freezeHashTablesEpoch,
           py::arg("epoch"));
}

void defineTraining(py::class_<MachRetriever, mach::MachRetrieverPtr>& cls) {
  cls.def(
         "train",
         [](MachRetriever& self, const data::ColumnMapIteratorPtr& data,
            float learning_rate, uint32_t epochs, const Strings& metrics,
            const Callbacks& callbacks, const py::kwargs& kwargs) {
           refuseNone(data, callbacks);
           auto options = getTrainOptions(kwargs);
           return self.train(data, learning_rate, epochs, metrics, callbacks,
                             options);
         },
         py::arg("data"), py::arg("learning_rate"), py::arg("epochs"),
         py::arg("metrics") = Strings{}, py::arg("callbacks") = Callbacks{},
         kTrainDoc)
      .def(
          "coldstart",
          [](MachRetriever& self, const data::ColumnMapIteratorPtr& data,
             const Strings& strong_cols, const Strings& weak_cols,
             float learning_rate, uint32_t epochs, const Strings& metrics,
             const Callbacks& callbacks, const py::kwargs& kwargs) {
            refuseNone(data, callbacks);
            auto options = getColdStartOptions(kwargs);
            return self.coldstart(data, strong_cols, weak_cols, learning_rate,
                                  epochs, metrics, callbacks, options);
          },
          py::arg("data"), py::arg("strong_cols"), py::arg("weak_cols"),
          py::arg("learning_rate"), py::arg("epochs"),
          py::arg("metrics") = Strings{}, py::arg("callbacks") = Callbacks{},
          kColdStartDoc)
      .def(
          "evaluate",
          [](MachRetriever& self, const data::ColumnMapIteratorPtr& data,
             const Strings& metrics, const py::kwargs& kwargs) {
            refuseNone(data, {});
            auto options = getEvalOptions(kwargs);
            return self.evaluate(data, metrics, options);
          },
          py::arg("data"), py::arg("metrics"), kEvaluateDoc);

  // The file overloads come after the iterator ones and are tried in order.
  cls.def(
         "train",
         [](MachRetriever& self, const std::string& filename,
            float learning_rate, uint32_t epochs, const Strings& metrics,
            const Callbacks& callbacks, const py::kwargs& kwargs) {
           auto data = makeFileIterator(filename, self.idColumn(), kwargs);
           refuseNone(data, callbacks);
           auto options = getTrainOptions(kwargs);
           return self.train(data, learning_rate, epochs, metrics, callbacks,
                             options);
         },
         py::arg("filename"), py::arg("learning_rate"), py::arg("epochs"),
         py::arg("metrics") = Strings{}, py::arg("callbacks") = Callbacks{})
      .def(
          "coldstart",
          [](MachRetriever& self, const std::string& filename,
             const Strings& strong_cols, const Strings& weak_cols,
             float learning_rate, uint32_t epochs, const Strings& metrics,
             const Callbacks& callbacks, const py::kwargs& kwargs) {
            auto data = makeFileIterator(filename, self.idColumn(), kwargs);
            refuseNone(data, callbacks);
            auto options = getColdStartOptions(kwargs);
            return self.coldstart(data, strong_cols, weak_cols, learning_rate,
                                  epochs, metrics, callbacks, options);
          },
          py::arg("filename"), py::arg("strong_cols"), py::arg("weak_cols"),
          py::arg("learning_rate"), py::arg("epochs"),
          py::arg("metrics") = Strings{}, py::arg("callbacks") = Callbacks{})
      .def(
          "evaluate",
          [](MachRetriever& self, const std::string& filename,
             const Strings& metrics, const py::kwargs& kwargs) {
            auto data = makeFileIterator(filename, self.idColumn(), kwargs);
            auto options = getEvalOptions(kwargs);
            return self.evaluate(data, metrics, options);
          },
          py::arg("filename"), py::arg("metrics"));
}

void defineSearch(py::class_<MachRetriever, mach::MachRetrieverPtr>& cls) {
  cls.def(
         "search",
         [](MachRetriever& self, data::ColumnMap queries, uint32_t top_k,
            bool sparse_inference) {
           return self.search(std::move(queries), top_k, sparse_inference);
         },
         py::arg("queries"), py::arg("top_k"),
         py::arg("sparse_inference") = false, kSearchDoc)
      .def(
          "search",
          [](MachRetriever& self, const std::string& query, uint32_t top_k,
             bool sparse_inference) {
            return self
                .search(queryTable(self, {query}), top_k, sparse_inference)
                .at(0);
          },
          py::arg("query"), py::arg("top_k"),
          py::arg("sparse_inference") = false)
      .def(
          "search",
          [](MachRetriever& self, Strings queries, uint32_t top_k,
             bool sparse_inference) {
            return self.search(queryTable(self, std::move(queries)), top_k,
                               sparse_inference);
          },
          py::arg("queries"), py::arg("top_k"),
          py::arg("sparse_inference") = false)
      .def(
          "rank",
          [](MachRetriever& self, data::ColumnMap queries,
             const std::vector<CandidateSet>& candidate,
             std::optional<uint32_t> top_k, bool sparse_inference) {
            return self.rank(std::move(queries), idSets(candidate), top_k,
                             sparse_inference);
          },
          py::arg("queries"), py::arg("candidate"), py::arg("top_k"),
          py::arg("sparse_inference") = false, kRankDoc)
      .def(
          "rank",
          [](MachRetriever& self, const std::string& query,
             const CandidateSet& candidate, uint32_t top_k,
             bool sparse_inference) {
            return self
                .rank(queryTable(self, {query}), {candidate.ids}, top_k,
                      sparse_inference)
                .at(0);
          },
          py::arg("query"), py::arg("candidate"), py::arg("top_k"),
          py::arg("sparse_inference") = false)
      .def(
          "rank",
          [](MachRetriever& self, Strings queries,
             const std::vector<CandidateSet>& candidate, uint32_t top_k,
             bool sparse_inference) {
            return self.rank(queryTable(self, std::move(queries)),
                             idSets(candidate), top_k, sparse_inference);
          },
          py::arg("queries"), py::arg("candidate"), py::arg("top_k"),
          py::arg("sparse_inference") = false);
}

void defineDocuments(py::class_<MachRetriever, mach::MachRetrieverPtr>& cls) {
  cls.def(
         "introduce",
         [](MachRetriever& self, const data::ColumnMapIteratorPtr& data,
            const Strings& strong_cols, const Strings& weak_cols,
            bool text_augmentation,
            std::optional<uint32_t> n_buckets_to_sample,
            uint32_t n_random_hashes, bool load_balancing,
            bool sort_random_hashes) {
           refuseNone(data, {});
           self.introduce(data, strong_cols, weak_cols, text_augmentation,
                          n_buckets_to_sample, n_random_hashes, load_balancing,
                          sort_random_hashes);
         },
         py::arg("data"), py::arg("strong_cols"), py::arg("weak_cols"),
         py::arg("text_augmentation") = true,
         py::arg("n_buckets_to_sample") = py::none(),
         py::arg("n_random_hashes") = 0, py::arg("load_balancing") = true,
         py::arg("sort_random_hashes") = false, kIntroduceDoc)
      .def("erase", &MachRetriever::erase, py::arg("ids"), kEraseDoc)
      .def("clear", &MachRetriever::clear, kClearDoc)
      .def(
          "upvote",
          [](MachRetriever& self, data::ColumnMap upvotes,
             uint32_t n_upvote_samples, uint32_t n_balancing_samples,
             float learning_rate, uint32_t epochs, uint64_t batch_size) {
            self.upvote(upvotes, n_upvote_samples, n_balancing_samples,
                        learning_rate, epochs, batch_size);
          },
          py::arg("upvotes"), py::arg("n_upvote_samples") = 16,
          py::arg("n_balancing_samples") = 50,
          py::arg("learning_rate") = 0.001f, py::arg("epochs") = 3,
          py::arg("batch_size") = 200, kUpvoteDoc)
      .def(
          "associate",
          [](MachRetriever& self, data::ColumnMap sources,
             const data::ColumnMap& targets, uint32_t n_buckets,
             uint32_t n_association_samples, uint32_t n_balancing_samples,
             float learning_rate, uint32_t epochs, bool force_non_empty,
             uint64_t batch_size) {
            self.associate(sources, targets, n_buckets, n_association_samples,
                           n_balancing_samples, epochs, force_non_empty,
                           learning_rate, batch_size);
          },
          py::arg("sources"), py::arg("targets"), py::arg("n_buckets"),
          py::arg("n_association_samples") = 16,
          py::arg("n_balancing_samples") = 50,
          py::arg("learning_rate") = 0.001f, py::arg("epochs") = 3,
          py::arg("force_non_empty") = true, py::arg("batch_size") = 200,
          kAssociateDoc);
}

}  // namespace

void defineMachRetriever(py::module_& tovel) {
  defineConfig(tovel);

  py::class_<MachRetriever, mach::MachRetrieverPtr> cls(tovel,
                                                        "MachRetriever");
  cls.def_property_readonly("index", &MachRetriever::index, kIndexDoc);
  defineTraining(cls);
  defineSearch(cls);
  defineDocuments(cls);
  cls.def("save", &MachRetriever::save, py::arg("filename"),
          py::arg("with_optimizer") = false, kSaveDoc)
      .def_static("load", &MachRetriever::load, py::arg("filename"),
                  kLoadDoc);
}

}  // namespace velmora::python

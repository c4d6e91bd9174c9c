/*
 * Exposes MachConfig and MachRetriever to Python through pybind11. defineMachRetriever registers
 * the retriever class and the configuration, then passes the class object to three helpers that
 * add the training, search and document methods. Their lambdas adapt Python arguments to the C++
 * methods: they refuse None, read options from **kwargs and turn strings into one-column tables.
 * Where a name has overloads, pybind11 tries them in the order of the def calls, first without
 * implicit conversions and then with them.
 */
#include <velmora/mach/python/MachRetrieverBindings.h>

#include <velmora/core/python/LearningRate.h>
#include <velmora/core/train/Callback.h>
#include <velmora/data/Column.h>
#include <velmora/data/ColumnMap.h>
#include <velmora/mach/MachConfig.h>
#include <velmora/mach/MachRetriever.h>
#include <velmora/mach/python/MachDocs.h>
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
  // Wrapped in a type of its own so that the caster below applies to candidate arguments alone; a
  // plain std::unordered_set parameter keeps the caster of pybind11/stl.h.
  std::unordered_set<uint32_t> ids;
};

}  // namespace velmora::python

namespace pybind11::detail {

// Must stand before the first binding that converts a CandidateSet, since a specialization
// declared after its first implicit use is ill-formed. A std::vector of them needs no extra
// caster: the list caster calls this one for each element.
template <>
struct type_caster<velmora::python::CandidateSet> {
  // Declares the member value that load fills, and the type name shown in generated signatures.
  PYBIND11_TYPE_CASTER(velmora::python::CandidateSet, const_name("Set[int]"));

  // Returning false lets pybind11 go on to the next overload, with a TypeError only if none fits.
  // Throwing here would end that search.
  bool load(handle src, bool convert) {
    // Accepts set and its subclasses. The null test comes first because PySet_Check dereferences
    // its argument.
    if (!src || !PySet_Check(src.ptr())) {
      return false;
    }
    value.ids.clear();
    for (auto item : reinterpret_borrow<set>(src)) {
      make_caster<uint32_t> id;
      // The integer caster refuses a value that does not fit uint32_t, and one refusal fails the
      // whole set: {7, -1} and {4294967296} are both turned down. Ids inserted before the failure
      // stay in value, which is not used after false.
      if (!id.load(item, convert)) {
        return false;
      }
      value.ids.insert(cast_op<uint32_t>(id));
    }
    return true;
  }

  // The opposite direction: builds a new Python set of ints, in whatever order the hash set yields
  // them.
  static handle cast(const velmora::python::CandidateSet& candidates,
                     return_value_policy, handle) {
    set result;
    for (uint32_t id : candidates.ids) {
      result.add(int_(id));
    }
    // release() hands the reference to the caller. Without it, result would drop the set on
    // leaving scope and the returned handle would dangle.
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

// None passes the holder conversion as an empty pointer.
void refuseNone(const data::ColumnMapIteratorPtr& data,
                const Callbacks& callbacks) {
  // std::invalid_argument reaches Python as ValueError. An empty callback list passes.
  if (!data) {
    throw std::invalid_argument("data must not be None.");
  }
  for (const auto& callback : callbacks) {
    if (!callback) {
      throw std::invalid_argument("callbacks must not contain None.");
    }
  }
}

// Puts plain strings into a table whose one column is named by the retriever's textColumn(), so
// string queries can use the same search and rank calls as a ColumnMap. The vector is taken by
// value and moved on, so a caller that moves its list in copies no strings.
data::ColumnMap queryTable(const MachRetriever& retriever, Strings queries) {
  return data::ColumnMap(
      {{retriever.textColumn(),
        data::ValueColumn<std::string>::make(std::move(queries))}});
}

// Copies the sets out of the wrapper that only the Python conversion needs. Positions are kept,
// empty sets included: {{1, 2}, {}} stays two sets, the second one empty.
std::vector<std::unordered_set<uint32_t>> idSets(
    const std::vector<CandidateSet>& candidates) {
  std::vector<std::unordered_set<uint32_t>> sets;
  sets.reserve(candidates.size());
  for (const auto& candidate : candidates) {
    sets.push_back(candidate.ids);
  }
  return sets;
}

// The setters are bound as member pointers, so pybind11 takes the argument types from their C++
// signatures, and only keyword names and defaults are given here. The number of py::arg entries
// must match the parameters, hence two for mach_memory_params. The flags with a default are on
// when left out: lowercase() equals lowercase(True).
void defineConfig(py::module_& tovel) {
  py::class_<MachConfig>(tovel, "MachConfig", docs::kMachConfig)
      .def(py::init<>(), docs::kMachConfigInit)
      .def("build", &MachConfig::build, docs::kMachConfigBuild)
      .def("text_col", &MachConfig::textCol, py::arg("col"),
           docs::kMachConfigTextCol)
      .def("id_col", &MachConfig::idCol, py::arg("col"), docs::kMachConfigIdCol)
      .def("tokenizer", &MachConfig::tokenizer, py::arg("tokenizer"),
           docs::kMachConfigTokenizer)
      .def("contextual_encoding", &MachConfig::contextualEncoding,
           py::arg("encoding"), docs::kMachConfigContextualEncoding)
      .def("lowercase", &MachConfig::lowercase, py::arg("lowercase") = true,
           docs::kMachConfigLowercase)
      .def("text_feature_dim", &MachConfig::textFeatureDim,
           py::arg("text_feature_dim"), docs::kMachConfigTextFeatureDim)
      .def("emb_dim", &MachConfig::embDim, py::arg("emb_dim"),
           docs::kMachConfigEmbDim)
      // The keyword's spelling is part of the interface.
      .def("n_buckets", &MachConfig::nBuckets, py::arg("n_bukcets"),
           docs::kMachConfigNBuckets)
      .def("emb_bias", &MachConfig::embBias, py::arg("bias") = true,
           docs::kMachConfigEmbBias)
      .def("output_bias", &MachConfig::outputBias, py::arg("bias") = true,
           docs::kMachConfigOutputBias)
      .def("emb_activation", &MachConfig::embActivation,
           py::arg("activation"), docs::kMachConfigEmbActivation)
      .def("output_activation", &MachConfig::outputActivation,
           py::arg("activation"), docs::kMachConfigOutputActivation)
      .def("n_hashes", &MachConfig::nHashes, py::arg("n_hashes"),
           docs::kMachConfigNHashes)
      .def("mach_sampling_threshold", &MachConfig::machSamplingThreshold,
           py::arg("threshold"), docs::kMachConfigMachSamplingThreshold)
      .def("num_buckets_to_eval", &MachConfig::numBucketsToEval,
           py::arg("n_buckets_to_eval"), docs::kMachConfigNumBucketsToEval)
      .def("mach_memory_params", &MachConfig::machMemoryParams,
           py::arg("max_memory_ids"), py::arg("max_memory_samples_per_id"),
           docs::kMachConfigMachMemoryParams)
      .def("freeze_hash_tables_epoch", &MachConfig::freezeHashTablesEpoch,
           py::arg("epoch"), docs::kMachConfigFreezeHashTablesEpoch);
}

// Registers each name twice, for a data iterator and for a file name. Because the lambdas end in
// **kwargs, an unexpected keyword does not rule an overload out; it lands in kwargs, which
// warnIgnoredKeywords receives before the options are read.
void defineTraining(py::class_<MachRetriever, mach::MachRetrieverPtr>& cls) {
  cls.def(
         "train",
         [](MachRetriever& self, const data::ColumnMapIteratorPtr& data,
            LearningRate learning_rate, uint32_t epochs, const Strings& metrics,
            const Callbacks& callbacks, const py::kwargs& kwargs) {
           // The last argument is false in the iterator forms and true in the file forms, where
           // makeFileIterator is given the same kwargs.
           warnIgnoredKeywords(kwargs, KeywordCall::Train, false);
           // A None for data matches this overload in pybind11's converting pass. The exception
           // ends the dispatch, so the file overload is not tried afterwards, and train never
           // receives the empty pointer.
           refuseNone(data, callbacks);
           auto options = getTrainOptions(kwargs);
           return self.train(data, learning_rate, epochs, metrics, callbacks,
                             options);
         },
         py::arg("data"), py::arg("learning_rate"), py::arg("epochs"),
         py::arg("metrics") = Strings{}, py::arg("callbacks") = Callbacks{},
         docs::kMachRetrieverTrain)
      .def(
          "coldstart",
          [](MachRetriever& self, const data::ColumnMapIteratorPtr& data,
             const Strings& strong_cols, const Strings& weak_cols,
             LearningRate learning_rate, uint32_t epochs,
             const Strings& metrics, const Callbacks& callbacks,
             const py::kwargs& kwargs) {
            warnIgnoredKeywords(kwargs, KeywordCall::ColdStart, false);
            refuseNone(data, callbacks);
            auto options = getColdStartOptions(kwargs);
            return self.coldstart(data, strong_cols, weak_cols, learning_rate,
                                  epochs, metrics, callbacks, options);
          },
          py::arg("data"), py::arg("strong_cols"), py::arg("weak_cols"),
          py::arg("learning_rate"), py::arg("epochs"),
          py::arg("metrics") = Strings{}, py::arg("callbacks") = Callbacks{},
          docs::kMachRetrieverColdstart)
      .def(
          "evaluate",
          [](MachRetriever& self, const data::ColumnMapIteratorPtr& data,
             const Strings& metrics, const py::kwargs& kwargs) {
            warnIgnoredKeywords(kwargs, KeywordCall::Evaluate, false);
            refuseNone(data, {});
            auto options = getEvalOptions(kwargs);
            return self.evaluate(data, metrics, options);
          },
          py::arg("data"), py::arg("metrics"), docs::kMachRetrieverEvaluate);

  // The file overloads come after the iterator ones and are tried in order.
  cls.def(
         "train",
         [](MachRetriever& self, const std::string& filename,
            LearningRate learning_rate, uint32_t epochs, const Strings& metrics,
            const Callbacks& callbacks, const py::kwargs& kwargs) {
           warnIgnoredKeywords(kwargs, KeywordCall::Train, true);
           // train("rows.csv", 0.001, 3) fails the iterator overload and arrives here. The
           // iterator is built with the retriever's own id column, and from there the call runs as
           // in the iterator form.
           auto data = makeFileIterator(filename, self.idColumn(), kwargs);
           refuseNone(data, callbacks);
           auto options = getTrainOptions(kwargs);
           return self.train(data, learning_rate, epochs, metrics, callbacks,
                             options);
         },
         py::arg("filename"), py::arg("learning_rate"), py::arg("epochs"),
         py::arg("metrics") = Strings{}, py::arg("callbacks") = Callbacks{},
         docs::kMachRetrieverFileForm)
      .def(
          "coldstart",
          [](MachRetriever& self, const std::string& filename,
             const Strings& strong_cols, const Strings& weak_cols,
             LearningRate learning_rate, uint32_t epochs,
             const Strings& metrics, const Callbacks& callbacks,
             const py::kwargs& kwargs) {
            warnIgnoredKeywords(kwargs, KeywordCall::ColdStart, true);
            auto data = makeFileIterator(filename, self.idColumn(), kwargs);
            refuseNone(data, callbacks);
            auto options = getColdStartOptions(kwargs);
            return self.coldstart(data, strong_cols, weak_cols, learning_rate,
                                  epochs, metrics, callbacks, options);
          },
          py::arg("filename"), py::arg("strong_cols"), py::arg("weak_cols"),
          py::arg("learning_rate"), py::arg("epochs"),
          py::arg("metrics") = Strings{}, py::arg("callbacks") = Callbacks{},
          docs::kMachRetrieverFileForm)
      .def(
          "evaluate",
          [](MachRetriever& self, const std::string& filename,
             const Strings& metrics, const py::kwargs& kwargs) {
            warnIgnoredKeywords(kwargs, KeywordCall::Evaluate, true);
            auto data = makeFileIterator(filename, self.idColumn(), kwargs);
            auto options = getEvalOptions(kwargs);
            return self.evaluate(data, metrics, options);
          },
          py::arg("filename"), py::arg("metrics"),
          docs::kMachRetrieverFileForm);
}

// Offers search and rank for a ColumnMap, for one string and for a list of strings; the string
// forms go through queryTable. The list caster refuses a str, so a single query is not taken as a
// list of characters.
void defineSearch(py::class_<MachRetriever, mach::MachRetrieverPtr>& cls) {
  cls.def(
         "search",
         [](MachRetriever& self, data::ColumnMap queries, uint32_t top_k,
            bool sparse_inference) {
           return self.search(std::move(queries), top_k, sparse_inference);
         },
         py::arg("queries"), py::arg("top_k"),
         py::arg("sparse_inference") = false, docs::kMachRetrieverSearch)
      .def(
          "search",
          [](MachRetriever& self, const std::string& query, uint32_t top_k,
             bool sparse_inference) {
            // A table made from one string goes in, and at(0) takes that query's entry out, so
            // Python gets the entry itself and not a list of length one.
            return self
                .search(queryTable(self, {query}), top_k, sparse_inference)
                .at(0);
          },
          py::arg("query"), py::arg("top_k"),
          py::arg("sparse_inference") = false, docs::kMachRetrieverOneQuery)
      .def(
          "search",
          [](MachRetriever& self, Strings queries, uint32_t top_k,
             bool sparse_inference) {
            return self.search(queryTable(self, std::move(queries)), top_k,
                               sparse_inference);
          },
          py::arg("queries"), py::arg("top_k"),
          py::arg("sparse_inference") = false, docs::kMachRetrieverQueryList)
      .def(
          "rank",
          [](MachRetriever& self, data::ColumnMap queries,
             const std::vector<CandidateSet>& candidate,
             std::optional<uint32_t> top_k, bool sparse_inference) {
            // top_k has no default in this form, so it must be passed, but None is accepted and
            // arrives as an empty optional. The string forms below take a plain uint32_t and do
            // not match None.
            return self.rank(std::move(queries), idSets(candidate), top_k,
                             sparse_inference);
          },
          py::arg("queries"), py::arg("candidate"), py::arg("top_k"),
          py::arg("sparse_inference") = false, docs::kMachRetrieverRank)
      .def(
          "rank",
          [](MachRetriever& self, const std::string& query,
             const CandidateSet& candidate, uint32_t top_k,
             bool sparse_inference) {
            // {candidate.ids} builds a list of one set, to go with the one query in the table.
            return self
                .rank(queryTable(self, {query}), {candidate.ids}, top_k,
                      sparse_inference)
                .at(0);
          },
          py::arg("query"), py::arg("candidate"), py::arg("top_k"),
          py::arg("sparse_inference") = false, docs::kMachRetrieverOneQuery)
      .def(
          "rank",
          [](MachRetriever& self, Strings queries,
             const std::vector<CandidateSet>& candidate, uint32_t top_k,
             bool sparse_inference) {
            // Sets and queries keep their positions: ["a", "b"] with [{1, 2}, {3}] puts {3} at
            // index 1, the index of "b".
            return self.rank(queryTable(self, std::move(queries)),
                             idSets(candidate), top_k, sparse_inference);
          },
          py::arg("queries"), py::arg("candidate"), py::arg("top_k"),
          py::arg("sparse_inference") = false, docs::kMachRetrieverQueryList);
}

// Each name here has a single overload, so an argument that does not convert gives a TypeError at
// once. The lambdas return nothing, which Python sees as None.
void defineDocuments(py::class_<MachRetriever, mach::MachRetrieverPtr>& cls) {
  cls.def(
         "introduce",
         [](MachRetriever& self, const data::ColumnMapIteratorPtr& data,
            const Strings& strong_cols, const Strings& weak_cols,
            bool text_augmentation,
            std::optional<uint32_t> n_buckets_to_sample,
            uint32_t n_random_hashes, bool load_balancing,
            bool sort_random_hashes) {
           // The empty list limits the check to data. n_buckets_to_sample may be None, its
           // default, and is passed on as an empty optional.
           refuseNone(data, {});
           self.introduce(data, strong_cols, weak_cols, text_augmentation,
                          n_buckets_to_sample, n_random_hashes, load_balancing,
                          sort_random_hashes);
         },
         py::arg("data"), py::arg("strong_cols"), py::arg("weak_cols"),
         py::arg("text_augmentation") = true,
         py::arg("n_buckets_to_sample") = py::none(),
         py::arg("n_random_hashes") = 0, py::arg("load_balancing") = true,
         py::arg("sort_random_hashes") = false, docs::kMachRetrieverIntroduce)
      .def("erase", &MachRetriever::erase, py::arg("ids"),
           docs::kMachRetrieverErase)
      .def("clear", &MachRetriever::clear, docs::kMachRetrieverClear)
      .def(
          "upvote",
          [](MachRetriever& self, data::ColumnMap upvotes,
             uint32_t n_upvote_samples, uint32_t n_balancing_samples,
             LearningRate learning_rate, uint32_t epochs, uint64_t batch_size) {
            // Defaults are stored as Python objects when def runs and converted on each call that
            // omits them, so 0.001 goes through the same LearningRate conversion as a caller's
            // number.
            self.upvote(upvotes, n_upvote_samples, n_balancing_samples,
                        learning_rate, epochs, batch_size);
          },
          py::arg("upvotes"), py::arg("n_upvote_samples") = 16,
          py::arg("n_balancing_samples") = 50,
          py::arg("learning_rate") = 0.001, py::arg("epochs") = 3,
          py::arg("batch_size") = 200, docs::kMachRetrieverUpvote)
      .def(
          "associate",
          [](MachRetriever& self, data::ColumnMap sources,
             const data::ColumnMap& targets, uint32_t n_buckets,
             uint32_t n_association_samples, uint32_t n_balancing_samples,
             LearningRate learning_rate, uint32_t epochs, bool force_non_empty,
             uint64_t batch_size) {
            // The order changes here: Python lists learning_rate, epochs, force_non_empty, while
            // associate takes epochs, force_non_empty, learning_rate. C++ converts silently
            // between integers and bool, so a slip in this order could still compile.
            self.associate(sources, targets, n_buckets, n_association_samples,
                           n_balancing_samples, epochs, force_non_empty,
                           learning_rate, batch_size);
          },
          py::arg("sources"), py::arg("targets"), py::arg("n_buckets"),
          py::arg("n_association_samples") = 16,
          py::arg("n_balancing_samples") = 50,
          py::arg("learning_rate") = 0.001, py::arg("epochs") = 3,
          py::arg("force_non_empty") = true, py::arg("batch_size") = 200,
          docs::kMachRetrieverAssociate);
}

}  // namespace

// To be called once: pybind11 raises an error when the same C++ type is registered again. No
// py::init is bound for MachRetriever, so calling the class from Python does not construct one.
void defineMachRetriever(py::module_& tovel) {
  // Before the configuration, whose build() help names it.
  py::class_<MachRetriever, mach::MachRetrieverPtr> cls(
      tovel, "MachRetriever", docs::kMachRetriever);
  defineConfig(tovel);

  // Only a getter is given, so assigning to index raises AttributeError.
  cls.def_property_readonly("index", &MachRetriever::index,
                            docs::kMachRetrieverIndex);
  // All overloads of a name sit in one helper, so the order of these three calls does not affect
  // which overload wins; the order inside a helper does.
  defineTraining(cls);
  defineSearch(cls);
  defineDocuments(cls);
  // load is static, so MachRetriever.load(filename) needs no existing instance, while save is
  // called on one and leaves with_optimizer false unless told otherwise.
  cls.def("save", &MachRetriever::save, py::arg("filename"),
          py::arg("with_optimizer") = false, docs::kMachRetrieverSave)
      .def_static("load", &MachRetriever::load, py::arg("filename"),
                  docs::kMachRetrieverLoad);
}

}  // namespace velmora::python

/*
 * Registers InvertedIndex with Python, together with its pickling. query and rank each have a
 * batch form and a single form under one name, and pybind11 picks between them by argument type.
 * Unpickling goes through a fallback: the tree format is tried first, then the older binary
 * layout, and one of the two errors is chosen if both fail.
 */
#include <velmora/search/python/SearchBindings.h>

#include <velmora/core/python/PickleHelper.h>
#include <velmora/search/InvertedIndex.h>
#include <velmora/search/python/SearchDocs.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;

namespace velmora::python {

// The batch forms can stand first because pybind11 does not convert a str to a vector of strings:
// query("red shoes", 5) fails the first form and lands in the second, rather than being split into
// letters.
void defineInvertedIndex(py::module_& search) {
  using search::InvertedIndex;

  // The class object is kept in a variable because definePickling needs it after the method chain.
  // The shared_ptr holder lets C++ code that takes an index as a shared_ptr share ownership with
  // the Python object.
  py::class_<InvertedIndex, std::shared_ptr<InvertedIndex>> index(
      search, "InvertedIndex", docs::kInvertedIndex);
  // The float defaults are shown as written, not as their float values.
  index
      .def(py::init<uint64_t, float, float, float, bool, bool>(),
           py::arg("max_docs_to_score") = InvertedIndex::kDefaultMaxDocsToScore,
           py::arg_v("idf_cutoff_frac", InvertedIndex::kDefaultIdfCutoffFrac,
                     "0.2"),
           py::arg_v("k1", InvertedIndex::kDefaultK1, "1.2"),
           py::arg_v("b", InvertedIndex::kDefaultB, "0.75"),
           py::arg("stem") = true, py::arg("lowercase") = true,
           docs::kInvertedIndexInit)
      .def("index", &InvertedIndex::index, py::arg("ids"), py::arg("docs"),
           docs::kInvertedIndexIndex)
      .def("update", &InvertedIndex::update, py::arg("ids"),
           py::arg("extra_tokens"), py::arg("ignore_missing_ids") = true,
           docs::kInvertedIndexUpdate)
      .def("query", &InvertedIndex::queryBatch, py::arg("queries"),
           py::arg("k"), docs::kInvertedIndexQuery)
      .def("query", &InvertedIndex::query, py::arg("query"), py::arg("k"),
           docs::kInvertedIndexQueryOne)
      .def("rank", &InvertedIndex::rankBatch, py::arg("queries"),
           py::arg("candidates"), py::arg("k"), docs::kInvertedIndexRank)
      .def("rank", &InvertedIndex::rank, py::arg("query"),
           py::arg("candidates"), py::arg("k"), docs::kInvertedIndexRankOne)
      .def("remove", &InvertedIndex::remove, py::arg("ids"),
           docs::kInvertedIndexRemove)
      .def("size", &InvertedIndex::size, docs::kInvertedIndexSize)
      .def_static("parallel_query", &InvertedIndex::parallelQuery,
                  py::arg("indices"), py::arg("query"), py::arg("k"),
                  docs::kInvertedIndexParallelQuery)
      .def("save", &InvertedIndex::save, py::arg("filename"),
           docs::kInvertedIndexSave)
      .def_static("load", &InvertedIndex::load, py::arg("filename"),
                  docs::kInvertedIndexLoad);
  definePickling(index, [](const py::bytes& state) {
    // Bytes that are not a tree are read again, from their start, in the
    // older binary layout. When neither reads them, the error shown is that
    // of the layout the bytes begin as.
    try {
      return readPickleState(state, &InvertedIndex::loadStream);
    } catch (...) {
      // Kept in a variable because the inner handler has its own current exception; a bare throw
      // there could no longer reach this one.
      std::exception_ptr tree_error = std::current_exception();
      try {
        return readPickleState(state, &InvertedIndex::loadCerealStream);
      } catch (...) {
        // A damaged tree fails both readers and still begins as a tree, so the caller sees the
        // tree reader's error, not a misleading one about the older layout.
        if (InvertedIndex::beginsAsTree(std::string_view(state))) {
          std::rethrow_exception(tree_error);
        }
        // Rethrows the exception of the second read, the one this inner handler is handling.
        throw;
      }
    }
  });
}

}  // namespace velmora::python

#include <velmora/search/python/SearchBindings.h>

#include <velmora/core/python/PickleHelper.h>
#include <velmora/search/InvertedIndex.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;

namespace velmora::python {

void defineInvertedIndex(py::module_& search) {
  using search::InvertedIndex;

  py::class_<InvertedIndex, std::shared_ptr<InvertedIndex>>(search,
                                                            "InvertedIndex")
      .def(py::init<uint64_t, float, float, float, bool, bool>(),
           py::arg("max_docs_to_score") = InvertedIndex::kDefaultMaxDocsToScore,
           py::arg("idf_cutoff_frac") = InvertedIndex::kDefaultIdfCutoffFrac,
           py::arg("k1") = InvertedIndex::kDefaultK1,
           py::arg("b") = InvertedIndex::kDefaultB, py::arg("stem") = true,
           py::arg("lowercase") = true)
      .def("index", &InvertedIndex::index, py::arg("ids"), py::arg("docs"))
      .def("update", &InvertedIndex::update, py::arg("ids"),
           py::arg("extra_tokens"), py::arg("ignore_missing_ids") = true)
      .def("query", &InvertedIndex::queryBatch, py::arg("queries"),
           py::arg("k"))
      .def("query", &InvertedIndex::query, py::arg("query"), py::arg("k"))
      .def("rank", &InvertedIndex::rankBatch, py::arg("queries"),
           py::arg("candidates"), py::arg("k"))
      .def("rank", &InvertedIndex::rank, py::arg("query"),
           py::arg("candidates"), py::arg("k"))
      .def("remove", &InvertedIndex::remove, py::arg("ids"))
      .def("size", &InvertedIndex::size)
      .def_static("parallel_query", &InvertedIndex::parallelQuery,
                  py::arg("indices"), py::arg("query"), py::arg("k"))
      .def("save", &InvertedIndex::save, py::arg("filename"))
      .def_static("load", &InvertedIndex::load, py::arg("filename"))
      .def(py::pickle(
          [](const InvertedIndex& index) {
            return pickleState(
                [&](std::ostream& output) { index.saveStream(output); });
          },
          [](const py::bytes& state) {
            // Bytes that are not a tree are read again, from their start, in
            // the older binary layout; that attempt's error is the one shown.
            try {
              return readPickleState(state, &InvertedIndex::loadStream);
            } catch (...) {
              return readPickleState(state, &InvertedIndex::loadCerealStream);
            }
          }));
}

}  // namespace velmora::python

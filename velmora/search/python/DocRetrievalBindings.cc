/*
 * Registers PyDocSearch with Python under the name DocRetrieval, joining each method to its
 * argument names, defaults and help text. pybind11 converts the Python arguments first, so arrays
 * reach the methods as C-contiguous float32. add_doc and query are each bound twice, without and
 * with centroid ids, and the arguments of a call decide which form runs.
 */
#include <velmora/search/python/SearchBindings.h>

#include <velmora/search/python/PyDocSearch.h>
#include <velmora/search/python/SearchDocs.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <vector>

namespace py = pybind11;

namespace velmora::python {

// For query, the second positional argument settles the form: query(e, 10, 100) fits the first,
// while in query(e, [3, 7], 10) the list cannot become top_k, so pybind11 goes on to the second.
void defineDocRetrieval(py::module_& search) {
  using search::python::PyDocSearch;

  // Python holds each index alone; it has no pickled form.
  py::class_<PyDocSearch, std::unique_ptr<PyDocSearch>>(search, "DocRetrieval",
                                                        docs::kDocRetrieval)
      .def(py::init([](const std::vector<std::vector<float>>& centroids,
                       uint32_t hashes_per_table, uint32_t num_tables,
                       uint32_t dense_input_dimension) {
             // Python passes the centroids first, the constructor takes them last. The three
             // counts before them share one type, so the compiler would not notice two of them
             // swapped here.
             return std::make_unique<PyDocSearch>(
                 hashes_per_table, num_tables, dense_input_dimension,
                 centroids);
           }),
           py::arg("centroids"), py::arg("hashes_per_table"),
           py::arg("num_tables"), py::arg("dense_input_dimension"),
           docs::kDocRetrievalInit)
      .def("add_doc", &PyDocSearch::addDoc, py::arg("doc_id"),
           py::arg("doc_text"), py::arg("doc_embeddings"),
           docs::kDocRetrievalAddDoc)
      .def("add_doc", &PyDocSearch::addDocWithCentroidIds, py::arg("doc_id"),
           py::arg("doc_text"), py::arg("doc_embeddings"),
           py::arg("doc_centroid_ids"), docs::kDocRetrievalAddDocWithCentroids)
      .def("delete_doc", &PyDocSearch::deleteDoc, py::arg("doc_id"),
           docs::kDocRetrievalDeleteDoc)
      .def("get_doc", &PyDocSearch::getDoc, py::arg("doc_id"),
           docs::kDocRetrievalGetDoc)
      .def("query", &PyDocSearch::query, py::arg("query_embeddings"),
           py::arg("top_k"), py::arg("num_to_rerank") = 8192,
           docs::kDocRetrievalQuery)
      .def("query", &PyDocSearch::queryWithCentroidIds,
           py::arg("query_embeddings"), py::arg("query_centroid_ids"),
           py::arg("top_k"), py::arg("num_to_rerank") = 8192,
           docs::kDocRetrievalQueryWithCentroids)
      .def("serialize_to_file", &PyDocSearch::serializeToFile,
           py::arg("output_path"), docs::kDocRetrievalSerialize)
      .def_static("deserialize_from_file", &PyDocSearch::deserializeFromFile,
                  py::arg("input_path"), docs::kDocRetrievalDeserialize);
}

}  // namespace velmora::python

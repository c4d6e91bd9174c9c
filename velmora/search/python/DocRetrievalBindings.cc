#include <velmora/search/python/SearchBindings.h>

#include <velmora/search/python/PyDocSearch.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <vector>

namespace py = pybind11;

namespace velmora::python {

void defineDocRetrieval(py::module_& search) {
  using search::python::PyDocSearch;

  // Python holds each index alone; it has no pickled form.
  py::class_<PyDocSearch, std::unique_ptr<PyDocSearch>>(
      search, "DocRetrieval",
      "The DocRetrieval module allows you to build, query, save, and load a "
      "semantic document search index.")
      .def(py::init([](const std::vector<std::vector<float>>& centroids,
                       uint32_t hashes_per_table, uint32_t num_tables,
                       uint32_t dense_input_dimension) {
             return std::make_unique<PyDocSearch>(
                 hashes_per_table, num_tables, dense_input_dimension,
                 centroids);
           }),
           py::arg("centroids"), py::arg("hashes_per_table"),
           py::arg("num_tables"), py::arg("dense_input_dimension"),
           "Constructs a new DocRetrieval index. Centroids should be a "
           "two-dimensional array of floats, where each row is of length "
           "dense_input_dimension (the dimension of the document embeddings). "
           "hashes_per_table and num_tables are hyperparameters for the doc "
           "sketches. Roughly, increase num_tables to increase accuracy at "
           "thecost of speed and memory (you can try powers of 2; a good "
           "starting value is 32). Hashes_per_table should be around log_2 "
           "the averagedocument size (by number of embeddings).")
      .def("add_doc", &PyDocSearch::addDoc, py::arg("doc_id"),
           py::arg("doc_text"), py::arg("doc_embeddings"),
           "Adds a new document to the DocRetrieval index. If the doc_id "
           "already exists in the index, this will overwrite it. The "
           "doc_embeddings should be a two dimensional numpy array of the "
           "document's embeddings. Each row should be of length "
           "dense_input_dimension. doc_text is only needed if you want it to "
           "be retrieved in calls to get_doc and query. Returns true if "
           "thiswas a new document and false otherwise.")
      .def("add_doc", &PyDocSearch::addDocWithCentroidIds, py::arg("doc_id"),
           py::arg("doc_text"), py::arg("doc_embeddings"),
           py::arg("doc_centroid_ids"),
           "A normal add, except also accepts the ids of the closest "
           "centroidto each of the doc_embeddings if these are precomputed "
           "(helpful for batch adds).")
      .def("delete_doc", &PyDocSearch::deleteDoc, py::arg("doc_id"),
           "Delete the document with the passed doc_id if such a document "
           "exists, otherwise this is a NOOP. Returns true if the document "
           "was succesfully deleted, false if no document with doc_id was "
           "found.")
      .def("get_doc", &PyDocSearch::getDoc, py::arg("doc_id"),
           "Returns the doc_text of the document with doc_id, or None if no "
           "document with doc_id was found.")
      .def("query", &PyDocSearch::query, py::arg("query_embeddings"),
           py::arg("top_k"), py::arg("num_to_rerank") = 8192,
           "Finds the best top_k documents that are most likely to "
           "semantically answer the query. There is an additional optional "
           "parameter here called num_to_rerank that represents how many "
           "documents you want us to internally rerank. The default of 8192 "
           "is fine for most use cases.")
      .def("query", &PyDocSearch::queryWithCentroidIds,
           py::arg("query_embeddings"), py::arg("query_centroid_ids"),
           py::arg("top_k"), py::arg("num_to_rerank") = 8192,
           "A normal query, except also accepts the ids of the closest "
           "centroidto each of the query_embeddings")
      .def("serialize_to_file", &PyDocSearch::serializeToFile,
           py::arg("output_path"),
           "Serialize the DocRetrieval index to a file.")
      .def_static("deserialize_from_file", &PyDocSearch::deserializeFromFile,
                  py::arg("input_path"),
                  "Deserialize the DocRetrieval index from a file.");
}

}  // namespace velmora::python

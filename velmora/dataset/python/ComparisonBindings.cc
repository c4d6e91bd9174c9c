/*
 * Puts two unrelated groups of bindings into Python: dataset comparisons meant for tests, which go
 * into the internal module, and the query-document rankers, which go into the public one. The
 * comparisons take datasets, so the dataset classes have to be registered earlier for their
 * arguments to convert and for help texts to name them.
 */
#include <velmora/dataset/DatasetComparisons.h>
#include <velmora/dataset/python/DatasetBinders.h>
#include <velmora/dataset/ranking/KeywordOverlapRanker.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>

namespace py = pybind11;

namespace velmora::python {

void defineComparisonBindings(const DatasetModules& modules) {
  auto dataset = modules.dataset;
  auto internal = modules.internal;

  internal.def("dense_tovel_dataset_matches_dense_matrix",
               &dataset::denseTovelDatasetMatchesDenseMatrix,
               py::arg("dataset"), py::arg("matrix"),
               "Checks whether the given tovel dataset and dense 2d matrix "
               "have the same values. For testing purposes only.");
  internal.def("dense_tovel_dataset_is_permutation_of_dense_matrix",
               &dataset::denseTovelDatasetIsPermutationOfDenseMatrix,
               py::arg("dataset"), py::arg("matrix"),
               "Checks whether the given tovel dataset represents a "
               "permutation of the rows of the given dense 2d matrix. Assumes "
               "that each row of the matrix is 1-dimensional; only has one "
               "element. For testing purposes only.");
  internal.def("dense_tovel_datasets_are_equal",
               &dataset::denseTovelDatasetsAreEqual, py::arg("dataset1"),
               py::arg("dataset2"),
               "Checks whether the given tovel datasets have the same values. "
               "For testing purposes only.");

  using dataset::ranking::KeywordOverlapRanker;
  using dataset::ranking::QueryDocumentRanker;
  // Bound without a constructor or methods: it serves as the base that lets a function taking a
  // QueryDocumentRanker accept a KeywordOverlapRanker from Python.
  py::class_<QueryDocumentRanker, std::unique_ptr<QueryDocumentRanker>>(
      dataset, "QueryDocumentRanker");
  // The holder is a unique_ptr like that of the base, as pybind11 demands of related classes. The
  // argument names pair with the constructor's types by position, so a change of order there must
  // be repeated here.
  py::class_<KeywordOverlapRanker, QueryDocumentRanker,
             std::unique_ptr<KeywordOverlapRanker>>(dataset,
                                                    "KeywordOverlapRanker")
      .def(py::init<bool, bool, uint32_t, uint64_t>(),
           py::arg("lowercase") = true, py::arg("replace_punct") = true,
           py::arg("k_gram_length") = 4, py::arg("min_word_length") = 5)
      .def("rank", &KeywordOverlapRanker::rank, py::arg("query"),
           py::arg("documents"));
}

}  // namespace velmora::python

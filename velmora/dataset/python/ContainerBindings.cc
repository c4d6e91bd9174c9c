#include <velmora/core/TovelVector.h>
#include <velmora/core/python/NamedCast.h>
#include <velmora/core/train/InMemoryDataset.h>
#include <velmora/dataset/DataSource.h>
#include <velmora/dataset/FileLoaders.h>
#include <velmora/dataset/python/DatasetBinders.h>
#include <velmora/dataset/python/NumpyDataset.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace velmora::python {

namespace {

using dataset::InMemoryDataset;
using dataset::numpy::NumpyInMemoryDataset;

const char* const kClickThroughDoc =
    "Loads a Clickthrough dataset from a file. To be used with DLRM. \n"
    "Each line of the input file should follow this format:\n"
    "```\n"
    "l\td_1\td_2\t...\td_m\tc_1\tc_2\t...\tc_n```\n"
    "where `l` is the label, `d` is a numerical (quantitative) feature, `m` "
    "is the expected number of numerical features, `c` is a categorical "
    "feature (integer only), and `n` is the expected number of categorical "
    "features.\n"
    "\n"
    "Arguments:\n"
    " * filename: String - Path to input file.\n"
    " * batch_size: Int (positive) - Size of each batch in the dataset.\n"
    " * num_numerical_features: Int (positive) - Number of expected "
    "numerical features in each dataset.\n"
    " * max_categorical_features: Int (positive) - Maximum number of "
    "expected categorical features in each dataset.\n"
    "Returns a tuple containing a TovelDataset, TovelTokenDataset to store "
    "the dense and categorical features, and a TovelDataset storing the "
    "labels.";

const char* const kSvmFileDoc =
    "Loads a TovelDataset from an SVM file. Each line in the input file "
    "represents a sparse input vector and should follow this format:\n"
    "```\n"
    "l_0,l_1,...,l_m\ti_0:v_0\ti_1:v_1\t...\ti_n:v_n\n"
    "```\n"
    "where `l_0,l_1,...,l_m` is an arbitrary number of categorical labels "
    "(integers only), and each `i:v` is an index-value pair representing a "
    "non-zero element in the vector. There can be an arbitrary number of "
    "these index-value pairs.\n"
    "\n"
    "Arguments:\n"
    " * filename: String - Path to input file.\n"
    " * batch_size: Int (positive) - Size of each batch in the dataset.\n"
    " * softmax_for_multiclass: Bool (default is true) - Multi-label samples "
    "must be processed slightly differently if softmax is being used in the "
    "output layer instead of sigmoid. When this flag is true the loader will "
    "process samples with multiple labels assuming that softmax and "
    "CategoricalCrossEntropy are being used for multi-label datasets. If the "
    "dataset is single label, then this argument has no effect.\n"
    "\n"
    "Returns a tuple containing a TovelDataset to store the data itself, and "
    "a TovelDataset storing the labels.";

const char* const kSvmSourceDoc =
    "The same as the other implementation of this method, but takes in a "
    "custom data source instead of a file name.";

const char* const kDatasetInitDoc =
    "\n"
    "            Construct a TovelDataset from an iterable of TovelBatches. "
    "Makes\n"
    "            copies in the process which can potentially be costly, use "
    "judiciously.\n"
    "            \n"
    "            Args: \n"
    "                batches (Iterable[TovelBatch]): Batches\n"
    "\n"
    "            Returns:\n"
    "                TovelDataset: The constructed dataset.\n"
    "           ";

const char* const kBatchInitDoc =
    "\n"
    "            Construct a TovelBatch from an iterable of TovelVectors. "
    "Makes "
    "copies\n"
    "            in the process which can be costly, use judiciously.\n"
    "\n"
    "            Args: \n"
    "                vectors (Iterable[TovelVector]): TovelVectors "
    "constituting "
    "the Batch.\n"
    "\n"
    "            Returns:\n"
    "                TovelBatch: The constructed Batch.\n"
    "           ";

TovelVector makeSparseVector(const std::vector<uint32_t>& indices,
                             const std::vector<float>& values) {
  if (indices.size() != values.size()) {
    throw std::invalid_argument(
        "Sparse vector indices and values must have the same length.");
  }
  return TovelVector::makeSparseVector(indices, values);
}

// A sequence of T, each copied (a vector's arrays deep-copied into arrays
// it owns); anything else is refused naming the argument.
template <typename T>
std::vector<T> copiesOf(const py::iterable& items, const char* name) {
  return castNamed<std::vector<T>>(items, name);
}

}  // namespace

void defineContainerTypes(const DatasetModules& modules) {
  auto dataset = modules.dataset;
  py::class_<TovelBatch, std::unique_ptr<TovelBatch>>(dataset, "TovelBatch")
      .def("batch_size",
           [](const TovelBatch& batch) {
             return static_cast<uint32_t>(batch.batchSize());
           })
      .def("get", py::overload_cast<size_t>(&TovelBatch::get), py::arg("i"),
           py::return_value_policy::reference_internal)
      .def("__getitem__", py::overload_cast<size_t>(&TovelBatch::get),
           py::arg("i"), py::return_value_policy::reference_internal)
      .def("__len__",
           [](const TovelBatch& batch) {
             return static_cast<uint32_t>(batch.batchSize());
           })
      .def(py::init([](const py::iterable& vectors) {
             return std::make_unique<TovelBatch>(
                 copiesOf<TovelVector>(vectors, "vectors"));
           }),
           py::arg("vectors"), kBatchInitDoc);

  py::class_<InMemoryDataset, std::shared_ptr<InMemoryDataset>>(dataset,
                                                                "TovelDataset")
      .def("get", py::overload_cast<uint64_t>(&InMemoryDataset::get),
           py::arg("i"), py::return_value_policy::reference_internal)
      .def("__getitem__", py::overload_cast<uint64_t>(&InMemoryDataset::get),
           py::arg("i"), py::return_value_policy::reference_internal)
      .def("__len__", &InMemoryDataset::numBatches)
      .def("save", &InMemoryDataset::save, py::arg("filename"))
      .def_static("load", &InMemoryDataset::load, py::arg("filename"))
      .def(py::init([](const py::iterable& batches) {
             return std::make_shared<InMemoryDataset>(
                 copiesOf<TovelBatch>(batches, "batches"));
           }),
           py::arg("batches"), kDatasetInitDoc);

  py::class_<NumpyInMemoryDataset, InMemoryDataset,
             std::shared_ptr<NumpyInMemoryDataset>>(dataset,
                                                    "NumpyInMemoryDataset");
}

void defineContainerBindings(const DatasetModules& modules) {
  auto dataset = modules.dataset;

  dataset.def("make_sparse_vector", &makeSparseVector, py::arg("indices"),
              py::arg("values"));
  dataset.def("make_dense_vector", &TovelVector::makeDenseVector,
              py::arg("values"));
  dataset.def("load_click_through_dataset", &dataset::loadClickThroughDataset,
              py::arg("filename"), py::arg("batch_size"),
              py::arg("max_num_numerical_features"),
              py::arg("max_categorical_features"), py::arg("delimiter") = '\t',
              kClickThroughDoc);
  dataset.def("load_tovel_svm_dataset",
              py::overload_cast<const std::string&, uint32_t, bool>(
                  &dataset::loadTovelSvmDataset),
              py::arg("filename"), py::arg("batch_size"),
              py::arg("softmax_for_multiclass") = true, kSvmFileDoc);
  dataset.def("load_tovel_svm_dataset",
              py::overload_cast<const dataset::DataSourcePtr&, size_t, bool>(
                  &dataset::loadTovelSvmDataset),
              py::arg("data_source").none(false), py::arg("batch_size"),
              py::arg("softmax_for_multiclass") = true, kSvmSourceDoc);

  dataset.def("from_numpy", &fromNumpy, py::arg("data"),
              py::arg("batch_size") = py::none());
}

}  // namespace velmora::python

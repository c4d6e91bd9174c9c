/*
 * Binds batches and datasets in two steps, because the data source classes are registered between
 * them. The first step registers the container classes, whose constructors copy Python iterables
 * through one shared template; the second adds the functions that make vectors, load files and
 * view numpy arrays, one of which takes a data source. Containers built from iterables own their
 * data, while elements read from a container point into it and keep it alive.
 */
#include <velmora/core/TovelVector.h>
#include <velmora/core/python/DescribedObject.h>
#include <velmora/core/python/UninitialisedInstances.h>
#include <velmora/core/train/InMemoryDataset.h>
#include <velmora/dataset/DataSource.h>
#include <velmora/dataset/FileLoaders.h>
#include <velmora/dataset/python/DatasetBinders.h>
#include <velmora/dataset/python/NumpyDataset.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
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
    " * max_num_numerical_features: Int (positive) - Number of expected "
    "numerical features in each dataset.\n"
    " * max_categorical_features: Int (positive) - Maximum number of "
    "expected categorical features in each dataset.\n"
    " * delimiter: Char (default is a tab) - The character between the "
    "columns of a line.\n"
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
    R"doc(
Construct a TovelDataset from an iterable of TovelBatches. Makes copies in
the process which can potentially be costly, use judiciously.

Parameters
----------
batches : Iterable[TovelBatch]
    The batches, copied in order.
)doc";

const char* const kBatchInitDoc =
    R"doc(
Construct a TovelBatch from an iterable of TovelVectors. Makes copies in
the process which can be costly, use judiciously.

Parameters
----------
vectors : Iterable[TovelVector]
    The TovelVectors constituting the batch, copied in order.
)doc";

// Pairs indices[i] with values[i]. The lengths are compared before anything is built, so a
// mismatch reaches Python as a ValueError, which is how pybind11 translates std::invalid_argument.
// Two empty lists pass the check.
TovelVector makeSparseVector(const std::vector<uint32_t>& indices,
                             const std::vector<float>& values) {
  if (indices.size() != values.size()) {
    throw std::invalid_argument(
        "Sparse vector indices and values must have the same length.");
  }
  return TovelVector::makeSparseVector(indices, values);
}

// The iterables the constructors take, named for help() and the guard.
struct IterableOfVectors : AnyIterable {
  // pybind11 puts this name into the generated signature in place of a plain object type, so
  // help() shows what the items must be.
  static constexpr auto name =
      py::detail::const_name("Iterable[_velmora.dataset.TovelVector]");
};

struct IterableOfBatches : AnyIterable {
  static constexpr auto name =
      py::detail::const_name("Iterable[_velmora.dataset.TovelBatch]");
};

// Any object, as from_numpy reads it; named for help() and the guard, which
// then leaves the arrays' elements to their conversion.
struct NumpyData : AnyObject {
  // The union lists the two accepted forms: a single array, or three arrays for compressed sparse
  // rows.
  static constexpr auto name = py::detail::const_name(
      "Union[numpy.ndarray, Tuple[numpy.ndarray, numpy.ndarray, "
      "numpy.ndarray]]");
};

// The items of an iterable of T, each copied (a vector's arrays deep-copied
// into arrays it owns), read one at a time, so the first item of another
// type ends the reading. A sequence's items the guard looked through before
// the call; any other iterable's are looked through here, as they come.
template <typename T>
std::vector<T> copiesOf(const py::object& items, const char* function,
                        const char* argument, const char* type) {
  // True for lists, tuples and other objects with sequence access, false for generators and sets.
  // It has to agree with what the guard treats as a sequence, or items would go unchecked or be
  // checked twice.
  bool lookedThrough = PySequence_Check(items.ptr()) != 0;
  std::vector<T> copies;
  // Checks, converts and copies one item. Both reading paths below go through it, so they refuse
  // the same items with the same messages.
  auto take = [&](py::handle item) {
    if (!lookedThrough) {
      // Comes before the caster, which would otherwise reach for the native part of an object
      // whose __init__ has not run.
      refuseUninitialisedItem(function, item);
    }
    py::detail::make_caster<T> caster;
    if (!caster.load(item, true)) {
      // The number of copies made so far is the index of the current item, since each earlier item
      // added exactly one. If the third item is wrong, two copies exist and the message says item
      // 2, counting from zero as Python does.
      throw py::type_error(std::string("'") + argument +
                           "' must be an iterable of " + type + ", but item " +
                           std::to_string(copies.size()) + " is a '" +
                           Py_TYPE(item.ptr())->tp_name + "' object.");
    }
    // Casting to a const reference makes push_back copy. Moving instead would empty an object that
    // Python code may still hold.
    copies.push_back(py::detail::cast_op<const T&>(caster));
  };
  PyObject* sequence = items.ptr();
  if (PyList_Check(sequence) || PyTuple_Check(sequence)) {
    // Copying runs no Python code, so the list cannot change meanwhile.
    Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence);
    // The size of a list or tuple is exact, so the vector never reallocates while it is filled.
    copies.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      // The macro returns a borrowed reference; the container keeps the item alive while it is
      // copied.
      take(PySequence_Fast_GET_ITEM(sequence, i));
    }
  } else {
    // A hint is only a hint: a wrong one must not reserve memory unasked.
    Py_ssize_t hint = PyObject_LengthHint(sequence, 0);
    // A negative hint means that asking for the length raised a Python error. It is cleared
    // because a missing hint is no reason to refuse the iterable, and an error left pending would
    // surface in the iteration that follows.
    if (hint < 0) {
      PyErr_Clear();
    } else {
      // Reserves room for at most 65536 items. A hint of 1000000 reserves 65536 and the vector
      // grows from there if the items really come; a hint of 10 reserves 10.
      copies.reserve(std::min<size_t>(static_cast<size_t>(hint), 1 << 16));
    }
    // An object that is not iterable raises Python's own TypeError here, and an exception raised
    // by a generator passes through to the caller; the copies made until then are freed.
    for (py::handle item : py::iter(items)) {
      take(item);
    }
  }
  return copies;
}

}  // namespace

void defineContainerTypes(const DatasetModules& modules) {
  auto dataset = modules.dataset;
  // Element access returns a reference into the batch, not a copy. The reference_internal policy
  // ties the batch's lifetime to the returned vector, so the vector stays usable after Python
  // drops the batch. The overload casts select the non-const get.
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
      .def(
          py::init([](const DescribedObject<IterableOfVectors>& vectors) {
            // The strings are used only in error messages: the function name for the guard, the
            // argument and item type for the TypeError about a wrong item. They must follow any
            // renaming of the Python side.
            return std::make_unique<TovelBatch>(copiesOf<TovelVector>(
                vectors, "TovelBatch.__init__", "vectors", "TovelVector"));
          }),
          py::arg("vectors"), kBatchInitDoc);

  // Held by shared_ptr, so native code and Python can share one dataset. Its length in Python is
  // the number of batches, not of rows, which matches the index that get takes.
  py::class_<InMemoryDataset, std::shared_ptr<InMemoryDataset>>(dataset,
                                                                "TovelDataset")
      .def("get", py::overload_cast<uint64_t>(&InMemoryDataset::get),
           py::arg("i"), py::return_value_policy::reference_internal)
      .def("__getitem__", py::overload_cast<uint64_t>(&InMemoryDataset::get),
           py::arg("i"), py::return_value_policy::reference_internal)
      .def("__len__", &InMemoryDataset::numBatches)
      .def("save", &InMemoryDataset::save, py::arg("filename"))
      .def_static("load", &InMemoryDataset::load, py::arg("filename"))
      .def(py::init([](const DescribedObject<IterableOfBatches>& batches) {
             // Whole batches are copied, so later changes to the Python batches do not show in the
             // dataset, and both copies are in memory for a while.
             return std::make_shared<InMemoryDataset>(copiesOf<TovelBatch>(
                 batches, "TovelDataset.__init__", "batches", "TovelBatch"));
           }),
           py::arg("batches"), kDatasetInitDoc);

  // Has no constructor of its own; from_numpy makes these. Naming InMemoryDataset as the base
  // gives it get, save and the length, and the shared_ptr holder has to match the base's.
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
  // Two functions share this Python name. pybind11 tries them in the order of registration: a path
  // matches here, while a data source object does not convert to a string and falls through to the
  // next one. The keywords filename and data_source also tell them apart.
  dataset.def("load_tovel_svm_dataset",
              py::overload_cast<const std::string&, uint32_t, bool>(
                  &dataset::loadTovelSvmDataset),
              py::arg("filename"), py::arg("batch_size"),
              py::arg("softmax_for_multiclass") = true, kSvmFileDoc);
  // With none(false), None matches no signature and raises a TypeError; without it, pybind11 would
  // pass None on as a null pointer.
  dataset.def("load_tovel_svm_dataset",
              py::overload_cast<const dataset::DataSourcePtr&, size_t, bool>(
                  &dataset::loadTovelSvmDataset),
              py::arg("data_source").none(false), py::arg("batch_size"),
              py::arg("softmax_for_multiclass") = true, kSvmSourceDoc);

  // Hands the object over unconverted, because the choice between dense, token and sparse data
  // depends on its exact type and dtype, which fromNumpy inspects itself.
  dataset.def("from_numpy",
              [](const DescribedObject<NumpyData>& data, uint64_t batch_size) {
                return fromNumpy(data, batch_size);
              },
              py::arg("data"),
              py::arg("batch_size") = py::none());
}

}  // namespace velmora::python

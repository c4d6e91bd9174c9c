/*
 * Exposes engine tensors to Python as the class Tensor, built from a single vector or from numpy
 * arrays and read back row by row or as whole arrays. The array properties share one helper, which
 * turns a storage pointer and the tensor's dimensions into a numpy array or None.
 */
#include <velmora/core/python/TensorBindings.h>

#include <velmora/core/Tensor.h>
#include <velmora/core/TovelVector.h>
#include <velmora/core/python/EngineTypes.h>
#include <velmora/core/python/NumpyConversions.h>

#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace velmora::python {

namespace {

using tovel::Tensor;
using tovel::TensorPtr;

// A copy of one storage of the tensor as a (rows, nonzeros) array, or None
// when the tensor has no such storage.
template <typename T>
py::object storageToNumpy(const Tensor& tensor, const T* storage) {
  // Tested before the storage, so a tensor without a fixed count raises even for a storage it
  // lacks, rather than giving None.
  auto nonzeros = tensor.nonzeros();
  if (!nonzeros) {
    throw std::runtime_error(
        "Cannot convert tensor to numpy if the number of nonzeros is not "
        "fixed.");
  }
  if (storage == nullptr) {
    return py::none();
  }
  // The result is dropped: the call stands here for its check, ahead of the signed casts and the
  // copy. With 3 rows of 4 nonzeros the shape is (3, 4).
  checkedElementCount(tensor.batchSize(), *nonzeros);
  return copyToNumpy(storage, {static_cast<py::ssize_t>(tensor.batchSize()),
                               static_cast<py::ssize_t>(*nonzeros)});
}

}  // namespace

void defineTensor(py::module_& module) {
  // Runs before Tensor is defined: pybind11 writes signatures at definition, and a class not
  // registered by then appears under its C++ name.
  registerVectorType(module);

  py::class_<Tensor, TensorPtr>(module, "Tensor")
      .def(py::init([](const TovelVector& vector, uint32_t dim) {
             return Tensor::fromVector(vector, dim);
           }),
           py::arg("vector"), py::arg("dim"))
      .def(py::init(&tensorFromNumpy), py::arg("indices"), py::arg("values"),
           py::arg("dense_dim"), py::arg("with_grad") = false)
      .def(py::init(&denseTensorFromNumpy), py::arg("values"),
           py::arg("with_grad") = false)
      // IndexError past the last row also ends Python's iteration.
      .def("__getitem__",
           [](const Tensor& tensor, uint64_t i) {
             // With 3 rows, 2 is the last index accepted. A negative index never gets here: it
             // does not convert to uint64_t, so Python sees a TypeError and no counting from the
             // end.
             if (i >= tensor.batchSize()) {
               throw py::index_error(
                   "Invalid index " + std::to_string(i) + " for tensor with " +
                   std::to_string(tensor.batchSize()) + " rows.");
             }
             return tensor.getVector(i);
           })
      .def("__len__", &Tensor::batchSize)
      .def_property_readonly("active_neurons",
                             [](const Tensor& tensor) {
                               return storageToNumpy(tensor,
                                                     tensor.activeNeuronsPtr());
                             })
      .def_property_readonly("activations",
                             [](const Tensor& tensor) {
                               return storageToNumpy(tensor,
                                                     tensor.activationsPtr());
                             })
      .def_property_readonly("gradients", [](const Tensor& tensor) {
        return storageToNumpy(tensor, tensor.gradientsPtr());
      });
}

}  // namespace velmora::python

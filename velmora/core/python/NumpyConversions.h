#pragma once

// The one bridge between engine buffers and numpy arrays. Arrays handed out
// own fresh buffers; arrays taken in are read in place during the call.

#include <velmora/core/Model.h>
#include <velmora/core/Tensor.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

namespace velmora::python {

namespace py = pybind11;

using FloatArray =
    py::array_t<float, py::array::c_style | py::array::forcecast>;
using ForcedIndexArray =
    py::array_t<uint32_t, py::array::c_style | py::array::forcecast>;

// Ids, labels, tokens or indices from Python: an array, or what numpy makes
// one of, whose every value is a whole number from 0 to 2^32 - 1. A forced
// cast alone would wrap 2^32 + 5 to 5, -1 to 2^32 - 1 and cut 1.7 to 1;
// the conversion refuses such a value with a ValueError that names it and
// its position. Arrays of text or other objects do not convert.
class __attribute__((visibility("hidden"))) IndexArray
    : public ForcedIndexArray {
 public:
  IndexArray() = default;
  explicit IndexArray(ForcedIndexArray array)
      : ForcedIndexArray(std::move(array)) {}

  // Sets out to the checked array of an object; false where the object does
  // not convert (a default array is an empty one, not a null one).
  static bool fromObject(py::handle object, IndexArray& out);
};

py::array_t<float> getGradients(const std::shared_ptr<tovel::Model>& model);
py::array_t<float> getParameters(const std::shared_ptr<tovel::Model>& model);
void setGradients(const std::shared_ptr<tovel::Model>& model,
                  const FloatArray& new_values);
void setParameters(const std::shared_ptr<tovel::Model>& model,
                   const FloatArray& new_values);

// The values array, or (indices, values) for a sparse tensor.
py::object tensorToNumpy(const tovel::TensorPtr& tensor,
                         bool single_row_to_vector);
// (indices, values) of each row's k largest activations.
py::tuple tensorTopKToNumpy(const tovel::TensorPtr& tensor,
                            bool single_row_to_vector, uint32_t k);

tovel::TensorPtr tensorFromNumpy(const IndexArray& indices,
                                 const FloatArray& values, uint64_t dense_dim,
                                 bool with_grad);
tovel::TensorPtr denseTensorFromNumpy(const FloatArray& values, bool with_grad);

// rows * cols for an array that numpy will index with 32-bit counts
// elsewhere in the library; refuses more than 2^32 - 1 elements.
uint64_t checkedElementCount(uint64_t rows, uint64_t cols);

// Whether the array has exactly these extents.
bool hasShape(const FloatArray& array, std::initializer_list<uint64_t> shape);

// A new C-ordered array holding a copy of the data.
template <typename T>
py::array_t<T> copyToNumpy(const T* data, std::vector<py::ssize_t> shape) {
  py::array_t<T> array(std::move(shape));
  std::copy(data, data + array.size(), array.mutable_data());
  return array;
}

}  // namespace velmora::python

namespace pybind11::detail {

template <>
struct type_caster<velmora::python::IndexArray> {
  PYBIND11_TYPE_CASTER(velmora::python::IndexArray,
                       handle_type_name<velmora::python::ForcedIndexArray>::name);

  bool load(handle src, bool convert) {
    if (!convert && !velmora::python::ForcedIndexArray::check_(src)) {
      return false;
    }
    return velmora::python::IndexArray::fromObject(src, value);
  }

  static handle cast(const velmora::python::IndexArray& src,
                     return_value_policy /*policy*/, handle /*parent*/) {
    return src.inc_ref();
  }
};

}  // namespace pybind11::detail

/*
 * Copies engine buffers into new numpy arrays, and checks numpy arrays before the engine reads
 * them through raw pointers. Outgoing tensors pass fixedShape and then arrayShape, so a ragged
 * tensor or an oversized result is refused before an array is allocated. Incoming ids pass
 * IndexArray::fromObject, which looks at the values in their own dtype and only then lets numpy
 * cast them to 32 bits. The functions that build tensors compare shapes themselves, because
 * Tensor::fromArray receives bare pointers and counts.
 */
#include <velmora/core/python/NumpyConversions.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace velmora::python {

namespace {

void checkFlat(const FloatArray& values, const char* what) {
  if (values.ndim() != 1) {
    throw std::invalid_argument(std::string("Expected ") + what +
                                " to be flattened.");
  }
}

// Rows and the fixed nonzeros per row; both checks before any allocation.
std::pair<uint64_t, uint64_t> fixedShape(const tovel::Tensor& tensor) {
  auto nonzeros = tensor.nonzeros();
  if (!nonzeros) {
    throw std::runtime_error(
        "Cannot convert tensor to numpy if the number of nonzeros is not "
        "fixed.");
  }
  // tensorToNumpy copies rows * nonzeros floats starting at this pointer, so it must not be null.
  if (tensor.activationsPtr() == nullptr) {
    throw std::runtime_error("Cannot convert ragged tensor to numpy.");
  }
  return {tensor.batchSize(), *nonzeros};
}

// One row of 5 values becomes (5,) when single_row_to_vector is set and (1, 5) otherwise.
std::vector<py::ssize_t> arrayShape(uint64_t rows, uint64_t cols,
                                    bool single_row_to_vector) {
  checkedElementCount(rows, cols);
  if (rows == 1 && single_row_to_vector) {
    return {static_cast<py::ssize_t>(cols)};
  }
  return {static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)};
}

uint64_t checkedRows(py::ssize_t rows) {
  if (rows == 0) {
    throw std::invalid_argument("Cannot create a tensor with 0 rows.");
  }
  return static_cast<uint64_t>(rows);
}

}  // namespace

uint64_t checkedElementCount(uint64_t rows, uint64_t cols) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  // Dividing keeps the test itself from wrapping around in 64 bits. For 65536 rows the bound is
  // 4294967295 / 65536 = 65535 columns, so 65536 x 65536 is refused. Zero rows skip the division
  // and give 0.
  if (rows != 0 && cols > kMax / rows) {
    throw std::invalid_argument(
        "Cannot convert " + std::to_string(rows) + " x " +
        std::to_string(cols) +
        " values: at most 4294967295 elements are supported.");
  }
  return rows * cols;
}

// The number of axes counts too: {3, 4} matches neither (12,) nor (3, 4, 1).
bool hasShape(const FloatArray& array, std::initializer_list<uint64_t> shape) {
  if (static_cast<size_t>(array.ndim()) != shape.size()) {
    return false;
  }
  py::ssize_t axis = 0;
  for (uint64_t extent : shape) {
    if (static_cast<uint64_t>(array.shape(axis++)) != extent) {
      return false;
    }
  }
  return true;
}

namespace {

// The position counts through the flattened array: in a 2 x 3 array, position 4 is row 1, column
// 1. The value is read from the caller's own dtype, so -1 is shown as -1 and not as its wrapped
// form.
[[noreturn]] void refuseIndex(const py::array& flat, size_t position) {
  std::string value = py::str(py::repr(flat[py::int_(position)]));
  throw py::value_error(
      "Expected whole numbers from 0 to 4294967295 as ids, labels or "
      "tokens, but position " +
      std::to_string(position) + " holds " + value + ".");
}

// Reads the array as a 64-bit type T, so the test sees each value before the cast to 32 bits could
// change it. False means that numpy could not make the array; a value that does not fit raises
// instead.
template <typename T, typename Fits>
bool checkValues(const py::array& flat, Fits fits) {
  auto values =
      py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(flat);
  if (!values) {
    return false;
  }
  const T* data = values.data();
  for (py::ssize_t i = 0; i < values.size(); i++) {
    if (!fits(data[i])) {
      refuseIndex(flat, static_cast<size_t>(i));
    }
  }
  return true;
}

// 3.0 passes and 1.7 does not. NaN fails both comparisons and infinity the upper one, so neither
// reaches the cast.
bool fitsIndex(double value) {
  return value >= 0.0 && value <= 4294967295.0 && std::trunc(value) == value;
}

// Python objects one by one: integers and floats as above, anything else
// is no index at all.
bool checkObjects(const py::array& flat) {
  for (py::ssize_t i = 0; i < flat.size(); i++) {
    py::object item = flat[py::int_(i)];
    if (PyFloat_Check(item.ptr())) {
      if (!fitsIndex(PyFloat_AsDouble(item.ptr()))) {
        refuseIndex(flat, static_cast<size_t>(i));
      }
    } else if (PyLong_Check(item.ptr())) {
      int overflow = 0;
      // An integer beyond 64 bits sets overflow and raises nothing, so 2**70 is refused with the
      // same message as -1.
      long long value = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
      if (overflow != 0 || value < 0 ||
          static_cast<unsigned long long>(value) >
              std::numeric_limits<uint32_t>::max()) {
        refuseIndex(flat, static_cast<size_t>(i));
      }
    } else {
      // None or a string makes the whole array fail to convert, where a bad number raises.
      return false;
    }
  }
  return true;
}

}  // namespace

bool IndexArray::fromObject(py::handle object, IndexArray& out) {
  auto array = py::array::ensure(object);
  if (!array) {
    return false;
  }
  // An array already of the target type cannot hold a value out of range, so it skips the scan.
  if (!py::isinstance<ForcedIndexArray>(array)) {
    // ravel goes row by row whatever the memory order, which gives the positions in a refusal
    // their meaning.
    py::array flat = array.attr("ravel")();
    constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
    bool numbers;
    switch (array.dtype().kind()) {
      case 'b':
      case 'u':
        numbers = checkValues<uint64_t>(
            flat, [](uint64_t value) { return value <= kMax; });
        break;
      case 'i':
        numbers = checkValues<int64_t>(flat, [](int64_t value) {
          return value >= 0 && static_cast<uint64_t>(value) <= kMax;
        });
        break;
      case 'f':
        numbers = checkValues<double>(flat, fitsIndex);
        break;
      case 'O':
        numbers = checkObjects(flat);
        break;
      default:
        numbers = false;
    }
    if (!numbers) {
      // An error left pending would surface in some later, unrelated Python call.
      PyErr_Clear();
      return false;
    }
  }
  // The forced cast is harmless only after the checks above: every value is now known to be whole
  // and in range.
  auto converted = ForcedIndexArray::ensure(array);
  if (!converted) {
    return false;
  }
  out = IndexArray(std::move(converted));
  return true;
}

namespace {

// Straight into the array numpy allocates: one copy, shared out among
// threads for large models.
py::array_t<float> flatToNumpy(
    const std::vector<std::vector<float>*>& buffers) {
  // The array is sized from the same list of buffers that getValues then writes out, so the two
  // calls must be given the same list.
  py::array_t<float> array(
      static_cast<py::ssize_t>(tovel::totalLength(buffers)));
  tovel::getValues(buffers, array.mutable_data());
  return array;
}

}  // namespace

py::array_t<float> getGradients(const std::shared_ptr<tovel::Model>& model) {
  return flatToNumpy(model->gradients());
}

py::array_t<float> getParameters(const std::shared_ptr<tovel::Model>& model) {
  return flatToNumpy(model->parameters());
}

void setGradients(const std::shared_ptr<tovel::Model>& model,
                  const FloatArray& new_values) {
  // Only the number of axes is checked here; the count goes to the model along with the pointer. A
  // (2, 3) array is refused even where the model expects 6 values.
  checkFlat(new_values, "grads");
  model->setFlattenedGradients(new_values.data(),
                               static_cast<uint64_t>(new_values.size()));
}

void setParameters(const std::shared_ptr<tovel::Model>& model,
                   const FloatArray& new_values) {
  checkFlat(new_values, "params");
  model->setFlattenedParameters(new_values.data(),
                                static_cast<uint64_t>(new_values.size()));
}

py::object tensorToNumpy(const tovel::TensorPtr& tensor,
                         bool single_row_to_vector) {
  auto [rows, nonzeros] = fixedShape(*tensor);
  auto shape = arrayShape(rows, nonzeros, single_row_to_vector);
  auto values = copyToNumpy(tensor->activationsPtr(), shape);
  // No active neurons means a dense tensor, where the column is the neuron. Otherwise both arrays
  // share one shape, and indices[i, j] names the neuron whose activation is values[i, j].
  if (tensor->activeNeuronsPtr() == nullptr) {
    return std::move(values);
  }
  auto indices = copyToNumpy(tensor->activeNeuronsPtr(), shape);
  return py::make_tuple(indices, values);
}

py::tuple tensorTopKToNumpy(const tovel::TensorPtr& tensor,
                            bool single_row_to_vector, uint32_t k) {
  auto [rows, nonzeros] = fixedShape(*tensor);
  (void)nonzeros;
  // The width is k and not the tensor's nonzeros: 3 rows with k = 2 give two (3, 2) arrays.
  // fixedShape is called for the row count and for its refusals.
  auto shape = arrayShape(rows, k, single_row_to_vector);
  auto [ids, values] = tensor->topKIndexValuePair(k);
  return py::make_tuple(copyToNumpy(ids.data(), shape),
                        copyToNumpy(values.data(), shape));
}

tovel::TensorPtr tensorFromNumpy(const IndexArray& indices,
                                 const FloatArray& values, uint64_t dense_dim,
                                 bool with_grad) {
  if (indices.ndim() != 2) {
    throw std::invalid_argument("Expected indices to be 2D.");
  }
  if (values.ndim() != 2) {
    throw std::invalid_argument("Expected values to be 2D.");
  }
  // Reading as many values as there are indices must stay inside values.
  if (values.shape(0) != indices.shape(0) ||
      values.shape(1) != indices.shape(1)) {
    throw std::invalid_argument(
        "Expected indices and values to have the same shape.");
  }
  uint64_t rows = checkedRows(indices.shape(0));
  uint64_t nonzeros = static_cast<uint64_t>(indices.shape(1));
  // Only the product is limited here; dense_dim is passed on as given.
  checkedElementCount(rows, nonzeros);
  return tovel::Tensor::fromArray(indices.data(), values.data(), rows,
                                  dense_dim, nonzeros, with_grad);
}

tovel::TensorPtr denseTensorFromNumpy(const FloatArray& values,
                                      bool with_grad) {
  if (values.ndim() != 2) {
    throw std::invalid_argument("Expected values to be 2D.");
  }
  uint64_t rows = checkedRows(values.shape(0));
  uint64_t dim = static_cast<uint64_t>(values.shape(1));
  checkedElementCount(rows, dim);
  // Null indices, with nonzeros equal to the dimension, describe a dense tensor: a (2, 4) array
  // gives 2 rows of dimension 4 with 4 values each.
  return tovel::Tensor::fromArray(nullptr, values.data(), rows, dim, dim,
                                  with_grad);
}

}  // namespace velmora::python

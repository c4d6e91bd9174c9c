/*
 * Turns numpy data into datasets and manages the lifetime of the arrays behind them. fromNumpy
 * picks one of three converters by type and dtype; each checks shapes, builds one vector per row
 * and has the rows cut into batches. Dense and sparse rows point into the array memory, so their
 * dataset stores the array objects; token rows own their data and need none. Bad input is refused
 * with std::invalid_argument, a ValueError in Python, before any row is built.
 */
#include <velmora/dataset/python/NumpyDataset.h>

#include <velmora/core/python/NumpyConversions.h>

#include <pybind11/numpy.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace velmora::dataset::numpy {

NumpyInMemoryDataset::~NumpyInMemoryDataset() {
  // A dataset without arrays, such as one of token rows, touches no Python object and need not
  // wait for the interpreter lock.
  if (_arrays.empty()) {
    return;
  }
  pybind11::gil_scoped_acquire gil;
  // The vector is emptied here because members are destroyed only after this body, when the lock
  // has been given back; dropping a Python reference then would be a race.
  while (!_arrays.empty()) {
    _arrays.pop_back();
  }
}

}  // namespace velmora::dataset::numpy

namespace velmora::python {

namespace {

using dataset::numpy::NumpyInMemoryDataset;

// Compares the printed type name, so it matches the exact type only: an instance of an ndarray
// subclass is not accepted.
bool isNumpyArray(const py::handle& object) {
  return py::str(py::type::handle_of(object)).cast<std::string>() ==
         "<class 'numpy.ndarray'>";
}

// Exact as well: a named tuple prints another type name and is refused.
bool isTuple(const py::handle& object) {
  return py::str(py::type::handle_of(object)).cast<std::string>() ==
         "<class 'tuple'>";
}

std::string dtypeName(const py::handle& object) {
  return py::str(object.attr("dtype")).cast<std::string>();
}

bool hasDtype(const py::handle& object, const char* name) {
  return dtypeName(object) == name;
}

// A vector's length is 32 bits wide.
uint32_t checkedRowWidth(uint64_t width) {
  if (width > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument(
        "Rows of numpy data may hold at most 4294967295 elements, but a row "
        "holds " +
        std::to_string(width) + ".");
  }
  return static_cast<uint32_t>(width);
}

// Consecutive runs of batch_size vectors, in order; the last holds the rest.
std::vector<TovelBatch> cutIntoBatches(std::vector<TovelVector>&& vectors,
                                       uint64_t batch_size) {
  // Needs a batch_size above zero, which fromNumpy has checked. Rounding up through the remainder
  // avoids the sum n + batch_size - 1, which could overflow for a huge batch_size. With n = 10 and
  // batch_size = 4 this gives 2 + 1 = 3 batches; with n = 0 it gives none.
  uint64_t n = vectors.size();
  uint64_t num_batches = n / batch_size + (n % batch_size != 0 ? 1 : 0);
  std::vector<TovelBatch> batches;
  batches.reserve(num_batches);
  // Moves the vectors out instead of copying them, since a copy would duplicate the arrays that a
  // view only points at.
  auto next = std::make_move_iterator(vectors.begin());
  for (uint64_t i = 0; i < num_batches; i++) {
    // With 10 vectors in batches of 4, the sizes are 4, 4 and min(4, 10 - 8) = 2.
    uint64_t size = std::min(batch_size, n - i * batch_size);
    batches.emplace_back(std::vector<TovelVector>(next, next + size));
    next += size;
  }
  return batches;
}

TovelDatasetPtr denseNumpyToDataset(const FloatArray& array,
                                    uint64_t batch_size) {
  // A scalar has no rows to read: refused with the other shapes that are
  // not rows.
  if (array.ndim() > 2 || array.ndim() == 0) {
    throw std::invalid_argument(
        "For now, Numpy dense data must be 2D (each row is a dense data "
        "vector) or 1D (each element is treated as a row).");
  }
  uint64_t n = array.shape(0);
  // A 1D array of 5 floats becomes 5 rows of width 1.
  uint32_t d = checkedRowWidth(array.ndim() == 2 ? array.shape(1) : 1);
  // The views never write; the array may be read-only.
  auto* data = const_cast<float*>(array.data());
  std::vector<TovelVector> vectors;
  vectors.reserve(n);
  for (uint64_t j = 0; j < n; j++) {
    // The null first pointer, where sparse rows pass their ids, makes the row dense. Rows lie back
    // to back, so in a 3 by 4 array row 2 starts at element 8; this holds only for C-contiguous
    // memory.
    vectors.emplace_back(nullptr, data + j * d, nullptr, d);
  }
  // Stores the converted array, whose memory the rows point into; it may be a different object
  // from the one the caller passed.
  return std::make_shared<NumpyInMemoryDataset>(
      cutIntoBatches(std::move(vectors), batch_size),
      std::vector<py::object>{array});
}

TovelDatasetPtr tokenNumpyToDataset(const IndexArray& array,
                                    uint64_t batch_size) {
  if (array.ndim() != 1 && array.ndim() != 2) {
    throw std::invalid_argument("Expected 1D or 2D array of tokens.");
  }
  uint64_t n = array.shape(0);
  // A 1D array gives one token per row, a 2D array of shape (2, 3) two rows of three tokens.
  uint32_t k = checkedRowWidth(array.ndim() == 2 ? array.shape(1) : 1);
  const uint32_t* data = array.data();
  std::vector<float> ones(k, 1.0f);
  std::vector<TovelVector> vectors;
  vectors.reserve(n);
  for (uint64_t j = 0; j < n; j++) {
    // Copies the row's tokens, so later writes to the numpy array do not reach the dataset. In the
    // 2 by 3 case, row 1 takes elements 3 to 5.
    std::vector<uint32_t> tokens(data + j * k, data + (j + 1) * k);
    vectors.push_back(TovelVector::makeSparseVector(tokens, ones));
  }
  return std::make_shared<NumpyInMemoryDataset>(
      cutIntoBatches(std::move(vectors), batch_size),
      std::vector<py::object>{});
}

// The length is tested first, since the dtype tests index elements 0 to 2, and the array test
// next, since only then is a dtype attribute sure to exist.
void checkSparseNumpyTuple(const py::tuple& tuple) {
  if (tuple.size() != 3) {
    throw std::invalid_argument(
        "If passing in a tuple to specify a sparse dataset, you must pass in "
        "a tuple of 3 arrays (indices, values, offsets), but you passed in a "
        "tuple of length: " +
        std::to_string(tuple.size()));
  }
  for (const auto& element : tuple) {
    if (!isNumpyArray(element)) {
      throw std::invalid_argument(
          "If passing in a tuple to specify a sparse dataset, the tuple must "
          "be of 3 numpy arrays (indices, values, offsets), but you passed in "
          "a non numpy array for one of the tuple elements.");
    }
  }
  if (!hasDtype(tuple[0], "uint32")) {
    throw std::invalid_argument(
        "The first element of a tuple for conversion must be a uint32 numpy "
        "array");
  }
  if (!hasDtype(tuple[1], "float32")) {
    throw std::invalid_argument(
        "The second element of a tuple for conversion must be a float32 numpy "
        "array");
  }
  if (!hasDtype(tuple[2], "uint32")) {
    throw std::invalid_argument(
        "The third element of a tuple for conversion must be a uint32 numpy "
        "array");
  }
}

void checkFlattenedLength(const char* name, uint64_t expected,
                          uint64_t actual) {
  if (expected != actual) {
    throw std::invalid_argument(
        std::string("According to the offsets array, the flattened ") + name +
        " array should be of length " + std::to_string(expected) +
        ", but it is actually of length " + std::to_string(actual));
  }
}

TovelDatasetPtr sparseNumpyToDataset(const IndexArray& indices,
                                     const FloatArray& values,
                                     const IndexArray& offsets,
                                     uint64_t batch_size) {
  // Offsets hold one entry more than there are rows: [0, 2, 5] describes row 0 as elements 0 and
  // 1, and row 1 as elements 2 to 4. A single entry describes a dataset with no rows.
  uint64_t m = offsets.shape(0);
  if (m == 0) {
    throw std::invalid_argument(
        "Offsets array must be at least of size 1, since it has n + 1 entries "
        "(where n is the number of vectors in the sparse dataset)");
  }
  uint64_t n = m - 1;
  const uint32_t* offset = offsets.data();
  // The last offset is the total element count, 5 in that example, and both flattened arrays must
  // have exactly this length.
  uint64_t last = offset[n];
  checkFlattenedLength("indices", last, indices.shape(0));
  checkFlattenedLength("values", last, values.shape(0));
  // With the last offset at the arrays' end, offsets that never decrease
  // keep every row inside them.
  for (uint64_t j = 0; j < n; j++) {
    // A decrease would also make the unsigned row length computed below wrap around to a huge
    // number.
    if (offset[j + 1] < offset[j]) {
      throw std::invalid_argument(
          "The offsets array must not decrease, but offset " +
          std::to_string(j + 1) + " (" + std::to_string(offset[j + 1]) +
          ") is below offset " + std::to_string(j) + " (" +
          std::to_string(offset[j]) + ").");
    }
  }
  auto* ids = const_cast<uint32_t*>(indices.data());
  auto* activations = const_cast<float*>(values.data());
  std::vector<TovelVector> vectors;
  vectors.reserve(n);
  for (uint64_t j = 0; j < n; j++) {
    // Equal neighbouring offsets give a row of length 0, which is allowed.
    vectors.emplace_back(ids + offset[j], activations + offset[j], nullptr,
                         offset[j + 1] - offset[j]);
  }
  return std::make_shared<NumpyInMemoryDataset>(
      cutIntoBatches(std::move(vectors), batch_size),
      std::vector<py::object>{indices, values, offsets});
}

}  // namespace

TovelDatasetPtr fromNumpy(const py::object& data, uint64_t batch_size) {
  // Tested first because the batching step divides by it.
  if (batch_size == 0) {
    throw std::invalid_argument(
        "Passed in batch size was 0, but must be greater than 0");
  }
  if (isNumpyArray(data)) {
    // The dtype decides the meaning: float32 is dense values, uint32 is token ids. Other dtypes,
    // including numpy's default float64, are refused instead of being converted silently.
    if (hasDtype(data, "float32")) {
      return denseNumpyToDataset(data.cast<FloatArray>(), batch_size);
    }
    if (hasDtype(data, "uint32")) {
      return tokenNumpyToDataset(data.cast<IndexArray>(), batch_size);
    }
    throw std::invalid_argument(
        "Expected a numpy array of type uint32 or float32 but instead "
        "recieved a numpy array of type " +
        dtypeName(data));
  }
  if (isTuple(data)) {
    auto tuple = data.cast<py::tuple>();
    checkSparseNumpyTuple(tuple);
    return sparseNumpyToDataset(tuple[0].cast<IndexArray>(),
                                tuple[1].cast<FloatArray>(),
                                tuple[2].cast<IndexArray>(), batch_size);
  }
  // Lists end up here too, even lists of arrays; the message names the type that was passed.
  throw std::invalid_argument(
      "Expected a numpy array or a tuple of numpy arrays, but instead "
      "received an object of type " +
      py::str(py::type::handle_of(data)).cast<std::string>());
}

}  // namespace velmora::python

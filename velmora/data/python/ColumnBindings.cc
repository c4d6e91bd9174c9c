/*
 * Builds Python columns from lists or numpy arrays and reads them back. Array input is first
 * copied into vectors, then goes through the same make functions as list input, so both routes
 * meet in one place. Small templates add element access to the concrete classes and, for array
 * columns, the constructors too. The base class is registered first, because pybind11 refuses a
 * derived class whose base it does not know.
 */
#include <velmora/data/python/ColumnBindings.h>

#include <velmora/core/python/NumpyConversions.h>
#include <velmora/data/Column.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace py = pybind11;

namespace velmora::python {

namespace {

using data::ArrayColumn;
using data::Column;
using data::ValueColumn;

// The flags make pybind11 hand over a C-ordered array of T, converting or copying the input if
// necessary, so the helpers below can read it through plain pointers. forcecast also permits lossy
// conversions, such as float64 to float.
template <typename T>
using NumpyArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Tokens convert checked, so an array cannot take what a list refuses.
template <typename T>
using ArrayArgument =
    std::conditional_t<std::is_same_v<T, uint32_t>, IndexArray, NumpyArray<T>>;

template <typename T>
std::vector<T> valuesFromNumpy(const NumpyArray<T>& array) {
  if (array.ndim() != 1) {
    throw std::invalid_argument("Expected 1D array when creating ValueColumn.");
  }
  // In C order the elements of a 1D array are adjacent, so one pointer range covers them. The
  // vector is a copy and does not depend on numpy's memory afterwards.
  const T* start = array.data();
  return std::vector<T>(start, start + array.shape(0));
}

template <typename T>
std::vector<std::vector<T>> rowsFromNumpy(const NumpyArray<T>& array) {
  if (array.ndim() != 2) {
    throw std::invalid_argument("Expected 2D array when creating ArrayColumn.");
  }
  size_t rows = array.shape(0);
  size_t width = array.shape(1);
  // strides(0) counts bytes, not elements, hence the char pointer. A 2x3 float array has a row
  // stride of 12, so row 1 starts at byte 12 and its three floats are copied from there.
  const auto* bytes = reinterpret_cast<const char*>(array.data());
  std::vector<std::vector<T>> result(rows);
  for (size_t i = 0; i < rows; i++) {
    const T* row = reinterpret_cast<const T*>(bytes + i * array.strides(0));
    result[i].assign(row, row + width);
  }
  return result;
}

// A copy of one row that owns its data, never a view into the column.
template <typename T>
py::array_t<T> rowToNumpy(const ArrayColumn<T>& column, size_t i) {
  auto row = column.row(i);
  py::array_t<T> result(row.size());
  // memcpy must not be given a null pointer even for zero bytes, and an empty row may have one.
  if (row.size() != 0) {
    std::memcpy(result.mutable_data(), row.begin(), row.size() * sizeof(T));
  }
  return result;
}

// The holder is a shared_ptr because Column has one too: pybind11 requires a derived class and its
// base to use the same kind of holder.
template <typename T>
using ValueClass = py::class_<ValueColumn<T>, Column, std::shared_ptr<ValueColumn<T>>>;

template <typename T>
using ArrayClass = py::class_<ArrayColumn<T>, Column, std::shared_ptr<ArrayColumn<T>>>;

template <typename T>
void defineValueAccess(ValueClass<T>& column) {
  // The index is a size_t, so pybind11 rejects a negative one with a TypeError before value is
  // called.
  column
      .def("__getitem__",
           [](const ValueColumn<T>& self, size_t i) { return self.value(i); })
      .def("data", [](const ValueColumn<T>& self) { return self.data(); });
}

template <typename T>
void defineArrayAccess(ArrayClass<T>& column) {
  column
      .def("__getitem__", &rowToNumpy<T>, py::return_value_policy::reference_internal)
      .def("data", [](const ArrayColumn<T>& self) { return self.data(); });
}

// Both constructors end in ArrayColumn<T>::make and pass dim on as given, nullopt when it is
// absent.
template <typename T>
void defineArrayColumn(py::module_& columns, const char* name) {
  ArrayClass<T> column(columns, name);
  column
      .def(py::init([](std::vector<std::vector<T>> rows,
                       std::optional<size_t> dim) {
             return ArrayColumn<T>::make(std::move(rows), dim);
           }),
           py::arg("data"), py::arg("dim") = std::nullopt)
      .def(py::init([](const ArrayArgument<T>& array,
                       std::optional<size_t> dim) {
             return ArrayColumn<T>::make(rowsFromNumpy(array), dim);
           }),
           py::arg("data"), py::arg("dim") = std::nullopt);
  defineArrayAccess(column);
}

}  // namespace

void createColumnsSubmodule(py::module_& data) {
  auto columns = data.def_submodule("columns");

  // No constructor is bound, so Python cannot create a bare Column. The classes below inherit dim
  // and len from it.
  py::class_<Column, std::shared_ptr<Column>>(columns, "Column")
      .def("dim", &Column::dim)
      .def("__len__", &Column::numRows);

  ValueClass<uint32_t> tokens(columns, "TokenColumn");
  tokens
      .def(py::init([](std::vector<uint32_t> values, std::optional<size_t> dim) {
             return ValueColumn<uint32_t>::make(std::move(values), dim);
           }),
           py::arg("data"), py::arg("dim") = std::nullopt)
      .def(py::init([](const IndexArray& array, std::optional<size_t> dim) {
             return ValueColumn<uint32_t>::make(valuesFromNumpy(array), dim);
           }),
           py::arg("data"), py::arg("dim") = std::nullopt);
  defineValueAccess(tokens);

  // Decimals take no dim, unlike tokens, so make gets the values alone.
  ValueClass<float> decimals(columns, "DecimalColumn");
  decimals
      .def(py::init([](std::vector<float> values) {
             return ValueColumn<float>::make(std::move(values));
           }),
           py::arg("data"))
      .def(py::init([](const NumpyArray<float>& array) {
             return ValueColumn<float>::make(valuesFromNumpy(array));
           }),
           py::arg("data"));
  defineValueAccess(decimals);

  ValueClass<std::string> strings(columns, "StringColumn");
  strings.def(py::init([](std::vector<std::string> values) {
                return ValueColumn<std::string>::make(std::move(values));
              }),
              py::arg("data"));
  defineValueAccess(strings);

  ValueClass<int64_t> timestamps(columns, "TimestampColumn");
  timestamps.def(py::init([](std::vector<int64_t> values) {
                   return ValueColumn<int64_t>::make(std::move(values));
                 }),
                 py::arg("data"));
  defineValueAccess(timestamps);

  // One template defines both kinds, so decimal arrays accept a dim as token arrays do.
  defineArrayColumn<uint32_t>(columns, "TokenArrayColumn");
  defineArrayColumn<float>(columns, "DecimalArrayColumn");
}

}  // namespace velmora::python

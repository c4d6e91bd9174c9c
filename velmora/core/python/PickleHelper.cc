#include <velmora/core/python/PickleHelper.h>

#include <algorithm>
#include <cstring>

namespace velmora::python {

namespace {

// The first object is small; later growth is geometric, so a state of n
// bytes is reallocated O(log n) times.
constexpr size_t kFirstCapacity = 64 * 1024;

}  // namespace

BytesBuf::BytesBuf() = default;

BytesBuf::~BytesBuf() { Py_XDECREF(_bytes); }

void BytesBuf::advance(size_t count) {
  // pbump takes an int: states over 2 GiB advance in steps.
  while (count > 0) {
    int step = static_cast<int>(std::min<size_t>(count, size_t{1} << 30));
    pbump(step);
    count -= static_cast<size_t>(step);
  }
}

void BytesBuf::reserve(size_t more) {
  size_t used = _bytes == nullptr ? 0 : static_cast<size_t>(pptr() - pbase());
  size_t capacity = _bytes == nullptr ? 0 : static_cast<size_t>(epptr() - pbase());
  if (capacity - used >= more) {
    return;
  }
  size_t needed = used + more;
  if (needed < used || needed > static_cast<size_t>(PY_SSIZE_T_MAX)) {
    throw std::runtime_error("Could not allocate bytes object!");
  }
  size_t grown = std::max({needed, kFirstCapacity, capacity + capacity / 2});
  grown = std::min(grown, static_cast<size_t>(PY_SSIZE_T_MAX));
  if (_bytes == nullptr) {
    _bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(grown));
  } else if (_PyBytes_Resize(&_bytes, static_cast<Py_ssize_t>(grown)) != 0) {
    // The object is gone on failure; what was written is lost with it.
    _bytes = nullptr;
  }
  if (_bytes == nullptr) {
    PyErr_Clear();
    setp(nullptr, nullptr);
    throw std::runtime_error("Could not allocate bytes object!");
  }
  char* begin = PyBytes_AS_STRING(_bytes);
  setp(begin, begin + grown);
  advance(used);
}

BytesBuf::int_type BytesBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) {
    return traits_type::not_eof(c);
  }
  reserve(1);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize BytesBuf::xsputn(const char* data, std::streamsize n) {
  if (n <= 0) {
    return 0;
  }
  reserve(static_cast<size_t>(n));
  std::memcpy(pptr(), data, static_cast<size_t>(n));
  advance(static_cast<size_t>(n));
  return n;
}

pybind11::bytes BytesBuf::release() {
  size_t used = _bytes == nullptr ? 0 : static_cast<size_t>(pptr() - pbase());
  if (_bytes == nullptr) {
    _bytes = PyBytes_FromStringAndSize(nullptr, 0);
  } else if (_PyBytes_Resize(&_bytes, static_cast<Py_ssize_t>(used)) != 0) {
    _bytes = nullptr;
  }
  setp(nullptr, nullptr);
  if (_bytes == nullptr) {
    PyErr_Clear();
    throw std::runtime_error("Could not allocate bytes object!");
  }
  PyObject* result = _bytes;
  _bytes = nullptr;
  return pybind11::reinterpret_steal<pybind11::bytes>(result);
}

}  // namespace velmora::python

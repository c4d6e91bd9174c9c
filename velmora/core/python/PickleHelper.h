#pragma once

// The one pickling scheme of every picklable class: the pickled state is the
// object's own stream form as Python bytes, read back in place.

#include <velmora/utils/FileHelpers.h>

#include <pybind11/pybind11.h>
#include <istream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>

namespace velmora::python {

// A read-only stream buffer over bytes it does not own. It does not seek, so
// loaders that use it must read sequentially.
class Membuf : public std::streambuf {
 public:
  Membuf(const char* begin, const char* end) {
    char* b = const_cast<char*>(begin);
    setg(b, b, const_cast<char*>(end));
  }
  ~Membuf() override = default;
};

// T provides `void saveStream(std::ostream&)` (const or not) and
// `static std::shared_ptr<T> loadStream(std::istream&)`.
template <typename T>
auto getPickleFunction() {
  namespace py = pybind11;
  return py::pickle(
      [](T& object) {
        std::stringstream stream(std::ios::in | std::ios::out |
                                 std::ios::binary);
        object.saveStream(stream);
        std::string bytes = stream.str();
        PyObject* result = PyBytes_FromStringAndSize(
            bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
        if (result == nullptr) {
          PyErr_Clear();
          throw std::runtime_error("Could not allocate bytes object!");
        }
        return py::reinterpret_steal<py::bytes>(result);
      },
      [](const py::bytes& state) {
        py::buffer_info view = py::buffer(state).request();
        const char* begin = static_cast<const char*>(view.ptr);
        Membuf buffer(begin, begin + view.size * view.itemsize);
        std::istream input(&buffer);
        auto loaded = T::loadStream(input);
        requireStreamEnd(input);
        return loaded;
      });
}

}  // namespace velmora::python

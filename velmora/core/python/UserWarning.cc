/*
 * Turns a message into a Python warning, rethrowing as C++ when filters escalate it.
 */
#include <velmora/core/python/UserWarning.h>

#include <pybind11/pybind11.h>

namespace velmora::python {

void warnUser(const std::string& message) {
  // A nonzero result means the Python error is already set, so it must be thrown, not dropped.
  if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) {
    throw pybind11::error_already_set();
  }
}

}  // namespace velmora::python

#include <velmora/core/python/CtrlCCheck.h>

#include <pybind11/pybind11.h>

namespace velmora::python {

void CtrlCCheck::operator()() const {
  if (PyErr_CheckSignals() != 0) {
    throw pybind11::error_already_set();
  }
}

}  // namespace velmora::python

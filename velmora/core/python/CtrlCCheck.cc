/*
 * Delivers held output first, then runs pending signal handlers; error_already_set takes over the
 * error a handler raised.
 */
#include <velmora/core/python/CtrlCCheck.h>

#include <velmora/core/python/PythonOutputSink.h>

#include <pybind11/pybind11.h>

namespace velmora::python {

void CtrlCCheck::operator()() const {
  deliverHeldOutput();
  if (PyErr_CheckSignals() != 0) {
    throw pybind11::error_already_set();
  }
}

}  // namespace velmora::python

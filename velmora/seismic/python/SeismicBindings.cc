#include <velmora/seismic/python/SeismicBindings.h>

#include <pybind11/pybind11.h>

namespace velmora::python {

void createSeismicSubmodule(pybind11::module_& /*tovel*/) {}

}  // namespace velmora::python

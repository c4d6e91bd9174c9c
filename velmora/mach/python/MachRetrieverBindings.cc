#include <velmora/mach/python/MachRetrieverBindings.h>

#include <pybind11/pybind11.h>

namespace velmora::python {

void defineMachRetriever(pybind11::module_& /*tovel*/) {}

}  // namespace velmora::python

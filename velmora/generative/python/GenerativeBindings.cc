#include <velmora/generative/python/GenerativeBindings.h>

#include <pybind11/pybind11.h>

namespace velmora::python {

void defineGenerativeModels(pybind11::module_& /*tovel*/) {}

}  // namespace velmora::python

#include <velmora/search/python/SearchBindings.h>

#include <pybind11/pybind11.h>

namespace velmora::python {

void defineInvertedIndex(pybind11::module_& /*search*/) {}

}  // namespace velmora::python

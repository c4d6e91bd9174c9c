#pragma once

namespace pybind11 {
class module_;
}

namespace velmora::python {

// Creates `losses` in the module with Loss and the four loss classes.
void defineLosses(pybind11::module_& module);

}  // namespace velmora::python

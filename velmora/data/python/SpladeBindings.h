#pragma once

namespace pybind11 {
class module_;
}

namespace velmora::python {

// Adds SpladeConfig to the `data` submodule.
void createSpladeBindings(pybind11::module_& data);

}  // namespace velmora::python

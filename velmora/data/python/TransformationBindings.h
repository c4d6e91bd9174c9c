#pragma once

namespace pybind11 {
class module_;
}

namespace velmora::python {

// Defines `data.transformations`: the shared state and the transformation
// base with its calls and byte form.
void createTransformationsSubmodule(pybind11::module_& data);

}  // namespace velmora::python

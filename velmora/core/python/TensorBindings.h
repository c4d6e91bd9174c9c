#pragma once

namespace pybind11 {
class module_;
}

namespace velmora::python {

// Defines the class Tensor over engine tensors in the given module.
void defineTensor(pybind11::module_& module);

}  // namespace velmora::python

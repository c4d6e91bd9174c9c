#pragma once

namespace pybind11 {
class module_;
}

namespace velmora::python {

// Creates `nn` in `tovel` with its optimizers, Model and Tensor.
void createTovelNNSubmodule(pybind11::module_& tovel);

}  // namespace velmora::python

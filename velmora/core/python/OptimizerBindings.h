#pragma once

namespace pybind11 {
class module_;
}

namespace velmora::python {

// Creates `optimizers` in `nn` with Optimizer, Adam and SGD: Python handles
// of the engine's optimizer factories.
void defineOptimizers(pybind11::module_& nn);

}  // namespace velmora::python

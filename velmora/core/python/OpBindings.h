#pragma once

namespace pybind11 {
class module_;
}

namespace velmora::python {

// Installs the op classes and the Input function into the module. Each run
// draws the default seed of RobeZ afresh from the process-wide generator.
void defineOps(pybind11::module_& module);

}  // namespace velmora::python

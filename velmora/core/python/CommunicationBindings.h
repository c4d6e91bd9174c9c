#pragma once

namespace pybind11 {
class module_;
}

namespace velmora::python {

// Binds Communication in `train`: the interface through which Python code
// exchanges gradients and metrics between data-parallel workers.
void defineCommunication(pybind11::module_& train);

}  // namespace velmora::python

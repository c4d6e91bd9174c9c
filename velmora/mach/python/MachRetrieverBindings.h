#pragma once

namespace pybind11 {
class module_;
}

namespace velmora::python {

// Registers `MachConfig` and `MachRetriever` on the `tovel` submodule.
void defineMachRetriever(pybind11::module_& tovel);

}  // namespace velmora::python

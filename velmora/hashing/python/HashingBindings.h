#pragma once

namespace pybind11 {
class module_;
}

namespace velmora::python {

// Defines the `hashing` submodule: hash function classes, their shape, and
// saving, loading and pickling of DWTA.
void createHashingSubmodule(pybind11::module_& module);

}  // namespace velmora::python

#pragma once

namespace pybind11 {
class module_;
}

namespace velmora::python {

// Defines the `seismic` submodule of `tovel`.
void createSeismicSubmodule(pybind11::module_& tovel);

}  // namespace velmora::python

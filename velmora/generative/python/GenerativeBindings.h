#pragma once

namespace pybind11 {
class module_;
}

namespace velmora::python {

// Registers `GenerativeDecoder` and `GenerativeModel` on the `tovel` submodule.
void defineGenerativeModels(pybind11::module_& tovel);

}  // namespace velmora::python

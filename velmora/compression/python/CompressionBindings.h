#pragma once

namespace pybind11 {
class module_;
}

namespace velmora::python {

// Defines the `compression` submodule of `tovel`: compress, decompress and
// concat over the byte forms of compressed vectors.
void createCompressionSubmodule(pybind11::module_& tovel);

}  // namespace velmora::python

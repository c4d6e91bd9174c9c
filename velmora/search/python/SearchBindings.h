#pragma once

namespace pybind11 {
class module_;
}

namespace velmora::python {

// Adds the `search` submodule: DocRetrieval, beam_search and InvertedIndex,
// in that order.
void createSearchSubmodule(pybind11::module_& module);

// Each registers its own part of `search`.
void defineDocRetrieval(pybind11::module_& search);
void defineBeamSearch(pybind11::module_& search);
void defineInvertedIndex(pybind11::module_& search);

}  // namespace velmora::python

#pragma once

namespace pybind11 {
class module_;
}

namespace velmora::python {

// Fills the `data` submodule: column maps, their columns and
// transformations, the CSV, JSON-lines and transformed iterators, the
// batching loader, tensor conversion and the stemmer.
void createDataSubmodule(pybind11::module_& data);

}  // namespace velmora::python

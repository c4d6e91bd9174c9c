#pragma once

namespace pybind11 {
class module_;
}

namespace velmora::python {

// Creates `dataset_internal`, `dataset` and `dataset.blocks` in the extension
// module and registers the dataset road's classes and functions in them.
void createDatasetSubmodule(pybind11::module_& module);

}  // namespace velmora::python

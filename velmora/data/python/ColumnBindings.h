#pragma once

namespace pybind11 {
class module_;
}

namespace velmora::python {

// Defines `data.columns`: the abstract Column and its six concrete kinds,
// built from lists or numpy arrays.
void createColumnsSubmodule(pybind11::module_& data);

}  // namespace velmora::python
